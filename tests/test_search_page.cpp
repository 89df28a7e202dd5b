// CTest labels: search
// The search page end to end, as the operator works it: criteria typed and
// sent to a real worklist or archive, a patient and a study picked with the
// mouse, the fields filled and locked, "Continue" following the selection,
// the saved queries in the settings file, and a search that a peer cuts
// short.
#include "app/AddPatientPage.h"
#include "app/DestinationGrid.h"
#include "app/DicomOptionsForm.h"
#include "app/SearchCriteria.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "dicom/SupportFunctions.h"
#include "query/OrvanePatientSelectorListView.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Row = tbtest::GridRow;

// Builds the settings file text with CRLF line ends: a DicomOptions section with a fixed calling
// AET and timeout, saved queries and the appended star turned on, and current data turned off. The
// extra options go into the same section, ahead of the destination grid that WriteGrid writes
// last.
std::string SettingsFile(const std::vector<Row>& rows, const std::string& options = "") {
    std::ostringstream ini;
    ini << "[DicomOptions]\r\n";
    ini << "LECallingAET_Text=TALLOWBROOK\r\n";
    ini << "LETimeout_Text=10\r\n";
    ini << "DOCBUseCurrentData_Checked=FALSE\r\n";
    ini << "DOCBSaveQueries_Checked=TRUE\r\n";
    ini << "DOCBAppenStar_Checked=TRUE\r\n";
    ini << options;
    tbtest::WriteGrid(ini, rows);
    return ini.str();
}

Row Query(const std::string& name, int port, const std::string& aet, const std::string& type) {
    return {name, "127.0.0.1", std::to_string(port), aet, type};
}
// A storage destination, so the storage selector has an entry to pick.
const Row kArchive{"Archive", "127.0.0.1", "1", "ARCHIVE", "Storage"};

// Types as the keyboard does, one key press per character.
void Type(QWidget* target, const QString& text) {
    // Sends only key presses that carry the character as their text and no key code, so the widget
    // inserts exactly that character; no release follows.
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(target, &press);
    }
}

// Press and release of a key with no text, for keys that act rather than type, such as Return,
// Down or Backspace.
void Press(QWidget* target, Qt::Key key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// A click of the left button on a list's row, as the operator picks it.
void ClickRow(QAbstractItemView* view, int row) {
    const QModelIndex index = view->model()->index(row, 0);
    ASSERT_TRUE(index.isValid()) << "row " << row;
    // Scrolls first, so the row's rectangle lies inside the viewport; the assertion below stops
    // the test instead of sending a click that would miss the row.
    view->scrollTo(index);
    const QPoint at = view->visualRect(index).center();
    ASSERT_TRUE(view->viewport()->rect().contains(at));
    // The press reports the left button as held and the release reports no button held, as real
    // mouse events do.
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(
            type, QPointF(at), view->viewport()->mapToGlobal(QPointF(at)), Qt::LeftButton,
            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &event);
    }
}

std::string Utf8(const QString& text) {
    return text.toStdString();
}

// What the page shows and which fields take input.
struct PageState {
    std::vector<std::string> texts;
    std::vector<bool> enabled;
    bool operator==(const PageState&) const = default;
};

// Texts come first, in a fixed order: line edits, combo boxes, dates as ISO text with "+" when
// checked and "-" when not (for example "1980-01-01+"), then the patient labels. After them come
// the enabled flags of 18 widgets. The series number and the operator name add only their enabled
// state.
PageState Snapshot(const TSearchPage& p) {
    PageState s;
    for (const QLineEdit* edit : std::initializer_list<const QLineEdit*>{
             p.SEPName, p.SEPid, p.SLEStudyID, p.SEAccessNr, p.SEReqProcId, p.SESchedStatAET,
             p.SLERefPhysician})
        s.texts.push_back(Utf8(edit->text()));
    for (const QComboBox* box :
         {p.SCBSex, p.SCBModality, p.SCBStudyDescription, p.SCBSeriesDescription})
        s.texts.push_back(Utf8(box->currentText()));
    for (const TCheckedDatePicker* date :
         {p.SDTPickBirthDate, p.SDTPickStudyDate, p.SDTPickProcDate})
        s.texts.push_back(Utf8(date->Date().toString(Qt::ISODate)) + (date->Checked() ? "+" : "-"));
    for (const QLabel* label : {p.SLVisiblePatientLabel, p.SLVisiblePatientIdLabel,
                                p.SLVisibleBirthdateLabel, p.SLVisibleSexLabel})
        s.texts.push_back(Utf8(label->text()));
    for (const QWidget* w : std::initializer_list<const QWidget*>{
             p.SEPName, p.SEPid, p.SDTPickBirthDate, p.SCBSex, p.SEAccessNr, p.SDTPickStudyDate,
             p.SEReqProcId, p.SESchedStatAET, p.SDTPickProcDate, p.SCBModality, p.SLEStudyID,
             p.SCBStudyDescription, p.SLESeriesNumber, p.SCBSeriesDescription, p.SLERefPhysician,
             p.SLEOperatorName, p.ListView1, p.Save})
        s.enabled.push_back(w->isEnabled());
    return s;
}

// Writes one DICOM file from a text template; Fill replaces each {key} with its value. The UID
// root gets a suffix from the file name's hash modulo 100000, and ".1", ".2" and ".3" then give
// the instance, study and series UIDs. Birth date 19800512, sex F and "Ref^Doc" are the same in
// every file, and the tests expect them later.
std::string StudyFile(const std::string& dir, const std::string& name,
                      const std::string& patientName, const std::string& patientId,
                      const std::string& studyId, const std::string& date,
                      const std::string& accession, const std::string& description) {
    const std::string uid =
        "1.2.826.0.1.3680043.10.743.98." + std::to_string(std::hash<std::string>{}(name) % 100000);
    return tbtest::MakeDicomFile(dir, name,
                                 tbtest::Fill("(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
                                              "(0008,0018) UI [{uid}.1]\n"
                                              "(0008,0020) DA [{date}]\n"
                                              "(0008,0030) TM [101500]\n"
                                              "(0008,0050) SH [{acc}]\n"
                                              "(0008,0060) CS [OT]\n"
                                              "(0008,0090) PN [Ref^Doc]\n"
                                              "(0008,1030) LO [{desc}]\n"
                                              "(0010,0010) PN [{name}]\n"
                                              "(0010,0020) LO [{id}]\n"
                                              "(0010,0030) DA [19800512]\n"
                                              "(0010,0040) CS [F]\n"
                                              "(0020,000d) UI [{uid}.2]\n"
                                              "(0020,000e) UI [{uid}.3]\n"
                                              "(0020,0010) SH [{study}]\n"
                                              "(0020,0011) IS [1]\n"
                                              "(0020,0013) IS [1]\n",
                                              {{"uid", uid},
                                               {"date", date},
                                               {"acc", accession},
                                               {"desc", description},
                                               {"name", patientName},
                                               {"id", patientId},
                                               {"study", studyId}}));
}

