// CTest labels: e2e safety
// The right patient, the right study: the whole program against the private
// archive (Orthanc, run by tools/local-archive) that already holds studies.
// The operator searches, picks, searches again, types patients in and stores
// pages; every instance the archive then holds is read back and compared,
// field by field, with what the operator picked or typed.
#include "app/AddPatientPage.h"
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/RadioGroup.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "dicom/FailedPages.h"
#include "dicom/SendPageErrorForm.h"
#include "platform/IsolatedScannerSession.h"
#include "query/OrvanePatientSelectorListView.h"
#include "tests/support/EndToEnd.h"
#include "tests/support/KeptPages.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::IsolatedScannerSession;
using platform::ScannerOptionAccess;
using namespace tbtest::e2e;

// What the study identity of an instance holds, as the archive has it or as
// the operator meant it.
struct Identity {
    std::string patientId, name, birthDate, sex;
    std::string studyUid, studyId, description, accession;
    std::string studyDate = "20240301";
};

struct Stored {
    Identity id;
    std::string seriesNumber, sop;
};

void ExpectSameIdentity(const Identity& stored, const Identity& meant, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(stored.patientId, meant.patientId);
    EXPECT_EQ(stored.name, meant.name);
    EXPECT_EQ(stored.birthDate, meant.birthDate);
    EXPECT_EQ(stored.sex, meant.sex);
    EXPECT_EQ(stored.studyId, meant.studyId);
    EXPECT_EQ(stored.description, meant.description);
    EXPECT_EQ(stored.accession, meant.accession);
    // An empty UID stands for "a new study": any UID but an existing one.
    if (!meant.studyUid.empty()) {
        EXPECT_EQ(stored.studyUid, meant.studyUid);
    }
}

class StudySafety : public EndToEnd {
  protected:
    void SetUp() override {
        EndToEnd::SetUp();
        // "Continue"'s refusals, as the operator would read them.
        TSelectPatient::SetJobMessageHook([this](QMessageBox::Icon, const QString& text) {
            messages_.push_back(text.toStdString());
        });
    }

    void TearDown() override {
        EndToEnd::TearDown();
        TSelectPatient::SetJobMessageHook({});
        archive_.Stop();
    }

    // The archive with its existing studies, and the program pointed at it
    // for queries in `queryType` and for storage.
    // `storagePort`: where pages go, the archive itself when 0.
    void Launch(const char* queryType, const std::vector<Identity>& existing,
                const std::vector<std::string>& archiveArgs = {}, int storagePort = 0) {
        ASSERT_TRUE(archive_.Start(archiveArgs)) << archive_.Log();
        for (const Identity& study : existing)
            ASSERT_NO_FATAL_FAILURE(AddToArchive(study));
        std::ostringstream ini;
        ini << "[DicomOptions]\r\n";
        ini << "LECallingAET_Text=" << kCallingAet << "\r\nLETimeout_Text=10\r\n";
        ini << "DOCBAppenStar_Checked=TRUE\r\n";
        ini << "DOCBAddNewPatients_Checked=TRUE\r\n";
        const std::string port = std::to_string(archive_.Port());
        const std::string storage = storagePort ? std::to_string(storagePort) : port;
        tbtest::WriteGrid(ini, {{"Archive query", "127.0.0.1", port, "PACS", queryType},
                                {"Archive", "127.0.0.1", storage, "PACS", "Storage"}});
        tbtest::WriteBytes(settings_.File("Tallowbrook.ini"), ini.str());

        auto session = std::make_unique<IsolatedScannerSession>();
        // The scanner's own dialog is answered at once, with its settings.
        session->SetDriverDialog([](QWidget*, ScannerOptionAccess&) { return true; });
        window_ = std::make_unique<TSelectPatient>(std::move(session));
        window_->show();
        QCoreApplication::processEvents();
        // One small grey page from the flatbed of SANE's test scanner.
        TDicomOptions& d = *window_->DicomOptionsForm();
        d.OSourceName->setText(QStringLiteral("test:0"));
        d.DocumentType->SetItemIndex(0);
        d.DocumentColor->SetItemIndex(0);
        d.cbFeederEnabled->setChecked(false);
        d.RGSettingsSource->SetItemIndex(0);
    }

