#pragma once
// The Qt side of tests that drive widgets or queued signals: one application
// for the whole test program, and a way to let it work until something has
// happened.
#include <functional>

class QApplication;

namespace tbtest {

// The test program's application, made on first use. Without a platform
// chosen in the environment it runs offscreen, so tests need no display.
// `programName` becomes argv[0]; only the first call's name counts.
QApplication& Application(const char* programName);

// Processes events until `done` holds or `timeoutMs` has passed; returns
// whether `done` held.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

} // namespace tbtest
