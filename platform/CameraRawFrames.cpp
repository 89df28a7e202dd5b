#include "platform/CameraRawFrames.h"

#include "platform/Log.h"

#include <QImage>
#include <algorithm>
#include <cstring>
#include <memory>

#include <libraw/libraw.h>

namespace platform {

void DecodeCameraRaw(const QByteArray& data, FrameSink& sink) {
    LOG_METHOD();
    const auto failed = [&](const char* what, int code) {
        sink.Abort(QStringLiteral("The camera raw file %1: %2")
                       .arg(QLatin1String(what), QString::fromLocal8Bit(libraw_strerror(code))));
    };
    // Large (some hundred kB of tables); on the heap, not a worker's stack.
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.output_bps = 8;
    // The library's own cap on what the raw data may take, from the budget.
    const qint64 budgetMb = std::clamp<qint64>(sink.MaxPixels() * 3 >> 20, 64, 2048);
    raw->imgdata.params.max_raw_memory_mb = unsigned(budgetMb);
    if (const int r =
            raw->open_buffer(const_cast<char*>(data.constData()), std::size_t(data.size()));
        r != LIBRAW_SUCCESS) {
        failed("cannot be read", r);
        return;
    }
    const libraw_image_sizes_t& sizes = raw->imgdata.sizes;
    const qint64 pixels = qint64(sizes.width) * sizes.height;
    const qint64 rawPixels = qint64(sizes.raw_width) * sizes.raw_height;
    LOG_VALUE("pixels", pixels);
    if (sizes.width == 0 || sizes.height == 0 || pixels > sink.MaxPixels() ||
        rawPixels > sink.MaxPixels()) {
        sink.Abort(QStringLiteral("The camera raw picture's size of %1 x %2 pixels is not usable.")
                       .arg(sizes.width)
                       .arg(sizes.height));
        return;
    }
    // The raw samples (16 bits), the developed picture (four 16-bit
    // channels), the 8-bit copy the library hands out and the page.
    if (!sink.Admit(rawPixels * 2 + pixels * 8 + pixels * 3 +
                    FrameSink::FrameBytes(sizes.width, sizes.height)))
        return;
    if (const int r = raw->unpack(); r != LIBRAW_SUCCESS) {
        failed("is damaged or cut off", r);
        return;
    }
    if (const int r = raw->dcraw_process(); r != LIBRAW_SUCCESS) {
        failed("cannot be developed", r);
        return;
    }
    int code = LIBRAW_SUCCESS;
    const std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> image(
        raw->dcraw_make_mem_image(&code), &LibRaw::dcraw_clear_mem);
    if (!image || code != LIBRAW_SUCCESS || image->type != LIBRAW_IMAGE_BITMAP ||
        image->bits != 8 || (image->colors != 3 && image->colors != 1)) {
        failed("cannot be developed", code);
        return;
    }
    QImage page(image->width, image->height, QImage::Format_RGB888);
    if (page.isNull()) {
        sink.Abort(QStringLiteral("Out of memory."));
        return;
    }
    const std::size_t row = std::size_t(image->width) * image->colors;
    for (int y = 0; y < page.height(); ++y) {
        const uchar* in = image->data + row * std::size_t(y);
        uchar* out = page.scanLine(y);
        if (image->colors == 3) {
            std::memcpy(out, in, row);
        } else {
            for (int x = 0; x < page.width(); ++x)
                out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
        }
    }
    sink.Add(std::move(page));
}

} // namespace platform
