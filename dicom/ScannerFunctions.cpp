#include "dicom/ScannerFunctions.h"

#include "dicom/StatusLed.h"
#include "dicom/SupportFunctions.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <exception>

namespace {

bool OnUserInterfaceThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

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
    if (MyLed)
        connect(this, &TDicomThread::LedStatus, MyLed, &TStatusLed::SetStatus,
                Qt::QueuedConnection);
    if (!Suspend)
        Start();
}

TDicomThread::~TDicomThread() {
    std::unique_ptr<TDcmDataSet> page = ShutDown();
    if (page && MyQueue->WriteItem(page, 0) != kQueueOk) {
        (void)TakeDestination(*page);
        LogFailedPage(KeepFailedPage(*page),
                      QStringLiteral("not sent: the send queue had no room to take it back"));
        page.reset();
    }
}

void TDicomThread::Start() {
    std::lock_guard lock(stateMutex_);
    if (started_)
        return;
    started_ = true;
    thread_ = std::thread([this] { Execute(); });
}

void TDicomThread::Terminate() {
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
        if (result == kQueueOk && !terminated_) {
            SetLedBusy();
            SendOnePage(sender_, std::move(page));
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
        running = started_ && thread_.joinable();
    }
    if (running) {
        MyQueue->UnBlockAccess();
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
    constexpr uint32_t kSliceMs = 50;
    for (;;) {
        const int32_t result = queue.WriteItem(page, kSliceMs);
        if (result != kQueueWriteTimedOut)
            return result;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
}

int32_t PendingPages(const TGeneralQueue& queue, const TDcmDataSet* handedBack) {
    return queue.ItemsInQueue() + (handedBack ? 1 : 0);
}

int32_t DrainSendQueue(TGeneralQueue& queue, std::unique_ptr<TDcmDataSet> handedBack,
                       const std::function<void(int32_t remaining)>& beforePage,
                       TPageSender sender) {
    LOG_METHOD();
    const TPageSender send = OrDefault(std::move(sender));
    int32_t sent = 0;
    std::unique_ptr<TDcmDataSet> page = std::move(handedBack);
    for (;;) {
        if (!page && queue.ReadItem(page, 0) != kQueueOk)
            break;
        if (beforePage)
            beforePage(PendingPages(queue, page.get()));
        SendOnePage(send, std::move(page));
        ++sent;
    }
    return sent;
}

std::vector<TFailedPage> KeepSendQueue(TGeneralQueue& queue,
                                       std::unique_ptr<TDcmDataSet> handedBack) {
    LOG_METHOD();
    std::vector<TFailedPage> kept;
    std::unique_ptr<TDcmDataSet> page = std::move(handedBack);
    for (;;) {
        if (!page && queue.ReadItem(page, 0) != kQueueOk)
            break;
        // As it would have gone to the archive: without its destination.
        (void)TakeDestination(*page);
        kept.push_back(KeepFailedPage(*page));
        kept.back().logProblem = LogFailedPage(
            kept.back(), QStringLiteral("not sent: the program was closed without waiting"));
        page.reset();
    }
    return kept;
}

QString PendingPagesSummary(const TGeneralQueue& queue, const TDcmDataSet* handedBack) {
    struct Patient {
        QString name, id;
        int pages = 0;
    };
    std::vector<Patient> patients;
    int total = 0;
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
    if (handedBack)
        count(*handedBack);
    queue.VisitItems(count);
    const auto pages = [](int n) {
        return n == 1 ? QStringLiteral("1 page") : QStringLiteral("%1 pages").arg(n);
    };
    QStringList lines{QStringLiteral("%1 not archived yet:").arg(pages(total))};
    for (const Patient& p : patients)
        lines << QStringLiteral("%1, ID: %2 (%3)").arg(p.name, p.id, pages(p.pages));
    return lines.join(QLatin1Char('\n'));
}
