#pragma once
// Loads every frame of an image or video file as pages: each page of a
// multi-page file, each frame of a video. The reader is chosen by the file's
// extension (in any letter case):
//
//   bmp gif jpg/jpeg png ico cur wbmp, pxm (read as PPM)                Qt
//   tif/tiff                                                            libtiff
//   avi mpg/mpeg wmv, pcx psd jp2 j2k tga, dcx (pages of PCX)           FFmpeg
//   dcm                                                                   DCMTK
//   emf (libemf2svg), wmf (libwmf): drawn by QtSvg at 300 dpi
//   crw (LibRaw, camera white balance), wdp (jxrlib)
//
// Every frame comes as QImage::Format_RGB888, the form a page is stored in;
// transparent parts are laid on white. A file that cannot be read, or only in
// part, gives the frames read until then and `aborted`; formats that nothing
// here reads (iev, lyr, all: the image library's own, whose layout is not
// public, and unknown extensions) give no frame and `aborted`. Files read
// whole into memory have bounds of their own: pcx, tga, psd, jp2, j2k, dcx,
// crw and wdp files up to 2 GB (a decoder packet's size), metafiles up to
// 256 MB. A page has at most kMaxPagePixels pixels: a picture whose header
// announces more is refused before it is decoded, and every decoder is told
// the bound. The metafile, HD Photo and camera raw libraries, which are not
// hardened against damaged files, run in a child process.
//
// The loader does not touch the user interface and may run on any thread.
#include "platform/PageLimits.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <vector>

namespace platform {

struct LoadResult {
    std::vector<QImage> frames;
    bool aborted = false;
    QString error; // why it was aborted; empty otherwise
    // The size of a picture refused for having more than kMaxPagePixels
    // pixels (its sides capped at the largest int); invalid otherwise.
    QSize tooLarge;
};

struct LoadOptions {
    // Memory the collected frames may take; 0: three quarters of what the
    // system reports available now.
    qint64 memoryLimitBytes = 0;

    // Asked when a file's frames, as the container announces them, would not
    // fit the limit. true: load the frames that fit; false (and without a
    // callback): load nothing. Called on the loading thread.
    std::function<bool(qint64 bytesNeeded, qint64 bytesAvailable)> confirmLargeLoad;

    // When set, each frame is handed here as soon as it is decoded instead of
    // being collected (no memory limit applies then); return false to stop.
    std::function<bool(QImage frame)> onFrame;
};

LoadResult LoadFrames(const QString& path, const LoadOptions& options = {});

// True for the file kinds LoadFrames reads as videos (by their extension).
bool IsVideoFile(const QString& path);

// Memory available to the program now (MemAvailable), in bytes; 0 when
// unknown.
qint64 AvailableMemoryBytes();

} // namespace platform
