#pragma once
// The page files of the data folder as the debug mode's preview lists them:
// "00000.emf", "00001.emf", ... from 0 until the first missing number. Each
// file gets one entry, drawn or not, so entry n is always file n. No window
// here, and nothing that needs the user-interface thread: the main window
// runs the listing on a worker while it keeps painting.
#include <QImage>
#include <QSize>
#include <QString>

#include <functional>

namespace pagefiles {

// A thumbnail's room in the preview list.
inline constexpr QSize kThumbnailSize(120, 160);

// The path of page file n of folder: the folder, "/", n as five digits with
// leading zeros and ".emf". Empty when folder is empty: without a data
// folder there are no page files, wherever the program happens to run.
QString PageFilePath(const QString& folder, int n);

// The file's first page, drawn as the Open command would; a null image with
// the reason in `error` when it cannot be drawn.
QImage DrawPageFile(const QString& path, QString* error = nullptr);

// The page fitted into `box` with a black frame round it.
QImage Thumbnail(const QImage& page, QSize box = kThumbnailSize);
// What an entry whose file cannot be drawn shows: a crossed grey sheet in a
// black frame.
QImage PlaceholderThumbnail(QSize box = kThumbnailSize);

struct TPageFile {
    int number = 0;
    QString path;
    QImage thumbnail; // the page's, or the placeholder
    bool drawn = false;
    QString error; // why it could not be drawn
    QImage page;   // the whole page, for entry 0 only (it is shown at once)
};

// Walks the page files of folder in order and hands each entry to onEntry
// as soon as it is drawn; stops at the first missing number, or when
// onEntry returns false. Returns the number of entries handed over.
int ListPageFiles(const QString& folder, const std::function<bool(TPageFile)>& onEntry);

} // namespace pagefiles
