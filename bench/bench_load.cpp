// Decodes a 300-frame 720p video to RGB pages through the frame loader, both
// streamed (each frame handed on at once) and collected (the loader's default,
// all frames held), and, on the same file, times the ffmpeg command doing the
// same work, so that the loader's cost can be seen against FFmpeg's own.
// Then reads a 10,000-page TIFF, against tiffinfo walking the same pages.
// Last, a 10,000-frame 320x240 video is opened through the real Scan page
// (File > "Open", offscreen) and timed against the loader alone, with the
// longest stall of the window while it loads:
//   video: frames=10000 ours_s=X loader_s=Y ratio=R max_ui_stall_ms=S
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "app/Startup.h"
#include "bench/StallMeter.h"
#include "dicom/SupportFunctionsHeader.h"
#include "platform/FrameLoader.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"

#include <QAction>
#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int kFrames = 300;
constexpr int kTiffPages = 10000;
constexpr int kRuns = 3; // best of, against a noisy machine

constexpr int kLongFrames = 10000;

bool MakeVideo(const QString& path, const char* source, int frames, const char* quality) {
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
            {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v",
             QString::number(frames), "-c:v", "mpeg4", "-q:v", quality, path});
    return p.waitForFinished(600000) && p.exitCode() == 0;
}

// Uncompressed 8-bit RGB pages of 100 x 80, each a different grey ramp.
bool MakeTiff(const QString& path) {
    constexpr int w = 100, h = 80;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream s(&file);
    s.setByteOrder(QDataStream::LittleEndian);
    s.writeRawData("II", 2);
    s << quint16(42) << quint32(8);
    QByteArray pixels(w * h * 3, '\0');
    for (int page = 0; page < kTiffPages; ++page) {
        // IFD: 10 entries, next link, then the bits per sample and the pixels.
        const quint32 ifd = quint32(file.pos());
        const quint32 bps = ifd + 2 + 10 * 12 + 4;
        const quint32 data = bps + 6;
        const quint32 entries[10][3] = {
            {256, 4, w},    {257, 4, h}, {258, 3, bps}, {259, 3, 1},         {262, 3, 2},
            {273, 4, data}, {277, 3, 3}, {278, 4, h},   {279, 4, w * h * 3}, {284, 3, 1},
        };
        s << quint16(10);
        for (const auto& e : entries) {
            s << quint16(e[0]) << quint16(e[1]) << quint32(e[0] == 258 ? 3 : 1);
            if (e[1] == 3 && e[0] != 258)
                s << quint16(e[2]) << quint16(0);
            else
                s << e[2];
        }
        const bool last = page + 1 == kTiffPages;
        s << quint32(last ? 0 : data + pixels.size());
        s << quint16(8) << quint16(8) << quint16(8);
        std::memset(pixels.data(), page & 255, std::size_t(pixels.size()));
        s.writeRawData(pixels.constData(), int(pixels.size()));
    }
    return s.status() == QDataStream::Ok;
}

// Resets this process's peak resident memory to what it holds now.
void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

long PeakMb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6)) / 1024;
    return -1;
}

struct Run {
    double seconds = 0;
    int frames = 0;
    long peakMb = 0;
};

Run TimeOurs(const QString& path, bool collect) {
    ResetPeak();
    QElapsedTimer timer;
    timer.start();
    platform::LoadOptions options;
    int count = 0;
    std::uint64_t checksum = 0;
    const auto sample = [&](const QImage& frame) {
        const uchar* row = frame.constScanLine(frame.height() / 2);
        for (int x = 0; x < frame.width() * 3; x += 97)
            checksum += row[x];
    };
    if (!collect)
        options.onFrame = [&](QImage frame) {
            ++count;
            sample(frame);
            return true;
        };
    platform::LoadResult result = platform::LoadFrames(path, options);
    for (const QImage& frame : result.frames) {
        ++count;
        sample(frame);
    }
    Run run;
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    run.peakMb = PeakMb();
    run.frames = count;
    if (result.aborted)
        std::fprintf(stderr, "loader: %s\n", qPrintable(result.error));
    std::printf("  ours (%s): %d frames in %.3f s, peak %ld MB (checksum %llu)\n",
                collect ? "collect" : "stream", count, run.seconds, run.peakMb,
                static_cast<unsigned long long>(checksum));
    return run;
}

double TimeTool(const QString& tool, const QStringList& args) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    p.start(tool, args);
    p.waitForFinished(600000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("  %s: %.3f s (exit %d)\n", qPrintable(tool), seconds, p.exitCode());
    return seconds;
}

// The loader alone, every frame kept as the strip keeps it.
double TimeLoaderKeeping(const QString& path, int* frames) {
    std::vector<QImage> kept;
    kept.reserve(kLongFrames);
    QElapsedTimer timer;
    timer.start();
    platform::LoadOptions options;
    options.onFrame = [&](QImage frame) {
        kept.push_back(std::move(frame));
        return true;
    };
    platform::LoadFrames(path, options);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    *frames = int(kept.size());
    return seconds;
}