class SearchPageTest : public ::testing::Test {
  protected:
    // Runs once for the suite. The static scanner configuration lives until the process ends, and
    // one application object serves every test.
    static void SetUpTestSuite() {
        static tbtest::NoScannerConfig scanner;
        tbtest::Application("test_search_page");
    }

    // Each test gets its own settings folder from dir_. Window and options messages go to
    // messages_, and search page messages go to searchMessages_, so a test can check each one
    // apart.
    void SetUp() override {
        SetSettingsApplicationFolder(QString::fromStdString(dir_.Path()));
        TSelectPatient::SetMessageHook(
            [this](const QString& text) { messages_.push_back(text.toStdString()); });
        TSelectPatient::SetSearchMessageHook(
            [this](const QString& text) { searchMessages_.push_back(text.toStdString()); });
        TDicomOptions::SetMessageHook(
            [this](const QString& text) { messages_.push_back(text.toStdString()); });
    }

    // The window is destroyed first, while the hooks and the settings folder are still in place.
    // The cursor check catches a search that set the busy pointer and never restored it.
    void TearDown() override {
        window_.reset();
        TSelectPatient::SetMessageHook({});
        TSelectPatient::SetSearchMessageHook({});
        TDicomOptions::SetMessageHook({});
        SetSettingsApplicationFolder({});
        EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "a busy pointer was left behind";
    }

    std::string SettingsPath() const { return dir_.File("Tallowbrook.ini"); }
    std::string ReadSettings() const { return tbtest::ReadBytes(SettingsPath()); }

    // Writes the settings before the window exists, so the new window reads them on construction.
    TSelectPatient& Start(const std::vector<Row>& rows, const std::string& options = "") {
        tbtest::WriteBytes(SettingsPath(), SettingsFile(rows, options));
        return Restart();
    }
    // The old window is destroyed before the new one is built, so only one window at a time works
    // with the settings file. Two passes of processEvents also handle events that the first pass
    // posted after show().
    TSelectPatient& Restart() {
        window_.reset();
        window_ = std::make_unique<TSelectPatient>();
        window_->show();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        return *window_;
    }

    TSearchPage& Page() { return *window_->TabSheet1; }
    TOrvanePatientSelectorListView& List() { return *window_->OrvanePatientSelectorListView1(); }

    // Types the name criterion and presses Enter in it, then waits for the
    // whole answer.
    void SearchFor(const QString& name) {
        // Focus first, so the key events land where a keyboard would send them.
        Page().SEPName->setFocus();
        Type(Page().SEPName, name);
        Press(Page().SEPName, Qt::Key_Return);
        // The busy pointer is set as soon as Enter is handled; checking it before waiting proves
        // the search started from this key press.
        EXPECT_NE(QApplication::overrideCursor(), nullptr) << "busy from the search on";
        WaitIdle();
    }
    // Waits up to 30 s until the pointer is restored and the model has stopped querying, then
    // processes events once more to deliver what the end of the search queued.
    void WaitIdle() {
        ASSERT_TRUE(tbtest::WaitUntil(
            [this] {
                return QApplication::overrideCursor() == nullptr && !List().Model()->IsQuerying();
            },
            30000));
        QCoreApplication::processEvents();
    }
    // Finds a displayed row by patient ID, so the tests do not depend on the order the peer
    // answers in; -1 when no row has that ID.
    int RowOf(const std::string& id) {
        for (int i = 0; i < List().Model()->DisplayedCount(); ++i)
            if (List().Model()->RowAt(i)->fPatientData.ID_0010_0020 == id)
                return i;
        return -1;
    }

    // dir_ is declared before window_, so on destruction the window goes first, while its settings
    // folder still exists.
    tbtest::TempDir dir_;
    std::unique_ptr<TSelectPatient> window_;
    std::vector<std::string> messages_;
    std::vector<std::string> searchMessages_;
};

// ---- Start-up and the query source --------------------------------------------------

TEST_F(SearchPageTest, StartsClearedAndASwitchOfTheQuerySourceClearsAgain) {
    // Two query destinations with different models, and two storage destinations, so each selector
    // has a second entry to switch to.
    TSelectPatient& w = Start({Query("First", 104, "FIRST", "Query - PatientRoot"),
                               Query("Second", 105, "SECOND", "Query - StudyRoot"),
                               kArchive,
                               {"Second archive", "127.0.0.1", "2", "SECOND", "Storage"}});
    TSearchPage& p = Page();
    EXPECT_EQ(p.SLVisiblePatientLabel->text(), "");
    EXPECT_FALSE(p.SLEStudyID->isEnabled());
    EXPECT_FALSE(p.SLERefPhysician->isEnabled());
    EXPECT_FALSE(p.Save->isEnabled()) << "\"Continue\"";
    EXPECT_FALSE(p.ListView1->isEnabled());
    EXPECT_FALSE(p.SLPatientId->isEnabled());
    EXPECT_TRUE(p.SEPName->isEnabled());
    EXPECT_EQ(p.SLEOperatorName->text(), GetCurrentUserName());
    EXPECT_EQ(w.TabSheet2->ALEOperatorname->text(), GetCurrentUserName());
    EXPECT_FALSE(p.SLEOperatorName->text().isEmpty());
    // The expected text uses the sex box's own spelling.
    EXPECT_EQ(p.SCBSex->currentText(), "Unkown");
    EXPECT_EQ(p.SCBModality->currentIndex(), -1);
    EXPECT_FALSE(p.SDTPickProcDate->Checked()) << "the current date is no worklist criterion";
    // Right after start the lock state must equal the one Clear gives.
    EXPECT_EQ(w.SearchLocks(), ClearedLocks());
    tbtest::GrabIfAsked(&w, QStringLiteral("search-start"));

    // The operator types, then picks the other source with the keyboard.
    p.SEPName->setFocus();
    Type(p.SEPName, QStringLiteral("Doe"));
    p.SLEOperatorName->setText(QStringLiteral("Someone"));
    // The first entry must be current for a single Down to reach the second one.
    ASSERT_EQ(p.CBQueryDestinations->currentText(), "First");
    Press(p.CBQueryDestinations, Qt::Key_Down);
    EXPECT_EQ(p.CBQueryDestinations->currentText(), "Second");
    // The switch points the list at the second AET and its model, clears the typed name and puts
    // back the current user as operator.
    EXPECT_EQ(List().PacsAET(), "SECOND");
    EXPECT_EQ(List().InformationModel(), INFORMATION_MODEL_STUDY_ROOT);
    EXPECT_EQ(p.SEPName->text(), "");
    EXPECT_EQ(p.SLEOperatorName->text(), GetCurrentUserName());

    // A description typed into the selector and Enter pick it as well, and
    // start no search.
    p.SEPName->setText(QStringLiteral("Roe"));
    QLineEdit* typed = p.CBQueryDestinations->lineEdit();
    typed->setFocus();
    typed->selectAll();
    Type(typed, QStringLiteral("first"));
    // "first" matches the entry "First" without regard to case. Enter in the selector only picks
    // the source: the busy pointer stays unset, so no search ran.
    Press(typed, Qt::Key_Return);
    EXPECT_EQ(List().PacsAET(), "FIRST");
    EXPECT_EQ(p.CBQueryDestinations->currentText(), "First");
    EXPECT_EQ(p.SEPName->text(), "");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "no search started";

    // The storage selector the same way: the hidden fields follow.
    Press(p.CBStorageDestinations, Qt::Key_Down);
    EXPECT_EQ(p.CBStorageDestinations->currentText(), "Second archive");
    // The storage choice shows only through the options form's storage AET field, which the test
    // reads directly.
    EXPECT_EQ(w.DicomOptionsForm()->LEStorageAET->text(), "SECOND");
    typed = p.CBStorageDestinations->lineEdit();
    typed->selectAll();
    Type(typed, QStringLiteral("Archive"));
    Press(typed, Qt::Key_Return);
    EXPECT_EQ(w.DicomOptionsForm()->LEStorageAET->text(), "ARCHIVE");
    EXPECT_TRUE(messages_.empty());
}

