// CTest labels: job
// "Continue" end to end: the main window queries real peers (wlmscpfs for the
// worklist, dcmqrscp for Patient Root and Study Root), the row and study are
// picked as the operator picks them, and the job's header is checked against
// what the row, the study and the page hold. Also the Add Patient page, the
// refusals that leave no job, and the imported file that stays with its job.
#include "app/AddPatientPage.h"
#include "app/DicomOptionsForm.h"
#include "app/JobPreparation.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/PageWidgets.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "dicom/SupportFunctions.h"
#include "query/OrvanePatientSelectorListView.h"
#include "tests/support/DataSetContents.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"
#include "tests/test_settings_support.h"

#include <dcmtk/dcmdata/dcdatset.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tbtest::Pump;

using Values = std::map<DcmTagKey, std::string>;

// Returns the value of (group,element), or "<absent>" when the element is missing. This lets a
// test tell a missing element from one present with an empty value: (0010,1000) is "" in the
// worklist header but "<absent>" in the archive header.
std::string At(const Values& values, uint16_t group, uint16_t element) {
    const auto it = values.find(DcmTagKey(group, element));
    return it == values.end() ? std::string("<absent>") : it->second;
}

// Copied into a std::string so tests can build the prefix kUidRoot + "." and check a new study UID
// with rfind.
const std::string kUidRoot = kOrganisationUIDRoot;

std::string StudyFile(const std::string& dir, const std::string& name, const std::string& uid,
                      const std::string& patientName, const std::string& patientId,
                      const std::string& studyId, const std::string& accession,
                      const std::string& description) {
    // Fills the template's {placeholders} and writes one DICOM file in `dir`. From one `uid` it
    // derives instance uid.1, study uid.2 and series uid.3, so "...98.2" gives the study UID
    // "...98.2.2" that the archive tests expect. Date, time, birth date, sex and modality are the
    // same in every file.
    return tbtest::MakeDicomFile(dir, name,
                                 tbtest::Fill(R"((0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]
(0008,0018) UI [{uid}.1]
(0008,0020) DA [20240301]
(0008,0030) TM [101500]
(0008,0050) SH [{acc}]
(0008,0060) CS [OT]
(0008,0090) PN [Ref^Doc]
(0008,1030) LO [{desc}]
(0010,0010) PN [{name}]
(0010,0020) LO [{id}]
(0010,0030) DA [19800512]
(0010,0040) CS [F]
(0020,000d) UI [{uid}.2]
(0020,000e) UI [{uid}.3]
(0020,0010) SH [{sid}]
(0020,0011) IS [1]
(0020,0013) IS [1]
)",
                                              {{"uid", uid},
                                               {"acc", accession},
                                               {"desc", description},
                                               {"name", patientName},
                                               {"id", patientId},
                                               {"sid", studyId}}));
}

