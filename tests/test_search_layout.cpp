// The search page's placement by information model, without widgets: which
// blocks show, the window's height bounds, and that no block ever overlaps
// another or leaves the page, whatever heights the fonts give the blocks.
#include "app/SearchLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace searchlayout;

namespace {

// The page heights the designed window heights leave under the menu, the
// tabs and the status bar of the designed window.
constexpr int kDesignedPageHeightTall = 573;
constexpr int kDesignedPageHeightShort = 484;

struct TNamedBox {
    std::string Name;
    TBox Box;
};

std::vector<TNamedBox> RightColumn(const TSearchPlacement& p) {
    return {{"SearchClearPanel", p.SearchClearPanel},
            {"LNoData", p.LNoData},
            {"LQuerySource", p.LQuerySource},
            {"CBQueryDestinations", p.CBQueryDestinations},
            {"SaveQueriesGroupbox", p.SaveQueriesGroupbox},
            {"LogoPanel", p.LogoPanel}};
}

std::vector<TNamedBox> LeftColumn(const TSearchPlacement& p) {
    return {{"Panel1", p.Panel1},
            {"PatientLabelsPanel", p.PatientLabelsPanel},
            {"ListView1", p.ListView1},
            {"StudySeriesPanel", p.StudySeriesPanel}};
}

// Shown blocks of one column follow each other without overlapping, all
// under the criteria groups and inside the page.
void ExpectColumnFits(const std::vector<TNamedBox>& column, int groupsBottom, int pageHeight,
                      const std::string& where) {
    int floor = groupsBottom;
    std::string above = "the criteria groups";
    for (const TNamedBox& b : column) {
        if (!b.Box.Shown)
            continue;
        EXPECT_GE(b.Box.Top, floor) << where << ": " << b.Name << " overlaps " << above;
        EXPECT_GT(b.Box.Height, 0) << where << ": " << b.Name;
        EXPECT_LE(b.Box.Bottom(), pageHeight) << where << ": " << b.Name << " leaves the page";
        floor = b.Box.Bottom();
        above = b.Name;
    }
}

} // namespace

TEST(SearchLayout, ModelDecidesWorklistFieldsStudyListAndWindowHeight) {
    struct Case {
        INFORMATION_MODEL Model;
        bool Mwl;
        bool StudyList;
        int WindowHeight;
    };
    // The tall layout asks for 682 pixels; the window holds at most 681.
    const Case cases[] = {
        {INFORMATION_MODEL_PATIENT_ROOT, false, true, 681},
        {INFORMATION_MODEL_STUDY_ROOT, false, true, 681},
        {INFORMATION_MODEL_MODALITY_WORKLIST, true, false, 593},
    };
    for (const Case& c : cases) {
        const TSearchLayout l = SearchLayoutFor(c.Model);
        SCOPED_TRACE(InformationModelName(c.Model));
        EXPECT_EQ(l.MwlShown, c.Mwl);
        EXPECT_EQ(l.StudyListShown, c.StudyList);
        EXPECT_EQ(l.WindowHeight, c.WindowHeight);
        EXPECT_GE(l.WindowHeight, kMinWindowHeight);
        EXPECT_LE(l.WindowHeight, kMaxWindowHeight);
    }
}

TEST(SearchLayout, WindowHeightHeldWithinBounds) {
    const std::pair<int, int> cases[] = {{0, 593},   {592, 593}, {593, 593},
                                         {640, 640}, {681, 681}, {682, 681}};
    for (auto [asked, held] : cases)
        EXPECT_EQ(ClampWindowHeight(asked), held) << asked;
}

// With the designed heights every block lands where the design puts it: the
// stacking only moves blocks that need more room.
TEST(SearchLayout, DesignedHeightsGiveDesignedPlaces) {
    struct Case {
        INFORMATION_MODEL Model;
        int PageHeight;
    };
    for (const Case c : {Case{INFORMATION_MODEL_PATIENT_ROOT, kDesignedPageHeightTall},
                         Case{INFORMATION_MODEL_MODALITY_WORKLIST, kDesignedPageHeightShort}}) {
        SCOPED_TRACE(InformationModelName(c.Model));
        const TSearchLayout l = SearchLayoutFor(c.Model);
        TSearchHeights h;
        // The worklist's short window has no room for the saved-query group
        // above the logo panel; see the next test.
        h.SaveQueriesShown = c.Model != INFORMATION_MODEL_MODALITY_WORKLIST;
        const TSearchPlacement p = PlaceSearchPage(l, h, c.PageHeight);
        EXPECT_EQ(p.Panel1.Top, l.Panel1Top);
        EXPECT_EQ(p.Panel1.Height, l.Panel1Height);
        EXPECT_EQ(p.SearchClearPanel.Top, l.SearchClearTop);
        EXPECT_EQ(p.LNoData.Top, l.NoDataTop);
        EXPECT_EQ(p.LQuerySource.Top, l.QuerySourceTop);
        EXPECT_EQ(p.CBQueryDestinations.Top, l.QueryDestinationsTop);
        EXPECT_EQ(p.SaveQueriesGroupbox.Top, l.SaveQueriesTop);
        EXPECT_EQ(p.LogoPanel.Top, l.LogoTop);
        EXPECT_EQ(p.StudySeriesPanel.Top, l.StudySeriesTop);
        EXPECT_EQ(p.SGBMwl.Shown, l.MwlShown);
        EXPECT_EQ(p.ListView1.Shown, l.StudyListShown);
        EXPECT_LE(p.MinimumPageHeight, c.PageHeight);
    }
}