// Renaming the destinations in use keeps them in use without a word;
// removing the one in use says which one stands in for it.
TEST_F(SearchPageTest, ARenamedDestinationStaysInUseAndOnlyARemovedOneIsReported) {
    TSelectPatient& w = Start({Query("Archive query", 104, "FIRST", "Query - PatientRoot"),
                               Query("Other query", 105, "OTHER", "Query - StudyRoot"), kArchive});
    ASSERT_TRUE(messages_.empty());
    TDicomOptions& d = *w.DicomOptionsForm();
    // The timer fires on the next pass of the event loop. If DeviceSettings1Click runs the dialog
    // modally, that pass is inside the dialog; otherwise it is the processEvents below. The edit
    // is captured by value, because this lambda returns before the timer fires.
    const auto inTheDialog = [&](std::function<void()> edit) {
        QTimer::singleShot(0, &d, [&d, edit] {
            edit();
            d.DOBSave->click();
            // Closes only if saving did not already hide the dialog, so the call to
            // DeviceSettings1Click returns either way.
            if (d.isVisible())
                d.DOBClose->click();
        });
        w.DeviceSettings1Click();
        QCoreApplication::processEvents();
    };
    // Rows 1 and 3 are the destinations in use, as the checks below show: the first query
    // destination and the archive.
    inTheDialog([&d] {
        d.StringGrid1->SetRow(1);
        d.LEDescription->setText(QStringLiteral("Renamed query"));
        d.StringGrid1->SetRow(3);
        d.LEDescription->setText(QStringLiteral("Renamed archive"));
    });
    // The streamed message is evaluated only when the expectation fails, that is, when messages_
    // is not empty, so front() has an element to read.
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    EXPECT_EQ(Page().CBQueryDestinations->currentText(), "Renamed query");
    // A rename changes only the description; the list still queries the same AET.
    EXPECT_EQ(List().PacsAET(), "FIRST");
    EXPECT_EQ(Page().CBStorageDestinations->currentText(), "Renamed archive");

    // The destination in use goes: the other one takes its place, and says so.
    inTheDialog([&d] {
        d.StringGrid1->SetRow(1);
        d.BRemoveDestination->click();
    });
    // The remaining query destination takes the removed one's place, and exactly one message names
    // the removed one by its new description, in quotes.
    EXPECT_EQ(List().PacsAET(), "OTHER");
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_.front().find("\"Renamed query\""), std::string::npos) << messages_.front();
}

// ---- The worklist ---------------------------------------------------------------------

