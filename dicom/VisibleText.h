#pragma once
// How an archive's names and IDs are shown to the operator. A text may hold
// characters that draw as nothing or reorder what follows (zero-width
// spaces, bidi overrides and isolates, CR, LF, NUL), so that two different
// patients read alike; and a word may mix scripts ("Dое" with Cyrillic
// letters) to pass for another. Shown texts make the former visible and mark
// the latter. Only what is shown changes: the bytes received and stored stay
// as they are.
#include <QString>

// Every control and format character, and every line or paragraph
// separator, as a visible token: "<NUL>", "<TAB>", "<LF>", "<CR>", "<ESC>",
// "<DEL>", otherwise "<U+XXXX>". Other characters stay as they are.
QString VisibleText(const QString& text);

// True when one word of the text (a run of letters, marks and digits) mixes
// scripts in a way a spoof checker rejects, as Latin with Cyrillic does;
// words of different scripts side by side ("Wang^XiaoDong=王^小东") are fine.
bool MixesScriptsInAWord(const QString& text);

// The mark added after a text that mixes scripts within a word.
inline const QString kMixedScriptsMark = QStringLiteral(" <mixed scripts>");

// A name or ID as it is shown: VisibleText, marked when a word mixes
// scripts.
QString ShownIdentity(const QString& text);
