#pragma once
// The end of the sending pipeline when the program closes: the worker is
// ended first, then the operator chooses whether the pages still pending
// are sent from here, behind a progress dialog, or kept as files. A program
// that must end at once (a signal, the end of the desktop session) keeps
// them without asking. Needs no window: the question and the progress are
// hooks.
#include "dicom/ScannerFunctions.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

// The question asked when pages are still pending at shut-down, exactly as
// the program asks it.
inline const QString kPendingPagesQuestion = QStringLiteral(
    "Some images are not archived yet.\r\nDo you want to wait till all images are stored ?");

// Why the pages not sent are kept, as the failed pages' log gives it.
inline const QString kClosedWithoutWaiting =
    QStringLiteral("not sent: the program was closed without waiting");

struct TSendShutDownHooks {
    // Called once the worker has ended, before anything is asked: ending it
    // waits for the page it is sending, up to the network's time-outs, and
    // the caller shows that wait until this call.
    std::function<void()> workerEnded;
    // Asked only when pages are pending; true means send them before ending.
    // details: how many pages, and whose (PendingPagesSummary).
    std::function<bool(int32_t pending, const QString& details)> askWait;
    // True once the program must end without asking anything: the question
    // is not asked, a drain stops after the page being sent, and the pages
    // left are kept.
    std::function<bool()> endNow;
    // The progress while pages are sent: started with the number pending,
    // advanced once before each page, ended after the last.
    std::function<void(int32_t total)> progressStart;
    std::function<void()> progressStep;
    std::function<void()> progressEnd;
    // The progress while pages are kept as files: started with the number to
    // keep, told how many are done between turns, ended after the last.
    std::function<void(int32_t total)> keepStart;
    std::function<void(int32_t done)> keepProgress;
    std::function<void()> keepEnd;
    // More pages to keep after the pending ones (the unstored pages of a
    // strip, when the program must end): how many, and what writes them into
    // the keeper's queue, calling tick between turns. Only when keeping.
    int32_t alsoKeepCount = 0;
    std::function<void(TGeneralQueue& into, const std::function<void()>& tick)> alsoKeep;
    // Why the pages are kept, for the failed pages' log; endReason instead
    // once the program must end at once.
    QString keepReason = kClosedWithoutWaiting;
    std::function<QString()> endReason;
    // What sends one page; empty means SendPage2Pacs.
    TPageSender sender;
};

struct TSendShutDownResult {
    int32_t pending = 0; // pages the worker left: queued plus a handed-back one
    bool asked = false;
    int32_t sent = 0; // handed to the sender
    // Not sent: every page the keep dealt with, in order: the file it was
    // kept as, or why it could not be.
    std::vector<TFailedPage> kept;
    // Neither sent nor kept as a file, in order, still with their
    // destination: the caller holds them or tells of their loss.
    TPendingPages notKept;
};

// Ends the worker for good and settles every page it left, after `held`
// (pages an earlier shut-down could neither send nor keep). On return no
// thread of the pipeline runs and the queue holds nothing.
TSendShutDownResult ShutDownSendPipeline(TGeneralQueue& queue, TDicomThread& worker,
                                         TPendingPages held, const TSendShutDownHooks& hooks);

// The kept pages' folder as the operator is told of it, from the pages kept
// (the folder of their files) or, with none kept, the folder they were meant
// for.
QString KeptPagesFolder(const std::vector<TFailedPage>& pages);

// "N pages kept in <folder>", of the pages kept among these.
QString KeptPagesNotice(const std::vector<TFailedPage>& pages);

// What the operator is told when pages could be neither sent nor kept: how
// many, whose, why, and where they were meant to go.
QString NotKeptPagesText(const std::vector<TFailedPage>& pages, const TPendingPages& notKept);
