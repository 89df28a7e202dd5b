// The main window's four pages: their controls under the names the other
// windows and the settings file use, the designed texts and defaults, no
// clipped text, and the search page's own part in applying the settings.
#include "app/AddPatientPage.h"
#include "app/PrintPreviewPage.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "query/OrvanePatientSelectorListView.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class Pages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { tbtest::Application("test_pages"); }
};

// The text a control shows: a button's or a label's text, a group's title,
// an edit's text, a combo box's shown text.
QString TextOf(const QWidget* w) {
    if (auto* b = qobject_cast<const QAbstractButton*>(w))
        return b->text();
    if (auto* l = qobject_cast<const QLabel*>(w))
        return l->text();
    if (auto* g = qobject_cast<const QGroupBox*>(w))
        return g->title();
    if (auto* e = qobject_cast<const QLineEdit*>(w))
        return e->text();
    if (auto* c = qobject_cast<const QComboBox*>(w))
        return c->currentText();
    return QStringLiteral("<no text>");
}

// Types into an edit as the keyboard would, one key press per character.
void Type(QLineEdit* edit, const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
    }
}

QStringList ItemsOf(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// Finds a control by its name under `root`; exactly one must carry it.
QWidget* Find(QWidget* root, const char* name) {
    const auto all = root->findChildren<QWidget*>(QString::fromLatin1(name));
    EXPECT_EQ(all.size(), 1) << name;
    return all.isEmpty() ? nullptr : all.front();
}

// The room a combo box gives the text it shows, in pixels, less what the
// text needs: negative when the text is cut.
int SpareRoom(const QComboBox* box, const QString& text) {
    const int needs = box->fontMetrics().horizontalAdvance(text);
    if (const QLineEdit* edit = box->lineEdit())
        return edit->contentsRect().width() - 4 - needs; // the edit's own 2-pixel margins
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.editable = false;
    option.frame = box->hasFrame();
    option.currentText = text;
    const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                     QStyle::SC_ComboBoxEditField, box);
    return field.width() - needs;
}

// The page at the size the main window gives it in a model's layout.
void ShowAtWindowHeight(TSearchPage& page, INFORMATION_MODEL model) {
    const auto layout = page.ApplyInformationModelLayout(model);
    page.ApplyStudyListForModel(model, true);
    // The menu, the tabs and the status bar take about 80 pixels.
    page.resize(804, std::max(layout.WindowHeight - 80, page.minimumSizeHint().height()));
    page.show();
    QApplication::processEvents();
}

} // namespace

