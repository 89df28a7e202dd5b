// Throughput of the sending pipeline (page data sets -> send queue -> send
// worker -> C-ECHO + C-STORE per page) against DCMTK's storescu sending the
// same pages on one association, both to the same storescp.
//
//   tallowbrook-bench-send [--pages N] [--rounds R]
//   tallowbrook-bench-send --ours-only --host H --port P --aet A [--pages N]
//
// Each figure is the best of R rounds (default 3); the two pipelines take
// turns so that neither gets the quieter machine.
#include "dicom/GenQueue.h"
#include "dicom/ScannerFunctions.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeaderFile.h"
#include "dicom/SupportFunctionsPage.h"
#include "dicom/SupportFunctionsSend.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <QImage>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;
constexpr double kPageBytes = double(kWidth) * kHeight * 3;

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

int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(s);
    return port;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits at most limit for the child; kills it when it overstays.
int WaitChild(pid_t pid, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// storescp keeps nothing worth a clean exit (it writes nothing with
// --ignore) and does not leave its accept on SIGTERM.
void StopChild(pid_t pid) {
    ::kill(pid, SIGKILL);
    WaitChild(pid, std::chrono::seconds(5));
}

// Pages the way the store job makes them: the header read back from the
// header file (so the page reports Implicit VR Little Endian), then the
// image. The destination is added separately.
struct PageFactory {
    fs::path folder;
    QImage image;

    explicit PageFactory(const fs::path& dir)
        : folder(dir), image(kWidth, kHeight, QImage::Format_RGB888) {
        for (int y = 0; y < kHeight; ++y) {
            uchar* line = image.scanLine(y);
            for (int x = 0; x < kWidth * 3; ++x)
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
        SetHeaderFileMessageHook([](const QString& text, const QString&) {
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        });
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

void AddDestination(TDcmDataSet& page, const Options& o) {
    DcmPutString(page, 0x0033, 0x0034, o.host);
    DcmPutString(page, 0x0033, 0x0035, std::to_string(o.port));
    DcmPutString(page, 0x0033, 0x0036, o.aet);
    DcmPutString(page, 0x0033, 0x0037, "TALLOWBROOK");
    DcmPutString(page, 0x0033, 0x0038, "30");
}

struct OursResult {
    double seconds = 0;
    int stored = 0;
};

OursResult RunOurs(std::vector<std::unique_ptr<TDcmDataSet>>& pages) {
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
    TGeneralQueue queue(100);
    TDicomThread worker(false, &queue, nullptr, sender);
    const size_t total = pages.size();
    const auto start = Clock::now();
    for (auto& page : pages) {
        if (queue.WriteItem(page, TGeneralQueue::INFINITE) != kQueueOk) {
            std::fprintf(stderr, "queue refused a page\n");
            std::exit(1);
        }
    }
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return size_t(finished) == total; });
    }
    const auto end = Clock::now();
    worker.ShutDown();
    return {std::chrono::duration<double>(end - start).count(), stored};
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

    // Somewhere cheap for the header file and storescu's input files.
    std::string pattern = (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                          std::string("/tallowbrook-bench-send-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const fs::path received = work / "received";
    fs::create_directories(received);

    pid_t storescp = 0;
    if (!o.oursOnly) {
        o.host = "127.0.0.1";
        o.port = FreePort();
        // --ignore: receive every byte but write nothing, so that disk speed
        // does not decide the figures. The same peer serves both runs.
        storescp = Spawn({"storescp", "--aetitle", o.aet, "--max-pdu", "16384", "--ignore", "-od",
                          received.string(), std::to_string(o.port)},
                         (work / "storescp.log").string());
        if (storescp <= 0) {
            std::fprintf(stderr, "cannot start storescp\n");
            return 1;
        }
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!IsOnLine(o.host, std::to_string(o.port), o.aet, "TALLOWBROOK", 1)) {
            if (Clock::now() > end) {
                std::fprintf(stderr, "storescp does not answer\n");
                StopChild(storescp);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    PageFactory factory(work);
    auto buildPages = [&] {
        std::vector<std::unique_ptr<TDcmDataSet>> pages;
        for (int i = 0; i < o.pages; ++i) {
            auto page = factory.Make(i);
            AddDestination(*page, o);
            pages.push_back(std::move(page));
        }
        return pages;
    };
    std::vector<std::string> files;
    if (!o.oursOnly) {
        // storescu sends the same pages, as the archive receives them.
        for (int i = 0; i < o.pages; ++i) {
            auto page = factory.Make(i);
            const std::string file = (work / ("page" + std::to_string(i) + ".dcm")).string();
            DcmFileFormat format(&page->DataSet());
            if (format.saveFile(file.c_str(), EXS_LittleEndianExplicit).bad()) {
                std::fprintf(stderr, "cannot write %s\n", file.c_str());
                return 1;
            }
            files.push_back(file);
        }
    }
    const double mb = o.pages * kPageBytes / 1e6;
    std::printf("pages: %d of %dx%d RGB, %.1f MB each, %.1f MB in all; best of %d rounds\n",
                o.pages, kWidth, kHeight, kPageBytes / 1e6, mb, o.rounds);
    std::printf("peer: %s:%d %s\n", o.host.c_str(), o.port, o.aet.c_str());
    const char* nodelay = std::getenv("TCP_NODELAY");
    std::printf("TCP_NODELAY: %s\n", nodelay ? nodelay : "(unset)");

    double oursBest = 0, storescuBest = 0;
    bool allStored = true;
    for (int round = 1; round <= o.rounds; ++round) {
        // Every page of the job is queued at once: the queue's pages are
        // what the memory goal is measured against.
        auto pages = buildPages();
        const OursResult ours = RunOurs(pages);
        pages.clear();
        allStored = allStored && ours.stored == o.pages;
        const double oursMbS = mb / ours.seconds;
        oursBest = std::max(oursBest, oursMbS);
        std::printf("round %d: ours %d of %d pages stored in %.3f s, %.1f MB/s\n", round,
                    ours.stored, o.pages, ours.seconds, oursMbS);
        if (o.oursOnly)
            continue;
        std::vector<std::string> args{"storescu",  "--max-pdu",   "16384",
                                      "--aetitle", "TALLOWBROOK", "--call",
                                      o.aet,       o.host,        std::to_string(o.port)};
        args.insert(args.end(), files.begin(), files.end());
        const auto start = Clock::now();
        const pid_t pid = Spawn(args, (work / "storescu.log").string());
        const int rc = pid > 0 ? WaitChild(pid, std::chrono::seconds(600)) : -1;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (rc != 0) {
            std::fprintf(stderr, "storescu failed (exit %d)\n", rc);
            allStored = false;
            continue;
        }
        storescuBest = std::max(storescuBest, mb / seconds);
        std::printf("round %d: storescu %.3f s, %.1f MB/s\n", round, seconds, mb / seconds);
    }
    if (storescp > 0)
        StopChild(storescp);
    const double peakRss = PeakRssMb();
    std::error_code ignored;
    fs::remove_all(work, ignored);

    std::printf("send: pages=%d ours_mb_s=%.1f storescu_mb_s=%.1f ratio=%.2f peak_rss_mb=%.0f\n",
                o.pages, oursBest, storescuBest, storescuBest > 0 ? oursBest / storescuBest : 0.0,
                peakRss);
    return allStored ? 0 : 1;
}
