#pragma once
// The pages of one job, in job order, each at full resolution, with at most
// one selected. Every page has an identity of its own from its arrival to
// its store: a flip, a rescan, a drop or the store job names the page it
// means, so an operation can never land on a page that has moved meanwhile.
// Positions are only for drawing and for the operator's clicks.
//
// No window is needed: the Scan page shows this model and forwards the
// operator's actions to it.
#include <QImage>

#include <cstdint>
#include <vector>

using TPageId = uint64_t;
constexpr TPageId kNoPage = 0;

struct TStripPage {
    TPageId id = kNoPage;
    QImage image;
    // Changes whenever the image does, so a view knows when to scale its
    // thumbnail again.
    uint64_t version = 0;
};

class TPageStrip {
  public:
    int Count() const { return int(pages_.size()); }
    bool Empty() const { return pages_.empty(); }

    // Inserts a page before `position` (clamped to 0..Count()); the pages
    // from there on move one place right. The selection is not changed.
    TPageId Insert(int position, QImage image);
    TPageId Append(QImage image);

    // Deletes the page. When it was the selected one, the page that followed
    // it becomes selected, or the new last page when it was the last; an
    // empty strip has no selection. False for a page that is not here.
    bool Delete(TPageId id);
    void DeleteAll();

    // Moves the page as a drop does: a copy goes in before `insertPosition`
    // (the page cell under the drop point, Count() past the last page), then
    // the page itself goes. Dropped on itself or on the page right after it,
    // the order stays. The moved page keeps its identity and its selection.
    bool Move(TPageId id, int insertPosition);

    // The insertion position of a drop on the cell of page `cell` (-1 or
    // beyond the last page: past the end).
    int InsertionPosition(int cell) const;

    int IndexOf(TPageId id) const; // -1 when the page is not here
    TPageId IdAt(int index) const; // kNoPage outside the strip
    const TStripPage* Page(TPageId id) const;
    const TStripPage* PageAt(int index) const;
    const std::vector<TStripPage>& Pages() const { return pages_; }

    bool SetImage(TPageId id, QImage image);
    // Flips the page's image; false for a page that is not here.
    bool Flip(TPageId id, Qt::Orientation orientation);

    TPageId Selected() const { return selected_; }
    int SelectedIndex() const { return IndexOf(selected_); }
    // Selects the page (kNoPage: none); false for a page that is not here.
    bool Select(TPageId id);

    // Pages of this job already handed to the send queue: a store job that
    // stopped part-way numbers the pages it stores later after them.
    int Queued() const { return queued_; }
    // The page has been queued: it leaves the strip and counts as queued.
    bool TakeQueued(TPageId id);

    // Bytes the pages' images take.
    int64_t ImageBytes() const;

  private:
    std::vector<TStripPage> pages_;
    TPageId selected_ = kNoPage;
    int queued_ = 0;
};

// A fresh identity, unique for the program's life: a page never shares one
// with a page of another job.
TPageId NewPageId();
