#pragma once
// A scanner call that does not return until the test lets it: installed as a
// session's backend hook, it holds the worker inside the call, as a device
// that never answers would. Released when the gate goes, so that the thread
// it holds can end.
#include "platform/SaneScanner.h"
#include "tests/support/QtTestSupport.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace tbtest {

class BackendGate {
  public:
    BackendGate() : state_(std::make_shared<State>()) {}
    ~BackendGate() { Release(); }
    BackendGate(const BackendGate&) = delete;
    BackendGate& operator=(const BackendGate&) = delete;

    // Holds every call of that kind ("read", "list", "open") until Release.
    platform::SaneScannerSession::BackendHook Hook(const char* kind) const {
        return [state = state_, kind = std::string(kind)](const char* call) {
            if (kind != call)
                return;
            std::unique_lock lock(state->mutex);
            ++state->entered;
            state->cv.wait(lock, [&] { return state->open; });
        };
    }

    // Whether a call is held (or was); serves events while it waits.
    bool WaitHeld(int timeoutMs = 30000) const {
        return WaitUntil([&] { return Entered() > 0; }, timeoutMs);
    }
    int Entered() const {
        std::lock_guard lock(state_->mutex);
        return state_->entered;
    }
    void Release() {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
        state_->cv.notify_all();
    }

  private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable cv;
        int entered = 0;
        bool open = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace tbtest
