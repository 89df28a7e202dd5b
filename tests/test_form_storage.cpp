// Form storage on real widgets: the main window's size keys, and restoring
// through the widgets' own change signals as an operator's edit would.
#include "app/SettingsKeys.h"
#include "platform/FormStorage.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>

using platform::TFormStorage;

namespace {

using tbtest::ReadBytes;
using tbtest::WriteBytes;

// Each test gets its own temporary directory and derives the ini path from it, so dir must stay
// declared before file and path: members are initialised in declaration order. SetUp makes sure
// the shared QApplication exists before any widget or screen is touched.
class FormStorageTest : public ::testing::Test {
  protected:
    void SetUp() override { tbtest::Application("test_form_storage"); }
    // Expected keys and sizes are computed from the primary screen at run time, so the exact bytes
    // checked below differ from one display to another.
    QScreen* Screen() const { return QGuiApplication::primaryScreen(); }
    // Builds the resolution suffix used in key names. A 1920 by 1080 screen gives "(1920x1080)",
    // so the keys read MinMaxPos(1920x1080) and NormPos(1920x1080).
    std::string Resolution() const {
        return "(" + std::to_string(Screen()->size().width()) + "x" +
               std::to_string(Screen()->size().height()) + ")";
    }

    tbtest::TempDir dir;
    std::string file = dir.File("Tallowbrook.ini");
    QString path = QString::fromStdString(file);
};

// The main window's section: FormVersion, its size keys, then its 11
// stored properties in order.
TEST_F(FormStorageTest, MainWindowWritesItsSizeAndKeysInOrder) {
    QWidget window;
    // NormPos stores left, top, right and bottom, so this geometry is expected back as
    // 30,40,350,280: 30 + 320 = 350 and 40 + 240 = 280.
    window.setGeometry(30, 40, 320, 240);
    // The section is named with a trailing backslash, yet the file shows [SavedQueries] and a
    // subsection [SavedQueries\ComboBox1_Items], so the separator is not doubled.
    TFormStorage storage(QStringLiteral("SavedQueries\\"));
    storage.SetPlacementWindow(&window);
    // Holds one value per stored key. The getter and setter closures registered below read and
    // write this map, so what is saved is exactly what the map holds at that moment.
    std::map<QString, QVariant> values = {
        {"ComboBox1_Items", QStringList{"Slot 1", "Slot 2"}},
        {"ComboBox1_ItemIndex", 1},
        {"CBQueryDestinations_ItemIndex", 0},
        {"CBQueryDestinations_Text", "Worklist"},
        {"OrvanePatientSelectorListView1_InformationModel", 2},
        {"OrvanePatientSelectorListView1_PacsAET", QString::fromUtf8("R\xC3\x96NTGEN")},
        {"OrvanePatientSelectorListView1_PacsHostName", "ris"},
        {"OrvanePatientSelectorListView1_PacsPort", 4006},
        {"OrvanePatientSelectorListView1_CallingAET", "TALLOWBROOK"},
        {"CBStorageDestinations_ItemIndex", -1},
        {"CBStorageDestinations_Text", ""}};
    // Together with the per-key count check below, this requires SavedQueriesKeys and this map to
    // match one to one; a key added to the list without a value here fails at once.
    ASSERT_EQ(SavedQueriesKeys().size(), values.size());
    for (const TSettingKey& k : SavedQueriesKeys()) {
        const QString key = k.Key();
        ASSERT_EQ(values.count(key), 1u) << key.toStdString();
        // The key is captured by value because k.Key() yields a new QString on each pass. The map
        // is captured by reference and outlives the storage.
        AddStoredSetting(
            storage, k, [&values, key] { return values[key]; },
            [&values, key](const QVariant& v) { values[key] = v; });
    }
    storage.AttachFile(path);
    // The file does not exist yet, and restoring must still succeed. The saved output below equals
    // the initial values, so no setter changed the map.
    ASSERT_TRUE(storage.RestoreFormPlacement());
    ASSERT_TRUE(storage.SaveFormPlacement().ok());

    // PixelsPerInch is the screen's logical DPI rounded to the nearest integer; 95.8 becomes 96.
    const std::string dpi = std::to_string(std::lround(Screen()->logicalDotsPerInch()));
    const std::string res = Resolution();
    // Lines end in CRLF and each section ends with a blank line. Keys follow the order of
    // SavedQueriesKeys, except that the string list leaves the main section for its own subsection
    // with Count and ItemN entries. The information model value 2 is written as its name, and an
    // empty text still writes its key.
    EXPECT_EQ(ReadBytes(file), "[SavedQueries]\r\n"
                               "FormVersion=0\r\n"
                               "Flags=0\r\n"
                               "PixelsPerInch=" +
                                   dpi +
                                   "\r\n"
                                   "MinMaxPos=-1,-1,-1,-1\r\n"
                                   "MinMaxPos" +
                                   res +
                                   "=-1,-1,-1,-1\r\n"
                                   "NormPos=30,40,350,280\r\n"
                                   "NormPos" +
                                   res +
                                   "=30,40,350,280\r\n"
                                   "ComboBox1_ItemIndex=1\r\n"
                                   "CBQueryDestinations_ItemIndex=0\r\n"
                                   "CBQueryDestinations_Text=Worklist\r\n"
                                   "OrvanePatientSelectorListView1_InformationModel="
                                   "INFORMATION_MODEL_MODALITY_WORKLIST\r\n"
                                   "OrvanePatientSelectorListView1_PacsAET=R\xC3\x96NTGEN\r\n"
                                   "OrvanePatientSelectorListView1_PacsHostName=ris\r\n"
                                   "OrvanePatientSelectorListView1_PacsPort=4006\r\n"
                                   "OrvanePatientSelectorListView1_CallingAET=TALLOWBROOK\r\n"
                                   "CBStorageDestinations_ItemIndex=-1\r\n"
                                   "CBStorageDestinations_Text=\r\n"
                                   "\r\n"
                                   "[SavedQueries\\ComboBox1_Items]\r\n"
                                   "Count=2\r\n"
                                   "Item0=Slot 1\r\n"
                                   "Item1=Slot 2\r\n"
                                   "\r\n");
}

// Only width and height come back, preferably from the key of the current
// screen resolution; a size that makes no sense leaves the window alone.
TEST_F(FormStorageTest, RestoresOnlyTheWindowSize) {
    // This is the upper bound for a restored size: an oversized NormPos is clamped to the space
    // available across all screens, as the last case expects.
    const QSize most = Screen()->availableVirtualSize();
    struct Case {
        const char* name;
        std::string lines;
        QSize size;
    };
    // With the resolution key present, 5,5,405,305 gives 400 by 300 and the plain key is ignored.
    // The (1x1) key belongs to another resolution, so the plain -50,-60,250,140 gives 300 by 200;
    // negative left and top are harmless because position is never applied. Three numbers, right
    // below left, or non-numbers all keep the 111 by 99 set below.
    const Case cases[] = {
        {"ResolutionKeyPreferred",
         "NormPos=0,0,300,200\r\nNormPos" + Resolution() + "=5,5,405,305\r\n", QSize(400, 300)},
        {"PlainKeyOtherwise", "NormPos=-50,-60,250,140\r\nNormPos(1x1)=0,0,9,9\r\n",
         QSize(300, 200)},
        {"ThreeNumbers", "NormPos=1,2,3\r\n", QSize(111, 99)},
        {"Inverted", "NormPos=100,100,50,50\r\n", QSize(111, 99)},
        {"NotNumbers", "NormPos=a,b,c,d\r\n", QSize(111, 99)},
        {"LargerThanEveryScreen", "NormPos=0,0,2000000000,2000000000\r\n", most},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the whole file, so no key survives from the previous case.
        WriteBytes(file, "[SavedQueries]\r\n" + c.lines);
        QWidget window;
        // The position differs from every stored left and top, so the check below shows that
        // position is never restored.
        window.setGeometry(7, 8, 111, 99);
        // Named without the trailing backslash here, and the same [SavedQueries] section is still
        // found.
        TFormStorage storage(QStringLiteral("SavedQueries"));
        storage.SetPlacementWindow(&window);
        storage.AttachFile(path);
        ASSERT_TRUE(storage.RestoreFormPlacement());
        EXPECT_EQ(window.size(), c.size);
        EXPECT_EQ(window.pos(), QPoint(7, 8));
    }
}

// Restoring goes through the widgets' setters, so their change signals fire
// as for an operator's edit; a missing or unusable value fires nothing.
TEST_F(FormStorageTest, BoundWidgetsRestoreThroughTheirChangeSignals) {
    // LECallingAET carries surrounding spaces and must come back trimmed. Yes reads as checked,
    // while perhaps is unusable and must leave storeText alone. CBDest_ItemIndex=1 points into the
    // list restored from the CBDest_Items subsection, and LEStationName has no key at all.
    WriteBytes(file, "[DicomOptions]\r\n"
                     "LECallingAET_Text=  STORE_SCU  \r\n"
                     "DOCBAllCaps_Checked=Yes\r\n"
                     "DOCBStoreText_Checked=perhaps\r\n"
                     "CBDest_ItemIndex=1\r\n"
                     "CBFree_Text=typed\r\n"
                     "[DicomOptions\\LBDefaultStudyDescription_Items]\r\n"
                     "Count=2\r\nItem0=Scan\r\nItem1=Letter\r\n"
                     "[DicomOptions\\CBDest_Items]\r\n"
                     "Count=2\r\nItem0=PACS\r\nItem1=Archive\r\n");
    // The starting states make a restore that sets nothing visible: stationName already has text
    // and storeText is already checked, so neither may change or signal.
    QLineEdit callingAet;
    QLineEdit stationName("station");
    QCheckBox allCaps;
    QCheckBox storeText;
    storeText.setChecked(true);
    QComboBox destinations;
    QComboBox freeText;
    freeText.setEditable(true);
    QListWidget descriptions;
    descriptions.addItem("old");

    // Counts signals per widget. operator[] starts an absent name at zero, so a widget that never
    // fired reads 0 below.
    std::map<std::string, int> fired;
    QObject::connect(&callingAet, &QLineEdit::textChanged, [&] { ++fired["callingAet"]; });
    QObject::connect(&stationName, &QLineEdit::textChanged, [&] { ++fired["stationName"]; });
    QObject::connect(&allCaps, &QCheckBox::toggled, [&] { ++fired["allCaps"]; });
    QObject::connect(&storeText, &QCheckBox::toggled, [&] { ++fired["storeText"]; });
    // Only checked to fire at least once, because filling an empty combo box can move its current
    // index from -1 to 0 before the stored index 1 is applied.
    QObject::connect(&destinations, &QComboBox::currentIndexChanged,
                     [&] { ++fired["destinations"]; });
    QObject::connect(&freeText, &QComboBox::editTextChanged, [&] { ++fired["freeText"]; });

    TFormStorage storage(kDicomOptionsSection);
    platform::StoreLineEditText(storage, "LECallingAET", &callingAet);
    platform::StoreLineEditText(storage, "LEStationName", &stationName);
    platform::StoreButtonChecked(storage, "DOCBAllCaps", &allCaps);
    platform::StoreButtonChecked(storage, "DOCBStoreText", &storeText);
    // The items are bound before the index. Archive, the second restored item, is expected to be
    // current, so index 1 is applied after the list is filled.
    platform::StoreComboBoxItems(storage, "CBDest", &destinations);
    platform::StoreComboBoxItemIndex(storage, "CBDest", &destinations);
    platform::StoreComboBoxText(storage, "CBFree", &freeText);
    // The list starts with one entry and afterwards holds two, not three, so stored items replace
    // the list rather than append to it.
    platform::StoreListWidgetItems(storage, "LBDefaultStudyDescription", &descriptions);
    storage.AttachFile(path);
    ASSERT_TRUE(storage.RestoreFormPlacement());

    EXPECT_EQ(callingAet.text(), "STORE_SCU");
    EXPECT_EQ(stationName.text(), "station");
    EXPECT_TRUE(allCaps.isChecked());
    EXPECT_TRUE(storeText.isChecked());
    EXPECT_EQ(destinations.count(), 2);
    EXPECT_EQ(destinations.currentText(), "Archive");
    EXPECT_EQ(freeText.currentText(), "typed");
    ASSERT_EQ(descriptions.count(), 2);
    EXPECT_EQ(descriptions.item(1)->text(), "Letter");

    EXPECT_EQ(fired["callingAet"], 1);
    EXPECT_EQ(fired["stationName"], 0);
    EXPECT_EQ(fired["allCaps"], 1);
    EXPECT_EQ(fired["storeText"], 0);
    EXPECT_GE(fired["destinations"], 1);
    EXPECT_EQ(fired["freeText"], 1);

    // Saved back as the controls now stand.
    stationName.setText("ward 3");
    // Saving reads the widgets at the moment of the call, so the station name edited after
    // restoring is the one written.
    ASSERT_TRUE(storage.SaveFormPlacement().ok());
    const std::string bytes = ReadBytes(file);
    // The checked state is written as TRUE whatever spelling was read. Each line is searched with
    // CRLF on both sides, so a longer value such as CBDest_ItemIndex=10, or a key that only ends
    // with the same text, cannot match.
    for (const char* line : {"LECallingAET_Text=STORE_SCU", "LEStationName_Text=ward 3",
                             "DOCBStoreText_Checked=TRUE", "CBDest_ItemIndex=1"})
        EXPECT_NE(bytes.find(std::string("\r\n") + line + "\r\n"), std::string::npos) << line;
}

} // namespace
