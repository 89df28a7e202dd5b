// The frames between the window's process and the scanner program: whole
// frames come out however the bytes are cut, a damaged stream stops at the
// damage, and every payload reads back as it was written (and a payload of
// another type, or cut short, does not read at all).
#include "platform/ScannerProtocol.h"
#include "tests/platform/PlatformTestMain.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>
#include <functional>
#include <string>
#include <vector>

using namespace platform;
using namespace platform::scanner_protocol;

namespace {

// Frames chosen to reach edges of the encoding: the largest 32-bit id, an empty payload on Cancel,
// and a progress count of 5 << 32 (21474836480), which does not fit in 32 bits.
std::vector<Frame> SomeFrames() {
    return {{Kind::ListSources, 1, Pack(DeviceRequest{{}, {}, {}})},
            {Kind::Alive, 7, Pack(ProgressReply{qint64(5) << 32})},
            {Kind::Page, 0xFFFFFFFFu, Pack(PageReply{"/tallowbrook-scan-12-3", 640, 480, 2})},
            {Kind::Cancel, 42, {}},
            {Kind::ScanEnded, 9, Pack(ScanEndedReply{true, {}, {true, true, false, {}}, {}})}};
}

// Frames are simply concatenated with nothing between them, because each frame's header carries
// its own length.
QByteArray Stream(const std::vector<Frame>& frames) {
    QByteArray bytes;
    for (const Frame& f : frames)
        bytes += Encode(f);
    return bytes;
}

void ExpectSame(const std::vector<Frame>& got, const std::vector<Frame>& want) {
    // Asserting the sizes first stops the loop before it can index past the shorter vector; the
    // index streamed into each check names the frame that differs.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].kind) << i;
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].payload, want[i].payload) << i;
    }
}

// The length word counts the kind byte, the id and the payload but not itself: for payload "xy" it
// is 1 + 4 + 2 = 7. The id 0x01020304 has four different bytes, so a swapped byte order would
// show.
TEST(ScannerFrames, HeaderIsLengthKindAndIdLittleEndian) {
    const QByteArray bytes = Encode({Kind::Page, 0x01020304u, QByteArray("xy")});
    ASSERT_EQ(bytes.size(), kHeaderBytes + 2);
    EXPECT_EQ(qFromLittleEndian<quint32>(bytes.constData()), 1u + 4u + 2u);
    EXPECT_EQ(quint8(bytes[4]), quint8(Kind::Page));
    EXPECT_EQ(qFromLittleEndian<quint32>(bytes.constData() + 5), 0x01020304u);
    EXPECT_EQ(bytes.mid(kHeaderBytes), QByteArray("xy"));
}

// The same stream cut into pieces of every size gives the same frames.
TEST(ScannerFrames, WholeFramesComeOutHoweverTheBytesArrive) {
    const std::vector<Frame> frames = SomeFrames();
    const QByteArray stream = Stream(frames);
    // Sizes 1, 2 and 3 split every header, 8 and 13 fall across frame borders at varying points,
    // and the whole stream checks the case of one feed holding every frame.
    for (qsizetype piece :
         {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(8), qsizetype(13), stream.size()}) {
        FrameReader reader;
        std::vector<Frame> got;
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            // mid() clamps the last piece to what is left, so a stream whose size is not a
            // multiple of the piece is still fed completely.
            reader.Feed(stream.mid(at, piece));
            // Frames are drained after every feed, so one feed may yield none, one or several.
            while (auto f = reader.Next())
                got.push_back(*f);
        }
        // Labels any failure below with the piece size that caused it.
        SCOPED_TRACE(piece);
        ExpectSame(got, frames);
        // Nothing may stay buffered once the last frame is out, and cutting the stream must never
        // count as damage.
        EXPECT_EQ(reader.Buffered(), 0);
        EXPECT_FALSE(reader.Broken());
    }
}

// One damaged byte stream with the number of sound frames expected before it and a piece of the
// error text expected after it.
struct DamageCase {
    const char* name;
    std::function<QByteArray()> bytes;
    int framesBefore;  // whole frames read before the damage
    const char* error; // part of the reader's error
};