    // An existing study: one instance stored into the archive by C-STORE.
    void AddToArchive(const Identity& s) {
        DcmFileFormat file;
        DcmDataset& ds = *file.getDataset();
        char uid[100];
        ds.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
        ds.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
        existingSops_.push_back(uid);
        ds.putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid));
        ds.putAndInsertString(DCM_Modality, "OT");
        ds.putAndInsertString(DCM_PatientID, s.patientId.c_str());
        ds.putAndInsertString(DCM_PatientName, s.name.c_str());
        ds.putAndInsertString(DCM_PatientBirthDate, s.birthDate.c_str());
        ds.putAndInsertString(DCM_PatientSex, s.sex.c_str());
        ds.putAndInsertString(DCM_StudyInstanceUID, s.studyUid.c_str());
        ds.putAndInsertString(DCM_StudyID, s.studyId.c_str());
        ds.putAndInsertString(DCM_StudyDescription, s.description.c_str());
        ds.putAndInsertString(DCM_AccessionNumber, s.accession.c_str());
        ds.putAndInsertString(DCM_StudyDate, s.studyDate.c_str());
        ds.putAndInsertString(DCM_SeriesNumber, "1");
        ds.putAndInsertString(DCM_InstanceNumber, "1");
        const std::string path = work_.File("existing-" + s.studyUid + ".dcm");
        ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
        const tbtest::ProgramResult r =
            tbtest::RunProgram({"storescu", "-aet", kCallingAet, "-aec", "PACS", "127.0.0.1",
                                std::to_string(archive_.Port()), path});
        ASSERT_TRUE(r.finished && r.exitCode == 0) << r.output << archive_.Log();
    }

    TSearchPage& Page() { return *window_->TabSheet1; }
    TOrvanePatientSelectorListView& List() { return *window_->OrvanePatientSelectorListView1(); }

    bool Idle() {
        return QApplication::overrideCursor() == nullptr && !List().Model()->IsQuerying();
    }

    void WaitIdle() {
        ASSERT_TRUE(tbtest::WaitUntil([&] { return Idle(); }, 30000)) << archive_.Log();
        QCoreApplication::processEvents();
    }

    // "Search" with the name criterion as the operator leaves it.
    void Search(const QString& name) {
        TSearchPage& p = Page();
        ASSERT_TRUE(p.SEPName->isEnabled());
        p.SEPName->setFocus();
        p.SEPName->selectAll();
        if (!name.isEmpty())
            Type(p.SEPName, name);
        else
            p.SEPName->clear();
        p.SBSearch->click();
        WaitIdle();
    }

    int RowOf(const std::string& patientId) {
        TPatientSelectorModel& m = *List().Model();
        for (int i = 0; i < m.DisplayedCount(); ++i)
            if (m.RowAt(i)->fPatientData.ID_0010_0020 == patientId)
                return i;
        return -1;
    }

    void PickPatient(const std::string& patientId) {
        const int row = RowOf(patientId);
        ASSERT_GE(row, 0) << patientId << "\n" << archive_.Log();
        ClickRow(&List(), row);
        WaitIdle();
        ASSERT_EQ(List().SelectedItem(), row);
    }

    void PickStudy(const std::string& studyId) {
        QTreeWidget* studies = Page().ListView1;
        for (int i = 0; i < studies->topLevelItemCount(); ++i)
            if (studies->topLevelItem(i)->text(0).toStdString() == studyId) {
                ClickRow(studies, i);
                return;
            }
        FAIL() << "no study " << studyId << " listed";
    }

    // "Continue" (or the Add Patient page's "Continue"), once it has done
    // what it does: a job begun, or a message. A typed Study ID may first be
    // looked up in the archive, with the window going on meanwhile.
    void PressContinue(QPushButton* continueButton) {
        ASSERT_TRUE(continueButton->isEnabled()) << "\"Continue\"";
        const size_t told = messages_.size();
        continueButton->click();
        ASSERT_TRUE(tbtest::WaitUntil(
            [&] { return window_->Job != nullptr || messages_.size() > told; }, 30000))
            << archive_.Log();
        WaitIdle();
    }

    // "Continue", one page scanned, "&Store".
    void ContinueScanAndStore(QPushButton* continueButton) {
        ASSERT_NO_FATAL_FAILURE(PressContinue(continueButton));
        ASSERT_NO_FATAL_FAILURE(ScanAndStore());
    }

    void ScanAndStore() {
        TSelectPatient& w = *window_;
        ASSERT_NE(w.Job, nullptr) << Messages();
        ASSERT_EQ(w.PageControl1->ActivePage(), w.Scan) << Messages();
        w.Scan->AddPageBtn->click();
        ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning(); }, 60000));
        ASSERT_EQ(w.Job->Pages.Count(), 1) << Messages();
        ASSERT_TRUE(w.Scan->Snpatient->isEnabled()) << "\"&Store\"";
        w.Scan->Snpatient->click();
        ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.StoreJobRunning(); }, 60000));
        ASSERT_EQ(w.Job, nullptr) << Messages();
        QCoreApplication::processEvents();
    }

    // Every instance the archive holds for the patient once `count` arrived.
    std::vector<Stored> ReadBack(const std::string& patientId, int count) {
        const std::string query =
            R"({"Level":"Instance","Query":{"PatientID":")" + patientId + R"("}})";
        QJsonArray ids;
        const bool arrived = tbtest::WaitUntil(
            [&] {
                ids = QJsonDocument::fromJson(
                          QByteArray::fromStdString(archive_.Rest("/tools/find", query)))
                          .array();
                return ids.size() >= count;
            },
            30000);
        EXPECT_TRUE(arrived) << ids.size() << " instances of " << patientId << "\n" << Messages();
        std::vector<Stored> stored;
        for (const QJsonValue& id : ids) {
            const std::string path = work_.File(id.toString().toStdString() + ".dcm");
            archive_.Rest("/instances/" + id.toString().toStdString() + "/file", "", path);
            DcmFileFormat file;
            EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
            DcmDataset& ds = *file.getDataset();
            Stored s;
            s.id.patientId = Tag(ds, DCM_PatientID);
            s.id.name = Tag(ds, DCM_PatientName);
            s.id.birthDate = Tag(ds, DCM_PatientBirthDate);
            s.id.sex = Tag(ds, DCM_PatientSex);
            s.id.studyUid = Tag(ds, DCM_StudyInstanceUID);
            s.id.studyId = Tag(ds, DCM_StudyID);
            s.id.description = Tag(ds, DCM_StudyDescription);
            s.id.accession = Tag(ds, DCM_AccessionNumber);
            s.id.studyDate = Tag(ds, DCM_StudyDate);
            s.seriesNumber = Tag(ds, DCM_SeriesNumber);
            s.sop = Tag(ds, DCM_SOPInstanceUID);
            stored.push_back(s);
        }
        return stored;
    }

    // Those of `all` that the program stored, not the archive's own.
    std::vector<Stored> Ours(const std::vector<Stored>& all) const {
        std::vector<Stored> ours;
        for (const Stored& s : all)
            if (std::find(existingSops_.begin(), existingSops_.end(), s.sop) == existingSops_.end())
                ours.push_back(s);
        return ours;
    }

    Archive archive_;
    std::vector<std::string> existingSops_;
};

