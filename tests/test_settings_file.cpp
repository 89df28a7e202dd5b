// The settings file as the windows use it through their form storage: the
// bytes written, the value forms read back, read-only files, the file's
// place, two windows on one file, bounded counts and failed writes.
#include "app/SettingsKeys.h"
#include "platform/FormStorage.h"
#include "platform/SettingsFile.h"
#include "tests/support/Peers.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::SettingsFile;
using platform::StoredProperty;
using platform::StoredType;
using platform::TFormStorage;

namespace {

using tbtest::ReadBytes;
using tbtest::WriteBytes;

// Converts a std::string into a QString; fromStdString reads the bytes as UTF-8. The tests use it
// for the paths they hand to AttachFile and Locate.
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Stand-in controls of a window: one value per key, and a count of the
// setter calls, which in a window raise the change handlers.
struct Controls {
    // Keyed by "component_property", the same key the stored lines use, so a test can set or
    // compare a control by the name it has in the file.
    std::map<QString, QVariant> values;
    // Only the setters count here. A test that writes to values directly leaves it alone, so a
    // count of 0 after a restore shows the restore called no setter.
    int sets = 0;

    // Registers one StoredProperty whose getter and setter capture this object and the key, so
    // every restore and save of the storage reads and writes this object's map.
    void Bind(TFormStorage& storage, const QString& component, const QString& property,
              StoredType type, QVariant initial, const QStringList& names = {}) {
        // The component and property are joined by an underscore, so "E" and "Text" give "E_Text",
        // the key the expected file lines show.
        const QString key = component + '_' + property;
        // The initial value is stored before Add, so the getter returns it from the very first
        // save.
        values[key] = std::move(initial);
        StoredProperty p;
        p.component = component;
        p.property = property;
        p.type = type;
        p.enumNames = names;
        p.get = [this, key] { return values[key]; };
        p.set = [this, key](const QVariant& v) {
            values[key] = v;
            ++sets;
        };
        storage.Add(std::move(p));
    }

