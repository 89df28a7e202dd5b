// The ini document under the settings file and the registry file: how lines
// are read, how the file is written, and that no value can break a line.
#include "platform/IniDocument.h"

#include <gtest/gtest.h>

#include <string>

using platform::IniDocument;
using platform::IniParseOptions;

namespace {

// One parse case. `name` becomes the test's name through the lambda that closes the instantiation.
// A `value` of std::nullopt means the key must not be found at all, which differs from "" for a
// key present with an empty value.
struct ReadCase {
    const char* name;
    std::string file;
    const char* section;
    const char* key;
    std::optional<std::string> value;
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

// Parses with default IniParseOptions, so these cases see '#' lines as data and keep quotes in the
// value, as the registry test at the end shows against the other options.
TEST_P(IniRead, FindsTheValueAsTheFileHoldsIt) {
    const ReadCase& c = GetParam();
    const IniDocument doc = IniDocument::Parse(c.file);
    EXPECT_EQ(doc.Value(c.section, c.key), c.value);
}

using namespace std::string_literals;
// The s suffix makes a std::string of the full literal, NUL included. Built from a plain char
// pointer, the text would stop at "k=a" and the case would not test a NUL inside a value.
const std::string kNul = "[S]\r\nk=a\0b\r\n"s;

// Each case isolates one rule. "FirstEqualsSplits" gives key "k" and value "a=b==c" because only
// the first '=' divides a line. "RepeatedSectionJoinsTheFirst" finds c under "S" because the later
// "[s]" matches the first section without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Lines, IniRead,
    ::testing::Values(
        ReadCase{"FirstEqualsSplits", "[S]\r\nk=a=b==c\r\n", "S", "k", "a=b==c"},
        ReadCase{"KeyAndValueTrimmed", "[S]\r\n \t k \t= \t v w \t\r\n", "S", "k", "v w"},
        ReadCase{"SectionLineTrimmed", "  [ S ]  \r\nk=v\r\n", "S", "k", "v"},
        ReadCase{"SemicolonLineSkipped", "[S]\r\n;k=v\r\n  ;k=w\r\n", "S", "k", std::nullopt},
        ReadCase{"HashIsData", "[S]\r\n#k=v\r\n", "S", "#k", "v"},
        ReadCase{"KeyFoundInAnyCase", "[S]\r\nLECallingAET_Text=X\r\n", "s", "lecallingaet_TEXT",
                 "X"},
        ReadCase{"FirstOfTwiceWrittenKey", "[S]\r\nk=1\r\nK=2\r\n", "S", "k", "1"},
        ReadCase{"RepeatedSectionJoinsTheFirst", "[S]\r\na=1\r\n[T]\r\nb=2\r\n[s]\r\nc=3\r\n", "S",
                 "c", "3"},
        ReadCase{"LineWithoutEqualsIgnored", "[S]\r\nk\r\nk=v\r\n", "S", "k", "v"},
        ReadCase{"LinesBeforeAnySectionIgnored", "k=v\r\n[S]\r\n", "S", "k", std::nullopt},
        ReadCase{"EmptyValue", "[S]\r\nk=\r\n", "S", "k", ""},
        ReadCase{"LfOnlyAndLastLineWithoutBreak", "[S]\na=1\nk=v", "S", "k", "v"},
        ReadCase{"BackslashInSectionName", "[DicomOptions\\L_Items]\r\nCount=2\r\n",
                 "dicomoptions\\l_items", "Count", "2"},
        ReadCase{"Latin1BytesKept", "[S]\r\nk=M\xFCller\r\n", "S", "k", "M\xFCller"},
        ReadCase{"NulInsideValueKept", kNul, "S", "k", "a\0b"s}),
    [](const auto& info) { return std::string(info.param.name); });

// Setting "b"/"X" matches the existing "B"/"x" without regard to case and replaces only its value,
// so "1" becomes "3" while both names keep their first spelling. Sections come out in the order
// they were first set, each followed by an empty line, and the value's trailing blank is written
// as it stands.
TEST(IniWrite, WritesSectionsInOrderWithCrLfAndNoBom) {
    IniDocument doc;
    doc.SetValue("B", "x", "1");
    doc.SetValue("A", "y", "two words ");
    doc.SetValue("b", "X", "3"); // the same key of the same section
    EXPECT_EQ(doc.Serialize(), "[B]\r\nx=3\r\n\r\n[A]\r\ny=two words \r\n\r\n");
}

TEST(IniWrite, KeepsTheCaseTheKeyWasFirstWrittenIn) {
    IniDocument doc = IniDocument::Parse("[S]\r\nlecallingaet_text=old\r\n");
    doc.SetValue("S", "LECallingAET_Text", "new");
    EXPECT_EQ(doc.Serialize(), "[S]\r\nlecallingaet_text=new\r\n\r\n");
}

// Whatever a value holds, writing and reading back gives one key with that
// value (line breaks turned into blanks), and no other key appears.
TEST(IniWrite, NoValueOrNameCanInjectALine) {
    IniDocument doc;
    // Each CR, LF and NUL turns into one blank, so "\r\n" gives two. "a\r\n[Evil]\r\nx=1\0y\nz"
    // therefore reads back as "a  [Evil]  x=1 y z", still one line under key "k".
    doc.SetValue("S", "k", "a\r\n[Evil]\r\nx=1\0y\nz"s);
    // A section name other than "S", hence two sections on reading back. The '=' in the key comes
    // back as a blank ("j  w v"), so the line's first '=' is still the one the writer put between
    // key and value.
    doc.SetValue("S\r\n[T]", "j\r\nw=v", "1");
    const IniDocument back = IniDocument::Parse(doc.Serialize());
    ASSERT_EQ(back.Sections().size(), 2u);
    ASSERT_EQ(back.Sections()[0].entries.size(), 1u);
    EXPECT_EQ(back.Value("S", "k"), "a  [Evil]  x=1 y z");
    EXPECT_EQ(back.Sections()[1].name, "S  [T");
    ASSERT_EQ(back.Sections()[1].entries.size(), 1u);
    EXPECT_EQ(back.Sections()[1].entries[0].key, "j  w v");
}

TEST(IniWrite, RemovesKeysAndSectionsWithoutRegardToCase) {
    IniDocument doc = IniDocument::Parse("[S]\r\na=1\r\nb=2\r\n[T]\r\nc=3\r\n");
    // RemoveKey and RemoveSection report whether anything was removed; the second call of each
    // finds nothing left and returns false.
    EXPECT_TRUE(doc.RemoveKey("s", "A"));
    EXPECT_FALSE(doc.RemoveKey("S", "a"));
    EXPECT_TRUE(doc.RemoveSection("t"));
    EXPECT_FALSE(doc.RemoveSection("T"));
    EXPECT_EQ(doc.Serialize(), "[S]\r\nb=2\r\n\r\n");
}

TEST(IniWrite, ParseOfSerializeGivesTheSameDocument) {
    IniDocument doc;
    doc.SetValue("DicomOptions", "Cell_0_0", "Description");
    doc.SetValue("DicomOptions", "LEHostname_Text", "a=b");
    doc.SetValue("DicomOptions\\LBDefaultStudyDescription_Items", "Count", "0");
    // Rests on equal documents comparing equal. The value "a=b" survives because only the first
    // '=' splits, and the backslash in a section name is kept as a plain character.
    EXPECT_EQ(IniDocument::Parse(doc.Serialize()), doc);
}

TEST(IniRegistryOptions, HashCommentsAndQuotesOnlyWhenAsked) {
    const std::string file = "[K]\r\n#a=1\r\nb=\"quoted\"\r\n";
    // Both options are off by default. With hashComments a '#' line is skipped as a comment, and
    // with unquoteValues the surrounding double quotes are dropped from the value.
    IniParseOptions registry;
    registry.hashComments = true;
    registry.unquoteValues = true;
    const IniDocument reg = IniDocument::Parse(file, registry);
    EXPECT_EQ(reg.Value("K", "#a"), std::nullopt);
    EXPECT_EQ(reg.Value("K", "b"), "quoted");
    const IniDocument plain = IniDocument::Parse(file);
    EXPECT_EQ(plain.Value("K", "#a"), "1");
    EXPECT_EQ(plain.Value("K", "b"), "\"quoted\"");
}

} // namespace
