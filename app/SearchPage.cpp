/*
 * Builds the search page's widgets and places them itself, without a layout for the page as a
 * whole. The three criteria groups span the top, with a right column of search, saved-query and
 * logo blocks and a left column of the patient list, patient labels, study list and study/series
 * fields. Placing a block measures every block into a TSearchHeights, hands those heights and the
 * current TSearchLayout `fLayout` to PlaceSearchPage, and copies each resulting box into a
 * widget's geometry. This runs on a resize, on a layout request, and through Relayout after each
 * setting switch, which may also make the window taller. The constructor must build every block
 * before the first ApplyInformationModelLayout, because placing touches all of them.
 */
#include "app/SearchPage.h"

#include "query/OrvanePatientSelectorListView.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

using namespace pagebuild;
using namespace searchlayout;

namespace {

// The margin on the page's left and right edges, and also the gap between the two columns. With a
// page 800 wide and a right column 205 wide, the left column spans 6 to 583 and the right column
// spans 589 to 794.
constexpr int kMargin = 6;
// The right column is never narrower than this; it widens only when one of its blocks' size hints
// asks for more.
constexpr int kDesignedRightWidth = 205;

QFrame* NewPanel(QWidget* parent, const char* name) {
    // Named is given the new frame and its object name and is used as the frame here, so styles
    // and lookups by name reach each panel.
    auto* panel = Named(new QFrame(parent), name);
    panel->setFrameShape(QFrame::NoFrame);
    return panel;
}

// One row of caption-and-field pairs inside a criteria group.
void FillRow(QGroupBox* group, const std::vector<std::pair<QLabel*, QWidget*>>& pairs,
             const std::vector<int>& stretches) {
    // Passing the group installs this row as the group's own layout. A later cast of `layout()`
    // back to QHBoxLayout relies on that, as the study group does further down.
    auto* row = new QHBoxLayout(group);
    row->setContentsMargins(6, 2, 6, 4);
    row->setSpacing(4);
    // `stretches` runs parallel to `pairs` and must have at least as many entries.
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0)
            row->addSpacing(8);
        row->addWidget(pairs[i].first);
        row->addWidget(pairs[i].second, stretches[i]);
        // The buddy lets the caption's mnemonic move focus into its field.
        pairs[i].first->setBuddy(pairs[i].second);
        CaptionFollowsField(pairs[i].second, pairs[i].first);
    }
}

int HeightOf(const QWidget* widget, int designed) {
    // A block never gets less than its designed height, but grows with larger fonts. A group whose
    // hint is 52 where 45 was designed is given 52.
    return std::max(designed, widget->sizeHint().height());
}

} // namespace

const QStringList& TSearchPage::ModalityCodes() {
    // Built once and returned by reference, so the list stays alive for every box that reads it.
    // An item's position is its index in the modality box, and a code's item is found by comparing
    // texts without regard to case.
    static const QStringList codes = {
        "AU",       "BI",       "CD", "CR",  "CT", "DD",   "DG", "DX",     "ECG",     "EPS",
        "ES",       "GM",       "HC", "HD",  "IO", "IVUS", "KO", "LS",     "MG",      "MR",
        "NM",       "OP",       "OT", "PR",  "PT", "PX",   "RG", "RTDOSE", "RTIMAGE", "RTPLAN",
        "RTRECORD", "RTSTRUCT", "SM", "SMR", "SR", "ST",   "TG", "US",     "XA",      "XC"};
    return codes;
}

const QStringList& TSearchPage::SexItems() {
    // "Unkown" is the designed text; stored queries keep its index only.
    static const QStringList items = {"Male", "Female", "Other", "Unkown"};
    // Index 3 is the page's starting choice and the default of the criteria's sex index.
    return items;
}

