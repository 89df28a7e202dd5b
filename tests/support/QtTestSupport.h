#pragma once
// The Qt side of tests and benches: one application for the whole program,
// one way to let it work until something has happened, and one guard for the
// library's process-wide hooks.
#include <chrono>
#include <functional>
#include <utility>

class QApplication;

namespace tbtest {

// The program's application, made on first use. Without a platform chosen in
// the environment it runs offscreen, so tests need no display. `programName`
// becomes argv[0]; only the first call's name counts.
QApplication& Application(const char* programName);

// Waits until `done` holds or `timeoutMs` has passed and returns whether it
// held. On the application's thread the events are served meanwhile (queued
// signals arrive, windows paint); elsewhere the wait only polls.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 30000);
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return WaitUntil(done, int(timeout.count()));
}

// Serves the events for `ms` milliseconds, whatever happens meanwhile.
void Pump(int ms);

// Installs a process-wide hook (the GUID source, the header clock, the
// send-error presenter, the header-file message) for one scope and restores
// the library's own behaviour when the scope ends, also when an assertion
// leaves it early. Each setter takes an empty hook to mean "the default".
//   tbtest::ScopedHook guids(SetGuidSource, [](TGuid& g) { ...; return true; });
template <typename Hook> class ScopedHook {
  public:
    using Setter = void (*)(Hook);
    ScopedHook(Setter set, Hook hook) : set_(set) { set_(std::move(hook)); }
    ~ScopedHook() { set_(Hook{}); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

  private:
    Setter set_;
};
template <typename Hook, typename F> ScopedHook(void (*)(Hook), F) -> ScopedHook<Hook>;

} // namespace tbtest
