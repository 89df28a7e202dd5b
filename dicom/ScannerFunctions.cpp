/*
 * Runs the sending side of the page pipeline. TDicomThread reads pages from a TGeneralQueue on a
 * thread of its own, passes each to a page sender (SendPage2Pacs by default) and drives the status
 * LED through a queued signal. ShutDown stops it with UnBlockAccess while still serving the
 * user-interface thread's events, and returns a page the worker took too late to send;
 * TakePendingPages and DrainPendingPages then gather and send what is left. TPageKeeper uses the
 * same queue pattern to write failed pages to disk off the calling thread, and PendingPagesSummary
 * counts pending pages per patient.
 */
#include "dicom/ScannerFunctions.h"

#include "dicom/StatusLed.h"
#include "dicom/SupportFunctions.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

bool OnUserInterfaceThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// An empty sender falls back to SendPage2Pacs with the same arguments.
TPageSender OrDefault(TPageSender sender) {
    if (sender)
        return sender;
    return [](std::unique_ptr<TDcmDataSet> page, const char* sopClassUID, bool spool) {
        return SendPage2Pacs(std::move(page), sopClassUID, spool);
    };
}

// A sender that throws must not take the thread, and the program, with it.
void SendOnePage(const TPageSender& sender, std::unique_ptr<TDcmDataSet> page) {
    try {
        sender(std::move(page), kSecondaryCaptureSOPClass, false);
    } catch (const std::exception& e) {
        LOG_ERROR("Sending a page failed: {}", e.what());
    } catch (...) {
        LOG_ERROR("Sending a page failed");
    }
}

} // namespace

TDicomThread::TDicomThread(bool Suspend, TGeneralQueue* Queue, TStatusLed* Led, TPageSender sender)
    : MyQueue(Queue), MyLed(Led), sender_(OrDefault(std::move(sender))) {
    // A queued connection, so SetStatus runs on the LED's own thread, not on the worker.
    if (MyLed)
        connect(this, &TDicomThread::LedStatus, MyLed, &TStatusLed::SetStatus,
                Qt::QueuedConnection);
    // With Suspend true the thread starts only when Start is called.
    if (!Suspend)
        Start();
}

TDicomThread::~TDicomThread() {
    std::unique_ptr<TDcmDataSet> page = ShutDown();
    // A page handed back by the worker goes back into the queue without waiting; when there is no
    // room, it is written out and logged as a failed page, without its destination, as KeepOne
    // does.
    if (page && MyQueue->WriteItem(page, 0) != kQueueOk) {
        (void)TakeDestination(*page);
        LogFailedPage(KeepFailedPage(*page),
                      QStringLiteral("not sent: the send queue had no room to take it back"));
        page.reset();
    }
}

void TDicomThread::Start() {
    std::lock_guard lock(stateMutex_);
    // Calling Start again does nothing, so at most one thread is created.
    if (started_)
        return;
    started_ = true;
    thread_ = std::thread([this] { Execute(); });
}

void TDicomThread::Terminate() {
    // Execute reads this only between queue reads, so it cannot end a waiting ReadItem; ShutDown
    // also unblocks the queue.
    terminated_ = true;
}

bool TDicomThread::Finished() const {
    std::lock_guard lock(stateMutex_);
    return finished_;
}

void TDicomThread::SetLedBusy() {
    emit LedStatus(false);
}

void TDicomThread::SetLedIdle() {
    emit LedStatus(true);
}