// Fixture that builds the main window from a fresh settings file and captures its messages instead
// of showing dialogs.
class JobTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Static, so the scanner setting and the application last for the whole suite rather than
        // being made per test.
        static tbtest::NoScannerConfig scanner;
        tbtest::Application("test_job");
    }

    void SetUp() override {
        // Points settings at this test's temporary folder, where Start writes the ini the window
        // reads.
        SetSettingsApplicationFolder(QString::fromStdString(dir_.Path()));
        // The hooks are set on the class and capture this fixture. Settings messages and job
        // messages (with their icon) are kept apart, so tests count only the job ones.
        TSelectPatient::SetMessageHook(
            [this](const QString& text) { settingsMessages_.push_back(text.toStdString()); });
        TSelectPatient::SetJobMessageHook([this](QMessageBox::Icon icon, const QString& text) {
            messages_.push_back({icon, text.toStdString()});
        });
        // The import dialog answers with whatever importAnswer_ holds when it is asked; an empty
        // answer acts as a cancelled dialog.
        TSelectPatient::SetImportFileDialogHook([this] { return importAnswer_; });
    }

    void TearDown() override {
        // The window goes first, while the hooks still point at this fixture. The hooks are then
        // cleared so no later window calls into a fixture that no longer exists.
        window_.reset();
        TSelectPatient::SetMessageHook({});
        TSelectPatient::SetJobMessageHook({});
        TSelectPatient::SetImportFileDialogHook({});
        SetSettingsApplicationFolder({});
    }

    // The window with one query destination of `type` at `port` and one
    // archive; new patients allowed, the worklist modality used, files
    // imported.
    TSelectPatient& Start(const std::string& type, int port, const std::string& aet) {
        // Turns on new patients, the worklist's modality and import of a source document, which
        // shows the import button. It also names the institution and station that the header
        // checks expect.
        std::ostringstream ini;
        ini << "[DicomOptions]\r\n"
            << "DOCBAddNewPatients_Checked=TRUE\r\nLECallingAET_Text=TALLOWBROOK\r\n"
            << "LETimeout_Text=5\r\nDOCBUseMWLModality_Checked=TRUE\r\n"
            << "LEInstitutionName_Text=St. Elsewhere\r\nLEStationName_Text=SCAN1\r\n"
            << "DOCBImportSourceDoc_Checked=TRUE\r\n";
        tbtest::WriteGrid(ini, {{"Query", "127.0.0.1", std::to_string(port), aet, type},
                                {"Archive", "archive.example", "4242", "ARCHIVE", "Storage"}});
        tbtest::WriteBytes(dir_.File("Tallowbrook.ini"), ini.str());
        window_ = std::make_unique<TSelectPatient>();
        window_->show();
        // Lets show and layout events run before a test touches the widgets.
        Pump(20);
        return *window_;
    }

    TSelectPatient& W() { return *window_; }
    TSearchPage& Search() { return *window_->TabSheet1; }
    TAddPatientPage& Add() { return *window_->TabSheet2; }
    TOrvanePatientSelectorListView& Selector() {
        return *window_->OrvanePatientSelectorListView1();
    }

    // Searches with empty criteria and waits for the rows.
    void SearchAll() {
        // The studies list view is attached on the first search and reused on later ones.
        if (!Selector().StudiesListView())
            Selector().SetStudiesListView(Search().ListView1);
        Selector().Search();
        // Waits up to 15 s for the query to end with at least one row; a query that ends empty
        // fails here.
        ASSERT_TRUE(tbtest::WaitUntil(
            [&] { return !Selector().Model()->IsQuerying() && Selector().NumberOfItems() > 0; },
            15000));
        Pump(20);
    }

    // Selects the patient row as a click does, and waits for its studies.
    void SelectRow(int row) {
        // ClearAndSelect with Rows selects the whole row as a click does. The selector then
        // queries the row's studies, which the wait below lets finish.
        Selector().selectionModel()->select(Selector().model()->index(row, 0),
                                            QItemSelectionModel::ClearAndSelect |
                                                QItemSelectionModel::Rows);
        ASSERT_TRUE(tbtest::WaitUntil([&] { return !Selector().Model()->IsQuerying(); }, 15000));
        Pump(50);
        // Checks that the selection reached the selector itself, not only its view.
        ASSERT_EQ(Selector().SelectedItem(), row);
    }

    void SelectStudy(int index) {
        ASSERT_TRUE(
            tbtest::WaitUntil([&] { return Search().ListView1->topLevelItemCount() > index; }));
        Search().ListView1->setCurrentItem(Search().ListView1->topLevelItem(index));
        Pump(20);
    }

    void Continue() {
        // The operator can only click an enabled button, so a disabled "Continue" fails the test
        // rather than being bypassed.
        ASSERT_TRUE(Search().Save->isEnabled());
        Search().Save->click();
        Pump(20);
    }

    Values Header() {
        // No job or no header gives an empty map, so every At on it reads "<absent>".
        if (!W().Job || !W().Job->DataSetHeader)
            return {};
        return tbtest::ElementValues(*W().Job->DataSetHeader);
    }

    void ExpectOnScanPage() {
        // Once a job starts, the scan page is active, tabs 0, 1 and 3 are hidden, and Open1 is
        // enabled.
        EXPECT_EQ(W().PageControl1->ActivePage(), W().Scan);
        EXPECT_FALSE(W().PageControl1->TabVisible(0));
        EXPECT_FALSE(W().PageControl1->TabVisible(1));
        EXPECT_FALSE(W().PageControl1->TabVisible(3));
        EXPECT_TRUE(W().Open1->isEnabled());
    }

    struct Message {
        QMessageBox::Icon icon;
        std::string text;
    };

    tbtest::TempDir dir_;
    std::unique_ptr<TSelectPatient> window_;
    std::vector<std::string> settingsMessages_;
    std::vector<Message> messages_;
    // Answer returned by the import dialog hook; empty unless a test sets it.
    QString importAnswer_;
};

