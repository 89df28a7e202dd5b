// Pictures larger than a page may be: small files whose headers announce
// pictures of hundreds of megapixels are refused by their size before any
// decoder allocates the picture, with the size they announced.
#include "platform/FrameLoader.h"
#include "platform/FrameSink.h"
#include "tests/platform/FileFixtures.h"
#include "tests/platform/PlatformTestMain.h"
#include "tests/support/PngFixture.h"
#include "tests/support/TiffFixture.h"

#include <QDataStream>
#include <QProcess>
#include <QTemporaryDir>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

using namespace platform;

namespace {

// Little-endian fields written in order.
class Bytes {
  public:
    // The stream writes into out_, which is declared before s_, so the array already exists when
    // the stream is built here; fields are little-endian unless BigU32 switches for one value.
    Bytes() : s_(&out_, QIODevice::WriteOnly) { s_.setByteOrder(QDataStream::LittleEndian); }
    Bytes& Raw(const QByteArray& b) {
        s_.writeRawData(b.constData(), int(b.size()));
        return *this;
    }
    Bytes& U8(quint8 v) { return Put(v); }
    Bytes& U16(quint16 v) { return Put(v); }
    Bytes& U32(quint32 v) { return Put(v); }
    // Switches to big-endian for this one value and back, so later U16 and U32 calls stay
    // little-endian; Psd and CodeStream use it for their big-endian fields.
    Bytes& BigU32(quint32 v) {
        s_.setByteOrder(QDataStream::BigEndian);
        s_ << v;
        s_.setByteOrder(QDataStream::LittleEndian);
        return *this;
    }
    Bytes& Zeros(int n) { return Raw(QByteArray(n, '\0')); }
    QByteArray Done() const { return out_; }