TSearchPage::TSearchPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("TabSheet1"));
    // Creation order sets the default tab chain, so the criteria fields come first and SBSearch
    // follows them.
    BuildCriteria();
    BuildRightColumn();
    BuildLeftColumn();
    // Tab follows the work, not the order the blocks were built in: from the
    // criteria to the search, through the lists to the study and series
    // fields and "Continue"; the query's source and the saved queries last.
    QWidget* order[] = {SBClear,
                        CBQueryDestinations,
                        OrvanePatientSelectorListView1,
                        ListView1,
                        SLEStudyID,
                        SCBStudyDescription,
                        SLESeriesNumber,
                        SCBSeriesDescription,
                        SLERefPhysician,
                        SLEOperatorName,
                        Save,
                        Button5,
                        SBImportFile,
                        CBStorageDestinations,
                        SLEQueryName,
                        ComboBox1,
                        Button3,
                        Button4};
    // Each setTabOrder call places `next` straight after `previous`, chaining the listed widgets
    // behind SBSearch in the listed order.
    QWidget* previous = SBSearch;
    for (QWidget* next : order) {
        setTabOrder(previous, next);
        previous = next;
    }
    // At this point the page has no shown window, so FitWindow returns at once and only the blocks
    // are placed.
    ApplyInformationModelLayout(INFORMATION_MODEL_PATIENT_ROOT);
}

void TSearchPage::BuildCriteria() {
    SGBPatient = Named(new QGroupBox(tr("Patient"), this), "SGBPatient");
    SLPName = NewLabel(tr("Name:"), SGBPatient, "SLPName");
    SEPName = Named(new QLineEdit(SGBPatient), "SEPName");
    SLPId = NewLabel(tr("Patientid:"), SGBPatient, "SLPId");
    SEPid = Named(new QLineEdit(SGBPatient), "SEPid");
    Label5 = NewLabel(tr("Birthdate:"), SGBPatient, "Label5");
    SDTPickBirthDate = Named(new TCheckedDatePicker(SGBPatient), "SDTPickBirthDate");
    Label6 = NewLabel(tr("Sex:"), SGBPatient, "Label6");
    SCBSex = Named(new QComboBox(SGBPatient), "SCBSex");
    SCBSex->addItems(SexItems());
    // The fourth item maps to the empty sex code, so a fresh page does not filter by sex.
    SCBSex->setCurrentIndex(3);
    FillRow(SGBPatient,
            {{SLPName, SEPName}, {SLPId, SEPid}, {Label5, SDTPickBirthDate}, {Label6, SCBSex}},
            {3, 2, 2, 1});
    // textEdited fires only for the operator's typing, not for setText, so UpperCaseEdited's own
    // setText does not call it again.
    connect(SEPName, &QLineEdit::textEdited, this, &TSearchPage::UpperCaseEdited);

    SGBStudy = Named(new QGroupBox(tr("Study"), this), "SGBStudy");
    SLAccesNr = NewLabel(tr("Accession Nr.:"), SGBStudy, "SLAccesNr");
    SEAccessNr = Named(new QLineEdit(SGBStudy), "SEAccessNr");
    SLStudyDate = NewLabel(tr("Studydate:"), SGBStudy, "SLStudyDate");
    SDTPickStudyDate = Named(new TCheckedDatePicker(SGBStudy), "SDTPickStudyDate");
    FillRow(SGBStudy, {{SLAccesNr, SEAccessNr}, {SLStudyDate, SDTPickStudyDate}}, {2, 1});
    // The date box keeps the width it has in the groups above and below.
    static_cast<QHBoxLayout*>(SGBStudy->layout())->addStretch(2);

    SGBMwl = Named(new QGroupBox(tr("Worklist"), this), "SGBMwl");
    SLReqProcId = NewLabel(tr("Req. Proc. Id:"), SGBMwl, "SLReqProcId");
    SEReqProcId = Named(new QLineEdit(SGBMwl), "SEReqProcId");
    Label3 = NewLabel(tr("Sched. Stat. AET:"), SGBMwl, "Label3");
    SESchedStatAET = Named(new QLineEdit(SGBMwl), "SESchedStatAET");
    Label1 = NewLabel(tr("Startdate:"), SGBMwl, "Label1");
    SDTPickProcDate = Named(new TCheckedDatePicker(SGBMwl), "SDTPickProcDate");
    // The worklist start date starts ticked. ApplyStudyListForModel later sets it from the setting
    // when the worklist model is chosen.
    SDTPickProcDate->SetChecked(true);
    Label4 = NewLabel(tr("Modality:"), SGBMwl, "Label4");
    SCBModality = NewTextBox(SGBMwl, "SCBModality", false);
    SCBModality->addItems(ModalityCodes());
    // Room for the longest code ("RTRECORD"), whatever the row gives it.
    SCBModality->setMinimumContentsLength(8);
    // No modality is selected at start, so the box shows no text.
    SCBModality->setCurrentIndex(-1);
    FillRow(SGBMwl,
            {{SLReqProcId, SEReqProcId},
             {Label3, SESchedStatAET},
             {Label1, SDTPickProcDate},
             {Label4, SCBModality}},
            {2, 2, 2, 1});
}

