// The debug mode's file work: listing and drawing a data folder of page
// files (each metafile is drawn in a child process, so the time per page is
// mostly the child's), and writing the diagnostic zip of a spool folder of
// large pages, streamed file by file, with the growth of the program's peak
// memory while it is written.
#include "app/DiagnosticZip.h"
#include "app/PageFileList.h"
#include "tests/support/EmfFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr int kPageFiles = 100;
constexpr int kSpoolFiles = 30;
constexpr qint64 kSpoolFileBytes = 5ll * 1024 * 1024;

long PeakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool Write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A page as the spool holds it: a scanned sheet, white with rows of dark
// strokes where the lines of text are.
QByteArray SpoolPage(int n) {
    constexpr int kRowBytes = 2480 * 3; // A4 at 300 dpi
    QByteArray bytes(kSpoolFileBytes, char(0xFF));
    quint32 state = 2463534242u + quint32(n);
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    char* data = bytes.data();
    for (qint64 row = 0; (row + 1) * kRowBytes <= bytes.size(); ++row) {
        if (row % 40 >= 12)
            continue;
        for (int stroke = int(next() % 60); stroke > 0; --stroke) {
            const qint64 x = next() % (kRowBytes - 40);
            const int length = 3 + int(next() % 30);
            for (int i = 0; i < length; ++i)
                data[row * kRowBytes + x + i] = char(next() % 90);
        }
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;

    // ---- Page files ----
    const QString pages = dir.filePath(QStringLiteral("pages"));
    for (int n = 0; n < kPageFiles; ++n)
        if (!Write(pagefiles::PageFilePath(pages, n),
                   tbtest::MakeEmf(0x00FF0000u >> (n % 3 * 8)))) {
            std::fprintf(stderr, "cannot write the page files\n");
            return 1;
        }
    QElapsedTimer timer;
    timer.start();
    int drawn = 0;
    const int listed = pagefiles::ListPageFiles(pages, [&drawn](pagefiles::TPageFile entry) {
        drawn += entry.drawn ? 1 : 0;
        return true;
    });
    const double listMs = double(timer.nsecsElapsed()) / 1e6;
    std::printf("page files listed and drawn: %d of %d drawn, %.0f ms, %.1f ms per page\n", drawn,
                listed, listMs, listMs / std::max(listed, 1));

    // ---- Diagnostic zip ----
    const QString base = dir.filePath(QStringLiteral("appdata"));
    for (int n = 0; n < kSpoolFiles; ++n)
        if (!Write(QStringLiteral("%1/Quillharbor/Spool/%2.dcm").arg(base).arg(n), SpoolPage(n))) {
            std::fprintf(stderr, "cannot write the spool files\n");
            return 1;
        }
    const diagnosticzip::TListing files = diagnosticzip::DiagnosticFiles(base);
    const double totalMb = double(kSpoolFiles * kSpoolFileBytes) / (1024.0 * 1024.0);
    const long baseline = PeakKb();
    timer.restart();
    const QString zipPath = dir.filePath(QStringLiteral("debug.zip"));
    const diagnosticzip::TOutcome outcome = diagnosticzip::WriteDiagnosticZip(zipPath, base, files);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!outcome.written) {
        std::fprintf(stderr, "zip not written: %s\n", qPrintable(outcome.error));
        return 1;
    }
    std::printf("zip of %d files, %.0f MB, streamed: %.2f s, %.0f MB/s, %.0f MB zip, peak memory "
                "+%ld MB\n",
                int(outcome.members.size()), totalMb, seconds, totalMb / seconds,
                double(QFileInfo(zipPath).size()) / (1024.0 * 1024.0),
                (PeakKb() - baseline) / 1024);
    return 0;
}
