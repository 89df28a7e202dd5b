// The generic options dialog that stands for a scanner driver's own, and the
// source list, driven through a scripted option set.
#include "platform/ScannerOptionsDialog.h"
#include "platform/ScannerSourceDialog.h"
#include "tests/platform/PlatformTestMain.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <gtest/gtest.h>

using namespace platform;

namespace {

// An in-memory option set. Each read is counted and returns the current list; each write is
// recorded in order, succeeds, and stores the value on every option with that name.
class ScriptedOptions : public ScannerOptionAccess {
  public:
    std::vector<ScannerOption> options;
    std::vector<std::pair<QByteArray, QVariant>> writes;
    int reads = 0;

    std::vector<ScannerOption> ReadOptions() override {
        ++reads;
        return options;
    }
    OptionWriteResult WriteOption(const QByteArray& name, const QVariant& value) override {
        writes.emplace_back(name, value);
        OptionWriteResult r;
        r.ok = true;
        // Only a write to "mode" asks the dialog to reread the option list.
        r.reloadOptions = name == "mode"; // a mode brings other options
        for (ScannerOption& o : options)
            if (o.name == name)
                o.value = value;
        return r;
    }
};

// Builds an option whose title equals its name; the rest stays at ScannerOption's defaults.
ScannerOption Option(const char* name, ScannerOption::Type type, QVariant value) {
    ScannerOption o;
    o.name = name;
    o.title = QString::fromLatin1(name);
    o.type = type;
    o.value = std::move(value);
    return o;
}

// Eight options cover every kind the dialog handles: a group heading, a string list, a word list,
// a range, a bool, an inactive bool, a 256-value table and a button. Widgets are found by object
// name, which the test expects to be the option name.
TEST(ScannerOptionsDialog, ShowsEveryOptionAndWritesChanges) {
    ScriptedOptions device;
    ScannerOption group = Option("", ScannerOption::Type::Group, {});
    group.title = QStringLiteral("Scan Mode");
    ScannerOption mode = Option("mode", ScannerOption::Type::String, QStringLiteral("Gray"));
    mode.constraint = ScannerOption::Constraint::StringList;
    mode.strings = {"Lineart", "Gray", "Color"};
    ScannerOption resolution = Option("resolution", ScannerOption::Type::Int, 300);
    resolution.constraint = ScannerOption::Constraint::WordList;
    resolution.words = {150, 300, 600};
    ScannerOption brightness = Option("brightness", ScannerOption::Type::Fixed, 0.0);
    brightness.constraint = ScannerOption::Constraint::Range;
    brightness.minimum = -100;
    brightness.maximum = 100;
    ScannerOption preview = Option("preview", ScannerOption::Type::Bool, false);
    // An inactive option is still shown, but disabled.
    ScannerOption inactive = Option("swdeskew", ScannerOption::Type::Bool, {});
    inactive.active = false;
    ScannerOption gamma = Option("gamma-table", ScannerOption::Type::Int, {});
    gamma.valueCount = 256;
    ScannerOption calibrate = Option("calibrate", ScannerOption::Type::Button, {});
    // The options are given in display order, with the group heading first.
    device.options = {group, mode, resolution, brightness, preview, inactive, gamma, calibrate};

    ScannerOptionsDialog dialog(nullptr, device);
    auto* modeBox = dialog.findChild<QComboBox*>("mode");
    auto* resolutionBox = dialog.findChild<QComboBox*>("resolution");
    auto* brightnessBox = dialog.findChild<QDoubleSpinBox*>("brightness");
    auto* previewBox = dialog.findChild<QCheckBox*>("preview");
    auto* deskewBox = dialog.findChild<QCheckBox*>("swdeskew");
    auto* calibrateButton = dialog.findChild<QPushButton*>("calibrate");
    ASSERT_TRUE(modeBox && resolutionBox && brightnessBox && previewBox && deskewBox &&
                calibrateButton);
    EXPECT_TRUE(dialog.findChild<QLabel*>("gamma-table")); // tables are shown, not edited
    EXPECT_EQ(modeBox->currentText(), QStringLiteral("Gray"));
    EXPECT_EQ(resolutionBox->currentData().toDouble(), 300);
    // The inactive option's box is disabled.
    EXPECT_FALSE(deskewBox->isEnabled());

    // Three actions must give exactly three writes, in this order: the checkbox turned on,
    // word-list index 2 (600) and the button press.
    previewBox->click();
    // Emitting activated directly stands for the operator picking the third entry.
    resolutionBox->activated(2);
    calibrateButton->click();
    ASSERT_EQ(device.writes.size(), 3u);
    EXPECT_EQ(device.writes[0], std::make_pair(QByteArray("preview"), QVariant(true)));
    EXPECT_EQ(device.writes[1].first, QByteArray("resolution"));
    EXPECT_EQ(device.writes[1].second.toDouble(), 600);
    // For a button only the name is checked.
    EXPECT_EQ(device.writes[2].first, QByteArray("calibrate"));

    // A mode change brings a new set of options: the dialog shows it.
    const int reads = device.reads;
    // Emitting the signal directly stands for the operator choosing Color; this write requests a
    // reload.
    modeBox->textActivated(QStringLiteral("Color"));
    // The reread is waited for, up to 2000 ms, rather than checked at once.
    EXPECT_TRUE(
        tbtest::WaitUntil([&] { return device.reads > reads; }, std::chrono::milliseconds(2000)));
    // Looked up again after the reread, so the check reads the mode box that shows the new set.
    auto* newMode = dialog.findChild<QComboBox*>("mode");
    ASSERT_TRUE(newMode);
    EXPECT_EQ(newMode->currentText(), QStringLiteral("Color"));
}

TEST(ScannerSourceDialog, ListsVendorModelAndName) {
    // Each source is a name, vendor, model and type; the type is not part of the listed text.
    const std::vector<ScannerSource> sources = {
        {"epson2:libusb:001:004", "Epson", "GT-S55", "sheetfed scanner"},
        {"test:0", "Noname", "frontend-tester", "virtual device"}};
    // The third argument names the source already selected, and Chosen() returns it until the list
    // selection changes.
    ScannerSourceDialog dialog(nullptr, sources, QStringLiteral("test:0"));
    auto* list = dialog.findChild<QListWidget*>();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("Epson GT-S55 (epson2:libusb:001:004)"));
    EXPECT_EQ(dialog.Chosen(), QStringLiteral("test:0"));
    list->setCurrentRow(0);
    // Selecting row 0 changes Chosen() to that row's device name.
    EXPECT_EQ(dialog.Chosen(), QStringLiteral("epson2:libusb:001:004"));
}

} // namespace
