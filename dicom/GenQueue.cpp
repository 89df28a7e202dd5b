/*
 * Keeps a fixed ring of page pointers under one mutex, with two condition-variable sides standing
 * in for the "can write" and "can read" events. WriteItem and ReadItem wait on their side while
 * the ring is full or empty, then call InternalWrite or InternalRead, which move the ring pointer,
 * change queuedItems and signal the other side. UnBlockAccess sets a lasting unblocked flag on
 * both sides, so waits end instead of blocking. Flush and the destructor empty the ring by reading
 * each page out and deleting it.
 */
#include "dicom/GenQueue.h"

#include <algorithm>
#include <chrono>
#include <thread>

TGeneralQueue::TGeneralQueue(int32_t maxItemsInQueue)
    : maxItems(maxItemsInQueue), pQueue(size_t(std::max<int32_t>(maxItemsInQueue, 0))) {}

TGeneralQueue::~TGeneralQueue() {
    std::lock_guard lock(ReadWriteCS);
    InternalFlush();
}

TGeneralQueue::WaitOutcome TGeneralQueue::Wait(std::unique_lock<std::mutex>& lock, WaitSide& side,
                                               uint32_t TimeOut) {
    // Spurious wake-ups and wake-ups meant for another waiter keep waiting
    // towards the same deadline; only a consumed signal ends this pass.
    auto ready = [&side] { return side.signalled || side.unblocked; };
    // UnBlockAccess polls this count to learn when every waiter has left the condition variable.
    ++side.waiting;
    bool woken = false;
    bool failed = false;
    try {
        if (TimeOut == INFINITE) {
            side.changed.wait(lock, ready);
            woken = true;
        } else {
            // The deadline is fixed once per call, but WriteItem and ReadItem call Wait again
            // after a consumed signal, so each new pass gets a full TimeOut of its own.
            woken = side.changed.wait_until(
                lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut), ready);
        }
    } catch (...) {
        // An exception from the wait becomes Failed, which the callers report as
        // kQueueWriteWaitFailed or kQueueReadWaitFailed.
        failed = true;
    }
    --side.waiting;
    if (failed)
        return WaitOutcome::Failed;
    if (!woken)
        return WaitOutcome::TimedOut;
    // A pending signal wins over the unblock, as the event pair reports it.
    if (side.signalled) {
        // Clearing the flag consumes the auto-reset signal, so at most one waiter leaves with
        // Signalled.
        side.signalled = false;
        return WaitOutcome::Signalled;
    }
    return WaitOutcome::Unblocked;
}

int32_t TGeneralQueue::WriteItem(TDcmDataSet* pData, int32_t dataLength, uint32_t TimeOut) {
    std::unique_lock lock(ReadWriteCS);
    int32_t result = kQueueOk;
    // With TimeOut 0 the wait is skipped and InternalWrite reports kQueueFullNoWait instead.
    while (queuedItems >= maxItems && TimeOut != 0) {
        WaitOutcome outcome = Wait(lock, canWrite, TimeOut);
        if (outcome == WaitOutcome::Signalled)
            continue; // room may already be gone again: test once more
        result = outcome == WaitOutcome::Unblocked  ? kQueueUnblocked
                 : outcome == WaitOutcome::TimedOut ? kQueueWriteTimedOut
                                                    : kQueueWriteWaitFailed;
        break;
    }
    if (result == kQueueOk)
        result = InternalWrite(pData, dataLength);
    return result;
}

int32_t TGeneralQueue::ReadItem(TDcmDataSet*& pData, int32_t& dataLength, uint32_t TimeOut) {
    std::unique_lock lock(ReadWriteCS);
    int32_t result = kQueueOk;
    while (queuedItems == 0 && TimeOut != 0) {
        WaitOutcome outcome = Wait(lock, canRead, TimeOut);
        if (outcome == WaitOutcome::Signalled)
            continue;
        result = outcome == WaitOutcome::Unblocked  ? kQueueUnblocked
                 : outcome == WaitOutcome::TimedOut ? kQueueReadTimedOut
                                                    : kQueueReadWaitFailed;
        break;
    }
    if (result == kQueueOk)
        result = InternalRead(pData, dataLength);
    return result;
}