// Names, designed texts and shown values of the controls of all four pages,
// found by the names the handlers and the settings file use.
TEST_F(Pages, ControlsCarryTheirNamesAndDesignedTexts) {
    TSearchPage search;
    TAddPatientPage add;
    TPrintPreviewPage preview;
    TScanPage scan;
    struct Case {
        QWidget* Page;
        const char* Name;
        QString Text;
    };
    const Case cases[] = {
        {&search, "SLPName", "Name:"},
        {&search, "SLPId", "Patientid:"},
        {&search, "Label5", "Birthdate:"},
        {&search, "Label6", "Sex:"},
        {&search, "SCBSex", "Unkown"},
        {&search, "SLAccesNr", "Accession Nr.:"},
        {&search, "SLStudyDate", "Studydate:"},
        {&search, "SLReqProcId", "Req. Proc. Id:"},
        {&search, "Label3", "Sched. Stat. AET:"},
        {&search, "Label1", "Startdate:"},
        {&search, "Label4", "Modality:"},
        {&search, "SCBModality", ""},
        {&search, "SBSearch", "&Search"},
        {&search, "SBClear", "Clear"},
        {&search, "LNoData", "No matching results found"},
        {&search, "LQuerySource", "Query Source :"},
        {&search, "SaveQueriesGroupbox", "Load, save or delete queries"},
        {&search, "SLEQueryNameLabel", "Query name"},
        {&search, "ComboBox1", "-- empty slot 1 --"},
        {&search, "Button3", "Save"},
        {&search, "Button4", "Delete"},
        {&search, "Save", "Continue"},
        {&search, "Button5", "Exit"},
        {&search, "SBImportFile", "Import File"},
        {&search, "LDestination", "Destination :"},
        {&search, "SLVisiblePatientLabel", "Patientname"},
        {&search, "SLPatientId", "Patientid :"},
        {&search, "SLBirthdate", "Birthdate :"},
        {&search, "SLSex", "Sex :"},
        {&search, "SLVisiblePatientIdLabel", ""},
        {&search, "SLEStudyIDLabel", "Study ID:"},
        {&search, "SLStudyDescription", "Study Description:"},
        {&search, "SLERefPhysicianLabel", "Ref.Physician:"},
        {&search, "SLESeriesNumberLabel", "Series number:"},
        {&search, "SLSeriesDescription", "Series Description:"},
        {&search, "SLEOperatorNameLabel", "Operator name:"},
        {&search, "SEPName", ""},
        {&add, "AGBPatient", "Patient parameters"},
        {&add, "AGBStudy", "Study parameters"},
        {&add, "AGBSeries", "Series parameters"},
        {&add, "ALPatientName", "Name:"},
        {&add, "ALPatientId", "Patientid:"},
        {&add, "ALBirthDate", "Birthdate:"},
        {&add, "ALSex", "Sex:"},
        {&add, "ACBSex", "Unkown"},
        {&add, "ALEStudyIdLabel", "Study ID:"},
        {&add, "ALStudyDescription", "Study Description"},
        {&add, "ALESeriesNumber", "1"},
        {&add, "ALESeriesNumberLabel", "Series number:"},
        {&add, "ALSeriesDescription", "Series Description"},
        {&add, "ALERefPhysicianLabel", "Ref.Physician:"},
        {&add, "ALEOperatornameLabel", "Operator name:"},
        {&add, "AEPatientName", ""},
        {&add, "Button7", "Continue"},
        {&add, "Button6", "Don't print"},
        {&add, "Button1", "Import File"},
        {&add, "APLImportFileName", ""},
        {&scan, "GroupBox3", "Demographics"},
        {&scan, "ScanLPatientId", "Patientid :"},
        {&scan, "ScanLBirthdate", "Birthdate :"},
        {&scan, "ScanLSex", "Sex :"},
        {&scan, "ScanLStudyId", "Study Id :"},
        {&scan, "ScanLStudyDescription", "Study Description:"},
        {&scan, "ScanLSeriesNumber", "Series number:"},
        {&scan, "ScanLSeriesDescription", "Series Description:"},
        {&scan, "ScanLPatientIdText", ""},
        {&scan, "AddPageBtn", "&Add page"},
        {&scan, "SScan", "&Rescan"},
        {&scan, "TFliph", "Flip hori&zontal"},
        {&scan, "SFlipv", "Flip &vertical"},
        {&scan, "SDelete", "&Delete"},
        {&scan, "SDeleteAll", "Delete a&ll"},
        {&scan, "Snpatient", "&Store"},
        {&scan, "SCancel", "&Cancel"},
    };
    for (const Case& c : cases) {
        QWidget* w = Find(c.Page, c.Name);
        ASSERT_NE(w, nullptr) << c.Name;
        EXPECT_EQ(TextOf(w), c.Text) << c.Name;
    }
    // Controls without text that other windows reach by name.
    for (auto [page, name] : {std::pair<QWidget*, const char*>{&search, "SDTPickBirthDate"},
                              {&search, "SDTPickStudyDate"},
                              {&search, "SDTPickProcDate"},
                              {&search, "SEPid"},
                              {&search, "SEAccessNr"},
                              {&search, "SEReqProcId"},
                              {&search, "SESchedStatAET"},
                              {&search, "CBQueryDestinations"},
                              {&search, "CBStorageDestinations"},
                              {&search, "SLEStudyID"},
                              {&search, "SCBStudyDescription"},
                              {&search, "SCBSeriesDescription"},
                              {&search, "Image1"},
                              {&search, "SLFileName"},
                              {&search, "Panel1"},
                              {&search, "PatientLabelsPanel"},
                              {&search, "StudySeriesPanel"},
                              {&search, "SearchClearPanel"},
                              {&search, "LogoPanel"},
                              {&search, "SGBPatient"},
                              {&search, "SGBStudy"},
                              {&search, "SGBMwl"},
                              {&search, "OrvanePatientSelectorListView1"},
                              {&search, "ListView1"},
                              {&add, "ADTPickBirthDate"},
                              {&add, "ACBStudyDescription"},
                              {&add, "CBSeriesDescription"},
                              {&add, "Image2"},
                              {&preview, "ImageEnView1"},
                              {&preview, "ImageEnMView1"},
                              {&scan, "SImageEnView"},
                              {&scan, "SThumbnailview"},
                              {&scan, "ScanESeriesNumber"},
                              {&scan, "ScanCBSeriesDescription"}})
        EXPECT_NE(Find(page, name), nullptr) << name;
    EXPECT_EQ(search.objectName(), "TabSheet1");
    EXPECT_EQ(add.objectName(), "TabSheet2");
    EXPECT_EQ(preview.objectName(), "TabSheet3");
    EXPECT_EQ(scan.objectName(), "Scan");
}

