#pragma once
// DICOM Specific Character Set terms, the code pages they stand for, and the
// decoding of person names from query responses into display text.
#include "dicom/DicomTextEncoding.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The code page that decodes component group `group` (0 alphabetic,
// 1 ideographic, 2 phonetic, counted after empty groups were dropped) of a
// name whose Specific Character Set holds `characterSet` (all values, "\"
// between them): no value gives the default, one value serves every group,
// otherwise group j takes value j or the last value.
uint32_t CodePageForNameGroup(const std::string& characterSet, size_t group);

// The component groups of a person name, split at "=" with empty groups
// dropped. CR and LF belong to the group they stand in. A quote opens a
// stretch, up to the next like quote or the end, that is never split. Inside
// an ISO 2022 two-byte code set the bytes of "=" and of the quotes are parts
// of characters and do not count.
std::vector<std::string> SplitPersonNameGroups(std::string_view name);

// Whether a Specific Character Set (all values) switches code sets by ISO
// 2022 escape sequences: one of its values is an "ISO 2022 ..." term.
bool UsesCodeExtensions(const std::string& characterSet);

// Bytes in a code page as display text. Never fails: a code page without a
// converter is read as ISO 8859-1, bytes that are not valid become U+FFFD.
// With code extensions, ISO 2022 designations are taken out; every other
// ESC, and every ESC without them, stays in the text as U+001B.
QString DecodeWithCodePage(std::string_view bytes, uint32_t codePage, bool codeExtensions);

// Display text of Patient's Name (all values) in the character sets that
// Specific Character Set (all values) names; groups joined by "=".
QString DecodePersonName(const std::string& name, const std::string& characterSet);

// Display text of a text value other than a person name (an ID, a date, a
// code, a description) in the character sets that Specific Character Set
// names: one value serves the whole text; with several, a text without
// escapes is read in the code page of the first value, one with escapes in
// that of the last, the one its escapes switch to.
QString DecodeDicomText(const std::string& value, const std::string& characterSet);
