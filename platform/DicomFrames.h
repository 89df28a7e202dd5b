#pragma once
// The DCMTK reader of FrameLoader: every frame of a DICOM image, colour or
// monochrome, uncompressed or compressed (JPEG, JPEG-LS, RLE).
#include "platform/FrameSink.h"

#include <QString>

namespace platform {

void DecodeDicomFile(const QString& path, FrameSink& sink);

} // namespace platform