TEST_F(Pages, ListsAndDefaults) {
    TSearchPage search;
    TAddPatientPage add;
    TScanPage scan;

    const QStringList modalities = {
        "AU",       "BI",       "CD", "CR",  "CT", "DD",   "DG", "DX",     "ECG",     "EPS",
        "ES",       "GM",       "HC", "HD",  "IO", "IVUS", "KO", "LS",     "MG",      "MR",
        "NM",       "OP",       "OT", "PR",  "PT", "PX",   "RG", "RTDOSE", "RTIMAGE", "RTPLAN",
        "RTRECORD", "RTSTRUCT", "SM", "SMR", "SR", "ST",   "TG", "US",     "XA",      "XC"};
    EXPECT_EQ(ItemsOf(search.SCBModality), modalities);
    EXPECT_EQ(search.SCBModality->currentIndex(), -1);
    // A code outside the list can be typed.
    EXPECT_TRUE(search.SCBModality->isEditable());

    const QStringList sexes = {"Male", "Female", "Other", "Unkown"};
    for (QComboBox* box : {search.SCBSex, add.ACBSex}) {
        EXPECT_EQ(ItemsOf(box), sexes) << box->objectName().toStdString();
        EXPECT_EQ(box->currentIndex(), 3);
    }

    EXPECT_EQ(ItemsOf(search.ComboBox1),
              QStringList({"-- empty slot 1 --", "-- empty slot 2 --", "-- empty slot 3 --",
                           "-- empty slot 4 --", "-- empty slot 5 --"}));
    EXPECT_EQ(search.ComboBox1->currentIndex(), 0);

    ASSERT_EQ(search.ListView1->columnCount(), 4);
    const QString columns[] = {"Study ID", "Description", "Date", "Accession number"};
    const int widths[] = {100, 150, 100, 100};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(search.ListView1->headerItem()->text(c), columns[c]);
        EXPECT_GE(search.ListView1->columnWidth(c), widths[c]);
    }

    // Only the procedure date starts ticked; every date box starts at today.
    EXPECT_FALSE(search.SDTPickBirthDate->Checked());
    EXPECT_FALSE(search.SDTPickStudyDate->Checked());
    EXPECT_TRUE(search.SDTPickProcDate->Checked());
    EXPECT_FALSE(add.ADTPickBirthDate->Checked());
    EXPECT_EQ(search.SDTPickProcDate->Date(), QDate::currentDate());

    EXPECT_TRUE(search.LNoData->isHidden());
    EXPECT_TRUE(search.SBSearch->isDefault());
    EXPECT_TRUE(scan.AddPageBtn->isDefault());
    EXPECT_EQ(search.SLERefPhysician->toolTip(), "Referring Physician");
    EXPECT_EQ(add.ALERefPhysician->toolTip(), "Referring Physician");
    EXPECT_TRUE(search.SLEStudyID->EditLabel()->font().bold());
    EXPECT_TRUE(add.ALPatientName->font().bold());
    EXPECT_TRUE(add.ALPatientId->font().bold());
    EXPECT_TRUE(add.ALEStudyId->EditLabel()->font().bold());
    EXPECT_FALSE(add.ALSex->font().bold());

    // The five description boxes complete by the page's own rule only.
    for (QComboBox* box : {search.SCBStudyDescription, search.SCBSeriesDescription,
                           add.ACBStudyDescription, add.CBSeriesDescription}) {
        EXPECT_TRUE(box->isEditable()) << box->objectName().toStdString();
        EXPECT_EQ(box->completer(), nullptr) << box->objectName().toStdString();
    }

    // The patient selector as the window designs it.
    TOrvanePatientSelectorListView* selector = search.OrvanePatientSelectorListView1;
    EXPECT_EQ(selector->parentWidget(), search.Panel1);
    EXPECT_EQ(selector->Timeout(), 1000u);
    EXPECT_TRUE(selector->AppendAsterixToQuery());
    EXPECT_EQ(selector->MissingFieldText(), ">Unknown<");
    EXPECT_EQ(selector->InputCheck(), INPUT_CHECK_NONE);
    EXPECT_EQ(selector->InformationModel(), INFORMATION_MODEL_PATIENT_ROOT);
    EXPECT_EQ(selector->StudiesListView(), search.ListView1);
    TListTree rows;
    search.SetListTree(&rows);
    EXPECT_EQ(selector->ListTree(), &rows);

    // The page strip: one row that scrolls sideways.
    EXPECT_EQ(scan.SThumbnailview->flow(), QListView::LeftToRight);
    EXPECT_FALSE(scan.SThumbnailview->isWrapping());
}

// No text clipped on any page, in each information model, with and without
// the optional blocks, and with the values the labels take during a job.
TEST_F(Pages, NoClippedText) {
    for (INFORMATION_MODEL model : {INFORMATION_MODEL_PATIENT_ROOT, INFORMATION_MODEL_STUDY_ROOT,
                                    INFORMATION_MODEL_MODALITY_WORKLIST})
        for (bool optional : {false, true}) {
            SCOPED_TRACE(std::string(InformationModelName(model)) + (optional ? " all" : ""));
            TSearchPage search;
            search.SetSaveQueriesShown(optional);
            search.SetQuerySelectorShown(optional);
            search.SetStorageSelectorShown(optional);
            search.SetImportFileShown(optional);
            search.LNoData->setVisible(optional);
            search.SLFileName->setText(QStringLiteral("scan.pdf\r\n imported"));
            search.SLVisiblePatientLabel->setText(QStringLiteral("MUSTERMANN^HANS-PETER"));
            search.SLVisiblePatientIdLabel->setText(QStringLiteral("PID-0123456789"));
            search.SLVisibleBirthdateLabel->setText(QStringLiteral("05-12-1980"));
            search.SLVisibleSexLabel->setText(QStringLiteral("M"));
            ShowAtWindowHeight(search, model);
            tbtest::GrabIfAsked(&search, QStringLiteral("search-%1%2")
                                             .arg(QString::fromLatin1(
                                                 InformationModelName(model).data(),
                                                 qsizetype(InformationModelName(model).size())))
                                             .arg(optional ? "-all" : ""));
            EXPECT_NO_CLIPPED_TEXT(&search);
        }

    TAddPatientPage add;
    add.APLImportFileName->setText(QStringLiteral("scan.pdf\r\n imported"));
    add.resize(804, 520);
    tbtest::GrabIfAsked(&add, QStringLiteral("add-patient"));
    EXPECT_NO_CLIPPED_TEXT(&add);

    TScanPage scan;
    scan.ScanLPatientName->setText(QStringLiteral("MUSTERMANN^HANS-PETER"));
    scan.ScanLPatientIdText->setText(QStringLiteral("PID-0123456789"));
    scan.ScanLBDateEdit->setText(QStringLiteral("19800512"));
    scan.ScanLSexEdit->setText(QStringLiteral("M"));
    scan.ScanLStudyIdEdit->setText(QStringLiteral("ST-2026-000123"));
    scan.ScanLStudyDescriptionEdit->setText(QStringLiteral("Consent form and referral"));
    scan.resize(804, 520);
    tbtest::GrabIfAsked(&scan, QStringLiteral("scan"));
    EXPECT_NO_CLIPPED_TEXT(&scan);

    TPrintPreviewPage preview;
    preview.resize(804, 520);
    tbtest::GrabIfAsked(&preview, QStringLiteral("print-preview"));
    EXPECT_NO_CLIPPED_TEXT(&preview);
}

