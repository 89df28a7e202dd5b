#include "platform/MetafileFrames.h"

#include "platform/IsolatedDecode.h"
#include "platform/Log.h"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <emf2svg.h>
#include <libwmf/api.h>
#include <libwmf/svg.h>

namespace platform {

namespace {

quint32 Le32(const uchar* p) {
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}
quint16 Le16(const uchar* p) {
    return quint16(p[0] | p[1] << 8);
}

// Draws the SVG onto a white page of that size.
void RenderSvg(const QByteArray& svg, QSize size, FrameSink& sink) {
    if (size.width() <= 0 || size.height() <= 0 ||
        qint64(size.width()) * size.height() > sink.MaxPixels()) {
        sink.Abort(QStringLiteral("The picture's size of %1 x %2 pixels is not usable.")
                       .arg(size.width())
                       .arg(size.height()));
        return;
    }
    // The page, and the 32-bit picture it is drawn on.
    if (!sink.Admit(FrameSink::FrameBytes(size.width(), size.height()) +
                    qint64(size.width()) * size.height() * 4))
        return;
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) {
        sink.Abort(QStringLiteral("The picture cannot be drawn."));
        return;
    }
    QImage picture(size, QImage::Format_RGB32);
    if (picture.isNull()) {
        sink.Abort(QStringLiteral("Out of memory."));
        return;
    }
    picture.fill(Qt::white);
    {
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    sink.Add(std::move(picture));
}

// ---- EMF ----

constexpr quint32 kEmrHeader = 1;
constexpr quint32 kEmrEof = 14;

// The picture frame of an EMF, in pixels at the rendering resolution, or an
// error.
QString CheckEmf(const QByteArray& data, QSize* size) {
    const auto* d = reinterpret_cast<const uchar*>(data.constData());
    const qsizetype n = data.size();
    if (n < 88 || Le32(d) != kEmrHeader || Le32(d + 40) != 0x464D4520) // " EMF"
        return QStringLiteral("The file is not an enhanced metafile.");
    // Every record lies inside the file, and the last one ends it.
    bool ended = false;
    for (qsizetype at = 0; at < n;) {
        if (n - at < 8)
            return QStringLiteral("The metafile is cut off.");
        const quint32 type = Le32(d + at);
        const quint32 length = Le32(d + at + 4);
        if (length < 8 || length % 4 != 0 || length > n - at)
            return QStringLiteral("The metafile is cut off or damaged.");
        at += length;
        if (type == kEmrEof) {
            ended = true;
            break;
        }
    }
    if (!ended)
        return QStringLiteral("The metafile is cut off: its end record is missing.");
    // rclFrame: the picture's extent in hundredths of a millimetre.
    const auto signedAt = [&](int offset) { return qint64(qint32(Le32(d + offset))); };
    const qint64 frameWidth = signedAt(32) - signedAt(24);
    const qint64 frameHeight = signedAt(36) - signedAt(28);
    const double scale = kMetafileDpi / 2540.0;
    const double w = std::round(double(frameWidth) * scale);
    const double h = std::round(double(frameHeight) * scale);
    if (!(w >= 1 && h >= 1 && w <= INT_MAX && h <= INT_MAX))
        return QStringLiteral("The metafile's picture frame is not usable.");
    *size = QSize(int(w), int(h));
    return {};
}

// Runs in the decoder child: no Qt here.
bool EmfToSvgInChild(const QByteArray& data, std::string& out) {
    generatorOptions options{};
    char nameSpace[] = "svg";
    options.nameSpace = nameSpace;
    options.svgDelimiter = true;
    options.emfplus = true;
    char* svg = nullptr;
    std::size_t length = 0;
    // The library takes the bytes as writable but only reads them.
    const int ok = emf2svg(const_cast<char*>(data.constData()), std::size_t(data.size()), &svg,
                           &length, &options);
    if (!ok || !svg || length == 0) {
        std::free(svg);
        out = "The metafile cannot be converted.";
        return false;
    }
    out.assign(svg, length);
    std::free(svg);
    return true;
}

// The SVG a metafile converts to may be many times the file's size.
qint64 MaxSvgBytes(const QByteArray& data) {
    return std::clamp<qint64>(qint64(data.size()) * 64, qint64(64) << 20, qint64(1) << 30);
}

// Metafile converters read records from offsets and counts in the file and
// are not hardened against damaged ones; they run in a child process.
IsolatedResult Convert(const std::function<bool(std::string&)>& work, const QByteArray& data,
                       const FrameSink& sink) {
    return RunIsolated(work, sink.MaxPixels() * 4 + MaxSvgBytes(data) * 4 + (qint64(256) << 20),
                       MaxSvgBytes(data), kIsolatedDecodeTimeoutMs);
}

void DecodeEmf(const QByteArray& data, FrameSink& sink) {
    QSize size;
    if (const QString error = CheckEmf(data, &size); !error.isEmpty()) {
        sink.Abort(error);
        return;
    }
    LOG_VALUE("pixels", size.width() * qint64(size.height()));
    if (!sink.AdmitPageSize(size.width(), size.height()))
        return;
    if (qint64(size.width()) * size.height() > sink.MaxPixels()) {
        sink.Abort(QStringLiteral("The metafile's picture of %1 x %2 pixels is too large.")
                       .arg(size.width())
                       .arg(size.height()));
        return;
    }
    const IsolatedResult svg =
        Convert([&](std::string& out) { return EmfToSvgInChild(data, out); }, data, sink);
    if (!svg.ok) {
        sink.Abort(svg.error);
        return;
    }
    RenderSvg(svg.output, size, sink);
}

// ---- WMF ----

constexpr quint32 kPlaceableKey = 0x9AC6CDD7;

// The picture's extent from a placeable file's header, in the points (1/72
// inch) libwmf lays the picture out in; false without such a header.
bool PlaceableBox(const QByteArray& data, wmfD_Rect* box) {
    const auto* d = reinterpret_cast<const uchar*>(data.constData());
    if (data.size() < 22 || Le32(d) != kPlaceableKey)
        return false;
    const int inch = Le16(d + 14);
    if (inch <= 0)
        return false;
    const auto points = [&](int offset) { return float(qint16(Le16(d + offset))) * 72.0f / inch; };
    box->TL.x = points(6);
    box->TL.y = points(8);
    box->BR.x = points(10);
    box->BR.y = points(12);
    return box->BR.x > box->TL.x && box->BR.y > box->TL.y;
}

QString CheckWmf(const QByteArray& data) {
    const auto* d = reinterpret_cast<const uchar*>(data.constData());
    const qsizetype n = data.size();
    qsizetype at = 0;
    if (n >= 22 && Le32(d) == kPlaceableKey)
        at = 22;
    if (n - at < 18 || (Le16(d + at) != 1 && Le16(d + at) != 2) || Le16(d + at + 2) != 9)
        return QStringLiteral("The file is not a Windows metafile.");
    at += 18;
    // Records: a size in 16-bit words (itself included), a function; the
    // last one, of function 0, ends the file.
    for (;;) {
        if (n - at < 6)
            return QStringLiteral("The metafile is cut off: its end record is missing.");
        const qint64 bytes = qint64(Le32(d + at)) * 2;
        const quint16 function = Le16(d + at + 4);
        if (bytes < 6 || bytes > n - at)
            return QStringLiteral("The metafile is cut off or damaged.");
        if (function == 0)
            return {};
        at += bytes;
    }
}

struct WmfApi {
    wmfAPI* api = nullptr;
    ~WmfApi() {
        if (api)
            wmf_api_destroy(api);
    }
};

// Runs in the decoder child: no Qt here. Hands back the picture's size
// (two 32-bit numbers), then the SVG.
bool WmfToSvgInChild(const QByteArray& data, qint64 maxPixels, std::string& out) {
    wmfAPI_Options options{};
    options.function = wmf_svg_function;
    const unsigned long flags =
        WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
    WmfApi wmf;
    if (wmf_api_create(&wmf.api, flags, &options) != wmf_E_None) {
        out = "The metafile reader cannot be started.";
        return false;
    }
    // libwmf reads from the buffer only.
    // The child's pages are its own copies: whatever the library does to the
    // buffer stays in the child.
    auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(data.constData()));
    if (wmf_mem_open(wmf.api, bytes, long(data.size())) != wmf_E_None) {
        out = "The metafile cannot be read.";
        return false;
    }
    wmfD_Rect bbox{};
    unsigned int width = 0, height = 0;
    wmf_error_t status = wmf_scan(wmf.api, 0, &bbox);
    if (status == wmf_E_None)
        status = wmf_display_size(wmf.api, &width, &height, kMetafileDpi, kMetafileDpi);
    if (status == wmf_E_InsMem) {
        out = kNeedsMoreMemory;
        return false;
    }
    if (status != wmf_E_None) {
        // Without fonts (fonts-urw-base35) libwmf cannot lay out anything.
        out = "The metafile is damaged, or no fonts for it are installed (error " +
              std::to_string(int(status)) + ").";
        return false;
    }
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) {
        out = "The metafile's picture of " + std::to_string(width) + " x " +
              std::to_string(height) + " pixels is not usable.";
        return false;
    }
    const qint32 size[2] = {qint32(width), qint32(height)};
    out.assign(reinterpret_cast<const char*>(size), sizeof size);
    // Too large to be drawn: the size alone goes back, for the parent to
    // refuse the picture by it.
    if (qint64(width) * height > maxPixels)
        return true;
    // The scan gives the extent of what is drawn; a placeable file says
    // where its picture lies, blank margins included.
    PlaceableBox(data, &bbox);
    wmf_svg_t* svg = WMF_SVG_GetData(wmf.api);
    svg->out = wmf_stream_create(wmf.api, nullptr);
    svg->bbox = bbox;
    svg->width = width;
    svg->height = height;
    char description[] = "page";
    svg->Description = description;
    const wmf_error_t played = wmf_play(wmf.api, 0, &bbox);
    char* text = nullptr;
    unsigned long length = 0;
    wmf_stream_destroy(wmf.api, svg->out, &text, &length);
    svg->out = nullptr;
    if (played == wmf_E_InsMem) {
        out = kNeedsMoreMemory;
        return false;
    }
    if (played != wmf_E_None || !text || length == 0) {
        out = "The metafile is damaged.";
        return false;
    }
    out.append(text, length);
    return true;
}

void DecodeWmf(const QByteArray& data, FrameSink& sink) {
    if (const QString error = CheckWmf(data); !error.isEmpty()) {
        sink.Abort(error);
        return;
    }
    const qint64 maxPixels = sink.MaxPixels();
    IsolatedResult svg = Convert(
        [&](std::string& out) { return WmfToSvgInChild(data, maxPixels, out); }, data, sink);
    if (!svg.ok) {
        sink.Abort(svg.error);
        return;
    }
    qint32 size[2] = {0, 0};
    if (svg.output.size() >= qsizetype(sizeof size))
        std::memcpy(size, svg.output.constData(), sizeof size);
    LOG_VALUE("pixels", qint64(size[0]) * size[1]);
    if (!sink.AdmitPageSize(size[0], size[1]))
        return;
    // Dropping the front of a byte array moves its start, not the text.
    svg.output.remove(0, sizeof size);
    RenderSvg(svg.output, QSize(size[0], size[1]), sink);
}

} // namespace

void DecodeMetafile(const QByteArray& data, Metafile kind, FrameSink& sink) {
    LOG_METHOD();
    if (kind == Metafile::Enhanced)
        DecodeEmf(data, sink);
    else
        DecodeWmf(data, sink);
}

} // namespace platform