// ---- Header tables against the real peers ------------------------------------------

TEST_F(JobTest, WorklistRowGivesTheHeaderItsBytesUidAccessionAndModality) {
    // The name is given in ISO_IR 100 bytes. The patient ID W1, the study UID and RP1 checked
    // below are never typed by the test; they come from tbtest::WorklistItem for item "1" with
    // accession "ACC1".
    std::string item = tbtest::WorklistItem("ISO_IR 100",
                                            "M\xFC"
                                            "ller^Anna",
                                            "1", "ACC1");
    // 19 is the length of "(0008,0060) CS [OT]", so the item's modality becomes XC. With
    // DOCBUseMWLModality_Checked the header must carry XC rather than OT.
    item.replace(item.find("(0008,0060) CS [OT]"), 19, "(0008,0060) CS [XC]");
    auto peer = tbtest::DcmtkPeer::StartWlmScp("WLM", {item}, {"-csk"});
    ASSERT_TRUE(peer);
    Start("Query - MWL", peer->Port(), "WLM");
    // The "Query - MWL" destination type selects the modality worklist model.
    ASSERT_EQ(Selector().InformationModel(), INFORMATION_MODEL_MODALITY_WORKLIST);
    SearchAll();
    ASSERT_EQ(Selector().NumberOfItems(), 1) << peer->Log();
    SelectRow(0);
    Search().SLEStudyID->setText(QStringLiteral("WSID"));
    Search().SLERefPhysician->setText(QStringLiteral("Typed^Ref"));
    // With this field cleared, the header still holds series number "1", as checked below; on the
    // Add Patient page a cleared field gives "".
    Search().SLESeriesNumber->clear();
    Search().SCBSeriesDescription->setCurrentText(QStringLiteral("Scans"));
    Search().SLEOperatorName->setText(QStringLiteral("Op"));
    Continue();

    // On failure, prints the first captured job message, which says why no job was made.
    ASSERT_TRUE(W().Job) << (messages_.empty() ? "" : messages_.front().text);
    const Values h = Header();
    EXPECT_EQ(At(h, 0x0010, 0x0010), "M\xFC"
                                     "ller^Anna");
    EXPECT_EQ(At(h, 0x0010, 0x0020), "W1");
    // The row's declared set and name bytes pass into the header unchanged.
    EXPECT_EQ(At(h, 0x0008, 0x0005), "ISO_IR 100");
    EXPECT_EQ(At(h, 0x0020, 0x000D), "1.2.826.0.1.3680043.10.743.99.1");
    EXPECT_EQ(At(h, 0x0008, 0x0050), "ACC1");
    EXPECT_EQ(At(h, 0x0008, 0x0060), "XC");
    // The worklist model's physician is the one the page shows.
    EXPECT_EQ(At(h, 0x0008, 0x0090), "Typed^Ref");
    EXPECT_EQ(At(h, 0x0020, 0x0010), "WSID");
    EXPECT_EQ(At(h, 0x0020, 0x0011), "1");
    EXPECT_EQ(At(h, 0x0040, 0x1001), "RP1");
    EXPECT_EQ(At(h, 0x0010, 0x1000), "");
    EXPECT_EQ(At(h, 0x0008, 0x0080), "St. Elsewhere");
    EXPECT_EQ(At(h, 0x0008, 0x1010), "SCAN1");
    // UTF8PatientName is the ISO_IR 100 bytes decoded, so \xFC becomes ü.
    EXPECT_EQ(W().Job->UTF8PatientName, QStringLiteral("Müller^Anna"));
    EXPECT_TRUE(W().Job->ImportFile.isEmpty());
    ExpectOnScanPage();
}