void TDicomThread::Execute() {
    LOG_METHOD();
    while (!terminated_) {
        std::unique_ptr<TDcmDataSet> page;
        int32_t result = kQueueOk;
        {
            LOG_MESSAGE("ReadFromQueue");
            result = MyQueue->ReadItem(page, TGeneralQueue::INFINITE);
            LOG_MESSAGE("Finaly ReadFromQueue");
        }
        // A page read after Terminate is not sent.
        if (result == kQueueOk && !terminated_) {
            SetLedBusy();
            SendOnePage(sender_, std::move(page));
            // Checked after the send, so the LED goes idle only once nothing else is queued.
            if (MyQueue->Empty()) {
                SetLedIdle();
                LOG_MESSAGE("Queue Empty");
            }
        } else {
            if (page) {
                // Taken in the same pass as the stop: the shut-down sends or
                // drops it with the rest, first in line.
                std::lock_guard lock(stateMutex_);
                handedBack_ = std::move(page);
            }
            LOG_VALUE("ReadItem", result);
            // Any result other than kQueueOk ends the loop: unblocked, or a failed wait.
            terminated_ = true;
        }
    }
    std::lock_guard lock(stateMutex_);
    finished_ = true;
    finishedChanged_.notify_all();
}

std::unique_ptr<TDcmDataSet> TDicomThread::ShutDown() {
    LOG_METHOD();
    Terminate();
    bool running = false;
    {
        std::lock_guard lock(stateMutex_);
        // A thread that was never started is neither unblocked nor joined; only handedBack_ is
        // returned.
        running = started_ && thread_.joinable();
    }
    if (running) {
        MyQueue->UnBlockAccess();
        // On the user-interface thread, events other than user input are served in 10 ms turns
        // while waiting, since the worker may be waiting on that thread, as for a send-error
        // dialog.
        const bool serveEvents = OnUserInterfaceThread();
        std::unique_lock lock(stateMutex_);
        while (!finished_) {
            if (serveEvents) {
                lock.unlock();
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
                lock.lock();
                finishedChanged_.wait_for(lock, std::chrono::milliseconds(10),
                                          [this] { return finished_; });
            } else {
                finishedChanged_.wait(lock, [this] { return finished_; });
            }
        }
        lock.unlock();
        thread_.join();
    }
    std::lock_guard lock(stateMutex_);
    return std::move(handedBack_);
}