TEST_F(SearchPageTest, AWorklistEntryFillsAndLocksItsFieldsTheSameOnEachRun) {
    // Two worklist items. The values checked after the pick (ID "W1", "RP1", "SCANNER", the 1980
    // birth date and the 2024-03-01 procedure date) are what WorklistItem builds for item 1.
    auto peer = tbtest::DcmtkPeer::StartWlmScp(
        "WLM", {tbtest::WorklistItem("ISO_IR 100", "Doe^Jane", "1", "A1"),
                tbtest::WorklistItem("ISO_IR 100", "Roe^Ann", "2", "A2")});
    ASSERT_TRUE(peer);
    TSelectPatient& w = Start({Query("Worklist", peer->Port(), "WLM", "Query - MWL"), kArchive},
                              "DOCBUseSPSStartDate_Checked=TRUE\r\n");
    TSearchPage& p = Page();
    EXPECT_FALSE(p.ListView1->isVisible()) << "no study list for a worklist";

    // Each announcement of a selection records a snapshot, so the test can see whether handling it
    // a second time changes anything.
    std::vector<PageState> runs;
    QObject::connect(&List(), &TOrvanePatientSelectorListView::OnPatientSelected,
                     [&](TPatientData&) { runs.push_back(Snapshot(p)); });

    SearchFor(QStringLiteral("Doe"));
    // The appended star makes "Doe" a prefix match, so only Jane is found.
    ASSERT_EQ(List().Model()->DisplayedCount(), 1) << peer->Log();
    EXPECT_FALSE(p.LNoData->isVisible());
    EXPECT_FALSE(p.Save->isEnabled());
    ClickRow(&List(), 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(List().SelectedItem(), 0);
    // The selection is handled at least twice, and every snapshot must equal the first, so a
    // repeated selection changes nothing.
    ASSERT_GE(runs.size(), 2u) << "the selection is announced twice";
    for (const PageState& run : runs)
        EXPECT_EQ(run, runs.front()) << "every run leaves the same state";

    const TPatientData& d = List().Model()->RowAt(0)->fPatientData;
    EXPECT_EQ(p.SEPName->text(), d.UTF8DisplayName);
    EXPECT_EQ(w.SelectedPatientName, d.UTF8DisplayName);
    EXPECT_EQ(p.SLVisiblePatientLabel->text(), d.UTF8DisplayName);
    EXPECT_EQ(p.SEPid->text(), "W1");
    EXPECT_EQ(p.SLVisiblePatientIdLabel->text(), "W1");
    EXPECT_EQ(p.SLVisibleBirthdateLabel->text(), "01-01-1980");
    EXPECT_EQ(p.SLVisibleSexLabel->text(), "F");
    EXPECT_EQ(p.SCBSex->currentText(), "Female");
    EXPECT_EQ(p.SDTPickBirthDate->Date(), QDate(1980, 1, 1));
    EXPECT_TRUE(p.SDTPickBirthDate->Checked());
    EXPECT_EQ(p.SEAccessNr->text(), "A1");
    EXPECT_EQ(p.SEReqProcId->text(), "RP1");
    EXPECT_EQ(p.SESchedStatAET->text(), "SCANNER");
    EXPECT_EQ(p.SCBModality->currentText(), "OT");
    EXPECT_EQ(p.SDTPickProcDate->Date(), QDate(2024, 3, 1));
    EXPECT_TRUE(p.SDTPickProcDate->Checked());
    EXPECT_EQ(p.SDTPickStudyDate->Date(), QDate(2024, 3, 1)) << "the SPS start date";
    // The series description takes the box's first item, or "Scan" when the box is empty.
    if (p.SCBSeriesDescription->count() > 0)
        EXPECT_EQ(p.SCBSeriesDescription->currentText(), p.SCBSeriesDescription->itemText(0));
    else
        EXPECT_EQ(p.SCBSeriesDescription->currentText(), "Scan");
    // The patient and what the worklist filled are locked.
    for (QWidget* locked : std::initializer_list<QWidget*>{
             p.SEPName, p.SEPid, p.SCBSex, p.SDTPickBirthDate, p.SEAccessNr, p.SEReqProcId,
             p.SESchedStatAET, p.SCBModality, p.SDTPickProcDate})
        EXPECT_FALSE(locked->isEnabled()) << Utf8(locked->objectName());
    // Fields the worklist does not fill stay open for the operator.
    for (QWidget* free : std::initializer_list<QWidget*>{
             p.SLEStudyID, p.SCBStudyDescription, p.SLESeriesNumber, p.SCBSeriesDescription,
             p.SLERefPhysician, p.SDTPickStudyDate, p.SLEOperatorName})
        EXPECT_TRUE(free->isEnabled()) << Utf8(free->objectName());
    EXPECT_TRUE(p.SLPatientId->isEnabled());
    // The worklist gave no study ID: "Continue" waits for one.
    EXPECT_FALSE(p.Save->isEnabled());
    // Typing a study ID is enough to enable "Continue".
    p.SLEStudyID->setFocus();
    Type(p.SLEStudyID, QStringLiteral("S77"));
    EXPECT_TRUE(p.Save->isEnabled());

    // What reached the worklist: the name with its star, the worklist keys.
    const auto requests = peer->RequestFiles();
    ASSERT_EQ(requests.size(), 1u);
    const std::string request = tbtest::ReadBytes(requests.back());
    EXPECT_NE(request.find("Doe*"), std::string::npos) << request;
    EXPECT_NE(request.find("(0040,0100)"), std::string::npos) << request;
    // The procedure date was unchecked when the search was sent, so no date went out even though
    // the pick later filled 2024-03-01.
    EXPECT_EQ(request.find("20240301"), std::string::npos) << "no SPS date asked" << request;

    // A second search ends the pick first: the values it put into the
    // criteria are one patient's, not what the operator searches for, so
    // they are not sent; no row is selected and "Continue" is off.
    Press(p.SEReqProcId, Qt::Key_Return);
    WaitIdle();
    EXPECT_EQ(List().SelectedItem(), -1);
    EXPECT_FALSE(p.Save->isEnabled());
    EXPECT_TRUE(p.SEReqProcId->isEnabled());
    EXPECT_TRUE(p.SEPid->text().isEmpty());
    const auto again = peer->RequestFiles();
    ASSERT_EQ(again.size(), 2u);
    const std::string second = tbtest::ReadBytes(again.back());
    EXPECT_EQ(second.find("20240301"), std::string::npos) << second;
    EXPECT_EQ(second.find("W1"), std::string::npos) << second;
    // With the picked patient's values gone from the criteria, the query has no name and both
    // items come back.
    EXPECT_EQ(List().Model()->DisplayedCount(), 2);
    tbtest::GrabIfAsked(&w, QStringLiteral("search-worklist"));

    // Clear unlocks every criterion and locks the study fields again.
    p.SBClear->click();
    EXPECT_EQ(w.SearchLocks(), ClearedLocks());
    EXPECT_EQ(p.SEPName->text(), "");
    EXPECT_TRUE(p.SEReqProcId->isEnabled());
    EXPECT_FALSE(p.SLEStudyID->isEnabled());
    EXPECT_EQ(List().Model()->rowCount(), 0);
}

TEST_F(SearchPageTest, ACyrillicNameFindsOnlyItsPatientInAUtf8Worklist) {
    // The UTF-8 bytes of the Cyrillic surname given in the trailing comment.
    const std::string cyrillic = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2"; // Иванов
    // All three items use the UTF-8 character set. Only the first has the Cyrillic surname, so a
    // correct match returns exactly one row.
    auto peer = tbtest::DcmtkPeer::StartWlmScp(
        "WLM",
        {tbtest::WorklistItem("ISO_IR 192", cyrillic + "^Ivan", "1", "A1"),
         tbtest::WorklistItem("ISO_IR 192", "Doe^Jane", "2", "A2"),
         tbtest::WorklistItem("ISO_IR 192", "Iv^Anna", "3", "A3")},
        {"-csk"});
    ASSERT_TRUE(peer);
    Start({Query("Worklist", peer->Port(), "WLM", "Query - MWL"), kArchive});
    SearchFor(QString::fromUtf8(cyrillic.c_str()));
    ASSERT_EQ(List().Model()->DisplayedCount(), 1) << peer->Log();
    ClickRow(&List(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(Page().SEPid->text(), "W1");
    EXPECT_TRUE(Page().SEPName->text().startsWith(QString::fromUtf8(cyrillic.c_str())))
        << Utf8(Page().SEPName->text());
    const auto requests = peer->RequestFiles();
    ASSERT_EQ(requests.size(), 1u);
    const std::string request = tbtest::ReadBytes(requests.back());
    // The request must declare the UTF-8 character set and carry the name in its raw bytes with
    // the appended star.
    EXPECT_NE(request.find("ISO_IR 192"), std::string::npos) << request;
    EXPECT_NE(request.find(cyrillic + "*"), std::string::npos) << request;
}

// ---- The archive, in both of its models ------------------------------------------------

class ArchiveSearch : public SearchPageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ArchiveSearch, APatientAndAStudyPickedFillTheStudyFieldsAndFreeContinue) {
    tbtest::TempDir files;
    // Two studies for patient P1 and one for P2; the patient list shows one row per patient, so
    // two rows are expected.
    auto archive = tbtest::DcmtkPeer::StartQrScp(
        "ARCHIVE",
        {StudyFile(files.Path(), "a.dcm", "Doe^Jane", "P1", "S1", "20240301", "ACC1", "Chest"),
         StudyFile(files.Path(), "b.dcm", "Doe^Jane", "P1", "S2", "20240302", "ACC2", "Knee"),
         StudyFile(files.Path(), "c.dcm", "Roe^Ann", "P2", "S3", "20240303", "ACC3", "Hand")});
    ASSERT_TRUE(archive);
    TSelectPatient& w =
        Start({Query("Archive query", archive->Port(), "ARCHIVE", GetParam()), kArchive});
    TSearchPage& p = Page();
    EXPECT_TRUE(p.ListView1->isVisible());

    // An empty name still gets the appended star, which matches every patient.
    SearchFor(QString());
    ASSERT_EQ(List().Model()->DisplayedCount(), 2) << archive->Log();
    const int jane = RowOf("P1");
    ASSERT_GE(jane, 0);
    // Picking a patient starts a study query; the wait lasts until both of Jane's studies are in
    // the study list.
    ClickRow(&List(), jane);
    ASSERT_TRUE(tbtest::WaitUntil(
        [&] { return !List().Model()->IsQuerying() && p.ListView1->topLevelItemCount() == 2; },
        30000))
        << archive->Log();
    EXPECT_EQ(p.SEPid->text(), "P1");
    // The file's birth date 19800512 shows as "05-12-1980": month, day, year.
    EXPECT_EQ(p.SLVisibleBirthdateLabel->text(), "05-12-1980");
    EXPECT_FALSE(p.SEPName->isEnabled());
    EXPECT_TRUE(p.SEAccessNr->isEnabled()) << "outside the worklist the accession stays free";
    EXPECT_TRUE(p.SDTPickStudyDate->Checked());
    // Before a study is picked, the study date is checked and set to today.
    EXPECT_EQ(p.SDTPickStudyDate->Date(), QDate::currentDate());
    EXPECT_TRUE(p.ListView1->isEnabled());
    EXPECT_FALSE(p.Save->isEnabled()) << "no study ID yet";

    // Finds the study by its ID in column 0, as its place in the list is not fixed.
    int knee = -1;
    for (int i = 0; i < p.ListView1->topLevelItemCount(); ++i)
        if (p.ListView1->topLevelItem(i)->text(0) == "S2")
            knee = i;
    ASSERT_GE(knee, 0);
    ClickRow(p.ListView1, knee);
    EXPECT_EQ(p.SLEStudyID->text(), "S2");
    EXPECT_EQ(p.SCBStudyDescription->currentText(), "Knee");
    EXPECT_EQ(p.SDTPickStudyDate->Date(), QDate(2024, 3, 2));
    EXPECT_TRUE(p.SDTPickStudyDate->Checked());
    EXPECT_EQ(p.SEAccessNr->text(), "ACC2");
    // The referring physician comes from the study level answer kept for this study.
    EXPECT_EQ(p.SLERefPhysician->text(), "Ref^Doc") << "from the cached study";
    for (QWidget* locked :
         std::initializer_list<QWidget*>{p.SLEStudyID, p.SEAccessNr, p.SDTPickStudyDate,
                                         p.SCBStudyDescription, p.SLERefPhysician})
        EXPECT_FALSE(locked->isEnabled()) << Utf8(locked->objectName());
    EXPECT_TRUE(p.SLESeriesNumber->isEnabled());
    EXPECT_TRUE(p.Save->isEnabled());
    tbtest::GrabIfAsked(&w, QStringLiteral("search-study-%1").arg(GetParam()).replace(' ', '_'));

    // A sort leaves no row selected, so "Continue" has no patient to read.
    QHeaderView* header = List().header();
    const QPoint at(header->sectionViewportPosition(0) + header->sectionSize(0) / 2,
                    header->height() / 2);
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(
            type, QPointF(at), header->viewport()->mapToGlobal(QPointF(at)), Qt::LeftButton,
            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(header->viewport(), &event);
    }
    EXPECT_EQ(List().SelectedItem(), -1);
    EXPECT_FALSE(p.Save->isEnabled());
}

// The models are also used for the test names, picked by index.
INSTANTIATE_TEST_SUITE_P(Models, ArchiveSearch,
                         ::testing::Values("Query - PatientRoot", "Query - StudyRoot"),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "PatientRoot" : "StudyRoot");
                         });

