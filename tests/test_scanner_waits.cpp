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
#include "tests/support/FakeSane.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QTimer>
#include <QWidget>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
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

    // A fresh session on that source; a device of SANE's test back-end is
    // chosen from the device list, one of the tests' own by its name.
    void Open(const char* source = "test:0") {
        session_ = std::make_unique<IsolatedScannerSession>();
        session_->SetCallTimeout(10s);
        if (QString::fromLatin1(source).startsWith(QLatin1String("test:"))) {
            ASSERT_EQ(session_->SourceCount(), 2);
        }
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

// A "Cancel" that comes while the device is still being opened and set up
// is kept by the scan's request id: once the device is ready, the scan ends
// cancelled at once, without starting the device and without a kill.
TEST_F(ScannerWaitTest, ACancelBeforeTheScanBeganEndsItWithoutTouchingTheDevice) {
    const tbtest::FakeSane fake(gConfig.dir);
    // A device whose page, once started, would hang, and whose cancel then
    // deadlocks: only a scan that never starts ends without a kill.
    Open("tbfake:hang");
    session_->SetNoDataTimeout(600s);
    session_->SetCancelGrace(20s);
    session_->SetTestHold(gate_.Hook("open"));
    const qint64 program = session_->ProgramPid();
    ASSERT_GT(program, 0);
    ASSERT_TRUE(session_->StartAcquire(nullptr));
    ASSERT_TRUE(gate_.WaitHeld());
    const auto start = Clock::now();
    session_->CancelAcquire();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return gate_.Cancelled() > 0; }, 10000));
    gate_.Release();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return finishes_ > 0; }, 30000));
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(success_);
    EXPECT_EQ(error_, "Operation was canceled");
    EXPECT_EQ(pages_, 0);
    EXPECT_EQ(session_->ProgramPid(), program);
    EXPECT_EQ(fake.Count(QStringLiteral("start")), 0) << fake.Calls().join(' ').toStdString();
    Settle();
    EXPECT_EQ(finishes_, 1);
}

// A session that goes lets its scanner program close the device and end
// SANE, and waits for that: the program has ended, and was reaped, before
// the session is gone (a process object that went first would kill it in
// the middle and complain on the terminal).
TEST_F(ScannerWaitTest, TheProgramClosesTheDeviceAndEndsSaneBeforeTheSessionIsGone) {
    const tbtest::FakeSane fake(gConfig.dir);
    Open("tbfake:short-page"); // the device is open
    const qint64 pid = session_->ProgramPid();
    ASSERT_GT(pid, 0);
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { warnings << text; });
    session_.reset();
    qInstallMessageHandler(previous);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
    const QStringList calls = fake.Calls();
    ASSERT_GE(calls.size(), 2);
    EXPECT_EQ(calls.mid(calls.size() - 2),
              (QStringList{QStringLiteral("close"), QStringLiteral("exit")}))
        << calls.join(' ').toStdString();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// Page files that scanner programs now gone left in shared memory (a window
