// CTest labels: scan
// A scanner that is slow, never answers or dies, against SANE's "test"
// back-end in the scanner program, with a test hold that keeps the program
// inside a device call: a scan that sends nothing ends as failed within its
// bound, "Cancel" ends it within a short grace, a call past its bound kills
// the program and the next call starts a fresh one, a program that dies in
// the middle of a page ends the scan with the signal that ended it, and a
// slow device list keeps the window painting. A program that is killed is
// always reaped.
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

#include <QFileInfo>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <signal.h>
#include <thread>
#include <unistd.h>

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

    // Whether the process of that id has ended and was reaped: a zombie
    // keeps its /proc entry.
    static bool Reaped(qint64 pid) {
        return pid > 0 &&
               tbtest::WaitUntil(
                   [&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }, 10000);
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
    const qint64 stuck = session_->ProgramPid();
    ASSERT_GT(stuck, 0);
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
    // The program stuck in the device is killed and reaped.
    EXPECT_EQ(session_->ProgramPid(), 0);
    EXPECT_TRUE(Reaped(stuck));

    // The list, another device and its scan are served by a fresh program.
    session_->SetTestHold({});
    EXPECT_EQ(session_->SourceCount(), 2);
    EXPECT_NE(session_->ProgramPid(), stuck);
    Choose("test:1");
    EXPECT_EQ(ScanWell(), 1);
    Choose("test:0");
    EXPECT_EQ(ScanWell(), 1);
    EXPECT_EQ(finishes_, 3);
}

TEST_F(ScannerWaitTest, CancelEndsAStuckScanWithinItsGraceAndOnlyOnce) {
    // A bound far beyond the wait below: only "Cancel" can end the scan.
    session_->SetNoDataTimeout(600s);
    session_->SetCancelGrace(300ms);
    session_->SetTestHold(gate_.Hook("read"));
    const qint64 stuck = session_->ProgramPid();
    ASSERT_TRUE(session_->StartAcquire(nullptr));
    ASSERT_TRUE(gate_.WaitHeld());
    const auto start = Clock::now();
    session_->CancelAcquire();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return finishes_ > 0; }, 5000));
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_FALSE(success_);
    EXPECT_FALSE(error_.empty());
    EXPECT_EQ(error_.find("no data"), std::string::npos) << error_;
    EXPECT_FALSE(session_->IsAcquiring());
    EXPECT_TRUE(Reaped(stuck));

    gate_.Release();
    Settle();
    EXPECT_EQ(finishes_, 1);
    EXPECT_EQ(pages_, 0);
    session_->SetTestHold({});
    EXPECT_EQ(ScanWell(), 1);
}

TEST_F(ScannerWaitTest, CancelEndsAScanInTheMiddleOfAPageOnce) {
    session_->SetNoDataTimeout(600s);
    session_->SetTestHold(gate_.Hook("read"));
    ASSERT_TRUE(session_->StartAcquire(nullptr));
    ASSERT_TRUE(gate_.WaitHeld());
    session_->CancelAcquire();
    session_->CancelAcquire();
    // The device goes on after the cancel: the scanner program sees it
    // before its next read and ends the scan itself (or, should SANE's test
    // back-end deadlock in its cancel, is killed after the grace).
    gate_.Release();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return finishes_ > 0; }, 10000));
    EXPECT_FALSE(success_);
    EXPECT_EQ(error_, "Operation was canceled");
    EXPECT_EQ(pages_, 0);
    Settle();
    EXPECT_EQ(finishes_, 1);
    session_->SetTestHold({});
    EXPECT_EQ(ScanWell(), 1);
}

