#pragma once
// Bounded blocking first-in-first-out queue of page data sets between the
// user-interface thread (writer) and the send worker (reader). Every
// operation reports its outcome as an integer code; the queue never throws
// and never logs.
#include "dicom/dcmtk.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Result codes of WriteItem and ReadItem. There is no -3.
constexpr int32_t kQueueOk = 0;
constexpr int32_t kQueueNilItem = -1;         // WriteItem: nothing to store
constexpr int32_t kQueueUnblocked = -2;       // both: unblocked while waiting
constexpr int32_t kQueueWriteTimedOut = -4;   // WriteItem: no room in time
constexpr int32_t kQueueReadTimedOut = -5;    // ReadItem: no item in time
constexpr int32_t kQueueWriteWaitFailed = -6; // WriteItem: the wait itself failed
constexpr int32_t kQueueReadWaitFailed = -7;  // ReadItem: the wait itself failed
constexpr int32_t kQueueFullNoWait = -8;      // WriteItem: full and TimeOut 0
constexpr int32_t kQueueEmptyNoWait = -9;     // ReadItem: empty and TimeOut 0

struct TQueuedItem {
    TDcmDataSet* pData = nullptr;
    int32_t dataLength = 0;
};

class TGeneralQueue {
  public:
    // Time-outs are in milliseconds; 0 does not wait, INFINITE waits without limit.
    static constexpr uint32_t INFINITE = 0xFFFFFFFFu;

    explicit TGeneralQueue(int32_t maxItemsInQueue);
    // Releases the pages still queued. No thread may wait in the queue or be
    // about to use it: call UnBlockAccess and end the readers first.
    virtual ~TGeneralQueue();
    TGeneralQueue(const TGeneralQueue&) = delete;
    TGeneralQueue& operator=(const TGeneralQueue&) = delete;

    // On success the queue owns pData until a read hands it out; on any
    // other code the caller still owns it. Windows do not call these: an
    // unbounded wait on the user-interface thread deadlocks against a
    // send-error dialog the worker is waiting to show. They write through
    // WritePageToSendQueue (dicom/ScannerFunctions.h), and the test command
    // refuses any other queue write in app/.
    int32_t WriteItem(TDcmDataSet* pData, int32_t dataLength, uint32_t TimeOut);
    // pData and dataLength are written only on success; the caller then owns
    // the page.
    int32_t ReadItem(TDcmDataSet*& pData, int32_t& dataLength, uint32_t TimeOut);

    // The same, with the ownership hand-over spelled out: page is released
    // into the queue only when the write succeeds, and filled only when the
    // read succeeds.
    int32_t WriteItem(std::unique_ptr<TDcmDataSet>& page, uint32_t TimeOut);
    int32_t ReadItem(std::unique_ptr<TDcmDataSet>& page, uint32_t TimeOut);

    // Removes and releases every queued page; each removal makes room for
    // one waiting writer.
    void Flush();
    // Releases every waiting writer and reader for good and returns once
    // none is left waiting (after at least 30 ms).
    void UnBlockAccess();

    // Shows every queued page, oldest first, without taking it out; the
    // queue is locked meanwhile, so visit must not use the queue.
    void VisitItems(const std::function<void(const TDcmDataSet& page)>& visit) const;

    int32_t ItemsInQueue() const;
    bool Full() const;
    bool Empty() const;

  private:
    // The auto-reset "can write" / "can read" events and the manual-reset
    // unblock events, emulated on condition variables. A signal releases at
    // most one waiter, which consumes it.
    struct WaitSide {
        std::condition_variable changed;
        bool signalled = false;
        bool unblocked = false;
        int32_t waiting = 0;
    };
    enum class WaitOutcome { Signalled, Unblocked, TimedOut, Failed };
    WaitOutcome Wait(std::unique_lock<std::mutex>& lock, WaitSide& side, uint32_t TimeOut);

    int32_t InternalWrite(TDcmDataSet* pData, int32_t dataLength);
    int32_t InternalRead(TDcmDataSet*& pData, int32_t& dataLength);
    void InternalFlush();

    mutable std::mutex ReadWriteCS;
    WaitSide canWrite;
    WaitSide canRead;
    int32_t WritePointer = 0;
    int32_t ReadPointer = 0;
    int32_t queuedItems = 0;
    int32_t maxItems = 0;
    std::vector<TQueuedItem> pQueue;
};
