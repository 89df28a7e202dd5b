#include "platform/DicomFrames.h"

#include "platform/DicomNesting.h"
#include "platform/Log.h"

#include <QFile>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include <dcmtk/config/osconfig.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmimage/diregist.h> // colour images
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

namespace platform {

namespace {

void RegisterDecoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        DJDecoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
        DcmRLEDecoderRegistration::registerCodecs();
    });
}

// Elements longer than this stay in the file while the header is read.
constexpr Uint32 kHeaderElementBytes = 4096;

} // namespace

void DecodeDicomFile(const QString& path, FrameSink& sink) {
    LOG_METHOD();
    RegisterDecoders();
    const QByteArray file = QFile::encodeName(path);
    // DCMTK reads nested sequences by recursion: a file nested some
    // thousand levels deep would overflow the stack of the loading thread.
    // A deflated data set cannot be looked at before DCMTK inflates it, and
    // no picture comes that way.
    bool deflated = false;
    if (!FileSequenceNestingWithin(file.toStdString(), kMaxSequenceNesting, &deflated)) {
        sink.Abort(QStringLiteral("The DICOM file nests sequences deeper than %1 levels.")
                       .arg(kMaxSequenceNesting));
        return;
    }
    if (deflated) {
        sink.Abort(QStringLiteral("Deflated DICOM files are not read as pictures."));
        return;
    }
    // The picture's size, before DCMTK allocates a frame of it: the header
    // alone, the pixel data left in the file.
    {
        DcmFileFormat header;
        Uint16 rows = 0, columns = 0;
        if (header.loadFile(file.constData(), EXS_Unknown, EGL_noChange, kHeaderElementBytes)
                .good() &&
            header.getDataset()->findAndGetUint16(DCM_Rows, rows).good() &&
            header.getDataset()->findAndGetUint16(DCM_Columns, columns).good() &&
            !sink.AdmitPageSize(columns, rows))
            return;
    }
    // One frame in memory at a time, however many the file holds.
    auto image =
        std::make_unique<DicomImage>(file.constData(), CIF_UsePartialAccessToPixelData, 0UL, 1UL);
    if (image->getStatus() != EIS_Normal) {
        sink.Abort(QStringLiteral("The DICOM file cannot be read: %1")
                       .arg(QString::fromLatin1(DicomImage::getString(image->getStatus()))));
        return;
    }
    const int width = int(image->getWidth());
    const int height = int(image->getHeight());
    const unsigned long total = image->getNumberOfFrames();
    LOG_VALUE("frames", total);
    const auto frames = qint64(std::min<unsigned long>(total, std::numeric_limits<qint64>::max()));
    if (!sink.Admit(FrameSink::FrameBytes(width, height, frames)))
        return;
    const bool mono = image->isMonochrome();
    if (mono) {
        if (image->getWindowCount() > 0)
            image->setWindow(0);
        else
            image->setMinMaxWindow();
    }
    for (unsigned long f = 0; f < total; ++f) {
        if (f > 0 && !image->processNextFrames(1)) {
            sink.Abort(QStringLiteral("Frame %1 of the DICOM file cannot be read.").arg(f + 1));
            return;
        }
        const auto* data = static_cast<const uchar*>(image->getOutputData(8, 0, 0));
        if (!data || image->getStatus() != EIS_Normal) {
            sink.Abort(QStringLiteral("Frame %1 of the DICOM file cannot be read.").arg(f + 1));
            return;
        }
        QImage page(width, height, QImage::Format_RGB888);
        if (page.isNull()) {
            sink.Abort(QStringLiteral("Out of memory."));
            return;
        }
        for (int y = 0; y < height; ++y) {
            uchar* out = page.scanLine(y);
            if (mono) {
                const uchar* in = data + std::size_t(y) * std::size_t(width);
                for (int x = 0; x < width; ++x)
                    out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
            } else {
                std::memcpy(out, data + std::size_t(y) * std::size_t(width) * 3,
                            std::size_t(width) * 3);
            }
        }
        if (!sink.Add(std::move(page)))
            return;
    }
}

} // namespace platform
