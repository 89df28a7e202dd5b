#include "app/SendShutDown.h"

#include "dicom/SendPageErrorForm.h"
#include "platform/Log.h"

namespace {

// Room for pages of a strip waiting to be written behind the queued ones:
// a few, so the store job making them stays only a little ahead.
constexpr int32_t kStripPagesAhead = 4;

QString Pages(qsizetype n) {
    return n == 1 ? QStringLiteral("1 page") : QStringLiteral("%1 pages").arg(n);
}

bool EndNow(const TSendShutDownHooks& hooks) {
    return hooks.endNow && hooks.endNow();
}

// Every page left, and those the caller adds, kept as files off this
// thread while the progress shows how far it got.
void KeepPages(TPendingPages pages, const TSendShutDownHooks& hooks, TSendShutDownResult& result) {
    const int32_t also = hooks.alsoKeep ? hooks.alsoKeepCount : 0;
    const int32_t total = int32_t(pages.size()) + also;
    if (total <= 0)
        return;
    const QString why = EndNow(hooks) && hooks.endReason ? hooks.endReason() : hooks.keepReason;
    TPageKeeper keeper(int32_t(pages.size()) + kStripPagesAhead, why);
    if (hooks.keepStart)
        hooks.keepStart(total);
    int32_t told = -1;
    const auto tick = [&] {
        const int32_t done = keeper.Done();
        if (done != told && hooks.keepProgress)
            hooks.keepProgress(done);
        told = done;
    };
    for (std::unique_ptr<TDcmDataSet>& page : pages)
        keeper.Add(std::move(page));
    pages.clear();
    if (also > 0)
        hooks.alsoKeep(keeper.Queue(), tick);
    keeper.Finish(tick);
    tick();
    if (hooks.keepEnd)
        hooks.keepEnd();
    result.kept = keeper.Results();
    result.notKept = keeper.NotKept();
    LOG_VALUE("pages not sent at shut-down, kept as files",
              result.kept.size() - result.notKept.size());
    if (!result.notKept.empty())
        LOG_ERROR("{} pages could be neither sent nor kept as files", result.notKept.size());
}

} // namespace

TSendShutDownResult ShutDownSendPipeline(TGeneralQueue& queue, TDicomThread& worker,
                                         TPendingPages held, const TSendShutDownHooks& hooks) {
    LOG_METHOD();
    TSendShutDownResult result;
    // The worker ends before the queue is looked at, so the drain below is
    // the only reader left and no page is taken by both.
    std::unique_ptr<TDcmDataSet> handedBack = worker.ShutDown();
    if (hooks.workerEnded)
        hooks.workerEnded();
    TPendingPages pages = std::move(held);
    for (std::unique_ptr<TDcmDataSet>& page : TakePendingPages(queue, std::move(handedBack)))
        pages.push_back(std::move(page));
    result.pending = int32_t(pages.size());

    bool wait = false;
    if (result.pending > 0 && !EndNow(hooks)) {
        result.asked = true;
        const QString details = PendingPagesSummary(pages);
        wait = hooks.askWait ? hooks.askWait(result.pending, details) : false;
    }
    if (wait) {
        // Sent on this thread, so a failure would wait for the operator
        // before the next page: the failures are told together, once the
        // last page is through (FlushSendFailureReports).
        TSendFailureReportsHeld reportsHeld;
        if (hooks.progressStart)
            hooks.progressStart(result.pending);
        result.sent = DrainPendingPages(
            pages,
            [&hooks](int32_t) {
                if (hooks.progressStep)
                    hooks.progressStep();
            },
            hooks.sender, [&hooks] { return EndNow(hooks); });
        if (hooks.progressEnd)
            hooks.progressEnd();
        LOG_VALUE("pages sent at shut-down", result.sent);
    }
    // Not waited for, or the program must end before the drain was through.
    KeepPages(std::move(pages), hooks, result);
    return result;
}

QString KeptPagesNotice(const std::vector<TFailedPage>& pages) {
    qsizetype kept = 0;
    for (const TFailedPage& page : pages)
        kept += page.Kept() ? 1 : 0;
    return QStringLiteral("%1 kept in %2").arg(Pages(kept), FailedPagesFolder());
}

QString NotKeptPagesText(const std::vector<TFailedPage>& pages, const TPendingPages& notKept) {
    QString why;
    for (const TFailedPage& page : pages) {
        if (!page.Kept()) {
            why = page.problem;
            break;
        }
    }
    QString text =
        QStringLiteral("%1 could be neither sent nor kept as %2 in the folder %3: %4.")
            .arg(Pages(notKept.size()),
                 notKept.size() == 1 ? QStringLiteral("a file") : QStringLiteral("files"),
                 FailedPagesFolder(), why);
    if (pages.size() > notKept.size())
        text += QStringLiteral("\n") + KeptPagesNotice(pages) + QStringLiteral(".");
    text += QStringLiteral("\n\n") + PendingPagesSummary(notKept);
    return text;
}