const Identity kJane{"PAT-1001", "Doe^Jane", "19700102", "F", "1.2.826.0.1.3680043.10.743.77.1",
                     "S100",     "Chest",    "ACC100"};
const Identity kRichard{
    "PAT-2002", "Roe^Richard", "19551230", "M", "1.2.826.0.1.3680043.10.743.77.2",
    "S200",     "Knee",        "ACC200"};

// A pick, then "Search": from that moment no pick is alive. "Continue" is
// off until a row is picked again, and the next pick (a patient without a
// study) carries nothing of the first one into its new study.
TEST_F(StudySafety, SearchEndsThePickAndTheNextPickTakesNothingOfIt) {
    ASSERT_NO_FATAL_FAILURE(Launch("Query - PatientRoot", {kJane, kRichard}));
    TSearchPage& p = Page();
    ASSERT_NO_FATAL_FAILURE(Search(QString()));
    ASSERT_NO_FATAL_FAILURE(PickPatient(kJane.patientId));
    ASSERT_NO_FATAL_FAILURE(PickStudy(kJane.studyId));
    ASSERT_EQ(p.SEAccessNr->text().toStdString(), kJane.accession);
    ASSERT_TRUE(p.Save->isEnabled());

    // "Search": before the archive has answered, the pick is gone.
    p.SBSearch->click();
    EXPECT_FALSE(p.Save->isEnabled()) << "\"Continue\" right after \"Search\"";
    for (QLineEdit* field : std::initializer_list<QLineEdit*>{
             p.SLEStudyID, p.SEAccessNr, p.SLERefPhysician, p.SEPName, p.SEPid}) {
        EXPECT_TRUE(field->text().isEmpty()) << field->objectName().toStdString();
        EXPECT_EQ(field == p.SEAccessNr || field == p.SEPName || field == p.SEPid,
                  field->isEnabled())
            << field->objectName().toStdString();
    }
    EXPECT_TRUE(p.SCBStudyDescription->currentText().isEmpty());
    EXPECT_TRUE(p.SLVisiblePatientIdLabel->text().isEmpty());
    EXPECT_EQ(List().SelectedItem(), -1);
    WaitIdle();
    EXPECT_FALSE(p.Save->isEnabled());

    // Richard, no study picked: a new study with only what was typed.
    ASSERT_NO_FATAL_FAILURE(PickPatient(kRichard.patientId));
    EXPECT_TRUE(p.SCBStudyDescription->currentText().isEmpty());
    EXPECT_TRUE(p.SEAccessNr->text().isEmpty());
    p.SLEStudyID->setFocus();
    Type(p.SLEStudyID, QStringLiteral("NEW-1"));
    ASSERT_NO_FATAL_FAILURE(ContinueScanAndStore(p.Save));

    const std::vector<Stored> stored = Ours(ReadBack(kRichard.patientId, 2));
    ASSERT_EQ(stored.size(), 1u);
    Identity meant = kRichard;
    meant.studyUid.clear();
    meant.studyId = "NEW-1";
    meant.description.clear();
    meant.accession.clear();
    ExpectSameIdentity(stored[0].id, meant, "Richard's new study");
    EXPECT_NE(stored[0].id.studyUid, kRichard.studyUid);
    EXPECT_NE(stored[0].id.studyUid, kJane.studyUid);
    // Jane's study holds only its own instance.
    EXPECT_EQ(ReadBack(kJane.patientId, 1).size(), 1u);
    EXPECT_TRUE(messages_.empty()) << Messages();
}