    // Binds a window's key list, each control holding its form value.
    void BindKeys(TFormStorage& storage, std::span<const TSettingKey> keys) {
        // For each key in the window's list, derives the control's starting value from its
        // formDefault text by type, then registers the getter and setter through AddStoredSetting.
        for (const TSettingKey& k : keys) {
            const QString key = k.Key();
            QVariant initial;
            switch (k.type) {
            case StoredType::Boolean:
                // True only when the text is exactly "TRUE". Any other text gives false, as the
                // FALSE and TRUE lines of the golden file below show.
                initial = QString::fromLatin1(k.formDefault) == "TRUE";
                break;
            case StoredType::Integer:
                // toInt yields 0 for text that is not a number.
                initial = QString::fromLatin1(k.formDefault).toInt();
                break;
            case StoredType::Enumeration:
                // The default is held as the position of its name in InformationModelNames.
                // indexOf gives -1 when the name is absent.
                initial = int(InformationModelNames().indexOf(QString::fromLatin1(k.formDefault)));
                break;
            case StoredType::StringList:
                // A string list starts empty whatever its formDefault says. This is why the list
                // sub-sections can be written with Count=0.
                initial = QStringList();
                break;
            default:
                // Text-like types keep the formDefault text as it is.
                initial = QString::fromLatin1(k.formDefault);
            }
            // The value is set before registering, as in Bind, so the getter finds the key already
            // present.
            values[key] = initial;
            AddStoredSetting(
                storage, k, [this, key] { return values[key]; },
                [this, key](const QVariant& v) {
                    values[key] = v;
                    ++sets;
                });
        }
    }
};

// Each test gets a fresh temporary folder and one settings file path in it. The std::string form
// is for raw byte reads, the QString form is for the storage.
class SettingsFileTest : public ::testing::Test {
  protected:
    tbtest::TempDir dir;
    // Members are initialized in declaration order, so dir exists before file and path are built
    // from it.
    std::string file = dir.File("Tallowbrook.ini");
    QString path = Q(file);
};

// ---- the bytes of the file ------------------------------------------------------

// What the settings dialog's "Ok" writes into a file that did not exist: the
// grid cells, then its 39 stored properties in order, then one sub-section
// per description list.
TEST_F(SettingsFileTest, DialogOkWritesTheGoldenFile) {
    // Held through a unique_ptr so it can be destroyed midway through the test, before a second
    // storage reads the same file.
    auto dialog = std::make_unique<TFormStorage>(kDicomOptionsSection);
    TFormStorage& storage = *dialog;
    Controls controls;
    controls.BindKeys(storage, DicomOptionsKeys());
    // 39 is the 37 single-value lines of the golden file after FormVersion plus the 2 list
    // properties, which go to their own sub-sections.
    ASSERT_EQ(storage.Properties().size(), 39u);
    // The file does not exist yet. The restore still succeeds, as the assertion requires, and the
    // controls keep their form values.
    storage.AttachFile(path);
    ASSERT_TRUE(storage.RestoreFormPlacement());
    // Set straight in the map, as a user editing the control would; the save picks them up through
    // the getters.
    controls.values["LECallingAET_Text"] = "TALLOWBROOK";
    controls.values["LBDefaultStudyDescription_Items"] = QStringList{"Scan", "Letter"};

    // The loop below writes these rows and columns as Cell_r_c keys; the golden file shows them as
    // Cell_0_0 through Cell_2_4, 15 cells.
    const QStringList grid[kGridDefaultRows] = {{"Description", "Host", "Port", "AET", "Type"},
                                                {"Archive", "pacs.local", "104", "PACS", "Storage"},
                                                {"Worklist", "ris", "4006", "RIS", "Query"}};
    {
        // The Batch lives only inside these braces. The cell writes are grouped under it, and it
        // ends before the form save starts.
        SettingsFile::Batch cells(*storage.File());
        for (int r = 0; r < kGridDefaultRows; ++r)
            for (int c = 0; c < kGridColumns; ++c)
                EXPECT_TRUE(storage.WriteString(CellKey(r, c), grid[r][c]).ok());
    }
    // The form save adds FormVersion=0 and the properties after the cells already in the section.
    // The cells keep their place at the top.
    EXPECT_TRUE(storage.SaveFormPlacement().ok());

    // Every line ends in CRLF and each section ends with an empty line. A list goes to a
    // sub-section named section backslash key, holding Count and then Item0..ItemN-1; an empty
    // list gets Count=0 alone.
    const std::string golden = "[DicomOptions]\r\n"
                               "Cell_0_0=Description\r\n"
                               "Cell_0_1=Host\r\n"
                               "Cell_0_2=Port\r\n"
                               "Cell_0_3=AET\r\n"
                               "Cell_0_4=Type\r\n"
                               "Cell_1_0=Archive\r\n"
                               "Cell_1_1=pacs.local\r\n"
                               "Cell_1_2=104\r\n"
                               "Cell_1_3=PACS\r\n"
                               "Cell_1_4=Storage\r\n"
                               "Cell_2_0=Worklist\r\n"
                               "Cell_2_1=ris\r\n"
                               "Cell_2_2=4006\r\n"
                               "Cell_2_3=RIS\r\n"
                               "Cell_2_4=Query\r\n"
                               "FormVersion=0\r\n"
                               "LEStorageHost_Text=\r\n"
                               "LEStoragePort_Text=\r\n"
                               "LEStorageAET_Text=\r\n"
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
                               "LECallingAET_Text=TALLOWBROOK\r\n"
                               "LEStationName_Text=\r\n"
                               "LEPort_Text=\r\n"
                               "LEInstitutionName_Text=\r\n"
                               "LEPollInterval_Text=60\r\n"
                               "LEHostname_Text=\r\n"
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
                               "Count=2\r\n"
                               "Item0=Scan\r\n"
                               "Item1=Letter\r\n"
                               "\r\n";
    // Compared byte for byte, so any change in order, case or line ending fails here.
    EXPECT_EQ(ReadBytes(file), golden);

    // The closing save that follows "Ok" changes nothing.
    EXPECT_TRUE(storage.FormClosing().ok());
    EXPECT_EQ(ReadBytes(file), golden);

    // A later run reads every value back into fresh controls.
    dialog.reset(); // the last holder of the document: the next one reads the file
    // Same section, new storage, new controls starting from the form defaults.
    TFormStorage again(kDicomOptionsSection);
    Controls fresh;
    fresh.BindKeys(again, DicomOptionsKeys());
    again.AttachFile(path);
    ASSERT_TRUE(again.RestoreFormPlacement());
    // Comparing the whole maps checks every bound control, including the list and the enumeration
    // index, after the round trip.
    EXPECT_EQ(fresh.values, controls.values);
    // ReadString reaches keys that are no bound property, such as the grid cells.
    EXPECT_EQ(again.ReadString(CellKey(2, 4)), "Query");
}

// ---- value forms, read and written -----------------------------------------

struct RoundTrip {
    // Each row follows one value through five steps: a hand-written line, the restore, an optional
    // edit, the save's line, and a fresh restore.
    const char* name;
    std::string fileLine; // hand-written into the section, "" for none
    const char* key;
    QVariant initial;  // the control before the restore
    QVariant restored; // the control after it
    QVariant edit;     // given to the control before the save, when valid
    std::string line;  // the line the save writes
    QVariant reread;   // what a fresh restore gives
};

// Parameterized over RoundTrip rows; each instance gets the fixture's own temporary file.
class ValueForms : public SettingsFileTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(ValueForms, ReadWrittenAndReadBack) {
    const RoundTrip& c = GetParam();
    const QStringList models = InformationModelNames();
    // Both storages bind the same five properties in the same order, so the second restore reads
    // what the first save wrote. Component "L" carries two properties, the enumeration with the
    // names of InformationModelNames and a WideText value.
    auto bind = [&](TFormStorage& storage, Controls& controls) {
        controls.Bind(storage, "E", "Text", StoredType::Text, "initial");
        controls.Bind(storage, "C", "Checked", StoredType::Boolean, false);
        controls.Bind(storage, "I", "ItemIndex", StoredType::Integer, 7);
        controls.Bind(storage, "L", "InformationModel", StoredType::Enumeration, 0, models);
        controls.Bind(storage, "L", "PacsHostName", StoredType::WideText, "initial");
    };
    // With an empty fileLine the section holds no key, so the restore leaves the control at its
    // initial value.
    WriteBytes(file, "[T]\r\n" + c.fileLine + "\r\n");
    {
        TFormStorage storage("T");
        Controls controls;
        bind(storage, controls);
        // Only the row's key gets its initial; the other four keep the values from bind.
        controls.values[c.key] = c.initial;
        storage.AttachFile(path);
        ASSERT_TRUE(storage.RestoreFormPlacement());
        EXPECT_EQ(controls.values[c.key], c.restored);

        // kNone is an invalid QVariant. For rows without an edit, the save writes the value the
        // restore produced.
        if (c.edit.isValid())
            controls.values[c.key] = c.edit;
        ASSERT_TRUE(storage.SaveFormPlacement().ok());
    }
    const std::string bytes = ReadBytes(file);
    // The line must sit between two CRLFs, so a match inside a longer line such as "xE_Text=k=v"
    // does not count.
    EXPECT_NE(bytes.find("\r\n" + c.line + "\r\n"), std::string::npos) << bytes;

