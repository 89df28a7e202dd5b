/*
 * Checks the settings dialog's values in a fixed order and stops at the first problem, returning
 * its message, or empty text when nothing is wrong. The three predicates above it test single
 * values, and CheckOptionsForSave applies them to the destination table's cells, the calling AE
 * title, the time-out and the named text fields. Table messages end with kWhereInList, so every
 * row problem points the operator to the same list.
 */
#include "app/OptionsCheck.h"

namespace {

const QString kWhereInList =
    QStringLiteral(" in the Destinations list on the DICOM options tab, please correct");

// Indexed by the table's column numbers, so the name printed for a cell that fails the ISO 8859-1
// test matches the column it came from.
const char* const kColumnNames[kDestinationColumns] = {"Description", "Host", "Port", "AET",
                                                       "Type"};

QString RowText(int row) {
    return QStringLiteral("Row ") + QString::number(row);
}

} // namespace

bool IsValidAETitle(const QString& text) {
    const QString title = text.trimmed();
    // Nothing but blanks trims to empty and fails, like text longer than kMaxAETitleLength after
    // trimming.
    if (title.isEmpty() || title.size() > kMaxAETitleLength)
        return false;
    for (QChar c : title) {
        const char16_t u = c.unicode();
        // Refuses the backslash, C0 controls below 0x20, and DEL with the C1 range 0x7F to 0x9F.
        if (u == u'\\' || u < 0x20 || (u >= 0x7F && u <= 0x9F))
            return false;
    }
    return true;
}

bool IsNumberInRange(const QString& text, int low, int high) {
    const QString t = text.trimmed();
    // At most nine digits keeps toInt below a billion, inside int's range, so the range test never
    // sees an overflowed value; a sign or a decimal point fails the digit loop.
    if (t.isEmpty() || t.size() > 9)
        return false;
    for (QChar c : t)
        if (c < u'0' || c > u'9')
            return false;
    const int value = t.toInt();
    return value >= low && value <= high;
}

bool FitsLatin1(const QString& text) {
    for (QChar c : text)
        if (c.unicode() > 0xFF)
            return false;
    return true;
}

QString CheckOptionsForSave(const TDestinationTable& table, const QString& callingAET,
                            const QString& timeout, const std::vector<TNamedText>& eightBitFields) {
    // Rows are checked from 1 on. A description that FindRow resolves to a row other than i is
    // shared by two rows, and both row numbers go into the message.
    for (int i = 1; i < table.RowCount(); ++i) {
        const int a = table.FindRow(table.Cell(kColDescription, i));
        if (a != i)
            return QStringLiteral("Duplicate descriptions found at ") + RowText(i) +
                   QStringLiteral(" and ") + RowText(a) + kWhereInList;
    }
    for (int i = 1; i < table.RowCount(); ++i) {
        if (table.Cell(kColHost, i).trimmed().isEmpty())
            return QStringLiteral("Empty host at ") + RowText(i) + kWhereInList;
        if (!IsNumberInRange(table.Cell(kColPort, i), 1, kMaxPort))
            return QStringLiteral("Port \"%1\" at %2 is not a number from 1 to %3")
                       .arg(table.Cell(kColPort, i), RowText(i))
                       .arg(kMaxPort) +
                   kWhereInList;
        if (!IsValidAETitle(table.Cell(kColAET, i)))
            return QStringLiteral("AET \"%1\" at %2 is not 1 to %3 characters without \"\\\" "
                                  "or control characters")
                       .arg(table.Cell(kColAET, i), RowText(i))
                       .arg(kMaxAETitleLength) +
                   kWhereInList;
    }
    if (!IsValidAETitle(callingAET))
        return QStringLiteral("Calling AET \"%1\" on the DICOM options tab is not 1 to %2 "
                              "characters without \"\\\" or control characters, please correct")
            .arg(callingAET)
            .arg(kMaxAETitleLength);
    if (!IsNumberInRange(timeout, 1, kMaxTimeoutSeconds))
        return QStringLiteral("Timeout (s) \"%1\" on the DICOM options tab is not a number from "
                              "1 to %2, please correct")
            .arg(timeout)
            .arg(kMaxTimeoutSeconds);
    // This pass starts at row 0 and covers every column, so the earlier checks have already passed
    // once a Latin-1 refusal is reported.
    for (int r = 0; r < table.RowCount(); ++r)
        for (int c = 0; c < kDestinationColumns; ++c)
            if (!FitsLatin1(table.Cell(c, r)))
                return QStringLiteral("%1 at %2 holds characters that the settings file cannot "
                                      "store (ISO 8859-1 only)")
                           .arg(QString::fromLatin1(kColumnNames[c]), RowText(r)) +
                       kWhereInList;
    for (const TNamedText& field : eightBitFields)
        if (!FitsLatin1(field.text))
            return QStringLiteral("%1 holds characters that the settings file cannot store "
                                  "(ISO 8859-1 only), please correct")
                .arg(field.name);
    // An empty QString is the only result that allows the save.
    return {};
}