// ---- Completion ---------------------------------------------------------------------------

// The description boxes complete the operator's typing, leave a Backspace
// alone, and complete a choice from the list too.
TEST_F(SearchPageTest, DescriptionBoxesCompleteTypingAndChoices) {
    TSelectPatient& w = Start({Query("Somewhere", 104, "SOMEWHERE", "Query - PatientRoot")});
    // The add page's study description box is used here; this destination needs no peer, as
    // nothing is searched.
    QComboBox* box = w.TabSheet2->ACBStudyDescription;
    box->clear();
    box->addItems({"Abdomen", "CT abdomen", "CT"});
    box->setCurrentIndex(-1);
    box->setEditText(QString());
    QLineEdit* edit = box->lineEdit();
    edit->setFocus();
    // "ab" completes to the first item that starts with it regardless of case; the completion is
    // selected, so further typing replaces it.
    Type(edit, QStringLiteral("ab"));
    EXPECT_EQ(edit->text(), "Abdomen");
    EXPECT_EQ(edit->selectedText(), "domen");
    // The typed part now shows in the item's own case.
    Press(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->text(), "Ab");
    Type(edit, QStringLiteral("d"));
    EXPECT_EQ(edit->text(), "Abdomen");
    EXPECT_EQ(edit->selectedText(), "omen");
    // "CT" chosen from the list begins the higher "CT abdomen".
    box->setCurrentIndex(1);
    Press(box, Qt::Key_Down);
    EXPECT_EQ(box->currentText(), "CT abdomen");
    EXPECT_EQ(edit->selectedText(), " abdomen");
}