// File > "Open" of the video on the Scan page of a job; the seconds until
// the load has ended, and the longest stall of the window meanwhile.
double TimeWindow(const QString& path, int* frames, double* stallMs) {
    TSelectPatient window;
    window.show();
    window.Job = std::make_unique<TJobRecord>();
    window.PageControl1->SetTabVisible(3, true);
    window.PageControl1->SetActivePage(window.Scan);
    QCoreApplication::processEvents();
    TSelectPatient::SetOpenFileHook([&] { return path; });
    bench::StallMeter meter;
    meter.Start();
    QElapsedTimer timer;
    timer.start();
    window.Open1->trigger();
    tbtest::WaitUntil([&] { return !window.LoadRunning(); }, 3600 * 1000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    *stallMs = meter.StopMs();
    *frames = window.Job ? window.Job->Pages.Count() : 0;
    TSelectPatient::SetOpenFileHook({});
    window.Job.reset();
    window.close();
    return seconds;
}

Run Best(const Run& a, const Run& b) {
    Run r = a.seconds <= b.seconds ? a : b;
    r.peakMb = std::max(a.peakMb, b.peakMb);
    return r;
}

// The short video and the TIFF, through the loader alone; false when a
// load fell short.
bool FileBenches(const QTemporaryDir& dir) {
    const QString video = dir.filePath(QStringLiteral("clip.avi"));
    const QString tiff = dir.filePath(QStringLiteral("pages.tif"));
    std::printf("making a %d-frame 1280x720 MPEG-4 video and a %d-page TIFF...\n", kFrames,
                kTiffPages);
    std::fflush(stdout);
    if (!dir.isValid() || !MakeVideo(video, "testsrc=size=1280x720:rate=30", kFrames, "4") ||
        !MakeTiff(tiff)) {
        std::fprintf(stderr, "could not make the files\n");
        return false;
    }
    Run stream{1e9}, collect{1e9};
    double ffmpeg = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        stream = Best(stream, TimeOurs(video, false));
        collect = Best(collect, TimeOurs(video, true));
        ffmpeg = std::min(ffmpeg, TimeTool(QStringLiteral("ffmpeg"),
                                           {"-nostdin", "-v", "error", "-i", video, "-f",
                                            "rawvideo", "-pix_fmt", "rgb24", "-"}));
    }
    std::printf("load: frames=%d ours_s=%.3f ffmpeg_s=%.3f ratio=%.2f peak_rss_mb=%ld "
                "collect_s=%.3f collect_frames=%d collect_peak_rss_mb=%ld\n",
                stream.frames, stream.seconds, ffmpeg, stream.seconds / ffmpeg, stream.peakMb,
                collect.seconds, collect.frames, collect.peakMb);

    Run pages{1e9};
    double tiffinfo = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        pages = Best(pages, TimeOurs(tiff, false));
        tiffinfo = std::min(tiffinfo, TimeTool(QStringLiteral("tiffinfo"), {tiff}));
    }
    std::printf("load_tiff: pages=%d ours_s=%.3f tiffinfo_s=%.3f\n", pages.frames, pages.seconds,
                tiffinfo);

    return stream.frames == kFrames && collect.frames == kFrames && pages.frames == kTiffPages;
}

// The long video through the window and through the loader alone.
bool VideoBench(const QTemporaryDir& dir) {
    const QString longVideo = dir.filePath(QStringLiteral("long.avi"));
    std::printf("making a %d-frame 320x240 MPEG-4 video...\n", kLongFrames);
    std::fflush(stdout);
    if (!MakeVideo(longVideo, "testsrc=size=320x240:rate=25", kLongFrames, "10")) {
        std::fprintf(stderr, "could not make the long video\n");
        return false;
    }
    // Best of a few runs of each, in turn, against a noisy machine (each
    // run keeps 2.3 GB of pages, freed before the next); the stall is the
    // worst of all the window's runs.
    double loader = 1e9, ours = 1e9, stallMs = 0;
    int loaderFrames = 0, windowFrames = 0;
    for (int run = 0; run < kRuns; ++run) {
        int frames = 0;
        const double alone = TimeLoaderKeeping(longVideo, &frames);
        loader = std::min(loader, alone);
        loaderFrames = frames;
        double stall = 0;
        const double seconds = TimeWindow(longVideo, &frames, &stall);
        ours = std::min(ours, seconds);
        windowFrames = run == 0 ? frames : std::min(windowFrames, frames);
        stallMs = std::max(stallMs, stall);
        std::printf("  loader alone: %d frames in %.3f s; through the window: %d in %.3f s, "
                    "longest stall %.0f ms\n",
                    loaderFrames, alone, frames, seconds, stall);
    }
    std::printf("video: frames=%d ours_s=%.3f loader_s=%.3f ratio=%.2f max_ui_stall_ms=%.0f\n",
                windowFrames, ours, loader, ours / loader, stallMs);
    return windowFrames == kLongFrames;
}

