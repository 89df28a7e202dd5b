// The job's page strip without a window: insertion, deletion, moves by the
// drop rule, flips and the scan's insertion and rescan rules, all by page
// identity; and the strip view's thumbnails, scaled once per page image.
#include "app/PageStrip.h"
#include "app/ScanRules.h"
#include "app/ThumbnailView.h"
#include "tests/support/QtTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include <functional>
#include <map>
#include <string>

namespace {

// A page recognisable by its colour: the name's first letter as the red.
QImage Named(char name, int width = 8, int height = 10) {
    // Each pixel's red channel holds the character's code, so the page's name can be read back
    // from any one pixel; 'B' and 'b' give different pages.
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(QColor(uchar(name), 0, 0));
    return image;
}

// Reads the top-left pixel only, so after a vertical flip it reports the colour that was at the
// bottom-left before.
char NameOf(const TStripPage& page) {
    return char(QColor(page.image.pixel(0, 0)).red());
}

// Names in strip order, e.g. "AXBC", so whole orders compare as one string.
std::string Order(const TPageStrip& strip) {
    std::string names;
    for (const TStripPage& page : strip.Pages())
        names += NameOf(page);
    return names;
}

// '-' stands for no selected page, the same mark the cases use for their selection.
char SelectedName(const TPageStrip& strip) {
    const TStripPage* page = strip.Page(strip.Selected());
    return page ? NameOf(*page) : '-';
}

// The page whose name equals selected is selected after it is appended; '-' matches no page, so
// the strip starts with nothing selected.
TPageStrip Strip(const std::string& names, char selected = '-') {
    TPageStrip strip;
    for (char c : names) {
        const TPageId id = strip.Append(Named(c));
        if (c == selected)
            strip.Select(id);
    }
    return strip;
}

// The first page with that name, or kNoPage when none has it.
TPageId IdOf(const TPageStrip& strip, char name) {
    for (const TStripPage& page : strip.Pages())
        if (NameOf(page) == name)
            return page.id;
    return kNoPage;
}

// before and selected give the starting strip, act runs on it, after and selectedAfter are the
// expected order and selection.
struct StripCase {
    const char* name;
    std::string before;
    char selected;
    std::function<void(TPageStrip&)> act;
    std::string after;
    char selectedAfter;
};

class StripOperations : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripOperations, GiveTheOrderAndSelection) {
    const StripCase& c = GetParam();
    TPageStrip strip = Strip(c.before, c.selected);
    c.act(strip);
    EXPECT_EQ(Order(strip), c.after);
    EXPECT_EQ(SelectedName(strip), c.selectedAfter);
}

// The scan's rule: pages go in one after the other before the page that was
// selected when the scan began, each becoming the selected one.
void ScanIn(TPageStrip& strip, const std::string& pages) {
    // The anchor is taken once: each page is placed relative to it although the selection moves to
    // every new page, so "ABC" with B selected and "XY" scanned gives X then Y before B, "AXYBC",
    // with Y selected.
    const TPageId anchor = strip.Selected();
    for (char c : pages)
        strip.Select(strip.Insert(ScanInsertPosition(strip, anchor), Named(c)));
}

// A rescan: the scan, then the page it replaces goes, found by itself.
void Rescan(TPageStrip& strip, const std::string& pages) {
    // Taken before the scan, which moves the selection; deleting by identity finds the page
    // wherever the inserts have shifted it. A rescan that brought no pages deletes nothing.
    const TPageId replaced = strip.Selected();
    ScanIn(strip, pages);
    if (!pages.empty())
        strip.Delete(replaced);
}

// Takes a non-const strip so the case lambdas can pass theirs straight through.
TPageId Id(TPageStrip& s, char c) {
    return IdOf(s, c);
}

