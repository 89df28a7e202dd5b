#include "app/ThumbnailView.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>

#include <unordered_set>

namespace {
constexpr int kIdRole = Qt::UserRole + 1;

// The position as a tip: a caption under a portrait page would not fit the
// strip's one row.
QString PageTip(int row) {
    return QStringLiteral("Page %1").arg(row + 1);
}

void SetIcon(QListWidgetItem* it, const QPixmap& thumbnail) {
    // The red frame marks the selection; the page keeps its colours.
    QIcon icon;
    icon.addPixmap(thumbnail, QIcon::Normal);
    icon.addPixmap(thumbnail, QIcon::Selected);
    it->setIcon(icon);
}
} // namespace

TThumbnailView::TThumbnailView(QWidget* parent) : QListWidget(parent) {
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setWrapping(false);
    setMovement(QListView::Static);
    setIconSize(kThumbnailSize);
    setGridSize(kThumbnailSize + QSize(14, 14));
    // Every cell is the same size: the view need not ask each of thousands
    // of pages for its own.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The selected page is framed in red, 3 pixels wide.
    setStyleSheet(QStringLiteral(
        "QListWidget::item { border: 3px solid transparent; }"
        "QListWidget::item:selected { border: 3px solid red; background: transparent; }"));
    connect(this, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!syncing_ && row >= 0)
            emit PageChosen(PageAt(row));
    });
}

