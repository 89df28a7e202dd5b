#pragma once
// The TIFF reader of FrameLoader: libtiff directly, one directory after the
// next, so a file of many thousand pages is read in one pass (Qt's reader
// walks the page chain from the start for every page).
#include "platform/FrameSink.h"

#include <QString>

namespace platform {

// Every page of the file, in file order.
void DecodeTiffFile(const QString& path, FrameSink& sink);

} // namespace platform
