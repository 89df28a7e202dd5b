#include "platform/FrameLoader.h"

#include "platform/CameraRawFrames.h"
#include "platform/DcxSplitter.h"
#include "platform/DicomFrames.h"
#include "platform/FrameSink.h"
#include "platform/HdPhotoFrames.h"
#include "platform/Log.h"
#include "platform/MetafileFrames.h"
#include "platform/TiffFrames.h"
#include "platform/VideoFrames.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <climits>
#include <cstring>
#include <limits>

namespace platform {

// ---- memory ----

qint64 AvailableMemoryBytes() {
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return 0;
    while (!meminfo.atEnd()) {
        const QByteArray line = meminfo.readLine();
        if (line.startsWith("MemAvailable:")) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() >= 2)
                return parts[1].toLongLong() * 1024; // kB
        }
    }
    return 0;
}

qint64 FrameSink::FrameBytes(int width, int height, qint64 frames) {
    if (width <= 0 || height <= 0 || frames <= 0)
        return 0;
    const qint64 stride = (qint64(width) * 3 + 3) & ~qint64(3);
    qint64 frame = 0;
    qint64 all = 0;
    if (__builtin_mul_overflow(stride, qint64(height), &frame) ||
        __builtin_add_overflow(frame, kFrameOverheadBytes, &frame) ||
        __builtin_mul_overflow(frame, frames, &all))
        return std::numeric_limits<qint64>::max();
    return all;
}

FrameSink::FrameSink(const LoadOptions& options, LoadResult& result)
    : options_(options), result_(result) {
    if (options.memoryLimitBytes > 0) {
        limit_ = options.memoryLimitBytes;
    } else {
        const qint64 available = AvailableMemoryBytes();
        // Room is left for the program itself and for the copies a page goes
        // through on its way to the archive.
        limit_ = available > 0 ? available / 4 * 3 : std::numeric_limits<qint64>::max();
    }
}

qint64 FrameSink::Remaining() const {
    return Streaming() ? std::numeric_limits<qint64>::max() : limit_ - used_;
}

qint64 FrameSink::MaxPixels() const {
    constexpr qint64 kAlwaysAllowedPixels = qint64(1) << 24;
    qint64 room = Remaining();
    if (Streaming()) {
        const qint64 available = AvailableMemoryBytes();
        room = available > 0 ? available : room;
    }
    return std::clamp<qint64>(room / 3, kAlwaysAllowedPixels, kMaxPagePixels);
}

bool FrameSink::AdmitPageSize(qint64 width, qint64 height) {
    qint64 pixels = 0;
    if (width <= 0 || height <= 0 ||
        (!__builtin_mul_overflow(width, height, &pixels) && pixels <= kMaxPagePixels))
        return true; // no size: each reader judges that itself
    const auto side = [](qint64 v) { return int(std::min<qint64>(v, INT_MAX)); };
    LOG_MESSAGE("picture of {} x {} pixels refused", width, height);
    if (!result_.aborted)
        result_.tooLarge = QSize(side(width), side(height));
    Abort(QStringLiteral("The picture is %1 x %2 pixels, more than the %3 million a page may have.")
              .arg(width)
              .arg(height)
              .arg(kMaxPagePixels / 1000000));
    stopped_ = true;
    return false;
}

void FrameSink::Abort(const QString& error) {
    if (!result_.aborted)
        result_.error = error;
    result_.aborted = true;
}

bool FrameSink::Admit(qint64 bytesNeeded) {
    if (Streaming() || bytesNeeded <= Remaining())
        return true;
    LOG_MESSAGE("frames need {} bytes, {} available", bytesNeeded, Remaining());
    if (options_.confirmLargeLoad && options_.confirmLargeLoad(bytesNeeded, Remaining()))
        return true;
    Abort(QStringLiteral("The file needs %1 MB of memory for its frames; %2 MB are available.")
              .arg(bytesNeeded >> 20)
              .arg(Remaining() >> 20));
    stopped_ = true;
    return false;
}

