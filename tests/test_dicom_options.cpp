// The settings dialog on a settings file in a temporary folder: the first
// run, the destination editor, "Ok", "Cancel", the options and "Verify"
// against real peers.
#include "app/DestinationGrid.h"
#include "app/DicomOptionsForm.h"
#include "app/RadioGroup.h"
#include "app/SettingsKeys.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/test_settings_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

// Readable failures for texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
// Both overloads sit in Qt's namespace, where googletest's lookup finds them, so a failed
// comparison of texts or text lists prints the characters; each list item is quoted and followed
// by a blank.
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{';
    for (const QString& text : list)
        *os << '"' << text.toStdString() << "\" ";
    *os << '}';
}
QT_END_NAMESPACE

namespace {

// Each test runs the dialog against a settings file in its own temporary folder. Every message the
// dialog raises goes through the hook into messages, so tests can assert on the exact text.
class DicomOptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Runs before any dialog is made in the test.
        tbtest::Application("test_dicom_options");
        // From here on the settings file is IniPath(), inside the temporary folder.
        SetSettingsApplicationFolder(QString::fromStdString(dir.Path()));
        TDicomOptions::SetMessageHook([this](const QString& text) { messages << text; });
    }
    void TearDown() override {
        // The hook captures this; clearing it before the fixture goes keeps a later dialog from
        // writing into a destroyed messages list, and resetting the folder keeps later tests away
        // from this one's file.
        TDicomOptions::SetMessageHook({});
        SetSettingsApplicationFolder(QString());
    }

    std::string IniPath() const { return dir.File("Tallowbrook.ini"); }
    void WriteIni(const std::string& text) const { tbtest::WriteBytes(IniPath(), text); }
    std::string ReadIni() const { return tbtest::ReadBytes(IniPath()); }
    // Appending "\r\n" makes the match end where a line of the file ends, so "Item1=Thorax" would
    // not be found inside a longer value; the file uses CRLF line ends, as kFirstRunFile shows.
    bool IniHas(const std::string& line) const {
        return ReadIni().find(line + "\r\n") != std::string::npos;
    }

    // As the main window makes it (created, then loaded once more) and
    // shows it (loaded again).
    std::unique_ptr<TDicomOptions> Make() {
        // Destroying the returned pointer destroys the dialog, which tests use to check what
        // destruction writes and how long it takes.
        auto dialog = std::make_unique<TDicomOptions>(nullptr);
        dialog->InitializeForm();
        dialog->show();
        return dialog;
    }

    // Row 0 is the header, so destinations start at row 1; selecting a row loads it into the
    // editor fields, and edits to those fields go to that row.
    static void SelectRow(TDicomOptions& d, int row) { d.StringGrid1->SetRow(row); }
    // The folder of the file turns into a plain file: no write can succeed,
    // not even for root. Mended, it is an empty folder again.
    void BreakTheFolder() const {
        std::filesystem::remove_all(dir.Path());
        // The temporary stream is closed at the end of the statement, leaving a plain file where
        // the folder was.
        std::ofstream(dir.Path()) << "not a folder";
    }
    void MendTheFolder() const {
        // The plain file goes and the folder comes back empty, so no earlier settings file
        // survives.
        std::filesystem::remove(dir.Path());
        std::filesystem::create_directory(dir.Path());
    }
    // A first run whose "Ok" saved the defaults with the storage destination
    // renamed "archive".
    void SaveWithArchive() {
        // Row 2 is the default storage destination; renaming it removes the duplicate "new
        // destination" that "Ok" refuses, so the click saves, and the dialog is destroyed at the
        // end of the function.
        auto d = Make();
        SelectRow(*d, 2);
        d->LEDescription->setText(QStringLiteral("archive"));
        d->DOBSave->click();
    }
    // Starts at row 1 to leave out the header.
    static QStringList Column(TDicomOptions& d, int col) {
        QStringList texts;
        for (int r = 1; r < d.StringGrid1->RowCount(); ++r)
            texts << d.StringGrid1->Cells(col, r);
        return texts;
    }

    // messages is declared after dir, so it is destroyed first; TearDown has already cleared the
    // hook that writes into it.
    tbtest::TempDir dir;
    QStringList messages;
};

