#pragma once
// Work that may take long (reading a slow folder, drawing many pages,
// writing a large file) on the user-interface thread's behalf: it runs on a
// thread of its own while this thread goes on serving every event but user
// input, so the windows keep painting and queued results arrive, and the
// busy cursor shows meanwhile.
#include <functional>

// Returns once `work` has ended; an exception it throws is thrown here.
// Results the work posts to this thread (queued calls) before it ends are
// all delivered before this returns. Call it on the user-interface thread.
void RunWhileBusy(const std::function<void()>& work);
