#include "platform/CameraRawFrames.h"

#include "platform/IsolatedDecode.h"
#include "platform/Log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <libraw/libraw.h>

namespace platform {

namespace {

// Runs in the decoder child: no Qt here.
bool DevelopInChild(const QByteArray& data, qint64 maxPixels, std::string& out) {
    const auto failed = [&](const char* what, int code) {
        out = std::string("The camera raw file ") + what + ": " + libraw_strerror(code);
        return false;
    };
    // Large (some hundred kB of tables); on the heap, not on a stack.
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.output_bps = 8;
    // The library's own cap on what the raw data may take.
    raw->imgdata.params.max_raw_memory_mb =
        unsigned(std::clamp<qint64>(maxPixels * 2 >> 20, 64, 2048));
    if (const int r =
            raw->open_buffer(const_cast<char*>(data.constData()), std::size_t(data.size()));
        r != LIBRAW_SUCCESS)
        return failed("cannot be read", r);
    const libraw_image_sizes_t& sizes = raw->imgdata.sizes;
    if (sizes.width == 0 || sizes.height == 0 || qint64(sizes.width) * sizes.height > maxPixels ||
        qint64(sizes.raw_width) * sizes.raw_height > maxPixels) {
        out = "The camera raw picture's size of " + std::to_string(sizes.width) + " x " +
              std::to_string(sizes.height) + " pixels is not usable.";
        return false;
    }
    if (const int r = raw->unpack(); r != LIBRAW_SUCCESS)
        return failed("is damaged or cut off", r);
    if (const int r = raw->dcraw_process(); r != LIBRAW_SUCCESS)
        return failed("cannot be developed", r);
    int code = LIBRAW_SUCCESS;
    const std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> image(
        raw->dcraw_make_mem_image(&code), &LibRaw::dcraw_clear_mem);
    if (!image || code != LIBRAW_SUCCESS || image->type != LIBRAW_IMAGE_BITMAP ||
        image->bits != 8 || (image->colors != 3 && image->colors != 1) || image->width == 0 ||
        image->height == 0)
        return failed("cannot be developed", code);
    const std::size_t pixels = std::size_t(image->width) * image->height;
    AppendRgbHeader(out, image->width, image->height);
    if (image->colors == 3) {
        out.append(reinterpret_cast<const char*>(image->data), pixels * 3);
    } else {
        out.reserve(8 + pixels * 3);
        for (std::size_t i = 0; i < pixels; ++i)
            out.append(3, char(image->data[i]));
    }
    return true;
}

} // namespace

void DecodeCameraRaw(const QByteArray& data, FrameSink& sink) {
    LOG_METHOD();
    // LibRaw parses dozens of camera makers' formats from the file's own
    // offsets; a damaged file must not take the program with it.
    DecodePictureIsolated(
        [&](qint64 maxPixels, std::string& out) { return DevelopInChild(data, maxPixels, out); },
        sink);
}

} // namespace platform
