#pragma once
// The FFmpeg readers of FrameLoader: video files, and single images of the
// formats Qt has no reader for, decoded from memory.
#include "platform/FrameSink.h"

#include <QByteArray>
#include <QString>

namespace platform {

enum class StillCodec { Pcx, Psd, Jpeg2000, Targa };

// Every frame of the file's first video stream, the decoder's delayed frames
// included.
void DecodeVideoFile(const QString& path, FrameSink& sink);

// The largest encoded image DecodeStillImage takes.
extern const qint64 kMaxStillImageBytes;

// One encoded image (a PCX page, a Photoshop file, a JPEG 2000 file or code
// stream, a Targa image).
void DecodeStillImage(const QByteArray& data, StillCodec codec, FrameSink& sink);

} // namespace platform