    // Built after the first storage's scope has ended, so it starts from the bytes on disk.
    TFormStorage later("T");
    Controls fresh;
    bind(later, fresh);
    later.AttachFile(path);
    ASSERT_TRUE(later.RestoreFormPlacement());
    EXPECT_EQ(fresh.values[c.key], c.reread);
}

// A default-built QVariant, which is invalid; rows use it to mean "no edit".
const QVariant kNone;

// Traced rows: " a=b==c " splits at the first '=' and reads trimmed. "AET  " is written with its
// blanks but reads back as "AET". The key "e_TEXT" matches in any case and keeps its spelling when
// rewritten. "a\r\nb\nc\rd" turns each CR and LF into a blank, giving "a  b c d". Booleans accept
// yes, y, true in any case and nonzero numbers as true, and no, n and 0 as false; other words,
// "2x", an enumeration index past the last name, or bytes that are not UTF-8 leave the control
// alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ValueForms,
    ::testing::Values(
        RoundTrip{"EqualsInsideValue", "E_Text= a=b==c ", "E_Text", "x", "a=b==c", "k=v",
                  "E_Text=k=v", "k=v"},
        RoundTrip{"TrailingBlanksWrittenButNotReadBack", "E_Text=  AET   ", "E_Text", "x", "AET",
                  "AET  ", "E_Text=AET  ", "AET"},
        RoundTrip{"KeyInAnyCaseKeepsItsCase", "e_TEXT=v", "E_Text", "x", "v", kNone, "e_TEXT=v",
                  "v"},
        RoundTrip{"LineBreaksInValueBecomeBlanks", "", "E_Text", "x", "x", "a\r\nb\nc\rd",
                  "E_Text=a  b c d", "a  b c d"},
        RoundTrip{"Latin1TextAsOneBytePerLetter", "", "E_Text", "x", "x",
                  QString::fromUtf8("M\xC3\xBCller"), "E_Text=M\xFCller",
                  QString::fromUtf8("M\xC3\xBCller")},
        RoundTrip{"BooleanYesLowerCase", "C_Checked=yes", "C_Checked", false, true, kNone,
                  "C_Checked=TRUE", true},
        RoundTrip{"BooleanY", "C_Checked=Y", "C_Checked", false, true, kNone, "C_Checked=TRUE",
                  true},
        RoundTrip{"BooleanMixedCaseTrue", "C_Checked=tRuE", "C_Checked", false, true, kNone,
                  "C_Checked=TRUE", true},
        RoundTrip{"BooleanNonZeroNumber", "C_Checked=-3", "C_Checked", false, true, kNone,
                  "C_Checked=TRUE", true},
        RoundTrip{"BooleanNo", "C_Checked=No", "C_Checked", true, false, kNone, "C_Checked=FALSE",
                  false},
        RoundTrip{"BooleanN", "C_Checked=n", "C_Checked", true, false, kNone, "C_Checked=FALSE",
                  false},
        RoundTrip{"BooleanZero", "C_Checked=0", "C_Checked", true, false, kNone, "C_Checked=FALSE",
                  false},
        RoundTrip{"BooleanOtherWordLeavesTheSwitch", "C_Checked=maybe", "C_Checked", true, true,
                  kNone, "C_Checked=TRUE", true},
        RoundTrip{"IntegerSigned", "I_ItemIndex= -1 ", "I_ItemIndex", 7, -1, kNone,
                  "I_ItemIndex=-1", -1},
        RoundTrip{"IntegerNotANumberLeavesTheControl", "I_ItemIndex=2x", "I_ItemIndex", 7, 7, 3,
                  "I_ItemIndex=3", 3},
        RoundTrip{"EnumerationNumberWrittenAsName", "L_InformationModel=2", "L_InformationModel", 0,
                  2, kNone, "L_InformationModel=INFORMATION_MODEL_MODALITY_WORKLIST", 2},
        RoundTrip{"EnumerationNameInAnyCase", "L_InformationModel=information_model_study_root",
                  "L_InformationModel", 0, 1, kNone,
                  "L_InformationModel=INFORMATION_MODEL_STUDY_ROOT", 1},
        RoundTrip{"EnumerationOutOfRangeLeavesTheControl", "L_InformationModel=3",
                  "L_InformationModel", 1, 1, kNone,
                  "L_InformationModel=INFORMATION_MODEL_STUDY_ROOT", 1},
        RoundTrip{"WideTextIsUtf8", "L_PacsHostName=h\xC3\xB6st", "L_PacsHostName", "x",
                  QString::fromUtf8("h\xC3\xB6st"), QString::fromUtf8("pacs.\xE4\xBE\x8B.jp"),
                  "L_PacsHostName=pacs.\xE4\xBE\x8B.jp", QString::fromUtf8("pacs.\xE4\xBE\x8B.jp")},
        RoundTrip{"WideTextNotUtf8LeavesTheControl", "L_PacsHostName=h\xF6st", "L_PacsHostName",
                  "x", "x", kNone, "L_PacsHostName=x", "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Count=5 restores Item0..Item4. Item9 lies past Count and is not read.
TEST_F(SettingsFileTest, ShrinkingAListDeletesItsStaleItems) {
    WriteBytes(file, "[T\\B_Items]\r\nCount=5\r\nItem0=a\r\nItem1=b\r\nItem2=c\r\nItem3=d\r\n"
                     "Item4=e\r\nItem9=stale from a hand edit\r\n");
    TFormStorage storage("T");
    Controls controls;
    controls.Bind(storage, "B", "Items", StoredType::StringList, QStringList{"x"});
    storage.AttachFile(path);
    ASSERT_TRUE(storage.RestoreFormPlacement());
    EXPECT_EQ(controls.values["B_Items"], QStringList({"a", "b", "c", "d", "e"}));
    controls.values["B_Items"] = QStringList{"first", "second"};
    // Saving two entries writes Count=2 and removes every other ItemN, including the stale Item9.
    // The list section keeps its place ahead of [T], which is appended with FormVersion=0.
    ASSERT_TRUE(storage.SaveFormPlacement().ok());
    EXPECT_EQ(ReadBytes(file), "[T\\B_Items]\r\nCount=2\r\nItem0=first\r\nItem1=second\r\n\r\n"
                               "[T]\r\nFormVersion=0\r\n\r\n");
}

// A list section without a usable Count is not a stored list: the control
// keeps its entries. Items missing below Count read as empty entries.
TEST_F(SettingsFileTest, ListWithoutCountLeavesTheControlAndGapsReadEmpty) {
    // A_Items has no Count, so it is no stored list. B_Items has Count=3 but only Item1, so Item0
    // and Item2 fill in as empty.
    WriteBytes(file, "[T\\A_Items]\r\nItem0=a\r\n[T\\B_Items]\r\nCount=3\r\nItem1=b\r\n");
    TFormStorage storage("T");
    Controls controls;
    controls.Bind(storage, "A", "Items", StoredType::StringList, QStringList{"keep"});
    controls.Bind(storage, "B", "Items", StoredType::StringList, QStringList{"x"});
    storage.AttachFile(path);
    ASSERT_TRUE(storage.RestoreFormPlacement());
    EXPECT_EQ(controls.values["A_Items"], QStringList{"keep"});
    EXPECT_EQ(controls.values["B_Items"], QStringList({"", "b", ""}));
}

// ---- single values ---------------------------------------------------------------

TEST_F(SettingsFileTest, DateTimesKeepTheirCenturyAndMidnightHasNoTime) {
    // No property is bound; the test drives single-value writes and reads only.
    TFormStorage storage("SavedQueries");
    storage.AttachFile(path);
    const QDateTime old(QDate(1926, 5, 4), QTime(13, 14, 15));
    const QDateTime midnight(QDate(2031, 12, 30), QTime(0, 0));
    ASSERT_TRUE(storage.WriteDateTime("Old", old).ok());
    ASSERT_TRUE(storage.WriteDateTime("Midnight", midnight).ok());
    ASSERT_TRUE(
        storage.WriteDateTime("SameDayLater", QDateTime(midnight.date(), QTime(9, 8, 7))).ok());

    const auto raw = [&](const char* key) {
        return storage.File()->ReadRaw("SavedQueries", key).value_or("");
    };
    // The raw text holds the four-digit year, so a year from another century comes back as it was.
    EXPECT_NE(raw("Old").find("1926"), std::string::npos) << raw("Old");
    // rfind(x, 0) == 0 is a starts-with test. A time later on the same day is written as the
    // midnight text, a blank, and then the time, so midnight is written as the date alone.
    EXPECT_EQ(raw("SameDayLater").rfind(raw("Midnight") + " ", 0), 0u)
        << raw("Midnight") << " / " << raw("SameDayLater");

    bool converted = false;
    EXPECT_EQ(storage.ReadDateTime("Old", {}, &converted), old);
    EXPECT_TRUE(converted);
    EXPECT_EQ(storage.ReadDateTime("Midnight", {}, &converted), midnight);
    const QDateTime fallback(QDate(2000, 1, 1), QTime(1, 2, 3));
    // A missing key gives the fallback with converted set to true. Only text that is present but
    // no value counts as a failed conversion.
    EXPECT_EQ(storage.ReadDateTime("Missing", fallback, &converted), fallback);
    EXPECT_TRUE(converted);
}

TEST_F(SettingsFileTest, SingleReadsGiveTheDefaultAndSayWhenTextIsNotAValue) {
    // Bad values: "perhaps" is no boolean word, "12abc" has letters after its digits, "31/31/31x"
    // is no date. Good ones: "y", and "+42" with its sign.
    WriteBytes(file, "[S]\r\nB=perhaps\r\nI=12abc\r\nD=31/31/31x\r\nGoodB=y\r\nGoodI=+42\r\n");
    TFormStorage storage("S");
    storage.AttachFile(path);
    // It starts true, so each false afterwards was set by the read.
    bool converted = true;
    EXPECT_TRUE(storage.ReadBoolean("B", true, &converted));
    EXPECT_FALSE(converted);
    EXPECT_EQ(storage.ReadInteger("I", 5, &converted), 5);
    EXPECT_FALSE(converted);
    const QDateTime fallback(QDate(2000, 1, 1), QTime(0, 0));
    EXPECT_EQ(storage.ReadDateTime("D", fallback, &converted), fallback);
    EXPECT_FALSE(converted);
    EXPECT_TRUE(storage.ReadBoolean("GoodB", false, &converted));
    EXPECT_TRUE(converted);
    EXPECT_EQ(storage.ReadInteger("GoodI", 0, &converted), 42);
    EXPECT_TRUE(converted);
    EXPECT_EQ(storage.ReadString("Nothing", "dflt"), "dflt");
}

// A text the file's 8-bit code page cannot hold is reported and not written;
// the key keeps its earlier value (never a "?"), and the other values of a
// save are written.
TEST_F(SettingsFileTest, TextOutsideLatin1IsReportedNotMangled) {
    // Name and E_Text start as "old"; F_Text is not in the file.
    WriteBytes(file, "[S]\r\nName=old\r\nE_Text=old\r\n");
    TFormStorage storage("S");
    Controls controls;
    controls.Bind(storage, "E", "Text", StoredType::Text, "");
    controls.Bind(storage, "L", "Items", StoredType::StringList, QStringList());
    controls.Bind(storage, "F", "Text", StoredType::Text, "");
    storage.AttachFile(path);
    ASSERT_TRUE(storage.RestoreFormPlacement());

    // The text holds a letter outside the one-byte code page, so the single write cannot store it.
    const auto one = storage.WriteString("Name", QString::fromUtf8("\xCE\xA9mega"));
    EXPECT_FALSE(one.ok());
    EXPECT_EQ(one.unrepresentable, QStringList{"Name"});
    // ok() is false while fileWritten is true: the file was written, with only this key left out
    // and keeping "old".
    EXPECT_TRUE(one.fileWritten);

    controls.values["E_Text"] = QString::fromUtf8("5 \xE2\x82\xAC");
    controls.values["L_Items"] = QStringList{"fine", QString::fromUtf8("\xE2\x98\x83")};
    controls.values["F_Text"] = "written";
    const auto save = storage.SaveFormPlacement();
    // Keys are listed in binding order. A list with one entry the code page cannot hold is left
    // out whole, so no L_Items sub-section appears.
    EXPECT_EQ(save.unrepresentable, QStringList({"E_Text", "L_Items"}));
    const std::string bytes = ReadBytes(file);
    // Name and E_Text keep "old". FormVersion and F_Text are appended after them.
    EXPECT_EQ(bytes, "[S]\r\nName=old\r\nE_Text=old\r\nFormVersion=0\r\nF_Text=written\r\n\r\n");
    EXPECT_EQ(bytes.find('?'), std::string::npos);
}

// ---- restore and the automatic saves -----------------------------------------

TEST_F(SettingsFileTest, NegativeFormVersionStopsTheRestoreAndItsSaves) {
    // The negative FormVersion is the only thing that differs from an ordinary stored section.
    const std::string original = "[S]\r\nFormVersion=-1\r\nE_Text=stored\r\n";
    WriteBytes(file, original);
    TFormStorage storage("S");
    Controls controls;
    controls.Bind(storage, "E", "Text", StoredType::Text, "form");
    storage.AttachFile(path);
    // The restore reports false, no setter ran, and the control keeps "form". The close and
    // destroy saves below then write nothing, so the bytes stay as they were.
    EXPECT_FALSE(storage.RestoreFormPlacement());
    EXPECT_EQ(controls.values["E_Text"], "form");
    EXPECT_EQ(controls.sets, 0);
    storage.FormClosing();
    storage.FormDestroying();
    EXPECT_EQ(ReadBytes(file), original);
}

TEST_F(SettingsFileTest, AutomaticSavesFollowTheRestoreAndTheLastSave) {
    // One control, no file on disk yet; the steps below run in order, and each relies on the state
    // the earlier ones left.
    TFormStorage storage("S");
    Controls controls;
    controls.Bind(storage, "E", "Text", StoredType::Text, "one");
    storage.AttachFile(path);

    // Never restored: nothing of the form's own values reaches the file.
    storage.FormClosing();
    storage.FormDestroying();
    // No restore has happened, so neither automatic save created the file.
    EXPECT_FALSE(std::filesystem::exists(file));

    ASSERT_TRUE(storage.RestoreFormPlacement());
    EXPECT_TRUE(storage.Restored());
    EXPECT_FALSE(storage.SavedSinceRestore());
    EXPECT_TRUE(storage.FormClosing().ok()); // a close saves, saved or not
    EXPECT_NE(ReadBytes(file).find("E_Text=one"), std::string::npos);
    EXPECT_TRUE(storage.SavedSinceRestore());

    controls.values["E_Text"] = "two";
    storage.FormDestroying(); // saved since the restore: no save
    EXPECT_NE(ReadBytes(file).find("E_Text=one"), std::string::npos);

    // A new restore clears SavedSinceRestore, so the next destroy save runs again and writes
    // "three".
    ASSERT_TRUE(storage.RestoreFormPlacement());
    EXPECT_FALSE(storage.SavedSinceRestore());
    controls.values["E_Text"] = "three";
    storage.FormDestroying();
    EXPECT_NE(ReadBytes(file).find("E_Text=three"), std::string::npos);
}

// ---- read-only files ----------------------------------------------------------

// The tests run as root, which passes every access check: only the mode
// bits can tell that the file must not be written.
TEST_F(SettingsFileTest, ReadOnlyFileStaysByteIdentical) {
    // The comment line is part of what must survive byte for byte.
    const std::string original = "[S]\r\nE_Text=stored\r\n; a comment\r\n";
    WriteBytes(file, original);
    // Mode bits 0444 are the signal that the file must not be written.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);

    TFormStorage storage("S");
    Controls controls;
    controls.Bind(storage, "E", "Text", StoredType::Text, "form");
    storage.AttachFile(path);
    // The read-only state is known from the moment of attachment, before any write is tried.
    EXPECT_TRUE(storage.ReadOnly());
    ASSERT_TRUE(storage.RestoreFormPlacement());
    EXPECT_EQ(controls.values["E_Text"], "stored");

    controls.values["E_Text"] = "changed";
    // Both the form save and a single write report readOnly instead of writing.
    EXPECT_TRUE(storage.SaveFormPlacement().readOnly);
    EXPECT_TRUE(storage.WriteString("Other", "x").readOnly);
    storage.FormClosing();
    storage.FormDestroying();
    // Reads come from the copy read at attachment, untouched by the writes.
    EXPECT_EQ(storage.ReadString("E_Text"), "stored");
    EXPECT_EQ(storage.ReadString("Other", "none"), "none");
    EXPECT_EQ(ReadBytes(file), original);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mode is unchanged as well: the storage did not chmod the file to get a write through.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// Something other than a plain file of a sane size under the file's name (a
// pipe, a runaway file) is not read, so nothing waits on it or reads it
// whole, and never written over. The attachment runs aside: opening a pipe
// for reading waits for a writer, which the test supplies when it must.
TEST_F(SettingsFileTest, FileThatIsNoPlainFileOfSaneSizeIsNeitherReadNorWritten) {
    // A label for SCOPED_TRACE and a function that puts the odd file under the settings file's
    // name.
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
        {"huge",
         [&] {
             WriteBytes(file, "[S]\r\nE_Text=stored\r\n");
             // Extends the file with zero bytes to 64 << 20, or 67,108,864 bytes.
             std::filesystem::resize_file(file, std::uintmax_t(64) << 20);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left. On the first pass nothing is there, and remove just
        // returns false.
        std::filesystem::remove(file);
        c.make();
        // Gives -1 when stat fails, so a missing file and an empty file compare differently.
        auto sizeOnDisk = [&] {
            struct stat st {};
            return ::stat(file.c_str(), &st) == 0 ? st.st_size : off_t(-1);
        };
        const off_t sizeBefore = sizeOnDisk();
        // The promise is shared and the path copied into the thread, so both outlive this loop
        // pass if the thread is still blocked.
        auto attached = std::make_shared<std::promise<bool>>();
        std::future<bool> result = attached->get_future();
        // Detached, not joined: an attachment blocked on opening the pipe would otherwise hang the
        // whole test.
        std::thread([attached, p = path] {
            TFormStorage storage("S");
            storage.AttachFile(p);
            // True only when all three hold: the storage is read-only, E_Text was not read, and
            // the write reports readOnly.
            attached->set_value(storage.ReadOnly() && !storage.ReadString("E_Text").size() &&
                                storage.WriteString("E_Text", "x").readOnly);
        }).detach();
        // Waits 20 seconds for the attachment before counting it as blocked.
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "attaching waits on the file";
            // A writer that comes and goes lets the waiting reader end.
            ::close(::open(file.c_str(), O_WRONLY));
            result.wait();
            continue;
        }
        EXPECT_TRUE(result.get());
        // The size on disk is unchanged, so the large file was not truncated or rewritten.
        EXPECT_EQ(sizeOnDisk(), sizeBefore);
    }
}

// Two storages with different sections share one file, as two windows would.
TEST_F(SettingsFileTest, FileMadeReadOnlyWhileRunningIsNoLongerWritten) {
    TFormStorage dialog("DicomOptions");
    TFormStorage mainWindow("SavedQueries");
    dialog.AttachFile(path);
    mainWindow.AttachFile(path);
    // The first write creates the file while it is still writable.
    ASSERT_TRUE(dialog.WriteString("A", "1").fileWritten);
    const std::string before = ReadBytes(file);
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);

    // The next write sees the mode before it writes; the next attachment
    // switches too. Nothing switches back.
    EXPECT_TRUE(mainWindow.WriteString("B", "2").readOnly);
    dialog.AttachFile(path);
    EXPECT_TRUE(dialog.ReadOnly());
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    dialog.AttachFile(path);
    EXPECT_TRUE(dialog.ReadOnly());
    EXPECT_TRUE(dialog.WriteString("A", "3").readOnly);
    // Neither B=2 nor A=3 reached the disk.
    EXPECT_EQ(ReadBytes(file), before);
}

// ---- the file's place ---------------------------------------------------------------

TEST(SettingsPlace, BesideTheExecutableUnlessThatFolderIsReadOnly) {
    // With test mode on, AppConfigLocation points into Qt's test area instead of the user's real
    // configuration.
    QCoreApplication::setApplicationName("tallowbrook-settings-test");
    QStandardPaths::setTestModeEnabled(true);
    tbtest::TempDir exe;
    const QString folder = Q(exe.Path());
    const QString beside = folder + "/Tallowbrook.ini";
    EXPECT_EQ(SettingsFile::Locate("Tallowbrook", folder), beside);
    // A trailing slash on the folder gives the same path, with no doubled slash.
    EXPECT_EQ(SettingsFile::Locate("Tallowbrook", folder + "/"), beside);

    // The folder is read-only and holds no settings file, so Locate falls back to the writable
    // configuration location.
    ASSERT_EQ(::chmod(exe.Path().c_str(), 0555), 0);
    const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    ASSERT_FALSE(config.isEmpty());
    EXPECT_EQ(SettingsFile::Locate("Tallowbrook", folder), config + "/Tallowbrook.ini");

    // An installed program whose folder holds the file keeps using it.
    ASSERT_EQ(::chmod(exe.Path().c_str(), 0755), 0);
    // The folder is opened just long enough to place an empty file in it, then made read-only
    // again.
    WriteBytes(exe.File("Tallowbrook.ini"), "");
    ASSERT_EQ(::chmod(exe.Path().c_str(), 0555), 0);
    EXPECT_EQ(SettingsFile::Locate("Tallowbrook", folder), beside);
    ASSERT_EQ(::chmod(exe.Path().c_str(), 0755), 0);

    // The program's own path follows the executable's folder.
    SetSettingsApplicationFolder(folder);
    EXPECT_EQ(SettingsFilePath(), beside);
    SetSettingsApplicationFolder({});
    EXPECT_NE(SettingsFilePath(), beside);
}

// The configuration folder may not exist yet: the first write makes it.
TEST_F(SettingsFileTest, FirstWriteCreatesMissingFolders) {
    // Neither "a" nor "a/b" exists yet.
    const QString deep = Q(dir.File("a/b/Tallowbrook.ini"));
    TFormStorage storage("S");
    storage.AttachFile(deep);
    EXPECT_TRUE(storage.WriteString("k", "v").fileWritten);
    // A file holding a single key: the header, the line and the closing empty line.
    EXPECT_EQ(ReadBytes(dir.File("a/b/Tallowbrook.ini")), "[S]\r\nk=v\r\n\r\n");
}

// ---- two windows on one file -----------------------------------------------------

TEST_F(SettingsFileTest, TwoWindowsValuesBothSurviveASaveByEither) {
    // Each window has its own section and its own controls, both on one path.
    TFormStorage mainWindow("SavedQueries");
    Controls mainControls;
    mainControls.Bind(mainWindow, "CBQueryDestinations", "Text", StoredType::Text, "query");
    TFormStorage dialog("DicomOptions");
    Controls dialogControls;
    dialogControls.Bind(dialog, "LETimeout", "Text", StoredType::Text, "5");

    // Both restore before either saves, so each starts from the same empty file.
    mainWindow.AttachFile(path);
    ASSERT_TRUE(mainWindow.RestoreFormPlacement());
    dialog.AttachFile(path);
    ASSERT_TRUE(dialog.RestoreFormPlacement());

    // The dialog's "Ok" after the main window's restore; then the main
    // window saves a query and its destroy save runs with values it read
    // before the dialog's save; the dialog's destroy save has nothing new.
    dialogControls.values["LETimeout_Text"] = "30";
    ASSERT_TRUE(dialog.WriteString(CellKey(0, 0), "Description").ok());
    ASSERT_TRUE(dialog.SaveFormPlacement().ok());
    ASSERT_TRUE(mainWindow.WriteString("Slot0", "saved query").ok());
    mainControls.values["CBQueryDestinations_Text"] = "other";
    ASSERT_TRUE(mainWindow.FormDestroying().ok());
    dialog.FormDestroying();

    // The four lines from both windows and from both kinds of write are all present. The main
    // window's destroy save did not put back its earlier view of the dialog's section.
    const std::string bytes = ReadBytes(file);
    for (const char* line : {"LETimeout_Text=30", "Cell_0_0=Description", "Slot0=saved query",
                             "CBQueryDestinations_Text=other"})
        EXPECT_NE(bytes.find(std::string("\r\n") + line + "\r\n"), std::string::npos) << line;
}

// Another program (an editor) changing the file between two of our writes
// keeps its change; the later write only adds ours.
TEST_F(SettingsFileTest, ChangeOnDiskIsReadBeforeTheNextWrite) {
    TFormStorage storage("S");
    storage.AttachFile(path);
    ASSERT_TRUE(storage.WriteString("Ours", "1").ok());
    // The file changes behind the storage and grows longer than the one it wrote.
    WriteBytes(file, "[S]\r\nOurs=1\r\nEditor=typed by hand, and longer\r\n");
    ASSERT_TRUE(storage.WriteString("Ours", "2").ok());
    // The second write starts from the edited bytes: Ours is replaced in place and Editor stays
    // where it was.
    EXPECT_EQ(ReadBytes(file), "[S]\r\nOurs=2\r\nEditor=typed by hand, and longer\r\n\r\n");
    EXPECT_EQ(storage.ReadString("Editor"), "typed by hand, and longer");
}

// ---- bounded counts -----------------------------------------------------------------

TEST_F(SettingsFileTest, AbsurdCountsFromAHandEditedFileAreBounded) {
    // The expected values after a restore: row count, fixed rows, fixed columns and list size.
    struct Case {
        const char* name;
        std::string section;
        int rowCount, fixedRows, fixedCols, listSize;
    };
    std::string manyItems;
    // Item0 through Item1004 for the list sub-section.
    for (int i = 0; i < 1005; ++i)
        manyItems += "Item" + std::to_string(i) + "=x\r\n";
    // Huge caps the row count at kGridMaxRows and the list at kMaxStoredListCount. Negative raises
    // the row count to kGridMinRows and leaves the list empty. A count too large for any integer
    // leaves the form's default rows and the list's empty start. Fixed rows and columns come out
    // as 1 and 0 in every case.
    const Case cases[] = {
        {"Huge",
         "StringGrid1_RowCount=2000000000\r\nStringGrid1_FixedRows=40\r\n"
         "StringGrid1_FixedCols=3\r\n[DicomOptions\\LBDefaultStudyDescription_Items]\r\n"
         "Count=2000000000\r\n" +
             manyItems,
         kGridMaxRows, 1, 0, platform::kMaxStoredListCount},
        {"Negative",
         "StringGrid1_RowCount=-7\r\nStringGrid1_FixedRows=-1\r\n"
         "StringGrid1_FixedCols=-1\r\n[DicomOptions\\LBDefaultStudyDescription_Items]"
         "\r\nCount=-4\r\nItem0=x\r\n",
         kGridMinRows, 1, 0, 0},
        {"BeyondAnyInteger",
         "StringGrid1_RowCount=99999999999999999999999\r\n"
         "[DicomOptions\\LBDefaultStudyDescription_Items]\r\n"
         "Count=99999999999999999999999\r\nItem0=x\r\n",
         kGridDefaultRows, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In two of the cases the list sub-section's header is part of c.section, after the grid
        // lines.
        WriteBytes(file, "[DicomOptions]\r\n" + c.section);
        TFormStorage storage(kDicomOptionsSection);
        Controls controls;
        controls.BindKeys(storage, DicomOptionsKeys());
        storage.AttachFile(path);
        ASSERT_TRUE(storage.RestoreFormPlacement());
        EXPECT_EQ(controls.values["StringGrid1_RowCount"], c.rowCount);
        EXPECT_EQ(controls.values["StringGrid1_FixedRows"], c.fixedRows);
        EXPECT_EQ(controls.values["StringGrid1_FixedCols"], c.fixedCols);
        EXPECT_EQ(controls.values["LBDefaultStudyDescription_Items"].toStringList().size(),
                  c.listSize);
    }
}

// ---- hostile files --------------------------------------------------------------

// Files an attacker or a runaway save could leave under the settings file's
// name. A link is read but neither it nor its target is ever written; a
// save that would make a file the next start refuses is itself refused,
// keeping the earlier file; a value too long for any setting is left out
// with a warning that names its key and quotes it short, and the file
// never gets it back cut.
TEST_F(SettingsFileTest, HostileFilesAreReadWithinBoundsAndNeverWrittenThrough) {
    std::vector<QString> warnings;
    platform::SetSettingsWarningHandler([&](const QString& text) { warnings.push_back(text); });
    const std::string victim = dir.File("victim");
    const std::string victimText = "[S]\r\nE_Text=stored\r\n";
    // Lines of the longest value there may be, up to less than one such
    // line below the file's limit: one more is past it.
    const std::string value(platform::kMaxSettingsValueBytes, 'v');
    // "K100000=" plus CRLF is 10 bytes. Keys from K100000 on have six digits through K999999, so
    // every line is the same size. The loop stops while one more line plus the closing CRLF would
    // pass kMaxSettingsFileBytes.
    const size_t lineBytes = std::string("K100000=\r\n").size() + value.size();
    std::string fullText = "[S]\r\n";
    for (int i = 100000; fullText.size() + lineBytes + 2 <= size_t(platform::kMaxSettingsFileBytes);
         ++i)
        fullText += "K" + std::to_string(i) + "=" + value + "\r\n";
    // The longer key makes the refused line longer than any already in the file, so it cannot fit
    // the room the loop left.
    const QString longerKey = QStringLiteral("KeyLongerThanTheOthers");
    std::string manyItems;
    // One section fewer than kMaxSettingsItems. The save then writes A and B into a new section S,
    // and the case expects B's write to be refused.
    for (size_t i = 0; i + 1 < platform::kMaxSettingsItems; ++i)
        manyItems += "[S" + std::to_string(i) + "]\r\n";
    std::string millionSections;
    for (int i = 0; i < 1000000; ++i)
        millionSections += "[" + std::to_string(i) + "]\r\n";
    // A one-megabyte run of 'n'.
    const std::string longValue(1 << 20, 'n');

    struct Case {
        const char* name;
        std::function<void(const std::string& file)> make;
        // What a window reads, and what its save does.
        const char* read;
        std::function<platform::SettingsWriteResult(TFormStorage&)> save;
        bool readOnly;
        bool refused; // the save is refused with a reason, the file kept
    };
    const Case cases[] = {
        {"link to another file",
         [&](const std::string& file) {
             WriteBytes(victim, victimText);
             // The settings name is a link to victim. Reads go through it ("stored"), and the
             // storage is read-only.
             std::filesystem::create_symlink(victim, file);
         },
         "stored", [](TFormStorage& s) { return s.WriteString("E_Text", "through the link"); },
         true, false},
        {"dangling link",
         [&](const std::string& file) {
             // The target is removed, so the link dangles. Reads find nothing, and victim stays
             // absent for the later cases.
             std::filesystem::remove(victim);
             std::filesystem::create_symlink(victim, file);
         },
         "", [](TFormStorage& s) { return s.WriteString("E_Text", "through the link"); }, true,
         false},
        {"file that would grow past its byte limit",
         [&](const std::string& file) { WriteBytes(file, fullText); }, "",
         [&](TFormStorage& s) { return s.WriteString(longerKey, QString::fromStdString(value)); },
         false, true},
        {"file that would grow past its item limit",
         [&](const std::string& file) { WriteBytes(file, manyItems); }, "",
         [](TFormStorage& s) {
             // A's result is not checked; only B's is.
             s.WriteString("A", "1");
             return s.WriteString("B", "2");
         },
         false, true},
        {"a million sections in 16 MB",
         [&](const std::string& file) { WriteBytes(file, millionSections); }, "",
         [](TFormStorage& s) { return s.WriteString("E_Text", "x"); }, true, false},
        {"a value of a megabyte",
         [&](const std::string& file) {
             // The megabyte value is not read. Other=kept must survive a rewrite of the file.
             WriteBytes(file, "[S]\r\nE_Text=" + longValue + "\r\nOther=kept\r\n");
         },
         "", [](TFormStorage& s) { return s.WriteString("E_Text", "short"); }, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        // Each case gets its own file name, so nothing carries over from one case to the next.
        const std::string file = dir.File("case" + std::to_string(++n) + ".ini");
        c.make(file);
        const std::string before = ReadBytes(file);
        const std::string victimBefore = ReadBytes(victim);
        {
            // In its own scope, so this storage is gone before the target check and the fresh
            // attachment below.
            TFormStorage storage("S");
            storage.AttachFile(Q(file));
            EXPECT_EQ(storage.ReadOnly(), c.readOnly);
            EXPECT_EQ(storage.ReadString("E_Text", ""), c.read);
            const platform::SettingsWriteResult r = c.save(storage);
            if (c.readOnly) {
                EXPECT_TRUE(r.readOnly);
            }
            if (c.refused) {
                EXPECT_FALSE(r.fileWritten);
                // The reason given must mention that the earlier file is kept.
                EXPECT_TRUE(r.error.contains("earlier file is kept")) << r.error.toStdString();
            }
            if (c.readOnly || c.refused) {
                EXPECT_TRUE(ReadBytes(file) == before) << "the file was written";
            }
        }
        // The target stays byte-identical whether or not it exists.
        EXPECT_TRUE(ReadBytes(victim) == victimBefore) << "the link's target was written";
        if (std::string(c.name).find("link") != std::string::npos) {
            // The name is still a link, not replaced by a plain file.
            EXPECT_TRUE(std::filesystem::is_symlink(file));
        }
        // Whatever the file holds now, the next start reads it.
        TFormStorage again("S");
        again.AttachFile(Q(file));
        if (c.refused) {
            // A refused save leaves a file that the next start accepts and may write.
            EXPECT_FALSE(again.ReadOnly());
        }
        if (std::string(c.name) == "a value of a megabyte") {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].contains("E_Text")) << warnings[0].toStdString();
            // The warning stays under 400 characters although the value was a megabyte.
            EXPECT_LT(warnings[0].size(), 400) << warnings[0].toStdString();
            const std::string after = ReadBytes(file);
            EXPECT_NE(after.find("E_Text=short\r\n"), std::string::npos);
            EXPECT_NE(after.find("Other=kept\r\n"), std::string::npos);
            // No run of 'n' remains, so the long value was not written back cut short.
            EXPECT_EQ(after.find("nnnn"), std::string::npos) << "the long value came back cut";
            EXPECT_EQ(again.ReadString("E_Text"), "short");
            // And no window can put such a value back.
            EXPECT_FALSE(again.WriteString("E_Text", QString::fromStdString(longValue)).ok());
            EXPECT_EQ(again.ReadString("E_Text"), "short");
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
    platform::SetSettingsWarningHandler(nullptr);
}

// ---- failed writes ---------------------------------------------------------------

// A write that cannot finish (here the file size limit, as a full disk
// would) is reported, leaves the earlier file as it was and no temporary
// file behind; the values stay and go out with the next write that works.
TEST_F(SettingsFileTest, FailedWriteKeepsTheEarlierFileAndIsReported) {
    TFormStorage storage("S");
    storage.AttachFile(path);
    ASSERT_TRUE(storage.WriteString("k", "small").ok());
    const std::string before = ReadBytes(file);

    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
    // process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // A 64-byte soft limit; the 4096-byte value below passes it.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failed = storage.WriteString("big", QString(4096, 'x'));
    // Limit and handler are restored at once, before any expectation can end the test early.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(failed.fileWritten);
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error.isEmpty());
    EXPECT_EQ(ReadBytes(file), before);
    // Hidden files are listed too, so a leftover temporary file would show up here.
    EXPECT_EQ(QDir(Q(dir.Path())).entryList(QDir::Files | QDir::Hidden),
              QStringList{"Tallowbrook.ini"});

    // The value that failed earlier goes out with this write: big follows k in the bytes.
    ASSERT_TRUE(storage.WriteString("k", "again").ok());
    EXPECT_EQ(ReadBytes(file), "[S]\r\nk=again\r\nbig=" + std::string(4096, 'x') + "\r\n\r\n");
}

// An installed program's folder that the operator may not write in, with a
// settings file that he may: the values still reach the file. Root passes
// every access check, so a child process takes an ordinary user's identity
// for the write.
TEST_F(SettingsFileTest, WritableFileInAFolderThatIsNotIsWrittenInPlace) {
    // Only root can switch to another user's identity for the child.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take another user's identity";
    // The folder is opened to others, so the child can reach into it after dropping root.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string folder = dir.File("program");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string ini = folder + "/Tallowbrook.ini";
    // The old content is longer than the new, so writing in place must also cut off the old tail.
    WriteBytes(ini, "[S]\r\nOld=a much longer text than the new one\r\nKept=1\r\n");
    ASSERT_EQ(::chmod(ini.c_str(), 0666), 0);
    // Anyone may write the file (0666), but no one may create a temporary file in the folder
    // (0555).
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

    // The child runs the write; the parent checks the outcome.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        // The group is dropped before the user, because once the user changes the process can no
        // longer change its group. Exit 2 means the identity could not be dropped.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        // The child uses SettingsFile directly. It exits 0 only if the file is not read-only and
        // Flush writes it.
        SettingsFile settings(Q(ini));
        settings.RemoveSection("S");
        settings.WriteText("S", "New", "b");
        settings.WriteText("S", "Kept", "1");
        ::_exit(!settings.ReadOnly() && settings.Flush().fileWritten ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Exactly the new section, with no bytes left over from the longer old text.
    EXPECT_EQ(ReadBytes(ini), "[S]\r\nNew=b\r\nKept=1\r\n\r\n");
    // The first entry the folder listing yields is the settings file itself.
    EXPECT_EQ(std::filesystem::directory_iterator(folder)->path().filename(), "Tallowbrook.ini");
    ::chmod(folder.c_str(), 0755);
}

TEST_F(SettingsFileTest, FolderThatCannotBeMadeIsReported) {
    // A plain file takes the place where the folder must be made, so creating "plain/" fails.
    WriteBytes(dir.File("plain"), "not a folder");
    TFormStorage storage("S");
    storage.AttachFile(Q(dir.File("plain/Tallowbrook.ini")));
    const auto r = storage.WriteString("k", "v");
    // The failure is reported with a reason.
    EXPECT_FALSE(r.fileWritten);
    EXPECT_FALSE(r.error.isEmpty());
    EXPECT_EQ(storage.ReadString("k"), "v"); // the value stays in this run
}

} // namespace
