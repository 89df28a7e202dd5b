#pragma once
// The diagnostic zip of the debug mode: the program's configuration, spool
// and page files under the machine-wide application-data folder, packed for
// whoever looks into a problem. No window here: the main window asks for the
// file name and shows the outcome.
//
// Members are named by their path below the application-data folder
// ("Quillharbor/Config/x.ini", "Quillharbor/Spool/x.ini"), so two files of
// the same name in different folders both survive unpacking. Nothing outside
// the packed folders gets in: a symbolic link, whether a file or a folder,
// is never followed but named as left out. Every file left out is named in
// the outcome with its reason, and the rest are still written.
#include <QByteArray>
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

// A file found for the zip: its folder below the application-data folder
// (ending with "/") and its name as the file system holds it, in bytes that
// need not be valid UTF-8.
struct TFound {
    QByteArray folder;
    QByteArray name;
};

// A file or folder left out, shown as a path (bytes that are no text and
// control characters written as \xNN), and why.
struct TSkipped {
    QString path;
    QString reason;
};

// A file packed under a name other than its own, which would have been
// unsafe or unreadable for whoever unpacks the zip.
struct TRenamed {
    QString path;
    QString member;
};

struct TListing {
    std::vector<TFound> files;
    std::vector<TSkipped> skipped;
};

// Appends the files in base/folder matching mask (any letter case; hidden
// and read-only files included, folders not) to listing, in name order.
// Links are not followed: a folder on the way that is a link is left out
// whole, a file that is a link alone; both are added to listing.skipped, as
// are entries that are no regular files (pipes, devices, sockets). base
// must name a folder: an empty base finds nothing, so a folder that cannot
// be determined never turns into the file system's root.
void RetrieveFileNames(const QString& base, const QString& folder, const QString& mask,
                       TListing& listing);

// All the files of Sources() below base, without duplicates.
TListing DiagnosticFiles(const QString& base);

// The member name for a file's name below folder: no backslash, no control
// character, no "..", valid UTF-8; what would be any of those is replaced.
QString MemberName(const QByteArray& folder, const QByteArray& name);

// A path for people to read: the bytes that are no UTF-8 text, and control
// characters, written as \xNN.
QString DisplayPath(const QByteArray& path);

struct TOutcome {
    bool written = false;          // the zip file exists, complete
    QString error;                 // why not, when not written
    QStringList members;           // the member names written, in order
    std::vector<TSkipped> skipped; // the files left out, each with its reason
    std::vector<TRenamed> renamed; // the files packed under another name
};

// Writes the zip at zipPath, replacing any file of that name: one deflated
// member per readable file, names in UTF-8, each file streamed into the zip
// through a small buffer, so no file has to fit in memory. With no readable
// file the zip is still written, valid and empty. On failure no partial zip
// is left in place of the one asked for.
TOutcome WriteDiagnosticZip(const QString& zipPath, const QString& base, const TListing& listing);

} // namespace diagnosticzip
