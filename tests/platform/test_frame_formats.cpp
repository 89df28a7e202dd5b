// The formats of the Open filter read by libraries of their own: Windows
// metafiles (EMF, WMF), camera raw and HD Photo. Each fixture is made here:
// EMF with libEMF, WMF record by record, HD Photo with jxrlib's encoder.
#include "platform/FrameLoader.h"
#include "platform/IsolatedDecode.h"
#include "tests/platform/FileFixtures.h"
#include "tests/platform/PlatformTestMain.h"

#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <libEMF/emf.h>

using namespace platform;

namespace {

QString Write(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    return tbtest::WriteFile(dir.filePath(name), bytes);
}

using tbtest::ReadFile;

// A point of the page, in fractions of its size, and the colour it must have.
struct Probe {
    double x, y;
    QRgb colour;
};

void ExpectPage(const LoadResult& result, QSize size, const std::vector<Probe>& probes,
                const std::string& what) {
    EXPECT_FALSE(result.aborted) << what << ": " << result.error.toStdString();
    ASSERT_EQ(result.frames.size(), 1u) << what;
    const QImage& page = result.frames[0];
    EXPECT_EQ(page.format(), QImage::Format_RGB888) << what;
    EXPECT_EQ(page.size(), size) << what;
    for (const Probe& p : probes) {
        const QRgb got = page.pixel(int(p.x * page.width()), int(p.y * page.height()));
        EXPECT_EQ(got, p.colour) << what << " at " << p.x << ", " << p.y << ": " << std::hex << got;
    }
}

// What a cut-off file, and one claiming an absurd size, give.
void ExpectRefused(const QString& path, const std::string& what) {
    const LoadResult result = LoadFrames(path);
    EXPECT_TRUE(result.aborted) << what;
    EXPECT_FALSE(result.error.isEmpty()) << what;
    EXPECT_TRUE(result.frames.empty()) << what;
}

constexpr QRgb kWhite = 0xFFFFFFFF;

// ---- EMF ----

struct EmfCase {
    const char* name;
    RECT frame; // hundredths of a millimetre
    RECT box;   // the filled rectangle, in libEMF's device pixels
    COLORREF fill;
    QSize size; // at 300 dpi
    std::vector<Probe> probes;
};

// libEMF's reference device: 1024 x 768 pixels on 320 x 240 mm.
QByteArray MakeEmf(const QString& path, const EmfCase& c) {
    const QByteArray file = QFile::encodeName(path);
    HDC dc =
        CreateEnhMetaFileA(0, file.constData(), &c.frame, "tests\0page\0"); // two strings, two NULs
    HBRUSH brush = CreateSolidBrush(c.fill);
    SelectObject(dc, brush);
    SelectObject(dc, GetStockObject(NULL_PEN));
    Rectangle(dc, c.box.left, c.box.top, c.box.right, c.box.bottom);
    DeleteEnhMetaFile(CloseEnhMetaFile(dc));
    DeleteObject(brush);
    return ReadFile(path);
}

class EmfTest : public ::testing::TestWithParam<EmfCase> {};

TEST_P(EmfTest, RendersTheFrameAt300Dpi) {
    const EmfCase& c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("page.emf"));
    const QByteArray bytes = MakeEmf(path, c);
    ASSERT_GT(bytes.size(), 100);
    ExpectPage(LoadFrames(path), c.size, c.probes, c.name);

    ExpectRefused(Write(dir, "cut.emf", bytes.left(bytes.size() - 20)), "cut off");
    // A picture frame of 20 x 20 metres: 236,000 pixels square.
    QByteArray huge = bytes;
    const qint32 twentyMetres = 2000000;
    std::memcpy(huge.data() + 32, &twentyMetres, 4);
    std::memcpy(huge.data() + 36, &twentyMetres, 4);
    ExpectRefused(Write(dir, "huge.emf", huge), "huge frame");
}

