#pragma once
// The Scan page's page strip: one row of thumbnails with a horizontal scroll
// bar, the selected page framed in red. It shows a TPageStrip and reports
// the operator's clicks and drops by page identity; it changes nothing
// itself. Each thumbnail is scaled once per page image, never on a paint: a
// page at 300 dpi is far too large to shrink at every repaint.
#include "app/PageStrip.h"

#include <QListWidget>
#include <QPixmap>

#include <unordered_map>
#include <vector>

class TThumbnailView : public QListWidget {
    Q_OBJECT
  public:
    explicit TThumbnailView(QWidget* parent = nullptr);

    // Shows the strip's pages in order and its selection.
    void ShowStrip(const TPageStrip& strip);
    // Shows the pages appended to the strip since it was last shown, at a
    // cost that grows with their number alone: a long video arrives in
    // batches of hundreds of frames, and redoing the whole row for each batch
    // would make the load's cost grow with the square of its length.
    // `thumbnails`, when given, are the new pages' thumbnails already made
    // (ScaleThumbnail), in order. Any other change shows the whole strip.
    void ShowAppended(const TPageStrip& strip, std::vector<QImage> thumbnails = {});
    // Shows the page's new image, its thumbnail already made
    // (ScaleThumbnail); nothing else of the row changes.
    void ShowThumbnail(const TStripPage& page, QImage thumbnail);
    // Dragging can be switched off while work that adds pages runs.
    void SetDraggingAllowed(bool allowed);

    TPageId PageAt(int row) const;
    // The page cell under a point of the viewport; -1 when none.
    int ImageAtPos(const QPoint& viewportPos) const;
    // The position a drop at that point inserts at: the cell under it, or
    // the page count past the last page.
    int InsertingPoint(const QPoint& viewportPos) const;
    // How many thumbnails were scaled so far (each page image once).
    int ThumbnailsMade() const { return made_; }
    // How many times the whole row was gone through (ShowStrip), and how
    // many times pages were appended to it (ShowAppended).
    int WholeRowUpdates() const { return wholeRowUpdates_; }
    int AppendUpdates() const { return appendUpdates_; }

    static constexpr QSize kThumbnailSize{60, 80};

    // A page's thumbnail; needs no window, so a loading thread can make it.
    static QImage ScaleThumbnail(const QImage& page);

  signals:
    // The left button went down on a page (it is to be selected and shown).
    void PagePressed(TPageId page);
    // The operator chose a page with the keyboard.
    void PageChosen(TPageId page);
    // A page dragged with the left button was dropped on the strip.
    void PageDropped(TPageId page, int insertPosition);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    QPixmap Thumbnail(const TStripPage& page, QImage made = {});
    QListWidgetItem* NewItem(const TStripPage& page, QImage made = {});
    void EndDrag();

    struct Cached {
        uint64_t version = 0;
        QPixmap pixmap;
    };
    std::unordered_map<TPageId, Cached> thumbnails_;
    TPageId dragged_ = kNoPage;
    bool draggingAllowed_ = true;
    bool dragMoved_ = false;
    bool syncing_ = false;
    int made_ = 0;
    int wholeRowUpdates_ = 0;
    int appendUpdates_ = 0;
};
