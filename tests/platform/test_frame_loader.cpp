// Loading the frames of image and video files. Fixtures are made here, with
// the ffmpeg command and DCMTK; FFmpeg's own decoding of a file to raw RGB is
// the reference its frames are compared with.
#include "platform/DcxSplitter.h"
#include "platform/FrameLoader.h"
#include "platform/FrameSink.h"
#include "platform/IsolatedDecode.h"
#include "tests/platform/FileFixtures.h"
#include "tests/platform/PlatformTestMain.h"
#include "tests/support/TiffFixture.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

extern "C" {
#include <libavutil/mem.h>
}

using namespace platform;

namespace {

class Fixtures {
  public:
    QString Path(const QString& name) const { return dir_.filePath(name); }

    // ffmpeg with the given arguments, output overwritten, quiet.
    static bool Ffmpeg(const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-v", "error", "-y"} + args);
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            ADD_FAILURE() << "ffmpeg " << args.join(' ').toStdString() << ": "
                          << p.readAllStandardError().toStdString();
            return false;
        }
        return true;
    }

    // Every frame of the file as FFmpeg decodes it, rgb24 one after another.
    static QByteArray ReferenceRgb(const QString& path) {
        QProcess p;
        p.start(QStringLiteral("ffmpeg"), {"-nostdin", "-v", "error", "-i", path, "-f", "rawvideo",
                                           "-pix_fmt", "rgb24", "-"});
        p.waitForFinished(60000);
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput();
    }

    QString Generated(const QString& name, const QStringList& ffmpegArgs) {
        const QString path = Path(name);
        if (!QFile::exists(path))
            Ffmpeg(ffmpegArgs + QStringList{path});
        return path;
    }

    QString Source() {
        return Generated("source.ppm", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=1",
                                        "-frames:v", "1", "-pix_fmt", "rgb24"});
    }
    QString Converted(const QString& name, const QStringList& codecArgs = {}) {
        return Generated(name, QStringList{"-i", Source()} + codecArgs);
    }
    QString Video(const QString& name, const QString& size, int frames,
                  const QStringList& codecArgs) {
        return Generated(name, QStringList{"-f", "lavfi", "-i",
                                           QStringLiteral("testsrc=size=%1:rate=25").arg(size),
                                           "-frames:v", QString::number(frames)} +
                                   codecArgs);
    }

    QString Write(const QString& name, const QByteArray& bytes) {
        return tbtest::WriteFile(Path(name), bytes);
    }
    QByteArray Read(const QString& path) { return tbtest::ReadFile(path); }

  private:
    QTemporaryDir dir_;
};

struct Difference {
    double mean = 0;
    int max = 0;
};

// Compares a frame with `rgb` (rows of width*3 bytes) starting at frame `index`.
Difference Compare(const QImage& frame, const QByteArray& rgb, int index) {
    Difference d;
    const qsizetype rowBytes = qsizetype(frame.width()) * 3;
    const qsizetype offset = rowBytes * frame.height() * index;
    if (frame.format() != QImage::Format_RGB888 ||
        offset + rowBytes * frame.height() > rgb.size()) {
        ADD_FAILURE() << "frame " << index << " has no reference";
        return {1e9, 255};
    }
    double sum = 0;
    for (int y = 0; y < frame.height(); ++y) {
        const auto* a = frame.constScanLine(y);
        const auto* b = reinterpret_cast<const uchar*>(rgb.constData() + offset + rowBytes * y);
        for (qsizetype i = 0; i < rowBytes; ++i) {
            const int diff = std::abs(int(a[i]) - int(b[i]));
            sum += diff;
            d.max = std::max(d.max, diff);
        }
    }
    d.mean = sum / double(rowBytes * frame.height());
    return d;
}

void ExpectMatchesReference(const LoadResult& result, const QByteArray& reference, double mean,
                            int max) {
    for (std::size_t i = 0; i < result.frames.size(); ++i) {
        const Difference d = Compare(result.frames[i], reference, int(i));
        EXPECT_LE(d.mean, mean) << "frame " << i;
        EXPECT_LE(d.max, max) << "frame " << i;
    }
}

// ---- fixtures of our own making ----

// A Photoshop file: RGB, 8 bits, uncompressed planar image data.
QByteArray Psd(const QImage& image) {
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly); // big-endian
    s.writeRawData("8BPS", 4);
    s << quint16(1);
    s.writeRawData("\0\0\0\0\0\0", 6);
    s << quint16(3) << quint32(image.height()) << quint32(image.width()) << quint16(8)
      << quint16(3);
    s << quint32(0) << quint32(0) << quint32(0); // colour mode, resources, layers
    s << quint16(0);                             // raw data
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                s << quint8(c == 0 ? qRed(p) : c == 1 ? qGreen(p) : qBlue(p));
            }
    return out;
}

QByteArray Dcx(const std::vector<QByteArray>& pages) {
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s << quint32(0x3ADE68B1);
    quint32 at = quint32(4 + 4 * (pages.size() + 1));
    for (const QByteArray& page : pages) {
        s << at;
        at += quint32(page.size());
    }
    s << quint32(0);
    for (const QByteArray& page : pages)
        s.writeRawData(page.constData(), int(page.size()));
    return out;
}

QImage Pattern(int width, int height, int seed) {
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           qRgb((x * 9 + seed * 60) & 255, (y * 13 + seed * 30) & 255,
                                (x * y + seed * 90) & 255));
    return image;
}

// The header of an 8-bit RGB PCX image of that size, followed by `body`.
QByteArray PcxHeader(int width, int height, const QByteArray& body) {
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s << quint8(10) << quint8(5) << quint8(1) << quint8(8) << quint16(0) << quint16(0)
      << quint16(width - 1) << quint16(height - 1) << quint16(72) << quint16(72);
    s.writeRawData(QByteArray(48, '\0').constData(), 48);
    s << quint8(0) << quint8(3) << quint16(width + (width & 1)) << quint16(1);
    s.writeRawData(QByteArray(58, '\0').constData(), 58);
    return out + body;
}

using tbtest::MemoryKb;

