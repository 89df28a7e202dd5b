// The send worker: lamp transitions, a job larger than the queue, a failed
// page's dialog during a job, and the shut-down that keeps every page.
#include "dicom/ScannerFunctions.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/StatusLed.h"
#include "dicom/SupportFunctions.h"
#include "tests/support/FakeSender.h"
#include "tests/support/KeptPages.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

QApplication& App() {
    return tbtest::Application("test_send_worker");
}

using tbtest::CountingPage;
using tbtest::FakeSender;
using tbtest::livePages;
using tbtest::NumberOf;
using tbtest::Page;

// Stands for the main window's lamp: counts the changes it shows.
class FakeLamp : public QObject {
  public:
    // A new lamp counts as green, so a first SetStatus(true) changes nothing; only a change from
    // red back to green increments turnedGreen.
    bool status = true; // a new lamp is on (green)
    int turnedRed = 0;
    int turnedGreen = 0;
    // Stays -1 until the lamp turns green while sentSoFar is set; otherwise it holds the sent
    // count at that moment, so a test can check that green came after the last page.
    int sentWhenLastGreen = -1;
    std::function<int()> sentSoFar;
    // Repeated values return early, so the counters count changes, not calls: true, false, false,
    // true gives turnedRed 1 and turnedGreen 1.
    void SetStatus(bool s) {
        if (s == status)
            return;
        status = s;
        if (s) {
            ++turnedGreen;
            sentWhenLastGreen = sentSoFar ? sentSoFar() : -1;
        } else {
            ++turnedRed;
        }
    }
};

class SendWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        // Reset here so that TearDown judges only the pages made during this test.
        livePages = 0;
    }
    // livePages counts page objects still alive; anything but zero here means a page made in the
    // test was never destroyed.
    void TearDown() override { EXPECT_EQ(livePages, 0) << "a page was leaked"; }
};

TEST_F(SendWorkerTest, ThreePagesTurnLampRedOnceAndGreenOnceAfterTheLast) {
    TGeneralQueue queue(100);
    FakeSender sender;
    FakeLamp lamp;
    // Read at the moment the lamp turns green, so it records how many pages the sender had
    // finished by then.
    lamp.sentSoFar = [&] { return int(sender.Sent().size()); };
    {
        TDicomThread worker(true, &queue, nullptr, sender.Sender());
        // With a queued connection, SetStatus runs on the lamp's thread only when that thread
        // processes events, which the waits below must do.
        QObject::connect(&worker, &TDicomThread::LedStatus, &lamp, &FakeLamp::SetStatus,
                         Qt::QueuedConnection);
        for (int i = 1; i <= 3; ++i) {
            auto page = Page(i);
            ASSERT_EQ(queue.WriteItem(page, 0), kQueueOk);
        }
        // This worker is built with true and is started here, after all three pages are already
        // queued; the other tests pass false and never call Start.
        worker.Start();
        ASSERT_TRUE(tbtest::WaitUntil([&] { return lamp.turnedGreen > 0; }));
        // Give any stray lamp update the chance to arrive.
        tbtest::WaitUntil([] { return false; }, 100ms);
        // A null result means the worker handed no page back.
        EXPECT_EQ(worker.ShutDown(), nullptr);
    }
    EXPECT_EQ(sender.Sent(), (std::vector<int>{1, 2, 3}));
    // One red for the whole batch and a single green once the third page is sent, shown by
    // sentWhenLastGreen being 3.
    EXPECT_EQ(lamp.turnedRed, 1);
    EXPECT_EQ(lamp.turnedGreen, 1);
    EXPECT_EQ(lamp.sentWhenLastGreen, 3);
    EXPECT_TRUE(lamp.status);
}

TEST_F(SendWorkerTest, LampStaysGreenWhileWaitingOnEmptyQueue) {
    TGeneralQueue queue(100);
    FakeSender sender;
    TStatusLed led;
    // With no pages queued, the worker only waits; the real lamp must stay on and green meanwhile.
    TDicomThread worker(false, &queue, &led, sender.Sender());
    tbtest::WaitUntil([] { return false; }, 100ms);
    EXPECT_TRUE(led.Status());
    EXPECT_EQ(led.CurrentColor(), QColor(Qt::green));
    EXPECT_FALSE(worker.Finished());
    // ShutDown must end a worker that is blocked waiting on an empty queue, as Finished shows
    // before and after.
    EXPECT_EQ(worker.ShutDown(), nullptr);
    EXPECT_TRUE(worker.Finished());
}

