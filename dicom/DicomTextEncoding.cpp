#include "dicom/DicomTextEncoding.h"

#include <unicode/ucnv.h>

#include <climits>
#include <map>
#include <memory>

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

const TDicomCharacterSet DicomCharacterSets[27] = {
    {"ISO_IR 100", 28591},      {"ISO_IR 101", 28592},      {"ISO_IR 109", 28593},
    {"ISO_IR 110", 28594},      {"ISO_IR 144", 28595},      {"ISO_IR 127", 28596},
    {"ISO_IR 126", 28597},      {"ISO_IR 138", 28598},      {"ISO_IR 148", 28599},
    {"ISO_IR 13", 932},         {"ISO_IR 166", 874},        {"ISO 2022 IR 100", 28591},
    {"ISO 2022 IR 101", 28592}, {"ISO 2022 IR 109", 28593}, {"ISO 2022 IR 110", 28594},
    {"ISO 2022 IR 144", 28595}, {"ISO 2022 IR 127", 28596}, {"ISO 2022 IR 126", 28597},
    {"ISO 2022 IR 138", 28598}, {"ISO 2022 IR 148", 28599}, {"ISO 2022 IR 13", 932},
    {"ISO 2022 IR 166", 874},   {"ISO 2022 IR 87", 50222},  {"ISO 2022 IR 159", 50222},
    {"ISO 2022 IR 149", 50225}, {"GB18030", 54936},         {"ISO_IR 192", 65001},
};

std::string_view TrimCodeString(std::string_view s) {
    // Code strings may be padded with spaces; some systems pad with NUL.
    constexpr std::string_view pad(" \t\r\n\0", 5);
    const auto first = s.find_first_not_of(pad);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(pad);
    return s.substr(first, last - first + 1);
}

std::vector<std::string_view> SplitCharacterSetValues(std::string_view characterSet) {
    std::vector<std::string_view> values;
    size_t start = 0;
    while (start <= characterSet.size()) {
        auto end = characterSet.find('\\', start);
        if (end == std::string_view::npos)
            end = characterSet.size();
        auto value = TrimCodeString(characterSet.substr(start, end - start));
        if (!value.empty())
            values.push_back(value);
        start = end + 1;
    }
    return values;
}

const char* IcuConverterName(uint32_t codePage) {
    switch (codePage) {
    case 28591:
        return "ISO-8859-1";
    case 28592:
        return "ISO-8859-2";
    case 28593:
        return "ISO-8859-3";
    case 28594:
        return "ISO-8859-4";
    case 28595:
        return "ISO-8859-5";
    case 28596:
        return "ISO-8859-6";
    case 28597:
        return "ISO-8859-7";
    case 28598:
        return "ISO-8859-8";
    case 28599:
        return "ISO-8859-9";
    case 874:
        return "windows-874";
    case 932:
        return "windows-932";
    // ICU's ISO-2022-JP variant that knows JIS X 0208 and JIS X 0212 (ESC $ B,
    // ESC $ ( D), JIS X 0201 Roman (ESC ( J) and half-width katakana in GR,
    // which is where ISO 2022 IR 13 puts them.
    case 50222:
        return "JIS8";
    // DICOM's ISO 2022 IR 149 designates KS X 1001 to G1 and writes it in GR:
    // once the designations are stripped that is EUC-KR, while a plain
    // ISO-2022-KR converter expects shift-out and rejects GR bytes.
    case 50225:
        return "EUC-KR";
    case 54936:
        return "GB18030";
    case 65001:
        return "UTF-8";
    default:
        return nullptr;
    }
}

uint32_t CodePageForCharacterSet(const std::string& term) {
    const std::string_view value = TrimCodeString(term);
    for (const auto& row : DicomCharacterSets)
        if (EqualsIgnoringAsciiCase(value, row.Name))
            return row.CodePage;
    return kDefaultCodePage;
}

namespace {

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

} // namespace

UConverter* ThreadIcuConverter(uint32_t codePage) {
    thread_local std::map<uint32_t, ConverterPtr> cache;
    auto it = cache.find(codePage);
    if (it == cache.end()) {
        ConverterPtr converter;
        if (const char* name = IcuConverterName(codePage)) {
            UErrorCode status = U_ZERO_ERROR;
            converter.reset(ucnv_open(name, &status));
            if (U_FAILURE(status))
                converter.reset();
            else
                ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr,
                                      nullptr, &status);
        }
        it = cache.emplace(codePage, std::move(converter)).first;
    }
    return it->second.get();
}

namespace {

bool IsAscii(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

bool EncodeWithCodePage(const QString& text, uint32_t codePage, std::string& bytes) {
    UConverter* converter = ThreadIcuConverter(codePage);
    if (!converter || text.size() > INT32_MAX / 4 - 16)
        return false;
    ucnv_resetFromUnicode(converter);
    std::string buffer(size_t(text.size()) * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = ucnv_fromUChars(converter, buffer.data(), int32_t(buffer.size()),
                                            reinterpret_cast<const UChar*>(text.utf16()),
                                            int32_t(text.size()), &status);
    if (U_FAILURE(status))
        return false;
    buffer.resize(size_t(written));
    bytes = std::move(buffer);
    return true;
}

bool IsIso2022(std::string_view term) {
    return term.size() >= 8 && EqualsIgnoringAsciiCase(term.substr(0, 8), "ISO 2022");
}

} // namespace

bool EncodeForCharacterSet(const QString& text, const std::string& characterSet,
                           std::string& bytes) {
    if (IsAscii(text)) {
        bytes = text.toStdString();
        return true;
    }
    const auto values = SplitCharacterSetValues(characterSet);
    // No value, or an empty first one: the text starts in the default
    // repertoire, ASCII.
    if (values.empty() || TrimCodeString(characterSet.substr(0, characterSet.find('\\'))).empty())
        return false;
    const std::string_view first = values.front();
    bool known = false;
    for (const auto& row : DicomCharacterSets)
        known = known || EqualsIgnoringAsciiCase(first, row.Name);
    if (!known)
        return false;
    const uint32_t codePage = CodePageForCharacterSet(std::string(first));
    // ISO_IR 13 is JIS X 0201, one byte a character; the code page that
    // decodes it would also write two-byte characters.
    if (codePage == 932)
        return false;
    if (IsIso2022(first)) {
        // Only a single-byte set is designated from the start; the
        // multi-byte ones (and JIS X 0201) need escapes this writer does not
        // emit.
        const bool singleByte = codePage >= 28591 && codePage <= 28599;
        if (!singleByte && codePage != 874)
            return false;
    }
    return EncodeWithCodePage(text, codePage, bytes);
}