class DamagedStream : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStream, StopsAtTheDamage) {
    const DamageCase& c = GetParam();
    // A budget of 1024 for the length word, so a case only needs a length just past it to be
    // refused.
    FrameReader reader(1024);
    // Everything is fed at once; the loop below counts how many frames come out before the reader
    // stops.
    reader.Feed(c.bytes());
    int frames = 0;
    while (reader.Next())
        ++frames;
    EXPECT_EQ(frames, c.framesBefore);
    EXPECT_TRUE(reader.Broken());
    EXPECT_NE(reader.Error().toStdString().find(c.error), std::string::npos)
        << reader.Error().toStdString();
    // Nothing more comes out of a broken stream, however good what follows.
    reader.Feed(Encode({Kind::Alive, 1, {}}));
    EXPECT_FALSE(reader.Next().has_value());
}

// Writes only the length word and kind byte of a header; the id stays zero from the zero-filled
// buffer, and no payload follows.
QByteArray Header(quint32 length, quint8 kind) {
    QByteArray bytes(kHeaderBytes, '\0');
    qToLittleEndian<quint32>(length, bytes.data());
    bytes[4] = char(kind);
    return bytes;
}

// Each case's name becomes its test name, so a failure names the damage that was not caught.
INSTANTIATE_TEST_SUITE_P(
    Frames, DamagedStream,
    ::testing::Values(
        DamageCase{"LongerThanTheBudget",
                   [] {
                       // The Alive frame ahead is sound and comes out; the next header claims
                       // 1025, one past the budget of 1024.
                       return Encode({Kind::Alive, 1, {}}) + Header(1025, 69);
                   },
                   1, "longer than"},
        // A length that would wrap a signed size is refused as too long, not
        // waited for.
        DamageCase{"LengthNearFourGigabytes", [] { return Header(0xFFFFFFFFu, 69); }, 0,
                   "longer than"},
        DamageCase{"ShorterThanKindAndId", [] { return Header(4, 69); }, 0, "too short"},
        DamageCase{"UnknownKind", [] { return Header(5, 200) + QByteArray(); }, 0, "unknown kind"},
        DamageCase{
            "KindZero",
            [] {
                // Two sound frames come out first, so kind zero is refused as unknown only when it
                // is reached.
                return Encode({Kind::Alive, 3, {}}) + Encode({Kind::Alive, 4, {}}) + Header(5, 0);
            },
            2, "unknown kind"}),
    [](const auto& info) { return std::string(info.param.name); });

// With kHeaderBytes of 9 (four length bytes, one kind, four id), the budget is 5 + 100 = 105,
// exactly the length word of this frame, so a length equal to the budget is accepted.
TEST(ScannerFrames, AFrameAtTheBudgetPasses) {
    FrameReader reader(kHeaderBytes - 4 + 100);
    reader.Feed(Encode({Kind::Options, 5, QByteArray(100, 'x')}));
    const auto frame = reader.Next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload.size(), 100);
    EXPECT_FALSE(reader.Broken());
}

TEST(ScannerFrames, AHalfFrameWaits) {
    const QByteArray bytes = Encode({Kind::Sources, 2, QByteArray(50, 'a')});
    FrameReader reader;
    // All but the last byte: the reader must wait without giving a frame or calling the stream
    // broken.
    reader.Feed(bytes.left(bytes.size() - 1));
    EXPECT_FALSE(reader.Next().has_value());
    EXPECT_FALSE(reader.Broken());
    // The one missing byte completes the frame held back above.
    reader.Feed(bytes.right(1));
    EXPECT_TRUE(reader.Next().has_value());
}

// ---- payloads ----

ScannerOption SomeOption() {
    // Every field is set, with a non-ASCII title, fractional limits and list entries, and a value
    // inside the word list, so a field dropped, swapped or rounded in packing would show.
    ScannerOption o;
    o.name = "resolution";
    o.title = QStringLiteral("Scan résolution");
    o.description = QStringLiteral("dots per inch");
    o.type = ScannerOption::Type::Fixed;
    o.unit = QStringLiteral("dpi");
    o.valueCount = 1;
    o.active = true;
    o.settable = false;
    o.advanced = true;
    o.constraint = ScannerOption::Constraint::WordList;
    o.minimum = 1.5;
    o.maximum = 1200;
    o.quant = 0.25;
    o.words = {75, 150.5, 300};
    o.strings = {QStringLiteral("Flatbed"), QStringLiteral("ADF Duplex")};
    o.value = 150.5;
    return o;
}

