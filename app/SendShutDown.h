#pragma once
// The end of the sending pipeline when the program closes: the worker is
// ended first, then the operator chooses whether the pages still pending
// are sent from here, behind a progress dialog, or kept as files. Needs no window:
// the question and the progress are hooks.
#include "dicom/ScannerFunctions.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

// The question asked when pages are still pending at shut-down, exactly as
// the program asks it.
inline const QString kPendingPagesQuestion = QStringLiteral(
    "Some images are not archived yet.\r\nDo you want to wait till all images are stored ?");

struct TSendShutDownHooks {
    // Called once the worker has ended, before anything is asked: ending it
    // waits for the page it is sending, up to the network's time-outs, and
    // the caller shows that wait until this call.
    std::function<void()> workerEnded;
    // Asked only when pages are pending; true means send them before ending.
    // details: how many pages, and whose (PendingPagesSummary).
    std::function<bool(int32_t pending, const QString& details)> askWait;
    // The progress while pages are sent: started with the number pending,
    // advanced once before each page, ended after the last.
    std::function<void(int32_t total)> progressStart;
    std::function<void()> progressStep;
    std::function<void()> progressEnd;
    // What sends one page; empty means SendPage2Pacs.
    TPageSender sender;
};

struct TSendShutDownResult {
    int32_t pending = 0; // pages the worker left: queued plus a handed-back one
    bool asked = false;
    int32_t sent = 0; // handed to the sender
    // Not sent: kept as files instead (or told in the log that they could
    // not be), in queue order.
    std::vector<TFailedPage> kept;
};

// Ends the worker for good and settles every page it left. On return no
// thread of the pipeline runs and the queue holds nothing.
TSendShutDownResult ShutDownSendPipeline(TGeneralQueue& queue, TDicomThread& worker,
                                         const TSendShutDownHooks& hooks);
