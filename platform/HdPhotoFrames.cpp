#include "platform/HdPhotoFrames.h"

#include "platform/IsolatedDecode.h"
#include "platform/Log.h"

#include <string>

// jxrlib's headers need these (its pkg-config file gives them to C users).
#ifndef __ANSI__
#define __ANSI__
#endif
#ifndef DISABLE_PERF_MEASUREMENT
#define DISABLE_PERF_MEASUREMENT
#endif
#include <JXRGlue.h>

namespace platform {

namespace {

struct Parts {
    WMPStream* stream = nullptr;
    PKImageDecode* decoder = nullptr;
    PKFormatConverter* converter = nullptr;
    ~Parts() {
        if (converter)
            converter->Release(&converter);
        if (decoder)
            decoder->Release(&decoder);
        if (stream)
            stream->Close(&stream);
    }
};

quint32 Le32(const uchar* p) {
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}
quint16 Le16(const uchar* p) {
    return quint16(p[0] | p[1] << 8);
}

// jxrlib decodes a cut-off file without a complaint, making up what is
// missing, and reads its directory wherever the offsets point. The
// container (a TIFF-like directory) is checked first: the directory and the
// coded picture and alpha plane it points to lie inside the file.
QString CheckContainer(const QByteArray& data) {
    const auto* d = reinterpret_cast<const uchar*>(data.constData());
    const qint64 n = data.size();
    if (n < 8 || d[0] != 'I' || d[1] != 'I' || d[2] != 0xBC)
        return QStringLiteral("The file is not an HD Photo image.");
    const qint64 directory = Le32(d + 4);
    if (directory < 8 || directory + 2 > n)
        return QStringLiteral("The HD Photo image is cut off.");
    const int entries = Le16(d + directory);
    if (directory + 2 + qint64(entries) * 12 > n)
        return QStringLiteral("The HD Photo image is cut off.");
    qint64 values[4] = {-1, -1, 0, 0}; // picture offset, size; alpha offset, size
    for (int i = 0; i < entries; ++i) {
        const uchar* e = d + directory + 2 + qint64(i) * 12;
        const quint16 tag = Le16(e);
        if (tag < 0xBCC0 || tag > 0xBCC3)
            continue;
        values[tag - 0xBCC0] = Le16(e + 2) == 3 ? Le16(e + 8) : Le32(e + 8);
    }
    if (values[0] < 0 || values[1] <= 0)
        return QStringLiteral("The HD Photo image holds no picture.");
    if (values[0] + values[1] > n || values[2] + values[3] > n)
        return QStringLiteral("The HD Photo image is cut off.");
    return {};
}

// Runs in the decoder child: no Qt here.
bool DecodeInChild(const QByteArray& data, qint64 maxPixels, std::string& out) {
    Parts parts;
    // The memory stream only reads, whatever its signature says.
    if (Failed(CreateWS_Memory(&parts.stream, const_cast<char*>(data.constData()),
                               std::size_t(data.size()))) ||
        Failed(PKImageDecode_Create_WMP(&parts.decoder))) {
        out = "Out of memory.";
        return false;
    }
    if (Failed(parts.decoder->Initialize(parts.decoder, parts.stream))) {
        out = "The file is not a readable HD Photo image.";
        return false;
    }
    I32 width = 0, height = 0;
    parts.decoder->GetSize(parts.decoder, &width, &height);
    if (width <= 0 || height <= 0 || qint64(width) * height > maxPixels) {
        out = "The image's size of " + std::to_string(width) + " x " + std::to_string(height) +
              " pixels is not usable.";
        return false;
    }
    if (Failed(PKCodecFactory_CreateFormatConverter(&parts.converter)) ||
        Failed(parts.converter->Initialize(parts.converter, parts.decoder, nullptr,
                                           GUID_PKPixelFormat24bppRGB))) {
        out = "The image's pixel format cannot be converted to RGB.";
        return false;
    }
    const std::size_t row = std::size_t(width) * 3;
    AppendRgbHeader(out, width, height);
    out.resize(8 + row * std::size_t(height));
    const PKRect all = {0, 0, width, height};
    if (Failed(parts.converter->Copy(parts.converter, &all, reinterpret_cast<U8*>(out.data() + 8),
                                     U32(row)))) {
        out = "The HD Photo image is damaged or cut off.";
        return false;
    }
    return true;
}

} // namespace

void DecodeHdPhoto(const QByteArray& data, FrameSink& sink) {
    LOG_METHOD();
    if (const QString error = CheckContainer(data); !error.isEmpty()) {
        sink.Abort(error);
        return;
    }
    // jxrlib reads its coded data unchecked: a damaged file can crash it.
    DecodePictureIsolated(
        [&](qint64 maxPixels, std::string& out) { return DecodeInChild(data, maxPixels, out); },
        sink);
}

} // namespace platform