QImage TThumbnailView::ScaleThumbnail(const QImage& page) {
    if (page.isNull())
        return {};
    const QSize fitted = page.size().scaled(kThumbnailSize, Qt::KeepAspectRatio);
    // A quick step down first: smoothing all nine million pixels of a
    // 300 dpi page for an icon of a few thousand would cost far more. To
    // twice the icon's size: the smoothing still has two pixels for each,
    // and the steps of a video's frames stay small blocks that the memory
    // allocator reuses instead of mapping afresh for every frame.
    QImage step = page;
    if (step.width() > fitted.width() * 2)
        step = step.scaled(fitted * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    return step.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QPixmap TThumbnailView::Thumbnail(const TStripPage& page, QImage made) {
    Cached& cached = thumbnails_[page.id];
    if (!cached.pixmap.isNull() && cached.version == page.version)
        return cached.pixmap;
    if (made.isNull())
        made = ScaleThumbnail(page.image);
    cached.version = page.version;
    cached.pixmap = QPixmap::fromImage(made);
    ++made_;
    return cached.pixmap;
}

QListWidgetItem* TThumbnailView::NewItem(const TStripPage& page, QImage made) {
    auto* it = new QListWidgetItem;
    it->setSizeHint(kThumbnailSize + QSize(8, 8));
    it->setData(kIdRole, QVariant::fromValue<qulonglong>(page.id));
    SetIcon(it, Thumbnail(page, std::move(made)));
    return it;
}

void TThumbnailView::ShowThumbnail(const TStripPage& page, QImage thumbnail) {
    for (int row = 0; row < count(); ++row) {
        if (PageAt(row) == page.id) {
            SetIcon(item(row), Thumbnail(page, std::move(thumbnail)));
            return;
        }
    }
}

void TThumbnailView::ShowAppended(const TPageStrip& strip, std::vector<QImage> thumbnails) {
    const int shown = count();
    // Only when the rows shown are still the strip's first ones.
    if (shown > strip.Count() || (shown > 0 && PageAt(shown - 1) != strip.IdAt(shown - 1))) {
        ShowStrip(strip);
        return;
    }
    ++appendUpdates_;
    syncing_ = true;
    {
        const QSignalBlocker block(this);
        for (int row = shown; row < strip.Count(); ++row) {
            const size_t k = size_t(row - shown);
            QListWidgetItem* it = NewItem(
                *strip.PageAt(row), k < thumbnails.size() ? std::move(thumbnails[k]) : QImage());
            it->setToolTip(PageTip(row));
            addItem(it);
        }
    }
    syncing_ = false;
}

void TThumbnailView::ShowStrip(const TPageStrip& strip) {
    ++wholeRowUpdates_;
    syncing_ = true;
    const QSignalBlocker block(this);
    std::unordered_set<TPageId> present;
    for (const TStripPage& page : strip.Pages())
        present.insert(page.id);
    const auto idOf = [](const QListWidgetItem* it) {
        return TPageId(it->data(kIdRole).toULongLong());
    };
    // Row by row, the items of pages that have gone are dropped and the
    // others kept: a store job takes the first page at every step, and the
    // rest of the row must not be redone each time.
    const int n = strip.Count();
    for (int row = 0; row < n; ++row) {
        const TStripPage& page = *strip.PageAt(row);
        while (item(row) && !present.count(idOf(item(row))))
            delete takeItem(row);
        QListWidgetItem* it = item(row);
        if (!it || idOf(it) != page.id) {
            it = NewItem(page);
            insertItem(row, it);
        } else if (const auto cached = thumbnails_.find(page.id);
                   it->icon().isNull() || cached == thumbnails_.end() ||
                   cached->second.version != page.version) {
            SetIcon(it, Thumbnail(page));
        }
        // Set only when it changes: each change tells the view, and a row of
        // thousands of pages would hear of every one of them.
        const QString tip = PageTip(row);
        if (it->toolTip() != tip)
            it->setToolTip(tip);
    }
    while (count() > n)
        delete takeItem(count() - 1);
    for (auto i = thumbnails_.begin(); i != thumbnails_.end();)
        i = present.count(i->first) ? std::next(i) : thumbnails_.erase(i);
    const int selected = strip.SelectedIndex();
    clearSelection();
    if (selected >= 0) {
        setCurrentRow(selected);
        scrollToItem(item(selected));
    } else {
        setCurrentRow(-1);
    }
    syncing_ = false;
    viewport()->update();
}

void TThumbnailView::SetDraggingAllowed(bool allowed) {
    draggingAllowed_ = allowed;
    if (!allowed)
        EndDrag();
}

TPageId TThumbnailView::PageAt(int row) const {
    const QListWidgetItem* it = item(row);
    return it ? TPageId(it->data(kIdRole).toULongLong()) : kNoPage;
}

int TThumbnailView::ImageAtPos(const QPoint& viewportPos) const {
    const QModelIndex index = indexAt(viewportPos);
    return index.isValid() ? index.row() : -1;
}

int TThumbnailView::InsertingPoint(const QPoint& viewportPos) const {
    // The cell under the point, by its column: the row of pages has no gaps
    // that belong to no cell.
    for (int row = 0; row < count(); ++row) {
        const QRect cell = visualItemRect(item(row));
        const int right = cell.left() + gridSize().width();
        if (viewportPos.x() < right)
            return row;
    }
    return count();
}

void TThumbnailView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (event->button() != Qt::LeftButton)
        return;
    const int row = ImageAtPos(event->position().toPoint());
    if (row < 0)
        return;
    const TPageId page = PageAt(row);
    // Dragging starts with the press itself: the first movement moves.
    if (draggingAllowed_) {
        dragged_ = page;
        dragMoved_ = false;
    }
    emit PagePressed(page);
}

void TThumbnailView::mouseMoveEvent(QMouseEvent* event) {
    if (dragged_ == kNoPage || !(event->buttons() & Qt::LeftButton))
        return;
    if (!dragMoved_) {
        dragMoved_ = true;
        QApplication::setOverrideCursor(Qt::DragMoveCursor);
    }
}

void TThumbnailView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    const TPageId page = dragged_;
    const bool moved = dragMoved_;
    EndDrag();
    const QPoint at = event->position().toPoint();
    // Dropped anywhere over the strip counts; elsewhere the drag is dropped.
    if (page != kNoPage && moved && viewport()->rect().contains(at))
        emit PageDropped(page, InsertingPoint(at));
}

void TThumbnailView::mouseDoubleClickEvent(QMouseEvent* event) {
    mousePressEvent(event);
}

void TThumbnailView::EndDrag() {
    if (dragMoved_)
        QApplication::restoreOverrideCursor();
    dragged_ = kNoPage;
    dragMoved_ = false;
}