TEST_F(ScannerWaitTest, ACallPastItsBoundKillsTheProgramAndTheNextCallStartsAFreshOne) {
    // The device was opened by the set-up; the call that does not answer in
    // time holds it, and the session goes on with a fresh program.
    const qint64 stuck = session_->ProgramPid();
    session_->SetCallTimeout(300ms);
    session_->SetTestHold(gate_.Hook("open"));
    const auto start = Clock::now();
    EXPECT_FALSE(session_->GetFromScanner());
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(session_->LastError().toStdString(), "the scanner does not answer");
    EXPECT_TRUE(Reaped(stuck));
    session_->SetTestHold({});
    session_->SetCallTimeout(10s);
    EXPECT_TRUE(session_->GetFromScanner()) << session_->LastError().toStdString();
    EXPECT_NE(session_->ProgramPid(), stuck);
    EXPECT_EQ(ScanWell(), 1);
}

TEST_F(ScannerWaitTest, ASessionGoesWithoutWaitingForItsStuckScan) {
    session_->SetNoDataTimeout(600s);
    session_->SetTestHold(gate_.Hook("read"));
    const qint64 stuck = session_->ProgramPid();
    ASSERT_TRUE(session_->StartAcquire(nullptr));
    ASSERT_TRUE(gate_.WaitHeld());
    const auto start = Clock::now();
    session_.reset();
    // Far less than the time the program would wait for a scan that ends.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(finishes_, 0);
    EXPECT_TRUE(Reaped(stuck));

    // The next session has a program of its own.
    Open("test:1");
    EXPECT_EQ(ScanWell(), 1);
    session_.reset();
}

// What the window's process has open (an association to the archive, say)
// must not be held open by the scanner program as well: the peer would never
// see it closed.
TEST_F(ScannerWaitTest, TheScannerProgramHoldsNoneOfTheWindowsFiles) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0); // inheritable, as a library's socket may be
    const auto ours = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fds[1]));
    session_.reset();
    Open("test:0");
    const qint64 pid = session_->ProgramPid();
    ASSERT_GT(pid, 0);
    int seen = 0;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(fd.path(), error);
        ++seen;
        EXPECT_NE(target, ours) << fd.path();
    }
    EXPECT_GE(seen, 3);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(ScanWell(), 1);
}

// The scanner program dies in the middle of a page: killed, or crashed in
// its back-end.
struct DeathCase {
    const char* name;
    int signal;
};

class ProgramDeath : public ScannerWaitTest, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(ProgramDeath, EndsTheScanNamingTheSignalAndTheNextScanWorks) {
    const DeathCase& c = GetParam();
    session_->SetNoDataTimeout(600s);
    session_->SetTestHold(gate_.Hook("read"));
    ASSERT_TRUE(session_->StartAcquire(nullptr));
    ASSERT_TRUE(gate_.WaitHeld());
    const qint64 pid = session_->ProgramPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid_t(pid), c.signal), 0);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return finishes_ > 0; }, 10000));
    EXPECT_FALSE(success_);
    EXPECT_EQ(error_, "the scanner program ended by signal " + std::to_string(c.signal) +
                          " while reading page 1 of test:0");
    EXPECT_FALSE(session_->IsAcquiring());
    EXPECT_TRUE(Reaped(pid));
    Settle();
    EXPECT_EQ(finishes_, 1);

    session_->SetTestHold({});
    EXPECT_EQ(ScanWell(), 1);
    EXPECT_NE(session_->ProgramPid(), pid);
}

INSTANTIATE_TEST_SUITE_P(Scanner, ProgramDeath,
                         ::testing::Values(DeathCase{"Killed", SIGKILL},
                                           DeathCase{"Crashed", SIGSEGV},
                                           DeathCase{"Aborted", SIGABRT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A widget that counts its paintings.
class PaintCounter : public QWidget {
  public:
    int paints = 0;

  protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

TEST_F(ScannerWaitTest, ASlowDeviceListKeepsTheWindowPaintingAndStartsNothingElse) {
    session_->SetTestHold(gate_.Hook("list"));
    // The device list takes its time.
    QTimer::singleShot(600ms, [this] { gate_.Release(); });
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
