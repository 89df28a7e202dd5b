#pragma once
// DICOM Specific Character Set terms, the code pages they stand for, and
// the encoding of text into the set a data set declares. The decoding of
// query responses for display builds on the same table.
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TDicomCharacterSet {
    const char* Name;  // a defined term of Specific Character Set (0008,0005)
    uint32_t CodePage; // the code page that term stands for
};

// ISO 8859-1: also the code page of the default repertoire "ISO_IR 6", of
// unknown terms and of a code page that cannot be converted.
constexpr uint32_t kDefaultCodePage = 28591;

extern const TDicomCharacterSet DicomCharacterSets[27];

// The Specific Character Set term of the default code page, and of UTF-8.
inline constexpr const char* kDefaultCharacterSetTerm = "ISO_IR 100";
inline constexpr const char* kUtf8CharacterSetTerm = "ISO_IR 192";

// Equal when only the case of ASCII letters differs. Other bytes must match
// exactly: no locale takes part, so bytes of other repertoires never fold.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// A code string value without its padding (spaces, or NULs some systems use).
std::string_view TrimCodeString(std::string_view s);

// The values of a multi-valued Specific Character Set, trimmed, empty ones
// dropped.
std::vector<std::string_view> SplitCharacterSetValues(std::string_view characterSet);

// The code page of one Specific Character Set value. Surrounding padding is
// ignored and ASCII letters match in either case; unknown terms give
// kDefaultCodePage.
uint32_t CodePageForCharacterSet(const std::string& term);

// ICU's name of the converter for a code page, or nullptr.
const char* IcuConverterName(uint32_t codePage);

// This thread's ICU converter for a code page, or null when ICU has none.
// A converter is stateful and not thread-safe, so each thread keeps its
// own. Decoding substitutes U+FFFD for invalid bytes; encoding stops at the
// first character the code page lacks instead of writing a substitute.
struct UConverter;
UConverter* ThreadIcuConverter(uint32_t codePage);

// Encodes text for a data set whose Specific Character Set holds
// `characterSet` (all values, "\" between them). No value: ASCII only.
// "ISO_IR 192": UTF-8. GB18030 and the single-byte sets: their code page.
// Under the ISO 2022 sets, which switch code sets by escape sequences, only
// ASCII is written, unless the first value is itself a single-byte set that
// then holds the text without any escape. False when the set cannot hold the
// text or is unknown: nothing is ever written as "?" or in another set.
bool EncodeForCharacterSet(const QString& text, const std::string& characterSet,
                           std::string& bytes);
