/*
 * Finds the numbered page files of a folder, draws each file's first page and reduces it to a
 * framed thumbnail. ListPageFiles builds the paths with PageFilePath, loads through DrawPageFile
 * and hands each result to the caller's callback, stopping at the first gap in the numbering.
 * Undrawable files become placeholder entries, so numbering stays continuous.
 */
#include "app/PageFileList.h"

#include "platform/FrameLoader.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>

namespace pagefiles {

QString PageFilePath(const QString& folder, int n) {
    if (folder.isEmpty())
        return {};
    // The field width is a minimum: 7 gives "00007.emf", while numbers above 99999 get more
    // digits.
    return QDir(folder).filePath(QStringLiteral("%1.emf").arg(n, 5, 10, QLatin1Char('0')));
}

QImage DrawPageFile(const QString& path, QString* error) {
    QImage first;
    platform::LoadOptions options;
    // One page is all that is shown; the loader stops after it.
    options.onFrame = [&first](QImage frame) {
        first = std::move(frame);
        return false;
    };
    const platform::LoadResult result = platform::LoadFrames(path, options);
    if (first.isNull() && error)
        *error = result.error.isEmpty() ? QStringLiteral("The file holds no page.") : result.error;
    return first;
}

QImage Thumbnail(const QImage& page, QSize box) {
    if (page.isNull())
        return PlaceholderThumbnail(box);
    // One pixel of frame on each side.
    const QSize inner = page.size().scaled(box - QSize(2, 2), Qt::KeepAspectRatio);
    // expandedTo keeps a very thin page from scaling to a zero width or height and so to an empty
    // image.
    QImage thumb(inner.expandedTo(QSize(1, 1)) + QSize(2, 2), QImage::Format_RGB32);
    thumb.fill(Qt::black);
    QPainter painter(&thumb);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(QPoint(1, 1), inner.expandedTo(QSize(1, 1))), page);
    return thumb;
}

QImage PlaceholderThumbnail(QSize box) {
    QImage thumb(box, QImage::Format_RGB32);
    thumb.fill(QColor(0xd8, 0xd8, 0xd8));
    QPainter painter(&thumb);
    painter.setPen(QPen(QColor(0x80, 0x80, 0x80), 2));
    // The crossing lines run one pixel in from the edges, and the frame rectangle is one pixel
    // smaller than the box, because a one-pixel outline reaches one past the rectangle's width and
    // height.
    painter.drawLine(QPoint(1, 1), QPoint(box.width() - 2, box.height() - 2));
    painter.drawLine(QPoint(box.width() - 2, 1), QPoint(1, box.height() - 2));
    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRect(QPoint(0, 0), box - QSize(1, 1)));
    return thumb;
}

int ListPageFiles(const QString& folder, const std::function<bool(TPageFile)>& onEntry) {
    int count = 0;
    for (int n = 0;; ++n) {
        const QString path = PageFilePath(folder, n);
        // An empty folder gives an empty path, so the loop ends at once and onEntry is never
        // called.
        if (path.isEmpty() || !QFileInfo(path).isFile())
            break;
        TPageFile entry;
        entry.number = n;
        entry.path = path;
        QImage page = DrawPageFile(path, &entry.error);
        entry.drawn = !page.isNull();
        entry.thumbnail = Thumbnail(page);
        if (n == 0)
            entry.page = std::move(page);
        // Counted before the callback, so an entry whose callback returns false still counts.
        ++count;
        if (!onEntry(std::move(entry)))
            break;
    }
    return count;
}

} // namespace pagefiles