// An existing study picked: the page goes into exactly that study. After
// "&Store" the search page has no pick alive, and a new search without
// "Clear" finds the patients again.
TEST_F(StudySafety, APickedStudyIsUsedExactlyAndStoreLeavesNoPick) {
    ASSERT_NO_FATAL_FAILURE(Launch("Query - StudyRoot", {kJane, kRichard}));
    TSearchPage& p = Page();
    ASSERT_NO_FATAL_FAILURE(Search(QString()));
    ASSERT_NO_FATAL_FAILURE(PickPatient(kJane.patientId));
    ASSERT_NO_FATAL_FAILURE(PickStudy(kJane.studyId));
    ASSERT_NO_FATAL_FAILURE(ContinueScanAndStore(p.Save));

    // The search page: rows kept, none selected, the pick's fields empty
    // and free, "Continue" off.
    EXPECT_EQ(window_->PageControl1->ActivePage(), &p);
    EXPECT_GT(List().Model()->DisplayedCount(), 0);
    EXPECT_EQ(List().SelectedItem(), -1);
    EXPECT_FALSE(p.Save->isEnabled());
    EXPECT_TRUE(p.SEPName->text().isEmpty());
    EXPECT_TRUE(p.SEPName->isEnabled());
    EXPECT_TRUE(p.SEPid->text().isEmpty());
    EXPECT_TRUE(p.SLEStudyID->text().isEmpty());
    EXPECT_TRUE(p.SEAccessNr->text().isEmpty());
    EXPECT_TRUE(p.SEAccessNr->isEnabled());
    EXPECT_EQ(p.ListView1->topLevelItemCount(), 0);

    ASSERT_NO_FATAL_FAILURE(Search(QString()));
    EXPECT_GE(RowOf(kJane.patientId), 0);
    EXPECT_FALSE(p.LNoData->isVisible());

    const std::vector<Stored> all = ReadBack(kJane.patientId, 2);
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(Ours(all).size(), 1u);
    for (const Stored& s : all)
        ExpectSameIdentity(s.id, kJane, "the picked study");
    EXPECT_TRUE(messages_.empty()) << Messages();
}

