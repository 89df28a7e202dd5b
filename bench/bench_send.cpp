// Throughput of the sending pipeline (page data sets -> send queue -> send
// worker -> C-ECHO + C-STORE per page) against DCMTK's storescu sending the
// same pages on one association, both to the same storescp.
//
//   tallowbrook-bench-send [--pages N] [--rounds R]
//   tallowbrook-bench-send --ours-only --host H --port P --aet A [--pages N]
//
// The rounds are paired: each runs ours and storescu on the same pages, in
// turns so that neither always gets the quieter machine, and the summary is
// the median of the rounds' ratios. Ours is fed as the store job feeds it:
// each page is built while the earlier ones are being sent, through a queue
// of 100, so peak_rss_mb is what a real job costs.
#include "bench/BenchSupport.h"
#include "dicom/GenQueue.h"
#include "dicom/ScannerFunctions.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeaderFile.h"
#include "dicom/SupportFunctionsPage.h"
#include "dicom/SupportFunctionsSend.h"
#include "tests/support/KeptPages.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <QImage>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    int pages = 20;
    int rounds = 3;
    bool oursOnly = false;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string aet = "BENCHSCP";
};

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: tallowbrook-bench-send [--pages N] [--rounds R] "
                         "[--ours-only --host H --port P --aet A]\n");
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Usage();
            return argv[++i];
        };
        if (a == "--pages")
            o.pages = std::atoi(value().c_str());
        else if (a == "--rounds")
            o.rounds = std::atoi(value().c_str());
        else if (a == "--ours-only")
            o.oursOnly = true;
        else if (a == "--host")
            o.host = value();
        else if (a == "--port")
            o.port = std::atoi(value().c_str());
        else if (a == "--aet")
            o.aet = value();
        else
            Usage();
    }
    if (o.pages < 1 || o.rounds < 1 || (o.oursOnly && o.port <= 0))
        Usage();
    return o;
}

double PeakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Pages the way the store job makes them: the header read back from the
// header file (so the page reports Implicit VR Little Endian), then the
// image. The destination is added separately.
struct PageFactory {
    // Header-file messages go to the console for the factory's whole life.
    tbtest::ScopedHook<THeaderFileMessage> messages{
        SetHeaderFileMessageHook, [](const QString& text, const QString&) {
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        }};
    fs::path folder;
    QImage image;

    explicit PageFactory(const std::string& dir)
        : folder(dir), image(bench::kWidth, bench::kHeight, QImage::Format_RGB888) {
        for (int y = 0; y < bench::kHeight; ++y) {
            uchar* line = image.scanLine(y);
            for (int x = 0; x < bench::kWidth * 3; ++x)
                line[x] = uchar((x * 7 + y * 3) & 0xFF);
        }
        TDcmDataSet header;
        std::string uid;
        DcmPutString(header, 0x0008, 0x0008, "ORIGINAL\\SECONDARY\\UNCOMPRESSED");
        DcmPutString(header, 0x0008, 0x0060, "OT");
        DcmPutString(header, 0x0010, 0x0010, "Bench^Page");
        DcmPutString(header, 0x0010, 0x0020, "BENCH-1");
        GenerateUID("", uid);
        DcmPutString(header, 0x0020, 0x000D, uid);
        GenerateUID("", uid);
        DcmPutString(header, 0x0020, 0x000E, uid);
        if (!WriteHeaderFile(header, HeaderName()))
            std::exit(1);
    }
    std::string HeaderName() const { return (folder / "bench.dcm").string(); }

    std::unique_ptr<TDcmDataSet> Make(int index) const {
        std::unique_ptr<TDcmDataSet> page = ReadHeaderFile(HeaderName());
        std::string error;
        if (!page || !CreateSCFile(index, *page, image, error)) {
            std::fprintf(stderr, "cannot build page %d: %s\n", index, error.c_str());
            std::exit(1);
        }
        return page;
    }
};

struct OursResult {
    double seconds = 0;
    int stored = 0;
};

// The store job and the send worker: each page is built, given its
// destination and queued while the worker sends the earlier ones; the time
// runs from the first page's building to the last page's answer.
OursResult RunOurs(const PageFactory& factory, const TDestination& destination, int pages) {
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    int stored = 0;
    TPageSender sender = [&](std::unique_ptr<TDcmDataSet> page, const char* sopClass, bool spool) {
        const bool ok = SendPage2Pacs(std::move(page), sopClass, spool);
        std::lock_guard lock(mutex);
        ++finished;
        stored += ok ? 1 : 0;
        done.notify_all();
        return ok;
    };
    TGeneralQueue queue(bench::kQueueCapacity);
    TDicomThread worker(false, &queue, nullptr, sender);
    const auto start = Clock::now();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<TDcmDataSet> page = factory.Make(i);
        PutPageDestination(*page, destination);
        if (WritePageToSendQueue(queue, page) != kQueueOk) {
            std::fprintf(stderr, "queue refused a page\n");
            std::exit(1);
        }
    }
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished == pages; });
    }
    const auto end = Clock::now();
    worker.ShutDown();
    return {std::chrono::duration<double>(end - start).count(), stored};
}