// A multi-frame DICOM image (8-bit RGB or monochrome), uncompressed.
bool WriteDicom(const QString& path, const std::vector<QImage>& frames, bool colour) {
    DcmFileFormat file;
    DcmDataset* ds = file.getDataset();
    char uid[100];
    const int w = frames.front().width();
    const int h = frames.front().height();
    ds->putAndInsertString(DCM_SOPClassUID,
                           colour ? UID_MultiframeTrueColorSecondaryCaptureImageStorage
                                  : UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
    ds->putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid));
    ds->putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid));
    ds->putAndInsertString(DCM_Modality, "OT");
    ds->putAndInsertUint16(DCM_Rows, Uint16(h));
    ds->putAndInsertUint16(DCM_Columns, Uint16(w));
    ds->putAndInsertUint16(DCM_SamplesPerPixel, colour ? 3 : 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, colour ? "RGB" : "MONOCHROME2");
    if (colour)
        ds->putAndInsertUint16(DCM_PlanarConfiguration, 0);
    ds->putAndInsertUint16(DCM_BitsAllocated, 8);
    ds->putAndInsertUint16(DCM_BitsStored, 8);
    ds->putAndInsertUint16(DCM_HighBit, 7);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    ds->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames.size()).c_str());
    std::vector<Uint8> pixels;
    for (const QImage& f : frames)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const QRgb p = f.pixel(x, y);
                if (colour) {
                    pixels.push_back(Uint8(qRed(p)));
                    pixels.push_back(Uint8(qGreen(p)));
                    pixels.push_back(Uint8(qBlue(p)));
                } else {
                    pixels.push_back(Uint8(qGray(p)));
                }
            }
    ds->putAndInsertUint8Array(DCM_PixelData, pixels.data(),
                               static_cast<unsigned long>(pixels.size()));
    return file.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).good();
}

bool RunTool(const QString& tool, const QStringList& args) {
    QProcess p;
    p.start(tool, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        ADD_FAILURE() << tool.toStdString() << ": " << p.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

void ExpectFramesEqual(const LoadResult& result, const std::vector<QImage>& expected,
                       int tolerance = 0) {
    ASSERT_EQ(result.frames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const QImage& got = result.frames[i];
        ASSERT_EQ(got.format(), QImage::Format_RGB888);
        ASSERT_EQ(got.size(), expected[i].size()) << "frame " << i;
        int worst = 0;
        for (int y = 0; y < got.height(); ++y)
            for (int x = 0; x < got.width(); ++x) {
                const QRgb a = got.pixel(x, y), b = expected[i].pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)),
                                  std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            }
        EXPECT_LE(worst, tolerance) << "frame " << i;
    }
}

// ---- single images through every reader ----

struct StillCase {
    const char* name;
    const char* file;
    QStringList codec; // ffmpeg output options
    double mean;       // allowed difference from FFmpeg's decoding
    int max;
};

class StillImageTest : public ::testing::TestWithParam<StillCase> {
  protected:
    Fixtures fx;
};

TEST_P(StillImageTest, LoadsOneFrameLikeTheReference) {
    const StillCase& c = GetParam();
    const QString path = fx.Converted(c.file, c.codec);
    const LoadResult result = LoadFrames(path);
    EXPECT_FALSE(result.aborted) << result.error.toStdString();
    ASSERT_EQ(result.frames.size(), 1u);
    EXPECT_EQ(result.frames[0].size(), QSize(64, 48));
    ExpectMatchesReference(result, Fixtures::ReferenceRgb(path), c.mean, c.max);
}