// The order Tab walks a page's controls in, each named once: a control's own
// parts (a combo box's edit, a date box's check box) count as the control.
QStringList TabOrder(QWidget* page, const QStringList& names) {
    QStringList order;
    QWidget* w = page;
    do {
        w = w->nextInFocusChain();
        if (!(w->focusPolicy() & Qt::TabFocus))
            continue;
        for (QWidget* named = w; named && named != page; named = named->parentWidget())
            if (names.contains(named->objectName())) {
                if (order.isEmpty() || order.back() != named->objectName())
                    order << named->objectName();
                break;
            }
    } while (w != page);
    return order;
}

// A box with a fixed list shows each of its items whole, once chosen, in
// every model's layout: the modality codes run up to eight letters.
TEST_F(Pages, FixedListsShowTheirLongestItem) {
    for (INFORMATION_MODEL model :
         {INFORMATION_MODEL_PATIENT_ROOT, INFORMATION_MODEL_MODALITY_WORKLIST}) {
        SCOPED_TRACE(InformationModelName(model));
        TSearchPage search;
        ShowAtWindowHeight(search, model);
        for (const QComboBox* box : search.findChildren<QComboBox*>()) {
            if (!box->isVisible())
                continue;
            for (int i = 0; i < box->count(); ++i)
                EXPECT_GE(SpareRoom(box, box->itemText(i)), 0)
                    << box->objectName().toStdString() << ": " << box->itemText(i).toStdString();
        }
    }
    TAddPatientPage add;
    add.resize(804, 520);
    add.show();
    QApplication::processEvents();
    for (int i = 0; i < add.ACBSex->count(); ++i)
        EXPECT_GE(SpareRoom(add.ACBSex, add.ACBSex->itemText(i)), 0);
}

// Tab walks the search page as the work goes: the criteria, the search, the
// patient and study lists, the study and series fields, "Continue", and the
// secondary controls last; the Add Patient page from the patient to
// "Continue"; the Scan page from the series fields down its buttons.
TEST_F(Pages, TabOrderFollowsTheWork) {
    TSearchPage search;
    const QStringList searchOrder = {"SEPName",
                                     "SEPid",
                                     "SDTPickBirthDate",
                                     "SCBSex",
                                     "SEAccessNr",
                                     "SDTPickStudyDate",
                                     "SEReqProcId",
                                     "SESchedStatAET",
                                     "SDTPickProcDate",
                                     "SCBModality",
                                     "SBSearch",
                                     "SBClear",
                                     "CBQueryDestinations",
                                     "OrvanePatientSelectorListView1",
                                     "ListView1",
                                     "SLEStudyID",
                                     "SCBStudyDescription",
                                     "SLESeriesNumber",
                                     "SCBSeriesDescription",
                                     "SLERefPhysician",
                                     "SLEOperatorName",
                                     "Save",
                                     "Button5",
                                     "SBImportFile",
                                     "CBStorageDestinations",
                                     "SLEQueryName",
                                     "ComboBox1",
                                     "Button3",
                                     "Button4"};
    EXPECT_EQ(TabOrder(&search, searchOrder).join(", ").toStdString(),
              searchOrder.join(", ").toStdString());

    TAddPatientPage add;
    const QStringList addOrder = {
        "AEPatientName",   "AEPatientId",         "ADTPickBirthDate", "ACBSex",
        "ALEStudyId",      "ACBStudyDescription", "ALESeriesNumber",  "CBSeriesDescription",
        "ALERefPhysician", "ALEOperatorname",     "Button7",          "Button6",
        "Button1"};
    EXPECT_EQ(TabOrder(&add, addOrder).join(", ").toStdString(), addOrder.join(", ").toStdString());

    TScanPage scan;
    const QStringList scanOrder = {"AddPageBtn", "SScan",          "TFliph",    "SFlipv", "SDelete",
                                   "SDeleteAll", "SThumbnailview", "Snpatient", "SCancel"};
    EXPECT_EQ(TabOrder(&scan, scanOrder).join(", ").toStdString(),
              scanOrder.join(", ").toStdString());
}