// ---- A search cut short -----------------------------------------------------------------

TEST_F(SearchPageTest, ASearchCutShortShowsItsRowsAndSaysTheListIsIncomplete) {
    // The peer sends three matches and then aborts the association instead of ending the search
    // with a final status.
    tbtest::TestPeerConfig config;
    for (int i = 1; i <= 3; ++i)
        config.findResponses.push_back(tbtest::Fill(
            "(0010,0010) PN [Cut^{n}]\n(0010,0020) LO [C{n}]\n", {{"n", std::to_string(i)}}));
    config.findAbortAfterMatches = true;
    tbtest::TestPeer peer(config);
    TSelectPatient& w =
        Start({Query("Cut", peer.Port(), "TESTPEER", "Query - PatientRoot"), kArchive});
    SearchFor(QStringLiteral("Cut"));
    TPatientSelectorModel& model = *List().Model();
    ASSERT_EQ(model.DisplayedCount(), 3);
    // Three patient rows plus one explanation line below them.
    ASSERT_EQ(model.rowCount(), 4) << "the rows and one line below them";
    const QString line = model.data(model.index(3, 0)).toString();
    EXPECT_TRUE(line.startsWith("The list is incomplete")) << Utf8(line);
    EXPECT_TRUE(line.contains("aborted the association")) << Utf8(line);
    // The line cannot be selected, so it can never stand for a patient.
    EXPECT_FALSE(model.flags(model.index(3, 0)) & Qt::ItemIsSelectable);
    EXPECT_FALSE(Page().LNoData->isVisible());
    // The line is not a row: picking it selects nothing.
    ClickRow(&List(), 3);
    EXPECT_EQ(List().SelectedItem(), -1);
    EXPECT_FALSE(Page().Save->isEnabled());
    ClickRow(&List(), 2);
    EXPECT_EQ(List().SelectedItem(), 2);
    EXPECT_EQ(Page().SEPid->text(), "C3");
    tbtest::GrabIfAsked(&w, QStringLiteral("search-incomplete"));
}

TEST_F(SearchPageTest, NoMatchSaysSo) {
    // A peer with no configured responses answers the search with no matches.
    tbtest::TestPeer peer;
    Start({Query("Empty", peer.Port(), "TESTPEER", "Query - PatientRoot"), kArchive});
    SearchFor(QStringLiteral("Nobody"));
    EXPECT_TRUE(Page().LNoData->isVisible());
    EXPECT_EQ(Page().LNoData->text(), "No matching results found");
    // The identifier as the peer got it.
    const auto identifiers = peer.FindIdentifiers();
    ASSERT_EQ(identifiers.size(), 1u);
    // Reads the patient name the peer received, showing that the star was appended before sending.
    OFString name;
    ASSERT_TRUE(identifiers[0]->findAndGetOFString(DCM_PatientName, name).good());
    EXPECT_EQ(std::string(name.c_str()), "Nobody*");
}

// A failed search is told apart from an empty one: never "No matching
// results found", and a first line that says the search failed and why.
struct FailedSearchCase {
    const char* label;
    // Returns the port for the destination. It may create a peer and store it in the argument, so
    // the peer stays alive for the whole test.
    std::function<int(std::unique_ptr<tbtest::TestPeer>&)> destination;
    const char* firstLine;
};

// Lets gtest print a case by its label rather than its raw bytes.
void PrintTo(const FailedSearchCase& c, std::ostream* os) {
    *os << c.label;
}

class FailedSearch : public SearchPageTest,
                     public ::testing::WithParamInterface<FailedSearchCase> {};

TEST_P(FailedSearch, SaysSoAndNeverNoMatch) {
    const FailedSearchCase& c = GetParam();
    std::unique_ptr<tbtest::TestPeer> peer;
    // The peer is created, when the case needs one, before the settings are written with its port.
    Start({Query("Archive", c.destination(peer), "TESTPEER", "Query - PatientRoot"), kArchive});
    SearchFor(QStringLiteral("Doe"));
    EXPECT_FALSE(Page().LNoData->isVisible()) << "a failure is no sign the patient is not there";
    const QAbstractItemModel& m = *List().model();
    // At least two rows: the first says the search failed, and the rest give the detail.
    ASSERT_GE(m.rowCount(), 2);
    const QString first = m.index(0, 0).data().toString();
    EXPECT_TRUE(first.startsWith(QString::fromLatin1(c.firstLine))) << Utf8(first);
    // Every line is readable in full: the column spans the list and wraps.
    EXPECT_EQ(List().columnWidth(0), List().viewport()->width());
    EXPECT_TRUE(List().wordWrap());
    // A line longer than the list takes as many lines as it needs.
    QCoreApplication::processEvents();
    // The row must be tall enough for every wrapped line. For example, a text 900 pixels wide in a
    // 400 pixel viewport needs 900 / 400 + 1 = 3 lines, so the row must be at least three line
    // heights tall.
    const int lineHeight = List().fontMetrics().height();
    const int needed = List().fontMetrics().horizontalAdvance(first);
    const int rowHeight = List().visualRect(m.index(0, 0)).height();
    EXPECT_GE(rowHeight, lineHeight * (needed / List().viewport()->width() + 1))
        << Utf8(first) << " in " << List().viewport()->width() << " pixels";
    EXPECT_FALSE(Page().Save->isEnabled());
    // Checks that no shown page has text cut off by its widget.
    EXPECT_TRUE(tbtest::NoClippedText(window_.get(), tbtest::Pages::ShownOnly));
    tbtest::GrabIfAsked(window_.get(), QStringLiteral("search-failed-%1").arg(c.label));
}

// One case with nothing listening on a free port, and one with a peer that ends the search with a
// failure status; each expects its own first line.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedSearch,
    ::testing::Values(FailedSearchCase{"nobody listening",
                                       [](auto&) { return tbtest::FreeLoopbackPort(); },
                                       "The search failed. The archive did not answer: "},
                      FailedSearchCase{"failure status",
                                       [](std::unique_ptr<tbtest::TestPeer>& peer) {
                                           tbtest::TestPeerConfig config;
                                           config.findFinalStatus = 0xC000;
                                           peer = std::make_unique<tbtest::TestPeer>(config);
                                           return peer->Port();
                                       },
                                       "The search failed. The archive refused it: "}),
    [](const auto& info) { return std::string(info.index == 0 ? "Refused" : "Status"); });