// What the file holds after the first run's "Ok" with the second default
// destination renamed "archive": "Ok" writes the grid cell by cell first,
// then every stored property in order, the lists in sections of their own.
const char* const kFirstRunFile = "[DicomOptions]\r\n"
                                  "Cell_0_0=Description\r\n"
                                  "Cell_0_1=Host\r\n"
                                  "Cell_0_2=Port\r\n"
                                  "Cell_0_3=AET\r\n"
                                  "Cell_0_4=Type\r\n"
                                  "Cell_1_0=new destination\r\n"
                                  "Cell_1_1=127.0.0.1\r\n"
                                  "Cell_1_2=1121\r\n"
                                  "Cell_1_3=PACS\r\n"
                                  "Cell_1_4=Query - MWL\r\n"
                                  "Cell_2_0=archive\r\n"
                                  "Cell_2_1=127.0.0.1\r\n"
                                  "Cell_2_2=1121\r\n"
                                  "Cell_2_3=PACS\r\n"
                                  "Cell_2_4=Storage\r\n"
                                  "FormVersion=0\r\n"
                                  "LEStorageHost_Text=127.0.0.1\r\n"
                                  "LEStoragePort_Text=1121\r\n"
                                  "LEStorageAET_Text=PACS\r\n"
                                  "StringGrid1_FixedRows=1\r\n"
                                  "StringGrid1_FixedCols=0\r\n"
                                  "StringGrid1_RowCount=3\r\n"
                                  "DOCBAddNewPatients_Checked=FALSE\r\n"
                                  "DOCBAllCaps_Checked=FALSE\r\n"
                                  "DOCBAppenStar_Checked=FALSE\r\n"
                                  "DOCBImportSourceDoc_Checked=FALSE\r\n"
                                  "DOCBSaveQueries_Checked=FALSE\r\n"
                                  "DOCBStoreText_Checked=FALSE\r\n"
                                  "DOCBUseStudyDate_Checked=FALSE\r\n"
                                  "DOCBUseSPSStartDate_Checked=FALSE\r\n"
                                  "DOCBUseCurrentData_Checked=TRUE\r\n"
                                  "LECallingAET_Text=Tallowbrook\r\n"
                                  "LEStationName_Text=\r\n"
                                  "LEPort_Text=1121\r\n"
                                  "LEInstitutionName_Text=\r\n"
                                  "LEPollInterval_Text=60\r\n"
                                  "LEHostname_Text=127.0.0.1\r\n"
                                  "LETimeout_Text=5\r\n"
                                  "StorageTypeRB_ItemIndex=0\r\n"
                                  "cbAutoBorderDetection_Checked=FALSE\r\n"
                                  "cbAutoBright_Checked=FALSE\r\n"
                                  "cbAutoDeskew_Checked=FALSE\r\n"
                                  "cbAutoFeed_Checked=FALSE\r\n"
                                  "cbAutoRotate_Checked=FALSE\r\n"
                                  "cbDuplex_Checked=FALSE\r\n"
                                  "cbFeederEnabled_Checked=FALSE\r\n"
                                  "OSourceName_Text=OS Source\r\n"
                                  "RGSettingsSource_ItemIndex=1\r\n"
                                  "DocumentColor_ItemIndex=2\r\n"
                                  "DocumentType_ItemIndex=1\r\n"
                                  "DOCBInstitutionName_Checked=TRUE\r\n"
                                  "DOCBStationName_Checked=TRUE\r\n"
                                  "DOCBUseMWLModality_Checked=FALSE\r\n"
                                  "\r\n"
                                  "[DicomOptions\\LBDefaultSeriesDescription_Items]\r\n"
                                  "Count=0\r\n"
                                  "\r\n"
                                  "[DicomOptions\\LBDefaultStudyDescription_Items]\r\n"
                                  "Count=0\r\n"
                                  "\r\n";

} // namespace

// ---- the first run ----