int32_t TGeneralQueue::WriteItem(std::unique_ptr<TDcmDataSet>& page, uint32_t TimeOut) {
    // The unique_ptr form always stores a length of 0.
    int32_t result = WriteItem(page.get(), 0, TimeOut);
    if (result == kQueueOk)
        (void)page.release(); // the queue owns it now
    return result;
}

int32_t TGeneralQueue::ReadItem(std::unique_ptr<TDcmDataSet>& page, uint32_t TimeOut) {
    TDcmDataSet* raw = nullptr;
    int32_t length = 0;
    int32_t result = ReadItem(raw, length, TimeOut);
    if (result == kQueueOk)
        page.reset(raw);
    return result;
}

int32_t TGeneralQueue::InternalWrite(TDcmDataSet* pData, int32_t dataLength) {
    if (queuedItems >= maxItems)
        return kQueueFullNoWait;
    if (pData == nullptr)
        return kQueueNilItem;
    // The pointer moves before the store, so with maxItems 3 the first three writes fill slots 1,
    // 2 and 0; InternalRead steps the same way, so reads follow the same order.
    WritePointer = WritePointer + 1 == maxItems ? 0 : WritePointer + 1;
    pQueue[size_t(WritePointer)] = {pData, dataLength};
    ++queuedItems;
    // Room may be used up by this write, so no writer is left signalled; one reader is.
    canWrite.signalled = false;
    canRead.signalled = true;
    canRead.changed.notify_one();
    return kQueueOk;
}

int32_t TGeneralQueue::InternalRead(TDcmDataSet*& pData, int32_t& dataLength) {
    if (queuedItems == 0)
        return kQueueEmptyNoWait;
    ReadPointer = ReadPointer + 1 == maxItems ? 0 : ReadPointer + 1;
    TQueuedItem& slot = pQueue[size_t(ReadPointer)];
    dataLength = slot.dataLength;
    pData = slot.pData;
    // Emptying the slot leaves the ring holding no pointer to a page it has handed out.
    slot = {};
    --queuedItems;
    // Each removal releases at most one waiting writer.
    canWrite.signalled = true;
    canWrite.changed.notify_one();
    // While items remain the read signal stays set; it is cleared only when the ring runs empty.
    if (queuedItems == 0)
        canRead.signalled = false;
    return kQueueOk;
}

void TGeneralQueue::InternalFlush() {
    while (queuedItems != 0) {
        TDcmDataSet* page = nullptr;
        int32_t length = 0;
        if (InternalRead(page, length) == kQueueOk)
            delete page;
    }
}

void TGeneralQueue::Flush() {
    std::lock_guard lock(ReadWriteCS);
    InternalFlush();
}

void TGeneralQueue::UnBlockAccess() {
    {
        std::lock_guard lock(ReadWriteCS);
        // Set under the mutex, so a waiter cannot test the flag and then miss the notification.
        canWrite.unblocked = true;
        canWrite.changed.notify_all();
        canRead.unblocked = true;
        canRead.changed.notify_all();
    }
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(10ms);
    // Polls each side under the mutex, sleeping 10 ms per pass, until its waiter count is zero.
    for (WaitSide* side : {&canWrite, &canRead}) {
        bool anyWaiting = true;
        while (anyWaiting) {
            {
                std::lock_guard lock(ReadWriteCS);
                anyWaiting = side->waiting > 0;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
}

void TGeneralQueue::VisitItems(const std::function<void(const TDcmDataSet& page)>& visit) const {
    std::lock_guard lock(ReadWriteCS);
    // Starts from ReadPointer and steps exactly as InternalRead does, so pages are visited oldest
    // first.
    int32_t slot = ReadPointer;
    for (int32_t i = 0; i < queuedItems; ++i) {
        slot = slot + 1 == maxItems ? 0 : slot + 1;
        if (const TDcmDataSet* page = pQueue[size_t(slot)].pData)
            visit(*page);
    }
}

int32_t TGeneralQueue::ItemsInQueue() const {
    std::lock_guard lock(ReadWriteCS);
    return queuedItems;
}

bool TGeneralQueue::Full() const {
    std::lock_guard lock(ReadWriteCS);
    return queuedItems >= maxItems;
}

bool TGeneralQueue::Empty() const {
    std::lock_guard lock(ReadWriteCS);
    return queuedItems == 0;
}
