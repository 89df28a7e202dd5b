#pragma once
// The diagnostic zip of the debug mode: the program's configuration, spool
// and page files under the machine-wide application-data folder, packed for
// whoever looks into a problem. No window here: the main window asks for the
// file name and shows the outcome.
//
// Members are named by their path below the application-data folder
// ("Quillharbor/Config/x.ini", "Quillharbor/Spool/x.ini"), so two files of
// the same name in different folders both survive unpacking. Each file is
// read when it is added: one that cannot be read is left out and named in
// the outcome, and the rest are still written.
#include <QString>
#include <QStringList>

#include <vector>

namespace diagnosticzip {

// A folder below the application-data folder (ending with "/") and the
// mask of the files taken from it.
struct TSource {
    QString folder;
    QString mask;
};

// The folders searched, in this order.
const std::vector<TSource>& Sources();

// Appends the full paths of the files in base/folder matching mask (any
// letter case; hidden and read-only files included, folders not), in name
// order. base must name a folder: an empty base finds nothing, so a folder
// that cannot be determined never turns into the file system's root.
void RetrieveFileNames(const QString& base, const QString& folder, const QString& mask,
                       QStringList& names);

// All the files of Sources() below base, without duplicates.
QStringList DiagnosticFileNames(const QString& base);

// The name of the member for a file: its path relative to base, with "/"
// separators; a file outside base keeps its own folder's name in front.
QString MemberName(const QString& base, const QString& path);

struct TOutcome {
    bool written = false; // the zip file exists, complete
    QString error;        // why not, when not written
    QStringList members;  // the member names written, in order
    QStringList skipped;  // the files that could not be read
};

// Writes the zip at zipPath, replacing any file of that name: one deflated
// member per readable file, names in UTF-8. With no readable file the zip
// is still written, valid and empty. On failure no partial zip is left in
// place of the one asked for. Files read wait in memory up to
// pendingBytesLimit; then what has been gathered is written out first.
inline constexpr qint64 kPendingBytesLimit = 64ll * 1024 * 1024;
TOutcome WriteDiagnosticZip(const QString& zipPath, const QString& base, const QStringList& files,
                            qint64 pendingBytesLimit = kPendingBytesLimit);

} // namespace diagnosticzip