// Enter presses a page's default button wherever the operator is, as a
// window's default button does: "&Search" from the criteria, "&Add page" on
// the Scan page. A focused button, a hidden or a disabled default takes no
// Enter for it.
TEST_F(Pages, EnterPressesTheDefaultButton) {
    auto enter = [](QWidget* target, Qt::Key key = Qt::Key_Return) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
    };
    TSearchPage search;
    search.show();
    int searches = 0;
    QObject::connect(search.SBSearch, &QPushButton::clicked, [&] { ++searches; });
    enter(search.SEPName);
    enter(search.SCBModality->lineEdit(), Qt::Key_Enter);
    enter(search.SDTPickBirthDate->Edit());
    enter(search.SLEOperatorName);
    EXPECT_EQ(searches, 4);
    search.SBClear->setFocus();
    enter(search.SBClear);
    EXPECT_EQ(searches, 4);
    search.SEPName->setFocus();
    search.SBSearch->setEnabled(false);
    enter(search.SEPName);
    EXPECT_EQ(searches, 4);

    TScanPage scan;
    scan.show();
    int scans = 0;
    QObject::connect(scan.AddPageBtn, &QPushButton::clicked, [&] { ++scans; });
    enter(scan.SThumbnailview);
    EXPECT_EQ(scans, 1);
}

// The Add Patient page's three groups line their fields up in one column.
TEST_F(Pages, AddPatientFieldsLineUp) {
    TAddPatientPage add;
    add.resize(804, 520);
    add.show();
    QApplication::processEvents();
    const QWidget* fields[] = {
        add.AEPatientName,   add.AEPatientId,         add.ADTPickBirthDate, add.ACBSex,
        add.ALEStudyId,      add.ACBStudyDescription, add.ALESeriesNumber,  add.CBSeriesDescription,
        add.ALERefPhysician, add.ALEOperatorname};
    const int left = fields[0]->mapTo(&add, QPoint(0, 0)).x();
    for (const QWidget* field : fields)
        EXPECT_EQ(field->mapTo(&add, QPoint(0, 0)).x(), left) << field->objectName().toStdString();
}

// The page's blocks as a person sees them: the worklist fields, the study
// list and the optional blocks show by the settings, and no shown block
// covers another.
TEST_F(Pages, SearchPageFollowsModelAndSwitches) {
    for (INFORMATION_MODEL model : {INFORMATION_MODEL_PATIENT_ROOT, INFORMATION_MODEL_STUDY_ROOT,
                                    INFORMATION_MODEL_MODALITY_WORKLIST})
        for (bool useCurrentDate : {false, true}) {
            SCOPED_TRACE(std::string(InformationModelName(model)) +
                         (useCurrentDate ? " current date" : ""));
            const bool mwl = model == INFORMATION_MODEL_MODALITY_WORKLIST;
            TSearchPage page;
            page.SDTPickProcDate->SetChecked(!useCurrentDate);
            ShowAtWindowHeight(page, model);
            page.ApplyStudyListForModel(model, useCurrentDate);
            EXPECT_EQ(page.SGBMwl->isVisible(), mwl);
            EXPECT_EQ(page.ListView1->isVisible(), !mwl);
            // Outside the worklist the procedure date tick is left alone.
            EXPECT_EQ(page.SDTPickProcDate->Checked(), mwl ? useCurrentDate : !useCurrentDate);
            EXPECT_EQ(page.Layout().WindowHeight, mwl ? 593 : 681);

            // Shown blocks never cover each other.
            const QWidget* blocks[] = {page.SGBPatient,
                                       page.SGBStudy,
                                       page.SGBMwl,
                                       page.Panel1,
                                       page.PatientLabelsPanel,
                                       page.ListView1,
                                       page.StudySeriesPanel,
                                       page.SearchClearPanel,
                                       page.LNoData,
                                       page.LQuerySource,
                                       page.CBQueryDestinations,
                                       page.SaveQueriesGroupbox,
                                       page.LogoPanel};
            for (const QWidget* a : blocks) {
                if (a->isHidden())
                    continue;
                EXPECT_TRUE(page.rect().contains(a->geometry()))
                    << a->objectName().toStdString() << " leaves the page";
                for (const QWidget* b : blocks) {
                    if (a < b && !b->isHidden()) {
                        EXPECT_FALSE(a->geometry().intersects(b->geometry()))
                            << a->objectName().toStdString() << " covers "
                            << b->objectName().toStdString();
                    }
                }
            }
        }
}

// The page never asks for more height than the tallest window leaves it, in
// any model with every optional block shown.
TEST_F(Pages, SearchPageFitsTallestWindow) {
    for (INFORMATION_MODEL model :
         {INFORMATION_MODEL_PATIENT_ROOT, INFORMATION_MODEL_MODALITY_WORKLIST}) {
        TSearchPage page;
        page.SetSaveQueriesShown(true);
        page.SetQuerySelectorShown(true);
        page.ApplyInformationModelLayout(model);
        // A menu bar, a tab row and a status bar take at least 70 pixels.
        EXPECT_LE(page.minimumSizeHint().height(), searchlayout::kMaxWindowHeight - 70)
            << InformationModelName(model);
        EXPECT_LE(page.minimumSizeHint().width(), 804);
    }
    // The window grows past the designed 593 pixels only where the worklist
    // page would otherwise be cut: with the saved-query group shown.
    constexpr int chrome = 75;
    for (bool saved : {false, true}) {
        TSearchPage page;
        page.ApplyInformationModelLayout(INFORMATION_MODEL_MODALITY_WORKLIST);
        page.SetSaveQueriesShown(saved);
        const int height = page.WindowHeight(chrome);
        EXPECT_GE(height, chrome + page.minimumSizeHint().height()) << saved;
        EXPECT_EQ(height == searchlayout::kMinWindowHeight, !saved) << height;
        page.ApplyInformationModelLayout(INFORMATION_MODEL_STUDY_ROOT);
        EXPECT_EQ(page.WindowHeight(chrome), searchlayout::kMaxWindowHeight);
        // However much room the window's own parts take, never past the bound.
        EXPECT_EQ(page.WindowHeight(400), searchlayout::kMaxWindowHeight);
    }
    TScanPage scan;
    TAddPatientPage add;
    for (QWidget* other : {static_cast<QWidget*>(&scan), static_cast<QWidget*>(&add)}) {
        EXPECT_LE(other->minimumSizeHint().height(), searchlayout::kMinWindowHeight - 70)
            << other->objectName().toStdString();
        EXPECT_LE(other->minimumSizeHint().width(), 804);
    }
}

