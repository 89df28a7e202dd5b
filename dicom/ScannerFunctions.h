#pragma once
// The send worker: one background thread for the life of the program that
// takes the page data sets out of the send queue one at a time and stores
// each on the archive. Also the steps of the main window's shut-down that
// touch the queue and the worker, in the order that keeps every page.
#include "dicom/FailedPages.h"
#include "dicom/GenQueue.h"
#include "dicom/SupportFunctionsSend.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TStatusLed;

class TDicomThread : public QObject {
    Q_OBJECT

  public:
    // Neither Queue nor Led is owned; the queue must outlive the worker.
    // Led may be null (connect to LedStatus instead). An empty sender means
    // SendPage2Pacs. With Suspend the thread waits for Start().
    TDicomThread(bool Suspend, TGeneralQueue* Queue, TStatusLed* Led, TPageSender sender = {});
    // Shuts the worker down if that has not happened yet. A page it took
    // but did not send goes back into the queue, or is kept as a file when
    // the queue has no room.
    ~TDicomThread() override;

    void Start();
    // The worker takes no further page; a wait on the empty queue goes on
    // until the queue is unblocked (ShutDown does that).
    void Terminate();
    bool Terminated() const { return terminated_; }
    bool Finished() const;

    // Ends the worker for good and returns once it has ended: sets the
    // terminate flag, unblocks the queue (for good: reads that find a page
    // still succeed, waits end at once) and waits for the page being sent,
    // if any, to finish. On the user-interface thread, events other than
    // user input are served meanwhile, so a send-error dialog the worker
    // shows can be answered and lamp updates still arrive. Returns the page
    // the worker took after it was told to stop, which it neither sent nor
    // released; null when there is none.
    std::unique_ptr<TDcmDataSet> ShutDown();

  signals:
    // False while a page is being sent, true once the queue is empty.
    // Emitted on the worker thread and delivered queued: the worker never
    // waits for the user-interface thread to show its state.
    void LedStatus(bool status);

  private:
    void Execute();
    void SetLedBusy();
    void SetLedIdle();

    TGeneralQueue* MyQueue;
    TStatusLed* MyLed;
    TPageSender sender_;
    std::atomic<bool> terminated_{false};
    std::thread thread_;
    bool started_ = false;

    mutable std::mutex stateMutex_;
    std::condition_variable finishedChanged_;
    bool finished_ = false;
    std::unique_ptr<TDcmDataSet> handedBack_;
};

// The store job's write of one page, waiting as long as it takes for room.
// On the user-interface thread the wait serves events other than user input
// in between, so that a send-error dialog raised by the worker meanwhile is
// shown and answered instead of leaving both threads waiting for each other.
// Returns the queue's code; the page stays the caller's unless it is 0.
int32_t WritePageToSendQueue(TGeneralQueue& queue, std::unique_ptr<TDcmDataSet>& page);

// Number of pages that a shut-down would still have to send: those queued
// plus one handed back by the worker.
int32_t PendingPages(const TGeneralQueue& queue, const TDcmDataSet* handedBack);

// Shut-down, operator chose to wait: after TDicomThread::ShutDown, sends the
// handed-back page and then every page still queued, in order, on the
// calling thread. beforePage(remaining) is called before each page,
// remaining counting that page. An empty sender means SendPage2Pacs.
// Returns the number of pages handed to the sender.
int32_t DrainSendQueue(TGeneralQueue& queue, std::unique_ptr<TDcmDataSet> handedBack,
                       const std::function<void(int32_t remaining)>& beforePage = {},
                       TPageSender sender = {});

// Shut-down, operator chose not to wait: the handed-back page and every page
// still queued are kept as files, as they would have been sent (without
// their destination), and each is logged; then released. Returns them in
// queue order.
std::vector<TFailedPage> KeepSendQueue(TGeneralQueue& queue,
                                       std::unique_ptr<TDcmDataSet> handedBack);

// Whose pages a shut-down would leave, for the question: the number, then
// one line per patient with the count of their pages, in queue order.
QString PendingPagesSummary(const TGeneralQueue& queue, const TDcmDataSet* handedBack);