bool FrameSink::Add(QImage frame) {
    if (stopped_)
        return false;
    // Every reader checks the size before it decodes; this is the last word
    // for a decoder that announced none.
    if (!AdmitPageSize(frame.width(), frame.height()))
        return false;
    if (!Streaming() && frame.format() != QImage::Format_RGB888 && !frame.isNull()) {
        // The decoded frame is still held while its page is made.
        const qint64 peak = used_ + frame.sizeInBytes() + FrameBytes(frame.width(), frame.height());
        if (peak > limit_) {
            Abort(QStringLiteral("Not enough memory for all frames; %1 frames were loaded.")
                      .arg(result_.frames.size()));
            stopped_ = true;
            return false;
        }
    }
    QImage page = ToPage(std::move(frame));
    if (page.isNull()) {
        Abort(QStringLiteral("Out of memory while converting a frame."));
        stopped_ = true;
        return false;
    }
    if (Streaming()) {
        ++added_;
        if (!options_.onFrame(std::move(page))) {
            stopped_ = true;
            return false;
        }
        return true;
    }
    const qint64 bytes = page.sizeInBytes() + kFrameOverheadBytes;
    if (used_ + bytes > limit_) {
        Abort(QStringLiteral("Not enough memory for all frames; %1 frames were loaded.")
                  .arg(result_.frames.size()));
        stopped_ = true;
        return false;
    }
    used_ += bytes;
    ++added_;
    result_.frames.push_back(std::move(page));
    return true;
}

QImage ToPage(QImage frame) {
    if (frame.isNull() || frame.format() == QImage::Format_RGB888)
        return frame;
    if (!frame.hasAlphaChannel())
        return frame.convertToFormat(QImage::Format_RGB888);
    // Converting straight away would keep whatever colour lies under a
    // transparent pixel, often black.
    const QImage argb = frame.convertToFormat(QImage::Format_ARGB32);
    QImage page(argb.size(), QImage::Format_RGB888);
    if (argb.isNull() || page.isNull())
        return {};
    for (int y = 0; y < argb.height(); ++y) {
        const QRgb* in = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        uchar* out = page.scanLine(y);
        for (int x = 0; x < argb.width(); ++x) {
            const int a = qAlpha(in[x]);
            const int white = 255 * (255 - a);
            out[3 * x] = uchar((qRed(in[x]) * a + white + 127) / 255);
            out[3 * x + 1] = uchar((qGreen(in[x]) * a + white + 127) / 255);
            out[3 * x + 2] = uchar((qBlue(in[x]) * a + white + 127) / 255);
        }
    }
    return page;
}

// ---- readers ----