TEST_F(Pages, OptionSwitchesShowAndHideTheirControls) {
    TSearchPage search;
    TAddPatientPage add;
    search.show();
    add.show();
    QApplication::processEvents();
    for (bool on : {false, true}) {
        search.SetSaveQueriesShown(on);
        search.SetImportFileShown(on);
        add.SetImportFileShown(on);
        search.SetQuerySelectorShown(on);
        search.SetStorageSelectorShown(on);
        EXPECT_EQ(search.SaveQueriesGroupbox->isVisible(), on);
        EXPECT_EQ(search.SBImportFile->isVisible(), on);
        EXPECT_EQ(add.Button1->isVisible(), on);
        EXPECT_EQ(search.CBQueryDestinations->isVisible(), on);
        EXPECT_EQ(search.LQuerySource->isVisible(), on);
        EXPECT_EQ(search.CBStorageDestinations->isVisible(), on);
        EXPECT_EQ(search.LDestination->isVisible(), on);
    }
}

// Capitals by the option, only for what the operator types, and only a to z:
// the name the field shows is the name the search sends.
TEST_F(Pages, UpperCaseNamesTurnTypingIntoCapitals) {
    struct Case {
        bool Upper;
        QString Typed;
        QString Shown;
    };
    const Case cases[] = {
        {false, "müller", "müller"},
        {true, "müller", "MüLLER"},
        {true, "straße", "STRAßE"},
        {true, "o'brien-smith 2", "O'BRIEN-SMITH 2"},
    };
    for (const Case& c : cases) {
        TSearchPage page;
        page.SetUpperCaseNames(c.Upper);
        page.show();
        page.SEPName->setFocus();
        Type(page.SEPName, c.Typed);
        EXPECT_EQ(page.SEPName->text(), c.Shown) << c.Typed.toStdString();
        EXPECT_EQ(page.SEPName->cursorPosition(), c.Shown.size());
    }
    // Typing in the middle keeps the cursor where the letter went in.
    TSearchPage page;
    page.SetUpperCaseNames(true);
    page.show();
    page.SEPName->setText(QStringLiteral("AB"));
    page.SEPName->setCursorPosition(1);
    Type(page.SEPName, QStringLiteral("x"));
    EXPECT_EQ(page.SEPName->text(), "AXB");
    EXPECT_EQ(page.SEPName->cursorPosition(), 2);
    // A text set by the program stays as it is.
    page.SEPName->setText(QStringLiteral("müller"));
    EXPECT_EQ(page.SEPName->text(), "müller");
}

// The default lists replace the boxes' items; the text each box shows is a
// field's value and stays.
TEST_F(Pages, DescriptionListsReplaceItemsAndKeepText) {
    TSearchPage search;
    TAddPatientPage add;
    const QStringList series = {"Consent", "Referral"};
    const QStringList study = {"Abdomen", "Chest"};
    search.SCBStudyDescription->setEditText(QStringLiteral("typed study"));
    add.CBSeriesDescription->addItems({"old one", "old two"});
    add.CBSeriesDescription->setCurrentIndex(1);
    search.SetDescriptionLists(series, study);
    add.SetDescriptionLists(series, study);
    EXPECT_EQ(ItemsOf(search.SCBSeriesDescription), series);
    EXPECT_EQ(ItemsOf(search.SCBStudyDescription), study);
    EXPECT_EQ(ItemsOf(add.CBSeriesDescription), series);
    EXPECT_EQ(ItemsOf(add.ACBStudyDescription), study);
    EXPECT_EQ(search.SCBStudyDescription->currentText(), "typed study");
    EXPECT_EQ(add.CBSeriesDescription->currentText(), "old two");
    // Applying again gives the same lists, not longer ones.
    search.SetDescriptionLists(series, study);
    EXPECT_EQ(ItemsOf(search.SCBSeriesDescription), series);
}

