#pragma once
// The HD Photo (JPEG XR, wdp) reader of FrameLoader, through jxrlib.
#include "platform/FrameSink.h"

#include <QByteArray>

namespace platform {

// The file's picture as 8-bit RGB.
void DecodeHdPhoto(const QByteArray& data, FrameSink& sink);

} // namespace platform
