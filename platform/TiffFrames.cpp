#include "platform/TiffFrames.h"

#include "platform/Log.h"

#include <QFile>
#include <algorithm>
#include <limits>
#include <memory>

#include <tiffio.h>

namespace platform {

namespace {

// What libtiff reports for one open file; its handlers are per file, so
// loads on several threads do not mix their messages.
struct Messages {
    QString lastError;
    int errors = 0;
};

int OnError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* messages = static_cast<Messages*>(user);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    messages->lastError = QString::fromLocal8Bit(text);
    ++messages->errors;
    LOG_MESSAGE("libtiff {}: {}", module ? module : "", text);
    return 1; // handled: nothing on stderr
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1; // unknown tags and the like: the pictures are still read
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

qint64 Add(qint64 a, qint64 b) {
    qint64 sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<qint64>::max() : sum;
}

// Bytes of the 32-bit picture libtiff decodes a page into.
qint64 RasterBytes(quint32 width, quint32 height) {
    qint64 bytes = 0;
    return __builtin_mul_overflow(qint64(width) * 4, qint64(height), &bytes)
               ? std::numeric_limits<qint64>::max()
               : bytes;
}

} // namespace

void DecodeTiffFile(const QString& path, FrameSink& sink) {
    LOG_METHOD();
    Messages messages;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) {
        sink.Abort(QStringLiteral("Out of memory."));
        return;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, nullptr);
    // Strips, tiles and tables are allocated at the sizes the file claims.
    const qint64 room = sink.Streaming() ? AvailableMemoryBytes() : sink.Remaining();
    const qint64 maxBlock = std::clamp<qint64>(room > 0 ? room : std::numeric_limits<qint64>::max(),
                                               qint64(64) << 20, qint64(4) << 30);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(maxBlock));

    const QByteArray file = QFile::encodeName(path);
    // "m": read, not mapped; a mapped file cut short by someone else while it
    // is read would end the program with SIGBUS.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpenExt(file.constData(), "rm", options.get()));
    if (!tif) {
        sink.Abort(QStringLiteral("The TIFF file cannot be read: %1").arg(messages.lastError));
        return;
    }

    // One pass over the directories for what all pages need together, so
    // that a file too large for the budget is refused before any decoding.
    qint64 needed = 0;
    qint64 largestRaster = 0;
    int pages = 0;
    do {
        quint32 width = 0, height = 0;
        TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
        if (!sink.AdmitPageSize(width, height))
            return;
        needed = Add(needed, FrameSink::FrameBytes(int(std::min<quint32>(width, INT_MAX)),
                                                   int(std::min<quint32>(height, INT_MAX))));
        largestRaster = std::max(largestRaster, RasterBytes(width, height));
        ++pages;
    } while (TIFFReadDirectory(tif.get()));
    // A directory chain that ends in a broken or looping link: the pages
    // before it are read, and the load is marked as failed at the end.
    const bool chainBroken = messages.errors > 0;
    const QString chainError = messages.lastError;
    LOG_VALUE("pages", pages);
    if (!sink.Admit(Add(needed, largestRaster)))
        return;
    if (!TIFFSetDirectory(tif.get(), 0)) {
        sink.Abort(QStringLiteral("The TIFF file cannot be read: %1").arg(messages.lastError));
        return;
    }

    for (int page = 0; page < pages; ++page) {
        if (page > 0 && !TIFFReadDirectory(tif.get())) {
            sink.Abort(QStringLiteral("Page %1 of the TIFF file cannot be read: %2")
                           .arg(page + 1)
                           .arg(messages.lastError));
            return;
        }
        quint32 width = 0, height = 0;
        TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
        const qint64 bytes = Add(RasterBytes(width, height),
                                 FrameSink::FrameBytes(int(std::min<quint32>(width, INT_MAX)),
                                                       int(std::min<quint32>(height, INT_MAX))));
        if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX) {
            sink.Abort(
                QStringLiteral("Page %1 of the TIFF file has no usable size.").arg(page + 1));
            return;
        }
        if ((room > 0 && bytes > room) || (!sink.Streaming() && bytes > sink.Remaining())) {
            sink.Abort(
                QStringLiteral("Not enough memory for page %1 of the TIFF file.").arg(page + 1));
            return;
        }
        quint16 extraSamples = 0;
        quint16* extraTypes = nullptr;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extraSamples, &extraTypes);
        // libtiff gives R, G, B, A bytes, alpha already multiplied in; rows
        // of exactly width * 4 bytes, as a 32-bit QImage has them.
        QImage raster(int(width), int(height),
                      extraSamples > 0 ? QImage::Format_RGBA8888_Premultiplied
                                       : QImage::Format_RGBX8888);
        if (raster.isNull()) {
            sink.Abort(QStringLiteral("Out of memory."));
            return;
        }
        const int errorsBefore = messages.errors;
        if (!TIFFReadRGBAImageOriented(tif.get(), width, height,
                                       reinterpret_cast<uint32_t*>(raster.bits()),
                                       ORIENTATION_TOPLEFT, 1) ||
            messages.errors > errorsBefore) {
            sink.Abort(QStringLiteral("Page %1 of the TIFF file cannot be read: %2")
                           .arg(page + 1)
                           .arg(messages.lastError));
            return;
        }
        if (!sink.Add(std::move(raster)))
            return;
    }
    if (chainBroken)
        sink.Abort(QStringLiteral("The TIFF file is damaged after page %1: %2")
                       .arg(pages)
                       .arg(chainError));
}

} // namespace platform
