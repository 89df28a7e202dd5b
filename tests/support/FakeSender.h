#pragma once
// Numbered pages that count how many are alive, and a page sender that
// records the pages handed to it: the send worker's and the shut-down's
// tests check with them that every page goes exactly once and none leaks.
#include "dicom/ScannerFunctions.h"
#include "dicom/SupportFunctions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tbtest {

// Pages alive now; a test sets it to 0 first and expects 0 at its end.
inline std::atomic<int> livePages{0};

struct CountingPage : TDcmDataSet {
    explicit CountingPage(int n) : number(n) { ++livePages; }
    ~CountingPage() override { --livePages; }
    int number;
};

inline int NumberOf(const TDcmDataSet* page) {
    return static_cast<const CountingPage*>(page)->number;
}

inline std::unique_ptr<TDcmDataSet> Page(int n) {
    return std::make_unique<CountingPage>(n);
}

// Records the numbers of the pages handed to it, in order; with `hold` set
// each send waits at its start until Release, so that a page is in flight.
struct FakeSender {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> sent;
    bool hold = false;
    int entered = 0;

    TPageSender Sender() {
        return [this](std::unique_ptr<TDcmDataSet> page, const char* sopClass, bool spool) {
            EXPECT_STREQ(sopClass, kSecondaryCaptureSOPClass);
            EXPECT_FALSE(spool);
            std::unique_lock lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [this] { return !hold; });
            sent.push_back(NumberOf(page.get()));
            changed.notify_all();
            return true;
        };
    }
    void Release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    // True once n sends have started; false after a generous limit.
    bool WaitEntered(int n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return entered >= n; });
    }
    std::vector<int> Sent() {
        std::lock_guard lock(mutex);
        return sent;
    }
};

} // namespace tbtest
