#include "app/SendShutDown.h"

#include "platform/Log.h"

TSendShutDownResult ShutDownSendPipeline(TGeneralQueue& queue, TDicomThread& worker,
                                         const TSendShutDownHooks& hooks) {
    LOG_METHOD();
    TSendShutDownResult result;
    // The worker ends before the queue is looked at, so the drain below is
    // the only reader left and no page is taken by both.
    std::unique_ptr<TDcmDataSet> handedBack = worker.ShutDown();
    if (hooks.workerEnded)
        hooks.workerEnded();
    result.pending = PendingPages(queue, handedBack.get());
    if (result.pending <= 0)
        return result;

    result.asked = true;
    const QString details = PendingPagesSummary(queue, handedBack.get());
    const bool wait = hooks.askWait ? hooks.askWait(result.pending, details) : false;
    if (!wait) {
        result.kept = KeepSendQueue(queue, std::move(handedBack));
        LOG_VALUE("pages not sent at shut-down, kept as files", result.kept.size());
        return result;
    }

    if (hooks.progressStart)
        hooks.progressStart(result.pending);
    result.sent = DrainSendQueue(
        queue, std::move(handedBack),
        [&hooks](int32_t) {
            if (hooks.progressStep)
                hooks.progressStep();
        },
        hooks.sender);
    if (hooks.progressEnd)
        hooks.progressEnd();
    LOG_VALUE("pages sent at shut-down", result.sent);
    return result;
}
