// A store job of A4 pages at 300 dpi through the real Scan page, offscreen:
// "&Store" pressed on a strip of N pages, timed until storescp has received
// all of them; then the same pages sent by the send bench's path (each page
// built from its image and queued while the worker sends the earlier ones)
// in the same run, as the yardstick.
//
//   tallowbrook-bench-store [--pages N]
//
// Prints one line:
//   store: pages=N total_s=X send_s=Y ratio=R max_ui_stall_ms=S peak_rss_mb=P
// where ratio = X / Y, max_ui_stall_ms is the longest gap between ticks of a
// user-interface timer while the job runs, and peak_rss_mb the process's
// peak resident memory during the store job (the strip's raw pages and the
// queued pages are most of it; the envelope is printed beside it).
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "bench/BenchSupport.h"
#include "dicom/GenQueue.h"
#include "dicom/ScannerFunctions.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeader.h"
#include "dicom/SupportFunctionsHeaderFile.h"
#include "dicom/SupportFunctionsPage.h"
#include "dicom/SupportFunctionsSend.h"
#include "tests/support/KeptPages.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPushButton>
#include <QTimer>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int Parse(int argc, char** argv) {
    int pages = 150;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc)
            pages = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: tallowbrook-bench-store [--pages N]\n");
            std::exit(2);
        }
    }
    return std::max(pages, 1);
}

// Peak resident memory (VmHWM) in MB; ResetPeakRss starts it afresh.
double PeakRssMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}
void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A page of its own for every index, as a scanner delivers them.
QImage Page(int index) {
    QImage image(bench::kWidth, bench::kHeight, QImage::Format_RGB888);
    for (int y = 0; y < bench::kHeight; ++y)
        std::memset(image.scanLine(y), (index * 37 + y) & 0xFF, size_t(bench::kWidth) * 3);
    return image;
}

int StoresReceived(const tbtest::DcmtkPeer& scp) {
    const std::string log = scp.Log();
    int n = 0;
    for (size_t at = log.find("Received Store Request"); at != std::string::npos;
         at = log.find("Received Store Request", at + 1))
        ++n;
    return n;
}

