#pragma once
// The camera raw (crw) reader of FrameLoader, through LibRaw.
#include "platform/FrameSink.h"

#include <QByteArray>

namespace platform {

// The raw picture developed to 8-bit RGB with the camera's white balance.
void DecodeCameraRaw(const QByteArray& data, FrameSink& sink);

} // namespace platform
