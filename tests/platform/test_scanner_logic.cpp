// The device-free parts of scanning: turning SANE byte streams into pages, and
// the choices made about a device's options.
#include "platform/SaneFrameReader.h"
#include "platform/ScannerOptions.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

using namespace platform;

namespace {

// Builds SANE parameters from format, depth, width in pixels, line count (-1 when unknown) and
// bytes per line. Every other field is zero-initialised, and last defaults to a single-frame page.
SANE_Parameters Params(SANE_Frame format, int depth, int width, int lines, int bytesPerLine,
                       bool last = true) {
    SANE_Parameters p{};
    p.format = format;
    p.last_frame = last ? SANE_TRUE : SANE_FALSE;
    p.depth = depth;
    p.pixels_per_line = width;
    p.lines = lines;
    p.bytes_per_line = bytesPerLine;
    return p;
}

// Two bytes per value. For example, 0x12AB becomes AB 12 on a little-endian host and 12 AB on a
// big-endian one; the reader must read them back the same way.
std::vector<std::uint8_t> Samples16(std::initializer_list<std::uint16_t> values) {
    std::vector<std::uint8_t> bytes(values.size() * 2);
    std::size_t i = 0;
    for (std::uint16_t v : values) // host byte order, as SANE sends them
        std::memcpy(bytes.data() + 2 * i++, &v, 2);
    return bytes;
}

struct StreamCase {
    const char* name;
    std::vector<SaneFrameReader::Frame> frames;
    int width;
    int height;
    // width x height values, compared one by one with the decoded page.
    std::vector<QRgb> pixels; // row by row
};

class FrameStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Decodes each stream in one call and compares every pixel; a mismatch names the pixel's
// coordinates.
TEST_P(FrameStreamTest, DecodesToThePage) {
    const StreamCase& c = GetParam();
    QString error;
    // Decode takes all frames of a page at once. Examples: ThreePassInAnyOrder gets blue {3,6},
    // red {1,4} and green {2,5} and gives (1,2,3) and (4,5,6). UnknownHeight has 7 bytes with 2
    // per line, so 3 lines, with the lone 70 dropped. ExtraLinesIgnored announces 1 line, so 99
    // and 199 are discarded.
    const QImage page = SaneFrameReader::Decode(c.frames, &error);
    ASSERT_FALSE(page.isNull()) << error.toStdString();
    EXPECT_EQ(page.format(), QImage::Format_RGB888);
    ASSERT_EQ(page.width(), c.width);
    ASSERT_EQ(page.height(), c.height);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            EXPECT_EQ(page.pixel(x, y), c.pixels[std::size_t(y * c.width + x)])
                << "at " << x << "," << y;
}

const QRgb K = qRgb(0, 0, 0);
const QRgb W = qRgb(255, 255, 255);

// LineArtPadded: byte 10100000 gives K W K, 0xEE is padding, and 01000000 gives W K W. ColourBits:
// the bits 1,0,0 then 0,1,1 give red, then cyan. Gray16HighByte keeps each sample's high byte:
// 0x12AB becomes 0x12 and 0xFF01 becomes 0xFF.
INSTANTIATE_TEST_SUITE_P(
    SaneStreams, FrameStreamTest,
    ::testing::Values(
        // Line art: a set bit is black; 3 pixels in a line padded to 2 bytes.
        StreamCase{"LineArtPadded",
                   {{Params(SANE_FRAME_GRAY, 1, 3, 2, 2), {0b10100000, 0xEE, 0b01000000, 0x11}}},
                   3,
                   2,
                   {K, W, K, W, K, W}},
        // Colour at depth 1 is intensity: a set bit is full red, green or blue.
        StreamCase{"ColourBits",
                   {{Params(SANE_FRAME_RGB, 1, 2, 1, 1), {0b10001100}}},
                   2,
                   1,
                   {qRgb(255, 0, 0), qRgb(0, 255, 255)}},
        StreamCase{"Gray16HighByte",
                   {{Params(SANE_FRAME_GRAY, 16, 2, 1, 4), Samples16({0x12AB, 0xFF01})}},
                   2,
                   1,
                   {qRgb(0x12, 0x12, 0x12), qRgb(0xFF, 0xFF, 0xFF)}},
        StreamCase{"Rgb16PaddedLines",
                   {{Params(SANE_FRAME_RGB, 16, 1, 2, 8),
                     [] {
                         // Three 16-bit samples fill 6 of the 8 bytes per line, and 0xAA pads the
                         // rest. The pixel is made from the high bytes 0x10, 0x20 and 0x30; the
                         // second line gives 0x40, 0x50 and 0x60, so neither the padding nor the
                         // low bytes leak in.
                         auto a = Samples16({0x1000, 0x2000, 0x30FF});
                         a.resize(8, 0xAA);
                         auto b = Samples16({0x4000, 0x50FF, 0x6001});
                         b.resize(8, 0xAA);
                         a.insert(a.end(), b.begin(), b.end());
                         return a;
                     }()}},
                   1,
                   2,
                   {qRgb(0x10, 0x20, 0x30), qRgb(0x40, 0x50, 0x60)}},
        StreamCase{"ThreePassInAnyOrder",
                   {{Params(SANE_FRAME_BLUE, 8, 2, 1, 2, false), {3, 6}},
                    {Params(SANE_FRAME_RED, 8, 2, 1, 2, false), {1, 4}},
                    {Params(SANE_FRAME_GREEN, 8, 2, 1, 2, true), {2, 5}}},
                   2,
                   1,
                   {qRgb(1, 2, 3), qRgb(4, 5, 6)}},
        // A hand scanner does not know the height: whole lines until the end,
        // the cut-off last one dropped.
        StreamCase{"UnknownHeight",
                   {{Params(SANE_FRAME_GRAY, 8, 2, -1, 2), {10, 20, 30, 40, 50, 60, 70}}},
                   2,
                   3,
                   {qRgb(10, 10, 10), qRgb(20, 20, 20), qRgb(30, 30, 30), qRgb(40, 40, 40),
                    qRgb(50, 50, 50), qRgb(60, 60, 60)}},
        // More data than announced: the announced height stands.
        StreamCase{"ExtraLinesIgnored",
                   {{Params(SANE_FRAME_GRAY, 8, 1, 1, 1), {9, 99, 199}}},
                   1,
                   1,
                   {qRgb(9, 9, 9)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeding the same 60 bytes one at a time must give a page equal to decoding them whole; this
// covers the incremental reader behind Decode.
TEST(FrameReader, TakesDataInAnyPortions) {
    // The same RGB page fed whole and byte by byte.
    std::vector<std::uint8_t> bytes;
    // The values wrap at 256, so each of the 60 bytes differs from the next.
    for (int i = 0; i < 5 * 4 * 3; ++i)
        bytes.push_back(std::uint8_t(i * 7));
    const SANE_Parameters p = Params(SANE_FRAME_RGB, 8, 5, 4, 15);
    const QImage whole = SaneFrameReader::Decode({{p, bytes}});
    SaneFrameReader reader;
    // The incremental order is: BeginFrame, Append as often as needed, EndFrame, then TakePage
    // once PageComplete is true.
    ASSERT_TRUE(reader.BeginFrame(p));
    for (std::uint8_t b : bytes)
        ASSERT_TRUE(reader.Append(&b, 1));
    reader.EndFrame();
    ASSERT_TRUE(reader.PageComplete());
    const QImage pieces = reader.TakePage();
    ASSERT_FALSE(whole.isNull());
    EXPECT_TRUE(pieces == whole);
    // Pixel (4,3) begins at byte (3 x 5 + 4) x 3 = 57, so its channels are bytes 57, 58 and 59.
    EXPECT_EQ(whole.pixel(4, 3), qRgb(bytes[57], bytes[58], bytes[59]));
}

TEST(FrameReader, PagesOfUnknownHeightKeepEveryLine) {
    // A hand scanner's page, far longer than any first guess; 5 pixels make
    // rows that QImage pads. Three-pass as well, with a blue frame shorter
    // than the others: what it lacks stays black.
    constexpr int kWidth = 5;
    // 3001 rows of unknown height test that the page keeps growing as lines arrive.
    constexpr int kRows = 3001;
    // x times 40 plus y wraps at 256, so each row and column is still distinguishable enough to
    // catch shifted lines.
    const auto value = [](int x, int y, int channel) { return std::uint8_t(x * 40 + y + channel); };
    const auto frame = [&](SANE_Frame format, int channel, int rows, bool last) {
        std::vector<std::uint8_t> bytes;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < (format == SANE_FRAME_RGB ? 3 : 1); ++c)
                    bytes.push_back(value(x, y, format == SANE_FRAME_RGB ? c : channel));
        // Bytes per line are derived from the data: 15 for RGB and 5 for a single channel, at 5
        // pixels wide.
        return SaneFrameReader::Frame{
            Params(format, 8, kWidth, -1, int(bytes.size() / std::size_t(rows)), last), bytes};
    };
    const struct {
        const char* name;
        std::vector<SaneFrameReader::Frame> frames;
        // The rows the blue frame supplies; every row after it must have blue 0.
        int blueRows;
    } cases[] = {
        {"one pass", {frame(SANE_FRAME_RGB, 0, kRows, true)}, kRows},
        {"three passes",
         {frame(SANE_FRAME_RED, 0, kRows, false), frame(SANE_FRAME_GREEN, 1, kRows, false),
          frame(SANE_FRAME_BLUE, 2, kRows - 1000, true)},
         kRows - 1000},
    };
    // Case one sends a single RGB frame. Case two sends red, green and blue frames, with blue 1000
    // rows short, so rows 2001 to 3000 keep blue at 0.
    for (const auto& c : cases) {
        SaneFrameReader reader;
        for (const SaneFrameReader::Frame& f : c.frames) {
            ASSERT_TRUE(reader.BeginFrame(f.parameters)) << c.name;
            // In portions that split lines anywhere.
            for (std::size_t at = 0; at < f.bytes.size(); at += 777)
                ASSERT_TRUE(reader.Append(f.bytes.data() + at,
                                          std::min<std::size_t>(777, f.bytes.size() - at)))
                    << c.name;
            // The result of EndFrame is not checked here; PageComplete below decides.
            reader.EndFrame();
        }
        ASSERT_TRUE(reader.PageComplete()) << c.name;
        const QImage page = reader.TakePage();
        ASSERT_EQ(page.size(), QSize(kWidth, kRows)) << c.name;
        ASSERT_EQ(page.format(), QImage::Format_RGB888);
        // Counting mismatches keeps a failure to one message instead of up to 15005.
        int wrong = 0;
        for (int y = 0; y < kRows; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const QRgb want =
                    qRgb(value(x, y, 0), value(x, y, 1), y < c.blueRows ? value(x, y, 2) : 0);
                wrong += page.pixel(x, y) != want;
            }
        EXPECT_EQ(wrong, 0) << c.name;
    }
}

TEST(FrameReader, RgbPagesAreWholeLinesInMemoryOfTheirOwn) {
    // Runs that split lines anywhere, and two pages from one reader.
    constexpr int kWidth = 5;
    // The page number shifts every value by 50, so mixing the two pages' data would show.
    const auto value = [](int page, int x, int y, int c) {
        return std::uint8_t(page * 50 + x * 9 + y * 3 + c);
    };
    const struct {
        const char* name;
        int announced; // lines, -1 unknown
        // The device may send more whole lines than announced; the extra ones are dropped.
        int sent;      // whole lines the device sends
        // Adds 7 bytes of 0xEE, less than one 15-byte line, which the reader must drop.
        bool partial;  // and half a line after them
        int height;
    } cases[] = {
        {"height known", 7, 7, false, 7},
        {"more lines than announced", 7, 9, false, 7},
        {"height unknown, half a line at the end", -1, 300, true, 300},
    };
    for (const auto& c : cases) {
        SaneFrameReader reader;
        std::vector<QImage> pages;
        // Two pages go through one reader, each after TakePage, so the state from one page must
        // not leak into the next.
        for (int page = 0; page < 2; ++page) {
            ASSERT_TRUE(
                reader.BeginFrame(Params(SANE_FRAME_RGB, 8, kWidth, c.announced, kWidth * 3)))
                << c.name;
            std::vector<std::uint8_t> stream;
            for (int y = 0; y < c.sent; ++y)
                for (int x = 0; x < kWidth; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        stream.push_back(value(page, x, y, ch));
            if (c.partial)
                stream.insert(stream.end(), 7, 0xEE);
            // 11-byte portions never line up with the 15-byte lines.
            for (std::size_t at = 0; at < stream.size(); at += 11)
                ASSERT_TRUE(reader.Append(stream.data() + at,
                                          std::min<std::size_t>(11, stream.size() - at)))
                    << c.name;
            reader.EndFrame();
            ASSERT_TRUE(reader.PageComplete()) << c.name;
            pages.push_back(reader.TakePage());
            ASSERT_EQ(pages.back().size(), QSize(kWidth, c.height)) << c.name;
        }
        // Each page is its own: the second did not overwrite the first.
        EXPECT_NE(pages[0].constBits(), pages[1].constBits()) << c.name;
        int wrong = 0;
        for (int page = 0; page < 2; ++page)
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < kWidth; ++x)
                    wrong += pages[std::size_t(page)].pixel(x, y) !=
                             qRgb(value(page, x, y, 0), value(page, x, y, 1), value(page, x, y, 2));
        // Both pages must still hold their own values after the second was read.
        EXPECT_EQ(wrong, 0) << c.name;
    }
}

// One reader meets four bad announcements in a row. Depth 4 is not read. 10 RGB pixels need 30
// bytes per line but only 20 are given. A width of 0 is refused, and so is a line count of -2,
// since only -1 means unknown.
TEST(FrameReader, RefusesStreamsItCannotRead) {
    SaneFrameReader reader;
    EXPECT_FALSE(reader.BeginFrame(Params(SANE_FRAME_GRAY, 4, 8, 1, 4))); // depth 4
    EXPECT_FALSE(reader.Error().isEmpty());
    EXPECT_FALSE(reader.BeginFrame(Params(SANE_FRAME_RGB, 8, 10, 1, 20))); // line too short
    EXPECT_FALSE(reader.BeginFrame(Params(SANE_FRAME_GRAY, 8, 0, 1, 0)));
    EXPECT_FALSE(reader.BeginFrame(Params(SANE_FRAME_GRAY, 8, 4, -2, 4)));

    QString error;
    // Red 2 pixels wide and green 3 wide cannot make one page, so Decode returns a null image and
    // an error.
    EXPECT_TRUE(SaneFrameReader::Decode({{Params(SANE_FRAME_RED, 8, 2, 1, 2, false), {1, 2}},
                                         {Params(SANE_FRAME_GREEN, 8, 3, 1, 3, true), {1, 2, 3}}},
                                        &error)
                    .isNull());
    EXPECT_FALSE(error.isEmpty());
    // A page whose last frame never came.
    EXPECT_TRUE(
        SaneFrameReader::Decode({{Params(SANE_FRAME_RED, 8, 1, 1, 1, false), {1}}}).isNull());
    // No whole line at all.
    EXPECT_TRUE(SaneFrameReader::Decode({{Params(SANE_FRAME_GRAY, 8, 4, -1, 4), {1, 2}}}).isNull());
}

// ---- pages not whole, or larger than a page may be ----

// A frame of `lines` whole lines of zeros, announcing `announced` lines.
SaneFrameReader::Frame Zeros(SANE_Frame format, int width, int announced, int lines,
                             bool last = true) {
    // 3 bytes per pixel for RGB and 1 for other frames, at depth 8, with no padding.
    const int bpl = width * (format == SANE_FRAME_RGB ? 3 : 1);
    return {Params(format, 8, width, announced, bpl, last),
            std::vector<std::uint8_t>(std::size_t(bpl) * std::size_t(lines), 0)};
}

struct RefusalCase {
    const char* name;
    std::vector<SaneFrameReader::Frame> frames;
    const char* why; // part of the reader's reason; nullptr: the page is taken
    // The expected page size when the page is taken; ignored for refusals.
    QSize taken;
};

class FrameRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Feeds the frames in 4099-byte portions and stops at the first step that fails. A refusal must
// set Refused, leave the page incomplete and give a reason containing why; otherwise the page must
// come out at its expected size.
TEST_P(FrameRefusal, RefusesThePageWithItsReasonOrTakesIt) {
    const RefusalCase& c = GetParam();
    SaneFrameReader reader;
    bool ok = true;
    for (const SaneFrameReader::Frame& f : c.frames) {
        ok = reader.BeginFrame(f.parameters);
        // In portions that split lines anywhere.
        for (std::size_t at = 0; ok && at < f.bytes.size(); at += 4099)
            ok = reader.Append(f.bytes.data() + at,
                               std::min<std::size_t>(4099, f.bytes.size() - at));
        // EndFrame runs only if BeginFrame and every Append succeeded.
        ok = ok && reader.EndFrame();
        if (!ok)
            break;
    }
    if (c.why) {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(reader.Refused()) << reader.Error().toStdString();
        // Only a substring is matched, so the reason may carry more text.
        EXPECT_NE(reader.Error().indexOf(QLatin1String(c.why)), -1) << reader.Error().toStdString();
        EXPECT_FALSE(reader.PageComplete());
    } else {
        ASSERT_TRUE(ok) << reader.Error().toStdString();
        ASSERT_TRUE(reader.PageComplete());
        EXPECT_EQ(reader.TakePage().size(), c.taken);
    }
}

// The limits, traced: 78 x 78740 is 6.1 megapixels but has more than 65535 rows; 10000 x 10001 is
// just over 100 megapixels; 65536 pixels at depth 1 is 8192 bytes per line, one column too many;
// 65536 lines of unknown height grow past the limit, while 65535 are taken. The colour cases are
// refused if a frame is short, repeated, missing, or grey; red, green and blue once each are taken
// in any order.
INSTANTIATE_TEST_SUITE_P(
    Pages, FrameRefusal,
    ::testing::Values(
        RefusalCase{"GreyPageCutShort",
                    {Zeros(SANE_FRAME_GRAY, 4, 64, 10)},
                    "ended after 10 of the 64 lines the scanner announced",
                    {}},
        RefusalCase{"RgbPageCutShort",
                    {Zeros(SANE_FRAME_RGB, 4, 64, 63)},
                    "ended after 63 of the 64 lines",
                    {}},
        RefusalCase{"GreenFrameCutShort",
                    {Zeros(SANE_FRAME_RED, 4, 8, 8, false), Zeros(SANE_FRAME_GREEN, 4, 8, 7, false),
                     Zeros(SANE_FRAME_BLUE, 4, 8, 8)},
                    "ended after 7 of the 8 lines",
                    {}},
        RefusalCase{"RedTwiceNoGreen",
                    {Zeros(SANE_FRAME_RED, 4, 8, 8, false), Zeros(SANE_FRAME_RED, 4, 8, 8, false),
                     Zeros(SANE_FRAME_BLUE, 4, 8, 8)},
                    "came as the colour frames red, red;",
                    {}},
        RefusalCase{"LastFrameWithoutGreen",
                    {Zeros(SANE_FRAME_RED, 4, 8, 8, false), Zeros(SANE_FRAME_BLUE, 4, 8, 8)},
                    "came as the colour frames red, blue;",
                    {}},
        RefusalCase{"GreyBetweenColours",
                    {Zeros(SANE_FRAME_RED, 4, 8, 8, false), Zeros(SANE_FRAME_GRAY, 4, 8, 8)},
                    "came as the colour frames red, grey;",
                    {}},
        RefusalCase{"AnnouncedTooManyRows",
                    {{Params(SANE_FRAME_GRAY, 8, 78, 78740, 78), {}}},
                    "has 78 x 78740 pixels (6.1 megapixels); a page may have at most 100 "
                    "megapixels and at most 65535 rows and columns.",
                    {}},
        RefusalCase{"AnnouncedTooManyPixels",
                    {{Params(SANE_FRAME_RGB, 8, 10000, 10001, 30000), {}}},
                    "has 10000 x 10001 pixels",
                    {}},
        RefusalCase{"TooWideOfUnknownHeight",
                    {{Params(SANE_FRAME_GRAY, 1, 65536, -1, 8192), {}}},
                    "is 65536 pixels wide",
                    {}},
        RefusalCase{"GreyOfUnknownHeightGrowsTooLong",
                    {Zeros(SANE_FRAME_GRAY, 2, -1, 65536)},
                    "grew past 2 x 65535 pixels",
                    {}},
        RefusalCase{"RgbOfUnknownHeightGrowsTooLong",
                    {Zeros(SANE_FRAME_RGB, 2, -1, 65536)},
                    "grew past 2 x 65535 pixels",
                    {}},
        // As long and as large as a page may be.
        RefusalCase{"RgbOfUnknownHeightAtTheMostRows",
                    {Zeros(SANE_FRAME_RGB, 2, -1, 65535)},
                    nullptr,
                    {2, 65535}},
        RefusalCase{
            "GreyAtTheMostRows", {Zeros(SANE_FRAME_GRAY, 3, 65535, 65535)}, nullptr, {3, 65535}},
        RefusalCase{"ColoursOnceEachInAnyOrder",
                    {Zeros(SANE_FRAME_GREEN, 4, 8, 8, false),
                     Zeros(SANE_FRAME_BLUE, 4, 8, 8, false), Zeros(SANE_FRAME_RED, 4, 8, 8)},
                    nullptr,
                    {4, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReader, APageOfTheMostPixelsIsTakenOn) {
    SaneFrameReader reader;
    // 10000 x 10000 is exactly 100 megapixels, the largest allowed.
    EXPECT_TRUE(reader.BeginFrame(Params(SANE_FRAME_GRAY, 8, 10000, 10000, 10000)))
        << reader.Error().toStdString();
    // 65535 rows is the row limit, reached here at only 5.1 megapixels.
    EXPECT_TRUE(reader.BeginFrame(Params(SANE_FRAME_GRAY, 8, 78, 65535, 78)))
        << reader.Error().toStdString();
    // Neither announcement, made at the limits, is refused.
    EXPECT_FALSE(reader.Refused());
}

// ---- option choices ----

ScannerOption Range(double min, double max, double quant) {
    // An Int option limited to min to max in steps of quant, where 0 means any value.
    ScannerOption o;
    o.type = ScannerOption::Type::Int;
    o.constraint = ScannerOption::Constraint::Range;
    o.minimum = min;
    o.maximum = max;
    o.quant = quant;
    return o;
}

// An Int option limited to the listed values.
ScannerOption Words(std::vector<double> words) {
    ScannerOption o;
    o.type = ScannerOption::Type::Int;
    o.constraint = ScannerOption::Constraint::WordList;
    o.words = std::move(words);
    return o;
}

// Ranges clamp and then round to the nearest step counted from the minimum. For 50..1200 by 25,
// 310 is 10.4 steps, so 300, and 315 is 10.6 steps, so 325. For 100..1150 by 100, 1200 clamps to
// 1150, which lies off the steps, so 1100. Word lists take the nearest word: 400 becomes 300. A
// tie between 100 and 200 for 150 gives the higher, 200.
TEST(OptionChoices, ResolutionSnapsToTheConstraint) {
    const struct {
        ScannerOption option;
        double wanted;
        double expected;
    } cases[] = {
        {Range(75, 1200, 0), 300, 300},         {Range(75, 1200, 0), 2400, 1200},
        {Range(75, 1200, 0), 50, 75},           {Range(50, 1200, 25), 310, 300},
        {Range(50, 1200, 25), 315, 325},        {Range(100, 1150, 100), 1200, 1100},
        {Words({75, 150, 300, 600}), 300, 300}, {Words({75, 150, 300, 600}), 400, 300},
        {Words({100, 200, 400}), 150, 200},     {Words({75, 150}), 1200, 150},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(SnapToConstraint(c.option, c.wanted), c.expected) << c.wanted;
}

// A line-art mode is chosen with depth 0. Without one, black and white falls back to grey at depth
// 1. Vendor names are recognised as well. With only "Color" on offer, grey gets an empty mode and
// depth 0.
TEST(OptionChoices, PixelTypeChoosesModeAndDepth) {
    const QStringList sane = {"Lineart", "Halftone", "Gray", "Color"};
    const QStringList noLineart = {"Gray", "Color"};
    const QStringList vendor = {"Black & White", "True Gray", "24bit Color"};
    const struct {
        QStringList modes;
        ScanPixelType type;
        QString mode;
        int depth;
    } cases[] = {
        {sane, ScanPixelType::BlackWhite, "Lineart", 0},
        {sane, ScanPixelType::Gray, "Gray", 8},
        {sane, ScanPixelType::Rgb, "Color", 8},
        {noLineart, ScanPixelType::BlackWhite, "Gray", 1},
        {vendor, ScanPixelType::BlackWhite, "Black & White", 0},
        {vendor, ScanPixelType::Gray, "True Gray", 8},
        {vendor, ScanPixelType::Rgb, "24bit Color", 8},
        {{"Color"}, ScanPixelType::Gray, "", 0},
    };
    for (const auto& c : cases) {
        const ModeChoice choice = ChooseScanMode(c.modes, c.type);
        EXPECT_EQ(choice.mode, c.mode) << c.modes.join(',').toStdString();
        EXPECT_EQ(choice.depth, c.depth) << c.modes.join(',').toStdString();
    }
}

// The feeder flag picks a feeder source and the duplex flag a duplex one. Without a duplex source
// the feeder is used one-sided; with neither flag the flatbed is chosen. When a list has no
// flatbed, the current source is kept even if it is a duplex one.
TEST(OptionChoices, FeederAndDuplexChooseTheSource) {
    const QStringList test = {"Flatbed", "Automatic Document Feeder"};
    const QStringList fujitsu = {"Flatbed", "ADF Front", "ADF Back", "ADF Duplex"};
    const QStringList sheetfed = {"ADF Front", "ADF Duplex"};
    const struct {
        QStringList sources;
        bool feeder;
        bool duplex;
        QString current;
        QString expected;
    } cases[] = {
        {test, false, false, "Automatic Document Feeder", "Flatbed"},
        {test, true, false, "Flatbed", "Automatic Document Feeder"},
        {test, true, true, "Flatbed", "Automatic Document Feeder"}, // no duplex: one side
        {fujitsu, true, false, "Flatbed", "ADF Front"},
        {fujitsu, false, true, "Flatbed", "ADF Duplex"},
        {fujitsu, false, false, "ADF Duplex", "Flatbed"},
        {sheetfed, false, false, "ADF Front", "ADF Front"}, // nothing else to choose
        {sheetfed, false, false, "ADF Duplex", "ADF Duplex"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseSource(c.sources, c.feeder, c.duplex, c.current), c.expected)
            << c.sources.join(',').toStdString() << " feeder " << c.feeder << " duplex "
            << c.duplex;
    // The last five checks classify source names alone: both ADF names and "Automatic Document
    // Feeder" count as feeders, and only the name with Duplex counts as duplex.
    EXPECT_TRUE(SourceNamesFeeder("Automatic Document Feeder"));
    EXPECT_TRUE(SourceNamesFeeder("ADF Duplex"));
    EXPECT_FALSE(SourceNamesFeeder("Flatbed"));
    EXPECT_TRUE(SourceNamesDuplex("ADF Duplex"));
    EXPECT_FALSE(SourceNamesDuplex("ADF Front"));
}

} // namespace