// Compares each field in turn, the value included as a QVariant.
bool SameOption(const ScannerOption& a, const ScannerOption& b) {
    return a.name == b.name && a.title == b.title && a.description == b.description &&
           a.type == b.type && a.unit == b.unit && a.valueCount == b.valueCount &&
           a.active == b.active && a.settable == b.settable && a.advanced == b.advanced &&
           a.constraint == b.constraint && a.minimum == b.minimum && a.maximum == b.maximum &&
           a.quant == b.quant && a.words == b.words && a.strings == b.strings && a.value == b.value;
}

TEST(ScannerPayloads, OptionsReadBackAsWritten) {
    // A three-value Int array beside the full option, and a group that sets only a title and
    // leaves every other field at its default.
    ScannerOption array = SomeOption();
    array.type = ScannerOption::Type::Int;
    array.valueCount = 3;
    array.value = QVariantList{1, 2, 3};
    ScannerOption group;
    group.title = QStringLiteral("Geometry");
    const std::vector<ScannerOption> options{SomeOption(), array, group};
    std::vector<ScannerOption> back;
    ASSERT_TRUE(Unpack(Pack(options), back));
    ASSERT_EQ(back.size(), options.size());
    for (std::size_t i = 0; i < options.size(); ++i)
        EXPECT_TRUE(SameOption(back[i], options[i])) << i;
}

TEST(ScannerPayloads, ScanRequestReadsBackAsWritten) {
    ScanRequest r;
    r.device = QStringLiteral("genesys:libusb:001:004");
    r.deviceType = QStringLiteral("sheetfed scanner");
    r.parameters.pixelType = ScanPixelType::Gray;
    r.parameters.xResolution = 600;
    r.parameters.yResolution = 300;
    r.parameters.autoDeskew = true;
    r.parameters.duplexEnabled = true;
    r.parameters.visibleDialog = true;
    r.applied = true;
    r.hold = {QStringLiteral("read"), QStringLiteral("/tmp/x")};
    ScanRequest back;
    ASSERT_TRUE(Unpack(Pack(r), back));
    EXPECT_EQ(back.device, r.device);
    EXPECT_EQ(back.deviceType, r.deviceType);
    EXPECT_EQ(back.parameters.pixelType, ScanPixelType::Gray);
    EXPECT_EQ(back.parameters.xResolution, 600);
    EXPECT_EQ(back.parameters.yResolution, 300);
    EXPECT_TRUE(back.parameters.autoDeskew);
    // autoRotate is never set, so reading it back false shows an unset flag stays false.
    EXPECT_FALSE(back.parameters.autoRotate);
    EXPECT_TRUE(back.parameters.duplexEnabled);
    EXPECT_TRUE(back.parameters.visibleDialog);
    EXPECT_TRUE(back.applied);
    EXPECT_EQ(back.hold, r.hold);
}

TEST(ScannerPayloads, SourcesPagesAndEndsReadBackAsWritten) {
    const std::vector<ScannerSource> sources{
        {"test:0", "Noname", "frontend-tester", "virtual device"},
        {"net:host:plustek:libusb:1", "Plustek", "OpticPro", "flatbed scanner"}};
    std::vector<ScannerSource> sourcesBack;
    ASSERT_TRUE(Unpack(Pack(sources), sourcesBack));
    ASSERT_EQ(sourcesBack.size(), 2u);
    // Only the second source's DisplayText is compared, standing for all four of its text fields
    // together.
    EXPECT_EQ(sourcesBack[1].DisplayText(), sources[1].DisplayText());

    PageReply page{"/tallowbrook-scan-1-1", 2480, 3508, 7};
    PageReply pageBack;
    ASSERT_TRUE(Unpack(Pack(page), pageBack));
    EXPECT_EQ(pageBack.sharedMemory, page.sharedMemory);
    EXPECT_EQ(pageBack.width, 2480);
    EXPECT_EQ(pageBack.height, 3508);
    EXPECT_EQ(pageBack.number, 7);

    ScanEndedReply ended{false,
                         QStringLiteral("Document feeder jammed"),
                         {true, false, true, {}},
                         QStringLiteral("Page 2 of the scan ended after 10 of the 64 lines")};
    ScanEndedReply endedBack;
    ASSERT_TRUE(Unpack(Pack(ended), endedBack));
    EXPECT_FALSE(endedBack.success);
    EXPECT_EQ(endedBack.error, ended.error);
    EXPECT_EQ(endedBack.refusal, ended.refusal);
    EXPECT_TRUE(endedBack.abilities.ok);
    EXPECT_TRUE(endedBack.abilities.feederEnabled);
    EXPECT_FALSE(endedBack.abilities.duplexSupported);

    // 3 << 31 is 6442450944, past both signed and unsigned 32-bit range.
    ProgressReply progress{qint64(3) << 31};
    ProgressReply progressBack;
    ASSERT_TRUE(Unpack(Pack(progress), progressBack));
    EXPECT_EQ(progressBack.bytes, progress.bytes);
    // A negative byte count packs but does not read back.
    EXPECT_FALSE(Unpack(Pack(ProgressReply{-1}), progressBack));

    // The fields are positional; true, true, false, true must come back in that order for the
    // checks below to hold.
    OptionWriteResult written{true, true, false, true, {}};
    OptionWriteResult writtenBack;
    ASSERT_TRUE(Unpack(Pack(written), writtenBack));
    EXPECT_TRUE(writtenBack.ok && writtenBack.reloadOptions && writtenBack.inexact);
    EXPECT_FALSE(writtenBack.reloadParams);
}