// The worklist layout puts the saved-query group 43 pixels above the logo
// panel, which would cover the group. The logo panel goes under it instead,
// and the page says it needs more height than the short window gives.
TEST(SearchLayout, WorklistSavedQueriesPushLogoPanelDown) {
    const TSearchLayout l = SearchLayoutFor(INFORMATION_MODEL_MODALITY_WORKLIST);
    const TSearchHeights h; // saved queries shown
    const TSearchPlacement p = PlaceSearchPage(l, h, kMaxWindowHeight);
    EXPECT_GE(p.LogoPanel.Top, p.SaveQueriesGroupbox.Bottom());
    EXPECT_GT(p.MinimumPageHeight, kDesignedPageHeightShort);
    EXPECT_LE(p.MinimumPageHeight, kDesignedPageHeightTall);
}

// Every model, with or without the optional blocks, with the designed
// heights and with the taller blocks Linux fonts give: nothing overlaps, and
// on a page of the height the placement asks for, nothing leaves the page.
TEST(SearchLayout, NoOverlapAndInsidePageForEveryCombination) {
    TSearchHeights tall;
    tall.PatientGroup = 52;
    tall.StudyGroup = 52;
    tall.MwlGroup = 52;
    tall.PatientLabels = 60;
    tall.SearchClear = 34;
    tall.NoData = 40;
    tall.QuerySource = 20;
    tall.QueryDestinations = 30;
    tall.SaveQueries = 150;
    tall.Logo = 230;
    tall.StudySeries = 70;
    for (INFORMATION_MODEL model : {INFORMATION_MODEL_PATIENT_ROOT, INFORMATION_MODEL_STUDY_ROOT,
                                    INFORMATION_MODEL_MODALITY_WORKLIST})
        for (bool tallFonts : {false, true})
            for (bool saved : {false, true})
                for (bool selector : {false, true}) {
                    TSearchHeights h = tallFonts ? tall : TSearchHeights{};
                    h.SaveQueriesShown = saved;
                    h.QuerySelectorShown = selector;
                    const TSearchLayout l = SearchLayoutFor(model);
                    const int minimum = PlaceSearchPage(l, h, 0).MinimumPageHeight;
                    const std::string where = std::string(InformationModelName(model)) +
                                              (tallFonts ? " tall" : " designed") +
                                              (saved ? " saved" : "") +
                                              (selector ? " selector" : "");
                    for (int page :
                         {minimum, minimum + 57, std::max(minimum, kDesignedPageHeightTall)}) {
                        const TSearchPlacement p = PlaceSearchPage(l, h, page);
                        const int groupsBottom =
                            l.MwlShown ? p.SGBMwl.Bottom() : p.SGBStudy.Bottom();
                        EXPECT_EQ(p.SGBStudy.Top, p.SGBPatient.Bottom()) << where;
                        ExpectColumnFits(RightColumn(p), groupsBottom, page, where);
                        ExpectColumnFits(LeftColumn(p), groupsBottom, page, where);
                        EXPECT_GE(p.Panel1.Height, kMinPatientListHeight) << where;
                    }
                }
}

// A page shorter than the design takes the height from the patient list, and
// gives it back when the page grows.
TEST(SearchLayout, PatientListGivesUpHeightOnShortPage) {
    const TSearchLayout l = SearchLayoutFor(INFORMATION_MODEL_PATIENT_ROOT);
    TSearchHeights h;
    h.SaveQueriesShown = false;
    const TSearchPlacement designed = PlaceSearchPage(l, h, kDesignedPageHeightTall);
    const TSearchPlacement shorter = PlaceSearchPage(l, h, kDesignedPageHeightTall - 40);
    EXPECT_EQ(shorter.Panel1.Height, designed.Panel1.Height - 40);
    EXPECT_EQ(shorter.StudySeriesPanel.Top, designed.StudySeriesPanel.Top - 40);
    EXPECT_EQ(shorter.Panel1.Top, designed.Panel1.Top);
    const TSearchPlacement taller = PlaceSearchPage(l, h, kDesignedPageHeightTall + 40);
    EXPECT_EQ(taller.Panel1.Height, designed.Panel1.Height);
    // Never below its smallest height: then the page needs more.
    const TSearchPlacement tiny = PlaceSearchPage(l, h, 200);
    EXPECT_EQ(tiny.Panel1.Height, kMinPatientListHeight);
    EXPECT_GT(tiny.MinimumPageHeight, 200);
}

// Criteria groups taller than designed move every block under them alike.
TEST(SearchLayout, TallerCriteriaGroupsMoveTheBlocksBelow) {
    const TSearchLayout l = SearchLayoutFor(INFORMATION_MODEL_MODALITY_WORKLIST);
    TSearchHeights h;
    h.SaveQueriesShown = false;
    const TSearchPlacement designed = PlaceSearchPage(l, h, kMaxWindowHeight);
    h.PatientGroup += 5;
    h.StudyGroup += 5;
    h.MwlGroup += 5;
    const TSearchPlacement taller = PlaceSearchPage(l, h, kMaxWindowHeight);
    EXPECT_EQ(taller.SGBMwl.Bottom(), designed.SGBMwl.Bottom() + 15);
    for (auto [a, b] : {std::pair{designed.Panel1, taller.Panel1},
                        std::pair{designed.SearchClearPanel, taller.SearchClearPanel},
                        std::pair{designed.LogoPanel, taller.LogoPanel},
                        std::pair{designed.StudySeriesPanel, taller.StudySeriesPanel}})
        EXPECT_EQ(b.Top, a.Top + 15);
}
