/*
 * Moves the pages at the front of a job's strip into the send queue, one page per timer turn on
 * the owning thread. Start checks the header and the destination, writes the header file and arms
 * a zero-delay timer. Step reads a fresh copy of the header for the front page and builds its data
 * set, either inline or, for large pages, on builder_. QueuePage then adds the destination, writes
 * to the queue, takes the page off the strip and rearms the timer. Stop is the single exit: it
 * clears running_, removes the header file and emits Finished.
 */
#include "app/StoreJob.h"

#include "app/JobRecord.h"
#include "dicom/GenQueue.h"
#include "dicom/ScannerFunctions.h"
#include "dicom/SupportFunctionsHeaderFile.h"
#include "dicom/SupportFunctionsPage.h"
#include "platform/Log.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

// The process id keeps names apart between copies of the program; for example, pid 4321 gives
// "tallowbrook-4321.dcm".
std::string StoreHeaderFileName() {
    return "tallowbrook-" + std::to_string(::getpid()) + ".dcm";
}

TStoreJob::TStoreJob(TJobRecord& job, TGeneralQueue& queue, TAddDestination addDestination,
                     std::string headerName)
    : job_(job), queue_(queue), addDestination_(std::move(addDestination)),
      headerName_(std::move(headerName)) {
    // Single-shot, so each turn is started explicitly and no second Step can arrive while a page
    // is in hand.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &TStoreJob::Step);
}

TStoreJob::~TStoreJob() {
    // Waits for a builder still running, since its thread captures this. The header file is then
    // removed in case Stop never ran.
    if (builder_.joinable())
        builder_.join();
    RemoveHeaderFile();
}

bool TStoreJob::Start() {
    LOG_METHOD();
    // A second Start while running is refused and leaves Failure() as it was.
    if (running_)
        return false;
    failure_.clear();
    queuedNow_ = 0;
    if (!job_.DataSetHeader) {
        failure_ = QStringLiteral("The job has no header: its pages cannot be stored.");
        return false;
    }
    // Refused before anything is queued: a page without a usable
    // destination would only fail in the sender, and be lost there.
    if (addDestination_) {
        // An empty data set tests the destination once, before any file is written; the reason it
        // gives becomes Failure().
        TDcmDataSet probe;
        QString problem;
        if (!addDestination_(probe, &problem)) {
            failure_ = problem;
            return false;
        }
    }
    if (!WriteHeaderFile(*job_.DataSetHeader, headerName_)) {
        // WriteHeaderFile has told the operator; no page has moved.
        failure_.clear();
        return false;
    }
    // Set only after a successful write, so RemoveHeaderFile never deletes a file this job did not
    // write.
    headerWritten_ = true;
    running_ = true;
    timer_.start(0);
    return true;
}

void TStoreJob::Step() {
    // building_ keeps a second page from starting while the builder holds the first.
    if (!running_ || building_)
        return;
    TPageStrip& strip = job_.Pages;
    if (strip.Empty()) {
        Stop(true, {});
        return;
    }
    // Only this thread writes into the queue: with room now, the write
    // below cannot wait.
    if (queue_.Full()) {
        timer_.start(kRoomPollMs);
        return;
    }
    const TStripPage& page = *strip.PageAt(0);
    const TPageId id = page.id;
    const int instance = strip.Queued();

    // A fresh copy for each page, so values written into one page never reach the next.
    std::unique_ptr<TDcmDataSet> dataSet = ReadHeaderFile(headerName_);
    if (!dataSet) {
        // ReadHeaderFile has told the operator why.
        Stop(false, {});
        return;
    }
    // The product is taken in 64 bits to avoid int overflow. With a limit of 16,777,216 pixels, a
    // 3400x4800 page (16,320,000) is built inline, and a 4000x4200 page (16,800,000) is built
    // aside.
    if (qint64(page.image.width()) * page.image.height() > kBuildAsidePixels) {
        // The page's pixels are copied into its data set on a thread of
        // their own; the page stays first in the strip meanwhile, as the
        // operations that would move it are off while the job runs.
        auto built = std::make_shared<std::unique_ptr<TDcmDataSet>>(std::move(dataSet));
        building_ = true;
        builder_ = std::thread([this, id, instance, image = page.image, built] {
            std::string error;
            const bool ok = CreateSCFile(instance, **built, image, error);
            // The result is posted back to this object's thread. The join there waits only for the
            // thread's final return.
            QMetaObject::invokeMethod(
                this,
                [this, id, ok, error, built] {
                    builder_.join();
                    building_ = false;
                    QueuePage(id, ok, error, *built);
                },
                Qt::QueuedConnection);
        });
        return;
    }
    std::string error;
    const bool ok = CreateSCFile(instance, *dataSet, page.image, error);
    QueuePage(id, ok, error, dataSet);
}

void TStoreJob::QueuePage(TPageId id, bool built, const std::string& error,
                          std::unique_ptr<TDcmDataSet>& dataSet) {
    // After a Cancel during a build, running_ is false and the built data set is dropped here.
    if (!running_)
        return;
    TPageStrip& strip = job_.Pages;
    const QString which = QStringLiteral("Page %1 of the job").arg(strip.Queued() + 1);
    // Only the front page may be queued. If another page is first after the build, the job stops
    // rather than store it out of order.
    if (strip.IdAt(0) != id) {
        Stop(false, QStringLiteral("The pages changed while %1 was being stored.\n\nIt and the "
                                   "pages after it were not stored; they stay on the Scan page.")
                        .arg(which.toLower()));
        return;
    }
    if (!built) {
        Stop(false, QStringLiteral("%1 could not be made into an image for the archive: %2\n\n"
                                   "It and the pages after it were not stored; they stay on "
                                   "the Scan page.")
                        .arg(which, QString::fromStdString(error)));
        return;
    }
    QString problem;
    // The destination is fetched again for each page, so every page gets the one current when it
    // is queued.
    if (addDestination_ && !addDestination_(*dataSet, &problem)) {
        Stop(false, problem);
        return;
    }
    const int32_t code = WritePageToSendQueue(queue_, dataSet);
    if (code != kQueueOk) {
        Stop(false, QStringLiteral("The send queue refused %1 (code %2).\n\n"
                                   "It and the pages after it were not stored; they stay on "
                                   "the Scan page.")
                        .arg(which.toLower(), QString::number(code)));
        return;
    }
    // The page leaves the strip only after the queue has accepted it, so every earlier stop leaves
    // it in place.
    strip.TakeQueued(id);
    ++queuedNow_;
    emit PageQueued(id);
    // Zero delay: the next page waits for the next turn of the event loop, so the window can
    // repaint between pages.
    timer_.start(0);
}

void TStoreJob::Cancel(const QString& why) {
    if (running_)
        Stop(false, why);
}

// The success, failure and cancel paths all end here. Finished is emitted after the cleanup, so
// its handlers see running_ false.
void TStoreJob::Stop(bool completed, const QString& failure) {
    running_ = false;
    timer_.stop();
    RemoveHeaderFile();
    failure_ = failure;
    if (!completed)
        LOG_ERROR("Store job stopped after {} pages: {}", queuedNow_, failure.toStdString());
    emit Finished(completed, failure);
}

void TStoreJob::RemoveHeaderFile() {
    // Stop and the destructor both call this, and the flag keeps the removal to once.
    if (!headerWritten_)
        return;
    headerWritten_ = false;
    std::remove(HeaderFilePath(headerName_).c_str());
}