// An option's value crosses as what it is; other numbers go as doubles and
// text-like values as their text.
TEST(ScannerPayloads, OptionValuesReadBackAsTheirKind) {
    const std::vector<std::pair<QVariant, QVariant>> cases{
        {QVariant(), QVariant()},
        {true, true},
        {7, 7},
        {2.5, 2.5},
        {QStringLiteral("Color"), QStringLiteral("Color")},
        {QVariantList{1.5, 2.5}, QVariantList{1.5, 2.5}},
        {QByteArray("Gray"), QStringLiteral("Gray")},
        {qlonglong(5), 5.0},
    };
    for (const auto& [written, read] : cases) {
        WriteOptionRequest back;
        ASSERT_TRUE(
            Unpack(Pack(WriteOptionRequest{QStringLiteral("test:0"), "mode", written}), back))
            << written.typeName();
        EXPECT_EQ(back.value, read) << written.typeName();
        // Checked as well as the value, because QVariant equality can hold across types, and 5 and
        // 5.0 must be told apart.
        EXPECT_EQ(back.value.typeId(), read.typeId()) << written.typeName();
    }
}

// A list of one option written field by field as the protocol lays it out,
// up to its string list, followed by `tail`.
QByteArray OneOptionThen(const std::function<void(QDataStream&)>& tail) {
    QByteArray p;
    QDataStream s(&p, QIODevice::WriteOnly);
    // The stream version is fixed; AHandWrittenOptionReads shows this layout is the one Unpack
    // reads.
    s.setVersion(QDataStream::Qt_6_0);
    // The first byte of any packed payload marks its format (OtherFormat shows another value is
    // refused), so it is copied from a PageReply; then a count of one option.
    s << quint8(Pack(PageReply{"/x", 1, 1, 1})[0]) << quint32(1);
    // In order: name, title, empty description, type 0, empty unit, one value, three flags,
    // constraint 0, minimum, maximum and quant, then an empty word list; the tail begins with the
    // string list.
    s << QByteArray("mode") << QStringLiteral("Mode") << QString() << qint32(0) << QString()
      << qint32(1) << true << true << false << qint32(0) << 0.0 << 0.0 << 0.0 << quint32(0);
    tail(s);
    return p;
}

// The hand-written layout is the protocol's own: with a sound tail it reads.
TEST(ScannerPayloads, AHandWrittenOptionReads) {
    std::vector<ScannerOption> options;
    ASSERT_TRUE(Unpack(OneOptionThen([](QDataStream& s) {
                           // One string in the list, then value kind 4 followed by a string, which
                           // reads back as a QString value.
                           s << quint32(1) << QStringLiteral("Gray") << quint8(4)
                             << QStringLiteral("Gray");
                       }),
                       options));
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].strings, QStringList{QStringLiteral("Gray")});
    EXPECT_EQ(options[0].value, QVariant(QStringLiteral("Gray")));
}

// A payload that is not of the type asked for, or is damaged, is refused.
struct BadPayloadCase {
    const char* name;
    std::function<QByteArray()> payload;
};

class BadPayload : public ::testing::TestWithParam<BadPayloadCase> {};