// ---- What a pick leaves behind ----------------------------------------------------------

// The page after a pick of patient B is the same whether or not another
// patient (and one of its studies) was picked before: every field a pick
// fills comes from B, or is empty.
std::string PickModelName(size_t index) {
    const char* const names[] = {"PatientRoot", "StudyRoot", "Worklist"};
    return names[index];
}

class PickAfterPick : public SearchPageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PickAfterPick, EveryFieldComesFromTheLastPickOnly) {
    const std::string model = GetParam();
    // The worklist path uses the worklist SCP and IDs W1 and W2; the archive path uses the Q/R SCP
    // and P1 and P2.
    const bool worklist = model == "Query - MWL";
    tbtest::TempDir files;
    std::unique_ptr<tbtest::DcmtkPeer> peer;
    std::string aet;
    std::string a, b;
    if (worklist) {
        aet = "WLM";
        a = "W1";
        b = "W2";
        // Patient B has no accession number, so any accession left from A would show in B's
        // snapshot.
        peer = tbtest::DcmtkPeer::StartWlmScp(
            aet, {tbtest::WorklistItem("ISO_IR 100", "Doe^Jane", "1", "ACC-A"),
                  tbtest::WorklistItem("ISO_IR 100", "Roe^Ann", "2", "")});
    } else {
        aet = "ARCHIVE";
        a = "P1";
        b = "P2";
        // B's study has no accession number and no description, so any value left from A's study
        // would show.
        peer = tbtest::DcmtkPeer::StartQrScp(
            aet,
            {StudyFile(files.Path(), "a.dcm", "Doe^Jane", "P1", "S1", "20240301", "ACC1", "Chest"),
             StudyFile(files.Path(), "b.dcm", "Roe^Ann", "P2", "S3", "20240303", "", "")});
    }
    ASSERT_TRUE(peer);
    const Row query = Query("Query", peer->Port(), aet, model);

    // B alone, in a window that picked nothing before.
    Start({query, kArchive}, "DOCBUseSPSStartDate_Checked=TRUE\r\n");
    SearchFor(QString());
    ASSERT_GE(RowOf(b), 0) << peer->Log();
    ClickRow(&List(), RowOf(b));
    WaitIdle();
    // The page after picking B with nothing picked before; the second run must match it field for
    // field.
    const PageState alone = Snapshot(Page());

