// The main window: start-up with settings files of every shape, the
// destination selectors, the values it keeps between runs, the settings
// dialog's re-application, the about box, and closing with pages pending.
#include "app/AboutDialog.h"
#include "app/AddPatientPage.h"
#include "app/CloseForm.h"
#include "app/DestinationGrid.h"
#include "app/DicomOptionsForm.h"
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "app/SendShutDown.h"
#include "app/SettingsKeys.h"
#include "dicom/GenQueue.h"
#include "dicom/ScannerFunctions.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/StatusLed.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsPage.h"
#include "query/OrvanePatientSelectorListView.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabBar>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Row = tbtest::GridRow;

// A settings file as the dialog's "Ok" writes it, with the grid rows given
// and a few option values; `savedQueries` adds main-window keys.
std::string SettingsFile(const std::vector<Row>& rows, bool addPatients = false,
                         const std::map<std::string, std::string>& savedQueries = {},
                         const std::string& timeout = "5", const std::string& extraOptions = "") {
    // The text is built as a whole settings file with CR LF line ends, so each test starts the
    // window from a file shaped the way the dialog's "Ok" leaves it; the caller writes it to disk
    // with WriteSettings.
    std::ostringstream ini;
    ini << "[DicomOptions]\r\n";
    // The flag is written as the words TRUE or FALSE; in the start cases it is what decides
    // whether the tab row is shown, as "OnePatientRootWithAddPatients" expects tabs and
    // "OneStudyRootOneStorage" does not.
    ini << "DOCBAddNewPatients_Checked=" << (addPatients ? "TRUE" : "FALSE") << "\r\n";
    ini << "LECallingAET_Text=TALLOWBROOK\r\n";
    // The time-out goes in as raw text, unchecked, so tests can give empty, negative, non-numeric
    // or oversized values and see how the window turns them into milliseconds.
    ini << "LETimeout_Text=" << timeout << "\r\n";
    // Rows are written in the order given; that order matters, because the window takes the first
    // destination of each kind when nothing else is chosen.
    tbtest::WriteGrid(ini, rows);
    // Further option keys, then the sub-sections they may open.
    ini << extraOptions;
    // The section is only written when keys are given, so a plain call leaves no [SavedQueries] in
    // the file and the window starts with no remembered destination, position or model.
    if (!savedQueries.empty()) {
        ini << "[SavedQueries]\r\n";
        for (const auto& [key, value] : savedQueries)
            ini << key << "=" << value << "\r\n";
    }
    return ini.str();
}

// Each row gives a description, host, port, AET and a kind text; the kind text decides which
// selector the row feeds and, for query rows, which information model the list view takes.
const Row kStudyRoot{"Studies", "studies.example", "104", "STUDIES", "Query - StudyRoot"};
const Row kPatientRoot{"Patients", "patients.example", "105", "PATIENTS", "Query - PatientRoot"};
const Row kWorklist{"Worklist", "worklist.example", "106", "WORKLIST", "Query - MWL"};
// The two storage rows differ in every field, so a check on the host, port or AET alone tells
// which of them is current.
const Row kArchive{"Archive", "archive.example", "4242", "ARCHIVE", "Storage"};
const Row kSecondArchive{"Second archive", "second.example", "4343", "SECOND", "Storage"};

// The operator's pick in a selector: the next item by the arrow key.
void PickNext(QComboBox* box) {
    // A Down key on a closed combo box moves to the next item, which fires the same change
    // handling an operator's pick would, including the clearing of the search fields.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(box, &press);
}

// The operator types a text into a selector and presses Enter.
void TypeAndEnter(QComboBox* box, const QString& text) {
    // The selectors are editable, so they have a line edit; typing goes to it rather than to the
    // box itself.
    QLineEdit* edit = box->lineEdit();
    edit->setFocus();
    // Selecting all first makes the typed characters replace the shown text instead of being
    // appended to it.
    edit->selectAll();
    for (QChar c : text) {
        // Each character is sent with Key_unknown and its text, so the line edit inserts the text
        // without any key code having its own meaning.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &key);
    }
    // Return is what commits the typed text; until then the selector's destination is unchanged.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(edit, &enter);
}

// Each test gets a fresh temporary folder as the settings folder and its own window; message boxes
// and the shut-down question are replaced by hooks that record into the fixture's vectors.
class MainWindowTest : public ::testing::Test {
  protected:
    // The scanner config is static so it stays alive for every test of the suite, and the
    // application object is made once before any widget.
    static void SetUpTestSuite() {
        static tbtest::NoScannerConfig scanner;
        tbtest::Application("test_main_window");
    }

    // Settings are read from and written to the temporary folder, so no test touches a real
    // settings file or sees another test's file.
    void SetUp() override {
        SetSettingsApplicationFolder(QString::fromStdString(dir_.Path()));
        TSelectPatient::SetMessageHook(
            [this](const QString& text) { messages_.push_back(text.toStdString()); });
        // The question hook records the text and returns answer_, which is No unless a test sets
        // it, so a close with pending pages drops them by default.
        TSelectPatient::SetShutDownQuestionHook([this](const QString& text) {
            questions_.push_back(text);
            return answer_;
        });
        TDicomOptions::SetMessageHook(
            [this](const QString& text) { messages_.push_back(text.toStdString()); });
    }

    // The window is destroyed before the hooks are cleared, so anything it says while closing
    // still lands in the recorded vectors.
    void TearDown() override {
        window_.reset();
        TSelectPatient::SetMessageHook({});
        TSelectPatient::SetShutDownQuestionHook({});
        TDicomOptions::SetMessageHook({});
        SetSettingsApplicationFolder({});
    }

    // The window reads and writes this one file in the settings folder; tests compare its text
    // with substring searches.
    void WriteSettings(const std::string& text) {
        tbtest::WriteBytes(dir_.File("Tallowbrook.ini"), text);
    }
    std::string ReadSettings() const { return tbtest::ReadBytes(dir_.File("Tallowbrook.ini")); }

