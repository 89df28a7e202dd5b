#pragma once
// What "Ok" of the settings dialog refuses before anything is saved: the
// duplicate descriptions the main window cannot tell apart, values every
// association would fail on, and text the settings file cannot hold. Each
// check names the row or the field, so the operator knows what to correct.
#include "app/DestinationTable.h"

#include <QString>

#include <vector>

inline constexpr int kMaxAETitleLength = 16;
inline constexpr int kMaxPort = 65535;
inline constexpr int kMaxTimeoutSeconds = 3600;

// A text field of the dialog as the operator knows it: `name` says where it
// is ("Institution Name on the DICOM options tab").
struct TNamedText {
    QString name;
    QString text;
};

// True when `text` is an AE title an association can carry: 1 to 16
// characters once the insignificant blanks are gone, without "\" or a
// control character.
bool IsValidAETitle(const QString& text);
// True for a decimal number from `low` to `high`, blanks around it allowed.
bool IsNumberInRange(const QString& text, int low, int high);
// True when every character fits ISO 8859-1, the settings file's code page.
bool FitsLatin1(const QString& text);

// The message of the first refusal, or empty text when the values may be
// saved. The order: duplicate descriptions (the first row that has one),
// then each row's host, port and AE title, then the calling AE title and the
// time-out, then every cell and every named field for ISO 8859-1.
QString CheckOptionsForSave(const TDestinationTable& table, const QString& callingAET,
                            const QString& timeout, const std::vector<TNamedText>& eightBitFields);