// killed in the middle of a large scan leaves them) are removed when a
// session starts; a running program's page stays.
TEST_F(ScannerWaitTest, PagesOfScannerProgramsThatAreGoneAreRemovedWhenASessionStarts) {
    const qint64 running = session_->ProgramPid();
    ASSERT_GT(running, 0);
    // A process that has ended, and this test's own, which is no scanner
    // program: the id of each was a scanner program's once.
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const auto page = [](qint64 pid) {
        return platform::scanner_protocol::PageNamePrefix(pid) + QStringLiteral("1");
    };
    for (qint64 pid : {qint64(ended), qint64(::getpid()), running}) {
        const int fd = ::shm_open(page(pid).toLatin1().constData(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0) << pid;
        ASSERT_EQ(::ftruncate(fd, 4096), 0);
        ::close(fd);
    }
    const auto exists = [&](qint64 pid) {
        return QFileInfo::exists(QStringLiteral("/dev/shm") + page(pid));
    };
    ASSERT_TRUE(exists(ended) && exists(::getpid()) && exists(running));
    const IsolatedScannerSession fresh;
    EXPECT_FALSE(exists(ended));
    EXPECT_FALSE(exists(::getpid()));
    EXPECT_TRUE(exists(running));
    ::shm_unlink(page(running).toLatin1().constData());
}

// Shared memory without room for a page: the page fails with "No space left
// on device", as the colour page written into it does, instead of the
// scanner program dying by SIGBUS in the middle of a grey, line-art or
// three-pass page. Run in a private mount namespace whose /dev/shm is a
// small tmpfs, where the machine allows one: the test starts itself there.
TEST_F(ScannerWaitTest, SharedMemoryWithoutRoomFailsThePageAndTheProgramGoesOn) {
    if (!std::getenv("TB_SMALL_SHM")) {
        const QString mount = QStringLiteral("mount -t tmpfs -o size=512k tmpfs /dev/shm");
        QProcess probe;
        probe.start(QStringLiteral("unshare"), {"-Urm", "sh", "-c", mount});
        if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit ||
            probe.exitCode() != 0)
            GTEST_SKIP() << "no private mount namespace with a tmpfs of its own here (unshare "
                            "-Urm): "
                         << probe.readAllStandardError().toStdString();
        QProcess inner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TB_SMALL_SHM"), QStringLiteral("1"));
        inner.setProcessEnvironment(environment);
        inner.setProcessChannelMode(QProcess::MergedChannels);
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        inner.start(
            QStringLiteral("unshare"),
            {"-Urm", "sh", "-c", mount + QStringLiteral(" && exec \"$0\" \"$1\""),
             QCoreApplication::applicationFilePath(),
             QStringLiteral("--gtest_filter=%1.%2")
                 .arg(QLatin1String(info->test_suite_name()), QLatin1String(info->name()))});
        ASSERT_TRUE(inner.waitForFinished(120000));
        const std::string output = inner.readAll().toStdString();
        EXPECT_EQ(inner.exitCode(), 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    // In the namespace: 512 kB of shared memory, pages of 3 MB.
    const qint64 program = session_->ProgramPid();
    struct Case {
        const char* name;
        platform::ScanPixelType type;
        bool threePass;
    };
    for (const Case& c : {Case{"grey", platform::ScanPixelType::Gray, false},
                          Case{"line art", platform::ScanPixelType::BlackWhite, false},
                          Case{"colour", platform::ScanPixelType::Rgb, false},
                          Case{"three-pass colour", platform::ScanPixelType::Rgb, true}}) {
        SCOPED_TRACE(c.name);
        session_->Params().pixelType = c.type;
        session_->Params().xResolution = session_->Params().yResolution = 300;
        session_->Params().visibleDialog = c.threePass;
        session_->SetDriverDialog([](QWidget*, platform::ScannerOptionAccess& o) {
            return o.WriteOption("three-pass", true).ok;
        });
        const int before = finishes_;
        ASSERT_TRUE(session_->StartAcquire(nullptr)) << session_->LastError().toStdString();
        ASSERT_TRUE(tbtest::WaitUntil([&] { return finishes_ > before; }, 60000));
        EXPECT_FALSE(success_);
        EXPECT_NE(error_.find("No space left on device"), std::string::npos) << error_;
        EXPECT_EQ(session_->ProgramPid(), program) << error_;
        EXPECT_TRUE(QDir(QStringLiteral("/dev/shm"))
                        .entryList({QStringLiteral("tallowbrook-scan-*")}, QDir::Files)
                        .isEmpty());
    }
    EXPECT_EQ(pages_, 0);
    // A page that fits goes through the same program.
    session_->Params().pixelType = platform::ScanPixelType::Rgb;
    session_->Params().xResolution = session_->Params().yResolution = 25;
    session_->Params().visibleDialog = false;
    EXPECT_EQ(ScanWell(), 1);
    EXPECT_EQ(session_->ProgramPid(), program);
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