    // Assigning a new window destroys any window left from an earlier Start in the same test.
    TSelectPatient& Start() {
        window_ = std::make_unique<TSelectPatient>();
        window_->show();
        // The settings problems are told once the window is up.
        QCoreApplication::processEvents();
        // A second pass handles events posted by the first one, so messages queued while showing
        // are already recorded when Start returns.
        QCoreApplication::processEvents();
        return *window_;
    }
    // Closes by the close box; true when the window went.
    bool Close() {
        // close() returns false when the window refuses; the window is then kept so the test can
        // still inspect it.
        const bool closed = window_->close();
        if (closed)
            window_.reset();
        return closed;
    }

    TOrvanePatientSelectorListView& ListView() {
        return *window_->OrvanePatientSelectorListView1();
    }
    TSearchPage& Search() { return *window_->TabSheet1; }
    TDicomOptions& Dialog() { return *window_->DicomOptionsForm(); }
    // True when any recorded message contains the text anywhere; the messages are not told apart,
    // so one combined message can satisfy several parts.
    bool MessageMentions(const std::string& part) const {
        for (const auto& m : messages_)
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    }

    tbtest::TempDir dir_;
    std::unique_ptr<TSelectPatient> window_;
    std::vector<std::string> messages_;
    std::vector<QString> questions_;
    // The shut-down question's answer; tests that need Yes set it after Start.
    QMessageBox::StandardButton answer_ = QMessageBox::No;
};

// ---- Start-up ------------------------------------------------------------

TEST_F(MainWindowTest, StartsOnTheSearchPageWithTheFrameOfTheProgram) {
    // The file has one study-root query row and one storage row, the simplest complete settings.
    WriteSettings(SettingsFile({kStudyRoot, kArchive}));
    TSelectPatient& w = Start();
    EXPECT_EQ(w.windowTitle(), "Select Patient and Study");
    EXPECT_FALSE(w.windowIcon().isNull());
    // Width is fixed at 820 while height may range from 593 to 681, the two heights the start
    // cases give for worklist and non-worklist pages.
    EXPECT_EQ(w.minimumWidth(), 820);
    EXPECT_EQ(w.maximumWidth(), 820);
    EXPECT_EQ(w.minimumHeight(), 593);
    EXPECT_EQ(w.maximumHeight(), 681);
    EXPECT_EQ(w.width(), 820);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowCloseButtonHint);
    // Centred on the screen.
    EXPECT_LE(
        (w.frameGeometry().center() - w.screen()->availableGeometry().center()).manhattanLength(),
        4);

    EXPECT_EQ(w.PageControl1->ActivePage(), w.TabSheet1);
    // The text after << only names the hidden page in the failure output.
    EXPECT_FALSE(w.PageControl1->TabVisible(2)) << "Print Preview";
    EXPECT_FALSE(w.PageControl1->TabVisible(3)) << "Scan";
    EXPECT_FALSE(w.Open1->isEnabled());
    EXPECT_TRUE(w.JvLED1->Status());
    EXPECT_EQ(w.JvLED1->parentWidget(), w.StatusBar1);
    ASSERT_NE(w.SendQueue(), nullptr);
    ASSERT_NE(w.ProcessThread(), nullptr);
    EXPECT_FALSE(w.ProcessThread()->Finished());
    // The streamed front() is only evaluated when the check fails, which means messages_ is not
    // empty, so it always has an element to print.
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    EXPECT_NO_CLIPPED_TEXT(&w);
    // Visits every page in turn, saving an image of each only when grabbing is asked for.
    for (int page = 0; page < w.PageControl1->PageCount(); ++page) {
        w.PageControl1->SetActivePageIndex(page);
        tbtest::GrabIfAsked(&w, QStringLiteral("main-window-page-%1").arg(page));
    }
}

TEST_F(MainWindowTest, ShutDownProgressDialogShowsItsTextAndBarUnclipped) {
    // The progress dialog is checked alone, without a window, with its bar set half-way (value 2
    // of 4) so both the text and a partly filled bar are on screen.
    TEmptyQueueForm form;
    EXPECT_EQ(form.Label1->text(), "Transmitting images");
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowTitleHint) << "no caption";
    EXPECT_FALSE(form.windowFlags() & Qt::WindowCloseButtonHint);
    form.ProgressBar1->setRange(0, 4);
    form.ProgressBar1->setValue(2);
    form.show();
    // The bar must keep a width of at least 281 pixels when shown.
    EXPECT_GE(form.ProgressBar1->width(), 281);
    EXPECT_NO_CLIPPED_TEXT(&form);
    tbtest::GrabIfAsked(&form, QStringLiteral("shut-down-progress"));
}

TEST_F(MainWindowTest, FirstRunWithoutASettingsFileStartsQuietlyAndWritesOne) {
    // No file was written, so Start reads nothing; the window must still start on the Search page
    // with its worker running and without a message.
    TSelectPatient& w = Start();
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    EXPECT_EQ(w.PageControl1->ActivePage(), w.TabSheet1);
    ASSERT_NE(w.ProcessThread(), nullptr);
    EXPECT_TRUE(Close());
    const std::string saved = ReadSettings();
    // Closing writes the file: at least the [SavedQueries] section and the list view's information
    // model are in it.
    EXPECT_NE(saved.find("[SavedQueries]"), std::string::npos) << saved;
    EXPECT_NE(saved.find("OrvanePatientSelectorListView1_InformationModel="), std::string::npos);
}

// One start case: the grid rows and flag written, then what the window must show — selectors,
// query destination, model, current storage, height and tabs.
struct StartCase {
    const char* name;
    std::vector<Row> rows;
    bool addPatients;
    bool querySelectorShown;
    INFORMATION_MODEL model;
    Row query; // the destination the selector asks
    bool storageSelectorShown;
    Row storage; // the current storage destination
    int height;
    bool tabsShown;
};
// Gives gtest the case name for failure output instead of a byte dump of the struct.
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class MainWindowStartTest : public MainWindowTest,
                            public ::testing::WithParamInterface<StartCase> {};

