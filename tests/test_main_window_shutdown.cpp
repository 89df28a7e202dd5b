// The end of the program: the sending pipeline settled from the close of the
// main window. Pages still pending are either sent behind the progress
// dialog or kept as files, as the operator answers; none is lost unnoticed,
// none leaks, and no thread of the pipeline is left running.
#include "app/CloseForm.h"
#include "app/SendShutDown.h"
#include "dicom/ScannerFunctions.h"
#include "dicom/SupportFunctions.h"
#include "tests/support/FakeSender.h"
#include "tests/support/KeptPages.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtTestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>

#include <optional>
#include <thread>
#include <vector>

namespace {

using tbtest::FakeSender;
using tbtest::livePages;
using tbtest::Page;

struct Answer {
    std::optional<bool> wait; // nullopt: the question must not come
};

struct ShutDownCase {
    const char* name;
    int queued;        // pages in the queue when the program closes
    bool pageInFlight; // one more page is being sent by the worker then
    Answer answer;
    std::vector<int> expectSentAtShutDown;
    int expectKept;
    // The program must end at once (a signal): nothing is asked.
    bool endNow = false;
};

void PrintTo(const ShutDownCase& c, std::ostream* os) {
    *os << c.name;
}

class SendShutDownTest : public ::testing::TestWithParam<ShutDownCase> {
  protected:
    void SetUp() override {
        tbtest::Application("test_main_window_shutdown");
        livePages = 0;
    }
};

TEST_P(SendShutDownTest, SettlesEveryPendingPage) {
    const ShutDownCase& c = GetParam();
    FakeSender workerSender;
    FakeSender drainSender;
    tbtest::ScopedDataHome dataHome;
    {
        TGeneralQueue queue(100);
        // The worker waits for Start so that the queue can be filled first.
        TDicomThread worker(true, &queue, nullptr, workerSender.Sender());
        int next = 1;
        if (c.pageInFlight) {
            workerSender.hold = true;
            auto page = Page(next++);
            ASSERT_EQ(queue.WriteItem(page, 0), kQueueOk);
            worker.Start();
            ASSERT_TRUE(workerSender.WaitEntered(1));
        }
        for (int i = 0; i < c.queued; ++i) {
            auto page = Page(next++);
            ASSERT_EQ(queue.WriteItem(page, 0), kQueueOk);
        }
        std::thread release;
        if (c.pageInFlight) {
            // The page in flight finishes while the shut-down waits for it:
            // only once the worker has been told to stop, or it would go on
            // to the queued pages, however slowly this thread gets there.
            release = std::thread([&] {
                while (!worker.Terminated())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                workerSender.Release();
            });
        } else {
            worker.Start();
            // A worker that started now may take a page before being told
            // to stop: the hand-back keeps it, so nothing is assumed here.
        }

        bool asked = false;
        int progressMax = -1, steps = 0, ends = 0, workerEnds = 0;
        int keepTotal = -1, keptSoFar = -1, keepEnds = 0;
        TSendShutDownHooks hooks;
        hooks.workerEnded = [&] {
            ++workerEnds;
            EXPECT_TRUE(worker.Finished()) << "told only once the worker has ended";
            EXPECT_FALSE(asked) << "told before the question";
        };
        QString details;
        hooks.askWait = [&](int32_t pending, const QString& text) {
            asked = true;
            details = text;
            EXPECT_GT(pending, 0);
            return c.answer.wait.value_or(false);
        };
        hooks.progressStart = [&](int32_t total) { progressMax = total; };
        hooks.progressStep = [&] { ++steps; };
        hooks.progressEnd = [&] { ++ends; };
        hooks.keepStart = [&](int32_t total) { keepTotal = total; };
        hooks.keepProgress = [&](int32_t done) {
            EXPECT_GE(done, keptSoFar) << "the count only grows";
            keptSoFar = done;
        };
        hooks.keepEnd = [&] { ++keepEnds; };
        hooks.endNow = [&c] { return c.endNow; };
        hooks.sender = drainSender.Sender();

        const TSendShutDownResult result = ShutDownSendPipeline(queue, worker, {}, hooks);
        if (release.joinable())
            release.join();

        EXPECT_TRUE(worker.Finished());
        EXPECT_EQ(workerEnds, 1);
        EXPECT_EQ(queue.ItemsInQueue(), 0);
        // Every page went exactly once: by the worker before the end, by
        // the drain, or kept as a file.
        std::vector<int> all = workerSender.Sent();
        const std::vector<int> drained = drainSender.Sent();
        all.insert(all.end(), drained.begin(), drained.end());
        const int kept = static_cast<int>(result.kept.size());
        EXPECT_EQ(static_cast<int>(all.size()) + kept, next - 1);
        if (c.pageInFlight) {
            ASSERT_FALSE(workerSender.Sent().empty());
            EXPECT_EQ(workerSender.Sent().front(), 1) << "the page in flight was finished";
        }
        EXPECT_EQ(result.sent, static_cast<int>(drained.size()));
        EXPECT_EQ(result.pending, result.sent + kept);

        if (c.endNow) {
            EXPECT_FALSE(asked);
            EXPECT_TRUE(drained.empty());
            EXPECT_EQ(kept, c.expectKept);
            EXPECT_EQ(keepTotal, c.expectKept);
            EXPECT_EQ(keptSoFar, c.expectKept);
        } else if (!c.answer.wait.has_value()) {
            EXPECT_FALSE(asked);
            EXPECT_EQ(result.pending, 0);
        } else {
            EXPECT_TRUE(asked);
            // The question says how many pages wait (these have no patient).
            EXPECT_TRUE(details.startsWith(
                QStringLiteral("%1 pages not archived yet:").arg(result.pending)))
                << details.toStdString();
            if (*c.answer.wait) {
                EXPECT_EQ(drained, c.expectSentAtShutDown);
                EXPECT_EQ(progressMax, result.pending);
                EXPECT_EQ(steps, progressMax) << "one step per page: the bar ends at its maximum";
                EXPECT_EQ(ends, 1);
                EXPECT_EQ(kept, 0);
                EXPECT_EQ(keepTotal, -1) << "nothing to keep";
                EXPECT_TRUE(dataHome.KeptFiles().empty());
            } else {
                EXPECT_TRUE(drained.empty());
                EXPECT_EQ(kept, c.expectKept);
                EXPECT_EQ(dataHome.KeptFiles().size(), size_t(c.expectKept));
                for (const TFailedPage& page : result.kept)
                    EXPECT_TRUE(page.Kept()) << page.problem.toStdString();
                EXPECT_TRUE(result.notKept.empty());
                EXPECT_EQ(progressMax, -1) << "no progress when nothing is sent";
                // The keep's own progress: one count per page, ended once.
                EXPECT_EQ(keepTotal, c.expectKept);
                EXPECT_EQ(keptSoFar, c.expectKept);
                EXPECT_EQ(keepEnds, 1);
            }
        }
    }
    EXPECT_EQ(livePages.load(), 0) << "a page leaked";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendShutDownTest,
    ::testing::Values(ShutDownCase{"EmptyQueueAsksNothing", 0, false, {std::nullopt}, {}, 0},
                      ShutDownCase{"InFlightOnlyAsksNothing", 0, true, {std::nullopt}, {}, 0},
                      ShutDownCase{
                          "QueuedAndWaitSendsTheRestInOrder", 3, true, {true}, {2, 3, 4}, 0},
                      ShutDownCase{"QueuedAndNoKeepsTheRestAsFiles", 3, true, {false}, {}, 3},
                      ShutDownCase{"EndNowKeepsTheRestWithoutAsking", 3, true, {}, {}, 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Started workers race for the queued pages; whatever the worker took is
// not drained twice and nothing leaks (checked by the table's invariants).
TEST(SendShutDown, WorkerRacingForQueuedPagesLosesNone) {
    tbtest::Application("test_main_window_shutdown");
    livePages = 0;
    for (int round = 0; round < 20; ++round) {
        FakeSender workerSender, drainSender;
        {
            TGeneralQueue queue(100);
            TDicomThread worker(false, &queue, nullptr, workerSender.Sender());
            for (int i = 1; i <= 5; ++i) {
                auto page = Page(i);
                ASSERT_EQ(queue.WriteItem(page, 0), kQueueOk);
            }
            TSendShutDownHooks hooks;
            hooks.askWait = [](int32_t, const QString&) { return true; };
            hooks.sender = drainSender.Sender();
            ShutDownSendPipeline(queue, worker, {}, hooks);
            std::vector<int> all = workerSender.Sent();
            for (int n : drainSender.Sent())
                all.push_back(n);
            EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4, 5})) << "round " << round;
        }
        ASSERT_EQ(livePages.load(), 0);
    }
}

// The operator's question: the text as the program has always asked it,
// and under it how many pages wait and whose, nothing of it clipped.
TEST(SendShutDown, QuestionNamesThePagesAndTheirPatients) {
    tbtest::Application("test_main_window_shutdown");
    const QString details =
        QStringLiteral("4 pages not archived yet:\nDoe^Jane, ID: A-1 (3 pages)\nRoe^Rick, ID: "
                       "B-2 (1 page)");
    const auto box = PendingPagesQuestionBox(details);
    EXPECT_EQ(box->text(), QStringLiteral("Some images are not archived yet.\nDo you want to wait "
                                          "till all images are stored ?"));
    EXPECT_EQ(box->informativeText(), details);
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_TRUE(box->windowTitle().isEmpty());
    EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
    box->show();
    EXPECT_NO_CLIPPED_TEXT(box.get());
    tbtest::GrabIfAsked(box.get(), QStringLiteral("shut-down-question"));
}

// While pages are kept as files, the dialog says which one, whole.
TEST(SendShutDown, KeepingProgressNamesThePageWhole) {
    tbtest::Application("test_main_window_shutdown");
    TEmptyQueueForm form;
    form.ProgressBar1->setRange(0, 100);
    form.SetKeeping(37, 100);
    form.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(form.Label1->text(), QStringLiteral("Keeping page 37 of 100 as a file..."));
    form.SetKeeping(100, 100);
    QCoreApplication::processEvents();
    EXPECT_NO_CLIPPED_TEXT(&form);
}

} // namespace