// Moves are to a cell index: moving A of "ABCD" to cell 3 places it before D, "BCAD"; moving it to
// cell 1 places it before B, where it already is, so nothing changes.
INSTANTIATE_TEST_SUITE_P(
    Strip, StripOperations,
    ::testing::
        Values(
            StripCase{"AppendKeepsSelection", "AB", 'A',
                      [](TPageStrip& s) { s.Append(Named('C')); }, "ABC", 'A'},
            StripCase{"InsertAtSelection", "ABC", 'B',
                      [](TPageStrip& s) { s.Insert(s.SelectedIndex(), Named('X')); }, "AXBC", 'B'},
            StripCase{"InsertClampedToEnd", "AB", '-',
                      [](TPageStrip& s) { s.Insert(9, Named('X')); }, "ABX", '-'},
            StripCase{"DeleteSelectsTheFollowingPage", "ABC", 'B',
                      [](TPageStrip& s) { s.Delete(s.Selected()); }, "AC", 'C'},
            StripCase{"DeleteLastSelectsNewLast", "ABC", 'C',
                      [](TPageStrip& s) { s.Delete(s.Selected()); }, "AB", 'B'},
            StripCase{"DeleteOnlyPageLeavesNoSelection", "A", 'A',
                      [](TPageStrip& s) { s.Delete(s.Selected()); }, "", '-'},
            StripCase{"DeleteWithNoSelectionDeletesNothing", "AB", '-',
                      [](TPageStrip& s) { s.Delete(s.Selected()); }, "AB", '-'},
            StripCase{"DeleteOtherPageKeepsSelection", "ABC", 'C',
                      [](TPageStrip& s) { s.Delete(Id(s, 'A')); }, "BC", 'C'},
            StripCase{"DeleteAll", "ABC", 'B', [](TPageStrip& s) { s.DeleteAll(); }, "", '-'},
            // Drops: the dragged page lands before the page at the drop cell.
            StripCase{"DropFirstOnLastCell", "ABCD", 'A',
                      [](TPageStrip& s) { s.Move(Id(s, 'A'), 3); }, "BCAD", 'A'},
            StripCase{"DropFirstPastTheEnd", "ABCD", 'A',
                      [](TPageStrip& s) { s.Move(Id(s, 'A'), s.InsertionPosition(-1)); }, "BCDA",
                      'A'},
            StripCase{"DropLastOnFirstCell", "ABCD", 'D',
                      [](TPageStrip& s) { s.Move(Id(s, 'D'), 0); }, "DABC", 'D'},
            StripCase{"DropOnItself", "ABCD", 'A', [](TPageStrip& s) { s.Move(Id(s, 'A'), 0); },
                      "ABCD", 'A'},
            StripCase{"DropOnTheNextPage", "ABCD", 'A',
                      [](TPageStrip& s) { s.Move(Id(s, 'A'), 1); }, "ABCD", 'A'},
            StripCase{"FlipActsOnTheSelectedPageOnly", "ABC", 'B',
                      [](TPageStrip& s) {
                          // Half of B turned another colour, so the flip shows.
                          QImage b = s.Page(s.Selected())->image;
                          // Top five rows get 'B', bottom five 'b', so a vertical flip leaves 'b'
                          // at the top-left pixel.
                          for (int y = 0; y < 5; ++y)
                              for (int x = 0; x < b.width(); ++x)
                                  b.setPixel(x, y, qRgb('B', 0, 0));
                          for (int y = 5; y < 10; ++y)
                              for (int x = 0; x < b.width(); ++x)
                                  b.setPixel(x, y, qRgb('b', 0, 0));
                          // The changed image must go back into the strip; Page returns the page,
                          // and b is a separate QImage value.
                          s.SetImage(s.Selected(), b);
                          // The expected result "AbC" shows that only B was flipped and that it
                          // stays selected.
                          ASSERT_TRUE(s.Flip(s.Selected(), Qt::Vertical));
                      },
                      "AbC", 'b'},
            // Scanning into the strip, and rescans.
            StripCase{"ScanIntoEmptyStrip", "", '-', [](TPageStrip& s) { ScanIn(s, "X"); }, "X",
                      'X'},
            StripCase{"ScanTwoPagesAtTheSelection", "ABC", 'B',
                      [](TPageStrip& s) { ScanIn(s, "XY"); }, "AXYBC", 'Y'},
            StripCase{
                "TwoAddPageScans",
                "", '-',
                [](TPageStrip& s) {
                    // With an empty strip the anchor is kNoPage and F is appended; F is then
                    // selected, so the second scan anchors on F and S goes before it, giving "SF".
                    ScanIn(s, "F");
                    ScanIn(s, "S");
                },
                "SF", 'S'},
            StripCase{"RescanInTheMiddle", "ABC", 'B', [](TPageStrip& s) { Rescan(s, "X"); }, "AXC",
                      'X'},
            StripCase{"RescanAtTheEnd", "ABC", 'C', [](TPageStrip& s) { Rescan(s, "X"); }, "ABX",
                      'X'},
            StripCase{"RescanFromTheFeeder", "ABC", 'B', [](TPageStrip& s) { Rescan(s, "XYZ"); },
                      "AXYZC", 'Z'},
            StripCase{"RescanThatBroughtNothing", "ABC", 'B', [](TPageStrip& s) { Rescan(s, ""); },
                      "ABC", 'B'}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageStrip, IdentitiesStayWithTheirPagesAndAreNeverReused) {
    TPageStrip strip = Strip("ABC", 'C');
    const TPageId c = IdOf(strip, 'C');
    // Moving C to the front and inserting X before it gives "XCAB", so C's identity is now at
    // index 1 and still selected.
    strip.Move(IdOf(strip, 'C'), 0);
    strip.Insert(0, Named('X'));
    EXPECT_EQ(strip.IndexOf(c), 1);
    EXPECT_EQ(strip.Selected(), c);
    // A page that has gone is named by nothing any more.
    const TPageId a = IdOf(strip, 'A');
    // Once deleted, the identity refers to nothing: every call that takes it below reports
    // failure.
    strip.Delete(a);
    EXPECT_FALSE(strip.Flip(a, Qt::Horizontal));
    EXPECT_FALSE(strip.Select(a));
    EXPECT_FALSE(strip.SetImage(a, Named('Z')));
    // Identities handed out by a separate strip are not found in this one.
    TPageStrip other = Strip("ABC");
    for (const TStripPage& page : other.Pages())
        EXPECT_LT(strip.IndexOf(page.id), 0);
}

// Taking a queued page removes it from the strip and raises the count; the selection passes from A
// to the page left, C.
TEST(PageStrip, QueuedPagesLeaveAndAreCounted) {
    TPageStrip strip = Strip("ABC", 'A');
    EXPECT_TRUE(strip.TakeQueued(IdOf(strip, 'A')));
    EXPECT_TRUE(strip.TakeQueued(IdOf(strip, 'B')));
    EXPECT_EQ(Order(strip), "C");
    EXPECT_EQ(strip.Queued(), 2);
    EXPECT_EQ(SelectedName(strip), 'C');
}

TEST(ScanRules, SettingsGiveTheScanParameters) {
    // Values outside the known settings fall back: document type -1 gives 300 dpi and colour 7
    // gives black and white.
    EXPECT_EQ(ResolutionForDocumentType(0), 150);
    EXPECT_EQ(ResolutionForDocumentType(1), 300);
    EXPECT_EQ(ResolutionForDocumentType(2), 600);
    EXPECT_EQ(ResolutionForDocumentType(-1), 300);
    EXPECT_EQ(PixelTypeForDocumentColor(0), platform::ScanPixelType::BlackWhite);
    EXPECT_EQ(PixelTypeForDocumentColor(1), platform::ScanPixelType::Gray);
    EXPECT_EQ(PixelTypeForDocumentColor(2), platform::ScanPixelType::Rgb);
    EXPECT_EQ(PixelTypeForDocumentColor(7), platform::ScanPixelType::BlackWhite);
    // Neither this name nor an empty one counts as a scanner; "test:0" does.
    EXPECT_FALSE(NamesAScanner(QStringLiteral("OS Source")));
    EXPECT_FALSE(NamesAScanner(QString()));
    EXPECT_TRUE(NamesAScanner(QStringLiteral("test:0")));
}

// The view: thumbnails made once per page image, the selection and the
// cells a click or a drop finds.
TEST(ThumbnailView, ScalesEachPageOnceAndFindsCells) {
    // A QApplication must exist before any widget is made.
    tbtest::Application("test_page_strip");
    TPageStrip strip = Strip("ABC", 'B');
    TThumbnailView view;
    view.resize(400, 120);
    // Shown so that item rectangles used for the hit tests below have real geometry.
    view.show();
    view.ShowStrip(strip);
    EXPECT_EQ(view.count(), 3);
    // One thumbnail per page on the first show.
    EXPECT_EQ(view.ThumbnailsMade(), 3);
    EXPECT_EQ(view.currentRow(), 1);
    // The same unchanged images shown and painted again must not be scaled again.
    for (int i = 0; i < 5; ++i) {
        view.ShowStrip(strip);
        view.repaint();
    }
    EXPECT_EQ(view.ThumbnailsMade(), 3);
    // Only the flipped page has a new image, so exactly one more thumbnail is made: 3 + 1 = 4.
    strip.Flip(strip.Selected(), Qt::Horizontal);
    view.ShowStrip(strip);
    EXPECT_EQ(view.ThumbnailsMade(), 4);

    // On a cell, both the page under the point and the insertion point are that cell's index.
    const QRect second = view.visualItemRect(view.item(1));
    EXPECT_EQ(view.ImageAtPos(second.center()), 1);
    EXPECT_EQ(view.InsertingPoint(second.center()), 1);
    // Past the last of the three cells no page is hit and the insertion point is 3, the end of the
    // strip.
    EXPECT_EQ(view.InsertingPoint(QPoint(390, second.center().y())), 3);
    EXPECT_EQ(view.ImageAtPos(QPoint(390, second.center().y())), -1);

    // A press on a page and a move from the first pixel on drop it.
    TPageId pressed = kNoPage, dropped = kNoPage;
    int at = -1;
    QObject::connect(&view, &TThumbnailView::PagePressed, [&](TPageId p) { pressed = p; });
    QObject::connect(&view, &TThumbnailView::PageDropped, [&](TPageId p, int position) {
        dropped = p;
        at = position;
    });
    const QPoint from = view.visualItemRect(view.item(0)).center();
    const QPoint to(390, from.y());
    // Press on A, then a one-pixel move with the left button held starts the drag, and the release
    // past the last cell drops it.
    QMouseEvent press(QEvent::MouseButtonPress, from, view.viewport()->mapToGlobal(from),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &press);
    QMouseEvent move(QEvent::MouseMove, from + QPoint(1, 0),
                     view.viewport()->mapToGlobal(from + QPoint(1, 0)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, view.viewport()->mapToGlobal(to),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &release);
    EXPECT_EQ(pressed, IdOf(strip, 'A'));
    EXPECT_EQ(dropped, IdOf(strip, 'A'));
    // The drop reports the page's identity and the end position 3, ready for TPageStrip::Move.
    EXPECT_EQ(at, 3);
}

} // namespace
