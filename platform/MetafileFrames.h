#pragma once
// The Windows metafile readers of FrameLoader: EMF through libemf2svg, WMF
// through libwmf's SVG output, each SVG then drawn by QtSvg onto white at the
// picture frame's size at 300 dpi, within the loader's pixel limit.
#include "platform/FrameSink.h"

#include <QByteArray>
#include <QSize>

namespace platform {

enum class Metafile { Enhanced, Windows };

// Resolution a metafile is rendered at.
constexpr int kMetafileDpi = 300;

// The one page a metafile gives. Its records are walked first: a file that
// is cut off or whose records point outside it is refused before either
// library sees it.
void DecodeMetafile(const QByteArray& data, Metafile kind, FrameSink& sink);

} // namespace platform