TEST_F(DicomOptionsTest, FirstRunBuildsDefaultsAndSavesTheGoldenFile) {
    // No settings file exists yet, so the dialog shows its loading defaults: two rows both named
    // "new destination".
    auto d = Make();
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Options"));
    EXPECT_EQ(d->PageControl1->currentWidget(), d->tsScanner);
    EXPECT_EQ(d->LECallingAET->text(), QStringLiteral("Tallowbrook"));
    ASSERT_EQ(d->StringGrid1->RowCount(), 3);
    EXPECT_EQ(Column(*d, 0), (QStringList{"new destination", "new destination"}));
    EXPECT_EQ(Column(*d, 4), (QStringList{"Query - MWL", "Storage"}));
    EXPECT_EQ(d->Q_destinations, QStringList{"new destination"});
    EXPECT_EQ(d->S_destinations, QStringList{"new destination"});
    // The only storage destination is found by description as row 1.
    EXPECT_EQ(d->LEStorageHost->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(d->LEStoragePort->text(), QStringLiteral("1121"));
    EXPECT_EQ(d->LEStorageAET->text(), QStringLiteral("PACS"));
    // With only two destinations the minus button is off, which matches RemoveDestination's
    // refusal.
    EXPECT_FALSE(d->BRemoveDestination->isEnabled());

    // The two default descriptions are equal, so the first "Ok" is refused with one message naming
    // row 2 against row 1; the window stays open and no file is created.
    d->DOBSave->click();
    ASSERT_EQ(messages,
              QStringList{"Duplicate descriptions found at Row 2 and Row 1 in the Destinations "
                          "list on the DICOM options tab, please correct"});
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(std::filesystem::exists(IniPath()));

    messages.clear();
    // Renaming row 2 through the editor clears the only fault, so this "Ok" hides the dialog as
    // accepted and writes the file byte for byte as kFirstRunFile.
    SelectRow(*d, 2);
    d->LEDescription->setText(QStringLiteral("archive"));
    d->DOBSave->click();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(ReadIni(), kFirstRunFile);
    // The lists follow the saved types: only row 2 is a storage destination.
    EXPECT_EQ(d->S_destinations, QStringList{"archive"});
    EXPECT_EQ(d->Q_destinations, QStringList{"new destination"});

    // The next start reads it all back.
    d.reset();
    auto again = Make();
    EXPECT_EQ(Column(*again, 0), (QStringList{"new destination", "archive"}));
    EXPECT_EQ(again->PageControl1->currentWidget(), again->tsScanner);
    // From then on it reopens on the page shown last.
    again->PageControl1->setCurrentWidget(again->TabSheet2);
    again->DOBClose->click();
    again->show();
    EXPECT_EQ(again->PageControl1->currentWidget(), again->TabSheet2);
}

// ---- the destination editor ----

TEST_F(DicomOptionsTest, EditorWritesThroughAndTypesAreRewritten) {
    // A hand-written file with four rows, a header with only two cells, an unknown type "Archive"
    // in row 2 and a "Query - PatientRoot" row 3.
    WriteIni(
        "[DicomOptions]\r\nStringGrid1_RowCount=4\r\n"
        "Cell_0_0=Description\r\nCell_0_1=Host\r\n"
        "Cell_1_0=mwl\r\nCell_1_1=h1\r\nCell_1_2=104\r\nCell_1_3=A1\r\nCell_1_4=Query - MWL\r\n"
        "Cell_2_0=odd\r\nCell_2_1=h2\r\nCell_2_2=105\r\nCell_2_3=A2\r\nCell_2_4=Archive\r\n"
        "Cell_3_0=pr\r\nCell_3_1=h3\r\nCell_3_2=106\r\nCell_3_3=A3\r\n"
        "Cell_3_4=Query - PatientRoot\r\n");
    auto d = Make();
    // An unknown type counts as a query destination until its row is shown.
    EXPECT_EQ(d->Q_destinations, (QStringList{"mwl", "odd", "pr"}));
    EXPECT_TRUE(d->S_destinations.isEmpty());
    // Opening selects row 1, so the editor shows its host and the radio group shows item 0 for
    // "Query - MWL".
    EXPECT_EQ(d->StringGrid1->Row(), 1);
    EXPECT_EQ(d->LEHostname->text(), QStringLiteral("h1"));
    EXPECT_EQ(d->RadioGroup1->ItemIndex(), 0);

    // Showing row 2 maps its unknown type to item 3 and writes "Storage" back into the cell, as
    // ItemOfTypeText's fallback gives.
    SelectRow(*d, 2);
    EXPECT_EQ(d->LEDescription->text(), QStringLiteral("odd"));
    EXPECT_EQ(d->RadioGroup1->ItemIndex(), 3);
    EXPECT_EQ(d->StringGrid1->Cells(4, 2), QStringLiteral("Storage"));

    SelectRow(*d, 3);
    // "Query - PatientRoot" is item 2.
    EXPECT_EQ(d->RadioGroup1->ItemIndex(), 2);
    // Each editor field writes into the current row as soon as it changes; radio item 1 writes the
    // text "Query - StudyRoot" into the type cell.
    d->LEHostname->setText(QStringLiteral("pacs.example"));
    d->LEPort->setText(QStringLiteral("11112"));
    d->LEAET->setText(QStringLiteral("ARCHIVE"));
    d->LEDescription->setText(QStringLiteral("Archive"));
    d->RadioGroup1->SetItemIndex(1);
    EXPECT_EQ(d->StringGrid1->Table().RowAt(3),
              (TDestinationTable::Row{"Archive", "pacs.example", "11112", "ARCHIVE",
                                      "Query - StudyRoot"}));
    // The other rows are untouched.
    EXPECT_EQ(d->StringGrid1->Cells(1, 1), QStringLiteral("h1"));
    EXPECT_EQ(d->StringGrid1->Cells(1, 2), QStringLiteral("h2"));
}

TEST_F(DicomOptionsTest, PlusAddsADefaultRowAndTwiceIsADuplicate) {
    auto d = Make();
    SelectRow(*d, 1);
    // Renaming row 1 leaves row 2 and the rows added below as the only "new destination" rows.
    d->LEDescription->setText(QStringLiteral("worklist"));
    // "+" appends a loading-default row at 3, makes it current and loads it into the editor; with
    // three destinations the minus button is on.
    d->BAddDestination->click();
    EXPECT_EQ(d->StringGrid1->RowCount(), 4);
    EXPECT_EQ(d->StringGrid1->Row(), 3);
    EXPECT_EQ(d->LEDescription->text(), QStringLiteral("new destination"));
    EXPECT_EQ(d->RadioGroup1->ItemIndex(), 0);
    EXPECT_TRUE(d->BRemoveDestination->isEnabled());
    // The second "+" appends row 4, so rows 2, 3 and 4 share one description.
    d->BAddDestination->click();
    EXPECT_EQ(d->StringGrid1->Row(), 4);

    d->DOBSave->click();
    // Row 2 is still "new destination" as well: the first duplicate is row 3.
    EXPECT_EQ(messages, QStringList{"Duplicate descriptions found at Row 3 and Row 2 in the "
                                    "Destinations list on the DICOM options tab, please correct"});
    EXPECT_TRUE(d->isVisible());
}

TEST_F(DicomOptionsTest, MinusKeepsTwoDestinationsAndTheEditorFollows) {
    auto d = Make();
    SelectRow(*d, 2);
    // The handler is called directly because the disabled button would ignore click(); it refuses
    // on its own, and the row count stays 3.
    d->BRemoveDestinationClick();
    EXPECT_EQ(d->StringGrid1->RowCount(), 3);
    EXPECT_FALSE(d->BRemoveDestination->isEnabled());

    for (const char* name : {"b", "c", "d"}) {
        // Each added row becomes current, so the text typed next renames that row.
        d->BAddDestination->click();
        d->LEDescription->setText(QString::fromLatin1(name));
    }
    SelectRow(*d, 1);
    d->LEDescription->setText(QStringLiteral("a"));
    SelectRow(*d, 2);
    d->LEDescription->setText(QStringLiteral("s"));
    ASSERT_EQ(Column(*d, 0), (QStringList{"a", "s", "b", "c", "d"}));

    SelectRow(*d, 3); // "b"
    // Removing row 3 moves "c" and "d" up to rows 3 and 4.
    d->BRemoveDestination->click();
    EXPECT_EQ(Column(*d, 0), (QStringList{"a", "s", "c", "d"}));
    // The editor shows the row now at the current position ...
    EXPECT_EQ(d->StringGrid1->Row(), 3);
    EXPECT_EQ(d->LEDescription->text(), QStringLiteral("c"));
    // ... so typing changes the destination shown, and only that one.
    d->LEHostname->setText(QStringLiteral("c-host"));
    EXPECT_EQ(d->StringGrid1->Cells(1, 3), QStringLiteral("c-host"));
    EXPECT_EQ(Column(*d, 0), (QStringList{"a", "s", "c", "d"}));

    // Removing the last row makes the new last row current.
    SelectRow(*d, 4);
    d->BRemoveDestination->click();
    EXPECT_EQ(d->StringGrid1->Row(), 3);
    EXPECT_EQ(d->LEDescription->text(), QStringLiteral("c"));
    EXPECT_EQ(Column(*d, 0), (QStringList{"a", "s", "c"}));
    // Three destinations remain, so the minus button still works once more.
    EXPECT_TRUE(d->BRemoveDestination->isEnabled());
    // The current row 3 ("c") goes; the new last row 2 becomes current, and the minus button goes
    // off with two destinations left.
    d->BRemoveDestination->click();
    EXPECT_EQ(Column(*d, 0), (QStringList{"a", "s"}));
    EXPECT_FALSE(d->BRemoveDestination->isEnabled());
    EXPECT_EQ(d->LEDescription->text(), QStringLiteral("s"));
}

// ---- "Cancel" and the close box ----

TEST_F(DicomOptionsTest, CancelBringsBackWhatTheFileHolds) {
    // The file holds the first-run defaults with row 2 named "archive"; every case starts from it.
    SaveWithArchive();
    ASSERT_TRUE(messages.isEmpty());
    const std::string saved = ReadIni();
    struct Case {
        const char* name;
        std::function<void(TDicomOptions&)> edit;
        std::function<void(TDicomOptions&)> close;
    };
    // Each case edits the grid or the options without saving and then leaves through "Cancel" or
    // the close box.
    const Case cases[] = {
        {"host edited, Cancel",
         [](TDicomOptions& d) {
             SelectRow(d, 2);
             d.LEHostname->setText(QStringLiteral("elsewhere"));
             d.DOCBAllCaps->setChecked(true);
             d.LETimeout->setText(QStringLiteral("9"));
         },
         [](TDicomOptions& d) { d.DOBClose->click(); }},
        {"plus, close box",
         [](TDicomOptions& d) {
             d.BAddDestination->click();
             d.LEDescription->setText(QStringLiteral("phantom"));
             // Item 3 makes the added row a storage destination, which would put "phantom" into
             // S_destinations if the row stayed.
             d.RadioGroup1->SetItemIndex(3);
         },
         [](TDicomOptions& d) { d.close(); }},
        {"minus, Cancel",
         [](TDicomOptions& d) {
             d.BAddDestination->click();
             d.LEDescription->setText(QStringLiteral("third"));
             SelectRow(d, 1);
             // Row 1 can go only because "third" made three destinations.
             d.BRemoveDestination->click();
         },
         [](TDicomOptions& d) { d.DOBClose->click(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh dialog per case reads the unchanged file, so the cases do not depend on each
        // other.
        auto d = Make();
        const TDestinationTable before = d->StringGrid1->Table();
        c.edit(*d);
        c.close(*d);
        EXPECT_FALSE(d->isVisible());
        // What the main window applies after the close is what the file holds.
        EXPECT_EQ(d->StringGrid1->RowCount(), before.RowCount());
        for (int r = 0; r < before.RowCount(); ++r)
            EXPECT_EQ(d->StringGrid1->Table().RowAt(r), before.RowAt(r)) << r;
        // With the cancelled rows gone the storage list is "archive" again, and the storage fields
        // show row 2's host.
        EXPECT_EQ(d->S_destinations, QStringList{"archive"});
        EXPECT_EQ(d->LEStorageHost->text(), QStringLiteral("127.0.0.1"));
        EXPECT_FALSE(d->DOCBAllCaps->isChecked());
        EXPECT_EQ(d->LETimeout->text(), QStringLiteral("5"));
        // Neither the close nor the destruction of the dialog changes the file.
        EXPECT_EQ(ReadIni(), saved);
        d.reset();
        EXPECT_EQ(ReadIni(), saved);
        // The temporary dialog is destroyed at the end of this statement.
        EXPECT_EQ(Make()->StringGrid1->RowCount(), 3);
    }
    EXPECT_TRUE(messages.isEmpty());
}

// ---- "Ok" ----

TEST_F(DicomOptionsTest, OkRefusesAndSavesNothing) {
    struct Case {
        const char* name;
        std::function<void(TDicomOptions&)> edit;
        const char* message;
    };
    // Each case adds one fault to otherwise valid settings; the expected text is a part of the
    // message.
    const Case cases[] = {
        {"header row",
         [](TDicomOptions& d) {
             SelectRow(d, 2);
             d.LEDescription->setText(QStringLiteral("DESCRIPTION"));
         },
         "Duplicate descriptions found at Row 2 and Row 0"},
        {"port",
         [](TDicomOptions& d) {
             SelectRow(d, 2);
             d.LEPort->setText(QStringLiteral("70000"));
         },
         "Port \"70000\" at Row 2 is not a number from 1 to 65535"},
        {"called AET",
         [](TDicomOptions& d) {
             SelectRow(d, 1);
             d.LEAET->setText(QStringLiteral("A\\B"));
         },
         "AET \"A\\B\" at Row 1"},
        {"host", [](TDicomOptions& d) { d.LEHostname->setText(QString()); }, "Empty host at Row 1"},
        {"calling AET", [](TDicomOptions& d) { d.LECallingAET->setText(QString()); },
         "Calling AET \"\" on the DICOM options tab"},
        {"time-out", [](TDicomOptions& d) { d.LETimeout->setText(QStringLiteral("0")); },
         "Timeout (s) \"0\" on the DICOM options tab"},
        {"Latin-1 institution",
         [](TDicomOptions& d) { d.LEInstitutionName->setText(QStringLiteral("Klinik Łódź")); },
         "Institution Name on the DICOM options tab holds characters"},
        {"Latin-1 description list",
         [](TDicomOptions& d) {
             // The study description list gets an item with characters outside ISO 8859-1.
             d.EDefStudyDescription->setText(QStringLiteral("胸部"));
             d.Button1->click();
         },
         "Item \"胸部\" of Default Study Descriptions on the General tab holds characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        auto d = Make();
        // Row 1 is renamed first, which removes the default duplicate, so each case's fault is the
        // only one; the rename reaches the file only if something was saved.
        SelectRow(*d, 1);
        d->LEDescription->setText(QStringLiteral("mwl"));
        c.edit(*d);
        d->DOBSave->click();
        // Exactly one message: one fault gives one refusal.
        ASSERT_EQ(messages.size(), 1);
        EXPECT_TRUE(messages.front().contains(QString::fromUtf8(c.message)))
            << messages.front().toStdString();
        EXPECT_TRUE(d->isVisible());
        d->DOBClose->click();
        // Neither the refused "Ok" nor the "Cancel" after it put the renamed row into the file.
        EXPECT_FALSE(IniHas("Cell_1_0=mwl"));
    }
}

TEST_F(DicomOptionsTest, FailedSaveIsToldOnceAndReadOnlyIsQuiet) {
    auto d = Make();
    SelectRow(*d, 1);
    d->LEDescription->setText(QStringLiteral("mwl"));
    // The dialog is made before the folder breaks, so loading succeeds and only the save meets the
    // failure.
    BreakTheFolder();
    d->DOBSave->click();
    // One message for the failed save, and the dialog stays open so nothing typed is lost.
    EXPECT_EQ(messages.size(), 1);
    // Guards the front() below in case no message came.
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_TRUE(messages.front().startsWith(QStringLiteral("The settings could not be saved")))
        << messages.front().toStdString();
    EXPECT_TRUE(d->isVisible());
    // Destroyed while the folder is still broken; mending it afterwards leaves an empty folder for
    // the second half.
    d.reset();
    MendTheFolder();

    messages.clear();
    // A file holding only a time-out, made read-only on the next line: loading can read it,
    // writing cannot change it.
    WriteIni("[DicomOptions]\r\nLETimeout_Text=7\r\n");
    ::chmod(IniPath().c_str(), 0444);
    const std::string before = ReadIni();
    auto ro = Make();
    EXPECT_EQ(ro->LETimeout->text(), QStringLiteral("7"));
    SelectRow(*ro, 1);
    ro->LEDescription->setText(QStringLiteral("mwl"));
    // On a read-only file "Ok" shows no message and closes the dialog, and neither the save nor
    // the destruction changes the bytes.
    ro->DOBSave->click();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_FALSE(ro->isVisible());
    ro.reset();
    EXPECT_EQ(ReadIni(), before);
}

// A failed "Ok" has put the edited cells into the settings document; the
// "Cancel" that follows must take them back, or the next write that works
// would carry the cancelled destination into the file.
TEST_F(DicomOptionsTest, CancelAfterAFailedOkKeepsTheCancelledCellsOutOfTheFile) {
    SaveWithArchive();
    ASSERT_TRUE(messages.isEmpty());
    auto d = Make();
    // Row 2's host is edited and the save then fails, so the edited host exists only in memory.
    SelectRow(*d, 2);
    d->LEHostname->setText(QStringLiteral("elsewhere"));
    BreakTheFolder();
    d->DOBSave->click();
    ASSERT_EQ(messages.size(), 1);
    ASSERT_TRUE(d->isVisible());

    // The folder is back (empty): the close writes the whole document.
    MendTheFolder();
    // "Cancel" writes the whole document into the empty folder, and that document holds the saved
    // row 2, not the edited host.
    d->DOBClose->click();
    EXPECT_FALSE(d->isVisible());
    EXPECT_TRUE(IniHas("Cell_2_0=archive"));
    EXPECT_TRUE(IniHas("Cell_2_1=127.0.0.1"));
    EXPECT_EQ(ReadIni().find("elsewhere"), std::string::npos);
    // Shown again, the grid reads the saved host back.
    d->show();
    EXPECT_EQ(d->StringGrid1->Cells(1, 2), QStringLiteral("127.0.0.1"));
    d.reset();
    // Destruction does not write the cancelled host either.
    EXPECT_EQ(ReadIni().find("elsewhere"), std::string::npos);
}

// ---- options ----

// A choice outside a radio group's items, from a hand-edited file, comes to
// the nearest item, as the group itself takes it; the scan then always has a
// pixel type and a resolution, and the driver choice keeps the switches.
TEST_F(DicomOptionsTest, RadioChoicesFromAHandEditedFileComeToTheNearestItem) {
    WriteIni("[DicomOptions]\r\nDocumentColor_ItemIndex=7\r\nDocumentType_ItemIndex=-9\r\n"
             "RGSettingsSource_ItemIndex=5\r\nStorageTypeRB_ItemIndex=3\r\n");
    auto d = Make();
    // The out-of-range values come back as 7 to 2, -9 to -1, 5 to 1 and 3 to 1; source item 1
    // enables the scanner switches, and storage type 1 disables DOCBStoreText.
    EXPECT_EQ(d->DocumentColor->ItemIndex(), 2);
    EXPECT_EQ(d->DocumentType->ItemIndex(), -1);
    EXPECT_EQ(d->RGSettingsSource->ItemIndex(), 1);
    EXPECT_TRUE(d->cbAutoDeskew->isEnabled());
    EXPECT_EQ(d->StorageTypeRB->ItemIndex(), 1);
    EXPECT_FALSE(d->DOCBStoreText->isEnabled());
}

TEST_F(DicomOptionsTest, RestoredSwitchesRaiseTheirHandlers) {
    // "no" is read as unchecked; the restored values act through the same handlers a click would
    // raise.
    WriteIni("[DicomOptions]\r\nDOCBInstitutionName_Checked=no\r\nDOCBStationName_Checked=TRUE\r\n"
             "RGSettingsSource_ItemIndex=0\r\nStorageTypeRB_ItemIndex=1\r\n"
             "LECallingAET_Text=MYSCU\r\n");
    auto d = Make();
    // The fields follow their switches at load, not only on a later click.
    EXPECT_FALSE(d->LEInstitutionName->isEnabled());
    EXPECT_TRUE(d->LEStationName->isEnabled());
    EXPECT_FALSE(d->DOCBStoreText->isEnabled());
    EXPECT_EQ(d->LECallingAET->text(), QStringLiteral("MYSCU"));
    // Settings source 0 disables all seven scanner switches.
    for (QCheckBox* box : {d->cbAutoDeskew, d->cbAutoBorderDetection, d->cbAutoBright,
                           d->cbAutoRotate, d->cbFeederEnabled, d->cbAutoFeed, d->cbDuplex})
        EXPECT_FALSE(box->isEnabled()) << box->text().toStdString();

    d->DOCBInstitutionName->setChecked(true);
    EXPECT_TRUE(d->LEInstitutionName->isEnabled());
    // click() toggles the checked switch off, and its field follows.
    d->DOCBStationName->click();
    EXPECT_FALSE(d->LEStationName->isEnabled());
    // "Tallowbrook" with no scanner to ask: the abilities are unknown, so
    // duplex and auto-feed stay greyed out, the rest come back.
    d->RGSettingsSource->SetItemIndex(1);
    EXPECT_TRUE(d->cbAutoDeskew->isEnabled());
    EXPECT_TRUE(d->cbFeederEnabled->isEnabled());
    EXPECT_FALSE(d->cbDuplex->isEnabled());
    EXPECT_FALSE(d->cbAutoFeed->isEnabled());
    EXPECT_FALSE(d->GBStorageOptions->isVisibleTo(d.get()));
}

TEST_F(DicomOptionsTest, DescriptionListsAddRenameAndRemove) {
    auto d = Make();
    QListWidget* list = d->LBDefaultStudyDescription;
    // Collects the list's texts in display order.
    auto items = [list] {
        QStringList texts;
        for (int i = 0; i < list->count(); ++i)
            texts << list->item(i)->text();
        return texts;
    };
    d->Button1->click(); // an empty text is added as it is
    d->EDefStudyDescription->setText(QStringLiteral("Thorax"));
    d->Button1->click();
    d->Button1->click();
    d->EDefStudyDescription->setText(QStringLiteral("Abdomen"));
    d->Button1->click();
    // The list keeps itself sorted, with the empty text first, and keeps duplicate texts.
    EXPECT_EQ(items(), (QStringList{"", "Abdomen", "Thorax", "Thorax"}));

    // Nothing is selected, so delete does nothing.
    d->BDelDefaultStudyDescription->click(); // nothing selected
    EXPECT_EQ(list->count(), 4);

    // Selecting an item copies its text into the edit field.
    list->item(1)->setSelected(true); // "Abdomen"
    EXPECT_EQ(d->EDefStudyDescription->text(), QStringLiteral("Abdomen"));
    // Typing renames the selected item at once, and the list sorts it to its new place at the end.
    d->EDefStudyDescription->setText(QStringLiteral("Zehen"));
    EXPECT_EQ(items(), (QStringList{"", "Thorax", "Thorax", "Zehen"}));

    // Delete takes the selected item, which is the renamed one.
    d->BDelDefaultStudyDescription->click();
    EXPECT_EQ(items(), (QStringList{"", "Thorax", "Thorax"}));
    // Nothing is selected now, so typing renames no neighbour.
    d->EDefStudyDescription->setText(QStringLiteral("Knie"));
    EXPECT_EQ(items(), (QStringList{"", "Thorax", "Thorax"}));

    // The series list works alike, and both lists reach the file at "Ok".
    d->EDefSeriesDescription->setText(QStringLiteral("Seite 1"));
    // Button3 adds the series text and Button4 deletes the selected series item, so after both the
    // list is empty again.
    d->Button3->click();
    d->LBDefaultSeriesDescription->item(0)->setSelected(true);
    d->Button4->click();
    EXPECT_EQ(d->LBDefaultSeriesDescription->count(), 0);
    d->EDefSeriesDescription->setText(QStringLiteral("Seite 2"));
    d->Button3->click();
    // Renaming row 1 clears the default duplicate so that "Ok" saves.
    SelectRow(*d, 1);
    d->LEDescription->setText(QStringLiteral("mwl"));
    d->DOBSave->click();
    ASSERT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    // Each list is saved in a section of its own, with items numbered from 0 in display order, so
    // "Thorax" follows the empty item as Item1.
    EXPECT_TRUE(IniHas("[DicomOptions\\LBDefaultStudyDescription_Items]"));
    EXPECT_TRUE(IniHas("Item1=Thorax"));
    EXPECT_TRUE(IniHas("Item0=Seite 2"));
}

// ---- "Verify" ----

TEST_F(DicomOptionsTest, VerifyMarksUnreachableRowsRedWhileTheWindowKeepsWorking) {
    // Three kinds of peer: a storage SCP that answers, a listener that never answers, and a
    // loopback port with nothing expected on it.
    auto storescp = tbtest::DcmtkPeer::StartStoreScp("STORESCP");
    ASSERT_NE(storescp, nullptr);
    tbtest::SilentListener silent;
    const int closedPort = tbtest::FreeLoopbackPort();

    auto d = Make();
    // A 2 s time-out keeps the wait for the silent peer short yet measurable.
    d->LETimeout->setText(QStringLiteral("2"));
    auto setRow = [&](int row, const QString& name, int port, const QString& aet) {
        SelectRow(*d, row);
        d->LEDescription->setText(name);
        d->LEPort->setText(QString::number(port));
        d->LEAET->setText(aet);
    };
    setRow(1, QStringLiteral("silent"), silent.Port(), QStringLiteral("SILENT"));
    setRow(2, QStringLiteral("closed"), closedPort, QStringLiteral("PACS"));
    d->BAddDestination->click();
    setRow(3, QStringLiteral("storescp"), storescp->Port(), QStringLiteral("STORESCP"));
    // TestPeer records each association it gets and the echoes on it.
    tbtest::TestPeer peer;
    d->BAddDestination->click();
    setRow(4, QStringLiteral("peer"), peer.Port(), QStringLiteral("TESTPEER"));
    // The checks call with the title as it stands, saved or not.
    d->LECallingAET->setText(QStringLiteral("NOT SAVED"));

    // A 20 ms timer counting its ticks shows whether the event loop kept running during the
    // checks: 20 ticks need at least 400 ms of a working loop.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);
    bool finished = false;
    QObject::connect(d.get(), &TDicomOptions::VerifyFinished, [&] { finished = true; });
    QElapsedTimer clock;
    clock.start();
    // The checks run in the background: right after the click the button is off and VerifyRunning
    // reports true.
    d->BVerifyDestination->click();
    EXPECT_FALSE(d->BVerifyDestination->isEnabled());
    EXPECT_TRUE(d->VerifyRunning());
    ASSERT_TRUE(tbtest::WaitUntil([&] { return finished; }, 60000));
    // The silent peer took the whole time-out; the window went on meanwhile.
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_GE(ticks, 20);
    // Rows 1 (silent) and 2 (closed) are marked off-line; rows 3 and 4 answered, and the button is
    // on again.
    EXPECT_EQ(d->OffLineDestinations(), (std::set<int>{1, 2}));
    EXPECT_TRUE(d->BVerifyDestination->isEnabled());
    // The test peer saw one association with the calling AET as typed, not as saved, and one echo.
    const auto associations = peer.Associations();
    ASSERT_EQ(associations.size(), 1u);
    EXPECT_EQ(associations.front().callingAET, "NOT SAVED");
    EXPECT_EQ(associations.front().calledAET, "TESTPEER");
    EXPECT_EQ(peer.EchoCount(), 1);

    // Red where unreachable, black where it answered.
    auto hasRed = [&](int row) {
        // The model has no header row, so grid row r is model row r - 1. The cell is scrolled into
        // view, painted by processEvents, grabbed, and scanned for a strongly red pixel: red above
        // 200, green and blue below 60.
        const QModelIndex index = d->StringGrid1->model()->index(row - 1, 0);
        d->StringGrid1->scrollTo(index);
        QApplication::processEvents();
        const QImage shot = d->StringGrid1->viewport()->grab().toImage();
        const QRect rect = d->StringGrid1->visualRect(index) & shot.rect();
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.red() > 200 && c.green() < 60 && c.blue() < 60)
                    return true;
            }
        return false;
    };
    // The grid is on TabSheet1, which must be the shown page for the grab to paint it.
    d->PageControl1->setCurrentWidget(d->TabSheet1);
    tbtest::GrabIfAsked(d.get(), QStringLiteral("options-verified"));
    EXPECT_TRUE(hasRed(1));
    EXPECT_TRUE(hasRed(2));
    EXPECT_FALSE(hasRed(3));
    EXPECT_FALSE(hasRed(4));

    // Removing row 1 moves the marks with their rows.
    SelectRow(*d, 1);
    d->BRemoveDestination->click();
    EXPECT_EQ(d->OffLineDestinations(), (std::set<int>{1}));
    EXPECT_EQ(d->StringGrid1->Cells(0, 1), QStringLiteral("closed"));
}

TEST_F(DicomOptionsTest, ClosingOrDestroyingDuringVerifyIsBounded) {
    tbtest::SilentListener silent;
    auto d = Make();
    // A 30 s time-out with both rows on the silent listener keeps the checks running long after
    // the close.
    d->LETimeout->setText(QStringLiteral("30"));
    for (int row : {1, 2}) {
        SelectRow(*d, row);
        d->LEPort->setText(QString::number(silent.Port()));
    }
    d->BVerifyDestination->click();
    ASSERT_TRUE(d->VerifyRunning());
    // Close hides the dialog even while checks run.
    d->DOBClose->click();
    EXPECT_FALSE(d->isVisible());
    QElapsedTimer clock;
    clock.start();
    d.reset();
    // Destruction returns within 2 s instead of waiting out the 30 s time-out.
    EXPECT_LT(clock.elapsed(), 2000);
    // The checks end with the listener; nothing of theirs reaches the
    // dialog that is gone.
    tbtest::WaitUntil([] { return false; }, 300);
}

// A "Cancel" that takes an added row away while a "Verify" runs: the
// results come for the rows as they were, so the one for the row taken away
// must not mark the row that a later "+" adds in its place.
TEST_F(DicomOptionsTest, CancelDuringVerifyLeavesNoMarkForTheRowItTookAway) {
    tbtest::SilentListener silent;
    const int closedPort = tbtest::FreeLoopbackPort();
    auto d = Make();
    d->LETimeout->setText(QStringLiteral("2"));
    // Row 3 is added before the check; rows 1 and 2 point at the closed port, and row 3 points at
    // the silent listener and takes the full 2 s.
    d->BAddDestination->click();
    for (int row : {1, 2, 3}) {
        SelectRow(*d, row);
        d->LEPort->setText(QString::number(row == 3 ? silent.Port() : closedPort));
    }
    bool finished = false;
    QObject::connect(d.get(), &TDicomOptions::VerifyFinished, [&] { finished = true; });
    d->BVerifyDestination->click();
    ASSERT_TRUE(d->VerifyRunning());
    // "Cancel" during the check brings back what the file holds, which without a file means the
    // two default rows, and show loads them again.
    d->DOBClose->click();
    d->show();
    // Row 3 is gone while its check still runs.
    ASSERT_EQ(d->StringGrid1->RowCount(), 3);
    // The result for the old row 3 arrives after the cancel.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return finished; }, 60000));
    d->BAddDestination->click();
    // The new row 3 carries no mark from the result for the row that was taken away.
    EXPECT_EQ(d->OffLineDestinations().count(3), 0u);
}

// ---- the window ----

TEST_F(DicomOptionsTest, NoTextIsClippedOnAnyPage) {
    auto d = Make();
    // Checks the dialog's widgets for text that does not fit.
    EXPECT_NO_CLIPPED_TEXT(d.get());
    for (int i = 0; i < d->PageControl1->count(); ++i) {
        d->PageControl1->setCurrentIndex(i);
        // Shows each page in turn and grabs it when screenshots are asked for.
        tbtest::GrabIfAsked(d.get(), QStringLiteral("options-%1").arg(i));
    }
}

// Tab walks each page as it reads: the editor's fields in their order, and
// each "Default values" switch followed by the field it governs.
TEST_F(DicomOptionsTest, TabWalksTheDicomPageInReadingOrder) {
    auto d = Make();
    d->PageControl1->setCurrentWidget(d->TabSheet1);
    // Walks the focus chain once round from the grid, keeping the widgets on TabSheet1 that are
    // visible in the dialog, enabled and reachable by Tab.
    std::vector<QWidget*> chain;
    QWidget* w = d->StringGrid1;
    do {
        if (w->isVisibleTo(d.get()) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
            d->TabSheet1->isAncestorOf(w))
            chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w != d->StringGrid1);
    auto position = [&](QWidget* widget) {
        // A widget missing from the chain gets chain.size(), which the ASSERT below catches.
        return std::find(chain.begin(), chain.end(), widget) - chain.begin();
    };
    const std::vector<QWidget*> expected = {d->StringGrid1,
                                            d->LEDescription,
                                            d->LEHostname,
                                            d->LEPort,
                                            d->LEAET,
                                            d->BAddDestination,
                                            d->BVerifyDestination,
                                            d->LECallingAET,
                                            d->LETimeout,
                                            d->LEPollInterval,
                                            d->DOCBInstitutionName,
                                            d->LEInstitutionName,
                                            d->DOCBStationName,
                                            d->LEStationName,
                                            d->DOCBUseStudyDate,
                                            d->DOCBUseSPSStartDate,
                                            d->DOCBUseCurrentData,
                                            d->DOCBUseMWLModality};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // Each expected widget must be in the chain and come after its predecessor; other widgets
        // may lie between them.
        ASSERT_LT(size_t(position(expected[i])), chain.size());
        if (i > 0) {
            EXPECT_LT(position(expected[i - 1]), position(expected[i]));
        }
    }
}
