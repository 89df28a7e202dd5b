#pragma once
// Where the search page's blocks go, by the query's information model. No
// widgets here: the page measures its blocks and hands the heights in, and
// tests drive the decisions directly.
#include "dicom/DicomTypes.h"

namespace searchlayout {

// The main window's height is held within these bounds.
inline constexpr int kMinWindowHeight = 593;
inline constexpr int kMaxWindowHeight = 681;

// The designed positions (pixels from the top of the page) and the window
// height for one information model.
struct TSearchLayout {
    bool MwlShown = false;      // the worklist fields `SGBMwl`
    bool StudyListShown = true; // the study list `ListView1`
    int Panel1Top = 0;
    int Panel1Height = 0;
    int SearchClearTop = 0;
    int SaveQueriesTop = 0;
    int NoDataTop = 0;
    int StudySeriesTop = 0;
    int LogoTop = 0;
    int QuerySourceTop = 0;
    int QueryDestinationsTop = 0;
    // Already held within the window's bounds.
    int WindowHeight = 0;
};

TSearchLayout SearchLayoutFor(INFORMATION_MODEL model);

int ClampWindowHeight(int height);

// Heights the blocks need with the fonts in use (the defaults are the
// designed ones), and which of the optional blocks show.
struct TSearchHeights {
    int PatientGroup = 45;
    int StudyGroup = 45;
    int MwlGroup = 45;
    int PatientLabels = 52;
    int StudyList = 86;
    int StudySeries = 58;
    int SearchClear = 29;
    int NoData = 16;
    int QuerySource = 17;
    int QueryDestinations = 22;
    int SaveQueries = 125;
    int Logo = 190;
    bool SaveQueriesShown = true;
    bool QuerySelectorShown = true;
};

struct TBox {
    int Top = 0;
    int Height = 0;
    bool Shown = true;
    int Bottom() const { return Top + Height; }
};

// Every block's place on a page of a given height.
struct TSearchPlacement {
    TBox SGBPatient, SGBStudy, SGBMwl;
    TBox Panel1, PatientLabelsPanel, ListView1, StudySeriesPanel;
    TBox SearchClearPanel, LNoData, LQuerySource, CBQueryDestinations, SaveQueriesGroupbox,
        LogoPanel;
    // The page height the blocks need with the patient list at its smallest.
    int MinimumPageHeight = 0;
};

inline constexpr int kGroupsTop = 6;
inline constexpr int kGap = 3;
inline constexpr int kBottomMargin = 4;
inline constexpr int kMinPatientListHeight = 90;

// The designed positions are the starting point. A block that needs more room
// than designed pushes the blocks under it down, so none overlaps another;
// when the page is too short for the designed patient list, the list gives up
// height (never below kMinPatientListHeight).
TSearchPlacement PlaceSearchPage(const TSearchLayout& layout, const TSearchHeights& heights,
                                 int pageHeight);

} // namespace searchlayout