// The send bench's path: each page built from its image, given its
// destination and queued while the worker sends the earlier ones; from the
// first page's building to the last page's answer.
double SendPath(const std::vector<QImage>& images, const TDestination& destination,
                const std::string& headerName) {
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    TPageSender sender = [&](std::unique_ptr<TDcmDataSet> page, const char* sopClass, bool spool) {
        const bool ok = SendPage2Pacs(std::move(page), sopClass, spool);
        std::lock_guard lock(mutex);
        ++finished;
        done.notify_all();
        return ok;
    };
    TGeneralQueue queue(bench::kQueueCapacity);
    TDicomThread worker(false, &queue, nullptr, sender);
    const auto start = Clock::now();
    for (size_t i = 0; i < images.size(); ++i) {
        std::unique_ptr<TDcmDataSet> page = ReadHeaderFile(headerName);
        std::string error;
        if (!page || !CreateSCFile(int(i), *page, images[i], error)) {
            std::fprintf(stderr, "cannot build page %zu: %s\n", i, error.c_str());
            std::exit(1);
        }
        PutPageDestination(*page, destination);
        if (WritePageToSendQueue(queue, page) != kQueueOk) {
            std::fprintf(stderr, "queue refused a page\n");
            std::exit(1);
        }
    }
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished == int(images.size()); });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    worker.ShutDown();
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    const int pages = Parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("TCP_NODELAY", "1", 0);
    tbtest::TempDir work;
    // No scanner is needed.
    std::ofstream(work.File("dll.conf")) << "# no backend\n";
    ::setenv("SANE_CONFIG_DIR", work.Path().c_str(), 1);
    tbtest::Application("tallowbrook-bench-store");
    fs::current_path(work.Path()); // the header file's folder

    // A page that is not sent is kept in a folder of the bench's own.
    tbtest::ScopedDataHome keptPages;
    tbtest::ScopedHook failures(SetSendPageErrorPresenter, [](const QStringList& lines) {
        std::fprintf(stderr, "%s\n", lines.join(QLatin1Char('\n')).toLocal8Bit().constData());
    });
    tbtest::ScopedHook headerMessages(
        SetHeaderFileMessageHook, [](const QString& text, const QString&) {
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        });
    TSelectPatient::SetMessageHook([](const QString& text) {
        std::fprintf(stderr, "message: %s\n", text.toLocal8Bit().constData());
    });
    TSelectPatient::SetShutDownQuestionHook([](const QString&) { return QMessageBox::No; });
    TDicomOptions::SetMessageHook([](const QString&) {});

    // storescp receives every byte and writes nothing, so that disk speed
    // does not decide the figures; the same peer serves both runs.
    auto scp =
        tbtest::DcmtkPeer::StartStoreScp("BENCHSCP", {"--max-pdu", "16384", "--ignore", "-v"});
    if (!scp) {
        std::fprintf(stderr, "cannot start storescp\n");
        return 1;
    }
    std::ostringstream ini;
    ini << "[DicomOptions]\r\nStringGrid1_RowCount=2\r\nLECallingAET_Text=TALLOWBROOK\r\n"
        << "LETimeout_Text=30\r\nCell_0_0=Description\r\nCell_0_1=Host\r\nCell_0_2=Port\r\n"
        << "Cell_0_3=AE "
           "Title\r\nCell_0_4=Type\r\nCell_1_0=Archive\r\nCell_1_1=127.0.0.1\r\nCell_1_2="
        << scp->Port() << "\r\nCell_1_3=BENCHSCP\r\nCell_1_4=Storage\r\n";
    std::ofstream(work.File("Tallowbrook.ini"), std::ios::binary) << ini.str();
    SetSettingsApplicationFolder(QString::fromStdString(work.Path()));

    std::printf("pages: %d of %dx%d RGB, %.1f MB each, %.1f MB in all; queue of %d\n", pages,
                bench::kWidth, bench::kHeight, bench::kPageBytes / 1e6,
                pages * bench::kPageBytes / 1e6, bench::kQueueCapacity);

    double totalSeconds = 0;
    double maxStallMs = 0;
    double peakRss = 0;
    double stripMb = 0;
    {
        TSelectPatient window;
        window.show();
        QCoreApplication::processEvents();
        TSendParameters parameters;
        parameters.DataSetParameters.PatientName_0010_0010 = "Bench^Store";
        parameters.DataSetParameters.PatientID_0010_0020 = "BENCH-26";
        auto job = std::make_unique<TJobRecord>();
        job->DataSetHeader = PrepareHeader(parameters);
        if (!job->DataSetHeader) {
            std::fprintf(stderr, "no header\n");
            return 1;
        }
        for (int i = 0; i < pages; ++i)
            job->Pages.Append(Page(i));
        stripMb = double(job->Pages.ImageBytes()) / 1048576.0;
        window.Job = std::move(job);
        window.PageControl1->SetTabVisible(3, true);
        window.PageControl1->SetActivePage(window.Scan);
        QCoreApplication::processEvents();

        const int before = StoresReceived(*scp);
        QElapsedTimer sinceTick;
        Clock::time_point start = Clock::now();
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        bool measuring = false;
        double stallAtS = 0;
        int stallAtQueued = 0;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const double gap = double(sinceTick.nsecsElapsed()) / 1e6;
            if (measuring && gap > maxStallMs) {
                maxStallMs = gap;
                stallAtS = std::chrono::duration<double>(Clock::now() - start).count();
                stallAtQueued = window.Job ? window.Job->Pages.Queued() : pages;
            }
            sinceTick.restart();
        });
        ticker.start(2);
        QCoreApplication::processEvents();
        ResetPeakRss();
        start = Clock::now();
        sinceTick.restart();
        measuring = true;
        if (!window.Scan->Snpatient->isEnabled()) {
            std::fprintf(stderr, "\"&Store\" is not enabled\n");
            return 1;
        }
        window.Scan->Snpatient->click();
        if (!window.StoreJobRunning() && window.Job) {
            std::fprintf(stderr, "the store job did not start\n");
            return 1;
        }
        const bool stored =
            tbtest::WaitUntil([&] { return StoresReceived(*scp) - before >= pages; }, 3600 * 1000);
        totalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        measuring = false;
        peakRss = PeakRssMb();
        std::printf("longest stall ended %.2f s into the job, %d pages queued by then\n", stallAtS,
                    stallAtQueued);
        if (!stored || window.Job) {
            std::fprintf(stderr, "the store job did not complete (%d pages received)\n",
                         StoresReceived(*scp) - before);
            return 1;
        }
        window.close();
    }

    // The send bench's path with the same pages.
    std::vector<QImage> images;
    for (int i = 0; i < pages; ++i)
        images.push_back(Page(i));
    TDcmDataSet header;
    DcmPutString(header, 0x0010, 0x0010, "Bench^Store");
    std::string uid;
    GenerateUID("", uid);
    DcmPutString(header, 0x0020, 0x000D, uid);
    GenerateUID("", uid);
    DcmPutString(header, 0x0020, 0x000E, uid);
    const std::string headerName = work.File("send.dcm");
    if (!WriteHeaderFile(header, headerName))
        return 1;
    const TDestination destination{"127.0.0.1", std::to_string(scp->Port()), "BENCHSCP",
                                   "TALLOWBROOK", 30};
    const double sendSeconds = SendPath(images, destination, headerName);

    std::printf("strip raw pages %.0f MB; queue of %d pages %.0f MB; envelope %.0f MB\n", stripMb,
                bench::kQueueCapacity, bench::kQueueCapacity * bench::kPageBytes / 1048576.0,
                stripMb + bench::kQueueCapacity * bench::kPageBytes / 1048576.0 + 150);
    std::printf("store: pages=%d total_s=%.2f send_s=%.2f ratio=%.2f max_ui_stall_ms=%.0f "
                "peak_rss_mb=%.0f\n",
                pages, totalSeconds, sendSeconds, totalSeconds / sendSeconds, maxStallMs, peakRss);
    TSelectPatient::SetMessageHook({});
    TSelectPatient::SetShutDownQuestionHook({});
    TDicomOptions::SetMessageHook({});
    SetSettingsApplicationFolder({});
    return 0;
}