  private:
    // QDataStream writes quint8, quint16 and quint32 as exactly 1, 2 and 4 bytes in the current
    // byte order, so each call appends a fixed-width field.
    template <class T> Bytes& Put(T v) {
        s_ << v;
        return *this;
    }
    QByteArray out_;
    QDataStream s_;
};

// Run-length coded, so its size says nothing of how long the file is.
QByteArray Bmp(qint32 width, qint32 height) {
    // The file size field is 54 + 1024 + 64 = 1142 bytes: the 54-byte headers, a 1024-byte palette
    // for the 256 colours the header declares, then 64 zero bytes of pixel data. A 12000 x 9000
    // case thus announces 108 million pixels in about 1.1 kB.
    return Bytes()
        .Raw("BM")
        .U32(54 + 1024 + 64)
        .U32(0)
        .U32(54 + 1024)
        .U32(40)
        .U32(quint32(width))
        .U32(quint32(height))
        .U16(1)
        .U16(8)
        .U32(1) // RLE8
        .U32(64)
        .U32(2835)
        .U32(2835)
        .U32(256)
        .U32(0)
        .Zeros(1024 + 64)
        .Done();
}

// The header stores the last pixel's coordinates, so 20000 is written as 19999; the bytes per line
// per plane are rounded up to even (20000 stays 20000), and 100 filler bytes stand for the pixel
// data.
QByteArray Pcx(int width, int height) {
    return Bytes()
        .U8(10)
        .U8(5)
        .U8(1)
        .U8(8)
        .U16(0)
        .U16(0)
        .U16(quint16(width - 1))
        .U16(quint16(height - 1))
        .U16(72)
        .U16(72)
        .Zeros(48)
        .U8(0)
        .U8(3)
        .U16(quint16(width + (width & 1)))
        .U16(1)
        .Zeros(58)
        .Raw(QByteArray(100, '\xC1'))
        .Done();
}

// An 18-byte header then 300 zero bytes; 65535 is the largest width and height its 16-bit fields
// can announce, far past the roughly 12.9 GB of 24-bit pixels that would need.
QByteArray Targa(int width, int height) {
    return Bytes()
        .U8(0)
        .U8(0)
        .U8(2) // uncompressed true colour
        .Zeros(5)
        .U16(0)
        .U16(0)
        .U16(quint16(width))
        .U16(quint16(height))
        .U8(24)
        .U8(0x20)
        .Zeros(300)
        .Done();
}

// After the signature, version, reserved bytes and channel count, height comes before width, so
// the arguments are written in swapped order; a 26-byte header and 64 zero bytes.
QByteArray Psd(quint32 width, quint32 height) {
    return Bytes()
        .Raw("8BPS")
        .U8(0)
        .U8(1) // version, big-endian
        .Zeros(6)
        .U8(0)
        .U8(3) // channels
        .BigU32(height)
        .BigU32(width)
        .U8(0)
        .U8(8) // depth
        .U8(0)
        .U8(3) // RGB
        .Zeros(64)
        .Done();
}

// A JPEG 2000 code stream: its start and size segment, then nothing.
QByteArray CodeStream(quint32 width, quint32 height) {
    // Width and height are each written twice, with two zero fields after each pair, so both
    // places announce the same size.
    return Bytes()
        .Raw(QByteArray::fromHex("FF4FFF51002F0000"))
        .BigU32(width)
        .BigU32(height)
        .BigU32(0)
        .BigU32(0)
        .BigU32(width)
        .BigU32(height)
        .BigU32(0)
        .BigU32(0)
        .Raw(QByteArray::fromHex("0003070101070101070101"))
        .Zeros(64)
        .Done();
}

// An enhanced metafile of a header and an end record, its picture frame
// given in hundredths of a millimetre.
QByteArray Emf(qint32 frameWidth, qint32 frameHeight) {
    // Only the frame carries the size the test expects: 200000 hundredths of a millimetre is 2 m,
    // and 2000 mm / 25.4 x 300 dpi gives 23622 pixels, while the bounds stay 100 x 100. The header
    // declares 88 + 20 = 108 bytes in 2 records, matching the two records written.
    return Bytes()
        .U32(1)
        .U32(88) // EMR_HEADER
        .U32(0)
        .U32(0)
        .U32(100)
        .U32(100) // bounds
        .U32(0)
        .U32(0)
        .U32(quint32(frameWidth))
        .U32(quint32(frameHeight)) // frame
        .U32(0x464D4520)
        .U32(0x10000)
        .U32(88 + 20)
        .U32(2)
        .U16(0)
        .U16(0)
        .U32(0)
        .U32(0)
        .U32(0)
        .U32(1920)
        .U32(1080)
        .U32(508)
        .U32(286)
        .U32(14)
        .U32(20) // EMR_EOF
        .U32(0)
        .U32(16)
        .U32(20)
        .Done();
}

// A DICOM image whose header claims that size, with a few bytes of pixels.
QByteArray Dicom(Uint16 columns, Uint16 rows, const QString& path) {
    // Saves a real file through DCMTK and reads its bytes back, which is why this builder alone
    // needs the path; 40000 x 40000 declares 1.6 billion pixels against 64 stored bytes.
    DcmFileFormat file;
    DcmDataset* ds = file.getDataset();
    // Holds the generated instance UID that dcmGenerateUniqueIdentifier writes into it.
    char uid[100];
    ds->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16(DCM_Rows, rows);
    ds->putAndInsertUint16(DCM_Columns, columns);
    ds->putAndInsertUint16(DCM_BitsAllocated, 8);
    ds->putAndInsertUint16(DCM_BitsStored, 8);
    ds->putAndInsertUint16(DCM_HighBit, 7);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    const Uint8 pixels[64] = {};
    ds->putAndInsertUint8Array(DCM_PixelData, pixels, sizeof pixels);
    // A failed save is reported but not fatal, so the function still returns whatever ReadFile
    // then finds.
    EXPECT_TRUE(file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
    return tbtest::ReadFile(path);
}

// name is both the file name and, with dots replaced, the test name; bytes receives that path;
// announced is the size expected in result.tooLarge.
struct BombCase {
    const char* name;
    std::function<QByteArray(const QString& path)> bytes;
    QSize announced;
};

// 2 m at the metafiles' 300 dpi.
constexpr int kTwoMetres = 23622;

// edge.tif announces 10000 x 10001 = 100,010,000 pixels, one row past the 10000 x 10000 that
// APageAtTheBoundIsNotRefusedForItsSize shows is not refused.
const BombCase kBombs[] = {
    {"huge.png", [](const QString&) { return tbtest::PngClaiming(30000, 30000); }, {30000, 30000}},
    {"huge.bmp", [](const QString&) { return Bmp(12000, 9000); }, {12000, 9000}},
    {"huge.tif",
     [](const QString&) { return tbtest::TiffHeaders(1, 30000, 30000); },
     {30000, 30000}},
    {"huge.pcx", [](const QString&) { return Pcx(20000, 20000); }, {20000, 20000}},
    {"huge.tga", [](const QString&) { return Targa(65535, 65535); }, {65535, 65535}},
    {"huge.psd", [](const QString&) { return Psd(30000, 30000); }, {30000, 30000}},
    {"huge.j2k", [](const QString&) { return CodeStream(30000, 30000); }, {30000, 30000}},
    {"huge.emf", [](const QString&) { return Emf(200000, 200000); }, {kTwoMetres, kTwoMetres}},
    {"huge.dcm", [](const QString& path) { return Dicom(40000, 40000, path); }, {40000, 40000}},
    // Just past the bound.
    {"edge.tif",
     [](const QString&) { return tbtest::TiffHeaders(1, 10000, 10001); },
     {10000, 10001}},
};

class PageBound : public ::testing::TestWithParam<BombCase> {};

TEST_P(PageBound, RefusesThePictureByItsAnnouncedSizeWithoutDecodingIt) {
    const BombCase& c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(c.name));
    // Built before writing because the DICOM case saves itself to path first; WriteFile then
    // writes the same bytes there again.
    const QByteArray bytes = c.bytes(path);
    // Under 8 kB, so any large growth in memory can only come from acting on the announced size.
    ASSERT_LT(bytes.size(), 8192) << "a tiny file";
    tbtest::WriteFile(path, bytes);
    // Both ways a load runs: collected within a budget of all the memory
    // there is, and streamed as File > "Open" streams it.
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "collected");
        LoadOptions options;
        bool asked = false;
        // Records any call and lets the load go on; the test requires no call, since a refusal for
        // size comes before any question about free memory.
        options.confirmLargeLoad = [&](qint64, qint64) { return asked = true; };
        int streamedFrames = 0;
        if (streamed)
            options.onFrame = [&](QImage) { return ++streamedFrames, true; };
        // Setting the peak to the current resident memory lets VmHWM minus VmRSS-before give the
        // largest growth during the load, in kB.
        tbtest::ResetPeakMemory();
        const qint64 before = tbtest::MemoryKb("VmRSS:");
        const LoadResult result = LoadFrames(path, options);
        const qint64 grown = tbtest::MemoryKb("VmHWM:") - before;
        EXPECT_TRUE(result.aborted);
        EXPECT_TRUE(result.frames.empty());
        EXPECT_EQ(streamedFrames, 0);
        EXPECT_FALSE(asked) << "refused for its size, not for the memory free now";
        EXPECT_EQ(result.tooLarge, c.announced) << result.error.toStdString();
        EXPECT_TRUE(result.error.contains(QString::number(c.announced.width())))
            << result.error.toStdString();
        // 64 x 1024 kB is 64 MB, against the 2.7 GB that 30000 x 30000 pixels at three bytes each
        // would take.
        EXPECT_LT(grown, 64 * 1024) << "kB more at the peak";
    }
}