void TSearchPage::BuildRightColumn() {
    SearchClearPanel = NewPanel(this, "SearchClearPanel");
    SBSearch = NewButton(tr("&Search"), SearchClearPanel, "SBSearch");
    PressOnEnter(this, SBSearch);
    SBClear = NewButton(tr("Clear"), SearchClearPanel, "SBClear");
    auto* searchRow = new QHBoxLayout(SearchClearPanel);
    searchRow->setContentsMargins(0, 0, 0, 0);
    searchRow->addWidget(SBSearch);
    searchRow->addWidget(SBClear);

    LNoData = NewLabel(tr("No matching results found"), this, "LNoData");
    LNoData->setWordWrap(true);
    // Hidden until a search finds nothing. PlaceSearchPage still reserves its room, so showing it
    // moves no other block.
    LNoData->hide();
    LQuerySource = NewLabel(tr("Query Source :"), this, "LQuerySource");
    CBQueryDestinations = NewTextBox(this, "CBQueryDestinations", false);
    LQuerySource->setBuddy(CBQueryDestinations);

    SaveQueriesGroupbox =
        Named(new QGroupBox(tr("Load, save or delete queries"), this), "SaveQueriesGroupbox");
    SLEQueryName = NewCaptionedEdit(tr("Query name"), SaveQueriesGroupbox, "SLEQueryName");
    ComboBox1 = NewTextBox(SaveQueriesGroupbox, "ComboBox1", false);
    // Five numbered placeholder entries, one for each slot a query can be saved into.
    for (int slot = 1; slot <= 5; ++slot)
        ComboBox1->addItem(tr("-- empty slot %1 --").arg(slot));
    ComboBox1->setCurrentIndex(0);
    Button3 = NewButton(tr("Save"), SaveQueriesGroupbox, "Button3");
    Button4 = NewButton(tr("Delete"), SaveQueriesGroupbox, "Button4");
    auto* saved = new QVBoxLayout(SaveQueriesGroupbox);
    saved->setContentsMargins(6, 2, 6, 6);
    saved->setSpacing(3);
    saved->addWidget(SLEQueryName->EditLabel());
    saved->addWidget(SLEQueryName);
    saved->addWidget(ComboBox1);
    auto* savedButtons = new QHBoxLayout;
    savedButtons->addWidget(Button3);
    savedButtons->addWidget(Button4);
    saved->addLayout(savedButtons);

    LogoPanel = NewPanel(this, "LogoPanel");
    Image1 = NewLogo(LogoPanel, "Image1");
    Save = NewButton(tr("Continue"), LogoPanel, "Save");
    Button5 = NewButton(tr("Exit"), LogoPanel, "Button5");
    SBImportFile = NewButton(tr("Import File"), LogoPanel, "SBImportFile");
    SLFileName = NewLabel(QString(), LogoPanel, "SLFileName");
    SLFileName->setWordWrap(true);
    // The imported file's name and " imported" take two lines, in the width
    // the column has: a long name must not widen the column and squeeze the
    // patient list.
    SLFileName->setMinimumHeight(2 * SLFileName->fontMetrics().lineSpacing());
    // The layout disregards this label's width hint, so only the other blocks set the column's
    // width.
    SLFileName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    LDestination = NewLabel(tr("Destination :"), LogoPanel, "LDestination");
    CBStorageDestinations = NewTextBox(LogoPanel, "CBStorageDestinations", false);
    LDestination->setBuddy(CBStorageDestinations);
    auto* logo = new QVBoxLayout(LogoPanel);
    logo->setContentsMargins(0, 0, 0, 0);
    logo->setSpacing(3);
    logo->addWidget(Image1, 0, Qt::AlignHCenter);
    auto* jobButtons = new QHBoxLayout;
    jobButtons->addWidget(Save);
    jobButtons->addWidget(Button5);
    logo->addLayout(jobButtons);
    logo->addWidget(SBImportFile);
    logo->addWidget(SLFileName);
    auto* destination = new QHBoxLayout;
    destination->addWidget(LDestination);
    destination->addWidget(CBStorageDestinations, 1);
    logo->addLayout(destination);
    // Any height the panel has beyond its contents goes below the destination row, not between the
    // buttons.
    logo->addStretch(1);
}