INSTANTIATE_TEST_SUITE_P(
    StillFormats, StillImageTest,
    ::testing::Values(
        StillCase{"Bmp", "page.bmp", {}, 0, 0}, StillCase{"Png", "page.png", {}, 0, 0},
        StillCase{"Jpeg", "page.jpg", {"-q:v", "2"}, 2.0, 48},
        StillCase{"Targa", "page.tga", {}, 0, 0}, StillCase{"Icon", "page.ico", {}, 0, 0},
        StillCase{"Pcx", "page.pcx", {}, 0, 0},
        StillCase{"Jpeg2000File", "page.jp2", {"-c:v", "jpeg2000", "-format", "jp2"}, 0, 0},
        StillCase{"Jpeg2000Stream", "page.j2k", {"-c:v", "jpeg2000", "-format", "j2k"}, 0, 0},
        StillCase{"PortablePixmap", "page.pxm", {"-f", "image2", "-c:v", "ppm"}, 0, 0},
        StillCase{"TiffLzw", "page.tif", {"-compression_algo", "lzw"}, 0, 0},
        StillCase{"TiffGreyDeflate",
                  "page.tif",
                  {"-pix_fmt", "gray", "-compression_algo", "deflate"},
                  0,
                  0},
        StillCase{"TiffPalette", "page.tif", {"-pix_fmt", "pal8"}, 0, 0},
        StillCase{"TiffBilevelPackBits",
                  "page.tif",
                  {"-pix_fmt", "monob", "-compression_algo", "packbits"},
                  0,
                  0},
        StillCase{"Tiff16Bit", "page.tif", {"-pix_fmt", "rgb48le"}, 0.5, 1},
        StillCase{"TiffAlpha", "page.tiff", {"-pix_fmt", "rgba"}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameLoader, CursorIsReadLikeAnIcon) {
    Fixtures fx;
    QByteArray ico = fx.Read(fx.Converted("page.ico"));
    ASSERT_GT(ico.size(), 6);
    ico[2] = 2; // resource type: cursor
    const LoadResult cursor = LoadFrames(fx.Write("page.cur", ico));
    const LoadResult icon = LoadFrames(fx.Path("page.ico"));
    EXPECT_FALSE(cursor.aborted) << cursor.error.toStdString();
    ASSERT_EQ(cursor.frames.size(), 1u);
    ASSERT_EQ(icon.frames.size(), 1u);
    EXPECT_TRUE(cursor.frames[0] == icon.frames[0]);
}

TEST(FrameLoader, WirelessBitmapAndPhotoshopImages) {
    Fixtures fx;
    QImage bw(20, 10, QImage::Format_RGB888);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            bw.setPixel(x, y, (x / 3 + y / 2) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    ASSERT_TRUE(QImageWriter(fx.Path("page.wbmp"), "wbmp").write(bw));
    ExpectFramesEqual(LoadFrames(fx.Path("page.wbmp")), {bw});

    const QImage picture = Pattern(17, 9, 1);
    const LoadResult psd = LoadFrames(fx.Write("page.psd", Psd(picture)));
    EXPECT_FALSE(psd.aborted) << psd.error.toStdString();
    ExpectFramesEqual(psd, {picture});
}

TEST(FrameLoader, TransparencyIsLaidOnWhite) {
    Fixtures fx;
    QImage image(3, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(0, 0, 0, 0));       // fully transparent black
    image.setPixel(1, 0, qRgba(200, 10, 20, 255)); // opaque
    image.setPixel(2, 0, qRgba(0, 0, 0, 128));     // half transparent black
    ASSERT_TRUE(image.save(fx.Path("alpha.png")));
    // The same pixels in a Targa file (32-bit, top row first), which FFmpeg
    // reads.
    QByteArray tga(18, '\0');
    tga[2] = 2;                             // uncompressed true colour
    tga[12] = char(image.width());          // width
    tga[14] = char(image.height());         // height
    tga[16] = 32;                           // bits per pixel
    tga[17] = 0x28;                         // 8 alpha bits, top row first
    for (int x = 0; x < image.width(); ++x) // BGRA
        for (const int v : {qBlue(image.pixel(x, 0)), qGreen(image.pixel(x, 0)),
                            qRed(image.pixel(x, 0)), qAlpha(image.pixel(x, 0))})
            tga.append(char(v));
    for (const QString& path : {fx.Path("alpha.png"), fx.Write("alpha.tga", tga)}) {
        const LoadResult result = LoadFrames(path);
        ASSERT_EQ(result.frames.size(), 1u) << path.toStdString();
        ASSERT_EQ(result.frames[0].format(), QImage::Format_RGB888);
        EXPECT_EQ(result.frames[0].pixel(0, 0), qRgb(255, 255, 255)) << path.toStdString();
        EXPECT_EQ(result.frames[0].pixel(1, 0), qRgb(200, 10, 20)) << path.toStdString();
        EXPECT_NEAR(qRed(result.frames[0].pixel(2, 0)), 127, 1) << path.toStdString();
    }
}

// ---- every frame of multi-frame files ----

TEST(FrameLoader, TiffGivesEveryPageOnce) {
    Fixtures fx;
    const std::vector<QImage> pages = {Pattern(30, 20, 0), Pattern(30, 20, 1), Pattern(12, 40, 2)};
    const LoadResult result = LoadFrames(fx.Write("pages.tif", tbtest::MultiPageTiff(pages)));
    EXPECT_FALSE(result.aborted) << result.error.toStdString();
    ExpectFramesEqual(result, pages);
}

// A damaged page chain gives the pages before the damage, once each; a chain
// that loops back loses nothing and is read once round.
TEST(FrameLoader, TiffWithABrokenPageChainGivesThePagesBeforeIt) {
    Fixtures fx;
    const std::vector<QImage> pages = {Pattern(30, 20, 0), Pattern(30, 20, 1), Pattern(12, 40, 2)};
    const QByteArray tiff = tbtest::MultiPageTiff(pages);
    // The last IFD's link to a next one sits in the file's last four bytes.
    const auto relink = [&](quint32 next) {
        QByteArray bytes = tiff;
        std::memcpy(bytes.data() + bytes.size() - 4, &next, 4);
        return bytes;
    };
    quint32 first = 0;
    std::memcpy(&first, tiff.constData() + 4, 4);
    const struct {
        const char* name;
        QByteArray bytes;
        bool aborted;
    } cases[] = {
        {"past-end.tif", relink(quint32(tiff.size()) + 1000), true},
        {"loop.tif", relink(first), false},
    };
    for (const auto& c : cases) {
        const LoadResult result = LoadFrames(fx.Write(c.name, c.bytes));
        EXPECT_EQ(result.aborted, c.aborted) << c.name << ": " << result.error.toStdString();
        EXPECT_EQ(result.error.isEmpty(), !c.aborted) << c.name;
        ExpectFramesEqual(result, pages);
    }
}

TEST(FrameLoader, GifGivesEveryFrameWhateverTheExtensionsCase) {
    Fixtures fx;
    const QString gif = fx.Video("anim.gif", "64x48", 4, {});
    const QByteArray reference = Fixtures::ReferenceRgb(gif);
    ASSERT_TRUE(QFile::copy(gif, fx.Path("ANIM.GIF")));
    for (const QString& path : {gif, fx.Path("ANIM.GIF")}) {
        const LoadResult result = LoadFrames(path);
        EXPECT_FALSE(result.aborted) << result.error.toStdString();
        ASSERT_EQ(result.frames.size(), 4u) << path.toStdString();
        ExpectMatchesReference(result, reference, 0, 0);
    }
}

TEST(FrameLoader, DcxGivesItsPcxPages) {
    Fixtures fx;
    const QByteArray first = fx.Read(fx.Converted("one.pcx"));
    const QString second =
        fx.Generated("two.pcx", {"-f", "lavfi", "-i", "smptebars=size=40x30", "-frames:v", "1"});
    const LoadResult result = LoadFrames(fx.Write("pages.dcx", Dcx({first, fx.Read(second)})));
    EXPECT_FALSE(result.aborted) << result.error.toStdString();
    ASSERT_EQ(result.frames.size(), 2u);
    EXPECT_EQ(result.frames[0].size(), QSize(64, 48));
    EXPECT_EQ(result.frames[1].size(), QSize(40, 30));
    ExpectMatchesReference({{result.frames[0]}, false, {}, {}},
                           Fixtures::ReferenceRgb(fx.Path("one.pcx")), 0, 0);
    ExpectMatchesReference({{result.frames[1]}, false, {}, {}}, Fixtures::ReferenceRgb(second), 0,
                           0);

    // A page table that points past the end: the good page, and aborted.
    QByteArray bad;
    {
        QDataStream s(&bad, QIODevice::WriteOnly);
        s.setByteOrder(QDataStream::LittleEndian);
        s << quint32(0x3ADE68B1) << quint32(16) << quint32(0x7fffffff) << quint32(0);
        s.writeRawData(first.constData(), int(first.size()));
    }
    const LoadResult partial = LoadFrames(fx.Write("broken.dcx", bad));
    EXPECT_TRUE(partial.aborted);
    EXPECT_EQ(partial.frames.size(), 1u);
}

TEST(FrameLoader, DcxEndsAtItsFirstBrokenPage) {
    Fixtures fx;
    const QByteArray good = fx.Read(fx.Converted("one.pcx"));
    QByteArray broken = good;
    broken.truncate(200); // the header and a little of the picture
    const LoadResult result = LoadFrames(fx.Write("pages.dcx", Dcx({good, broken, good})));
    EXPECT_TRUE(result.aborted);
    ASSERT_EQ(result.frames.size(), 1u);
    ExpectMatchesReference(result, Fixtures::ReferenceRgb(fx.Path("one.pcx")), 0, 0);
}

TEST(DcxSplitter, PageNamedManyTimesIsNotCopied) {
    // 1023 entries naming one page: copies would make 1023 times the file.
    QByteArray file;
    {
        QDataStream s(&file, QIODevice::WriteOnly);
        s.setByteOrder(QDataStream::LittleEndian);
        s << quint32(0x3ADE68B1);
        for (int i = 0; i < 1023; ++i)
            s << quint32(4100);
        s << quint32(0);
    }
    file.append(QByteArray(1 << 20, 'p'));
    const DcxPages dcx = SplitDcx(file);
    EXPECT_TRUE(dcx.intact) << dcx.error.toStdString();
    ASSERT_EQ(dcx.pages.size(), 1023u);
    for (const QByteArray& page : dcx.pages) {
        ASSERT_EQ(page.size(), 1 << 20);
        ASSERT_EQ(page.constData(), file.constData() + 4100);
    }
}

struct DicomCase {
    const char* name;
    bool colour;
    const char* tool; // compresses the file, or nullptr
    QStringList toolArgs;
};

class DicomTest : public ::testing::TestWithParam<DicomCase> {};

TEST_P(DicomTest, GivesEveryFrame) {
    const DicomCase& c = GetParam();
    Fixtures fx;
    std::vector<QImage> frames = {Pattern(12, 10, 0), Pattern(12, 10, 1), Pattern(12, 10, 2)};
    if (!c.colour) {
        // Grey levels over the whole range, so the default window keeps them.
        for (QImage& f : frames) {
            for (int y = 0; y < f.height(); ++y)
                for (int x = 0; x < f.width(); ++x) {
                    const int v = (x * 23 + y * 3) % 256;
                    f.setPixel(x, y, qRgb(v, v, v));
                }
            f.setPixel(0, 0, qRgb(0, 0, 0));
            f.setPixel(1, 0, qRgb(255, 255, 255));
        }
    }
    QString path = fx.Path("frames.dcm");
    ASSERT_TRUE(WriteDicom(path, frames, c.colour));
    if (c.tool) {
        const QString packed = fx.Path("packed.dcm");
        ASSERT_TRUE(RunTool(c.tool, c.toolArgs + QStringList{path, packed}));
        path = packed;
    }
    const LoadResult result = LoadFrames(path);
    EXPECT_FALSE(result.aborted) << result.error.toStdString();
    ExpectFramesEqual(result, frames, c.colour ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(DicomEncodings, DicomTest,
                         ::testing::Values(DicomCase{"Rgb", true, nullptr, {}},
                                           DicomCase{"RgbJpegLossless", true, "dcmcjpeg", {"+e1"}},
                                           DicomCase{"RgbRle", true, "dcmcrle", {}},
                                           DicomCase{"Monochrome", false, nullptr, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- video ----

struct VideoCase {
    const char* name;
    const char* file;
    const char* size;
    int frames;
    QStringList codec;
    double mean;
    int max;
};

class VideoTest : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoTest, GivesEveryFrameLikeTheReference) {
    const VideoCase& c = GetParam();
    Fixtures fx;
    const QString path = fx.Video(c.file, c.size, c.frames, c.codec);
    const LoadResult result = LoadFrames(path);
    EXPECT_FALSE(result.aborted) << result.error.toStdString();
    const QByteArray reference = Fixtures::ReferenceRgb(path);
    ASSERT_EQ(result.frames.size(), std::size_t(c.frames));
    const QSize size = QSize(QString(c.size).section('x', 0, 0).toInt(),
                             QString(c.size).section('x', 1, 1).toInt());
    EXPECT_EQ(result.frames.front().size(), size);
    EXPECT_EQ(reference.size(), qsizetype(size.width()) * size.height() * 3 * c.frames);
    ExpectMatchesReference(result, reference, c.mean, c.max);
}

INSTANTIATE_TEST_SUITE_P(
    VideoContainers, VideoTest,
    ::testing::Values(
        // B-frames: the decoder holds the last ones back until it is flushed.
        VideoCase{"Mpeg1BFrames",
                  "clip.mpg",
                  "96x64",
                  25,
                  {"-c:v", "mpeg1video", "-bf", "2", "-g", "12"},
                  1.0,
                  32},
        VideoCase{"WindowsMedia", "clip.wmv", "96x64", 10, {"-c:v", "wmv2"}, 1.0, 32},
        VideoCase{
            "MotionJpegOddWidth", "clip.avi", "97x63", 8, {"-c:v", "mjpeg", "-q:v", "3"}, 1.0, 32}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameLoader, LargeVideoIsRefusedOrLoadedAsFarAsItFits) {
    Fixtures fx;
    const QString path = fx.Video("clip.mpg", "96x64", 25, {"-c:v", "mpeg1video", "-bf", "2"});
    const qint64 frameBytes = 96 * 64 * 3;
    LoadOptions options;
    options.memoryLimitBytes = frameBytes * 3;
    qint64 asked = 0;
    options.confirmLargeLoad = [&](qint64 needed, qint64 available) {
        asked = needed;
        EXPECT_EQ(available, frameBytes * 3);
        return false;
    };
    const LoadResult refused = LoadFrames(path, options);
    // The estimate comes from the container's duration and frame rate.
    EXPECT_GE(asked, frameBytes * 20);
    EXPECT_LE(asked, frameBytes * 30);
    EXPECT_TRUE(refused.aborted);
    EXPECT_TRUE(refused.frames.empty());
    EXPECT_FALSE(refused.error.isEmpty());

    options.confirmLargeLoad = [](qint64, qint64) { return true; };
    const LoadResult partial = LoadFrames(path, options);
    EXPECT_TRUE(partial.aborted);
    EXPECT_GE(partial.frames.size(), 2u);
    qint64 held = 0;
    for (const QImage& f : partial.frames)
        held += f.sizeInBytes();
    EXPECT_LE(held, options.memoryLimitBytes);

    options.confirmLargeLoad = nullptr; // no one to ask: refused
    EXPECT_TRUE(LoadFrames(path, options).frames.empty());

    // Streamed frames are not held by the loader: no limit applies.
    int streamed = 0;
    options.onFrame = [&](QImage frame) {
        EXPECT_EQ(frame.format(), QImage::Format_RGB888);
        return ++streamed > 0;
    };
    const LoadResult stream = LoadFrames(path, options);
    EXPECT_FALSE(stream.aborted) << stream.error.toStdString();
    EXPECT_TRUE(stream.frames.empty());
    EXPECT_EQ(streamed, 25);
}

// Streamed frames come in buffers that the loader uses again once their frame
// is dropped, on whichever thread: every frame is whole as it arrives,
// whether the frames before it were dropped or kept, and a kept frame keeps
// its own pixels through the rest of the load and after it.
TEST(FrameLoader, StreamedFramesKeptOrDroppedEachKeepTheirPixels) {
    Fixtures fx;
    const QString path = fx.Video("clip.mpg", "96x64", 25, {"-c:v", "mpeg1video", "-bf", "2"});
    const QByteArray reference = Fixtures::ReferenceRgb(path);
    std::vector<std::pair<int, QImage>> kept;
    std::vector<QImage> handedOn;
    std::thread dropper;
    int index = 0;
    LoadOptions options;
    options.onFrame = [&](QImage frame) {
        EXPECT_LE(Compare(frame, reference, index).max, 32) << "frame " << index << " arriving";
        if (index % 3 == 0)
            kept.emplace_back(index, std::move(frame));
        else if (index % 3 == 1)
            handedOn.push_back(std::move(frame));
        // Frames dropped by another thread while the load goes on, as a
        // window drops a preview's frames.
        if (index == 12)
            dropper = std::thread([frames = std::move(handedOn)]() mutable { frames.clear(); });
        ++index;
        return true;
    };
    const LoadResult result = LoadFrames(path, options);
    dropper.join();
    handedOn.clear();
    EXPECT_FALSE(result.aborted) << result.error.toStdString();
    EXPECT_EQ(index, 25);
    ASSERT_EQ(kept.size(), 9u);
    for (const auto& [at, frame] : kept) {
        const Difference d = Compare(frame, reference, at);
        EXPECT_LE(d.mean, 1.0) << "kept frame " << at;
        EXPECT_LE(d.max, 32) << "kept frame " << at;
    }
}

// ---- damaged and unreadable files ----

TEST(FrameLoader, TruncatedVideoGivesTheFramesBeforeTheCut) {
    Fixtures fx;
    const QString whole = fx.Video("clip.avi", "97x63", 8, {"-c:v", "mjpeg", "-q:v", "3"});
    const QByteArray bytes = fx.Read(whole);
    const LoadResult result = LoadFrames(fx.Write("cut.avi", bytes.left(bytes.size() * 6 / 10)));
    EXPECT_TRUE(result.aborted);
    EXPECT_GT(result.frames.size(), 0u);
    EXPECT_LT(result.frames.size(), 8u);
    ExpectMatchesReference(result, Fixtures::ReferenceRgb(whole), 1.0, 32);
}

TEST(FrameLoader, DamagedFilesAreAbortedWithoutCrashing) {
    Fixtures fx;
    QByteArray garbage(4096, '\0');
    std::srand(7);
    for (char& c : garbage)
        c = char(std::rand());
    for (const char* name :
         {"garbage.tif", "garbage.gif", "garbage.jpg", "garbage.pcx", "garbage.psd", "garbage.jp2",
          "garbage.dcx", "garbage.dcm", "garbage.avi", "garbage.mpg", "garbage.wmv", "empty.png"}) {
        const LoadResult result = LoadFrames(
            fx.Write(name, QByteArray(name).startsWith("empty") ? QByteArray() : garbage));
        EXPECT_TRUE(result.aborted) << name;
        EXPECT_FALSE(result.error.isEmpty()) << name;
    }
    // Cut-off images.
    for (const char* name : {"page.pcx", "page.png", "page.jp2"}) {
        const QString path = fx.Converted(
            name, QString(name).endsWith("jp2") ? QStringList{"-c:v", "jpeg2000", "-format", "jp2"}
                                                : QStringList{});
        const QByteArray bytes = fx.Read(path);
        const LoadResult result =
            LoadFrames(fx.Write(QStringLiteral("cut-") + name, bytes.left(bytes.size() / 2)));
        EXPECT_LE(result.frames.size(), 1u) << name;
    }
    EXPECT_TRUE(LoadFrames(fx.Path("missing.png")).aborted);
}

// Qt's readers of these formats report success for a cut-off file and fill
// the missing part with grey, or leave the last frame half drawn.
TEST(FrameLoader, CutOffPicturesGiveOnlyTheWholeOnesAndAbort) {
    Fixtures fx;
    const QString gif = fx.Video("anim.gif", "64x48", 4, {});
    const struct {
        QString path;
        qsizetype keep; // bytes kept, < 0: that many taken off the end
        std::size_t wholeFrames;
    } cases[] = {
        {fx.Converted("page.jpg", {"-q:v", "2"}), -100, 0},
        {fx.Converted("page.bmp"), -1000, 0},
        {gif, 200, 0},
        // Trailer, block end and part of the last frame's data.
        {gif, -20, 3},
    };
    for (const auto& c : cases) {
        const QByteArray bytes = fx.Read(c.path);
        const QByteArray cut = bytes.left(c.keep < 0 ? bytes.size() + c.keep : c.keep);
        const QString name = QStringLiteral("cut-") + QFileInfo(c.path).fileName();
        const LoadResult result = LoadFrames(fx.Write(name, cut));
        EXPECT_TRUE(result.aborted) << name.toStdString() << " of " << cut.size();
        EXPECT_FALSE(result.error.isEmpty()) << name.toStdString();
        ASSERT_EQ(result.frames.size(), c.wholeFrames) << name.toStdString();
        ExpectMatchesReference(result, Fixtures::ReferenceRgb(c.path), 0, 0);
    }
}

TEST(FrameLoader, WholePicturesWithOddEndsAreNotTakenForCutOnes) {
    Fixtures fx;
    const QByteArray jpeg = fx.Read(fx.Converted("page.jpg", {"-q:v", "2"}));
    const QByteArray bmp = fx.Read(fx.Converted("page.bmp"));
    const struct {
        const char* name;
        QByteArray bytes;
        std::size_t frames;
    } cases[] = {
        {"tail.jpg", jpeg + QByteArray("\xFF\xD8 more after the end", 22), 1},
        {"tail.bmp", bmp + QByteArray(64, '\0'), 1},
    };
    for (const auto& c : cases) {
        const LoadResult result = LoadFrames(fx.Write(c.name, c.bytes));
        EXPECT_FALSE(result.aborted) << c.name << ": " << result.error.toStdString();
        EXPECT_EQ(result.frames.size(), c.frames) << c.name;
    }
}

TEST(FrameLoader, TinyFileClaimingAHugePictureIsRefusedBeforeItIsDecoded) {
    Fixtures fx;
    // 228 bytes announcing 8000 x 8000 RGB pixels (192 MB).
    const QString path = fx.Write("huge.pcx", PcxHeader(8000, 8000, QByteArray(100, '\xC1')));
    LoadOptions options;
    options.memoryLimitBytes = qint64(16) << 20;
    {
        // Resets this process's peak (VmHWM) to what it holds now.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const qint64 before = MemoryKb("VmRSS:");
    const LoadResult result = LoadFrames(path, options);
    const qint64 peak = MemoryKb("VmHWM:");
    EXPECT_TRUE(result.aborted);
    EXPECT_TRUE(result.frames.empty());
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 64 * 1024) << "kB more at the peak";
}

TEST(FrameLoader, HugePageSizesDoNotWrapTheMemoryEstimate) {
    Fixtures fx;
    // Two pages of 1431655765 x 2^30 pixels: 2^62 bytes each, 2^63 together,
    // one more than a qint64 holds. Far past the pixels a page may have,
    // they are refused by their size before memory is even asked about.
    const QString path = fx.Write("huge.tif", tbtest::TiffHeaders(2, 1431655765u, 1u << 30));
    LoadOptions options;
    options.memoryLimitBytes = qint64(100) << 20;
    qint64 asked = 0;
    options.confirmLargeLoad = [&](qint64 needed, qint64) {
        asked = needed;
        return false;
    };
    const LoadResult result = LoadFrames(path, options);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(result.tooLarge, QSize(1431655765, 1 << 30));
    EXPECT_TRUE(result.aborted);
    EXPECT_TRUE(result.frames.empty());
    // The estimate itself stops at the largest figure instead of wrapping.
    EXPECT_EQ(FrameSink::FrameBytes(1431655765, 1 << 30, 2), std::numeric_limits<qint64>::max());
    EXPECT_EQ(FrameSink::FrameBytes(1431655765, 1 << 30, 1),
              qint64(4294967296) * (1 << 30) + FrameSink::kFrameOverheadBytes);
}

// Offsets of the LZW data of each picture of a GIF (past its code size byte
// and first block length).
std::vector<qsizetype> GifPictureData(const QByteArray& gif) {
    std::vector<qsizetype> data;
    const auto* d = reinterpret_cast<const uchar*>(gif.constData());
    qsizetype at = 13 + ((d[10] & 0x80) ? qsizetype(3) << ((d[10] & 7) + 1) : 0);
    const auto skipBlocks = [&] {
        while (at < gif.size() && d[at])
            at += d[at] + 1;
        ++at;
    };
    while (at < gif.size()) {
        if (d[at] == 0x21) {
            at += 2;
            skipBlocks();
        } else if (d[at] == 0x2C) {
            const uchar flags = d[at + 9];
            at += 10 + ((flags & 0x80) ? qsizetype(3) << ((flags & 7) + 1) : 0);
            data.push_back(at + 2);
            ++at;
            skipBlocks();
        } else {
            break;
        }
    }
    return data;
}

// Decoders that step over damage quietly must not make pages go missing
// without a word.
TEST(FrameLoader, FramesLostToDamageAreFlagged) {
    Fixtures fx;
    QByteArray gif = fx.Read(fx.Video("anim.gif", "64x48", 3, {}));
    const std::vector<qsizetype> pictures = GifPictureData(gif);
    ASSERT_EQ(pictures.size(), 3u);
    gif.replace(pictures[1] + 10, 8, QByteArray(8, '\xFF')); // Qt's reader stops there

    QByteArray avi = fx.Read(fx.Video("clip.avi", "96x64", 10, {"-c:v", "mjpeg"}));
    qsizetype chunk = -1;
    for (int i = 0; i < 6; ++i)
        chunk = avi.indexOf("00dc", chunk + 1);
    ASSERT_GT(chunk, 0);
    avi.replace(chunk, 8,
                QByteArray("\xDE\xAD\xBE\xEF\xDE\xAD\xBE\xEF", 8)); // FFmpeg resyncs past it

    QByteArray wmv = fx.Read(fx.Video("clip.wmv", "96x64", 10, {"-c:v", "wmv2"}));
    wmv.replace(wmv.size() / 2, 400, QByteArray(400, '\xFF'));

    const struct {
        const char* name;
        QByteArray bytes;
        std::size_t announced;
    } cases[] = {{"lost.gif", gif, 3}, {"lost.avi", avi, 10}, {"lost.wmv", wmv, 10}};
    for (const auto& c : cases) {
        const LoadResult result = LoadFrames(fx.Write(c.name, c.bytes));
        EXPECT_TRUE(result.aborted) << c.name << ": " << result.frames.size() << " frames";
        EXPECT_FALSE(result.error.isEmpty()) << c.name;
        EXPECT_LT(result.frames.size(), c.announced) << c.name;
    }
}

// Offsets where the blocks of a GIF end: after the header and colour
// table, after each extension and after each picture (its last one just
// before the trailer).
std::vector<qsizetype> GifBlockEnds(const QByteArray& gif) {
    const auto* d = reinterpret_cast<const uchar*>(gif.constData());
    qsizetype at = 13 + ((d[10] & 0x80) ? qsizetype(3) << ((d[10] & 7) + 1) : 0);
    std::vector<qsizetype> ends{at};
    const auto skipBlocks = [&] {
        while (at < gif.size() && d[at])
            at += d[at] + 1;
        ++at;
    };
    while (at < gif.size() && (d[at] == 0x21 || d[at] == 0x2C)) {
        if (d[at] == 0x21) {
            at += 2;
        } else {
            const uchar flags = d[at + 9];
            at += 11 + ((flags & 0x80) ? qsizetype(3) << ((flags & 7) + 1) : 0);
        }
        skipBlocks();
        ends.push_back(at);
    }
    return ends;
}

// A DICOM file in Explicit VR Little Endian holding a 2 x 2 grey picture and
// `depth` nested sequences of one item each, undefined lengths.
QByteArray NestedDicomFile(int depth) {
    QByteArray out(128, '\0');
    out += "DICM";
    const auto u16 = [](QByteArray& b, quint16 v) {
        b += char(v & 0xFF);
        b += char(v >> 8);
    };
    const auto u32 = [&](QByteArray& b, quint32 v) {
        u16(b, quint16(v & 0xFFFF));
        u16(b, quint16(v >> 16));
    };
    const auto element = [&](QByteArray& b, quint16 group, quint16 elem, const char* vr,
                             QByteArray value) {
        if (value.size() % 2)
            value += (QByteArray(vr) == "UI" || QByteArray(vr) == "OB") ? '\0' : ' ';
        u16(b, group);
        u16(b, elem);
        b += vr;
        if (QByteArray(vr) == "OB" || QByteArray(vr) == "SQ") {
            u16(b, 0);
            u32(b, quint32(value.size()));
        } else {
            u16(b, quint16(value.size()));
        }
        b += value;
    };
    const auto us = [&](quint16 v) {
        QByteArray b;
        u16(b, v);
        return b;
    };
    QByteArray meta;
    element(meta, 0x0002, 0x0001, "OB", QByteArray("\0\1", 2));
    element(meta, 0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.7");
    element(meta, 0x0002, 0x0003, "UI", "1.2.3.4.5");
    element(meta, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
    QByteArray length;
    u32(length, quint32(meta.size()));
    element(out, 0x0002, 0x0000, "UL", length);
    out += meta;
    element(out, 0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    element(out, 0x0008, 0x0018, "UI", "1.2.3.4.5");
    element(out, 0x0028, 0x0002, "US", us(1));
    element(out, 0x0028, 0x0004, "CS", "MONOCHROME2");
    element(out, 0x0028, 0x0010, "US", us(2));
    element(out, 0x0028, 0x0011, "US", us(2));
    element(out, 0x0028, 0x0100, "US", us(8));
    element(out, 0x0028, 0x0101, "US", us(8));
    element(out, 0x0028, 0x0102, "US", us(7));
    element(out, 0x0028, 0x0103, "US", us(0));
    for (int i = 0; i < depth; ++i) {
        u16(out, 0x0040);
        u16(out, 0x0100);
        out += "SQ";
        u16(out, 0);
        u32(out, 0xFFFFFFFF);
        u16(out, 0xFFFE);
        u16(out, 0xE000);
        u32(out, 0xFFFFFFFF);
    }
    element(out, 0x0040, 0x0001, "AE", "STATION");
    for (int i = 0; i < depth; ++i) {
        u16(out, 0xFFFE);
        u16(out, 0xE00D);
        u32(out, 0);
        u16(out, 0xFFFE);
        u16(out, 0xE0DD);
        u32(out, 0);
    }
    element(out, 0x7FE0, 0x0010, "OB", QByteArray("\x00\x40\x80\xFF", 4));
    return out;
}

// Files made to end early or nest deep, as an attacker or a broken copy
// would hand them over: every frame that can go missing sets `aborted`, and
// nothing overflows the loading thread's stack.
TEST(FrameLoader, HostileFilesAbortAndNeverCrash) {
    Fixtures fx;
    struct Case {
        std::string name;
        QByteArray bytes;
        bool aborted;
        std::size_t maxFrames; // at most this many frames, and exactly so when not aborted
    };
    std::vector<Case> cases{
        {"nested-3.dcm", NestedDicomFile(3), false, 1},
        {"nested-6000.dcm", NestedDicomFile(6000), true, 0},
    };
    // A GIF cut at the end of any of its blocks, the last (no trailer only)
    // included: nothing in the file says how many pictures are missing.
    const QByteArray gif = fx.Read(fx.Video("anim.gif", "64x48", 3, {}));
    const std::vector<qsizetype> ends = GifBlockEnds(gif);
    EXPECT_GE(ends.size(), 4u);
    for (const qsizetype end : ends)
        if (end < gif.size())
            cases.push_back({"block-" + std::to_string(end) + ".gif", gif.left(end), true, 3});
    // A WMV cut anywhere past its header gives fewer than its 10 frames.
    const QByteArray wmv = fx.Read(fx.Video("clip.wmv", "96x64", 10, {"-c:v", "wmv2"}));
    for (int step = 1; step < 40; ++step) {
        const qsizetype end = wmv.size() * step / 40;
        cases.push_back({"cut-" + std::to_string(end) + ".wmv", wmv.left(end), true, 10});
    }
    for (const Case& c : cases) {
        const LoadResult result = LoadFrames(fx.Write(QString::fromStdString(c.name), c.bytes));
        EXPECT_EQ(result.aborted, c.aborted)
            << c.name << ": " << result.frames.size() << " frames; " << result.error.toStdString();
        EXPECT_LE(result.frames.size(), c.maxFrames) << c.name;
        if (!c.aborted)
            EXPECT_EQ(result.frames.size(), c.maxFrames) << c.name;
        else
            EXPECT_FALSE(result.error.isEmpty()) << c.name;
    }
}

// A decoder child looping on a hostile file dies with the process that
// started it, killed or crashed, instead of running on under PID 1.
TEST(IsolatedDecode, ChildDiesWithItsParent) {
    // Orphans come to this process, so that their end can be seen.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t loader = fork();
    ASSERT_GE(loader, 0);
    if (loader == 0) {
        close(fds[0]);
        RunIsolated(
            [&](std::string&) {
                const pid_t self = getpid();
                (void)!write(fds[1], &self, sizeof self);
                for (volatile unsigned long n = 0;;) {
                    n = n + 1;
                }
                return false;
            },
            qint64(64) << 20, 16, 600000);
        _exit(0);
    }
    close(fds[1]);
    pid_t child = 0;
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(fds[0], &child, sizeof child), ssize_t(sizeof child));
    close(fds[0]);
    ASSERT_GT(child, 0);
    kill(loader, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(loader, &status, 0), loader);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        int childStatus = 0;
        const pid_t r = waitpid(child, &childStatus, WNOHANG);
        if (r == child) {
            ended = true;
            EXPECT_TRUE(WIFSIGNALED(childStatus));
            EXPECT_EQ(WTERMSIG(childStatus), SIGKILL);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the decoder child outlived its parent";
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// FFmpeg's cap on a single allocation is process-wide and each load asks for
// one from its own budget: a load with a small budget that ends while
// another runs must not leave the running one with the small cap.
TEST(FrameLoader, ALoadsSmallBudgetDoesNotCapAnotherRunningLoad) {
    Fixtures fx;
    const QString clip = fx.Video("clip.mpg", "96x64", 5, {"-c:v", "mpeg1video"});
    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false;
    bool resume = false;
    LoadOptions streaming; // no budget: the largest cap
    streaming.onFrame = [&](QImage) {
        std::unique_lock lock(mutex);
        paused = true;
        changed.notify_all();
        // Bounded: a failed check below must not hang the test.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return resume; });
        return true;
    };
    LoadResult running;
    std::thread loader([&] { running = LoadFrames(clip, streaming); });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return paused; }));
    }

    LoadOptions small;
    small.memoryLimitBytes = qint64(4) << 20; // the smallest cap
    const LoadResult other = LoadFrames(clip, small);
    EXPECT_FALSE(other.aborted) << other.error.toStdString();

    // More than the small budget's cap, well within the running load's.
    void* block = av_malloc(std::size_t(512) << 20);
    EXPECT_NE(block, nullptr);
    av_free(block);

    {
        std::lock_guard lock(mutex);
        resume = true;
        changed.notify_all();
    }
    loader.join();
    EXPECT_FALSE(running.aborted) << running.error.toStdString();
}

// A packet's size is an int: a still image past it was cut to a tiny packet
// and then copied in whole. Such files are refused before they are read,
// even when streaming (no budget).
TEST(FrameLoader, StillImagesPastThePacketLimitAreRefusedUnread) {
    Fixtures fx;
    const qint64 size = (qint64(4) << 30) + 65;
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const qint64 before = MemoryKb("VmRSS:");
    for (const char* name :
         {"huge.pcx", "huge.tga", "huge.psd", "huge.jp2", "huge.j2k", "huge.dcx"}) {
        QByteArray head = PcxHeader(64, 48, {});
        if (QByteArray(name).endsWith("dcx")) // one page, to the end of the file
            head = QByteArray::fromHex("b168de3a1000000000000000000000000") + head;
        QFile file(fx.Write(name, head));
        ASSERT_TRUE(file.resize(size)) << "sparse file " << name;
        LoadOptions options;
        int streamed = 0;
        options.onFrame = [&](QImage) { return ++streamed > 0; };
        const LoadResult result = LoadFrames(file.fileName(), options);
        EXPECT_TRUE(result.aborted) << name;
        EXPECT_FALSE(result.error.isEmpty()) << name;
        EXPECT_EQ(streamed, 0) << name;
        file.remove();
    }
    EXPECT_LT(MemoryKb("VmHWM:") - before, 256 * 1024) << "kB more at the peak";
}

// The budget holds what loading really costs: the decoder's picture beside
// the page made from it, and each frame's bookkeeping.
TEST(FrameLoader, MemoryBudgetCountsEveryCopyAndEveryFrame) {
    Fixtures fx;
    // 4000 x 4000: Qt decodes it to 64 MB of 32-bit pixels, then makes the
    // 48 MB page.
    const QString png = fx.Generated(
        "big.png", {"-f", "lavfi", "-i", "color=c=red:size=4000x4000", "-frames:v", "1"});
    // 100,000 frames of one pixel: 100 kB of pixels, megabytes of frames.
    const QString dcm = fx.Path("tiny-frames.dcm");
    ASSERT_TRUE(WriteDicom(dcm, std::vector<QImage>(100000, Pattern(1, 1, 0)), false));
    const struct {
        QString path;
        qint64 budget;
        qint64 leastAsked;
    } cases[] = {
        {png, qint64(100) << 20, qint64(4000) * 4000 * (3 + 4)},
        {dcm, qint64(8) << 20, 100000 * 2 * (qint64(4) + 64)},
    };
    for (const auto& c : cases) {
        LoadOptions options;
        options.memoryLimitBytes = c.budget;
        qint64 asked = 0;
        options.confirmLargeLoad = [&](qint64 needed, qint64) {
            asked = needed;
            return false;
        };
        const LoadResult result = LoadFrames(c.path, options);
        EXPECT_GE(asked, c.leastAsked) << c.path.toStdString();
        EXPECT_TRUE(result.aborted) << c.path.toStdString();
        EXPECT_TRUE(result.frames.empty()) << c.path.toStdString();
    }
}

// Small files whose headers make a library allocate gigabytes while the file
// is being opened.
TEST(FrameLoader, HeadersClaimingHugeBlocksAreRefusedCheaply) {
    Fixtures fx;
    QByteArray png = fx.Read(fx.Converted("page.png"));
    ASSERT_TRUE(png.endsWith(QByteArray::fromHex("0000000049454e44ae426082")));
    png.chop(12); // IEND
    QByteArray text = QByteArray::fromHex("7ff00000") + "tEXtComment" + '\0';
    text.append(QByteArray(600, 'x'));
    const QString path = fx.Write("text.png", png + text);
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const qint64 before = MemoryKb("VmRSS:");
    const LoadResult result = LoadFrames(path);
    EXPECT_LT(MemoryKb("VmHWM:") - before, 256 * 1024) << "kB more at the peak";
    EXPECT_TRUE(result.aborted);
    EXPECT_FALSE(result.error.isEmpty());
}

TEST(FrameLoader, FormatsWithoutAReaderAreAborted) {
    Fixtures fx;
    const QByteArray png = fx.Read(fx.Converted("page.png"));
    for (const char* name : {"page.wmf", "page.emf", "page.crw", "page.wdp", "page.iev", "page.lyr",
                             "page.all", "page.xyz", "no-extension"}) {
        const LoadResult result = LoadFrames(fx.Write(name, png));
        EXPECT_TRUE(result.aborted) << name;
        EXPECT_TRUE(result.frames.empty()) << name;
    }
}

} // namespace