// ---- Character sets, from the worklist to the header -----------------------------

struct CharsetCase {
    const char* name;
    std::string set;       // the worklist entry's (0008,0005)
    std::string nameBytes; // its (0010,0010)
    QString description;   // typed on the page
    std::string expectedSet;
    std::string expectedDescription;
    std::string refusal; // part of the message; empty when the job starts
};

// Lets gtest print the case by its name instead of dumping its fields.
void PrintTo(const CharsetCase& c, std::ostream* os) {
    *os << c.name;
}

class WorklistCharsets : public JobTest, public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(WorklistCharsets, RowBytesStayAndTypedTextFollowsTheSetOrIsRefused) {
    const CharsetCase& c = GetParam();
    auto peer = tbtest::DcmtkPeer::StartWlmScp(
        "WLM", {tbtest::WorklistItem(c.set, c.nameBytes, "1", "ACC1")}, {"-csk"});
    ASSERT_TRUE(peer);
    Start("Query - MWL", peer->Port(), "WLM");
    SearchAll();
    ASSERT_EQ(Selector().NumberOfItems(), 1) << peer->Log();
    SelectRow(0);
    Search().SLEStudyID->setText(QStringLiteral("SID"));
    Search().SCBStudyDescription->setCurrentText(c.description);
    Search().SCBSeriesDescription->setCurrentText(QStringLiteral("Scans"));
    Search().SLERefPhysician->setText(QStringLiteral("Ref^Typed"));
    Continue();
    // A refused case leaves no job, exactly one job message containing the field's name, and the
    // search page still active.
    if (!c.refusal.empty()) {
        EXPECT_FALSE(W().Job);
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_NE(messages_[0].text.find(c.refusal), std::string::npos) << messages_[0].text;
        EXPECT_EQ(W().PageControl1->ActivePage(), W().TabSheet1);
        return;
    }
    ASSERT_TRUE(W().Job) << (messages_.empty() ? "" : messages_.front().text);
    const Values h = Header();
    // The row's name bytes are copied as they are under every set; only the typed description is
    // converted.
    EXPECT_EQ(At(h, 0x0010, 0x0010), c.nameBytes);
    EXPECT_EQ(At(h, 0x0008, 0x0005), c.expectedSet);
    EXPECT_EQ(At(h, 0x0008, 0x1030), c.expectedDescription);
    EXPECT_EQ(At(h, 0x0008, 0x0090), "Ref^Typed");
    // The job's UTF-8 name must equal the selector's display name for the row, so both decode the
    // bytes the same way.
    EXPECT_EQ(W().Job->UTF8PatientName, Selector().ListTree()->at(0)->fPatientData.UTF8DisplayName);
    ExpectOnScanPage();
}