void TSearchPage::BuildLeftColumn() {
    Panel1 = Named(new QFrame(this), "Panel1");
    Panel1->setFrameShape(QFrame::NoFrame);
    OrvanePatientSelectorListView1 =
        Named(new TOrvanePatientSelectorListView(Panel1), "OrvanePatientSelectorListView1");
    auto* fill = new QVBoxLayout(Panel1);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(OrvanePatientSelectorListView1);
    OrvanePatientSelectorListView1->SetTimeout(1000);
    OrvanePatientSelectorListView1->SetAppendAsterixToQuery(true);
    OrvanePatientSelectorListView1->SetMissingFieldText(QStringLiteral(">Unknown<"));
    OrvanePatientSelectorListView1->SetInputCheck(INPUT_CHECK_NONE);
    // Starts in the same model as the page's first layout in the constructor.
    OrvanePatientSelectorListView1->SetInformationModel(INFORMATION_MODEL_PATIENT_ROOT);

    PatientLabelsPanel = NewPanel(this, "PatientLabelsPanel");
    SLVisiblePatientLabel =
        NewValueLabel(tr("Patientname"), PatientLabelsPanel, "SLVisiblePatientLabel");
    SLVisiblePatientLabel->setFont(PatientNameFont());
    SLPatientId = NewLabel(tr("Patientid :"), PatientLabelsPanel, "SLPatientId");
    SLVisiblePatientIdLabel =
        NewValueLabel(QString(), PatientLabelsPanel, "SLVisiblePatientIdLabel");
    SLBirthdate = NewLabel(tr("Birthdate :"), PatientLabelsPanel, "SLBirthdate");
    SLVisibleBirthdateLabel =
        NewValueLabel(QString(), PatientLabelsPanel, "SLVisibleBirthdateLabel");
    SLSex = NewLabel(tr("Sex :"), PatientLabelsPanel, "SLSex");
    SLVisibleSexLabel = NewValueLabel(QString(), PatientLabelsPanel, "SLVisibleSexLabel");
    // Only the captions are bold; the value labels beside them keep the plain font.
    for (QLabel* caption : {SLPatientId, SLBirthdate, SLSex})
        SetBold(caption);
    auto* labels = new QVBoxLayout(PatientLabelsPanel);
    labels->setContentsMargins(2, 2, 2, 2);
    labels->setSpacing(2);
    labels->addWidget(SLVisiblePatientLabel);
    auto* values = new QHBoxLayout;
    values->setSpacing(4);
    // All three caption-value pairs share one row. Each value stretches equally and each caption
    // keeps its hint width.
    for (auto [caption, value] :
         {std::pair{SLPatientId, SLVisiblePatientIdLabel},
          std::pair{SLBirthdate, SLVisibleBirthdateLabel}, std::pair{SLSex, SLVisibleSexLabel}}) {
        values->addWidget(caption);
        values->addWidget(value, 1);
    }
    labels->addLayout(values);

    ListView1 = Named(new QTreeWidget(this), "ListView1");
    ListView1->setRootIsDecorated(false);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setHeaderLabels(
        {tr("Study ID"), tr("Description"), tr("Date"), tr("Accession number")});
    const int widths[] = {100, 150, 100, 100};
    // A translated header longer than the designed width still fits, because the header's own hint
    // wins.
    for (int c = 0; c < 4; ++c)
        ListView1->setColumnWidth(c, std::max(widths[c], ListView1->header()->sectionSizeHint(c)));
    // The selector list is handed the study list, so it is the selector that fills ListView1.
    OrvanePatientSelectorListView1->SetStudiesListView(ListView1);
    // Both lists are drawn with grid lines between their cells.
    for (QAbstractItemView* list : {static_cast<QAbstractItemView*>(OrvanePatientSelectorListView1),
                                    static_cast<QAbstractItemView*>(ListView1)})
        // A bordered item is drawn by the style sheet, which paints no
        // selection of its own: the selected row would show light text on
        // the light base.
        list->setStyleSheet(
            QStringLiteral("QTreeView::item { border-right: 1px solid palette(midlight);"
                           " border-bottom: 1px solid palette(midlight); }"
                           " QTreeView::item:selected { background: palette(highlight);"
                           " color: palette(highlighted-text); }"));

    StudySeriesPanel = NewPanel(this, "StudySeriesPanel");
    SLEStudyID = NewCaptionedEdit(tr("Study ID:"), StudySeriesPanel, "SLEStudyID", true);
    SLStudyDescription = NewLabel(tr("Study Description:"), StudySeriesPanel, "SLStudyDescription");
    SCBStudyDescription = NewTextBox(StudySeriesPanel, "SCBStudyDescription", true);
    SLERefPhysician = NewCaptionedEdit(tr("Ref.Physician:"), StudySeriesPanel, "SLERefPhysician");
    SLERefPhysician->setToolTip(tr("Referring Physician"));
    SLESeriesNumber = NewCaptionedEdit(tr("Series number:"), StudySeriesPanel, "SLESeriesNumber");
    SLSeriesDescription =
        NewLabel(tr("Series Description:"), StudySeriesPanel, "SLSeriesDescription");
    SCBSeriesDescription = NewTextBox(StudySeriesPanel, "SCBSeriesDescription", true);
    SLEOperatorName = NewCaptionedEdit(tr("Operator name:"), StudySeriesPanel, "SLEOperatorName");
    CaptionFollowsField(SCBStudyDescription, SLStudyDescription);
    CaptionFollowsField(SCBSeriesDescription, SLSeriesDescription);
    SLStudyDescription->setBuddy(SCBStudyDescription);
    SLSeriesDescription->setBuddy(SCBSeriesDescription);

    // The grid has four columns: caption, field, caption, field. Only the field columns stretch,
    // so both fields share the extra width equally.
    auto* grid = new QGridLayout(StudySeriesPanel);
    grid->setContentsMargins(2, 2, 2, 2);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(3);
    // Two pairs a row, so a description or a name shows whole in its box.
    const std::pair<QWidget*, QWidget*> cells[3][2] = {
        {{SLEStudyID->EditLabel(), SLEStudyID}, {SLStudyDescription, SCBStudyDescription}},
        {{SLESeriesNumber->EditLabel(), SLESeriesNumber},
         {SLSeriesDescription, SCBSeriesDescription}},
        {{SLERefPhysician->EditLabel(), SLERefPhysician},
         {SLEOperatorName->EditLabel(), SLEOperatorName}}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) {
            // Captions go to the even columns and their fields to the odd column on their right.
            grid->addWidget(cells[r][c].first, r, 2 * c);
            grid->addWidget(cells[r][c].second, r, 2 * c + 1);
            grid->setColumnStretch(2 * c + 1, 1);
        }
}