// Reads the files once, so that storescu's run finds them in the page cache.
void WarmPageCache(const std::vector<std::string>& files) {
    std::vector<char> buffer(1 << 20);
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    Options o = Parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // DCMTK leaves Nagle's algorithm on unless TCP_NODELAY says otherwise;
    // the program switches it off for its associations, and storescp and
    // storescu inherit the same setting so that both runs meet equal terms.
    // An explicit TCP_NODELAY in the environment is left as it is.
    ::setenv("TCP_NODELAY", "1", 0);

    // A page that is not sent is kept in a folder of the bench's own.
    tbtest::ScopedDataHome keptPages;
    // A page that fails is reported on the console, not in a dialog.
    tbtest::ScopedHook failures(SetSendPageErrorPresenter, [](const QStringList& lines) {
        std::fprintf(stderr, "%s\n", lines.join(QLatin1Char('\n')).toLocal8Bit().constData());
    });
    tbtest::TempDir work;
    std::unique_ptr<tbtest::DcmtkPeer> storescp;
    if (!o.oursOnly) {
        // --ignore: receive every byte but write nothing, so that disk speed
        // does not decide the figures. The same peer serves both runs.
        storescp = tbtest::DcmtkPeer::StartStoreScp(o.aet, {"--max-pdu", "16384", "--ignore"});
        if (!storescp) {
            std::fprintf(stderr, "cannot start storescp\n");
            return 1;
        }
        o.host = "127.0.0.1";
        o.port = storescp->Port();
    }
    const TDestination destination{o.host, std::to_string(o.port), o.aet, "TALLOWBROOK", 30};

    const PageFactory factory(work.Path());
    std::vector<std::string> files;
    if (!o.oursOnly) {
        // storescu sends the same pages, as the archive receives them.
        for (int i = 0; i < o.pages; ++i) {
            auto page = factory.Make(i);
            const std::string file = work.File("page" + std::to_string(i) + ".dcm");
            DcmFileFormat format(&page->DataSet());
            if (format.saveFile(file.c_str(), EXS_LittleEndianExplicit).bad()) {
                std::fprintf(stderr, "cannot write %s\n", file.c_str());
                return 1;
            }
            files.push_back(file);
        }
    }
    const double mb = o.pages * bench::kPageBytes / 1e6;
    std::printf("pages: %d of %dx%d RGB, %.1f MB each, %.1f MB in all; %d paired rounds, "
                "queue of %d\n",
                o.pages, bench::kWidth, bench::kHeight, bench::kPageBytes / 1e6, mb, o.rounds,
                bench::kQueueCapacity);
    std::printf("peer: %s:%d %s\n", o.host.c_str(), o.port, o.aet.c_str());
    const char* nodelay = std::getenv("TCP_NODELAY");
    std::printf("TCP_NODELAY: %s\n", nodelay ? nodelay : "(unset)");
    if (!o.oursOnly)
        std::printf("ours: building each page, C-ECHO and C-STORE per page on an association "
                    "of its own; storescu: its start-up and reading its files from the page "
                    "cache, all pages on one association\n");

    std::vector<double> oursRates, storescuRates, ratios;
    bool allStored = true;
    auto runOurs = [&](int round) {
        const OursResult ours = RunOurs(factory, destination, o.pages);
        allStored = allStored && ours.stored == o.pages;
        const double rate = mb / ours.seconds;
        std::printf("round %d: ours %d of %d pages stored in %.3f s, %.1f MB/s\n", round,
                    ours.stored, o.pages, ours.seconds, rate);
        return rate;
    };
    auto runStorescu = [&](int round) {
        std::vector<std::string> args{"storescu",  "--max-pdu",   "16384",
                                      "--aetitle", "TALLOWBROOK", "--call",
                                      o.aet,       o.host,        std::to_string(o.port)};
        args.insert(args.end(), files.begin(), files.end());
        WarmPageCache(files);
        const auto start = Clock::now();
        const tbtest::ProgramResult result = tbtest::RunProgram(args, "", 600000);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!result.finished || result.exitCode != 0) {
            std::fprintf(stderr, "storescu failed (exit %d):\n%s\n", result.exitCode,
                         result.output.c_str());
            allStored = false;
            return 0.0;
        }
        std::printf("round %d: storescu %.3f s, %.1f MB/s\n", round, seconds, mb / seconds);
        return mb / seconds;
    };
    for (int round = 1; round <= o.rounds; ++round) {
        if (o.oursOnly) {
            oursRates.push_back(runOurs(round));
            continue;
        }
        double ours = 0, theirs = 0;
        if (round % 2) {
            ours = runOurs(round);
            theirs = runStorescu(round);
        } else {
            theirs = runStorescu(round);
            ours = runOurs(round);
        }
        oursRates.push_back(ours);
        storescuRates.push_back(theirs);
        if (theirs > 0)
            ratios.push_back(ours / theirs);
    }
    storescp.reset();
    const double peakRss = PeakRssMb();

    std::printf("send: pages=%d ours_mb_s=%.1f storescu_mb_s=%.1f ratio=%.2f peak_rss_mb=%.0f\n",
                o.pages, bench::Median(oursRates), bench::Median(storescuRates),
                bench::Median(ratios), peakRss);
    return allStored ? 0 : 1;
}
