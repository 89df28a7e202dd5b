// Secondary Capture page data sets: pixel layout, image attributes, refusal
// of pages that cannot be stored, and what dciodvfy says of a built page.
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeader.h"
#include "dicom/SupportFunctionsHeaderFile.h"
#include "dicom/SupportFunctionsPage.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <QPainter>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <vector>

namespace {

// The bytes of the Pixel Data element, empty when there is none. DICOM
// values have even length: an odd pixel count gets one pad byte of 0, which
// is checked and dropped here.
std::vector<uint8_t> PixelBytes(const TDcmDataSet& ds, size_t expectedBytes) {
    DcmElement* e = nullptr;
    if (ds.DataSet().findAndGetElement(DCM_PixelData, e).bad() || e == nullptr)
        return {};
    EXPECT_EQ(e->getVR(), EVR_OB);
    Uint8* bytes = nullptr;
    if (e->getUint8Array(bytes).bad() || bytes == nullptr)
        return {};
    std::vector<uint8_t> out(bytes, bytes + e->getLength());
    EXPECT_EQ(out.size(), (expectedBytes + 1) & ~size_t(1));
    if (out.size() == expectedBytes + 1) {
        EXPECT_EQ(out.back(), 0) << "pad byte";
        out.pop_back();
    }
    return out;
}

// The RGB bytes Qt itself reports for each pixel, row by row. Alpha is not
// blended: a transparent pixel keeps its colour.
std::vector<uint8_t> ExpectedBytes(const QImage& image) {
    std::vector<uint8_t> out;
    out.reserve(size_t(image.width()) * image.height() * 3);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            out.push_back(uint8_t(c.red()));
            out.push_back(uint8_t(c.green()));
            out.push_back(uint8_t(c.blue()));
        }
    return out;
}

// An odd width: Qt pads each 101 x 3 = 303-byte row to a multiple of 4.
constexpr int kWidth = 101;
constexpr int kHeight = 7;

QImage ColourPattern(QImage::Format format, int width = kWidth) {
    QImage image(width, kHeight, QImage::Format_ARGB32);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 2, y * 30, (x * 7 + y * 11) & 0xFF, 255));
    return image.convertToFormat(format);
}

struct LayoutCase {
    const char* name;
    QImage (*make)();
};

const LayoutCase kLayoutCases[] = {
    {"RGB32", [] { return ColourPattern(QImage::Format_RGB32); }},
    {"RGB888", [] { return ColourPattern(QImage::Format_RGB888); }},
    // 100 x 3 bytes need no padding: the rows lie in the element's layout
    // already and go in as one block.
    {"RGB888TightRows", [] { return ColourPattern(QImage::Format_RGB888, 100); }},
    {"BGR888", [] { return ColourPattern(QImage::Format_BGR888); }},
    {"RGB16", [] { return ColourPattern(QImage::Format_RGB16); }},
    {"Grey8", [] { return ColourPattern(QImage::Format_Grayscale8); }},
    {"Indexed8",
     [] {
         return ColourPattern(QImage::Format_RGB32)
             .convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
     }},
    // Alpha is ignored: colours stay as they are, also where fully transparent.
    {"ARGB32WithAlpha",
     [] {
         QImage image = ColourPattern(QImage::Format_ARGB32);
         for (int y = 0; y < kHeight; ++y)
             for (int x = 0; x < kWidth; ++x)
                 image.setPixel(x, y, (image.pixel(x, y) & 0x00FFFFFF) | (uint32_t(x * 2) << 24));
         return image;
     }},
    {"RGBA8888Opaque", [] { return ColourPattern(QImage::Format_RGBA8888); }},
    // Two-colour pages with colours that show which table entry was used
    // and in which bit order.
    {"MonoTwoColours",
     [] {
         QImage image = ColourPattern(QImage::Format_RGB32)
                            .convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
         image.setColorTable({qRgb(200, 10, 20), qRgb(5, 60, 250)});
         return image;
     }},
    {"MonoLSBTwoColours",
     [] {
         QImage image = ColourPattern(QImage::Format_RGB32)
                            .convertToFormat(QImage::Format_MonoLSB, Qt::ThresholdDither);
         image.setColorTable({qRgb(200, 10, 20), qRgb(5, 60, 250)});
         return image;
     }},
    {"ARGB32PremultipliedOpaque",
     [] { return ColourPattern(QImage::Format_ARGB32_Premultiplied); }},
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class PixelLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PixelLayout, RowsAreTightInterleavedRGBTopRowFirst) {
    const QImage image = GetParam().make();
    ASSERT_FALSE(image.isNull());
    TDcmDataSet ds;
    std::string error;
    ASSERT_TRUE(CreateSCFile(0, ds, image, error)) << error;
    const size_t expected = size_t(image.width()) * image.height() * 3;
    const std::vector<uint8_t> bytes = PixelBytes(ds, expected);
    ASSERT_EQ(bytes.size(), expected);
    EXPECT_TRUE(bytes == ExpectedBytes(image));
}