namespace {

// Qt's JPEG, GIF and BMP readers fill a picture that the file's end cuts
// short with grey or leave it half drawn, and report success; so the file's
// structure is walked to see where it ends.
struct Completeness {
    bool cut = false;    // the file ends inside a picture
    int wholeImages = 0; // pictures before the cut
};

quint32 Le32(const uchar* p) {
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}
quint16 Le16(const uchar* p) {
    return quint16(p[0] | p[1] << 8);
}

Completeness CheckJpeg(const uchar* d, qsizetype n) {
    Completeness c;
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return c;
    qsizetype at = 2;
    for (;;) {
        while (at < n && d[at] != 0xFF)
            ++at;
        while (at < n && d[at] == 0xFF)
            ++at;
        if (at >= n) {
            c.cut = true; // no end-of-image marker
            return c;
        }
        const uchar marker = d[at++];
        if (marker == 0xD9) {
            c.wholeImages = 1;
            return c;
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // markers without a length
        if (at + 2 > n) {
            c.cut = true;
            return c;
        }
        const qsizetype length = qsizetype(d[at]) << 8 | d[at + 1];
        if (length < 2)
            return c; // damaged in a way the reader judges itself
        at += length;
        if (at > n) {
            c.cut = true;
            return c;
        }
        if (marker == 0xDA) {
            // The coded data runs to the next marker that is neither a
            // stuffed zero nor a restart.
            for (;; ++at) {
                if (at + 1 >= n) {
                    c.cut = true;
                    return c;
                }
                const uchar next = d[at + 1];
                if (d[at] == 0xFF && next != 0x00 && next != 0xFF &&
                    !(next >= 0xD0 && next <= 0xD7))
                    break;
            }
        }
    }
}

Completeness CheckGif(const uchar* d, qsizetype n) {
    Completeness c;
    if (n < 13 || std::memcmp(d, "GIF", 3) != 0)
        return c;
    qsizetype at = 13;
    if (d[10] & 0x80)
        at += qsizetype(3) << ((d[10] & 7) + 1);
    // False when the file ends inside the data sub-blocks.
    const auto skipSubBlocks = [&] {
        for (;;) {
            if (at >= n)
                return false;
            const uchar size = d[at++];
            if (size == 0)
                return true;
            at += size;
        }
    };
    for (;;) {
        // Ending between blocks, without the trailer, the file may have
        // lost whole pictures after the cut: nothing in a GIF counts them.
        if (at >= n) {
            c.cut = true;
            return c;
        }
        switch (d[at]) {
        case 0x21: // extension
            at += 2;
            if (!skipSubBlocks()) {
                c.cut = true;
                return c;
            }
            break;
        case 0x2C: { // image
            if (at + 10 > n) {
                c.cut = true;
                return c;
            }
            const uchar flags = d[at + 9];
            at += 10;
            if (flags & 0x80)
                at += qsizetype(3) << ((flags & 7) + 1);
            ++at; // LZW minimum code size
            if (!skipSubBlocks()) {
                c.cut = true;
                return c;
            }
            ++c.wholeImages;
            break;
        }
        default: // the trailer, or bytes no reader goes past either
            return c;
        }
    }
}

Completeness CheckBmp(const uchar* d, qsizetype n) {
    Completeness c;
    if (n < 26 || d[0] != 'B' || d[1] != 'M')
        return c;
    const qint64 offset = Le32(d + 10);
    const quint32 header = Le32(d + 14);
    qint64 width = 0;
    qint64 height = 0;
    int bits = 0;
    if (header == 12) {
        width = Le16(d + 18);
        height = Le16(d + 20);
        bits = Le16(d + 24);
    } else if (header >= 40 && n >= 34) {
        width = qint32(Le32(d + 18));
        height = qint32(Le32(d + 22));
        bits = Le16(d + 28);
        const quint32 compression = Le32(d + 30);
        if (compression != 0 && compression != 3 && compression != 6)
            return c; // run-length data has no size to check
    } else {
        return c;
    }
    const qint64 rowBytes = (qAbs(width) * bits + 31) / 32 * 4;
    c.cut = offset > n || (rowBytes > 0 && qAbs(height) > (n - offset) / rowBytes);
    c.wholeImages = c.cut ? 0 : 1;
    return c;
}

quint32 Be32(const uchar* p) {
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

// libpng allocates a text or profile chunk at the length its header claims
// before reading it (Qt lifts the library's own cap), so a few hundred bytes
// can ask for 2 GB. No chunk can be longer than what is left of the file.
Completeness CheckPng(const uchar* d, qsizetype n) {
    Completeness c;
    if (n < 8 || std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) != 0)
        return c;
    for (qsizetype at = 8; at + 8 <= n;) {
        const qint64 length = Be32(d + at);
        const bool ancillary = d[at + 4] & 0x20;
        if (length > n - at - 8) {
            c.cut = ancillary; // a cut-off picture the reader judges itself
            return c;
        }
        if (std::memcmp(d + at + 4, "IEND", 4) == 0)
            return c;
        at += 12 + length;
    }
    return c;
}

Completeness CheckCompleteness(const QString& path, const QByteArray& format) {
    Completeness (*check)(const uchar*, qsizetype) = nullptr;
    if (format == "jpeg")
        check = CheckJpeg;
    else if (format == "gif")
        check = CheckGif;
    else if (format == "bmp")
        check = CheckBmp;
    else if (format == "png")
        check = CheckPng;
    QFile file(path);
    if (!check || !file.open(QIODevice::ReadOnly) || file.size() == 0)
        return {};
    const uchar* data = file.map(0, file.size());
    return data ? check(data, file.size()) : Completeness{};
}

void ReadWithQt(const QString& path, const QByteArray& format, FrameSink& sink) {
    LOG_METHOD();
    const Completeness completeness = CheckCompleteness(path, format);
    if (completeness.cut && completeness.wholeImages == 0) {
        sink.Abort(QStringLiteral("The file is cut off before its first picture ends."));
        return;
    }
    QImageReader reader(path, format);
    // Qt's own limit on one picture, in MB: a page at the pixel limit in the
    // widest form a reader decodes into (16-bit samples with alpha), or less
    // when the budget is smaller.
    const qint64 remainingMb = sink.Remaining() >> 20;
    reader.setAllocationLimit(
        int(std::clamp<qint64>(remainingMb, 1, ((kMaxPagePixels * 8) >> 20) + 1)));

    if (reader.size().isValid() &&
        !sink.AdmitPageSize(reader.size().width(), reader.size().height()))
        return;
    const int count = completeness.cut ? completeness.wholeImages : reader.imageCount();
    if (reader.size().isValid()) {
        // The pages, and the picture in the reader's own format that the
        // last page is made from.
        const QSize size = reader.size();
        const qint64 pages = FrameSink::FrameBytes(size.width(), size.height(), std::max(count, 1));
        const qint64 decoded =
            reader.imageFormat() == QImage::Format_RGB888
                ? 0
                : qint64(size.width()) * size.height() *
                      std::max<int>(1, QImage::toPixelFormat(reader.imageFormat()).bitsPerPixel()) /
                      8;
        qint64 needed = 0;
        if (__builtin_add_overflow(pages, decoded, &needed))
            needed = std::numeric_limits<qint64>::max();
        if (!sink.Admit(needed))
            return;
    }

    // Some handlers do not move on by themselves and would hand out the same
    // page forever: stop when the page number does not advance, and after the
    // announced number of pages.
    int read = 0;
    int lastNumber = 0;
    for (;;) {
        if (count > 0 && read >= count)
            break;
        const int number = reader.currentImageNumber();
        if (read > 0 && number == lastNumber)
            break;
        QImage image;
        if (!reader.read(&image)) {
            if (read == 0 || read < count)
                sink.Abort(reader.errorString());
            break;
        }
        lastNumber = number;
        ++read;
        if (!sink.Add(std::move(image)))
            break;
        if (!reader.jumpToNextImage() && !reader.canRead())
            break;
    }
    if (completeness.cut) {
        sink.Abort(QStringLiteral("The file is cut off; %1 pictures were whole.").arg(read));
    } else if (!sink.Stopped() && read < std::max(count, completeness.wholeImages)) {
        // Qt's readers end a file quietly where a picture's data goes wrong.
        sink.Abort(QStringLiteral("Only %1 of the file's %2 pictures could be read.")
                       .arg(read)
                       .arg(std::max(count, completeness.wholeImages)));
    }
    LOG_VALUE("frames read", read);
}

bool ReadWhole(const QString& path, FrameSink& sink, QByteArray& data, qint64 maxBytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        sink.Abort(file.errorString());
        return false;
    }
    // Checked before anything is read: the file may be sparse, taking no
    // disk space for its gigabytes.
    if (file.size() > maxBytes) {
        sink.Abort(QStringLiteral("The file is larger than %1 MB, more than can be decoded.")
                       .arg(maxBytes >> 20));
        return false;
    }
    if (file.size() > sink.Remaining()) {
        sink.Abort(QStringLiteral("The file is larger than the memory available."));
        return false;
    }
    data = file.readAll();
    if (data.size() != file.size()) {
        sink.Abort(QStringLiteral("The file could not be read whole."));
        return false;
    }
    return true;
}

void ReadStill(const QString& path, StillCodec codec, FrameSink& sink) {
    QByteArray data;
    if (ReadWhole(path, sink, data, kMaxStillImageBytes))
        DecodeStillImage(data, codec, sink);
}

// Metafiles are parsed whole in memory by their libraries; larger ones are
// not drawings a page is made of.
constexpr qint64 kMaxMetafileBytes = qint64(256) << 20;

void ReadMetafile(const QString& path, Metafile kind, FrameSink& sink) {
    QByteArray data;
    if (ReadWhole(path, sink, data, kMaxMetafileBytes))
        DecodeMetafile(data, kind, sink);
}

void ReadHdPhoto(const QString& path, FrameSink& sink) {
    QByteArray data;
    if (ReadWhole(path, sink, data, kMaxStillImageBytes))
        DecodeHdPhoto(data, sink);
}

void ReadCameraRaw(const QString& path, FrameSink& sink) {
    QByteArray data;
    if (ReadWhole(path, sink, data, kMaxStillImageBytes))
        DecodeCameraRaw(data, sink);
}

void ReadDcx(const QString& path, FrameSink& sink) {
    LOG_METHOD();
    QByteArray data;
    // A page cannot be larger than the file.
    if (!ReadWhole(path, sink, data, kMaxStillImageBytes))
        return;
    const DcxPages dcx = SplitDcx(data);
    if (!dcx.intact)
        sink.Abort(dcx.error);
    for (const QByteArray& page : dcx.pages) {
        const int before = sink.Added();
        DecodeStillImage(page, StillCodec::Pcx, sink);
        // The pages after a broken one are not tried: the load ends where the
        // file stops being readable, as with every other format.
        if (sink.Stopped() || sink.Added() == before)
            break;
    }
}

} // namespace