TEST_F(SendWorkerTest, JobLargerThanQueueCompletesWithoutServingEvents) {
    // The store job writes every page with INFINITE and serves no events
    // meanwhile; the worker's lamp updates must not wait for it.
    TGeneralQueue queue(100);
    FakeSender sender;
    TStatusLed led;
    TDicomThread worker(false, &queue, &led, sender.Sender());
    // 150 pages exceed the queue's 100 slots, so INFINITE writes block until the worker frees
    // room, and this thread serves no events while it writes.
    for (int i = 0; i < 150; ++i) {
        auto page = Page(i);
        ASSERT_EQ(queue.WriteItem(page, TGeneralQueue::INFINITE), kQueueOk);
    }
    // Waits for both all 150 sends and the lamp being back on.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return sender.Sent().size() == 150 && led.Status(); }));
    std::vector<int> expected(150);
    for (int i = 0; i < 150; ++i)
        expected[size_t(i)] = i;
    EXPECT_EQ(sender.Sent(), expected);
    EXPECT_EQ(worker.ShutDown(), nullptr);
}

TEST_F(SendWorkerTest, FailedPagesDuringLargeJobShowDialogOnUiThreadAndJobCompletes) {
    // Every page goes to a port where nothing listens: each send fails and
    // the real sender raises the dialog from the worker thread while the
    // store job is still writing.
    TGeneralQueue queue(100);
    std::vector<TSendFailureReport> shown;
    size_t pagesShown = 0;
    bool allOnUiThread = true;
    // Each report the presenter receives is recorded for the checks below.
    tbtest::ScopedHook presenter(SetSendFailurePresenter, [&](const TSendFailureReport& report) {
        shown.push_back(report);
        // One report may cover several pages, so pages are summed rather than reports counted; the
        // wait ends when the sum reaches 150.
        pagesShown += report.pages.size();
        // Turns false for good if any report arrives on a thread other than the application's.
        allOnUiThread = allOnUiThread && QThread::currentThread() == App().thread();
    });
    const int deadPort = tbtest::FreeLoopbackPort();
    // No sender is passed, so the worker sends pages its own way instead of through a fake.
    TDicomThread worker(false, &queue, nullptr);
    constexpr int kPages = 150;
    for (int i = 0; i < kPages; ++i) {
        auto page = std::unique_ptr<TDcmDataSet>(new CountingPage(i));
        PutPageDestination(*page,
                           {"127.0.0.1", std::to_string(deadPort), "NOBODY", "TALLOWBROOK", 2});
        ASSERT_EQ(WritePageToSendQueue(queue, page), kQueueOk);
    }
    // The generous 60 s bound allows every one of the 150 sends to fail first; on failure the
    // message shows how many pages were reported.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return pagesShown == size_t(kPages); }, 60s)) << pagesShown;
    EXPECT_EQ(worker.ShutDown(), nullptr);
    EXPECT_TRUE(allOnUiThread);
    ASSERT_FALSE(shown.empty());
    // QStringList::value returns an empty string for a missing index, so a short memo fails the
    // check rather than crashing.
    EXPECT_EQ(shown.front().memoLines.value(3),
              QStringLiteral("Port: ") + QString::number(deadPort));
    EXPECT_EQ(shown.front().memoLines.value(4), QStringLiteral("AET: NOBODY"));
}