// Eight studies of Jane, told apart by `series` (in their UIDs, Study IDs
// and accession numbers), by `description` and a number, and by date.
std::vector<Identity> EightStudiesOfJane(int series, const std::string& description) {
    std::vector<Identity> studies;
    for (int i = 0; i < 8; ++i) {
        Identity s = kJane;
        const std::string n = std::to_string(i);
        s.studyUid =
            "1.2.826.0.1.3680043.10.743." + std::to_string(series) + "." + std::to_string(i + 1);
        s.studyId = "S" + std::to_string(series) + n;
        s.description = description + " " + n;
        s.accession = "ACC" + std::to_string(series) + n;
        s.studyDate = "2024030" + std::to_string(i + 1);
        studies.push_back(s);
    }
    return studies;
}

// An archive that cuts a search short: the list says it is incomplete, and a
// study shown and picked is still the study used.
class CutShort : public StudySafety, public ::testing::WithParamInterface<const char*> {};

TEST_P(CutShort, TheListSaysSoAndAShownStudyIsUsedExactly) {
    const std::vector<Identity> studies = EightStudiesOfJane(30, "Letter");
    ASSERT_NO_FATAL_FAILURE(Launch(GetParam(), studies, {"--limit-find-results", "3"}));
    TSearchPage& p = Page();
    ASSERT_NO_FATAL_FAILURE(Search(QStringLiteral("Doe")));
    TPatientSelectorModel& m = *List().Model();
    ASSERT_NO_FATAL_FAILURE(PickPatient(kJane.patientId));
    const TListViewData* row = m.RowAt(List().SelectedItem());
    ASSERT_TRUE(row->fStudies.has_value());
    const int shown = TOrvanePatientSelectorListView::StudyItemCount(p.ListView1);
    ASSERT_GT(shown, 0);
    ASSERT_LT(shown, 8) << "the archive's limit";
    // Above the studies, in sight without scrolling, a line says the list is
    // not whole and how much of it shows; the archive's Cancel status after
    // its matches is no failed query.
    const QTreeWidgetItem* note = p.ListView1->topLevelItem(0);
    EXPECT_FALSE(TOrvanePatientSelectorListView::IsStudyItem(note));
    const QString text = note->text(0);
    EXPECT_TRUE(text.startsWith(
        QStringLiteral("The list is incomplete: %1 studies shown; the "
                       "archive %2")
            .arg(shown)
            .arg(GetParam() == std::string("Query - PatientRoot") ? "has more" : "may have more")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("0xFE00"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("failed"))) << text.toStdString();
    const QRect noteRect = p.ListView1->visualItemRect(note);
    EXPECT_TRUE(p.ListView1->viewport()->rect().contains(noteRect.topLeft()) && noteRect.top() == 0)
        << "the note is in sight";
    EXPECT_FALSE(p.LNoData->isVisible());
    EXPECT_TRUE(tbtest::NoClippedText(window_.get(), tbtest::Pages::ShownOnly));
    tbtest::GrabIfAsked(window_.get(), QStringLiteral("search-cut-short-%1").arg(GetParam()));

    const std::string picked =
        p.ListView1->topLevelItem(p.ListView1->topLevelItemCount() - 1)->text(0).toStdString();
    ASSERT_NO_FATAL_FAILURE(PickStudy(picked));
    ASSERT_NO_FATAL_FAILURE(ContinueScanAndStore(p.Save));

    const Identity meant = *std::find_if(studies.begin(), studies.end(),
                                         [&](const Identity& s) { return s.studyId == picked; });
    const std::vector<Stored> all = ReadBack(kJane.patientId, 9);
    ASSERT_EQ(all.size(), 9u);
    ASSERT_EQ(Ours(all).size(), 1u);
    int inPicked = 0;
    for (const Stored& s : all) {
        // No instance outside the archive's eight studies.
        EXPECT_TRUE(std::any_of(studies.begin(), studies.end(), [&](const Identity& e) {
            return e.studyUid == s.id.studyUid;
        })) << s.id.studyUid;
        if (s.id.studyUid == meant.studyUid) {
            ++inPicked;
            ExpectSameIdentity(s.id, meant, "an instance of the picked study");
        }
    }
    EXPECT_EQ(inPicked, 2);
    EXPECT_TRUE(messages_.empty()) << Messages();
}

INSTANTIATE_TEST_SUITE_P(Models, CutShort,
                         ::testing::Values("Query - PatientRoot", "Query - StudyRoot"),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "PatientRoot" : "StudyRoot");
                         });