INSTANTIATE_TEST_SUITE_P(Formats, PixelLayout, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A scanned black-and-white page: top half white, bottom half black, with
// byte values written out rather than taken from Qt.
TEST(PageDataSet, BlackAndWhitePageGivesThreeEqualBytesOf0Or255) {
    QImage page(kWidth, 6, QImage::Format_Mono);
    page.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    page.fill(0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < kWidth; ++x)
            page.setPixel(x, y, 1);

    TDcmDataSet ds;
    std::string error;
    ASSERT_TRUE(CreateSCFile(0, ds, page, error)) << error;
    const std::vector<uint8_t> bytes = PixelBytes(ds, size_t(kWidth) * 6 * 3);
    ASSERT_EQ(bytes.size(), size_t(kWidth) * 6 * 3);
    const size_t half = size_t(kWidth) * 3 * 3;
    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], i < half ? 255 : 0) << "byte " << i;

    std::string samples, photometric;
    DcmFindAndGetString(ds, 0x0028, 0x0002, false, samples);
    DcmFindAndGetString(ds, 0x0028, 0x0004, false, photometric);
    EXPECT_EQ(samples, "3");
    EXPECT_EQ(photometric, "RGB");
}

TEST(PageDataSet, ImageAttributesAndPixelDataVR) {
    SetGuidSource({});
    const QImage image = ColourPattern(QImage::Format_RGB32);
    TDcmDataSet first, fifth;
    std::string error;
    ASSERT_TRUE(CreateSCFile(0, first, image, error)) << error;
    ASSERT_TRUE(CreateSCFile(4, fifth, image, error)) << error;

    const std::pair<int, const char*> rows[] = {
        {0x0002, "3"}, {0x0006, "0"}, {0x0008, "1"}, {0x0010, "7"}, {0x0011, "101"},
        {0x0100, "8"}, {0x0101, "8"}, {0x0102, "7"}, {0x0103, "0"},
    };
    for (const auto& [element, value] : rows) {
        std::string v;
        DcmFindAndGetString(fifth, 0x0028, element, false, v);
        EXPECT_EQ(v, value) << std::hex << element;
    }
    std::string number1, number5, sopClass, uid1, uid5;
    DcmFindAndGetString(first, 0x0020, 0x0013, false, number1);
    DcmFindAndGetString(fifth, 0x0020, 0x0013, false, number5);
    DcmFindAndGetString(fifth, 0x0008, 0x0016, false, sopClass);
    DcmFindAndGetString(first, 0x0008, 0x0018, false, uid1);
    DcmFindAndGetString(fifth, 0x0008, 0x0018, false, uid5);
    EXPECT_EQ(number1, "1");
    EXPECT_EQ(number5, "5");
    EXPECT_EQ(sopClass, "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(uid1.rfind(std::string(kOrganisationUIDRoot) + ".", 0), 0u) << uid1;
    EXPECT_NE(uid1, uid5);

    DcmElement* pixel = nullptr;
    ASSERT_TRUE(fifth.DataSet().findAndGetElement(DCM_PixelData, pixel).good());
    EXPECT_EQ(pixel->getVR(), EVR_OB);
    EXPECT_EQ(pixel->getLength(), Uint32(kWidth * 7 * 3 + 1)); // padded to even length
}

TEST(PageDataSet, SizeLimits) {
    struct Case {
        int width, height;
        bool fits;
    };
    const Case cases[] = {
        {2480, 3508, true},    {65535, 1, true},     {1, 65535, true},
        {65536, 1, false},     {1, 65536, false},    {0, 10, false},
        {10, -1, false},       {65535, 21845, true}, // 4,294,836,225 bytes
        {65535, 21846, false},                       // 4,295,032,110 bytes: past a 32-bit length
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(PageSizeFits(c.width, c.height, error), c.fits) << c.width << " x " << c.height;
        EXPECT_EQ(error.empty(), c.fits) << error;
    }
}

// A failed page leaves the data set exactly as it was: never image
// attributes without pixels.
class RefusedPage : public ::testing::Test {
  protected:
    void SetUp() override { DcmPutString(ds_, 0x0010, 0x0010, "Doe^Jane"); }
    void ExpectUntouched() {
        EXPECT_EQ(ds_.DataSet().card(), 1u);
        EXPECT_FALSE(ds_.DataSet().tagExists(DCM_PixelData));
    }
    TDcmDataSet ds_;
    std::string error_;
};

TEST_F(RefusedPage, NullImage) {
    EXPECT_FALSE(CreateSCFile(0, ds_, QImage(), error_));
    EXPECT_FALSE(error_.empty());
    ExpectUntouched();
}

TEST_F(RefusedPage, WiderThanSixteenBits) {
    QImage wide(65536, 1, QImage::Format_Mono);
    ASSERT_FALSE(wide.isNull());
    wide.fill(0);
    EXPECT_FALSE(CreateSCFile(0, ds_, wide, error_));
    EXPECT_NE(error_.find("65536"), std::string::npos) << error_;
    ExpectUntouched();
}

TEST_F(RefusedPage, SizeThatIsNotTheImages) {
    const QImage image = ColourPattern(QImage::Format_RGB32);
    EXPECT_FALSE(CreateSCDataSet(ds_, kWidth + 1, kHeight, image, 0, error_));
    EXPECT_FALSE(error_.empty());
    ExpectUntouched();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TB_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TB_NO_ADDRESS_LIMIT 1
#endif
#endif

TEST_F(RefusedPage, NoMemoryForThePixels) {
#ifdef TB_NO_ADDRESS_LIMIT
    GTEST_SKIP() << "sanitizers reserve address space of their own";
#else
    // 20000 x 20000 needs 1.2 GB of pixel data; the source itself (1 bit per
    // pixel, never touched) stays virtual.
    QImage big(20000, 20000, QImage::Format_Mono);
    ASSERT_FALSE(big.isNull());
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = 512ull << 20; // far below 1.2 GB, well above what the test uses
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const bool built = CreateSCFile(0, ds_, big, error_);
    setrlimit(RLIMIT_AS, &old);
    EXPECT_FALSE(built);
    EXPECT_FALSE(error_.empty());
    ExpectUntouched();
#endif
}

// ---- dciodvfy --------------------------------------------------------------

std::string RunCapture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    pclose(p);
    return out;
}

// The only errors dciodvfy may report, and only for a page with a source
// file: (0033,0033) sits at an element number that DICOM reserves for
// private creator identifiers (LO, at most 64 characters) and holds the
// Base64 text of the imported file's path, which is longer. It is the
// program's own private data, kept as the systems that read it expect it;
// the summary line "invalid data values for Value Representations" follows
// from it (any other invalid value gets a line of its own).
const std::regex kSourceFileErrors[] = {
    std::regex(R"(^Error - Value invalid for this VR - \(0x0033,0x0033\) LO .*expected <= 64$)"),
    std::regex(R"(^Error - Dicom dataset contains invalid data values for Value Representations$)"),
};

std::vector<std::string> UnexpectedErrors(const std::string& report, bool withSourceFile) {
    std::vector<std::string> out;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Error", 0) != 0)
            continue;
        bool known = false;
        for (const auto& re : kSourceFileErrors)
            known = known || (withSourceFile && std::regex_search(line, re));
        if (!known)
            out.push_back(line);
    }
    return out;
}

