// Scanning through the real Scan page, offscreen, from SANE's "test" backend:
// N pages at 300 dpi in colour from its document feeder, at its largest page
// (200 x 200 mm), timed from "&Add page" to the scan's end; then scanimage
// --batch with the same options, writing to /dev/shm, as the yardstick. Each
// side runs a few rounds and its median counts.
//
//   tallowbrook-bench-scan [--rounds N]
//
// Then the same with the machine's full SANE configuration (Debian's
// /etc/sane.d copied, with the test back-end switched on beside every other):
// N single pages, each through "&Add page" from the flatbed, against N runs
// of scanimage -d test:0 with that configuration, paired in each round.
//
// Prints two lines:
//   scan: pages=N ours_s=X scanimage_s=Y ratio=R max_ui_stall_ms=S
//   scan-full: pages=N ours_s=X scanimage_s=Y ratio=R max_ui_stall_ms=S
// where ratio = X / Y and max_ui_stall_ms is the longest gap between ticks of
// a user-interface timer while the Scan page scans. The scans run in the
// scanner program, a process of its own; its start counts on our side as
// scanimage's start counts on its side.
#include "BenchSupport.h"

#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/RadioGroup.h"
#include "app/ScanPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "dicom/SupportFunctionsHeader.h"
#include "platform/IsolatedScannerSession.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 10; // what the test backend's feeder holds
constexpr int kDpi = 300;
constexpr double kPageMm = 200;

int Parse(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: tallowbrook-bench-scan [--rounds N]\n");
            std::exit(2);
        }
    }
    return std::max(rounds, 1);
}

struct OurRound {
    double seconds = 0;
    double maxStallMs = 0;
    std::vector<QImage> pages;
};

// One scan of the feeder through the Scan page of a fresh job.
OurRound ScanThroughThePage(TSelectPatient& window, platform::IsolatedScannerSession& session) {
    OurRound round;
    TSendParameters parameters;
    parameters.DataSetParameters.PatientName_0010_0010 = "Bench^Scan";
    parameters.DataSetParameters.PatientID_0010_0020 = "BENCH-27";
    auto job = std::make_unique<TJobRecord>();
    job->DataSetHeader = PrepareHeader(parameters);
    window.Job = std::move(job);
    window.PageControl1->SetTabVisible(3, true);
    window.PageControl1->SetActivePage(window.Scan);
    window.ScanShow();
    QCoreApplication::processEvents();

    QElapsedTimer sinceTick;
    bool measuring = false;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const double gap = double(sinceTick.nsecsElapsed()) / 1e6;
        if (measuring && gap > round.maxStallMs)
            round.maxStallMs = gap;
        sinceTick.restart();
    });
    ticker.start(2);
    QCoreApplication::processEvents();

    bool ok = false;
    QString error;
    auto done = QObject::connect(&session, &platform::ScannerSession::AcquisitionFinished,
                                 [&](bool success, const QString& e) {
                                     ok = success;
                                     error = e;
                                 });
    const auto start = Clock::now();
    sinceTick.restart();
    measuring = true;
    // A plain event loop, as the program runs: it wakes as soon as the
    // scanner program says something (a polling wait would add its own
    // sleeps to every page).
    QEventLoop loop;
    auto quit = QObject::connect(&session, &platform::ScannerSession::AcquisitionFinished, &loop,
                                 &QEventLoop::quit, Qt::QueuedConnection);
    QTimer::singleShot(600 * 1000, &loop, &QEventLoop::quit);
    window.Scan->AddPageBtn->click();
    if (window.Scanning())
        loop.exec();
    QObject::disconnect(quit);
    const bool ended = !window.Scanning();
    round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    measuring = false;
    QObject::disconnect(done);
    if (!ended || !ok) {
        std::fprintf(stderr, "the scan did not end well: %s\n", error.toLocal8Bit().constData());
        std::exit(1);
    }
    for (const TStripPage& page : window.Job->Pages.Pages())
        round.pages.push_back(page.image);
    return round;
}

// Runs scanimage with these arguments, its output to /dev/null or a file;
// its wall time.
double RunScanImage(const std::vector<std::string>& arguments, const std::string& output = {}) {
    std::vector<const char*> args{"scanimage"};
    for (const std::string& a : arguments)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Its page count goes to stderr; nothing of it to our lines.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        const int out =
            output.empty() ? null : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0)
            dup2(out, STDOUT_FILENO);
        execvp("scanimage", const_cast<char* const*>(args.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "scanimage failed (status %d)\n", status);
        std::exit(1);
    }
    return seconds;
}

// scanimage --batch with the same options; its wall time.
double ScanImage(const std::string& folder) {
    const std::string x = std::to_string(int(kPageMm));
    return RunScanImage({"-d", "test:0", "--source", "Automatic Document Feeder", "--mode", "Color",
                         "--resolution", std::to_string(kDpi), "-x", x, "-y", x, "--format=pnm",
                         "--batch=" + folder + "/page%d.pnm"});
}