// A patient whose name holds a line break and whose ID holds ESC, as an
// archive may send them: the list shows both as tokens, and when the page
// cannot be stored, the dialog and the failed pages log name the patient
// the same way, each line one line: the name cannot forge a page of its own.
TEST_F(StudySafety, ANameWithALineBreakAndAnIdWithEscapeStayVisibleAndOneLineWhenAPageFails) {
    tbtest::ScopedDataHome home;
    std::vector<std::vector<TFailedPage>> reports;
    tbtest::ScopedHook presenter(SetSendFailurePresenter,
                                 [&](const TSendFailureReport& r) { reports.push_back(r.pages); });
    Identity forged = kJane;
    forged.patientId = "P\x1b[1001";
    forged.name = "Doe^Jane\r\nPage 2 kept as: /etc/passwd";
    const QString shownName = QStringLiteral("Doe^Jane<CR><LF>Page 2 kept as: /etc/passwd");
    const QString shownId = QStringLiteral("P<ESC>[1001");
    // Nothing listens where the pages go.
    ASSERT_NO_FATAL_FAILURE(Launch("Query - StudyRoot", {forged}, {}, tbtest::FreeLoopbackPort()));
    ASSERT_NO_FATAL_FAILURE(Search(QStringLiteral("Doe")));
    const int row = RowOf(forged.patientId);
    ASSERT_GE(row, 0) << archive_.Log();
    const QAbstractItemModel& list = *List().model();
    EXPECT_EQ(list.index(row, 0).data().toString(), shownName);
    EXPECT_EQ(list.index(row, 1).data().toString(), shownId);
    ASSERT_NO_FATAL_FAILURE(PickPatient(forged.patientId));
    EXPECT_EQ(Page().SLVisiblePatientLabel->text(), shownName);
    ASSERT_NO_FATAL_FAILURE(PickStudy(forged.studyId));
    ASSERT_NO_FATAL_FAILURE(ContinueScanAndStore(Page().Save));

    ASSERT_TRUE(tbtest::WaitUntil([&] { return !reports.empty(); }, 30000)) << Messages();
    ASSERT_EQ(reports.size(), 1u);
    const std::vector<std::string> files = home.KeptFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(FailedPagesLines(reports[0]),
              (QStringList{"Patient: " + shownName + ", ID: " + shownId, "Study ID: S100",
                           "Page 1 kept as: " + QString::fromStdString(files[0])}));
    const QStringList log = home.LogLines();
    ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(log[0].contains("Page 1 of patient " + shownName + " (ID " + shownId + ")"))
        << log[0].toStdString();
    // The kept page is the patient's as the archive has it, byte for byte.
    DcmFileFormat kept;
    ASSERT_TRUE(kept.loadFile(files[0].c_str()).good());
    EXPECT_EQ(Tag(*kept.getDataset(), DCM_PatientName), forged.name);
    EXPECT_EQ(Tag(*kept.getDataset(), DCM_PatientID), forged.patientId);
}

// A cut-short study list and a typed Study ID: the archive is asked for it
// before "Continue" makes a study. One the patient has but the list does not
// show takes the pages, as if its line had been picked; one it does not
// have makes a new study; when it cannot be asked, the operator is told,
// and a second "Continue" makes a new study.
class TypedStudyId : public StudySafety, public ::testing::WithParamInterface<const char*> {
  protected:
    // Jane picked from a cut-short list; the archive's studies that it does
    // not show, in the archive's order.
    std::vector<Identity> PickJaneAndFindHiddenStudies() {
        std::vector<Identity> hidden;
        TSearchPage& p = Page();
        [&] { ASSERT_NO_FATAL_FAILURE(PickPatient(kJane.patientId)); }();
        const int shown = TOrvanePatientSelectorListView::StudyItemCount(p.ListView1);
        EXPECT_GT(shown, 0);
        EXPECT_LT(shown, 8) << "the archive's limit";
        EXPECT_FALSE(TOrvanePatientSelectorListView::IsStudyItem(p.ListView1->topLevelItem(0)));
        for (const Identity& s : studies_) {
            bool listed = false;
            for (int i = 0; i < p.ListView1->topLevelItemCount(); ++i)
                listed = listed || p.ListView1->topLevelItem(i)->text(0).toStdString() == s.studyId;
            if (!listed)
                hidden.push_back(s);
        }
        EXPECT_TRUE(p.ListView1->selectedItems().isEmpty());
        return hidden;
    }

