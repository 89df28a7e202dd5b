// The file formats read by libraries outside FFmpeg, Qt and DCMTK: EMF
// (libemf2svg), WMF (libwmf), HD Photo (jxrlib), camera raw (LibRaw) and
// TIFF (libtiff). Input: one byte choosing the format, then the file's bytes.
// Every input must end in frames or `aborted`, within the memory budget.
#include "platform/CameraRawFrames.h"
#include "platform/FrameSink.h"
#include "platform/HdPhotoFrames.h"
#include "platform/MetafileFrames.h"
#include "platform/TiffFrames.h"

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr qint64 kBudget = qint64(256) << 20;

// Never destroyed: Qt's own globals may be gone by then.
QGuiApplication* gApp = nullptr;
QTemporaryDir* gDir = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    gApp = new QGuiApplication(*argc, *argv); // fonts for QtSvg
    gDir = new QTemporaryDir;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    platform::LoadOptions options;
    options.memoryLimitBytes = kBudget;
    platform::LoadResult result;
    {
        platform::FrameSink sink(options, result);
        switch (data[0] % 5) {
        case 0:
            platform::DecodeMetafile(bytes, platform::Metafile::Enhanced, sink);
            break;
        case 1:
            platform::DecodeMetafile(bytes, platform::Metafile::Windows, sink);
            break;
        case 2:
            platform::DecodeHdPhoto(bytes, sink);
            break;
        case 3:
            platform::DecodeCameraRaw(bytes, sink);
            break;
        case 4: {
            const QString path = gDir->filePath(QStringLiteral("input.tif"));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                file.write(bytes) != bytes.size())
                std::abort();
            file.close();
            platform::DecodeTiffFile(path, sink);
            break;
        }
        }
    }
    // A failure always says why; pages kept stay within the budget.
    if (result.aborted == result.error.isEmpty())
        std::abort();
    qint64 held = 0;
    for (const QImage& frame : result.frames) {
        if (frame.format() != QImage::Format_RGB888)
            std::abort();
        held += frame.sizeInBytes();
    }
    if (held > kBudget)
        std::abort();
    return 0;
}