// The query and storage selectors, with their labels, are only expected when the grid has more
// than one choice of that kind.
TEST_P(MainWindowStartTest, AppliesTheDestinationsAndTheLayout) {
    const StartCase& c = GetParam();
    WriteSettings(SettingsFile(c.rows, c.addPatients));
    TSelectPatient& w = Start();
    EXPECT_EQ(Search().CBQueryDestinations->isVisibleTo(&w), c.querySelectorShown);
    EXPECT_EQ(Search().LQuerySource->isVisibleTo(&w), c.querySelectorShown);
    EXPECT_EQ(Search().CBStorageDestinations->isVisibleTo(&w), c.storageSelectorShown);
    EXPECT_EQ(Search().LDestination->isVisibleTo(&w), c.storageSelectorShown);
    EXPECT_EQ(ListView().InformationModel(), c.model);
    EXPECT_EQ(ListView().PacsHostName().toStdString(), c.query.host);
    // The port is compared as text, since the row keeps it as a string and the list view as a
    // number.
    EXPECT_EQ(std::to_string(ListView().PacsPort()), c.query.port);
    EXPECT_EQ(ListView().PacsAET().toStdString(), c.query.aet);
    EXPECT_EQ(ListView().CallingAET(), "TALLOWBROOK");
    // The file's time-out of "5" seconds reaches the list view as 5000 milliseconds.
    EXPECT_EQ(ListView().Timeout(), 5000u);
    EXPECT_EQ(Dialog().LEStorageHost->text().toStdString(), c.storage.host);
    EXPECT_EQ(Dialog().LEStoragePort->text().toStdString(), c.storage.port);
    EXPECT_EQ(Dialog().LEStorageAET->text().toStdString(), c.storage.aet);
    EXPECT_EQ(w.height(), c.height);
    // The worklist model swaps the result list for the worklist group on the Search page; every
    // other model shows the list.
    const bool worklist = c.model == INFORMATION_MODEL_MODALITY_WORKLIST;
    EXPECT_EQ(Search().SGBMwl->isVisibleTo(&w), worklist);
    EXPECT_EQ(Search().ListView1->isVisibleTo(&w), !worklist);
    EXPECT_EQ(w.PageControl1->TabVisible(0), c.tabsShown);
    EXPECT_EQ(w.PageControl1->TabVisible(1), c.tabsShown);
    EXPECT_EQ(w.PageControl1->TabRowShown(), c.tabsShown);
    EXPECT_EQ(w.PageControl1->ActivePage(), w.TabSheet1);
    EXPECT_FALSE(w.Open1->isEnabled());
    EXPECT_TRUE(messages_.empty()) << messages_.front();
}