// A field's caption is enabled and disabled with the field, and a labelled
// edit's caption shows and hides with it.
TEST_F(Pages, CaptionsFollowTheirFields) {
    TSearchPage search;
    TAddPatientPage add;
    search.show();
    add.show();
    const std::pair<QWidget*, QWidget*> pairs[] = {
        {search.SEPName, search.SLPName},
        {search.SDTPickBirthDate, search.Label5},
        {search.SCBModality, search.Label4},
        {search.SCBStudyDescription, search.SLStudyDescription},
        {search.SLEStudyID, search.SLEStudyID->EditLabel()},
        {search.SLERefPhysician, search.SLERefPhysician->EditLabel()},
        {add.AEPatientName, add.ALPatientName},
        {add.ALEStudyId, add.ALEStudyId->EditLabel()},
    };
    for (auto [field, caption] : pairs) {
        const std::string name = field->objectName().toStdString();
        field->setEnabled(false);
        EXPECT_FALSE(caption->isEnabled()) << name;
        field->setEnabled(true);
        EXPECT_TRUE(caption->isEnabled()) << name;
    }
    search.SLEOperatorName->hide();
    EXPECT_FALSE(search.SLEOperatorName->EditLabel()->isVisible());
    search.SLEOperatorName->show();
    EXPECT_TRUE(search.SLEOperatorName->EditLabel()->isVisible());
}

// The date boxes hold a date-time: a stored day comes back with the box's
// own time of day, and the zero date of an empty stored query shows.
TEST_F(Pages, DatePickerKeepsTimeOfDayAndShowsZeroDate) {
    TCheckedDatePicker picker;
    int changes = 0;
    QObject::connect(&picker, &TCheckedDatePicker::Changed, [&] { ++changes; });
    picker.SetDateTime(QDateTime(QDate(2024, 3, 1), QTime(14, 30)));
    picker.SetDate(QDate(1980, 5, 12));
    EXPECT_EQ(picker.DateTime(), QDateTime(QDate(1980, 5, 12), QTime(14, 30)));
    EXPECT_EQ(picker.Edit()->date(), QDate(1980, 5, 12));
    const QDateTime zero(QDate(1899, 12, 30), QTime(0, 0));
    picker.SetDateTime(zero);
    EXPECT_EQ(picker.DateTime(), zero);
    EXPECT_EQ(picker.Edit()->date(), zero.date());
    picker.SetChecked(true);
    EXPECT_TRUE(picker.Checked());
    EXPECT_EQ(changes, 4);
    // The operator's pick reaches the value.
    picker.Edit()->setDate(QDate(2001, 2, 3));
    EXPECT_EQ(picker.Date(), QDate(2001, 2, 3));
    EXPECT_EQ(picker.DateTime().time(), QTime(0, 0));
}

// The logo reports a click with the keys held, so Ctrl+click can be told
// from a plain click; a release outside the picture is no click.
TEST_F(Pages, PictureReportsClickWithModifiers) {
    TClickablePicture picture;
    picture.resize(150, 77);
    std::vector<Qt::KeyboardModifiers> clicks;
    QObject::connect(&picture, &TClickablePicture::Clicked,
                     [&](Qt::KeyboardModifiers m) { clicks.push_back(m); });
    auto release = [&](QPointF at, Qt::KeyboardModifiers modifiers) {
        QMouseEvent event(QEvent::MouseButtonRelease, at, picture.mapToGlobal(at), Qt::LeftButton,
                          Qt::NoButton, modifiers);
        QApplication::sendEvent(&picture, &event);
    };
    release({10, 10}, Qt::ControlModifier);
    release({10, 10}, Qt::NoModifier);
    release({400, 10}, Qt::ControlModifier);
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0], Qt::ControlModifier);
    EXPECT_EQ(clicks[1], Qt::NoModifier);
}

// A page is shown whole, with its proportions, centred in the view.
TEST_F(Pages, PageViewFitsPageCentred) {
    TPageView view;
    view.resize(100, 100);
    EXPECT_TRUE(view.FittedRect().isNull());
    struct Case {
        QSize Image;
        QRect Fitted;
    };
    const Case cases[] = {
        {{200, 100}, {0, 25, 100, 50}}, // landscape: full width
        {{50, 200}, {37, 0, 25, 100}},  // portrait: full height
        {{10, 10}, {0, 0, 100, 100}},   // small pages grow to the view
    };
    for (const Case& c : cases) {
        QImage image(c.Image, QImage::Format_RGB32);
        image.fill(Qt::white);
        view.SetImage(image);
        EXPECT_EQ(view.FittedRect(), c.Fitted) << c.Image.width() << "x" << c.Image.height();
    }
    view.Clear();
    EXPECT_TRUE(view.IsEmpty());
}

// The logo panel takes the room of what it shows: the "Import File" button
// and the storage selector shown after the page was placed still fit in
// it, each at its full height, as when the settings dialog turns them on.
TEST_F(Pages, LogoPanelMakesRoomForControlsShownLater) {
    for (INFORMATION_MODEL model :
         {INFORMATION_MODEL_PATIENT_ROOT, INFORMATION_MODEL_MODALITY_WORKLIST}) {
        SCOPED_TRACE(InformationModelName(model));
        TSearchPage page;
        page.SetImportFileShown(false);
        page.SetStorageSelectorShown(false);
        ShowAtWindowHeight(page, model);
        page.SetSaveQueriesShown(false);
        page.SetImportFileShown(true);
        page.SetStorageSelectorShown(true);
        page.SLFileName->setText(QStringLiteral("scan.pdf\r\n imported"));
        QApplication::processEvents();
        QWidget* const controls[] = {page.Image1,       page.Save,
                                     page.SBImportFile, page.SLFileName,
                                     page.LDestination, page.CBStorageDestinations};
        for (QWidget* control : controls) {
            const std::string name = control->objectName().toStdString();
            EXPECT_TRUE(page.LogoPanel->rect().contains(control->geometry())) << name;
            EXPECT_GE(control->height(), control->minimumSizeHint().height()) << name;
            for (QWidget* other : controls)
                if (control < other) {
                    EXPECT_FALSE(control->geometry().intersects(other->geometry()))
                        << name << " covers " << other->objectName().toStdString();
                }
        }
        EXPECT_NO_CLIPPED_TEXT(&page);
    }
}

