// Code pages of Specific Character Set values and decoding of person names.
// Encoded names are either byte strings from the DICOM standard's examples or
// made by ICU here, never by the code under test.
#include "dicom/DicomCharacterSets.h"

#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// UTF-8 text in another encoding, by ICU.
std::string Encode(const std::string& utf8, const char* encoding) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(utf8.size() * 4 + 16, '\0');
    const int32_t n = ucnv_convert(encoding, "UTF-8", out.data(), int32_t(out.size()), utf8.data(),
                                   int32_t(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << encoding << ": " << u_errorName(status);
    out.resize(size_t(n));
    return out;
}

// Each group encoded on its own, as DICOM requires (every group starts and
// ends in the initial code set).
std::string EncodeGroups(const std::vector<std::string>& utf8Groups, const char* encoding) {
    std::string out;
    for (size_t i = 0; i < utf8Groups.size(); ++i) {
        if (i)
            out += '=';
        out += Encode(utf8Groups[i], encoding);
    }
    return out;
}

struct CodePageCase {
    std::string characterSet;
    size_t group;
    uint32_t codePage;
};

void PrintTo(const CodePageCase& c, std::ostream* os) {
    *os << "\"";
    for (char ch : c.characterSet)
        *os << (ch == '\0' ? std::string("<NUL>") : std::string(1, ch));
    *os << "\" group " << c.group;
}

class CodePageForNameGroupTest : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(CodePageForNameGroupTest, PicksTheGroupsValue) {
    const auto& c = GetParam();
    EXPECT_EQ(CodePageForNameGroup(c.characterSet, c.group), c.codePage)
        << "\"" << c.characterSet << "\" group " << c.group;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodePageForNameGroupTest,
    ::testing::Values(
        // No value: the default repertoire, read as ISO 8859-1.
        CodePageCase{"", 0, 28591}, CodePageCase{"", 2, 28591}, CodePageCase{"ISO_IR 6", 0, 28591},
        // One value serves every group.
        CodePageCase{"ISO_IR 192", 2, 65001}, CodePageCase{"ISO_IR 144", 1, 28595},
        CodePageCase{"ISO_IR 13", 0, 932}, CodePageCase{"ISO_IR 166", 0, 874},
        CodePageCase{"ISO 2022 IR 159", 0, 50222},
        // Letter case of the term does not matter; padding does not either.
        CodePageCase{"iso_ir 192", 0, 65001}, CodePageCase{"GB18030 ", 0, 54936},
        CodePageCase{" ISO_IR 100 ", 1, 28591},
        CodePageCase{std::string("ISO_IR 144\0", 11), 0, 28595},
        // An empty first value is dropped: every group takes the second one.
        CodePageCase{"\\ISO 2022 IR 87", 0, 50222}, CodePageCase{"\\ISO 2022 IR 149", 2, 50225},
        // Two values: value j for group j, the last value beyond.
        CodePageCase{"ISO 2022 IR 100\\ISO 2022 IR 87", 0, 28591},
        CodePageCase{"ISO 2022 IR 100\\ISO 2022 IR 87", 1, 50222},
        CodePageCase{"ISO 2022 IR 100\\ISO 2022 IR 87", 2, 50222},
        CodePageCase{"ISO 2022 IR 6\\ISO 2022 IR 87 ", 1, 50222},
        CodePageCase{"ISO 2022 IR 87\\ISO 2022 IR 159", 1, 50222},
        // Unknown terms, prefixes and extensions of known ones: the default.
        CodePageCase{"ISO_IR 999", 0, 28591}, CodePageCase{"ISO_IR 10", 0, 28591},
        CodePageCase{"ISO_IR 1000", 0, 28591}, CodePageCase{"ISO_IR 19", 0, 28591}));

struct DecodeCase {
    const char* label;
    std::string name;
    std::string characterSet;
    std::string expectedUtf8;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.label;
}

class DecodePersonNameTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePersonNameTest, GivesTheDisplayText) {
    const auto& c = GetParam();
    EXPECT_EQ(DecodePersonName(c.name, c.characterSet).toStdString(), c.expectedUtf8) << c.label;
}