// Two of each kind: both selectors show, and the first row of each kind wins — the worklist before
// the study root, the first archive before the second — giving the worklist height of 593.
INSTANTIATE_TEST_SUITE_P(Destinations, MainWindowStartTest,
                         ::testing::Values(StartCase{"OneStudyRootOneStorage",
                                                     {kStudyRoot, kArchive},
                                                     false,
                                                     false,
                                                     INFORMATION_MODEL_STUDY_ROOT,
                                                     kStudyRoot,
                                                     false,
                                                     kArchive,
                                                     681,
                                                     false},
                                           StartCase{"OnePatientRootWithAddPatients",
                                                     {kArchive, kPatientRoot},
                                                     true,
                                                     false,
                                                     INFORMATION_MODEL_PATIENT_ROOT,
                                                     kPatientRoot,
                                                     false,
                                                     kArchive,
                                                     681,
                                                     true},
                                           StartCase{"OneWorklist",
                                                     {kWorklist, kArchive},
                                                     false,
                                                     false,
                                                     INFORMATION_MODEL_MODALITY_WORKLIST,
                                                     kWorklist,
                                                     false,
                                                     kArchive,
                                                     593,
                                                     false},
                                           StartCase{
                                               "TwoOfEachKindTakeTheFirst",
                                               {kWorklist, kArchive, kStudyRoot, kSecondArchive},
                                               true,
                                               true,
                                               INFORMATION_MODEL_MODALITY_WORKLIST,
                                               kWorklist,
                                               true,
                                               kArchive,
                                               593,
                                               true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each case writes a file lacking a destination kind or holding a port that is not a number; the
// window must keep running with its worker and queue, and say in a message which row is wrong.
TEST_F(MainWindowTest, MissingOrBrokenDestinationsKeepTheProgramRunningAndSayWhich) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::vector<std::string> told;
    };
    // "10x4" and "-" are ports that cannot be read as numbers; the message must quote both the
    // row's description and its port text.
    const Row badPort{"Broken", "broken.example", "10x4", "BROKEN", "Query - MWL"};
    const Row badStorage{"Bad archive", "bad.example", "-", "BAD", "Storage"};
    const Case cases[] = {
        {"NoQueryDestination", {kArchive}, {"No query destination"}},
        {"NoStorageDestination", {kStudyRoot}, {"No storage destination"}},
        {"QueryPortNotANumber", {badPort, kArchive}, {"\"Broken\"", "\"10x4\""}},
        {"StoragePortNotANumber", {kStudyRoot, badStorage}, {"\"Bad archive\"", "\"-\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages_.clear();
        // The destination used before stays in force.
        WriteSettings(SettingsFile(
            c.rows, false,
            {{"OrvanePatientSelectorListView1_PacsHostName", "previous.example"},
             {"OrvanePatientSelectorListView1_PacsPort", "11112"},
             {"OrvanePatientSelectorListView1_InformationModel", "INFORMATION_MODEL_STUDY_ROOT"},
             {"FormVersion", "0"}}));
        TSelectPatient& w = Start();
        ASSERT_NE(w.SendQueue(), nullptr);
        ASSERT_NE(w.ProcessThread(), nullptr);
        EXPECT_FALSE(w.ProcessThread()->Finished());
        EXPECT_TRUE(w.JvLED1->Status());
        for (const auto& part : c.told)
            EXPECT_TRUE(MessageMentions(part)) << part;
        // Exactly one message is expected even though the settings are applied more than once
        // during start-up.
        EXPECT_EQ(messages_.size(), 1u) << "told once, not at every application";
        // Only the two cases whose name holds "Query" check that the earlier host and port are
        // kept, since only they lack a usable query row.
        if (std::string(c.name).find("Query") != std::string::npos) {
            EXPECT_EQ(ListView().PacsHostName(), "previous.example");
            EXPECT_EQ(ListView().PacsPort(), 11112u);
        }
        EXPECT_TRUE(Close());
    }
}

// The time-out text is read as whole seconds and multiplied by 1000, with anything unreadable
// falling back to 5000 and results kept within an unsigned 32-bit value.
TEST_F(MainWindowTest, TimeOutTextBecomesMillisecondsHeldWithinTheSelectorsRange) {
    struct Case {
        const char* text;
        uint32_t ms;
    };
    // "-3" gives 0; 4294967 seconds makes 4294967000 ms, still below 4294967295, while 4294968
    // would make 4294968000 and is held at 4294967295, as is any larger value.
    const Case cases[] = {{"7", 7000},
                          {"", 5000},
                          {"seven", 5000},
                          {"-3", 0},
                          {"4294967", 4294967000u},
                          {"4294968", 4294967295u},
                          {"99999999999", 4294967295u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteSettings(SettingsFile({kStudyRoot, kArchive}, false, {}, c.text));
        // Start replaces the window each round, and Close at the end writes the file again, so the
        // next round's WriteSettings overwrites it first.
        Start();
        EXPECT_EQ(ListView().Timeout(), c.ms);
        EXPECT_TRUE(Close());
    }
}

TEST_F(MainWindowTest, OptionSwitchesReachTheirControls) {
    struct Case {
        bool on;
        INFORMATION_MODEL model;
    };
    // All four switches are on or off together; the worklist is used for both states, and the
    // study root once more with the switches off.
    for (const Case c : {Case{true, INFORMATION_MODEL_MODALITY_WORKLIST},
                         Case{false, INFORMATION_MODEL_MODALITY_WORKLIST},
                         Case{false, INFORMATION_MODEL_STUDY_ROOT}}) {
        SCOPED_TRACE(c.on ? "on" : "off");
        messages_.clear();
        const std::string flag = c.on ? "TRUE" : "FALSE";
        // The description lists are written as sub-sections after the option keys, each with a
        // Count and numbered items, the way the dialog stores list boxes.
        const std::string options = "DOCBSaveQueries_Checked=" + flag + "\r\n" +
                                    "DOCBAllCaps_Checked=" + flag + "\r\n" +
                                    "DOCBImportSourceDoc_Checked=" + flag + "\r\n" +
                                    "DOCBUseCurrentData_Checked=" + flag + "\r\n" +
                                    "[DicomOptions\\LBDefaultSeriesDescription_Items]\r\n"
                                    "Count=2\r\nItem0=Letter\r\nItem1=Form\r\n"
                                    "[DicomOptions\\LBDefaultStudyDescription_Items]\r\n"
                                    "Count=1\r\nItem0=Correspondence\r\n";
        const Row query = c.model == INFORMATION_MODEL_STUDY_ROOT ? kStudyRoot : kWorklist;
        WriteSettings(SettingsFile({query, kArchive}, true, {}, "5", options));
        TSelectPatient& w = Start();
        // Centred at the height the settings gave it.
        EXPECT_LE((w.frameGeometry().center() - w.screen()->availableGeometry().center())
                      .manhattanLength(),
                  4);
        EXPECT_EQ(Search().SaveQueriesGroupbox->isVisibleTo(&w), c.on);
        // The window is tall enough for the page's blocks, within its bounds.
        EXPECT_GE(Search().height(), Search().minimumSizeHint().height());
        EXPECT_LE(w.height(), 681);
        EXPECT_EQ(ListView().InformationModel(), c.model);
        EXPECT_TRUE(messages_.empty()) << messages_.front();
        EXPECT_EQ(Search().UpperCaseNames(), c.on);
        EXPECT_EQ(Search().SBImportFile->isVisibleTo(&w), c.on);
        // The Add Patient page is not the current one, so visibility through the window would be
        // false anyway; the widget's own hidden flag is what the switch sets.
        EXPECT_EQ(!w.TabSheet2->Button1->isHidden(), c.on); // its page is not current
        if (c.model == INFORMATION_MODEL_MODALITY_WORKLIST) {
            // The procedure-date picker only exists in use on the worklist page, so it is only
            // checked there.
            EXPECT_EQ(Search().SDTPickProcDate->Checked(), c.on);
        }
        // Empty entries are left out, so a blank first item in a combo box does not change the
        // comparison.
        const auto items = [](QComboBox* combo) {
            QStringList list;
            for (int i = 0; i < combo->count(); ++i)
                if (!combo->itemText(i).isEmpty())
                    list << combo->itemText(i);
            return list;
        };
        // Written as Letter then Form, the items come back as Form then Letter.
        const QStringList series{"Form", "Letter"}; // the dialog keeps them sorted
        const QStringList studies{"Correspondence"};
        EXPECT_EQ(items(Search().SCBSeriesDescription), series);
        EXPECT_EQ(items(w.TabSheet2->CBSeriesDescription), series);
        EXPECT_EQ(items(Search().SCBStudyDescription), studies);
        EXPECT_EQ(items(w.TabSheet2->ACBStudyDescription), studies);
        EXPECT_TRUE(Close());
    }
}

// ---- The destination selectors --------------------------------------------

TEST_F(MainWindowTest, PickingTheSecondQueryDestinationRelaysTheWindowAndClearsTheSearch) {
    // Study root is the first query row, so it is current at start with the height of 681; the
    // worklist is the selector's second item.
    WriteSettings(SettingsFile({kStudyRoot, kWorklist, kArchive}));
    TSelectPatient& w = Start();
    ASSERT_EQ(ListView().InformationModel(), INFORMATION_MODEL_STUDY_ROOT);
    ASSERT_EQ(w.height(), 681);
    // The search fields are cleared as "Clear" clears them.
    int clears = 0;
    // Counting clicks of "Clear" shows the search fields were cleared through the same button an
    // operator would press.
    QObject::connect(Search().SBClear, &QPushButton::clicked, [&clears] { ++clears; });
    PickNext(Search().CBQueryDestinations);
    EXPECT_EQ(ListView().InformationModel(), INFORMATION_MODEL_MODALITY_WORKLIST);
    EXPECT_EQ(ListView().PacsHostName(), "worklist.example");
    EXPECT_EQ(ListView().PacsPort(), 106u);
    EXPECT_EQ(ListView().PacsAET(), "WORKLIST");
    // Changing to the worklist also changes the model, so the window shrinks to the worklist
    // height of 593.
    EXPECT_EQ(w.height(), 593);
    EXPECT_TRUE(Search().SGBMwl->isVisibleTo(&w));
    EXPECT_FALSE(Search().ListView1->isVisibleTo(&w));
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(Search().CBQueryDestinations->currentText(), "Worklist");

    // A text matching no description leaves the selector's destination; the
    // text of one picks it.
    TypeAndEnter(Search().CBQueryDestinations, "nowhere");
    EXPECT_EQ(ListView().PacsHostName(), "worklist.example");
    EXPECT_EQ(ListView().InformationModel(), INFORMATION_MODEL_MODALITY_WORKLIST);
    TypeAndEnter(Search().CBQueryDestinations, "studies");
    EXPECT_EQ(ListView().PacsHostName(), "studies.example");
    EXPECT_EQ(clears, 2);
    EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(MainWindowTest, PickingAStorageDestinationMakesItCurrent) {
    // Two storage rows give a storage selector; the first archive is current at start.
    WriteSettings(SettingsFile({kStudyRoot, kArchive, kSecondArchive}));
    TSelectPatient& w = Start();
    ASSERT_EQ(Dialog().LEStorageHost->text(), "archive.example");
    PickNext(Search().CBStorageDestinations);
    EXPECT_EQ(Dialog().LEStorageHost->text(), "second.example");
    EXPECT_EQ(Dialog().LEStoragePort->text(), "4343");
    EXPECT_EQ(Dialog().LEStorageAET->text(), "SECOND");

    // A text matching no storage description leaves the second archive current.
    TypeAndEnter(Search().CBStorageDestinations, "nowhere");
    EXPECT_EQ(Dialog().LEStorageHost->text(), "second.example");
    EXPECT_EQ(Dialog().LEStorageAET->text(), "SECOND");

    // Applying the settings again keeps the operator's choice.
    w.UpdateDicomSettings();
    EXPECT_EQ(Dialog().LEStorageHost->text(), "second.example");
}

TEST_F(MainWindowTest, TheChosenQueryDestinationIsLookedUpAgainWhenTheSettingsChange) {
    WriteSettings(SettingsFile({kStudyRoot, kWorklist, kArchive}));
    TSelectPatient& w = Start();
    // Setting the index does not fire the window's handler here, so the test calls it itself to
    // make the pick.
    Search().CBQueryDestinations->setCurrentIndex(1);
    w.CBQueryDestinationsChange();
    ASSERT_EQ(ListView().PacsHostName(), "worklist.example");

    // The dialog edits the chosen destination's row: its new values count.
    TDestinationTable table = Dialog().StringGrid1->Table();
    const int row = table.FindRow("Worklist");
    // The row must be found and lie past the first row.
    ASSERT_GT(row, 0);
    table.SetCell(kColHost, row, "moved.example");
    table.SetCell(kColPort, row, "2104");
    // The description of the chosen row changes too, and the selector must follow it to the new
    // text "WORKLIST".
    table.SetCell(kColDescription, row, "WORKLIST");
    Dialog().StringGrid1->SetTable(table);
    // The dialog's list of query descriptions is rebuilt from the edited table, so it matches the
    // grid before the settings are applied.
    Dialog().Q_destinations = table.QueryDescriptions();
    w.UpdateDicomSettings();
    EXPECT_EQ(ListView().PacsHostName(), "moved.example");
    EXPECT_EQ(ListView().PacsPort(), 2104u);
    EXPECT_EQ(Search().CBQueryDestinations->currentText(), "WORKLIST");
    EXPECT_TRUE(messages_.empty()) << messages_.front();

    // The dialog removes it: the first query destination stands in, and
    // the operator hears of it.
    table.RemoveDestination(row);
    Dialog().StringGrid1->SetTable(table);
    Dialog().Q_destinations = table.QueryDescriptions();
    w.UpdateDicomSettings();
    w.UpdateGUIWithSettings();
    // The report is handled after events run, so they are processed before checking messages.
    QCoreApplication::processEvents();
    EXPECT_EQ(Search().CBQueryDestinations->currentText(), "Studies");
    EXPECT_EQ(ListView().PacsHostName(), "studies.example");
    EXPECT_EQ(ListView().InformationModel(), INFORMATION_MODEL_STUDY_ROOT);
    EXPECT_TRUE(MessageMentions("\"WORKLIST\"")) << (messages_.empty() ? "" : messages_.front());
}

// ---- Between runs ------------------------------------------------------------

TEST_F(MainWindowTest, QueryDestinationAndSizeComeBackInTheNextRun) {
    // Then again after a typed text that names no destination: it changes
    // neither this run nor the next.
    for (const bool typedNowhere : {false, true}) {
        SCOPED_TRACE(typedNowhere ? "a text naming none typed after the pick" : "picked");
        messages_.clear();
        WriteSettings(SettingsFile({kStudyRoot, kWorklist, kArchive, kSecondArchive}));
        TSelectPatient& w = Start();
        Search().CBQueryDestinations->setCurrentIndex(1);
        w.CBQueryDestinationsChange();
        Search().CBStorageDestinations->setCurrentIndex(1);
        w.CBStorageDestinationsChange();
        if (typedNowhere) {
            // setEditText does not fire the handler either, so the test calls it, as the Enter key
            // would.
            Search().CBQueryDestinations->setEditText("nowhere");
            w.CBQueryDestinationsChange();
            Search().CBStorageDestinations->setEditText("nowhere");
            w.CBStorageDestinationsChange();
            ASSERT_EQ(ListView().PacsHostName(), "worklist.example");
            ASSERT_EQ(Dialog().LEStorageHost->text(), "second.example");
            // The storage selector names where the pages go.
            EXPECT_EQ(Search().CBStorageDestinations->currentText(), "Second archive");
        }
        ASSERT_EQ(w.height(), 593);
        ASSERT_TRUE(Close());

        // The closed window wrote its state: selector texts, list view model and host, and the
        // "NormPos" window position.
        const std::string saved = ReadSettings();
        EXPECT_NE(saved.find("CBQueryDestinations_Text=Worklist"), std::string::npos) << saved;
        EXPECT_NE(saved.find("OrvanePatientSelectorListView1_InformationModel="
                             "INFORMATION_MODEL_MODALITY_WORKLIST"),
                  std::string::npos);
        EXPECT_NE(saved.find("OrvanePatientSelectorListView1_PacsHostName=worklist.example"),
                  std::string::npos);
        EXPECT_NE(saved.find("CBStorageDestinations_Text=Second archive"), std::string::npos);
        EXPECT_NE(saved.find("NormPos="), std::string::npos);

        // The earlier window was destroyed by Close, so this run reads only what the file kept.
        TSelectPatient& again = Start();
        EXPECT_EQ(Search().CBQueryDestinations->currentText(), "Worklist");
        EXPECT_EQ(ListView().InformationModel(), INFORMATION_MODEL_MODALITY_WORKLIST);
        EXPECT_EQ(ListView().PacsHostName(), "worklist.example");
        EXPECT_EQ(Search().CBStorageDestinations->currentText(), "Second archive");
        EXPECT_EQ(Dialog().LEStorageHost->text(), "second.example");
        EXPECT_EQ(again.height(), 593);
        EXPECT_TRUE(messages_.empty()) << messages_.front();
        ASSERT_TRUE(Close());
    }
}

TEST_F(MainWindowTest, AChosenDestinationThatVanishedFromTheListFallsBackToTheFirstAndSaysSo) {
    // The remembered selector texts name descriptions the grid no longer has; the window must fall
    // back to the first row of each kind and report both in one message.
    WriteSettings(SettingsFile({kStudyRoot, kWorklist, kArchive}, false,
                               {{"CBQueryDestinations_Text", "Gone"},
                                {"CBStorageDestinations_Text", "Old archive"},
                                {"FormVersion", "0"}}));
    Start();
    EXPECT_EQ(Search().CBQueryDestinations->currentText(), "Studies");
    EXPECT_EQ(ListView().PacsHostName(), "studies.example");
    EXPECT_TRUE(MessageMentions("\"Gone\"")) << (messages_.empty() ? "" : messages_.front());
    EXPECT_TRUE(MessageMentions("\"Old archive\""));
    EXPECT_EQ(messages_.size(), 1u);
}

// ---- The settings dialog -------------------------------------------------------

TEST_F(MainWindowTest, SettingsAreAppliedAgainWhenTheDialogIsCancelled) {
    WriteSettings(SettingsFile({kStudyRoot, kArchive}));
    TSelectPatient& w = Start();
    // What applying the settings puts right.
    w.Open1->setEnabled(true);
    w.PageControl1->SetTabVisible(1, true);
    ListView().SetPacsHostName("elsewhere.example");
    bool shown = false;
    // The zero timer runs inside the dialog's event loop once it is shown; it records whether the
    // dialog is visible and then presses its Close button, so DeviceSettings1Click returns.
    QTimer::singleShot(0, &w, [&] {
        shown = Dialog().isVisible();
        Dialog().DOBClose->click();
    });
    w.DeviceSettings1Click();
    EXPECT_TRUE(shown);
    // After the dialog closes, even when cancelled, the file's settings are applied again,
    // restoring Open, the hidden tab and the file's host.
    EXPECT_FALSE(w.Open1->isEnabled());
    EXPECT_FALSE(w.PageControl1->TabVisible(1));
    EXPECT_EQ(ListView().PacsHostName(), "studies.example");
}

// The worklist page with its saved-query group and "Import File" needs more
// than the designed height; without the group the window goes back to what
// the page needs.
TEST_F(MainWindowTest, HidingTheSavedQueriesGivesBackTheirHeight) {
    // Worklist with saved queries and "Import File" both on, which needs more than the designed
    // height.
    WriteSettings(
        SettingsFile({kWorklist, kArchive}, false, {}, "5",
                     "DOCBSaveQueries_Checked=TRUE\r\nDOCBImportSourceDoc_Checked=TRUE\r\n"));
    TSelectPatient& w = Start();
    ASSERT_TRUE(Search().SaveQueriesGroupbox->isVisibleTo(&w));
    const int withGroup = w.height();
    // Unticking the box in the dialog and applying the settings hides the group without a dialog
    // round trip.
    Dialog().DOCBSaveQueries->setChecked(false);
    w.UpdateGUIWithSettings();
    EXPECT_FALSE(Search().SaveQueriesGroupbox->isVisibleTo(&w));
    // The chrome is the window's height outside the Search page; the window must end at exactly
    // the height the page asks for with that chrome.
    const int chrome = w.height() - Search().height();
    EXPECT_EQ(w.height(), Search().WindowHeight(chrome));
    EXPECT_LT(w.height(), withGroup) << "the group's room was given back";
    EXPECT_GE(Search().height(), Search().minimumSizeHint().height());
}

TEST_F(MainWindowTest, ScanPageKeepsItsPageAndOpenWhenTheSettingsAreApplied) {
    // Add patients is on, so the tab row is normally shown on the Search page.
    WriteSettings(SettingsFile({kStudyRoot, kArchive}, true));
    TSelectPatient& w = Start();
    w.PageControl1->SetActivePage(w.Scan);
    w.Open1->setEnabled(true);
    EXPECT_FALSE(w.PageControl1->TabRowShown()) << "no tab on the Scan page";
    // Reapplying the settings must neither move off the Scan page nor disable Open while the Scan
    // page is current.
    w.UpdateGUIWithSettings();
    EXPECT_EQ(w.PageControl1->ActivePage(), w.Scan);
    EXPECT_TRUE(w.Open1->isEnabled());
    EXPECT_FALSE(w.PageControl1->TabRowShown());
    // Back on the Search page the tabs come back with the page.
    w.PageControl1->SetActivePage(w.TabSheet1);
    EXPECT_TRUE(w.PageControl1->TabRowShown());
    EXPECT_TRUE(w.PageControl1->TabVisible(1));
}

// ---- The about box -----------------------------------------------------------------

TEST_F(MainWindowTest, EveryAboutMakesAFreshBoxThatGoesWhenClosed) {
    WriteSettings(SettingsFile({kStudyRoot, kArchive}));
    TSelectPatient& w = Start();
    // Each trigger makes a new about box owned by the window, so two triggers give two children.
    w.About1->trigger();
    w.About1->trigger();
    const auto boxes = w.findChildren<TAboutBox*>();
    ASSERT_EQ(boxes.size(), 2);
    QPointer<TAboutBox> first = boxes[0];
    EXPECT_TRUE(first->isVisible());
    // The box's button closes it; its deletion is deferred, so the test flushes deferred deletes
    // until the pointer becomes null, for up to 5000 ms.
    first->Button1->click();
    EXPECT_TRUE(tbtest::WaitUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return first.isNull();
        },
        5000));
    EXPECT_EQ(w.findChildren<TAboutBox*>().size(), 1);
}

// ---- Closing ---------------------------------------------------------------------

// A small page as the store job queues it, bound for 127.0.0.1:port.
std::unique_ptr<TDcmDataSet> PageFor(int port, const std::string& aet,
                                     const std::string& timeOut = "10") {
    // Patient name and ID and two fresh UIDs are put in before the image page is made; the
    // destination values follow.
    auto page = std::make_unique<TDcmDataSet>();
    DcmPutString(*page, 0x0010, 0x0010, "Doe^Jane");
    DcmPutString(*page, 0x0010, 0x0020, "P-1");
    std::string study, series;
    GenerateUID("", study);
    GenerateUID("", series);
    DcmPutString(*page, 0x0020, 0x000D, study);
    DcmPutString(*page, 0x0020, 0x000E, series);
    // A 5 by 4 image filled with one colour is enough for CreateSCFile to build the page.
    QImage image(5, 4, QImage::Format_RGB888);
    image.fill(QColor(10, 20, 30));
    std::string error;
    EXPECT_TRUE(CreateSCFile(0, *page, image, error)) << error;
    // The host, port, called AET, calling AET and time-out the store job reads are added after the
    // image page is made.
    DcmPutString(*page, 0x0033, 0x0034, "127.0.0.1");
    DcmPutString(*page, 0x0033, 0x0035, std::to_string(port));
    DcmPutString(*page, 0x0033, 0x0036, aet);
    DcmPutString(*page, 0x0033, 0x0037, "TALLOWBROOK");
    DcmPutString(*page, 0x0033, 0x0038, timeOut);
    return page;
}

TEST_F(MainWindowTest, ExitCloseBoxAndExitButtonEndThePipelineAndAskNothingWhenEmpty) {
    // The close box, the Exit menu action and the Search page's Button5 are all expected to end
    // the window the same way.
    const std::function<void(TSelectPatient&)> ways[] = {
        [](TSelectPatient& w) { w.close(); },
        [](TSelectPatient& w) { w.Exit1->trigger(); },
        [](TSelectPatient& w) { w.TabSheet1->Button5->click(); },
    };
    for (const auto& way : ways) {
        WriteSettings(SettingsFile({kStudyRoot, kArchive}));
        TSelectPatient& w = Start();
        // The worker is kept so it can still be checked after the window has closed.
        TDicomThread* worker = w.ProcessThread();
        ASSERT_NE(worker, nullptr);
        way(w);
        EXPECT_FALSE(w.isVisible());
        // With an empty queue the pipeline must end without asking the shut-down question.
        EXPECT_TRUE(worker->Finished()) << "no thread of the pipeline is left";
        EXPECT_TRUE(questions_.empty());
        // Reset here so the next way starts a fresh window from a rewritten file.
        window_.reset();
    }
}

TEST_F(MainWindowTest, ClosingIsRefusedWhileAPageIsBusy) {
    WriteSettings(SettingsFile({kStudyRoot, kArchive}));
    TSelectPatient& w = Start();
    bool busy = true;
    // The busy check returns a reason while busy and an empty string when not; a non-empty reason
    // refuses the close and is reported.
    w.AddBusyCheck([&busy] { return busy ? QStringLiteral("A job is being stored.") : QString(); });
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(MessageMentions("A job is being stored."));
    // A refused close must leave the worker running.
    EXPECT_FALSE(w.ProcessThread()->Finished()) << "the pipeline still runs";
    EXPECT_TRUE(questions_.empty());
    busy = false;
    EXPECT_TRUE(Close());
}

// A close case: the answer to the shut-down question, how many pages wait in the queue, and
// whether their archive is unreachable.
struct CloseCase {
    const char* name;
    QMessageBox::StandardButton answer;
    int pages;
    bool archiveDown = false; // the pending pages' archive refuses them
};
void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}
class MainWindowCloseTest : public MainWindowTest,
                            public ::testing::WithParamInterface<CloseCase> {};

// One page is stuck at a peer that never answers, so more pages stay queued; closing then asks
// once whether to wait, and the answer decides whether the queued pages are sent or kept.
TEST_P(MainWindowCloseTest, PendingPagesAreSentOrDroppedAsAnswered) {
    const CloseCase& c = GetParam();
    auto archive = tbtest::DcmtkPeer::StartStoreScp("ARCHIVE");
    ASSERT_TRUE(archive);
    // The worker's first page goes to a peer that accepts and never
    // answers, so the worker is busy while the rest wait in the queue.
    tbtest::TestPeerConfig silent;
    // The peer accepts the connection and never replies, so the worker stays busy until the page's
    // five-second time-out.
    silent.fault = tbtest::TestPeerConfig::Fault::NeverAnswer;
    tbtest::TestPeer stuck(silent);

    WriteSettings(SettingsFile({kStudyRoot, kArchive}));
    TSelectPatient& w = Start();
    answer_ = c.answer;
    // Each failed page's dialog; and, while pages are sent at shut-down,
    // what the progress dialog shows the operator at that moment.
    struct Progress {
        bool exposed;
        QString text;
        int value, maximum;
    };
    std::vector<std::string> dialogs;
    std::vector<Progress> progress;
    // Whether the window showed its wait, at each failed page.
    std::vector<bool> waitShown;
    // Each failed page's lines are recorded as one string, together with whether the wait cursor
    // and the finishing text showed at that moment.
    SetSendPageErrorPresenter([&](const QStringList& lines) {
        dialogs.push_back(lines.join('\n').toStdString());
        const QCursor* cursor = QApplication::overrideCursor();
        waitShown.push_back(cursor && cursor->shape() == Qt::WaitCursor &&
                            w.StatusText->text() == kFinishingPageText);
    });
    // The progress dialog as the operator sees it whenever its bar moves.
    QTimer watch;
    // Runs on every pass of the event loop and keeps one snapshot per bar value: a repeated value
    // overwrites the last snapshot, so each step holds its latest look.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* form = qobject_cast<TEmptyQueueForm*>(top);
            if (!form || !form->isVisible())
                continue;
            const Progress now{form->windowHandle() && form->windowHandle()->isExposed(),
                               form->Label1->text(), form->ProgressBar1->value(),
                               form->ProgressBar1->maximum()};
            // The last look at each step of the bar.
            if (!progress.empty() && progress.back().value == now.value)
                progress.back() = now;
            else
                progress.push_back(now);
        }
    });
    watch.start(0);
    // With the archive down, pages go to a free loopback port where nothing listens, so every send
    // fails.
    const int pagePort = c.archiveDown ? tbtest::FreeLoopbackPort() : archive->Port();

    auto first = PageFor(stuck.Port(), "STUCK", "5");
    ASSERT_EQ(WritePageToSendQueue(*w.SendQueue(), first), kQueueOk);
    // The LED going off shows the worker took the stuck page; only then are the others queued, so
    // they wait behind it.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.JvLED1->Status(); }, 20000))
        << "the worker took the first page";
    for (int i = 0; i < c.pages; ++i) {
        auto page = PageFor(pagePort, "ARCHIVE");
        ASSERT_EQ(WritePageToSendQueue(*w.SendQueue(), page), kQueueOk);
    }
    // Exactly the pages queued after the stuck one are waiting, the stuck one being out of the
    // queue.
    ASSERT_EQ(w.SendQueue()->ItemsInQueue(), c.pages);

    // The stuck page fails at its time-out, shows its error and is done;
    // then the shut-down settles the rest.
    EXPECT_TRUE(Close());
    // The presenter is cleared so failed pages after this test are not recorded into its vectors.
    SetSendPageErrorPresenter({});
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0], "Some images are not archived yet.\r\nDo you want to wait till all "
                             "images are stored ?");
    // The stuck page's failure was told before the question; with the
    // archive down, the pages sent at shut-down then in one dialog once the
    // last was through, naming each.
    const bool drainFailed = c.answer == QMessageBox::Yes && c.archiveDown;
    // Two dialogs only when Yes drains to a dead archive: the stuck page's and one covering all
    // drained pages, where each page gets a " kept as: " line.
    ASSERT_EQ(dialogs.size(), drainFailed ? 2u : 1u);
    if (drainFailed) {
        EXPECT_EQ(QString::fromStdString(dialogs[1]).count(QStringLiteral(" kept as: ")), c.pages)
            << dialogs[1];
    }
    // The stuck page ended while the worker was being ended: the window
    // showed that wait then, and no longer once pages went from the drain.
    ASSERT_EQ(waitShown.size(), dialogs.size());
    // Only the stuck page's failure came with the wait shown; the drain's failure dialog came
    // without it.
    for (size_t i = 0; i < waitShown.size(); ++i)
        EXPECT_EQ(waitShown[i], i == 0) << "failed page " << i;
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor went with the wait";
    if (c.answer == QMessageBox::Yes) {
        // With Yes every page reaches the archive unless it is down, and the last bar reached its
        // maximum, the page count.
        EXPECT_EQ(archive->ReceivedFiles().size(), c.archiveDown ? 0u : size_t(c.pages));
        EXPECT_EQ(TSelectPatient::LastShutDownProgressMaximum(), c.pages);
        EXPECT_EQ(TSelectPatient::LastShutDownProgressValue(), c.pages);
        // The bar stood drawn at each page as it went.
        ASSERT_EQ(progress.size(), size_t(c.pages) + 1);
        for (size_t i = 0; i < progress.size(); ++i) {
            SCOPED_TRACE(i);
            // Shown before the first page, drawn at each page after it.
            EXPECT_TRUE(i == 0 || progress[i].exposed) << "the dialog is on the screen";
            EXPECT_EQ(progress[i].text, "Transmitting images");
            EXPECT_EQ(progress[i].value, static_cast<int>(i));
            EXPECT_EQ(progress[i].maximum, c.pages);
        }
    } else {
        // With No nothing is sent, and the message gives the count of pages kept, "3 pages kept in
        // ".
        EXPECT_TRUE(archive->ReceivedFiles().empty());
        EXPECT_TRUE(
            MessageMentions(QStringLiteral("%1 pages kept in ").arg(c.pages).toStdString()));
    }
}

// Three answers: Yes with three pages reaching the archive, Yes with two pages to a dead archive,
// and No with three pages kept.
INSTANTIATE_TEST_SUITE_P(Answers, MainWindowCloseTest,
                         ::testing::Values(CloseCase{"YesSendsEveryPage", QMessageBox::Yes, 3},
                                           CloseCase{"YesTellsEachFailedPage", QMessageBox::Yes, 2,
                                                     true},
                                           CloseCase{"NoSendsNone", QMessageBox::No, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
