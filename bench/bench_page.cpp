// Builds Secondary Capture pages of an A4 page at 300 dpi and compares the
// cost with a plain copy of the same pixel bytes, and the memory it takes
// with the size of one page image.
//
//   tallowbrook-bench-page [--pages N] [--format rgb888|rgb32|grey|mono]
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeader.h"
#include "dicom/SupportFunctionsPage.h"

#include <dcmtk/dcmdata/dcdatset.h>

#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

// A value in kB from /proc/self/status, as MB.
double StatusMB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtod(line.c_str() + n + 1, nullptr) / 1024.0;
    return -1;
}

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A page with some structure, written in its final format directly so that
// no temporary second image raises the high-water mark before the start.
QImage MakePage(QImage::Format format) {
    QImage page(kWidth, kHeight, format);
    if (format == QImage::Format_Mono)
        page.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    for (int y = 0; y < kHeight; ++y) {
        uchar* line = page.scanLine(y);
        for (qsizetype i = 0; i < page.bytesPerLine(); ++i)
            line[i] = uchar((i * 7 + y * 13) ^ (y >> 3));
    }
    return page;
}

} // namespace

int main(int argc, char** argv) {
    int pages = 10;
    std::string formatName = "rgb888";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pages" && i + 1 < argc)
            pages = std::atoi(argv[++i]);
        else if (arg == "--format" && i + 1 < argc)
            formatName = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--pages N] [--format rgb888|rgb32|grey|mono]\n",
                         argv[0]);
            return 2;
        }
    }
    if (pages < 1)
        pages = 1;
    // 24-bit RGB as a colour scan arrives; rgb32 is what Qt's image readers
    // give for imported files.
    QImage::Format format = QImage::Format_RGB888;
    if (formatName == "rgb32")
        format = QImage::Format_RGB32;
    else if (formatName == "grey")
        format = QImage::Format_Grayscale8;
    else if (formatName == "mono")
        format = QImage::Format_Mono;
    else if (formatName != "rgb888") {
        std::fprintf(stderr, "unknown format %s\n", formatName.c_str());
        return 2;
    }

    const QImage page = MakePage(format);
    const size_t pixelBytes = size_t(kWidth) * kHeight * 3;
    const double pageMB = double(pixelBytes) / (1024.0 * 1024.0);

    TSendParameters sp;
    sp.DataSetParameters.PatientName_0010_0010 = "Bench^Page";
    sp.DataSetParameters.PatientID_0010_0020 = "BENCH";
    auto header = PrepareHeader(sp);
    if (!header) {
        std::fprintf(stderr, "no header\n");
        return 1;
    }

    const double rssStart = StatusMB("VmRSS");
    const double hwmStart = StatusMB("VmHWM");
    std::printf("source: %d x %d %s, %.1f MiB; pixel data %.1f MiB per page\n", kWidth, kHeight,
                formatName.c_str(), double(page.sizeInBytes()) / (1024.0 * 1024.0), pageMB);
    std::printf("start: rss_mb=%.1f hwm_mb=%.1f\n", rssStart, hwmStart);

    // Builds page i and destroys it again; its time in ms, or -1 on failure.
    auto buildPage = [&](int i) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            TDcmDataSet ds(std::make_unique<DcmDataset>(header->DataSet()));
            std::string error;
            if (!CreateSCFile(i, ds, page, error)) {
                std::fprintf(stderr, "page %d: %s\n", i, error.c_str());
                return -1.0;
            }
        } // each page is gone before the next is built
        return MsSince(t0);
    };
    // The copy the page is compared with: the same number of bytes into a
    // newly allocated buffer, as every page gets one of its own.
    unsigned checksum = 0;
    auto copyOnce = [&](const uint8_t* source, int i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto* target = static_cast<uint8_t*>(std::malloc(pixelBytes));
        std::memcpy(target, source, pixelBytes);
        const double ms = MsSince(t0);
        checksum += target[size_t(i) * 4099 % pixelBytes];
        std::free(target);
        return ms;
    };

    // One page first, untimed: it pays for the allocator taking the first
    // page-sized block from the system, which the copies never see.
    if (buildPage(0) < 0)
        return 1;

    double total = 0, worst = 0, memcpyTotal = 0, peak = 0;
    auto addPage = [&](double ms) {
        total += ms;
        worst = std::max(worst, ms);
    };
    if (size_t(page.sizeInBytes()) >= pixelBytes) {
        // The page's own bits are the copy's source: pages and copies take
        // turns, so that both see the same load on the machine.
        for (int i = 0; i < pages; ++i) {
            const double ms = buildPage(i);
            if (ms < 0)
                return 1;
            addPage(ms);
            memcpyTotal += copyOnce(page.constBits(), i);
        }
        peak = StatusMB("VmHWM");
    } else {
        // The copy needs a source of its own: pages first, so that their
        // peak is taken before that buffer exists.
        for (int i = 0; i < pages; ++i) {
            const double ms = buildPage(i);
            if (ms < 0)
                return 1;
            addPage(ms);
        }
        peak = StatusMB("VmHWM");
        const std::vector<uint8_t> source(pixelBytes, 0x5A);
        for (int i = 0; i < pages; ++i)
            memcpyTotal += copyOnce(source.data(), i);
    }
    const double msPerPage = total / pages;
    const double memcpyMs = memcpyTotal / pages;
    std::printf("pages: %.2f ms per page, worst %.2f ms\n", msPerPage, worst);
    std::printf("memcpy: %.2f ms per %.1f MiB\n", memcpyMs, pageMB);
    std::printf("memory: start %.1f MiB, peak %.1f MiB (%.2f page images above start)\n", rssStart,
                peak, (peak - rssStart) / pageMB);
    std::printf("(checksum %u)\n", checksum);
    std::printf("page: width=%d height=%d pages=%d ms_per_page=%.2f memcpy_ms=%.2f ratio=%.2f "
                "peak_rss_mb=%.1f\n",
                kWidth, kHeight, pages, msPerPage, memcpyMs, msPerPage / memcpyMs, peak);
    return 0;
}
