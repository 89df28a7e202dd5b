#pragma once
// The store job: turns the pages of a job's strip, in strip order, into page
// data sets and hands them to the send queue. It runs on the user-interface
// thread one page per turn of the event loop, and waits for room in the
// queue between turns, so the window never freezes however many pages the
// job holds and however slowly the archive takes them. The data set of a
// very large page is built on a thread of its own.
//
// Every page starts as its own copy of the job's header, read back from the
// header file, gets its image with Instance Number (pages queued before) + 1
// and the storage destination current at Store time, and leaves the strip
// the moment the queue has taken it. The job stops at the first failure: the
// pages not yet queued stay in the strip, those queued are sent. The header
// file is removed on every way out.
#include "app/PageStrip.h"
#include "dicom/dcmtk.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <thread>

class TGeneralQueue;
struct TJobRecord;

// The header file's name for this process (".hdr" is appended on disk): two
// copies of the program running from one folder never share a header file.
std::string StoreHeaderFileName();

class TStoreJob : public QObject {
    Q_OBJECT
  public:
    // Writes the destination into a page; false, with the reason, when there
    // is no usable destination.
    using TAddDestination = std::function<bool(TDcmDataSet& page, QString* problem)>;

    // Neither the job nor the queue is owned; both must outlive the store job.
    TStoreJob(TJobRecord& job, TGeneralQueue& queue, TAddDestination addDestination,
              std::string headerName = StoreHeaderFileName());
    ~TStoreJob() override;

    // Writes the header file and starts queueing; false when nothing could
    // start (the reason has been told, or is in Failure()).
    bool Start();
    bool Running() const { return running_; }
    // Stops before the next page; the pages not queued stay in the strip.
    void Cancel(const QString& why);
    int PagesQueued() const { return queuedNow_; }
    QString Failure() const { return failure_; }

    // How long to wait before looking again when the queue is full.
    static constexpr int kRoomPollMs = 5;
    // Pages larger than this (an A4 page at 400 dpi) have their data sets
    // built off the window's thread; smaller ones take a few tens of
    // milliseconds.
    static constexpr qint64 kBuildAsidePixels = qint64(16) << 20;

  signals:
    void PageQueued(TPageId page);
    // completed: every page was queued. failure: what to tell the operator,
    // empty when it has been told already (the header file's own warning).
    void Finished(bool completed, const QString& failure);

  private:
    void Step();
    // Hands the page's data set to the queue (or stops the job) once it
    // has been built.
    void QueuePage(TPageId id, bool built, const std::string& error,
                   std::unique_ptr<TDcmDataSet>& dataSet);
    void Stop(bool completed, const QString& failure);
    void RemoveHeaderFile();

    TJobRecord& job_;
    TGeneralQueue& queue_;
    TAddDestination addDestination_;
    std::string headerName_;
    QTimer timer_;
    bool running_ = false;
    bool headerWritten_ = false;
    int queuedNow_ = 0;
    QString failure_;
    // Builds the data set of a page too large to build between two paints.
    std::thread builder_;
    bool building_ = false;
};