    // A and one of its studies first, then B.
    Restart();
    SearchFor(QString());
    ClickRow(&List(), RowOf(a));
    WaitIdle();
    // For archive models, A's study is picked too, so the study fields are filled before B is
    // picked.
    if (!worklist) {
        ASSERT_GE(Page().ListView1->topLevelItemCount(), 1);
        ClickRow(Page().ListView1, 0);
        ASSERT_EQ(Utf8(Page().SCBStudyDescription->currentText()), "Chest");
    }
    // A value typed into a field the pick fills must also be gone after the next pick.
    Page().SLERefPhysician->setText(QStringLiteral("Typed^Doctor"));
    ClickRow(&List(), RowOf(b));
    WaitIdle();
    EXPECT_EQ(Snapshot(Page()), alone);
    EXPECT_TRUE(Page().SCBStudyDescription->currentText().isEmpty());
    EXPECT_TRUE(Page().SLERefPhysician->text().isEmpty());
    EXPECT_TRUE(Page().SLEStudyID->text().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Models, PickAfterPick,
                         ::testing::Values("Query - PatientRoot", "Query - StudyRoot",
                                           "Query - MWL"),
                         [](const auto& info) { return PickModelName(info.index); });

// "Search" ends the pick at once: the fields the pick filled are empty and
// free, and "Continue" is off before the answer comes; criteria the
// operator typed stay.
TEST_F(SearchPageTest, SearchEndsThePickBeforeTheAnswerComes) {
    tbtest::TempDir files;
    auto archive = tbtest::DcmtkPeer::StartQrScp(
        "ARCHIVE",
        {StudyFile(files.Path(), "a.dcm", "Doe^Jane", "P1", "S1", "20240301", "ACC1", "Chest")});
    ASSERT_TRUE(archive);
    Start({Query("Archive query", archive->Port(), "ARCHIVE", "Query - PatientRoot"), kArchive});
    TSearchPage& p = Page();
    // The state before any pick, which "Search" must give back.
    const PageState cleared = Snapshot(p);
    SearchFor(QString());
    ClickRow(&List(), RowOf("P1"));
    WaitIdle();
    ClickRow(p.ListView1, 0);
    ASSERT_TRUE(p.Save->isEnabled());
    ASSERT_EQ(Utf8(p.SEAccessNr->text()), "ACC1");

    // The checks run right after the click, before the answer is in, so they show what the click
    // itself did.
    p.SBSearch->click();
    EXPECT_FALSE(p.Save->isEnabled());
    EXPECT_EQ(Snapshot(p), cleared) << "as after \"Clear\", before the answer";
    EXPECT_EQ(List().SelectedItem(), -1);
    WaitIdle();
    EXPECT_FALSE(p.Save->isEnabled());
    EXPECT_GE(RowOf("P1"), 0);

    // A typed criterion is the operator's: it stays.
    p.SEAccessNr->setText(QStringLiteral("ACC1"));
    p.SBSearch->click();
    EXPECT_EQ(Utf8(p.SEAccessNr->text()), "ACC1");
    // Waits for this search to end, so TearDown finds no busy pointer.
    WaitIdle();
}

// Names and IDs that would read alike are shown with what hides in them.
TEST_F(SearchPageTest, HiddenCharactersInANameOrIdAreShown) {
    tbtest::TestPeerConfig config;
    // The first ID begins with a character the list is expected to show as "<U+202E>", and the
    // second name mixes letters of two scripts.
    config.findResponses = {
        "(0008,0005) CS [ISO_IR 192]\n(0010,0010) PN [Doe^Jane]\n(0010,0020) LO "
        "[\xE2\x80\xAE"
        "1001-TAP]\n",
        "(0008,0005) CS [ISO_IR 192]\n(0010,0010) PN [D\xD0\xBE"
        "e^Jane]\n(0010,0020) LO [PAT-1001]\n"};
    tbtest::TestPeer peer(config);
    Start({Query("Archive", peer.Port(), "TESTPEER", "Query - PatientRoot"), kArchive});
    SearchFor(QString());
    ASSERT_EQ(List().Model()->DisplayedCount(), 2);
    const QAbstractItemModel& m = *List().model();
    // Column 1 shows the ID with the hidden character spelled out, and column 0 marks the mixed
    // name.
    EXPECT_EQ(Utf8(m.index(0, 1).data().toString()), "<U+202E>1001-TAP");
    EXPECT_EQ(Utf8(m.index(1, 0).data().toString()), "D\xD0\xBE"
                                                     "e^Jane <mixed scripts>");
    ClickRow(&List(), 0);
    WaitIdle();
    EXPECT_EQ(Utf8(Page().SLVisiblePatientIdLabel->text()), "<U+202E>1001-TAP");
    // The row keeps the bytes as received.
    EXPECT_EQ(List().Model()->RowAt(0)->fPatientData.ID_0010_0020, "\xE2\x80\xAE"
                                                                   "1001-TAP");
}

// ---- Saved queries -------------------------------------------------------------------------

TEST_F(SearchPageTest, SavedQueriesRoundTripThroughTheSettingsFile) {
    TSelectPatient& w = Start({Query("Somewhere", 104, "SOMEWHERE", "Query - MWL"), kArchive});
    TSearchPage& p = Page();
    // A worklist destination shows the saved query group, and the box offers five slots.
    ASSERT_TRUE(p.SaveQueriesGroupbox->isVisible());
    ASSERT_EQ(p.ComboBox1->count(), 5);
    EXPECT_EQ(p.ComboBox1->currentText(), "-- empty slot 1 --");

    // The second slot, picked with the keyboard: never saved, it clears.
    p.SEPName->setText(QStringLiteral("Before"));
    // Slot 2 was never saved, so picking it resets the criteria to their defaults, and the typed
    // name goes.
    Press(p.ComboBox1, Qt::Key_Down);
    ASSERT_EQ(p.ComboBox1->currentIndex(), 1);
    EXPECT_EQ(p.SEPName->text(), "");
    EXPECT_EQ(p.SLEQueryName->text(), "-- empty slot 2 --");
    EXPECT_EQ(p.SDTPickBirthDate->Date(), QDate(1899, 12, 30));
    EXPECT_FALSE(p.SDTPickBirthDate->Checked());
    EXPECT_EQ(p.SCBSex->currentIndex(), -1);
    EXPECT_EQ(p.SCBModality->currentText(), "CT");

    p.SEPName->setText(QStringLiteral("Doe"));
    p.SEPid->setText(QStringLiteral("P1"));
    p.SDTPickBirthDate->SetDate(QDate(1980, 5, 12));
    p.SDTPickBirthDate->SetChecked(true);
    // Sex index 1 is stored as "PatientSex_1=1" and shows as "Female" on reload; modality index 5
    // reloads as "DD".
    p.SCBSex->setCurrentIndex(1);
    p.SEAccessNr->setText(QStringLiteral("ACC"));
    p.SEReqProcId->setText(QStringLiteral("RP"));
    p.SESchedStatAET->setText(QStringLiteral("SCANNER"));
    p.SDTPickProcDate->SetDate(QDate(2024, 3, 1));
    p.SCBModality->setCurrentIndex(5);
    p.SLEQueryName->setText(QStringLiteral("Ward"));
    // Saves into the current slot. The key suffix is the slot's index, so slot 2 writes keys
    // ending in "_1"; the key spelling "AccesionNumber" is matched as the file writes it.
    p.Button3->click();
    EXPECT_TRUE(searchMessages_.empty());
    EXPECT_EQ(p.ComboBox1->itemText(1), "Ward");
    EXPECT_EQ(p.ComboBox1->currentIndex(), 1);
    const std::string file = ReadSettings();
    EXPECT_NE(file.find("PatientName_1=Doe"), std::string::npos) << file;
    EXPECT_NE(file.find("AccesionNumber_1=ACC"), std::string::npos) << file;
    EXPECT_NE(file.find("PatientSex_1=1"), std::string::npos) << file;
    EXPECT_NE(file.find("Ward"), std::string::npos) << "the slot names are kept";

    // Away to the first slot and back: the values return.
    Press(p.ComboBox1, Qt::Key_Up);
    EXPECT_EQ(p.SEPName->text(), "");
    Press(p.ComboBox1, Qt::Key_Down);
    EXPECT_EQ(p.SLEQueryName->text(), "Ward");
    EXPECT_EQ(p.SEPName->text(), "Doe");
    EXPECT_EQ(p.SEPid->text(), "P1");
    EXPECT_EQ(p.SDTPickBirthDate->Date(), QDate(1980, 5, 12));
    EXPECT_TRUE(p.SDTPickBirthDate->Checked());
    EXPECT_EQ(p.SCBSex->currentText(), "Female");
    EXPECT_EQ(p.SCBModality->currentText(), "DD");
    EXPECT_EQ(p.SDTPickProcDate->Date(), QDate(2024, 3, 1));

    // A typed text names no slot: nothing loads, and "Save" asks for a slot.
    p.ComboBox1->lineEdit()->selectAll();
    // Text typed in the box picks no slot and loads nothing. Saving then gives one message and
    // writes nothing: no key with the suffix "_-1" and no "Changed".
    Type(p.ComboBox1->lineEdit(), QStringLiteral("Nowhere"));
    EXPECT_EQ(p.SEPName->text(), "Doe");
    EXPECT_EQ(p.ComboBox1->count(), 5);
    p.SEPName->setText(QStringLiteral("Changed"));
    p.Button3->click();
    EXPECT_EQ(searchMessages_, (std::vector<std::string>{"Select a correct slot"}));
    EXPECT_EQ(ReadSettings().find("_-1"), std::string::npos);
    EXPECT_EQ(ReadSettings().find("Changed"), std::string::npos);
    // Enter in the box adds no item, so it keeps five slots.
    Press(p.ComboBox1->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(p.ComboBox1->count(), 5) << "the box takes no new items";

    // A name the settings file cannot hold is not stored half: the
    // operator hears of it.
    Press(p.ComboBox1, Qt::Key_Down);
    p.SEPName->setText(QStringLiteral("Иванов"));
    p.Button3->click();
    ASSERT_EQ(searchMessages_.size(), 2u);
    EXPECT_NE(searchMessages_.back().find("PatientName_2"), std::string::npos)
        << searchMessages_.back();

    // The slot names survive a restart; restoring the chosen slot loads none.
    w.close();
    TSelectPatient& again = Restart();
    EXPECT_EQ(again.TabSheet1->ComboBox1->itemText(1), "Ward");
    EXPECT_EQ(again.TabSheet1->SEPName->text(), "");
}

} // namespace