// ---- Applying the settings ----

TSearchLayout TSearchPage::ApplyInformationModelLayout(INFORMATION_MODEL model) {
    // `fLayout` must be stored before Relayout, which places blocks from it and reads its window
    // height. The study list's visibility is not set here; ApplyStudyListForModel does that.
    fLayout = SearchLayoutFor(model);
    SGBMwl->setVisible(fLayout.MwlShown);
    Relayout();
    return fLayout;
}

void TSearchPage::ApplyStudyListForModel(INFORMATION_MODEL model, bool useCurrentDateForWorklist) {
    // In the worklist model the study list is hidden, and the start date's tick follows the
    // setting. Other models show the list and leave the start date's tick as it was. No relayout
    // is done here.
    if (model == INFORMATION_MODEL_MODALITY_WORKLIST) {
        ListView1->setVisible(false);
        SDTPickProcDate->SetChecked(useCurrentDateForWorklist);
    } else {
        ListView1->setVisible(true);
    }
}

void TSearchPage::SetSaveQueriesShown(bool shown) {
    // MeasuredHeights reads this visibility, so it must be set before Relayout runs.
    SaveQueriesGroupbox->setVisible(shown);
    Relayout();
}

void TSearchPage::SetUpperCaseNames(bool upper) {
    // Affects only later typing: a name already in the box is not converted.
    fUpperCaseNames = upper;
}

void TSearchPage::UpperCaseEdited(const QString& text) {
    if (!fUpperCaseNames)
        return;
    // Only a to z, as the search turns the name into capitals: a typed
    // "müller" shows and goes out as "MüLLER", never as a name the search
    // would not send. Letter by letter, so the cursor keeps its place.
    QString upper = text;
    // Adds the distance between the capital and small ranges to each code: 'm' (0x6D) becomes 0x6D
    // - 0x61 + 0x41 = 0x4D, which is 'M'. Characters outside a to z stay as they are.
    for (QChar& c : upper)
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - u'a' + u'A');
    // Leaving an unchanged text alone avoids setText, which would move the cursor to the end and
    // clear the box's undo history.
    if (upper == text)
        return;
    // setText puts the cursor at the end, so the position is saved first and restored after. The
    // text has the same length, so the old position is still valid.
    const int cursor = SEPName->cursorPosition();
    SEPName->setText(upper);
    SEPName->setCursorPosition(cursor);
}

