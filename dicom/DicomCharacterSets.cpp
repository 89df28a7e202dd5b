#include "dicom/DicomCharacterSets.h"

#include "dicom/dcmtk.h"
#include "platform/Log.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <climits>

namespace {

constexpr char kEsc = '\x1b';

// The length of the ISO 2022 escape sequence at `pos` that designates or
// announces a code set: ESC, one or more intermediate bytes 0x20-0x2F, one
// final byte 0x30-0x7E. 0 when no such sequence starts there: an ESC that
// is followed by a final byte at once ("ESC [") or by nothing is a control
// character of the text, shown as such, never taken as a switch of sets.
size_t DesignationLength(std::string_view s, size_t pos) {
    if (pos >= s.size() || s[pos] != kEsc)
        return 0;
    size_t i = pos + 1;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F)
        ++i;
    if (i == pos + 1 || i >= s.size() || s[i] < 0x30 || s[i] > 0x7E)
        return 0;
    return i + 1 - pos;
}

enum class GLEffect { None, SingleByte, TwoByte };

// What an escape sequence does to the code set invoked in GL (bytes
// 0x21-0x7E): ESC $ B, ESC $ @, ESC $ ( D ... designate a two-byte set to
// G0; ESC ( B, ESC ( J a single-byte one. G1 designations (ESC ) I,
// ESC $ ) C, ESC - A) leave GL alone.
GLEffect EffectOnGL(std::string_view seq) {
    if (seq.size() < 3)
        return GLEffect::None;
    std::string_view inter = seq.substr(1, seq.size() - 2);
    if (inter == "$" || inter == "$(")
        return GLEffect::TwoByte;
    if (inter == "(")
        return GLEffect::SingleByte;
    return GLEffect::None;
}

// Removes the designations that a single-code-page converter would show as
// control characters (ESC $ ) C ahead of Korean, ESC ( B, ...); with
// `only`, just that one.
std::string StripDesignations(std::string_view s, std::string_view only = {}) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t len = DesignationLength(s, i);
        if (len > 0 && (only.empty() || s.substr(i, len) == only)) {
            i += len;
            continue;
        }
        out += s[i++];
    }
    return out;
}

bool Convert(std::string_view bytes, uint32_t codePage, QString& text) {
    UConverter* converter = ThreadIcuConverter(codePage);
    if (!converter || bytes.size() > size_t(INT32_MAX / 2 - 16))
        return false;
    const auto length = int32_t(bytes.size());
    std::u16string buffer(size_t(length) * 2 + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetToUnicode(converter);
        const int32_t written = ucnv_toUChars(converter, buffer.data(), int32_t(buffer.size()),
                                              bytes.data(), length, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            buffer.assign(size_t(written) + 1, u'\0');
            continue;
        }
        if (U_FAILURE(status))
            return false;
        text = QString::fromUtf16(buffer.data(), written);
        return true;
    }
    return false;
}

// A stretch without any ESC that is not a designation.
QString DecodeRun(std::string_view bytes, uint32_t codePage) {
    QString text;
    bool ok;
    if (codePage == 50222)
        // The converter keeps GR for half-width katakana already; only the
        // designation that says so would show up as text.
        ok = Convert(StripDesignations(bytes, "\x1b)I"), codePage, text);
    else
        ok = Convert(StripDesignations(bytes), codePage, text);
    if (!ok) {
        const std::string plain = StripDesignations(bytes);
        text = QString::fromLatin1(plain.data(), qsizetype(plain.size()));
    }
    return text;
}

} // namespace

bool UsesCodeExtensions(const std::string& characterSet) {
    for (const std::string_view value : SplitCharacterSetValues(characterSet))
        if (value.size() >= 8 && EqualsIgnoringAsciiCase(value.substr(0, 8), "ISO 2022"))
            return true;
    return false;
}

QString DecodeWithCodePage(std::string_view bytes, uint32_t codePage, bool codeExtensions) {
    // An ESC that switches no code set stays a character of the text, so
    // that it is shown; a converter would drop it together with the byte
    // after it, or take it for a switch the character set does not allow.
    QString text;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != kEsc)
            continue;
        const size_t designation = codeExtensions ? DesignationLength(bytes, i) : 0;
        if (designation > 0) {
            i += designation - 1;
            continue;
        }
        text += DecodeRun(bytes.substr(start, i - start), codePage);
        text += QChar(char16_t(0x1B));
        start = i + 1;
    }
    text += DecodeRun(bytes.substr(start), codePage);
    return text;
}