// With no declared set, "Röntgen" makes the header declare ISO_IR 100 and store ö as the byte
// \xF6. Under ISO_IR 192 the same text is stored as \xC3\xB6. Under "\ISO 2022 IR 87" an ASCII
// description passes, but "Röntgen" is refused with "Study Description (0008,1030)" in the
// message.
INSTANTIATE_TEST_SUITE_P(
    Sets, WorklistCharsets,
    ::testing::Values(
        CharsetCase{"Latin1DescriptionUnderNoDeclaredSet", "", "Doe^Jane",
                    QStringLiteral("Röntgen"), "ISO_IR 100", "R\xF6ntgen", ""},
        CharsetCase{"JapaneseRowWithAsciiDescription", "\\ISO 2022 IR 87",
                    "Yamada^Taro=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B", QStringLiteral("Letters"),
                    "\\ISO 2022 IR 87", "Letters", ""},
        CharsetCase{"JapaneseRowWithLatin1DescriptionIsRefused", "\\ISO 2022 IR 87",
                    "Yamada^Taro=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B", QStringLiteral("Röntgen"), "",
                    "", "Study Description (0008,1030)"},
        CharsetCase{"Utf8Row", "ISO_IR 192",
                    "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2^\xD0\x98\xD0\xB2\xD0\xB0"
                    "\xD0\xBD",
                    QStringLiteral("Röntgen"), "ISO_IR 192", "R\xC3\xB6ntgen", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class ArchiveJobTest : public JobTest {
  protected:
    void SetUp() override {
        JobTest::SetUp();
        // Two studies of one patient P1, with study IDs S1/S2, accessions ACC1/ACC2 and
        // descriptions Chest/Knee, so a test can tell which study reached the header.
        files_ = {StudyFile(files_dir_.Path(), "a.dcm", "1.2.826.0.1.3680043.10.743.98.1",
                            "Doe^Jane", "P1", "S1", "ACC1", "Chest"),
                  StudyFile(files_dir_.Path(), "b.dcm", "1.2.826.0.1.3680043.10.743.98.2",
                            "Doe^Jane", "P1", "S2", "ACC2", "Knee")};
        // An archive peer that serves these files. JobTest::SetUp has already run, so the settings
        // folder and hooks are in place.
        archive_ = tbtest::DcmtkPeer::StartQrScp("ARCHIVE", files_);
        ASSERT_TRUE(archive_);
    }
    // The study list line of a study ID.
    int StudyLine(const char* id) {
        // Returns the line whose first column holds the study ID, or -1 when no line does.
        for (int i = 0; i < Search().ListView1->topLevelItemCount(); ++i)
            if (Search().ListView1->topLevelItem(i)->text(0) == QLatin1String(id))
                return i;
        return -1;
    }
    tbtest::TempDir files_dir_;
    std::vector<std::string> files_;
    std::unique_ptr<tbtest::DcmtkPeer> archive_;
};

// type is the destination type that Start writes; withStudy says whether a study line is selected
// before "Continue".
struct ArchiveCase {
    const char* name;
    const char* type;
    bool withStudy;
};

void PrintTo(const ArchiveCase& c, std::ostream* os) {
    *os << c.name;
}

class ArchiveModels : public ArchiveJobTest, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(ArchiveModels, SelectedStudyOrPageFieldsMakeTheStudy) {
    const ArchiveCase& c = GetParam();
    Start(c.type, archive_->Port(), "ARCHIVE");
    SearchAll();
    SelectRow(0);
    // Both files belong to the one patient row, so its study list must reach two lines.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return Search().ListView1->topLevelItemCount() == 2; }))
        << "the selector lists the row's studies";
    // The study is found by its ID text rather than by position in the list.
    if (c.withStudy)
        SelectStudy(StudyLine("S2"));
    else
        Search().ListView1->clearSelection();
    // What the page shows; with a study selected, the study wins.
    Search().SLEStudyID->setText(QStringLiteral("PAGESID"));
    Search().SEAccessNr->setText(QStringLiteral("PAGEACC"));
    Search().SLERefPhysician->setText(QStringLiteral("Page^Ref"));
    Search().SCBStudyDescription->setCurrentText(QStringLiteral("Page study"));
    // The study date is unchecked on the page, yet with a study selected the header still takes
    // 20240301 and 101500 from that study.
    Search().SDTPickStudyDate->SetChecked(false);
    Search().SLESeriesNumber->setText(QStringLiteral("5"));
    Continue();

    ASSERT_TRUE(W().Job) << (messages_.empty() ? "" : messages_.front().text);
    const Values h = Header();
    EXPECT_EQ(At(h, 0x0010, 0x0010), "Doe^Jane");
    EXPECT_EQ(At(h, 0x0010, 0x0020), "P1");
    EXPECT_EQ(At(h, 0x0010, 0x0030), "19800512");
    // The archive data is plain ASCII with no declared set, so the header has no (0008,0005) at
    // all. Unlike the worklist header, it also has no (0010,1000).
    EXPECT_EQ(At(h, 0x0008, 0x0005), "<absent>");
    EXPECT_EQ(At(h, 0x0008, 0x0060), "OT");
    EXPECT_EQ(At(h, 0x0010, 0x1000), "<absent>");
    // The series number comes from the page in every case.
    EXPECT_EQ(At(h, 0x0020, 0x0011), "5");
    if (c.withStudy) {
        EXPECT_EQ(At(h, 0x0020, 0x000D), "1.2.826.0.1.3680043.10.743.98.2.2");
        EXPECT_EQ(At(h, 0x0020, 0x0010), "S2");
        EXPECT_EQ(At(h, 0x0008, 0x0050), "ACC2");
        EXPECT_EQ(At(h, 0x0008, 0x1030), "Knee");
        EXPECT_EQ(At(h, 0x0008, 0x0020), "20240301");
        EXPECT_EQ(At(h, 0x0008, 0x0030), "101500");
    } else {
        // A new study: a new UID from the organisation's root.
        const std::string uid = At(h, 0x0020, 0x000D);
        // rfind at position 0 can only match at the start, so this checks that the UID begins with
        // kUidRoot followed by a dot.
        EXPECT_EQ(uid.rfind(kUidRoot + ".", 0), 0u) << uid;
        EXPECT_EQ(At(h, 0x0020, 0x0010), "PAGESID");
        EXPECT_EQ(At(h, 0x0008, 0x0050), "PAGEACC");
        EXPECT_EQ(At(h, 0x0008, 0x0090), "Page^Ref");
        EXPECT_EQ(At(h, 0x0008, 0x1030), "Page study");
    }
    ExpectOnScanPage();
}

// The Study Root model runs only with a study selected.
INSTANTIATE_TEST_SUITE_P(
    Models, ArchiveModels,
    ::testing::Values(ArchiveCase{"PatientRootWithStudy", "Query - PatientRoot", true},
                      ArchiveCase{"PatientRootWithoutStudy", "Query - PatientRoot", false},
                      ArchiveCase{"StudyRootWithStudy", "Query - StudyRoot", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refusals --------------------------------------------------------------------

TEST_F(ArchiveJobTest, ContinueWithoutAPatientRowIsRefusedAndLeavesNoJob) {
    Start("Query - PatientRoot", archive_->Port(), "ARCHIVE");
    SearchAll();
    // After a search, no row is selected.
    ASSERT_EQ(Selector().SelectedItem(), -1);
    Search().SLEStudyID->setText(QStringLiteral("TYPED"));
    // A typed study ID alone does not free "Continue"; the handler itself
    // still refuses, should anything else ever call it without a row.
    EXPECT_FALSE(Search().Save->isEnabled());
    // Calls the handler directly, since the Save button is disabled.
    W().SaveClick();
    Pump(20);
    EXPECT_FALSE(W().Job);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].icon, QMessageBox::Warning);
    EXPECT_EQ(messages_[0].text, kNoPatientSelectedMessage.toStdString());
    EXPECT_EQ(W().PageControl1->ActivePage(), W().TabSheet1);
}

// The Add Patient page: its test values, the typed patient in the header,
// and a refused entry that leaves no header, not even the previous job's.
TEST_F(JobTest, AddPatientPageMakesTheJobOrRefusesWithNoHeader) {
    // Port 1: this test runs no search, so no peer is needed.
    Start("Query - MWL", 1, "WLM");
    ASSERT_TRUE(W().PageControl1->TabVisible(1));
    // Date and check state are set before the page opens. Opening the page resets the date to
    // today, leaves it unchecked and sets the series number to "1".
    Add().ADTPickBirthDate->SetDate(QDate(2000, 1, 1));
    Add().ADTPickBirthDate->SetChecked(false);
    W().PageControl1->SetActivePage(W().TabSheet2);
    Pump(10);
    EXPECT_EQ(Add().ADTPickBirthDate->Date(), QDate::currentDate());
    EXPECT_FALSE(Add().ADTPickBirthDate->Checked());
    EXPECT_EQ(Add().ALESeriesNumber->text(), QStringLiteral("1"));

    // A left-button release on Image2 fills the page with its test values.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(Add().Image2, &release);
    EXPECT_EQ(Add().AEPatientName->text(), QStringLiteral("DCM_TEST"));
    EXPECT_EQ(Add().AEPatientId->text(), QStringLiteral("DTM"));
    EXPECT_EQ(Add().ALEStudyId->text(), QStringLiteral("DTM"));

    Add().ALERefPhysician->setText(QStringLiteral("Who^Sent"));
    // Index 1 of the sex box gives "F" in the header.
    Add().ACBSex->setCurrentIndex(1);
    Add().ALESeriesNumber->clear();
    Add().Button7->click();
    ASSERT_TRUE(W().Job) << (messages_.empty() ? "" : messages_.front().text);
    Values h = Header();
    EXPECT_EQ(At(h, 0x0010, 0x0010), "DCM_TEST");
    EXPECT_EQ(At(h, 0x0010, 0x0020), "DTM");
    EXPECT_EQ(At(h, 0x0020, 0x0010), "DTM");
    EXPECT_EQ(At(h, 0x0010, 0x0040), "F");
    // The unchecked birth date and the cleared series number give elements present with empty
    // values, not absent ones.
    EXPECT_EQ(At(h, 0x0010, 0x0030), "");
    EXPECT_EQ(At(h, 0x0020, 0x0011), "");
    EXPECT_EQ(At(h, 0x0008, 0x0005), "<absent>");
    // Worklist model: the header reads the worklist's physician field.
    EXPECT_EQ(At(h, 0x0008, 0x0090), "Who^Sent");
    EXPECT_EQ(W().Job->UTF8PatientName, QStringLiteral("DCM_TEST"));
    ExpectOnScanPage();

    // A typed Cyrillic name: UTF-8 under ISO_IR 192.
    W().PageControl1->SetActivePage(W().TabSheet2);
    // The previous job is still open. The typed Cyrillic name makes a new job whose header
    // declares ISO_IR 192 and stores the name's UTF-8 bytes.
    Add().AEPatientName->setText(QStringLiteral("Иванов^Иван"));
    Add().Button7->click();
    ASSERT_TRUE(W().Job) << (messages_.empty() ? "" : messages_.front().text);
    h = Header();
    EXPECT_EQ(At(h, 0x0008, 0x0005), "ISO_IR 192");
    EXPECT_EQ(At(h, 0x0010, 0x0010),
              "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2^\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");
    EXPECT_EQ(W().Job->UTF8PatientName, QStringLiteral("Иванов^Иван"));

    // Back on the page with the previous job still there: a refused entry
    // ends it, so its header can never be stored under the new entry.
    W().PageControl1->SetActivePage(W().TabSheet2);
    // An empty patient ID must be refused.
    Add().AEPatientId->clear();
    messages_.clear();
    Add().Button7->click();
    EXPECT_FALSE(W().Job);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].icon, QMessageBox::Critical);
    // Matched character for character, including the double blank after "PatientId".
    EXPECT_EQ(messages_[0].text,
              "The fields Patientname, PatientId  and Study Id should have valid values");
    EXPECT_EQ(W().PageControl1->ActivePage(), W().TabSheet2);

    // A text the header's set cannot hold: refused by name, no job.
    Add().AEPatientId->setText(QStringLiteral("DTM"));
    // The patient ID is restored, so only the series description can cause this refusal; the
    // message names the field in double quotes.
    Add().CBSeriesDescription->setCurrentText(QStringLiteral("Снимки"));
    messages_.clear();
    Add().Button7->click();
    EXPECT_FALSE(W().Job);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].text.find("\"Series Description\""), std::string::npos)
        << messages_[0].text;
    EXPECT_EQ(W().PageControl1->ActivePage(), W().TabSheet2);
}