TEST_P(BadPayload, IsRefused) {
    // Each bad payload is offered as three unrelated types, and every one of them must refuse it.
    const QByteArray payload = GetParam().payload();
    PageReply page;
    EXPECT_FALSE(Unpack(payload, page));
    std::vector<ScannerOption> options;
    EXPECT_FALSE(Unpack(payload, options));
    ScanRequest scan;
    EXPECT_FALSE(Unpack(payload, scan));
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, BadPayload,
    ::testing::Values(BadPayloadCase{"Empty", [] { return QByteArray(); }},
                      BadPayloadCase{"OtherFormat",
                                     [] {
                                         QByteArray p = Pack(PageReply{"/x", 1, 1, 1});
                                         // Only the leading format byte is changed; the rest is a
                                         // sound PageReply.
                                         p[0] = char(99);
                                         return p;
                                     }},
                      BadPayloadCase{"CutShort",
                                     [] {
                                         const QByteArray p = Pack(ScanRequest{});
                                         // One byte short of a sound ScanRequest.
                                         return p.left(p.size() - 1);
                                     }},
                      BadPayloadCase{"BytesLeftOver",
                                     [] {
                                         // A complete OpenedReply with two stray bytes after it.
                                         return Pack(OpenedReply{true, {}}) + "zz";
                                     }},
                      // A list that claims more items than could exist must not be
                      // allocated on its word.
                      BadPayloadCase{"HugeCount",
                                     [] {
                                         // Just the format byte, then a count of 0xFFFFFFFF with
                                         // no bytes at all behind it.
                                         QByteArray p = Pack(PageReply{"/x", 1, 1, 1}).left(1);
                                         p += QByteArray::fromHex("ffffffff");
                                         return p;
                                     }},
                      // Nor a string list of an option that claims more
                      // strings than its bytes could hold.
                      BadPayloadCase{"HugeStringCount",
                                     [] {
                                         return OneOptionThen([](QDataStream& s) {
                                             // 0x12000000 (301989888) strings are claimed, yet
                                             // only one follows.
                                             s << quint32(0x12000000) << QStringLiteral("a");
                                         });
                                     }},
                      // A value of a kind no option has is not built.
                      BadPayloadCase{"UnknownValueKind",
                                     [] {
                                         return OneOptionThen([](QDataStream& s) {
                                             // An empty string list, then value kind 77 with a
                                             // number behind it.
                                             s << quint32(0) << quint8(77) << qint32(1);
                                         });
                                     }},
                      // An array value holds plain values, not further arrays.
                      BadPayloadCase{"NestedArray",
                                     [] {
                                         return OneOptionThen([](QDataStream& s) {
                                             // An array value of one item whose item is itself an
                                             // array of zero items.
                                             s << quint32(0) << quint8(5) << quint32(1) << quint8(5)
                                               << quint32(0);
                                         });
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// A page's name says whose it is, so that those of programs now gone can be
// told apart; a name not made by PageNamePrefix names nobody.
TEST(ScannerPageNames, NameTheirProgram) {
    // The number after the prefix is the owning program's id; the trailing piece of text after it
    // is not checked. A sign, a leading zero, a missing second part, non-digits, another prefix or
    // a leading path give 0.
    const std::pair<QString, qint64> cases[] = {
        {PageNamePrefix(4242) + QStringLiteral("7"), 4242},
        {PageNamePrefix(4242).mid(1) + QStringLiteral("7"), 4242}, // as /dev/shm lists it
        {QStringLiteral("tallowbrook-scan-17-"), 17},
        {QStringLiteral("tallowbrook-scan--3-1"), 0},
        {QStringLiteral("tallowbrook-scan-+3-1"), 0},
        {QStringLiteral("tallowbrook-scan-03-1"), 0},
        {QStringLiteral("tallowbrook-scan-12"), 0},
        {QStringLiteral("tallowbrook-scan-x-1"), 0},
        {QStringLiteral("other-scan-12-1"), 0},
        {QStringLiteral("/x/tallowbrook-scan-12-1"), 0},
    };
    for (const auto& [name, owner] : cases)
        EXPECT_EQ(PageNameOwner(name), owner) << name.toStdString();
}

TEST(ScannerPayloads, APageOfNoSizeIsRefused) {
    PageReply page;
    // Zero width and negative height are both refused, even though the name is well formed.
    EXPECT_FALSE(Unpack(Pack(PageReply{"/tallowbrook-scan-1-1", 0, 10, 1}), page));
    EXPECT_FALSE(Unpack(Pack(PageReply{"/tallowbrook-scan-1-1", 10, -1, 1}), page));
}

} // namespace