void TSearchPage::SetDescriptionLists(const QStringList& seriesDescriptions,
                                      const QStringList& studyDescriptions) {
    ReplaceItemsKeepText(SCBSeriesDescription, seriesDescriptions);
    ReplaceItemsKeepText(SCBStudyDescription, studyDescriptions);
}

void TSearchPage::SetImportFileShown(bool shown) {
    SBImportFile->setVisible(shown);
    // The logo panel's height follows what it shows.
    Relayout();
}

void TSearchPage::SetQuerySelectorShown(bool shown) {
    // The label and the box are hidden together. MeasuredHeights reads only the box's visibility
    // to decide whether room is kept for both.
    CBQueryDestinations->setVisible(shown);
    LQuerySource->setVisible(shown);
    Relayout();
}

void TSearchPage::SetStorageSelectorShown(bool shown) {
    // Both live in the logo panel, whose measured height is its size hint and so changes with what
    // it shows.
    CBStorageDestinations->setVisible(shown);
    LDestination->setVisible(shown);
    Relayout();
}

void TSearchPage::SetListTree(TListTree* list) {
    OrvanePatientSelectorListView1->SetListTree(list);
}

// ---- Placing the blocks ----

TSearchHeights TSearchPage::MeasuredHeights() const {
    // Holds the designed defaults, which are the floor for each measured height.
    const TSearchHeights designed;
    TSearchHeights h;
    h.PatientGroup = HeightOf(SGBPatient, designed.PatientGroup);
    h.StudyGroup = HeightOf(SGBStudy, designed.StudyGroup);
    h.MwlGroup = HeightOf(SGBMwl, designed.MwlGroup);
    h.PatientLabels = HeightOf(PatientLabelsPanel, designed.PatientLabels);
    // The study list always keeps its designed height; the patient list is the block that gives up
    // or takes height.
    h.StudyList = designed.StudyList;
    h.StudySeries = HeightOf(StudySeriesPanel, designed.StudySeries);
    h.SearchClear = HeightOf(SearchClearPanel, designed.SearchClear);
    // Room for two lines, should the label need to wrap.
    h.NoData = std::max(designed.NoData, LNoData->heightForWidth(RightColumnWidth()));
    h.QuerySource = HeightOf(LQuerySource, designed.QuerySource);
    h.QueryDestinations = HeightOf(CBQueryDestinations, designed.QueryDestinations);
    h.SaveQueries = HeightOf(SaveQueriesGroupbox, designed.SaveQueries);
    // Not floored by the designed height, so the panel can be shorter than designed when the
    // import button or the destination row is hidden.
    h.Logo = LogoPanel->sizeHint().height();
    // Shown as the page would show them, whether or not it is on the screen.
    h.SaveQueriesShown = SaveQueriesGroupbox->isVisibleTo(this);
    h.QuerySelectorShown = CBQueryDestinations->isVisibleTo(this);
    return h;
}

int TSearchPage::RightColumnWidth() const {
    int w = kDesignedRightWidth;
    // The no-results label, the destination box and the file name label do not count here; the
    // label takes the width the column is given. A saved-queries group whose hint is 230 makes the
    // column 230 wide.
    for (const QWidget* block :
         {static_cast<const QWidget*>(SearchClearPanel), static_cast<const QWidget*>(LQuerySource),
          static_cast<const QWidget*>(SaveQueriesGroupbox), static_cast<const QWidget*>(LogoPanel)})
        w = std::max(w, block->sizeHint().width());
    return w;
}

TSearchPlacement TSearchPage::Placement() const {
    // Uses the page's current height, so the patient list shrinks to fit a short page.
    return PlaceSearchPage(fLayout, MeasuredHeights(), height());
}