INSTANTIATE_TEST_SUITE_P(Metafiles, EmfTest,
                         ::testing::Values(
                             // 40 x 20 mm = 128 x 64 device pixels; the left half red.
                             EmfCase{"LeftHalfRed",
                                     {0, 0, 4000, 2000},
                                     {0, 0, 64, 64},
                                     RGB(255, 0, 0),
                                     QSize(472, 236),
                                     {{0.25, 0.5, 0xFFFF0000}, {0.75, 0.5, kWhite}}},
                             // 10 x 30 mm = 32 x 96 device pixels; the bottom third blue.
                             EmfCase{
                                 "BottomThirdBlue",
                                 {0, 0, 1000, 3000},
                                 {0, 64, 32, 96},
                                 RGB(0, 0, 255),
                                 QSize(118, 354),
                                 {{0.5, 0.2, kWhite}, {0.5, 0.5, kWhite}, {0.5, 0.9, 0xFF0000FF}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- WMF ----

// A placeable WMF, records written one by one: a solid brush and no pen
// selected, then one filled rectangle.
struct WmfCase {
    const char* name;
    qint16 width, height; // the picture, in units of 1/1440 inch
    QRect box;            // the filled rectangle, same units
    quint32 fill;         // COLORREF: 0x00BBGGRR
    QSize size;           // at 300 dpi
    std::vector<Probe> probes;
};

QByteArray MakeWmf(const WmfCase& c) {
    QByteArray records;
    QDataStream r(&records, QIODevice::WriteOnly);
    r.setByteOrder(QDataStream::LittleEndian);
    int largest = 0;
    const auto record = [&](quint16 function, const std::vector<quint16>& words) {
        const int size = 3 + int(words.size());
        if (size > largest)
            largest = size;
        r << quint32(size) << function;
        for (quint16 w : words)
            r << w;
    };
    record(0x020B, {0, 0});                                         // SetWindowOrg
    record(0x020C, {quint16(c.height), quint16(c.width)});          // SetWindowExt
    record(0x02FC, {0, quint16(c.fill), quint16(c.fill >> 16), 0}); // CreateBrushIndirect
    record(0x012D, {0});                                            // SelectObject
    record(0x02FA, {5, 0, 0, 0, 0});                                // CreatePenIndirect, null
    record(0x012D, {1});
    record(0x041B, {quint16(c.box.bottom() + 1), quint16(c.box.right() + 1), quint16(c.box.top()),
                    quint16(c.box.left())}); // Rectangle
    record(0x0000, {});                      // end

    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    const std::vector<quint16> placeable = {
        0xCDD7, 0x9AC6, 0, 0, 0, quint16(c.width), quint16(c.height), 1440, 0, 0};
    quint16 checksum = 0;
    for (quint16 w : placeable) {
        s << w;
        checksum ^= w;
    }
    s << checksum;
    const quint32 words = quint32(9 + records.size() / 2);
    s << quint16(1) << quint16(9) << quint16(0x0300) << words << quint16(2) << quint32(largest)
      << quint16(0);
    return out + records;
}

class WmfTest : public ::testing::TestWithParam<WmfCase> {};

TEST_P(WmfTest, RendersThePictureAt300Dpi) {
    const WmfCase& c = GetParam();
    QTemporaryDir dir;
    const QByteArray bytes = MakeWmf(c);
    ExpectPage(LoadFrames(Write(dir, "page.wmf", bytes)), c.size, c.probes, c.name);
    ExpectRefused(Write(dir, "cut.wmf", bytes.left(bytes.size() - 8)), "cut off");
    // A record claiming to run far past the end of the file.
    QByteArray overrun = bytes;
    const quint32 huge = 0x40000000;
    std::memcpy(overrun.data() + 22 + 18, &huge, 4);
    ExpectRefused(Write(dir, "overrun.wmf", overrun), "record past the end");
    // A picture of 20 x 20 metres.
    QByteArray vast = bytes;
    const quint16 units = 1; // per inch: 32767 units are 32767 inches
    vast[10] = char(0xFF);
    vast[11] = char(0x7F);
    vast[12] = char(0xFF);
    vast[13] = char(0x7F);
    std::memcpy(vast.data() + 14, &units, 2);
    ExpectRefused(Write(dir, "vast.wmf", vast), "huge picture");
    // Refused by the size the decoder child found, before anything is drawn.
    EXPECT_TRUE(LoadFrames(dir.filePath(QStringLiteral("vast.wmf"))).tooLarge.isValid());
    // A header whose largest record asks the decoder for gigabytes: refused
    // under the decoder's memory cap, and said so.
    QByteArray greedy = bytes;
    const quint32 words = 0xFFFFFFF0; // 8 GB
    std::memcpy(greedy.data() + 22 + 12, &words, 4);
    const LoadResult result = LoadFrames(Write(dir, "greedy.wmf", greedy));
    if (kChildMemoryIsLimited) {
        EXPECT_TRUE(result.aborted);
        EXPECT_TRUE(result.error.contains("more memory than a load may take"))
            << result.error.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Metafiles, WmfTest,
                         ::testing::Values(
                             // 1 x 0.5 inch, the left half red.
                             WmfCase{"LeftHalfRed",
                                     1440,
                                     720,
                                     QRect(0, 0, 720, 720),
                                     0x000000FF,
                                     QSize(300, 150),
                                     {{0.25, 0.5, 0xFFFF0000}, {0.75, 0.5, kWhite}}},
                             // 0.5 x 1 inch, the bottom quarter green.
                             WmfCase{"BottomQuarterGreen",
                                     720,
                                     1440,
                                     QRect(0, 1080, 720, 360),
                                     0x0000FF00,
                                     QSize(150, 300),
                                     {{0.5, 0.3, kWhite}, {0.5, 0.9, 0xFF00FF00}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- HD Photo ----

QImage Pattern(int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 9) & 255, (y * 13) & 255, (x * y + 40) & 255));
    return image;
}

// Encoded by jxrlib's own encoder from a 24-bit BMP; without -q it codes
// losslessly.
QByteArray MakeWdp(const QTemporaryDir& dir, const QImage& image) {
    const QString bmp = dir.filePath(QStringLiteral("source.bmp"));
    const QString wdp = dir.filePath(QStringLiteral("encoded.wdp"));
    EXPECT_TRUE(image.save(bmp, "BMP"));
    QProcess p;
    p.start(QStringLiteral("JxrEncApp"), {"-i", bmp, "-o", wdp});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        ADD_FAILURE() << "JxrEncApp: " << p.readAllStandardOutput().toStdString()
                      << p.readAllStandardError().toStdString();
    return ReadFile(wdp);
}

TEST(HdPhoto, DecodesLosslessPicturesExactly) {
    QTemporaryDir dir;
    for (const QSize size : {QSize(64, 48), QSize(17, 9), QSize(300, 7)}) {
        const QImage source = Pattern(size.width(), size.height());
        const QByteArray bytes = MakeWdp(dir, source);
        ASSERT_GT(bytes.size(), 32);
        const std::string what = std::to_string(size.width()) + "x" + std::to_string(size.height());
        const LoadResult result = LoadFrames(Write(dir, "page.wdp", bytes));
        EXPECT_FALSE(result.aborted) << what << ": " << result.error.toStdString();
        ASSERT_EQ(result.frames.size(), 1u) << what;
        EXPECT_EQ(result.frames[0].format(), QImage::Format_RGB888);
        EXPECT_TRUE(result.frames[0] == source) << what;

        ExpectRefused(Write(dir, "cut.wdp", bytes.left(bytes.size() * 2 / 3)), what + " cut off");
        ExpectRefused(Write(dir, "head.wdp", bytes.left(40)), what + " header only");
    }
}

// ---- camera raw ----

// No program here writes camera raw files, so only what must be refused is
// tested: LibRaw is given files that are not, or no longer, whole.
TEST(CameraRaw, FilesThatAreNotWholeAreRefused) {
    QTemporaryDir dir;
    // The start of a Canon CIFF file: byte order, header length, signature.
    const QByteArray ciff = QByteArray("II\x1a\0\0\0HEAPCCDR", 14);
    QByteArray noise(4096, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919) >> 3);
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty.crw", {}},
        {"header-only.crw", ciff},
        {"cut-heap.crw", ciff + QByteArray(200, '\0')},
        {"noise.crw", noise},
        {"png.crw", QByteArray::fromHex("89504e470d0a1a0a0000000d49484452")},
    };
    for (const auto& c : cases)
        ExpectRefused(Write(dir, c.name, c.bytes), c.name);
}

// ---- the decoder child ----

// The libraries above run in a child process; whatever they do there ends as
// a result here.
TEST(IsolatedDecode, EveryWayAChildEndsIsAResult) {
    const struct {
        const char* name;
        std::function<bool(std::string&)> work;
        bool ok;
        const char* text; // the output, or a part of the error
    } cases[] = {
        {"done", [](std::string& out) { return out.assign("picture"), true; }, true, "picture"},
        {"refused", [](std::string& out) { return out.assign("bad header"), false; }, false,
         "bad header"},
        {"crash",
         [](std::string&) {
             std::raise(SIGSEGV);
             return true;
         },
         false, "signal"},
        {"runaway output", [](std::string& out) { return out.assign(5000, 'x'), true; }, false,
         "more than"},
        {"hang",
         [](std::string&) {
             for (;;)
                 ::pause();
             return true;
         },
         false, "did not finish"},
        {"exception", [](std::string&) -> bool { throw std::runtime_error("thrown"); }, false,
         "failed"},
        // Its end of the pipe closed by a library, the child goes on: the
        // end of its output is no sign that it has ended.
        {"closes its end and stays",
         [](std::string&) {
             ::close_range(3, ~0U, 0);
             for (;;)
                 ::pause();
             return true;
         },
         false, "signal"},
    };
    for (const auto& c : cases) {
        const IsolatedResult result = RunIsolated(c.work, qint64(256) << 20, 4096, 2000);
        EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.error.toStdString();
        const QString seen = result.ok ? QString::fromUtf8(result.output) : result.error;
        EXPECT_TRUE(seen.contains(QLatin1String(c.text))) << c.name << ": " << seen.toStdString();
    }
}

// A library asking for more memory than the limit gets none, in the child.
TEST(IsolatedDecode, ChildAllocationsAreCapped) {
    if (!kChildMemoryIsLimited)
        GTEST_SKIP() << "sanitizer build: no address space limit";
    const IsolatedResult result = RunIsolated(
        [](std::string& out) {
            void* block = std::malloc(std::size_t(2) << 30);
            out = block ? "allocated" : "refused";
            std::free(block);
            return true;
        },
        qint64(256) << 20, 4096, 10000);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.output, "refused");
}

} // namespace