std::vector<DecodeCase> DecodeCases() {
    const std::string esc = "\x1b";
    const std::string jis = esc + "$B", ascii = esc + "(B", roman = esc + "(J";
    const std::string ks = esc + "$)C";
    std::vector<DecodeCase> cases = {
        {"Latin-1", "M\xFCller^J\xFCrgen", "ISO_IR 100", "Müller^Jürgen"},
        // PS3.5 H.3.1: romaji, kanji and hiragana groups.
        {"ISO 2022 IR 87 standard example",
         "Yamada^Tarou=" + jis + ";3ED" + ascii + "^" + jis + "B@O:" + ascii + "=" + jis +
             "$d$^$@" + ascii + "^" + jis + "$?$m$&" + ascii,
         "\\ISO 2022 IR 87", "Yamada^Tarou=山田^太郎=やまだ^たろう"},
        // PS3.5 H.3.2: half-width katakana in the first group (ISO_IR 13 in GR).
        {"ISO 2022 IR 13 with IR 87",
         "\xD4\xCF\xC0\xDE^\xC0\xDB\xB3=" + jis + ";3ED" + roman + "^" + jis + "B@O:" + roman +
             "=" + jis + "$d$^$@" + roman + "^" + jis + "$?$m$&" + roman,
         "ISO 2022 IR 13\\ISO 2022 IR 87", "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"},
        // 表 is 0x49 0x3D: the "=" inside it must not split the group.
        {"kanji containing the = byte",
         "Omote^Tarou=" + jis + "I=" + ascii + "^" + jis + "B@O:" + ascii + "=" + jis + "$*$b$F" +
             ascii,
         "\\ISO 2022 IR 87", "Omote^Tarou=表^太郎=おもて"},
        // JIS X 0212 through ESC $ ( D (0x30 0x21 is 丂).
        {"ISO 2022 IR 159", "Kou=" + esc + "$(D0!" + ascii, "\\ISO 2022 IR 87\\ISO 2022 IR 159",
         "Kou=丂"},
        // PS3.5 I.2: KS X 1001 designated to G1 and written in GR.
        {"ISO 2022 IR 149 standard example",
         "Hong^Gildong=" + ks + "\xFB\xF3^" + ks + "\xD1\xCE\xD4\xD7=" + ks + "\xC8\xAB^" + ks +
             "\xB1\xE6\xB5\xBF",
         "\\ISO 2022 IR 149", "Hong^Gildong=洪^吉洞=홍^길동"},
        {"UTF-8", "Wang^XiaoDong=王^小东=", "ISO_IR 192", "Wang^XiaoDong=王^小东"},
        {"unknown term reads as Latin-1", "M\xFCller^J\xFCrgen", "ISO_IR 999", "Müller^Jürgen"},
        {"no character set reads as Latin-1", "D\xE9j\xE0^Vu", "", "Déjà^Vu"},
        {"empty name", "", "ISO_IR 192", ""},
        // Empty groups are dropped together with one "=".
        {"empty middle group", "Smith^John==Smit", "ISO_IR 100", "Smith^John=Smit"},
        // A single-byte quote keeps "=" from splitting up to the next quote.
        {"quoted stretch", "O'Neil=Smith'^Pat", "ISO_IR 100", "O'Neil=Smith'^Pat"},
    };
    // あ is 0x24 0x22: a double-quote byte inside a two-byte code.
    cases.push_back({"kana containing a quote byte",
                     EncodeGroups({"Aoki^Akiko", "青木^明子", "あおき^あきこ"}, "ISO-2022-JP"),
                     "\\ISO 2022 IR 87", "Aoki^Akiko=青木^明子=あおき^あきこ"});
    cases.push_back({"GB18030, padded term", EncodeGroups({"Wang^XiaoDong", "王^小東"}, "GB18030"),
                     "GB18030 ", "Wang^XiaoDong=王^小東"});
    cases.push_back(
        {"Cyrillic", Encode("Люксембург^Иван", "ISO-8859-5"), "ISO_IR 144", "Люксембург^Иван"});
    cases.push_back({"Thai", Encode("สมชาย^ใจดี", "TIS-620"), "ISO_IR 166", "สมชาย^ใจดี"});
    cases.push_back({"Greek in the second group", "Nikos=" + Encode("Νίκος", "ISO-8859-7"),
                     "ISO_IR 100\\ISO_IR 126", "Nikos=Νίκος"});
    // Long groups stay whole: nothing is cut or emptied.
    const std::string longLatin(300, '\xE9');
    std::string longUtf8;
    for (int i = 0; i < 300; ++i)
        longUtf8 += "é";
    cases.push_back(
        {"300 characters in one group", longLatin + "=X", "ISO_IR 100", longUtf8 + "=X"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, DecodePersonNameTest, ::testing::ValuesIn(DecodeCases()));

TEST(DecodePersonName, InvalidBytesBecomeReplacementCharacters) {
    // A truncated UTF-8 sequence, and a GR byte where ISO 2022 JP has none.
    EXPECT_EQ(DecodePersonName("Ab\xE2\x82", "ISO_IR 192").toStdString(), "Ab\xEF\xBF\xBD");
    const QString jp = DecodePersonName("A\x1b$B\x7F\x7F\x1b(B^B", "\\ISO 2022 IR 87");
    EXPECT_TRUE(jp.startsWith(QLatin1String("A")) && jp.endsWith(QLatin1String("^B")))
        << jp.toStdString();
}

TEST(DecodePersonName, WorksOnManyThreadsAtOnce) {
    const std::string name = "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B";
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (DecodePersonName(name, "\\ISO 2022 IR 87") !=
                    QString::fromUtf8("Yamada^Tarou=山田^太郎"))
                    ++wrong;
                if (DecodePersonName("M\xFCller", "ISO_IR 100") != QString::fromUtf8("Müller"))
                    ++wrong;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