bool IsVideoFile(const QString& path) {
    const QString ext = QFileInfo(path).suffix().toLower();
    return ext == QLatin1String("avi") || ext == QLatin1String("mpg") ||
           ext == QLatin1String("mpeg") || ext == QLatin1String("wmv");
}

LoadResult LoadFrames(const QString& path, const LoadOptions& options) {
    LOG_METHOD();
    LOG_VALUE("file", path.toStdString());
    LoadResult result;
    FrameSink sink(options, result);
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        sink.Abort(QStringLiteral("The file cannot be opened."));
        return result;
    }
    const QString ext = info.suffix().toLower();
    const QString absolute = info.absoluteFilePath();

    struct QtFormat {
        const char* extension;
        const char* format;
    };
    static const QtFormat kQtFormats[] = {
        {"bmp", "bmp"}, {"gif", "gif"}, {"jpg", "jpeg"},  {"jpeg", "jpeg"}, {"png", "png"},
        {"ico", "ico"}, {"cur", "cur"}, {"wbmp", "wbmp"}, {"pxm", "ppm"},
    };
    for (const QtFormat& f : kQtFormats) {
        if (ext == QLatin1String(f.extension)) {
            ReadWithQt(absolute, f.format, sink);
            return result;
        }
    }
    if (IsVideoFile(absolute)) {
        DecodeVideoFile(absolute, sink);
    } else if (ext == QLatin1String("tif") || ext == QLatin1String("tiff")) {
        DecodeTiffFile(absolute, sink);
    } else if (ext == QLatin1String("pcx")) {
        ReadStill(absolute, StillCodec::Pcx, sink);
    } else if (ext == QLatin1String("tga")) {
        // Qt reads only uncompressed Targa images; FFmpeg reads them all.
        ReadStill(absolute, StillCodec::Targa, sink);
    } else if (ext == QLatin1String("psd")) {
        ReadStill(absolute, StillCodec::Psd, sink);
    } else if (ext == QLatin1String("jp2") || ext == QLatin1String("j2k")) {
        ReadStill(absolute, StillCodec::Jpeg2000, sink);
    } else if (ext == QLatin1String("dcx")) {
        ReadDcx(absolute, sink);
    } else if (ext == QLatin1String("emf")) {
        ReadMetafile(absolute, Metafile::Enhanced, sink);
    } else if (ext == QLatin1String("wmf")) {
        ReadMetafile(absolute, Metafile::Windows, sink);
    } else if (ext == QLatin1String("crw")) {
        ReadCameraRaw(absolute, sink);
    } else if (ext == QLatin1String("wdp")) {
        ReadHdPhoto(absolute, sink);
    } else if (ext == QLatin1String("dcm")) {
        DecodeDicomFile(absolute, sink);
    } else {
        sink.Abort(QStringLiteral("Files of type \"%1\" cannot be read.").arg(ext));
    }
    if (!result.aborted && sink.Added() == 0)
        sink.Abort(QStringLiteral("The file holds no frame that could be read."));
    LOG_VALUE("frames", result.frames.size());
    return result;
}

} // namespace platform
