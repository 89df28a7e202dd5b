#pragma once
// The send worker: one background thread for the life of the program that
// takes the page data sets out of the send queue one at a time and stores
// each on the archive. Also the steps of the main window's shut-down that
// touch the queue and the worker, in the order that keeps every page.
#include "dicom/FailedPages.h"
#include "dicom/GenQueue.h"
#include "dicom/SupportFunctionsSend.h"

#include <QObject>
#include <QString>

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

// The pages a shut-down settles, in the order they were queued.
using TPendingPages = std::vector<std::unique_ptr<TDcmDataSet>>;

// After TDicomThread::ShutDown: the page it handed back, then every page
// still in the queue, in order; the queue is empty afterwards.
TPendingPages TakePendingPages(TGeneralQueue& queue, std::unique_ptr<TDcmDataSet> handedBack);

// Shut-down, operator chose to wait: sends the pages from the front, in
// order, on the calling thread, each taken out of `pages` as it goes.
// beforePage(remaining) is called before each page, remaining counting that
// page. Stops before the next page once stop() says so; the pages not sent
// stay in `pages`. An empty sender means SendPage2Pacs. Returns the number
// of pages handed to the sender.
int32_t DrainPendingPages(TPendingPages& pages,
                          const std::function<void(int32_t remaining)>& beforePage = {},
                          TPageSender sender = {}, const std::function<bool()>& stop = {});

// Serves the events of the calling thread other than user input (so that
// windows paint, queued results arrive and timers run, while nothing new
// starts) until done() says so; tick() is called between turns. Off the
// user-interface thread it only waits.
void ServeEventsUntil(const std::function<bool()>& done, const std::function<void()>& tick = {});

// Keeps pages as files on a thread of its own, in the order they come in,
// each as it would have been sent (without its destination), and logs each
// with `why`. Pages come in through its queue: handed over with Add, or
// written into Queue() (a store job making the pages of a strip).
class TPageKeeper {
  public:
    // `room`: how many pages may wait to be written.
    TPageKeeper(int32_t room, QString why);
    // Finishes first if that has not happened yet.
    ~TPageKeeper();
    TPageKeeper(const TPageKeeper&) = delete;
    TPageKeeper& operator=(const TPageKeeper&) = delete;

    TGeneralQueue& Queue() { return queue_; }
    // Waits for room as WritePageToSendQueue does.
    void Add(std::unique_ptr<TDcmDataSet> page);
    // Pages dealt with so far (kept or not).
    int32_t Done() const;
    // No more pages come: returns once every page handed over has been
    // dealt with. On the user-interface thread it serves events other than
    // user input meanwhile, and calls tick() between turns.
    void Finish(const std::function<void()>& tick = {});
    // After Finish: every page in order, where it was kept or why not.
    std::vector<TFailedPage> Results();
    // After Finish: the pages that could not be written, in order, with
    // their destination put back, so that they can still be sent.
    TPendingPages NotKept();

  private:
    void Run();
    void KeepOne(std::unique_ptr<TDcmDataSet> page);

    TGeneralQueue queue_;
    QString why_;
    std::thread thread_;
    mutable std::mutex mutex_;
    int32_t done_ = 0;
    bool finished_ = false;
    std::vector<TFailedPage> results_;
    TPendingPages notKept_;
};

// Whose pages a shut-down would leave, for the question: the number, then
// one line per patient with the count of their pages, in queue order.
QString PendingPagesSummary(const TPendingPages& pages);