// The largest page the loader lets through, flipped and stored on the Scan
// page: the longest stall of the window from each click until the flipped
// page has been painted, or the page handed to the send queue.
bool LargestPageBench(const QTemporaryDir& dir) {
    const int side = int(std::sqrt(double(platform::kMaxPagePixels)));
    QImage page(side, side, QImage::Format_RGB888);
    if (page.isNull())
        return false;
    for (int y = 0; y < side; ++y)
        std::memset(page.scanLine(y), y & 0xFF, size_t(side) * 3);
    const uchar corner = page.constScanLine(0)[0];
    // The archive the page is stored to, named in the settings the window
    // reads when it is made.
    auto scp = tbtest::DcmtkPeer::StartStoreScp("BENCHSCP");
    if (!scp)
        return false;
    {
        std::ostringstream ini;
        ini << "[DicomOptions]\r\nLECallingAET_Text=TALLOWBROOK\r\nLETimeout_Text=60\r\n";
        tbtest::WriteGrid(
            ini, {{"Archive", "127.0.0.1", std::to_string(scp->Port()), "BENCHSCP", "Storage"}});
        std::ofstream(dir.filePath(QStringLiteral("Tallowbrook.ini")).toStdString(),
                      std::ios::binary)
            << ini.str();
    }
    TSelectPatient window;
    window.resize(1024, 768);
    window.show();
    window.Job = std::make_unique<TJobRecord>();
    TSendParameters parameters;
    parameters.DataSetParameters.PatientName_0010_0010 = "Bench^Load";
    parameters.DataSetParameters.PatientID_0010_0020 = "BENCH-37";
    window.Job->DataSetHeader = PrepareHeader(parameters);
    window.Job->Pages.Append(std::move(page));
    window.PageControl1->SetTabVisible(3, true);
    window.PageControl1->SetActivePage(window.Scan);
    window.ScanShow();
    tbtest::Pump(300);
    double worst = 0;
    for (QPushButton* flip : {window.Scan->SFlipv, window.Scan->TFliph}) {
        bench::StallMeter meter;
        meter.Start();
        flip->click();
        tbtest::WaitUntil([&] { return flip->isEnabled(); }, 60000);
        tbtest::Pump(300); // the page view and the strip paint it
        worst = std::max(worst, meter.StopMs());
    }
    const QImage& flipped = window.Job->Pages.PageAt(0)->image;
    const bool ok = flipped.constScanLine(0)[0] == uchar((side - 1) & 0xFF) && corner == 0;
    std::printf("flip: pixels=%lld max_ui_stall_ms=%.0f%s\n",
                static_cast<long long>(qint64(side) * side), worst, ok ? "" : " (not flipped!)");
    // "&Store": from the click until the page has been handed to the send
    // queue and the Scan page has closed.
    bench::StallMeter meter;
    meter.Start();
    window.Scan->Snpatient->click();
    const bool queued = tbtest::WaitUntil([&] { return !window.Job; }, 120000);
    tbtest::Pump(300);
    const double storeStall = meter.StopMs();
    const bool received =
        tbtest::WaitUntil([&] { return scp->ReceivedFiles().size() == 1; }, 120000);
    std::printf("store: pixels=%lld max_ui_stall_ms=%.0f%s\n",
                static_cast<long long>(qint64(side) * side), storeStall,
                queued && received ? "" : " (not stored!)");
    window.Job.reset();
    window.close();
    return ok && queued && received;
}

} // namespace

int main(int argc, char** argv) {
    // --video: the long video through the window alone; --page: the flips
    // of the largest page alone.
    const bool videoOnly = argc > 1 && std::strcmp(argv[1], "--video") == 0;
    const bool pageOnly = argc > 1 && std::strcmp(argv[1], "--page") == 0;
    // The program's own start-up settings of the allocator, so that the
    // window's part runs as it does in the program.
    ConfigureProcessMemory();
    tbtest::NoScannerConfig noScanner;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    tbtest::Application("tallowbrook-bench-load");
    QTemporaryDir dir;
    SetSettingsApplicationFolder(dir.path());
    TSelectPatient::SetMessageHook([](const QString& text) {
        std::fprintf(stderr, "message: %s\n", text.toLocal8Bit().constData());
    });
    TSelectPatient::SetShutDownQuestionHook([](const QString&) { return QMessageBox::Yes; });
    const bool ok =
        pageOnly ? LargestPageBench(dir)
                 : (videoOnly || FileBenches(dir)) && VideoBench(dir) && LargestPageBench(dir);
    TSelectPatient::SetMessageHook({});
    TSelectPatient::SetShutDownQuestionHook({});
    return ok ? 0 : 1;
}