uint32_t CodePageForNameGroup(const std::string& characterSet, size_t group) {
    const auto values = SplitCharacterSetValues(characterSet);
    if (values.empty())
        return CodePageForCharacterSet("ISO_IR 6");
    const auto& value = values.size() == 1 ? values[0] : values[std::min(group, values.size() - 1)];
    return CodePageForCharacterSet(std::string(value));
}

std::vector<std::string> SplitPersonNameGroups(std::string_view name) {
    std::vector<std::string> groups;
    std::string part;
    bool twoByte = false; // GL holds a two-byte code set (ISO 2022)
    char quote = 0;       // the quote that opened the current stretch
    auto endPart = [&] {
        if (!part.empty())
            groups.push_back(std::move(part));
        part.clear();
        // Each group starts again in the initial code set.
        twoByte = false;
        quote = 0;
    };
    for (size_t i = 0; i < name.size();) {
        const char c = name[i];
        if (const size_t len = DesignationLength(name, i); len > 0) {
            switch (EffectOnGL(name.substr(i, len))) {
            case GLEffect::TwoByte:
                twoByte = true;
                break;
            case GLEffect::SingleByte:
                twoByte = false;
                break;
            case GLEffect::None:
                break;
            }
            part.append(name.substr(i, len));
            i += len;
            continue;
        }
        ++i;
        // CR and LF are characters of the name, never a separator: a name
        // holding them is shown with them, not as one group more. A line
        // ends a two-byte code set as it does in the converters.
        if (c == '\r' || c == '\n') {
            twoByte = false;
            part += c;
            continue;
        }
        if (twoByte) {
            // JIS X 0208 codes use 0x21-0x7E for both bytes, "=" and the
            // quotes included (表 is 0x49 0x3D).
            part += c;
            continue;
        }
        if (quote) {
            if (c == quote)
                quote = 0;
            part += c;
            continue;
        }
        if (c == '=') {
            endPart();
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        part += c;
    }
    endPart();
    return groups;
}

QString DecodePersonName(const std::string& name, const std::string& characterSet) {
    const auto groups = SplitPersonNameGroups(name);
    const bool extensions = UsesCodeExtensions(characterSet);
    QString display;
    for (size_t j = 0; j < groups.size(); ++j) {
        const std::string& group = groups[j];
        const uint32_t codePage = CodePageForNameGroup(characterSet, j);
        QString text;
        bool done = false;
        if (codePage == 50225) {
            // Korean names are decoded family and given name apart, each part
            // carrying its own designation of KS X 1001.
            std::string family, given;
            if (GetNameComponentsFromString(group, &family, &given, nullptr, nullptr, nullptr, 0) &&
                !family.empty() && !given.empty()) {
                text = DecodeWithCodePage(family, codePage, extensions) + QLatin1Char('^') +
                       DecodeWithCodePage(given, codePage, extensions);
                done = true;
            }
        }
        // The whole group is decoded, however long: a cut or emptied group
        // would show the operator a different name than the archive holds.
        if (!done)
            text = DecodeWithCodePage(group, codePage, extensions);
        display += text;
        if (j + 1 < groups.size())
            display += QLatin1Char('=');
    }
    return display;
}

QString DecodeDicomText(const std::string& value, const std::string& characterSet) {
    if (value.empty())
        return {};
    // A text without escapes never leaves the sets designated at its start,
    // those of the first value (a Latin-1 text under "ISO 2022 IR 100\ISO
    // 2022 IR 87" has no JIS in it); one with escapes is read in the code
    // page of the last value, the one its escapes switch to.
    const size_t values = SplitCharacterSetValues(characterSet).size();
    const bool escapes = value.find(kEsc) != std::string::npos;
    return DecodeWithCodePage(
        value, CodePageForNameGroup(characterSet, escapes && values ? values - 1 : 0),
        UsesCodeExtensions(characterSet));
}
