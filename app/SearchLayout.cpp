#include "app/SearchLayout.h"

#include <algorithm>

namespace searchlayout {

int ClampWindowHeight(int height) {
    return std::clamp(height, kMinWindowHeight, kMaxWindowHeight);
}

TSearchLayout SearchLayoutFor(INFORMATION_MODEL model) {
    TSearchLayout l;
    if (model == INFORMATION_MODEL_MODALITY_WORKLIST) {
        l.MwlShown = true;
        l.StudyListShown = false;
        l.Panel1Top = 141;
        l.Panel1Height = 226;
        l.SearchClearTop = 141;
        l.SaveQueriesTop = 246;
        l.NoDataTop = 173;
        l.StudySeriesTop = 422;
        l.LogoTop = 289;
        l.QuerySourceTop = 192;
        l.QueryDestinationsTop = 211;
        l.WindowHeight = ClampWindowHeight(593);
    } else {
        l.MwlShown = false;
        l.StudyListShown = true;
        l.Panel1Top = 96;
        l.Panel1Height = 271;
        l.SearchClearTop = 96;
        l.SaveQueriesTop = 201;
        l.NoDataTop = 128;
        l.StudySeriesTop = 511;
        l.LogoTop = 378;
        l.QuerySourceTop = 147;
        l.QueryDestinationsTop = 166;
        l.WindowHeight = ClampWindowHeight(682);
    }
    return l;
}

namespace {

// Puts a block at its designed top (moved by `shift`), or under the block
// above it when that one reaches further down.
TBox Stack(int designedTop, int shift, int height, int floor, bool shown = true) {
    TBox box;
    box.Top = std::max(designedTop + shift, floor);
    box.Height = height;
    box.Shown = shown;
    return box;
}

int Below(const TBox& box) {
    return box.Bottom() + kGap;
}

} // namespace

TSearchPlacement PlaceSearchPage(const TSearchLayout& layout, const TSearchHeights& h,
                                 int pageHeight) {
    TSearchPlacement p;

    // The criteria groups span the page, one under the other.
    p.SGBPatient = {kGroupsTop, h.PatientGroup, true};
    p.SGBStudy = {p.SGBPatient.Bottom(), h.StudyGroup, true};
    p.SGBMwl = {p.SGBStudy.Bottom(), h.MwlGroup, layout.MwlShown};
    const int groupsBottom = layout.MwlShown ? p.SGBMwl.Bottom() : p.SGBStudy.Bottom();
    // Taller groups than designed move everything under them alike.
    const int shift = std::max(0, groupsBottom - layout.Panel1Top);

    // Right column, top to bottom. The no-results label keeps its room while
    // hidden: it comes and goes with each search, without a new layout.
    p.SearchClearPanel = Stack(layout.SearchClearTop, shift, h.SearchClear, groupsBottom);
    p.LNoData = Stack(layout.NoDataTop, shift, h.NoData, Below(p.SearchClearPanel));
    int floor = Below(p.LNoData);
    p.LQuerySource =
        Stack(layout.QuerySourceTop, shift, h.QuerySource, floor, h.QuerySelectorShown);
    p.CBQueryDestinations =
        Stack(layout.QueryDestinationsTop, shift, h.QueryDestinations,
              h.QuerySelectorShown ? p.LQuerySource.Bottom() + 1 : floor, h.QuerySelectorShown);
    if (h.QuerySelectorShown)
        floor = Below(p.CBQueryDestinations);
    p.SaveQueriesGroupbox =
        Stack(layout.SaveQueriesTop, shift, h.SaveQueries, floor, h.SaveQueriesShown);
    if (h.SaveQueriesShown)
        floor = Below(p.SaveQueriesGroupbox);
    p.LogoPanel = Stack(layout.LogoTop, shift, h.Logo, floor);
    const int room = pageHeight - kBottomMargin;
    // On a page too short for the designed place, the logo panel moves up
    // into the free room above it rather than leave the page.
    if (p.LogoPanel.Bottom() > room)
        p.LogoPanel.Top = std::max(floor, room - h.Logo);
    const int rightBottom = floor + h.Logo;

    // Left column: the patient list is the block that gives up height.
    auto placeLeft = [&](int listHeight) {
        p.Panel1 = {layout.Panel1Top + shift, listHeight, true};
        p.PatientLabelsPanel = {p.Panel1.Bottom(), h.PatientLabels, true};
        p.ListView1 = {Below(p.PatientLabelsPanel), h.StudyList, layout.StudyListShown};
        const int floorLeft =
            layout.StudyListShown ? Below(p.ListView1) : Below(p.PatientLabelsPanel);
        const int designedShrink = layout.Panel1Height - listHeight;
        p.StudySeriesPanel = Stack(layout.StudySeriesTop - std::max(0, designedShrink), shift,
                                   h.StudySeries, floorLeft);
        return p.StudySeriesPanel.Bottom();
    };

    const int leftBottomAtMin = placeLeft(kMinPatientListHeight);
    p.MinimumPageHeight = std::max(leftBottomAtMin, rightBottom) + kBottomMargin;

    int listHeight = layout.Panel1Height;
    const int leftBottom = placeLeft(listHeight);
    if (leftBottom > room)
        listHeight = std::max(kMinPatientListHeight, listHeight - (leftBottom - room));
    placeLeft(listHeight);
    return p;
}

} // namespace searchlayout
