// Decodes a 300-frame 720p video to RGB pages through the frame loader and,
// on the same file, times the ffmpeg command doing the same work, so that the
// loader's cost can be seen against FFmpeg's own.
#include "platform/FrameLoader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr int kFrames = 300;
constexpr int kRuns = 3; // best of, against a noisy machine

bool MakeVideo(const QString& path) {
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
            {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30",
             "-frames:v", QString::number(kFrames), "-c:v", "mpeg4", "-q:v", "4", path});
    return p.waitForFinished(600000) && p.exitCode() == 0;
}

double TimeOurs(const QString& path, int* frames) {
    QElapsedTimer timer;
    timer.start();
    platform::LoadOptions options;
    int count = 0;
    std::uint64_t checksum = 0;
    options.onFrame = [&](QImage frame) {
        ++count;
        const uchar* row = frame.constScanLine(frame.height() / 2);
        for (int x = 0; x < frame.width() * 3; x += 97)
            checksum += row[x];
        return true;
    };
    const platform::LoadResult result = platform::LoadFrames(path, options);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (result.aborted)
        std::fprintf(stderr, "loader: %s\n", qPrintable(result.error));
    *frames = count;
    std::printf("  ours: %d frames in %.3f s (checksum %llu)\n", count, seconds,
                static_cast<unsigned long long>(checksum));
    return seconds;
}

double TimeFfmpeg(const QString& path) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    p.start(QStringLiteral("ffmpeg"),
            {"-nostdin", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    p.waitForFinished(600000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("  ffmpeg: %.3f s (exit %d)\n", seconds, p.exitCode());
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString video = dir.filePath(QStringLiteral("clip.avi"));
    std::printf("making a %d-frame 1280x720 MPEG-4 video...\n", kFrames);
    std::fflush(stdout);
    if (!dir.isValid() || !MakeVideo(video)) {
        std::fprintf(stderr, "could not make the video with ffmpeg\n");
        return 1;
    }
    double ours = 1e9, ffmpeg = 1e9;
    int frames = 0;
    for (int run = 0; run < kRuns; ++run) {
        ours = std::min(ours, TimeOurs(video, &frames));
        ffmpeg = std::min(ffmpeg, TimeFfmpeg(video));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("load: frames=%d ours_s=%.3f ffmpeg_s=%.3f ratio=%.2f peak_rss_mb=%ld\n", frames,
                ours, ffmpeg, ours / ffmpeg, usage.ru_maxrss / 1024);
    return frames == kFrames ? 0 : 1;
}
