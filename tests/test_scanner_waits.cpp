// CTest labels: scan
// A scanner that is slow or never answers, against SANE's "test" backend with
// a hook that holds the worker inside a device call: a scan that sends
// nothing ends as failed within its bound, "Cancel" ends it within a short
// grace, a call that answers after its time-out lets go of its device, the
// session goes on with a fresh worker and a fresh handle while the stuck one
// is left behind, and a slow device list keeps the window painting.
#include "platform/IsolatedScannerSession.h"
#include "tests/support/BackendGate.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::IsolatedScannerSession;
using platform::ScannerSession;
using Clock = std::chrono::steady_clock;

const tbtest::SaneTestDevices gConfig(2);

class ScannerWaitTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { tbtest::Application("test_scanner_waits"); }

    void SetUp() override { Open(); }

    void TearDown() override {
        gate_.Release();
        if (session_ && session_->IsAcquiring())
            tbtest::WaitUntil([&] { return !session_->IsAcquiring(); }, 10000);
    }

    void Open(const char* source = "test:0") {
        session_ = std::make_unique<IsolatedScannerSession>();
        session_->SetCallTimeout(10s);
        ASSERT_EQ(session_->SourceCount(), 2);
        Choose(source);
        connect_ = {QObject::connect(session_.get(), &ScannerSession::PageAcquired,
                                     [this](const QImage&) { ++pages_; }),
                    QObject::connect(session_.get(), &ScannerSession::AcquisitionFinished,
                                     [this](bool ok, const QString& error) {
                                         ++finishes_;
                                         success_ = ok;
                                         error_ = error.toStdString();
                                     })};
    }

    void Choose(const char* source) {
        ASSERT_TRUE(session_->SelectSourceByName(QString::fromLatin1(source)));
        session_->SetDefaultParams();
        ASSERT_TRUE(session_->GetFromScanner()) << session_->LastError().toStdString();
        session_->Params().xResolution = session_->Params().yResolution = 50;
    }

    // A whole scan that should work; its pages.
    int ScanWell() {
        const int pagesBefore = pages_;
        const int finishesBefore = finishes_;
        EXPECT_TRUE(session_->StartAcquire(nullptr)) << session_->LastError().toStdString();
        EXPECT_TRUE(tbtest::WaitUntil([&] { return finishes_ > finishesBefore; }, 30000));
        EXPECT_TRUE(success_) << error_;
        return pages_ - pagesBefore;
    }

    // Lets queued deliveries arrive, if any would.
    static void Settle() {
        tbtest::WaitUntil([] { return false; }, 300);
    }

    tbtest::BackendGate gate_;
    std::unique_ptr<IsolatedScannerSession> session_;
    std::vector<QMetaObject::Connection> connect_;
    int pages_ = 0;
    int finishes_ = 0;
    bool success_ = true;
    std::string error_;
};

TEST_F(ScannerWaitTest, AScanThatSendsNothingEndsAsFailedWithinItsBound) {
    session_->SetNoDataTimeout(400ms);
    session_->SetTestHold(gate_.Hook("read"));
    const auto start = Clock::now();
    ASSERT_TRUE(session_->StartAcquire(nullptr));
    ASSERT_TRUE(tbtest::WaitUntil([&] { return finishes_ > 0; }, 20000));
    const auto waited = Clock::now() - start;
    EXPECT_TRUE(gate_.Entered() > 0);
    // Not before the device had its time.
    EXPECT_GE(waited, 400ms);
    EXPECT_FALSE(success_);
    EXPECT_NE(error_.find("no data"), std::string::npos) << error_;
    EXPECT_FALSE(session_->IsAcquiring());
    EXPECT_EQ(pages_, 0);

    // The stuck worker is left behind: the list, another device and its scan
    // are served by a fresh one, not queued behind it.
    session_->SetTestHold({});
    EXPECT_EQ(session_->SourceCount(), 2);
    Choose("test:1");
    EXPECT_EQ(ScanWell(), 1);

    // When the stuck call returns at last, its scan delivers nothing more
    // and lets go of its device, which the next scan opens afresh.
    gate_.Release();
    Settle();
    EXPECT_EQ(finishes_, 2);
    EXPECT_EQ(pages_, 1);
    Choose("test:0");
    EXPECT_EQ(ScanWell(), 1);
}

