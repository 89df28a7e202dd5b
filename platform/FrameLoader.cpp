#include "platform/FrameLoader.h"

#include "platform/DcxSplitter.h"
#include "platform/DicomFrames.h"
#include "platform/FrameSink.h"
#include "platform/Log.h"
#include "platform/VideoFrames.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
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

qint64 FrameSink::FrameBytes(int width, int height) {
    if (width <= 0 || height <= 0)
        return 0;
    const qint64 stride = (qint64(width) * 3 + 3) & ~qint64(3);
    return stride * height;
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
    const qint64 bytes = page.sizeInBytes();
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

void ReadWithQt(const QString& path, const QByteArray& format, FrameSink& sink) {
    LOG_METHOD();
    QImageReader reader(path, format);
    const qint64 remainingMb = sink.Remaining() >> 20;
    reader.setAllocationLimit(int(std::clamp<qint64>(remainingMb, 1, 1 << 20)));

    const int count = reader.imageCount();
    if (count > 1 && reader.size().isValid() &&
        !sink.Admit(qint64(count) *
                    FrameSink::FrameBytes(reader.size().width(), reader.size().height())))
        return;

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
    LOG_VALUE("frames read", read);
}

bool ReadWhole(const QString& path, FrameSink& sink, QByteArray& data) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        sink.Abort(file.errorString());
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
    if (ReadWhole(path, sink, data))
        DecodeStillImage(data, codec, sink);
}

void ReadDcx(const QString& path, FrameSink& sink) {
    LOG_METHOD();
    QByteArray data;
    if (!ReadWhole(path, sink, data))
        return;
    const DcxPages dcx = SplitDcx(data);
    if (!dcx.intact)
        sink.Abort(dcx.error);
    for (const QByteArray& page : dcx.pages) {
        if (sink.Stopped())
            break;
        DecodeStillImage(page, StillCodec::Pcx, sink);
    }
}

} // namespace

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
        {"bmp", "bmp"},  {"gif", "gif"},   {"jpg", "jpeg"}, {"jpeg", "jpeg"},
        {"png", "png"},  {"ico", "ico"},   {"cur", "cur"},  {"wbmp", "wbmp"},
        {"tif", "tiff"}, {"tiff", "tiff"}, {"pxm", "ppm"},
    };
    for (const QtFormat& f : kQtFormats) {
        if (ext == QLatin1String(f.extension)) {
            ReadWithQt(absolute, f.format, sink);
            return result;
        }
    }
    if (ext == QLatin1String("avi") || ext == QLatin1String("mpg") ||
        ext == QLatin1String("mpeg") || ext == QLatin1String("wmv")) {
        DecodeVideoFile(absolute, sink);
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