    void TypeStudyId(const std::string& id) {
        TSearchPage& p = Page();
        p.SLEStudyID->setFocus();
        p.SLEStudyID->selectAll();
        Type(p.SLEStudyID, QString::fromStdString(id));
    }

    // The archive's studies of Jane: eight, of which a search shows three.
    const std::vector<Identity> studies_ = EightStudiesOfJane(40, "Referral");
};

TEST_P(TypedStudyId, IsLookedUpBeforeANewStudyIsMade) {
    ASSERT_NO_FATAL_FAILURE(Launch(GetParam(), studies_, {"--limit-find-results", "3"}));
    TSelectPatient& w = *window_;
    TSearchPage& p = Page();
    ASSERT_NO_FATAL_FAILURE(Search(QStringLiteral("Doe")));

    // A study the archive has, not shown: its pages go into it, and the Scan
    // page shows its description.
    std::vector<Identity> hidden = PickJaneAndFindHiddenStudies();
    ASSERT_GE(hidden.size(), 2u);
    const Identity existing = hidden[0];
    TypeStudyId(existing.studyId);
    ASSERT_NO_FATAL_FAILURE(PressContinue(p.Save));
    ASSERT_NE(w.Job, nullptr) << Messages();
    EXPECT_EQ(w.Scan->ScanLStudyDescriptionEdit->text().toStdString(), existing.description);
    EXPECT_EQ(w.Scan->ScanLStudyIdEdit->text().toStdString(), existing.studyId);
    ASSERT_NO_FATAL_FAILURE(ScanAndStore());

    // An ID the archive does not have: a new study, as always.
    hidden = PickJaneAndFindHiddenStudies();
    TypeStudyId("NEW-41");
    ASSERT_NO_FATAL_FAILURE(ContinueScanAndStore(p.Save));

    // The archive cannot be asked: the operator is told, no job begins, and
    // a second "Continue" makes a new study with the ID.
    hidden = PickJaneAndFindHiddenStudies();
    ASSERT_FALSE(hidden.empty());
    const Identity unchecked = hidden.back();
    TypeStudyId(unchecked.studyId);
    archive_.Stop();
    // The warning as the operator gets it: the real message box.
    TSelectPatient::SetJobMessageHook({});
    QString warning;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !warning.isEmpty())
            return;
        warning = box->text();
        EXPECT_NO_CLIPPED_TEXT(box);
        tbtest::GrabIfAsked(box, QStringLiteral("study-id-not-checked"));
        box->button(QMessageBox::Ok)->click();
    });
    closer.start(20);
    p.Save->click();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !warning.isEmpty(); }, 30000));
    closer.stop();
    WaitIdle();
    EXPECT_EQ(w.Job, nullptr);
    EXPECT_TRUE(warning.startsWith(QStringLiteral("The Study ID \"%1\" could not be checked")
                                       .arg(QString::fromStdString(unchecked.studyId))))
        << warning.toStdString();
    EXPECT_TRUE(warning.contains(QStringLiteral("Press \"Continue\" again to make a new study")))
        << warning.toStdString();
    EXPECT_EQ(w.PageControl1->ActivePage(), &p);
    EXPECT_TRUE(p.Save->isEnabled());
    TSelectPatient::SetJobMessageHook([this](QMessageBox::Icon, const QString& text) {
        messages_.push_back(text.toStdString());
    });
    ASSERT_TRUE(archive_.Restart()) << archive_.Log();
    ASSERT_NO_FATAL_FAILURE(ContinueScanAndStore(p.Save));
    EXPECT_TRUE(messages_.empty()) << Messages();

    const std::vector<Stored> ours = Ours(ReadBack(kJane.patientId, 8 + 3));
    ASSERT_EQ(ours.size(), 3u);
    const auto stored = [&](const std::string& studyId) -> const Stored* {
        for (const Stored& s : ours)
            if (s.id.studyId == studyId)
                return &s;
        ADD_FAILURE() << "nothing stored under Study ID " << studyId;
        return nullptr;
    };
    if (const Stored* s = stored(existing.studyId))
        ExpectSameIdentity(s->id, existing, "the study looked up");
    for (const std::string& id : {std::string("NEW-41"), unchecked.studyId}) {
        const Stored* s = stored(id);
        if (!s)
            continue;
        EXPECT_TRUE(std::none_of(studies_.begin(), studies_.end(),
                                 [&](const Identity& e) { return e.studyUid == s->id.studyUid; }))
            << id << ": a new study";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, TypedStudyId,
                         ::testing::Values("Query - PatientRoot", "Query - StudyRoot"),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "PatientRoot" : "StudyRoot");
                         });

