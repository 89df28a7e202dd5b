// The ini document under the settings file and the registry file: how lines
// are read, how the file is written, and that no value can break a line.
#include "platform/IniDocument.h"

#include <gtest/gtest.h>

#include <string>

using platform::IniDocument;
using platform::IniParseOptions;

namespace {

struct ReadCase {
    const char* name;
    std::string file;
    const char* section;
    const char* key;
    std::optional<std::string> value;
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FindsTheValueAsTheFileHoldsIt) {
    const ReadCase& c = GetParam();
    const IniDocument doc = IniDocument::Parse(c.file);
    EXPECT_EQ(doc.Value(c.section, c.key), c.value);
}

using namespace std::string_literals;
const std::string kNul = "[S]\r\nk=a\0b\r\n"s;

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
    doc.SetValue("S", "k", "a\r\n[Evil]\r\nx=1\0y\nz"s);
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
    EXPECT_EQ(IniDocument::Parse(doc.Serialize()), doc);
}

// Keys and sections are found by name, also after removals have moved the
// ones behind them and after a repeated section joined the first.
TEST(IniLookup, FindsEveryNameThroughRepeatsAndRemovals) {
    IniDocument doc = IniDocument::Parse("[A]\r\nk1=1\r\nk2=2\r\nk3=3\r\n[B]\r\nx=1\r\n"
                                         "[a]\r\nK2=dup\r\nk4=4\r\n");
    EXPECT_TRUE(doc.RemoveKey("A", "K1"));
    EXPECT_EQ(doc.Value("a", "k2"), "2");
    EXPECT_EQ(doc.Value("A", "K3"), "3");
    EXPECT_EQ(doc.Value("A", "k4"), "4");
    doc.SetValue("a", "K3", "three");
    doc.SetValue("A", "k5", "5");
    EXPECT_EQ(doc.Serialize(), "[A]\r\nk2=2\r\nk3=three\r\nk4=4\r\nk5=5\r\n\r\n[B]\r\nx=1\r\n\r\n");
    EXPECT_TRUE(doc.RemoveSection("a"));
    EXPECT_EQ(doc.Value("A", "k2"), std::nullopt);
    EXPECT_EQ(doc.Value("b", "X"), "1");
    doc.SetValue("A", "k2", "new");
    doc.SetValue("B", "y", "2");
    EXPECT_EQ(doc.Serialize(), "[B]\r\nx=1\r\ny=2\r\n\r\n[A]\r\nk2=new\r\n\r\n");
}

// A hand-edited or damaged file may hold a great many keys: each is read
// once, the first of a repeated name wins, and every one is found.
TEST(IniLookup, ReadsAFileOfManyKeysAndSections) {
    constexpr int kKeys = 50000;
    constexpr int kSections = 5000;
    std::string file = "[Big]\r\n";
    for (int i = 0; i < kKeys; ++i)
        file += "Key" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
    for (int i = 0; i < kKeys; i += 7)
        file += "KEY" + std::to_string(i) + "=repeated\r\n";
    for (int i = 0; i < kSections; ++i)
        file += "[S" + std::to_string(i) + "]\r\nv=" + std::to_string(i) + "\r\n";
    const IniDocument doc = IniDocument::Parse(file);
    ASSERT_EQ(doc.Sections().size(), size_t(1 + kSections));
    ASSERT_EQ(doc.Sections()[0].entries.size(), size_t(kKeys));
    for (int i : {0, 7, 12345, kKeys - 1})
        EXPECT_EQ(doc.Value("big", "key" + std::to_string(i)), std::to_string(i));
    EXPECT_EQ(doc.Value("s4999", "V"), "4999");
    EXPECT_EQ(IniDocument::Parse(doc.Serialize()), doc);
}

TEST(IniRegistryOptions, HashCommentsAndQuotesOnlyWhenAsked) {
    const std::string file = "[K]\r\n#a=1\r\nb=\"quoted\"\r\n";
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