// A long imported file's name takes no room from the rest of the page: the
// columns keep their widths (the name is the import's to shorten).
TEST_F(Pages, LongImportedFileNameKeepsTheColumns) {
    const QString name =
        QStringLiteral("Scan_2026-12-12_patient_consent_form_signed_by_guardian.pdf\r\n imported");
    TSearchPage search;
    ShowAtWindowHeight(search, INFORMATION_MODEL_PATIENT_ROOT);
    const QRect logo = search.LogoPanel->geometry();
    const QRect list = search.Panel1->geometry();
    search.SLFileName->setText(name);
    for (int round = 0; round < 3; ++round)
        QApplication::processEvents();
    EXPECT_EQ(search.LogoPanel->geometry().width(), logo.width());
    EXPECT_EQ(search.Panel1->geometry(), list);

    TAddPatientPage add;
    add.resize(804, 520);
    add.show();
    QApplication::processEvents();
    const QRect patient = add.AGBPatient->geometry();
    add.APLImportFileName->setText(name);
    for (int round = 0; round < 3; ++round)
        QApplication::processEvents();
    EXPECT_EQ(add.AGBPatient->geometry(), patient);
}

// A patient's or a study's long values from a query or a header never widen
// a page past the window: the columns and the buttons stay where they are,
// and the value ends in an ellipsis instead.
TEST_F(Pages, LongRecordValuesKeepThePageInTheWindow) {
    const QString name =
        QStringLiteral("MUSTERMANN-SCHMIDT-VON-HOHENZOLLERN^HANS-PETER-MARIA^DR. MED.^III");
    const QString id = QString(64, u'9');
    const QString description =
        QStringLiteral("Consent form and referral letter with attachments from the GP");

    TSearchPage search;
    ShowAtWindowHeight(search, INFORMATION_MODEL_PATIENT_ROOT);
    const QRect logo = search.LogoPanel->geometry();
    search.SLVisiblePatientLabel->setText(name);
    search.SLVisiblePatientIdLabel->setText(id);
    search.SLVisibleBirthdateLabel->setText(id);
    search.SLVisibleSexLabel->setText(id);
    for (int round = 0; round < 3; ++round)
        QApplication::processEvents();
    EXPECT_EQ(search.LogoPanel->geometry(), logo);
    EXPECT_LE(search.minimumSizeHint().width(), 804);

    TScanPage scan;
    scan.resize(804, 520);
    scan.show();
    scan.ScanLPatientName->setText(name);
    for (QLabel* value :
         {scan.ScanLPatientIdText, scan.ScanLBDateEdit, scan.ScanLSexEdit, scan.ScanLStudyIdEdit})
        value->setText(id);
    scan.ScanLStudyDescriptionEdit->setText(description);
    for (int round = 0; round < 3; ++round)
        QApplication::processEvents();
    EXPECT_LE(scan.minimumSizeHint().width(), 804);
    EXPECT_EQ(scan.width(), 804);
    EXPECT_TRUE(
        scan.rect().contains(scan.AddPageBtn->mapTo(&scan, scan.AddPageBtn->rect().bottomRight())));
    tbtest::GrabIfAsked(&search, QStringLiteral("search-long-values"));
    tbtest::GrabIfAsked(&scan, QStringLiteral("scan-long-values"));
}

// Inside a window held between 593 and 681 pixels, the worklist page with
// the saved-query group grows the window until its blocks fit; without the
// group the window keeps the designed height.
TEST_F(Pages, SearchPageGrowsTooShortWindow) {
    for (bool saved : {false, true}) {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto* chrome = new QWidget(&window);
        chrome->setFixedHeight(67); // the menu, the tabs and the status bar
        column->addWidget(chrome);
        auto* page = new TSearchPage(&window);
        column->addWidget(page, 1);
        window.setMinimumSize(820, searchlayout::kMinWindowHeight);
        window.setMaximumSize(820, searchlayout::kMaxWindowHeight);
        window.show();
        const auto layout = page->ApplyInformationModelLayout(INFORMATION_MODEL_MODALITY_WORKLIST);
        window.resize(820, layout.WindowHeight);
        QApplication::processEvents();
        page->SetSaveQueriesShown(saved);
        QApplication::processEvents();
        EXPECT_LE(window.height(), searchlayout::kMaxWindowHeight);
        if (saved) {
            EXPECT_GT(window.height(), searchlayout::kMinWindowHeight);
        } else {
            EXPECT_EQ(window.height(), searchlayout::kMinWindowHeight);
        }
        EXPECT_GE(page->height(), page->minimumSizeHint().height()) << saved;
        for (QWidget* block : {static_cast<QWidget*>(page->LogoPanel),
                               static_cast<QWidget*>(page->SaveQueriesGroupbox)})
            if (!block->isHidden()) {
                EXPECT_TRUE(page->rect().contains(block->geometry()))
                    << block->objectName().toStdString();
            }
        EXPECT_NO_CLIPPED_TEXT(&window);
    }
}