// ---- Import ----------------------------------------------------------------------

TEST_F(JobTest, ImportedFileGoesWithItsJobOnly) {
    // Port 1, since no search runs. The import button shows because Start's settings check
    // DOCBImportSourceDoc_Checked.
    Start("Query - PatientRoot", 1, "ARCHIVE");
    ASSERT_TRUE(Search().SBImportFile->isVisibleTo(&W()));
    importAnswer_ = QStringLiteral("/data/in/scan.pdf");
    Search().SBImportFile->click();
    // The caption is the file's name without its folder, then CR LF, then " imported"; both pages
    // show the same caption.
    const QString caption = QStringLiteral("scan.pdf\r\n imported");
    EXPECT_EQ(Search().SLFileName->text(), caption);
    EXPECT_EQ(Add().APLImportFileName->text(), caption);
    // A cancelled dialog changes nothing.
    importAnswer_.clear();
    // The Add page's Button1 asks the same dialog hook, which now answers empty.
    Add().Button1->click();
    EXPECT_EQ(Add().APLImportFileName->text(), caption);
    // The pending path is kept after the cancel.
    EXPECT_EQ(W().PendingImportFile(), QStringLiteral("/data/in/scan.pdf"));

    W().PageControl1->SetActivePage(W().TabSheet2);
    Pump(20);
    EXPECT_TRUE(Add().Button1->isVisibleTo(&W()));
    // The layout check covers shown pages only; GrabIfAsked saves a picture of the window only
    // when asked to.
    EXPECT_TRUE(tbtest::NoClippedText(&W(), tbtest::Pages::ShownOnly));
    tbtest::GrabIfAsked(&W(), QStringLiteral("job-add-patient-imported"));
    Add().AEPatientName->setText(QStringLiteral("Doe^John"));
    Add().AEPatientId->setText(QStringLiteral("P9"));
    Add().ALEStudyId->setText(QStringLiteral("S9"));
    Add().Button7->click();
    ASSERT_TRUE(W().Job);
    // Group 0033 is odd, so (0033,0033) is a private element. Here it carries the string the job
    // derives from the imported path, while the job keeps the path itself. Both pages' captions
    // clear once the job takes the file.
    EXPECT_EQ(At(Header(), 0x0033, 0x0033), "L2RhdGEvaW4vc2Nhbi5wZGY=");
    EXPECT_EQ(W().Job->ImportFile, QStringLiteral("/data/in/scan.pdf"));
    EXPECT_TRUE(Search().SLFileName->text().isEmpty());
    EXPECT_TRUE(Add().APLImportFileName->text().isEmpty());

    // The job ends; the next patient's job does not name the file.
    W().Job.reset();
    W().PageControl1->SetActivePage(W().TabSheet2);
    Add().AEPatientName->setText(QStringLiteral("Roe^Ann"));
    Add().Button7->click();
    ASSERT_TRUE(W().Job);
    // The import went with the previous job, so the new header has no (0033,0033).
    EXPECT_EQ(At(Header(), 0x0033, 0x0033), "<absent>");
    EXPECT_TRUE(W().Job->ImportFile.isEmpty());
}

} // namespace