class IodCheck : public ::testing::TestWithParam<std::tuple<LayoutCase, bool>> {};

TEST_P(IodCheck, PageBuiltFromTheHeaderFilePassesDciodvfy) {
    const auto& [layout, withSourceFile] = GetParam();
    tbtest::TempDir dir;
    tbtest::ScopedHook messages(SetHeaderFileMessageHook, [](const QString& text, const QString&) {
        ADD_FAILURE() << text.toStdString();
    });
    TSendParameters sp;
    sp.InformationModel = INFORMATION_MODEL_PATIENT_ROOT;
    auto& p = sp.DataSetParameters;
    // Typed in: Latin-1 bytes and no character set given.
    p.PatientName_0010_0010 = "M\xFCller^Jane";
    p.PatientID_0010_0020 = "P1";
    p.PatientBirthDate_0010_0030 = "19700101";
    p.PatientSex_0010_0040 = "F";
    p.StudyID_0020_0010 = "S1";
    p.StudyDescription_0008_1030 = "Letters";
    p.SeriesNumber_0020_0011 = "1";
    if (withSourceFile)
        sp.SourceFile = std::string(200, 'Q');
    auto header = PrepareHeader(sp);
    ASSERT_TRUE(header);
    const std::string name = dir.File("tallowbrook.dcm");
    ASSERT_TRUE(WriteHeaderFile(*header, name));
    auto page = ReadHeaderFile(name);
    ASSERT_TRUE(page);
    std::string error;
    ASSERT_TRUE(CreateSCFile(2, *page, layout.make(), error)) << error;

    const std::string file = dir.File("page.dcm");
    DcmFileFormat ff(&page->DataSet());
    ASSERT_TRUE(ff.saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
    const std::string report = RunCapture("dciodvfy '" + file + "' 2>&1");
    ASSERT_NE(report.find("SC"), std::string::npos) << "dciodvfy did not run:\n" << report;
    const auto errors = UnexpectedErrors(report, withSourceFile);
    EXPECT_TRUE(errors.empty()) << "dciodvfy:\n" << report;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, IodCheck,
    ::testing::Combine(
        ::testing::Values(LayoutCase{"Colour", [] { return ColourPattern(QImage::Format_RGB32); }},
                          LayoutCase{"BlackAndWhite",
                                     [] {
                                         QImage page(kWidth, 9, QImage::Format_Mono);
                                         page.fill(1);
                                         return page;
                                     }}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "WithSourceFile" : "WithoutSourceFile");
    });

} // namespace