int32_t WritePageToSendQueue(TGeneralQueue& queue, std::unique_ptr<TDcmDataSet>& page) {
    if (!OnUserInterfaceThread())
        return queue.WriteItem(page, TGeneralQueue::INFINITE);
    // On the user-interface thread the write waits in 50 ms slices and serves events between them;
    // any result other than a time-out ends the loop. On other threads it waits without limit.
    constexpr uint32_t kSliceMs = 50;
    for (;;) {
        const int32_t result = queue.WriteItem(page, kSliceMs);
        if (result != kQueueWriteTimedOut)
            return result;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
}

TPendingPages TakePendingPages(TGeneralQueue& queue, std::unique_ptr<TDcmDataSet> handedBack) {
    TPendingPages pages;
    if (handedBack)
        pages.push_back(std::move(handedBack));
    for (;;) {
        std::unique_ptr<TDcmDataSet> page;
        // A time-out of 0 never waits, so the loop ends as soon as the queue is empty.
        if (queue.ReadItem(page, 0) != kQueueOk)
            break;
        pages.push_back(std::move(page));
    }
    return pages;
}

int32_t DrainPendingPages(TPendingPages& pages,
                          const std::function<void(int32_t remaining)>& beforePage,
                          TPageSender sender, const std::function<bool()>& stop) {
    LOG_METHOD();
    const TPageSender send = OrDefault(std::move(sender));
    int32_t sent = 0;
    // With three pages and no stop, beforePage gets 3, 2 and 1, and 3 is returned; a stop leaves
    // the unsent pages in pages.
    while (!pages.empty()) {
        if (stop && stop())
            break;
        if (beforePage)
            beforePage(int32_t(pages.size()));
        std::unique_ptr<TDcmDataSet> page = std::move(pages.front());
        pages.erase(pages.begin());
        SendOnePage(send, std::move(page));
        ++sent;
    }
    return sent;
}

// Polls every 5 ms, serving events only on the user-interface thread; done is checked again after
// tick, so no sleep follows a finished wait.
void ServeEventsUntil(const std::function<bool()>& done, const std::function<void()>& tick) {
    const bool serveEvents = OnUserInterfaceThread();
    while (!done()) {
        if (serveEvents)
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (tick)
            tick();
        if (done())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TPageKeeper::TPageKeeper(int32_t room, QString why)
    : queue_(std::max(room, 1)), why_(std::move(why)) {
    thread_ = std::thread([this] { Run(); });
}

TPageKeeper::~TPageKeeper() {
    Finish();
}

void TPageKeeper::Add(std::unique_ptr<TDcmDataSet> page) {
    // Refused only once Finish has begun: kept on this thread, all the same.
    if (page && WritePageToSendQueue(queue_, page) != kQueueOk && page)
        KeepOne(std::move(page));
}

void TPageKeeper::KeepOne(std::unique_ptr<TDcmDataSet> page) {
    // As it would have gone to the archive: without its destination, which
    // it gets back if it stays to be sent after all.
    const TDestination destination = TakeDestination(*page);
    TFailedPage kept = KeepFailedPage(*page);
    kept.logProblem = LogFailedPage(kept, why_);
    std::lock_guard lock(mutex_);
    // A page that could not be written gets its destination back, when it had any part of one, and
    // is held in notKept_ for the caller; a page that was written is released when KeepOne
    // returns.
    if (!kept.Kept()) {
        if (!destination.Host.empty() || !destination.Port.empty() ||
            !destination.CalledAET.empty())
            PutPageDestination(*page, destination);
        notKept_.push_back(std::move(page));
    }
    results_.push_back(std::move(kept));
    // Counts every page handled, whether it was kept or not.
    ++done_;
}

int32_t TPageKeeper::Done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void TPageKeeper::Run() {
    for (;;) {
        std::unique_ptr<TDcmDataSet> page;
        // After Finish's UnBlockAccess the loop still reads every queued page and ends only when
        // the queue is empty.
        if (queue_.ReadItem(page, TGeneralQueue::INFINITE) != kQueueOk)
            break;
        KeepOne(std::move(page));
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
}

void TPageKeeper::Finish(const std::function<void()>& tick) {
    // A second call returns at once, because the thread has already been joined.
    if (!thread_.joinable())
        return;
    // The thread takes the pages still queued, then finds the queue empty
    // and unblocked, and ends.
    queue_.UnBlockAccess();
    ServeEventsUntil(
        [this] {
            std::lock_guard lock(mutex_);
            return finished_;
        },
        tick);
    thread_.join();
}

std::vector<TFailedPage> TPageKeeper::Results() {
    std::lock_guard lock(mutex_);
    // The results are moved out, for the caller to take once.
    return std::move(results_);
}

TPendingPages TPageKeeper::NotKept() {
    std::lock_guard lock(mutex_);
    return std::move(notKept_);
}

QString PendingPagesSummary(const TPendingPages& pending) {
    struct Patient {
        QString name, id;
        int pages = 0;
    };
    std::vector<Patient> patients;
    int total = 0;
    // Groups pages by both patient name and ID, in the order the patients first appear.
    const auto count = [&](const TDcmDataSet& page) {
        const TFailedPage who = DescribeFailedPage(page);
        ++total;
        for (Patient& p : patients) {
            if (p.name == who.patientName && p.id == who.patientId) {
                ++p.pages;
                return;
            }
        }
        patients.push_back({who.patientName, who.patientId, 1});
    };
    for (const std::unique_ptr<TDcmDataSet>& page : pending)
        count(*page);
    const auto pages = [](int n) {
        return n == 1 ? QStringLiteral("1 page") : QStringLiteral("%1 pages").arg(n);
    };
    // Two pages of one patient and one of another give "3 pages not archived yet:", then one line
    // ending "(2 pages)" and one ending "(1 page)".
    QStringList lines{QStringLiteral("%1 not archived yet:").arg(pages(total))};
    for (const Patient& p : patients)
        lines << QStringLiteral("%1, ID: %2 (%3)").arg(p.name, p.id, pages(p.pages));
    return lines.join(QLatin1Char('\n'));
}