// The pixels of a binary PPM as scanimage writes it.
QByteArray PnmPixels(const std::string& path, int& width, int& height) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    int maxValue = 0;
    int offset = 0;
    // "P6\n# comment\nW H\nMAX\n"
    std::vector<QByteArray> fields;
    int at = 0;
    while (fields.size() < 4 && at < all.size()) {
        if (all[at] == '#') {
            while (at < all.size() && all[at] != '\n')
                ++at;
        } else if (std::isspace(uchar(all[at]))) {
            ++at;
        } else {
            const int begin = at;
            while (at < all.size() && !std::isspace(uchar(all[at])))
                ++at;
            fields.push_back(all.mid(begin, at - begin));
        }
    }
    if (fields.size() < 4 || fields[0] != "P6")
        return {};
    width = fields[1].toInt();
    height = fields[2].toInt();
    maxValue = fields[3].toInt();
    offset = at + 1;
    if (maxValue != 255)
        return {};
    return all.mid(offset);
}

bool SamePage(const QImage& ours, const std::string& pnm) {
    int width = 0, height = 0;
    const QByteArray theirs = PnmPixels(pnm, width, height);
    if (ours.width() != width || ours.height() != height ||
        theirs.size() != qsizetype(width) * height * 3)
        return false;
    for (int y = 0; y < height; ++y)
        if (std::memcmp(ours.constScanLine(y), theirs.constData() + qsizetype(y) * width * 3,
                        size_t(width) * 3) != 0)
            return false;
    return true;
}

// The program's scanner session, with the page size set as an operator sets
// it: in the driver's dialog.
std::unique_ptr<platform::IsolatedScannerSession> MakeSession() {
    auto session = std::make_unique<platform::IsolatedScannerSession>();
    session->SetDriverDialog([](QWidget*, platform::ScannerOptionAccess& options) {
        return options.WriteOption("br-x", kPageMm).ok && options.WriteOption("br-y", kPageMm).ok;
    });
    return session;
}

// The window shown, with the settings of both scans: test:0, 300 dpi, colour,
// the driver's dialog; the feeder or the flatbed.
void Configure(TSelectPatient& window, bool feeder) {
    window.show();
    QCoreApplication::processEvents();
    TDicomOptions& d = *window.DicomOptionsForm();
    d.OSourceName->setText(QStringLiteral("test:0"));
    d.DocumentType->SetItemIndex(1);  // 300 dpi
    d.DocumentColor->SetItemIndex(2); // colour
    d.RGSettingsSource->SetItemIndex(0);
    d.cbFeederEnabled->setChecked(feeder);
}

// SANE's configuration as this machine has it, with the test back-end
// switched on: every back-end of dll.conf is loaded and probed when the device
// list is asked for.
bool CopyMachineConfiguration(const std::string& to) {
    std::error_code error;
    fs::copy("/etc/sane.d", to, fs::copy_options::recursive, error);
    if (error) {
        std::fprintf(stderr, "cannot copy /etc/sane.d: %s\n", error.message().c_str());
        return false;
    }
    std::ifstream in(to + "/dll.conf");
    std::string text, line;
    bool on = false;
    while (std::getline(in, line)) {
        if (line == "#test" || line == "# test") {
            line = "test";
        }
        on = on || line == "test";
        text += line + "\n";
    }
    if (!on)
        text += "test\n";
    std::ofstream(to + "/dll.conf", std::ios::trunc) << text;
    std::ofstream(to + "/test.conf", std::ios::trunc) << "number_of_devices 1\n";
    return true;
}

struct FullRound {
    double ours = 0;
    double theirs = 0;
    double maxStallMs = 0;
    QImage lastPage;
};