QSize TSearchPage::minimumSizeHint() const {
    const int groups =
        std::max({SGBPatient->minimumSizeHint().width(), SGBStudy->minimumSizeHint().width(),
                  SGBMwl->minimumSizeHint().width()});
    const int left = std::max({StudySeriesPanel->minimumSizeHint().width(),
                               PatientLabelsPanel->minimumSizeHint().width(), 200});
    // The widest criteria group, or both columns with the gap between them, whichever is wider,
    // plus both edge margins. Groups 600 wide, a left column of 350 and a right column of 205 give
    // max(600, 561) + 12 = 612.
    const int width = std::max(groups, left + RightColumnWidth() + kMargin) + 2 * kMargin;
    // A page height of 0 is enough here, because MinimumPageHeight is found with the patient list
    // at its smallest whatever height is passed.
    const TSearchPlacement p = PlaceSearchPage(fLayout, MeasuredHeights(), 0);
    return {width, p.MinimumPageHeight};
}

int TSearchPage::WindowHeight(int chromeHeight) const {
    // `chromeHeight` is the window's height outside the page. With 120 of chrome and a minimum
    // page of 500, a worklist layout (593) gives 620. A patient-root layout, whose designed height
    // is already clamped to 681, gives 681.
    return ClampWindowHeight(
        std::max(fLayout.WindowHeight, chromeHeight + minimumSizeHint().height()));
}

bool TSearchPage::event(QEvent* event) {
    // A block whose contents changed asks for room again: the page places
    // its blocks itself, without a layout that would do it. The window's
    // height is left to the switches that change what the page shows.
    if (event->type() == QEvent::LayoutRequest)
        PlaceBlocks();
    // The event still goes on to QWidget, so its own handling of layout requests also happens.
    return QWidget::event(event);
}

void TSearchPage::resizeEvent(QResizeEvent* event) {
    // The base handler runs first; the placement then reads the new height().
    QWidget::resizeEvent(event);
    PlaceBlocks();
}

void TSearchPage::PlaceBlocks() {
    const TSearchPlacement p = Placement();
    // On a page narrower than its minimum, the blocks keep the minimum width and reach past the
    // right edge rather than squeeze.
    const int full = std::max(width(), minimumSizeHint().width()) - 2 * kMargin;
    const int rightWidth = RightColumnWidth();
    // The right column is flush with the right margin; the left column takes what remains after
    // both margins. With `full` at 788 and `rightWidth` at 205, `rightLeft` is 589 and `leftWidth`
    // is 577.
    const int rightLeft = kMargin + full - rightWidth;
    const int leftWidth = rightLeft - kMargin - kMargin;

    // Only the box's top and height are used; a block's visibility is set by the setting switches,
    // not here.
    auto put = [](QWidget* w, int x, int width, const TBox& box) {
        w->setGeometry(x, box.Top, width, box.Height);
    };
    put(SGBPatient, kMargin, full, p.SGBPatient);
    put(SGBStudy, kMargin, full, p.SGBStudy);
    put(SGBMwl, kMargin, full, p.SGBMwl);

    put(Panel1, kMargin, leftWidth, p.Panel1);
    put(PatientLabelsPanel, kMargin, leftWidth, p.PatientLabelsPanel);
    put(ListView1, kMargin, leftWidth, p.ListView1);
    put(StudySeriesPanel, kMargin, leftWidth, p.StudySeriesPanel);

    put(SearchClearPanel, rightLeft, rightWidth, p.SearchClearPanel);
    put(LNoData, rightLeft, rightWidth, p.LNoData);
    put(LQuerySource, rightLeft, rightWidth, p.LQuerySource);
    put(CBQueryDestinations, rightLeft, rightWidth, p.CBQueryDestinations);
    put(SaveQueriesGroupbox, rightLeft, rightWidth, p.SaveQueriesGroupbox);
    put(LogoPanel, rightLeft, rightWidth, p.LogoPanel);
}

void TSearchPage::Relayout() {
    // The blocks are placed first, then the parent is told that the page's size hints changed, and
    // only then is the window's height checked against the new minimum.
    PlaceBlocks();
    updateGeometry();
    FitWindow();
}

void TSearchPage::FitWindow() {
    // A window that is not shown has not laid its pages out yet: its own show
    // applies the settings again.
    QWidget* top = window();
    if (top == this || !top->isVisible())
        return;
    // The chrome is whatever the window has beyond this page. A window 650 high around a page 530
    // high has 120 of chrome.
    const int needed = WindowHeight(top->height() - height());
    // The window is only ever grown here, never made shorter.
    if (top->height() < needed)
        top->resize(top->width(), needed);
}