TEST_F(ScannerWaitTest, CancelEndsAStuckScanWithinItsGraceAndOnlyOnce) {
    // A bound far beyond the wait below: only "Cancel" can end the scan.
    session_->SetNoDataTimeout(600s);
    session_->SetCancelGrace(300ms);
    session_->SetTestHold(gate_.Hook("read"));
    ASSERT_TRUE(session_->StartAcquire(nullptr));
    ASSERT_TRUE(gate_.WaitHeld());
    session_->CancelAcquire();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return finishes_ > 0; }, 5000));
    EXPECT_FALSE(success_);
    EXPECT_FALSE(error_.empty());
    EXPECT_EQ(error_.find("no data"), std::string::npos) << error_;
    EXPECT_FALSE(session_->IsAcquiring());

    gate_.Release();
    Settle();
    EXPECT_EQ(finishes_, 1);
    EXPECT_EQ(pages_, 0);
    session_->SetTestHold({});
    EXPECT_EQ(ScanWell(), 1);
}

TEST_F(ScannerWaitTest, ACallThatAnswersAfterItsTimeOutLetsGoOfTheDevice) {
    // The device was opened by the set-up; the call that does not answer in
    // time holds it, and the session goes on with a fresh handle.
    session_->SetCallTimeout(300ms);
    session_->SetTestHold(gate_.Hook("open"));
    EXPECT_FALSE(session_->GetFromScanner());
    EXPECT_EQ(session_->LastError().toStdString(), "the scanner does not answer");
    session_->SetTestHold({});
    // The call answers at last: it must close the device it held, or the
    // device stays busy for every later call of the program.
    gate_.Release();
    Settle();
    session_->SetCallTimeout(10s);
    EXPECT_TRUE(session_->GetFromScanner()) << session_->LastError().toStdString();
    EXPECT_EQ(ScanWell(), 1);
}

TEST_F(ScannerWaitTest, ASessionGoesWithoutWaitingForItsStuckScan) {
    session_->SetNoDataTimeout(600s);
    session_->SetTestHold(gate_.Hook("read"));
    ASSERT_TRUE(session_->StartAcquire(nullptr));
    ASSERT_TRUE(gate_.WaitHeld());
    const auto start = Clock::now();
    session_.reset();
    // Far less than the time the program would wait for a thread that ends.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(finishes_, 0);

    // SANE stays usable for the next session while the stuck thread is in
    // it (and holds its device).
    Open("test:1");
    EXPECT_EQ(ScanWell(), 1);
    session_.reset();
    gate_.Release();
}

// A widget that counts its paintings.
class PaintCounter : public QWidget {
  public:
    int paints = 0;

  protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

TEST_F(ScannerWaitTest, ASlowDeviceListKeepsTheWindowPaintingAndStartsNothingElse) {
    session_->SetTestHold([](const char* call) {
        if (std::strcmp(call, "list") == 0)
            std::this_thread::sleep_for(600ms);
    });
    PaintCounter window;
    window.resize(200, 100);
    window.show();
    tbtest::WaitUntil([&] { return window.paints > 0; }, 2000);
    const int paintsBefore = window.paints;

    int ticks = 0;
    bool busyCursor = false;
    int nestedCount = -1;
    std::string nestedError;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        window.update();
        busyCursor = busyCursor || (QApplication::overrideCursor() &&
                                    QApplication::overrideCursor()->shape() == Qt::WaitCursor);
        if (ticks == 3) {
            // What a timer of the window might do meanwhile: it must not
            // start a second call on the session.
            nestedCount = session_->SourceCount();
            nestedError = session_->LastError().toStdString();
        }
    });
    timer.start(10);
    const int count = session_->SourceCount();
    timer.stop();

    EXPECT_EQ(count, 2);
    EXPECT_GE(ticks, 10);
    EXPECT_GE(window.paints - paintsBefore, 3);
    EXPECT_TRUE(busyCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(nestedCount, 0);
    EXPECT_NE(nestedError.find("busy"), std::string::npos) << nestedError;
}

} // namespace