// Test names may hold only letters, digits and underscores, so "huge.png" becomes "huge_png".
INSTANTIATE_TEST_SUITE_P(Bombs, PageBound, ::testing::ValuesIn(kBombs),
                         [](const ::testing::TestParamInfo<BombCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '.')
                                     ch = '_';
                             return name;
                         });

TEST(PageBound, AVideoOfFramesLargerThanAPageIsRefusedBeforeItsFramesAreDecoded) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("huge.avi"));
    // One grey frame of 10240 x 10000 (102 million pixels), a few hundred kB
    // of JPEG.
    QProcess ffmpeg;
    // Needs ffmpeg on the PATH; 10240 x 10000 = 102,400,000 pixels, 2.4 million past a bound of
    // 10000 x 10000.
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                  "color=c=gray:s=10240x10000", "-frames:v", "1", "-c:v", "mjpeg", path});
    // Stops the test if ffmpeg does not finish within 120 s or exits with a failure, since no file
    // would then exist to load.
    ASSERT_TRUE(ffmpeg.waitForFinished(120000) && ffmpeg.exitCode() == 0);
    LoadOptions options;
    int frames = 0;
    options.onFrame = [&](QImage) { return ++frames, true; };
    const LoadResult result = LoadFrames(path, options);
    EXPECT_TRUE(result.aborted);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(result.tooLarge, QSize(10240, 10000)) << result.error.toStdString();
}

TEST(PageBound, APageAtTheBoundIsNotRefusedForItsSize) {
    QTemporaryDir dir;
    // 10000 x 10000 is the bound itself: the load fails for the pixels the
    // file lacks (or the small budget), never for the page's size.
    const QString path = tbtest::WriteFile(dir.filePath(QStringLiteral("edge.tif")),
                                           tbtest::TiffHeaders(1, 10000, 10000));
    LoadOptions options;
    // 64 MB is well under the 300 MB that 10000 x 10000 three-byte pixels take, so the load must
    // abort, yet tooLarge stays an invalid size.
    options.memoryLimitBytes = qint64(64) << 20;
    const LoadResult result = LoadFrames(path, options);
    EXPECT_TRUE(result.aborted);
    EXPECT_FALSE(result.tooLarge.isValid()) << result.error.toStdString();

    // A small real picture passes whole.
    QImage small(40, 30, QImage::Format_RGB888);
    small.fill(Qt::blue);
    const QString png = dir.filePath(QStringLiteral("small.png"));
    ASSERT_TRUE(small.save(png));
    const LoadResult ok = LoadFrames(png);
    EXPECT_FALSE(ok.aborted) << ok.error.toStdString();
    ASSERT_EQ(ok.frames.size(), 1u);
    // The PNG round trip loses nothing, so equality with the original also needs the loader to
    // hand back the picture in small's own RGB888 format.
    EXPECT_EQ(ok.frames[0], small);
}

TEST(PageBound, DecodersAreToldTheBoundWhateverTheMemoryFree) {
    LoadResult result;
    LoadOptions streamed;
    streamed.onFrame = [](QImage) { return true; };
    const FrameSink sink(streamed, result);
    // A streamed load sets no memory budget, yet the pixel limit handed to decoders never exceeds
    // the page bound.
    EXPECT_LE(sink.MaxPixels(), kMaxPagePixels);
    LoadOptions roomy;
    roomy.memoryLimitBytes = std::numeric_limits<qint64>::max() / 2;
    // Even with a budget far larger than any page, MaxPixels stays exactly kMaxPagePixels: the
    // bound caps the limit, and the budget only lowers it.
    EXPECT_EQ(FrameSink(roomy, result).MaxPixels(), kMaxPagePixels);
}

} // namespace