TEST_F(SendWorkerTest, ShutDownLetsCurrentPageFinishAndLeavesTheRestForTheDrain) {
    TGeneralQueue queue(100);
    FakeSender sender;
    // With hold set, the fake sender blocks inside its first send until Release is called.
    sender.hold = true;
    TDicomThread worker(false, &queue, nullptr, sender.Sender());
    for (int i = 1; i <= 5; ++i) {
        auto page = Page(i);
        ASSERT_EQ(queue.WriteItem(page, 0), kQueueOk);
    }
    ASSERT_TRUE(sender.WaitEntered(1)); // page 1 is being sent
    // Releases page 1 after 100 ms, so ShutDown is called while that page is still being sent.
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        sender.Release();
    });
    // ShutDown waits for page 1 to finish and takes none of pages 2 to 5.
    EXPECT_EQ(worker.ShutDown(), nullptr);
    releaser.join();
    EXPECT_TRUE(worker.Finished());
    EXPECT_EQ(sender.Sent(), (std::vector<int>{1}));
    // With no handed-back page, pending is just the four pages still queued, and taking them
    // empties the queue.
    TPendingPages pending = TakePendingPages(queue, nullptr);
    ASSERT_EQ(pending.size(), 4u);
    EXPECT_TRUE(queue.Empty());

    std::vector<int> remainingBefore;
    // The callback receives the count still to send before each page (4, 3, 2, 1), and the result
    // is the number sent.
    EXPECT_EQ(DrainPendingPages(
                  pending, [&](int32_t remaining) { remainingBefore.push_back(remaining); },
                  sender.Sender()),
              4);
    EXPECT_EQ(sender.Sent(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(remainingBefore, (std::vector<int>{4, 3, 2, 1}));
    EXPECT_TRUE(pending.empty());
}

TEST_F(SendWorkerTest, PageTakenAfterTerminateIsHandedBackAndDrainedFirst) {
    TGeneralQueue queue(100);
    FakeSender sender;
    TDicomThread worker(false, &queue, nullptr, sender.Sender());
    // Gives the worker time to start waiting on the empty queue.
    tbtest::WaitUntil([] { return false; }, 50ms); // the worker waits on the empty queue
    // Terminate comes before any page, so the worker wakes with page 1 but does not send it.
    worker.Terminate();
    auto first = Page(1);
    ASSERT_EQ(queue.WriteItem(first, 0), kQueueOk); // wakes the worker with a page
    ASSERT_TRUE(tbtest::WaitUntil([&] { return worker.Finished(); }));
    auto second = Page(2);
    // Queued after the worker finished, so it stays in the queue.
    ASSERT_EQ(queue.WriteItem(second, 0), kQueueOk);

    // The page the worker took but never sent comes back from ShutDown.
    std::unique_ptr<TDcmDataSet> handedBack = worker.ShutDown();
    ASSERT_NE(handedBack, nullptr);
    EXPECT_EQ(NumberOf(handedBack.get()), 1);
    EXPECT_TRUE(sender.Sent().empty());
    // The handed-back page goes first, so the drain sends 1 and then 2; an empty callback is
    // accepted.
    TPendingPages pending = TakePendingPages(queue, std::move(handedBack));
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(DrainPendingPages(pending, {}, sender.Sender()), 2);
    EXPECT_EQ(sender.Sent(), (std::vector<int>{1, 2}));
}

// A drain told to stop leaves the pages it has not sent yet, in order.
TEST_F(SendWorkerTest, DrainStoppedOnTheWayLeavesTheRestPending) {
    FakeSender sender;
    TPendingPages pending;
    for (int i = 1; i <= 5; ++i)
        pending.push_back(Page(i));
    // The stop check becomes true once two pages are sent, so the drain returns 2 and pending
    // keeps pages 3, 4 and 5 in order.
    EXPECT_EQ(
        DrainPendingPages(pending, {}, sender.Sender(), [&] { return sender.Sent().size() == 2; }),
        2);
    EXPECT_EQ(sender.Sent(), (std::vector<int>{1, 2}));
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(NumberOf(pending.front().get()), 3);
}

// Pages of two patients, as the store job queues them: numbered, with their
// destination.
std::unique_ptr<TDcmDataSet> PatientPage(int n, const char* id, const char* name) {
    auto page = Page(n);
    // Standard DICOM tags: (0010,0010) patient name, (0010,0020) patient ID, (0020,0013) instance
    // number.
    DcmPutString(*page, 0x0010, 0x0010, name);
    DcmPutString(*page, 0x0010, 0x0020, id);
    DcmPutString(*page, 0x0020, 0x0013, std::to_string(n));
    PutPageDestination(*page, {"127.0.0.1", "104", "PACS", "TALLOWBROOK", 5});
    return page;
}

TEST_F(SendWorkerTest, KeepingTheQueueWritesEveryPageWithoutItsDestination) {
    // Kept files and the log are read back through dataHome below.
    tbtest::ScopedDataHome dataHome;
    TGeneralQueue queue(100);
    for (int i = 2; i <= 4; ++i) {
        // Pages 2 and 3 belong to patient A-1, page 4 to B-2.
        auto page = i == 4 ? PatientPage(i, "B-2", "Roe^Rick") : PatientPage(i, "A-1", "Doe^Jane");
        ASSERT_EQ(queue.WriteItem(page, 0), kQueueOk);
    }
    // Stands for the page a worker hands back; TakePendingPages puts it ahead of the queued pages.
    auto handedBack = PatientPage(1, "A-1", "Doe^Jane");
    TPendingPages pending = TakePendingPages(queue, std::move(handedBack));
    EXPECT_TRUE(queue.Empty());
    // The summary groups pages by patient: A-1 has pages 1 to 3 and B-2 has page 4, four in all.
    EXPECT_EQ(PendingPagesSummary(pending),
              QStringLiteral("4 pages not archived yet:\nDoe^Jane, ID: A-1 (3 pages)\n"
                             "Roe^Rick, ID: B-2 (1 page)"));

    std::vector<TFailedPage> kept;
    {
        // Takes the page count and the reason that each log line repeats.
        TPageKeeper keeper(int32_t(pending.size()),
                           QStringLiteral("not sent: the program was closed without waiting"));
        for (std::unique_ptr<TDcmDataSet>& page : pending)
            keeper.Add(std::move(page));
        keeper.Finish();
        EXPECT_EQ(keeper.Done(), 4);
        kept = keeper.Results();
        EXPECT_TRUE(keeper.NotKept().empty());
    }
    // The keeper has released every page by the end of its scope.
    EXPECT_EQ(livePages, 0);
    ASSERT_EQ(kept.size(), 4u);
    const std::vector<std::string> files = dataHome.KeptFiles();
    ASSERT_EQ(files.size(), 4u);
    for (size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept[i].instanceNumber, int(i) + 1) << "queue order, handed-back page first";
        ASSERT_TRUE(kept[i].Kept()) << kept[i].problem.toStdString();
        EXPECT_EQ(kept[i].patientId, i == 3 ? QStringLiteral("B-2") : QStringLiteral("A-1"));
        // The name ends with the patient ID and the instance number padded to four digits; for
        // example, the first page ends in "_A-1_0001.dcm".
        EXPECT_TRUE(kept[i].path.endsWith(QStringLiteral("_%1_%2.dcm")
                                              .arg(kept[i].patientId)
                                              .arg(i + 1, 4, 10, QLatin1Char('0'))))
            << kept[i].path.toStdString();
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile(kept[i].path.toStdString().c_str()).good());
        // None of the private elements (0033,0034) to (0033,0038) may remain in the written file.
        for (Uint16 element = 0x0034; element <= 0x0038; ++element)
            EXPECT_FALSE(file.getDataset()->tagExists(DcmTagKey(0x0033, element)));
    }
    // The failed pages' log says of each why it was not sent, and where it is.
    const QStringList log = dataHome.LogLines();
    // One log line per page, in the same order as the results.
    ASSERT_EQ(log.size(), 4);
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_TRUE(log[int(i)].endsWith(
            QStringLiteral("kept as %1 (not sent: the program was closed without waiting)")
                .arg(kept[i].path)))
            << log[int(i)].toStdString();
}

