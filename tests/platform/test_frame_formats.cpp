// The formats of the Open filter read by libraries of their own: Windows
// metafiles (EMF, WMF), camera raw and HD Photo. Each fixture is made here:
// EMF with libEMF, WMF record by record, HD Photo with jxrlib's encoder.
#include "platform/FrameLoader.h"
#include "tests/platform/PlatformTestMain.h"

#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <libEMF/emf.h>

using namespace platform;

namespace {

QString Write(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
}

QByteArray Read(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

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
    HDC dc = CreateEnhMetaFileA(0, file.constData(), &c.frame, "test");
    HBRUSH brush = CreateSolidBrush(c.fill);
    SelectObject(dc, brush);
    SelectObject(dc, GetStockObject(NULL_PEN));
    Rectangle(dc, c.box.left, c.box.top, c.box.right, c.box.bottom);
    DeleteEnhMetaFile(CloseEnhMetaFile(dc));
    DeleteObject(brush);
    return Read(path);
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

} // namespace
