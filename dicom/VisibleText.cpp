/*
 * Turns names and IDs into what the operator sees. VisibleText walks the text one code point at a
 * time through CodePointAt, swapping each character Hidden picks out for a Token and copying the
 * rest unchanged. MixesScriptsInAWord splits the same text into runs of letters, marks and decimal
 * digits, and asks a per-thread ICU spoof checker, set to the highly restrictive level, about each
 * run in turn. ShownIdentity joins the two results, appending kMixedScriptsMark when a run fails.
 */
#include "dicom/VisibleText.h"

#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <memory>

namespace {

// Named controls get their own token; any other code point is written in upper-case hex,
// left-padded with zeros to four digits, or five above U+FFFF, so 0x200B gives "<U+200B>" and
// 0xE0001 gives "<U+E0001>".
QString Token(char32_t c) {
    switch (c) {
    case 0x00:
        return QStringLiteral("<NUL>");
    case 0x09:
        return QStringLiteral("<TAB>");
    case 0x0A:
        return QStringLiteral("<LF>");
    case 0x0D:
        return QStringLiteral("<CR>");
    case 0x1B:
        return QStringLiteral("<ESC>");
    case 0x7F:
        return QStringLiteral("<DEL>");
    default:
        return QStringLiteral("<U+%1>").arg(QString::number(uint(c), 16).toUpper(),
                                            c > 0xFFFF ? 5 : 4, QLatin1Char('0'));
    }
}

// Decided by ICU general category alone, so TAB, CR and LF are hidden as control characters, while
// ordinary spaces, being space separators, are left as they are.
bool Hidden(char32_t c) {
    switch (u_charType(UChar32(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE: // a lone half of a pair
        return true;
    default:
        return false;
    }
}

// Anything outside these categories, such as '^', '=' or a space, ends the current word.
bool WordCharacter(char32_t c) {
    const int32_t mask = U_GET_GC_MASK(UChar32(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
}

// The code point at `i` and how many UTF-16 units it takes; a lone
// surrogate is a code point of its own.
char32_t CodePointAt(const QString& text, qsizetype i, qsizetype& length) {
    const char32_t c = text[i].unicode();
    // A high surrogate followed by a low one becomes one code point of length 2; a high surrogate
    // at the end, or any unpaired low one, keeps length 1 and reaches Hidden as U_SURROGATE.
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() &&
        QChar::isLowSurrogate(text[i + 1].unicode())) {
        length = 2;
        return QChar::surrogateToUcs4(text[i], text[i + 1]);
    }
    length = 1;
    return c;
}

struct SpoofCheckerDeleter {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// One checker per thread: a checker must not be used by two threads at once.
USpoofChecker* Checker() {
    // The lambda runs once per thread, on that thread's first call; if opening or configuring
    // fails, the thread keeps a null checker for good and WordMixes then reports no mixing.
    thread_local std::unique_ptr<USpoofChecker, SpoofCheckerDeleter> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, SpoofCheckerDeleter> made(uspoof_open(&status));
        if (U_FAILURE(status))
            return std::unique_ptr<USpoofChecker, SpoofCheckerDeleter>();
        // Scripts that are written together in one word (Han with Kana, for
        // one) pass; Latin with Cyrillic or Greek does not.
        uspoof_setChecks(made.get(), USPOOF_RESTRICTION_LEVEL, &status);
        uspoof_setRestrictionLevel(made.get(), USPOOF_HIGHLY_RESTRICTIVE);
        // The status checked here is the one setChecks may have set.
        if (U_FAILURE(status))
            return std::unique_ptr<USpoofChecker, SpoofCheckerDeleter>();
        return made;
    }();
    return checker.get();
}

bool WordMixes(const QString& word) {
    USpoofChecker* checker = Checker();
    // An empty word, as after two separators in a row, is never checked.
    if (!checker || word.isEmpty())
        return false;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t result = uspoof_check2(checker, reinterpret_cast<const UChar*>(word.utf16()),
                                         int32_t(word.size()), nullptr, &status);
    // The result is a bit mask of failed checks; only the restriction-level bit counts, and an ICU
    // error counts as no mixing.
    return U_SUCCESS(status) && (result & USPOOF_RESTRICTION_LEVEL) != 0;
}

} // namespace

QString VisibleText(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        qsizetype length = 1;
        const char32_t c = CodePointAt(text, i, length);
        if (Hidden(c))
            shown += Token(c);
        else
            shown += text.mid(i, length);
        i += length;
    }
    return shown;
}

// flush runs at each non-word character and once at the end, so a final word without a trailing
// separator is still checked; the scan stops at the first word that mixes.
bool MixesScriptsInAWord(const QString& text) {
    QString word;
    const auto flush = [&word] {
        const bool mixes = WordMixes(word);
        word.clear();
        return mixes;
    };
    for (qsizetype i = 0; i < text.size();) {
        qsizetype length = 1;
        const char32_t c = CodePointAt(text, i, length);
        if (WordCharacter(c))
            word += text.mid(i, length);
        else if (flush())
            return true;
        i += length;
    }
    return flush();
}

QString ShownIdentity(const QString& text) {
    // The script check runs on the original text, not on the shown one, so the ASCII letters of
    // tokens such as "<U+200B>" never join a word.
    QString shown = VisibleText(text);
    if (MixesScriptsInAWord(text))
        shown += kMixedScriptsMark;
    return shown;
}