// A page the keeper cannot write is not lost: it comes back whole, with its
// destination, so that it can still be sent; the log says why.
TEST_F(SendWorkerTest, KeeperHandsBackThePagesItCannotWriteWithTheirDestination) {
    tbtest::ScopedDataHome dataHome;
    // A file where the program's folder should be.
    tbtest::WriteBytes(dataHome.Path() + "/tallowbrook", "in the way");
    std::vector<TFailedPage> results;
    TPendingPages notKept;
    {
        TPageKeeper keeper(2, QStringLiteral("not sent: the program was closed without waiting"));
        keeper.Add(PatientPage(1, "A-1", "Doe^Jane"));
        keeper.Add(PatientPage(2, "A-1", "Doe^Jane"));
        keeper.Finish();
        results = keeper.Results();
        // The pages the keeper could not write are handed back here.
        notKept = keeper.NotKept();
    }
    ASSERT_EQ(results.size(), 2u);
    ASSERT_EQ(notKept.size(), 2u);
    // Both pages are still held by notKept; they go away before TearDown runs.
    EXPECT_EQ(livePages, 2);
    for (size_t i = 0; i < notKept.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(results[i].Kept());
        // The problem names both the folder that could not be made and the file in the way.
        EXPECT_EQ(results[i].problem,
                  QStringLiteral("the folder %1 could not be made: %2/tallowbrook is a file, not a "
                                 "folder")
                      .arg(FailedPagesFolder(), QString::fromStdString(dataHome.Path())));
        EXPECT_EQ(NumberOf(notKept[i].get()), int(i) + 1);
        // Reading the destination back shows that each handed-back page kept it whole.
        const TDestination d = TakeDestination(*notKept[i]);
        EXPECT_EQ(d.Host, "127.0.0.1");
        EXPECT_EQ(d.Port, "104");
        EXPECT_EQ(d.CalledAET, "PACS");
        EXPECT_EQ(d.TimeOutSeconds, 5);
    }
    EXPECT_TRUE(dataHome.KeptFiles().empty());
}