// A patient typed in after another: nothing of the first reaches the
// second, and no birth date is stored that the operator did not set.
TEST_F(StudySafety, ATypedPatientInheritsNothingOfThePreviousOne) {
    ASSERT_NO_FATAL_FAILURE(Launch("Query - PatientRoot", {}));
    TSelectPatient& w = *window_;
    TAddPatientPage& a = *w.TabSheet2;
    w.PageControl1->SetActivePage(&a);
    QCoreApplication::processEvents();
    a.AEPatientName->setText(QStringLiteral("First^Typed"));
    a.AEPatientId->setText(QStringLiteral("TYPED-1"));
    a.ADTPickBirthDate->SetChecked(true);
    a.ADTPickBirthDate->SetDate(QDate(1961, 7, 4));
    a.ACBSex->setCurrentIndex(1);
    a.ALEStudyId->setText(QStringLiteral("T1"));
    a.ACBStudyDescription->setEditText(QStringLiteral("Referral"));
    a.ALERefPhysician->setText(QStringLiteral("Who^Doctor"));
    a.ALESeriesNumber->setText(QStringLiteral("3"));
    a.ALEOperatorname->setText(QStringLiteral("Operator^One"));
    ASSERT_NO_FATAL_FAILURE(ContinueScanAndStore(a.Button7));

    // The page is empty again but for the operator's name.
    w.PageControl1->SetActivePage(&a);
    QCoreApplication::processEvents();
    EXPECT_TRUE(a.AEPatientName->text().isEmpty());
    EXPECT_TRUE(a.AEPatientId->text().isEmpty());
    EXPECT_FALSE(a.ADTPickBirthDate->Checked());
    EXPECT_EQ(a.ACBSex->currentIndex(), 3);
    EXPECT_TRUE(a.ALEStudyId->text().isEmpty());
    EXPECT_TRUE(a.ACBStudyDescription->currentText().isEmpty());
    EXPECT_TRUE(a.ALERefPhysician->text().isEmpty());
    EXPECT_EQ(a.ALESeriesNumber->text(), "1");
    EXPECT_EQ(a.ALEOperatorname->text(), "Operator^One");

    a.AEPatientName->setText(QStringLiteral("Second^Typed"));
    a.AEPatientId->setText(QStringLiteral("TYPED-2"));
    a.ALEStudyId->setText(QStringLiteral("T2"));
    ASSERT_NO_FATAL_FAILURE(ContinueScanAndStore(a.Button7));

    const std::vector<Stored> first = ReadBack("TYPED-1", 1);
    ASSERT_EQ(first.size(), 1u);
    ExpectSameIdentity(first[0].id,
                       {"TYPED-1", "First^Typed", "19610704", "F", "", "T1", "Referral", ""},
                       "the first typed patient");
    EXPECT_EQ(first[0].seriesNumber, "3");
    const std::vector<Stored> second = ReadBack("TYPED-2", 1);
    ASSERT_EQ(second.size(), 1u);
    ExpectSameIdentity(second[0].id, {"TYPED-2", "Second^Typed", "", "", "", "T2", "", ""},
                       "the second typed patient");
    EXPECT_EQ(second[0].seriesNumber, "1");
    EXPECT_NE(second[0].id.studyUid, first[0].id.studyUid);
    EXPECT_TRUE(messages_.empty()) << Messages();
}

} // namespace