// N pages, one "&Add page" each, from the flatbed; then N runs of scanimage
// -d test:0 with the same options.
FullRound ScanSinglePages(TSelectPatient& window, platform::IsolatedScannerSession& session,
                          const std::string& shm) {
    FullRound round;
    double seconds = 0;
    for (int i = 0; i < kPages; ++i) {
        OurRound one = ScanThroughThePage(window, session);
        if (one.pages.size() != 1) {
            std::fprintf(stderr, "%zu pages scanned, not 1\n", one.pages.size());
            std::exit(1);
        }
        seconds += one.seconds;
        round.maxStallMs = std::max(round.maxStallMs, one.maxStallMs);
        round.lastPage = one.pages.front();
    }
    round.ours = seconds;
    const std::string x = std::to_string(int(kPageMm));
    for (int i = 0; i < kPages; ++i)
        round.theirs +=
            RunScanImage({"-d", "test:0", "--source", "Flatbed", "--mode", "Color", "--resolution",
                          std::to_string(kDpi), "-x", x, "-y", x, "--format=pnm"},
                         shm + "/single.pnm");
    return round;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = Parse(argc, argv);
    tbtest::TempDir work;
    std::ofstream(work.File("dll.conf")) << "test\n";
    std::ofstream(work.File("test.conf")) << "number_of_devices 1\n";
    ::setenv("SANE_CONFIG_DIR", work.Path().c_str(), 1);
    tbtest::Application("tallowbrook-bench-scan");

    std::ofstream(work.File("Tallowbrook.ini"), std::ios::binary)
        << "[DicomOptions]\r\nStringGrid1_RowCount=2\r\nCell_1_0=Archive\r\n"
           "Cell_1_1=127.0.0.1\r\nCell_1_2=104\r\nCell_1_3=ARCHIVE\r\nCell_1_4=Storage\r\n";
    SetSettingsApplicationFolder(QString::fromStdString(work.Path()));
    TSelectPatient::SetMessageHook([](const QString& text) {
        std::fprintf(stderr, "message: %s\n", text.toLocal8Bit().constData());
    });
    TSelectPatient::SetShutDownQuestionHook([](const QString&) { return QMessageBox::No; });
    TDicomOptions::SetMessageHook([](const QString&) {});

    char shmPattern[] = "/dev/shm/tb-bench-scan-XXXXXX";
    const char* shm = mkdtemp(shmPattern);
    if (!shm) {
        std::fprintf(stderr, "cannot make a folder in /dev/shm\n");
        return 1;
    }

    std::vector<double> ours, theirs;
    double maxStallMs = 0;
    std::vector<QImage> lastPages;
    {
        TSelectPatient window(MakeSession());
        auto& session = static_cast<platform::IsolatedScannerSession&>(*window.ScannerSession());
        Configure(window, true);

        for (int r = 0; r < rounds; ++r) {
            OurRound round = ScanThroughThePage(window, session);
            ours.push_back(round.seconds);
            maxStallMs = std::max(maxStallMs, round.maxStallMs);
            lastPages = std::move(round.pages);
            if (int(lastPages.size()) != kPages) {
                std::fprintf(stderr, "%zu pages scanned, not %d\n", lastPages.size(), kPages);
                return 1;
            }
            theirs.push_back(ScanImage(shm));
        }
        window.Job.reset();
        window.close();
    }
    // The pages must be scanimage's, or the comparison means nothing.
    for (int i = 0; i < kPages; ++i) {
        if (!SamePage(lastPages[size_t(i)],
                      std::string(shm) + "/page" + std::to_string(i + 1) + ".pnm")) {
            std::fprintf(stderr, "page %d differs from scanimage's\n", i + 1);
            return 1;
        }
    }

    const double x = bench::Median(ours);
    const double y = bench::Median(theirs);
    std::printf("scan: pages=%d ours_s=%.3f scanimage_s=%.3f ratio=%.2f max_ui_stall_ms=%.0f\n",
                kPages, x, y, x / y, maxStallMs);
    std::fflush(stdout);

    // The machine's whole configuration, read afresh by a fresh scanner
    // program and by each scanimage.
    tbtest::TempDir full;
    const std::string fullConfig = full.File("sane.d");
    if (!CopyMachineConfiguration(fullConfig))
        return 1;
    ::setenv("SANE_CONFIG_DIR", fullConfig.c_str(), 1);
    std::vector<double> fullOurs, fullTheirs;
    double fullStallMs = 0;
    {
        TSelectPatient window(MakeSession());
        auto& session = static_cast<platform::IsolatedScannerSession&>(*window.ScannerSession());
        Configure(window, false);
        for (int r = 0; r < rounds; ++r) {
            const FullRound round = ScanSinglePages(window, session, shm);
            fullOurs.push_back(round.ours);
            fullTheirs.push_back(round.theirs);
            fullStallMs = std::max(fullStallMs, round.maxStallMs);
            if (!SamePage(round.lastPage, std::string(shm) + "/single.pnm")) {
                std::fprintf(stderr, "the single page differs from scanimage's\n");
                return 1;
            }
        }
        window.Job.reset();
        window.close();
    }
    std::error_code ignored;
    fs::remove_all(shm, ignored);
    const double fx = bench::Median(fullOurs);
    const double fy = bench::Median(fullTheirs);
    std::printf(
        "scan-full: pages=%d ours_s=%.3f scanimage_s=%.3f ratio=%.2f max_ui_stall_ms=%.0f\n",
        kPages, fx, fy, fx / fy, fullStallMs);
    TSelectPatient::SetMessageHook({});
    TSelectPatient::SetShutDownQuestionHook({});
    TDicomOptions::SetMessageHook({});
    SetSettingsApplicationFolder({});
    return 0;
}