TEST_F(SendWorkerTest, DestroyingWorkerWithoutShutDownEndsItAndKeepsItsPage) {
    TGeneralQueue queue(100);
    FakeSender sender;
    {
        TDicomThread worker(false, &queue, nullptr, sender.Sender());
        tbtest::WaitUntil([] { return false; }, 50ms);
        // The worker takes the page queued next and finishes without sending it; the destructor
        // then runs without ShutDown.
        worker.Terminate();
        auto page = Page(8);
        ASSERT_EQ(queue.WriteItem(page, 0), kQueueOk);
        ASSERT_TRUE(tbtest::WaitUntil([&] { return worker.Finished(); }));
    }
    // The page it took is back in the queue rather than lost.
    std::unique_ptr<TDcmDataSet> page;
    // A zero-timeout read succeeds only because the destructor put page 8 back.
    ASSERT_EQ(queue.ReadItem(page, 0), kQueueOk);
    EXPECT_EQ(NumberOf(page.get()), 8);
    EXPECT_TRUE(sender.Sent().empty());
}

TEST_F(SendWorkerTest, DestroyedWorkerKeepsThePageAFullQueueCannotTakeBack) {
    tbtest::ScopedDataHome dataHome;
    // A single slot, so one page fills the queue.
    TGeneralQueue queue(1);
    FakeSender sender;
    {
        TDicomThread worker(false, &queue, nullptr, sender.Sender());
        tbtest::WaitUntil([] { return false; }, 50ms);
        worker.Terminate();
        auto taken = PatientPage(8, "A-1", "Doe^Jane");
        ASSERT_EQ(queue.WriteItem(taken, 0), kQueueOk);
        ASSERT_TRUE(tbtest::WaitUntil([&] { return worker.Finished(); }));
        auto filling = Page(9);
        // Fills the only slot after the worker took page 8, so the destructor cannot put page 8
        // back and writes it to a file instead.
        ASSERT_EQ(queue.WriteItem(filling, 0), kQueueOk); // no room left
    }
    EXPECT_TRUE(sender.Sent().empty());
    const std::vector<std::string> files = dataHome.KeptFiles();
    ASSERT_EQ(files.size(), 1u);
    // Instance 8 of A-1 gives the "_A-1_0008.dcm" ending.
    EXPECT_NE(files[0].find("_A-1_0008.dcm"), std::string::npos) << files[0];
    EXPECT_EQ(livePages, 1) << "only the queued page is still alive";
    std::unique_ptr<TDcmDataSet> page;
    ASSERT_EQ(queue.ReadItem(page, 0), kQueueOk);
    EXPECT_EQ(NumberOf(page.get()), 9);
}

TEST_F(SendWorkerTest, ShutDownOnUiThreadLetsTheWorkersDialogBeAnswered) {
    TGeneralQueue queue(100);
    std::atomic<bool> inSend{false};
    std::atomic<bool> shownOnUiThread{false};
    tbtest::ScopedHook presenter(SetSendPageErrorPresenter, [&](const QStringList&) {
        shownOnUiThread = QThread::currentThread() == App().thread();
    });
    // The sender raises the dialog from the worker thread and blocks until the user-interface
    // thread shows it, then reports failure.
    TPageSender failing = [&](std::unique_ptr<TDcmDataSet>, const char*, bool) {
        inSend = true;
        ShowSendPageError({QStringLiteral("failed")}); // waits for the user-interface thread
        return false;
    };
    TDicomThread worker(false, &queue, nullptr, failing);
    auto page = Page(1);
    ASSERT_EQ(queue.WriteItem(page, 0), kQueueOk);
    // Spins until the worker is inside the send, so ShutDown is called while the worker is waiting
    // on this thread.
    while (!inSend)
        std::this_thread::sleep_for(1ms);
    // The worker now waits for this thread; ShutDown must serve it.
    EXPECT_EQ(worker.ShutDown(), nullptr);
    EXPECT_TRUE(shownOnUiThread);
}

TEST_F(SendWorkerTest, UnblockingTheQueueEndsTheWaitingWorker) {
    TGeneralQueue queue(100);
    FakeSender sender;
    TDicomThread worker(false, &queue, nullptr, sender.Sender());
    tbtest::WaitUntil([] { return false; }, 50ms);
    EXPECT_FALSE(worker.Finished());
    // Unblocking the queue alone, with no Terminate or ShutDown, must end a worker that waits on
    // it within 10 s.
    queue.UnBlockAccess();
    EXPECT_TRUE(tbtest::WaitUntil([&] { return worker.Finished(); }, 10s));
}

} // namespace
