/*
 * Keeps the pages of a job in a vector of TStripPage, each found by its id through a linear
 * IndexOf. Every operation takes an id, resolves it to the current position and gives up with
 * false or nullptr when the page is gone. The selection is stored as an id, so Insert and Move
 * leave it untouched and only Delete, DeleteAll, TakeQueued and Select change it. Image changes
 * bump the page's version.
 */
#include "app/PageStrip.h"

#include <algorithm>
#include <atomic>

TPageId NewPageId() {
    // Starts at 1 so no page gets kNoPage; the atomic lets any thread draw ids.
    static std::atomic<TPageId> next{1};
    return next.fetch_add(1);
}

TPageId TPageStrip::Insert(int position, QImage image) {
    position = std::clamp(position, 0, Count());
    TStripPage page;
    page.id = NewPageId();
    page.image = std::move(image);
    pages_.insert(pages_.begin() + position, std::move(page));
    return pages_[size_t(position)].id;
}

TPageId TPageStrip::Append(QImage image) {
    return Insert(Count(), std::move(image));
}

bool TPageStrip::Delete(TPageId id) {
    const int index = IndexOf(id);
    if (index < 0)
        return false;
    pages_.erase(pages_.begin() + index);
    if (selected_ == id)
        selected_ = pages_.empty() ? kNoPage : pages_[size_t(std::min(index, Count() - 1))].id;
    return true;
}

void TPageStrip::DeleteAll() {
    pages_.clear();
    selected_ = kNoPage;
}

bool TPageStrip::Move(TPageId id, int insertPosition) {
    int s = IndexOf(id);
    if (s < 0)
        return false;
    const int t = std::clamp(insertPosition, 0, Count());
    // Insert first, then delete: the page lands before the page that was at
    // the drop position.
    TStripPage page = pages_[size_t(s)];
    // Moving A of A, B, C to position 2 inserts a copy before C, giving A, B, A, C, and erasing
    // index 0 leaves B, A, C. Moving C to 0 gives C, A, B, C; since the original shifted right, s
    // becomes 3 and the erase leaves C, A, B.
    pages_.insert(pages_.begin() + t, std::move(page));
    if (s >= t)
        ++s;
    pages_.erase(pages_.begin() + s);
    return true;
}

int TPageStrip::InsertionPosition(int cell) const {
    if (cell < 0 || cell > Count())
        return Count();
    return cell;
}

int TPageStrip::IndexOf(TPageId id) const {
    if (id == kNoPage)
        return -1;
    for (size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i].id == id)
            return int(i);
    return -1;
}

TPageId TPageStrip::IdAt(int index) const {
    if (index < 0 || index >= Count())
        return kNoPage;
    return pages_[size_t(index)].id;
}

const TStripPage* TPageStrip::Page(TPageId id) const {
    const int index = IndexOf(id);
    return index < 0 ? nullptr : &pages_[size_t(index)];
}

const TStripPage* TPageStrip::PageAt(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return &pages_[size_t(index)];
}

bool TPageStrip::SetImage(TPageId id, QImage image) {
    const int index = IndexOf(id);
    if (index < 0)
        return false;
    TStripPage& page = pages_[size_t(index)];
    page.image = std::move(image);
    ++page.version;
    return true;
}

bool TPageStrip::Flip(TPageId id, Qt::Orientation orientation) {
    const int index = IndexOf(id);
    if (index < 0)
        return false;
    TStripPage& page = pages_[size_t(index)];
    // In place: a page at 300 dpi is too large to keep twice.
    page.image.mirror(orientation == Qt::Horizontal, orientation == Qt::Vertical);
    ++page.version;
    return true;
}

bool TPageStrip::Select(TPageId id) {
    if (id == kNoPage) {
        selected_ = kNoPage;
        return true;
    }
    if (IndexOf(id) < 0)
        return false;
    selected_ = id;
    return true;
}

bool TPageStrip::TakeQueued(TPageId id) {
    // Delete also moves a selection that rested on the page; the counter rises only when the page
    // was present.
    if (!Delete(id))
        return false;
    ++queued_;
    return true;
}

int64_t TPageStrip::ImageBytes() const {
    int64_t bytes = 0;
    for (const TStripPage& page : pages_)
        bytes += page.image.sizeInBytes();
    return bytes;
}
