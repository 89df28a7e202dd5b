// The SANE session against SANE's own "test" backend, a virtual scanner whose
// options simulate the awkward behaviours of real ones.
#include "platform/IsolatedScannerSession.h"
#include "platform/ScannerSourceDialog.h"
#include "tests/platform/PlatformTestMain.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace platform;

namespace {

// SANE reads its configuration once, at sane_init: the folder is set before
// anything in the process can start it.
struct SaneConfigFolder {
    // The path of the temporary folder holding dll.conf and test.conf; it stays empty when mkdtemp
    // fails.
    std::string path;
    SaneConfigFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tb-sane-XXXXXX";
        path = mkdtemp(pattern.data()) ? pattern : std::string();
        // dll.conf names only the test backend, and test.conf asks it for two devices, test:0 and
        // test:1, which SetUp and the source tests rely on.
        std::ofstream(path + "/dll.conf") << "test\n";
        std::ofstream(path + "/test.conf") << "number_of_devices 2\n";
        // With overwrite set to 1, this replaces any SANE_CONFIG_DIR from the environment.
        setenv("SANE_CONFIG_DIR", path.c_str(), 1);
    }
    ~SaneConfigFolder() {
        std::error_code ignored;
        // Errors are dropped into the error_code, so cleanup at static destruction never throws.
        std::filesystem::remove_all(path, ignored);
    }
};
const SaneConfigFolder gConfig;

// Collects the outcome of one Scan call: whether the start was accepted, the finished signal's
// result and message, and every page received.
struct ScanRun {
    bool started = false;
    bool finished = false;
    bool success = false;
    QString error;
    std::vector<QImage> pages;
};

using Tweak = std::function<void(ScannerOptionAccess&)>;

class SaneScannerTest : public ::testing::Test {
  protected:
    // Each test starts from the same state: two devices, test:0 selected, the session's defaults
    // applied and read back from the device, and 50 dpi. At that resolution the 80 mm x 100 mm
    // test page is about 157 x 197 pixels, which keeps scans quick.
    void SetUp() override {
        // A scanner gone silent ends well within the tests' waits.
        session.SetNoDataTimeout(std::chrono::seconds(10));
        ASSERT_FALSE(gConfig.path.empty());
        // Two, because test.conf asks for two devices.
        ASSERT_EQ(session.SourceCount(), 2);
        ASSERT_TRUE(session.SelectSourceByName(QStringLiteral("test:0")));
        session.SetDefaultParams();
        ASSERT_TRUE(session.GetFromScanner());
        session.Params().xResolution = session.Params().yResolution = 50;
    }

    // A scan with the session's parameters; `tweak` stands in for the
    // operator changing options in the driver's dialog.
    ScanRun Scan(const Tweak& tweak = {}) {
        // The tweak runs only when the driver dialog is shown, so visibleDialog is turned on here
        // and the dialog callback applies the tweak and accepts. Without a tweak, the session's
        // current visibleDialog setting is left as it is.
        ScanRun run;
        if (tweak) {
            session.Params().visibleDialog = true;
            session.SetDriverDialog([&](QWidget*, ScannerOptionAccess& options) {
                tweak(options);
                return true;
            });
        }
        // Both connections capture run by reference, so they are disconnected before returning;
        // otherwise later signals would write into a ScanRun that no longer exists.
        auto page = QObject::connect(&session, &ScannerSession::PageAcquired,
                                     [&](const QImage& p) { run.pages.push_back(p); });
        auto done = QObject::connect(&session, &ScannerSession::AcquisitionFinished,
                                     [&](bool ok, const QString& error) {
                                         run.finished = true;
                                         run.success = ok;
                                         run.error = error;
                                     });
        // When the start is refused there is nothing to wait for, so finished stays false and the
        // caller reads LastError.
        run.started = session.StartAcquire(nullptr);
        if (run.started) {
            // Waits with WaitUntil's default bound; a scan that never finishes fails here rather
            // than hanging.
            EXPECT_TRUE(tbtest::WaitUntil([&] { return run.finished; }));
        }
        QObject::disconnect(page);
        QObject::disconnect(done);
        return run;
    }

    // Rereads the device's options on every call and returns the first one with that name. An
    // absent option gives an invalid QVariant, so toString yields an empty string and toInt yields
    // 0, and the comparison fails.
    QVariant OptionValue(const char* name) {
        for (const ScannerOption& o : session.Options().ReadOptions())
            if (o.name == name)
                return o.value;
        return {};
    }

    // A write the device rejects becomes a non-fatal failure naming the option and the device's
    // message; the dialog callback goes on with the scan.
    static void Set(ScannerOptionAccess& options, const char* name, const QVariant& value) {
        const OptionWriteResult r = options.WriteOption(name, value);
        EXPECT_TRUE(r.ok) << name << ": " << r.error.toStdString();
    }

    // The read's answer a moment after the start: the backend's reader
    // thread, cancelled while it still starts, can take the process's
    // allocator and loader locks with it.
    static void SettleReader(ScannerOptionAccess& options) {
        Set(options, "read-delay", true);
        Set(options, "read-delay-duration", 20000);
    }

    // A new session is created for each test as a fixture member, so no test's selection or
    // parameters carry over.
    IsolatedScannerSession session;
};

// ---- parameters to image ----

struct MappingCase {
    // The dpi and pixel type asked of the session; mode and depth are what the device must report
    // after the scan.
    int dpi;
    ScanPixelType type;
    const char* mode;
    int depth;
};

// Builds the case's name from the dpi and pixel type, for example {300, Gray} becomes
// "300DpiGray".
std::string MappingName(const ::testing::TestParamInfo<MappingCase>& info) {
    const char* type = info.param.type == ScanPixelType::BlackWhite ? "BlackWhite"
                       : info.param.type == ScanPixelType::Gray     ? "Gray"
                                                                    : "Colour";
    return std::to_string(info.param.dpi) + "Dpi" + type;
}

class SaneMappingTest : public SaneScannerTest,
                        public ::testing::WithParamInterface<MappingCase> {};

// The test scanner's page is 80 mm x 100 mm of solid black; it has no line-art
// mode, so black and white is grey at depth 1, where a set bit means black.
TEST_P(SaneMappingTest, ResolutionAndPixelTypeGiveTheImage) {
    const MappingCase c = GetParam();
    session.Params().pixelType = c.type;
    session.Params().xResolution = session.Params().yResolution = c.dpi;
    // Scan() without a tweak, so the mapping from parameters to device options is the session's
    // own.
    const ScanRun run = Scan();
    ASSERT_TRUE(run.started) << session.LastError().toStdString();
    ASSERT_TRUE(run.success) << run.error.toStdString();
    ASSERT_EQ(run.pages.size(), 1u);
    const QImage& page = run.pages[0];
    // Each pixel type, black and white included, is delivered as 24-bit RGB.
    EXPECT_EQ(page.format(), QImage::Format_RGB888);
    // The page size follows from millimetres over 25.4 times the dpi. At 150 dpi that is 472.4 x
    // 590.6, so 472 or 473 columns pass, allowing one pixel for rounding.
    EXPECT_NEAR(page.width(), 80 / 25.4 * c.dpi, 1.0);
    EXPECT_NEAR(page.height(), 100 / 25.4 * c.dpi, 1.0);
    // The page is solid black, so two opposite corners are enough to catch an inverted depth-1
    // page or a colour mix-up.
    EXPECT_EQ(page.pixel(0, 0), qRgb(0, 0, 0));
    EXPECT_EQ(page.pixel(page.width() - 1, page.height() - 1), qRgb(0, 0, 0));
    // Read after the scan, these show which mode, depth and resolution the session wrote to the
    // device.
    EXPECT_EQ(OptionValue("mode").toString(), QString::fromLatin1(c.mode));
    EXPECT_EQ(OptionValue("depth").toInt(), c.depth);
    EXPECT_DOUBLE_EQ(OptionValue("resolution").toDouble(), c.dpi);
}

// Nine cases: each of 150, 300 and 600 dpi with each pixel type. Every BlackWhite case expects
// "Gray" at depth 1.
INSTANTIATE_TEST_SUITE_P(DocumentTypeAndColour, SaneMappingTest,
                         ::testing::Values(MappingCase{150, ScanPixelType::BlackWhite, "Gray", 1},
                                           MappingCase{150, ScanPixelType::Gray, "Gray", 8},
                                           MappingCase{150, ScanPixelType::Rgb, "Color", 8},
                                           MappingCase{300, ScanPixelType::BlackWhite, "Gray", 1},
                                           MappingCase{300, ScanPixelType::Gray, "Gray", 8},
                                           MappingCase{300, ScanPixelType::Rgb, "Color", 8},
                                           MappingCase{600, ScanPixelType::BlackWhite, "Gray", 1},
                                           MappingCase{600, ScanPixelType::Gray, "Gray", 8},
                                           MappingCase{600, ScanPixelType::Rgb, "Color", 8}),
                         MappingName);

// ---- awkward devices give the same page ----

struct QuirkCase {
    const char* name;
    ScanPixelType type;
    // The pattern is set in both scans, so plain and quirky pages differ only by the quirk
    // options.
    const char* picture; // the pattern differs with the depth; the grid does not
    // Extra options written after the picture in the quirky scan; the test reads the first entry's
    // name, so this must not be empty.
    std::vector<std::pair<const char*, QVariant>> options;
};

class SaneQuirkTest : public SaneScannerTest, public ::testing::WithParamInterface<QuirkCase> {};

// Scans twice on the same session, once with only the picture and once adding the quirk options.
// The session must hide each quirk, so both give the same page.
TEST_P(SaneQuirkTest, GivesThePlainScansImage) {
    const QuirkCase c = GetParam();
    session.Params().pixelType = c.type;
    const auto picture = [&](ScannerOptionAccess& o) {
        Set(o, "test-picture", QString::fromLatin1(c.picture));
    };
    const ScanRun plain = Scan(picture);
    ASSERT_TRUE(plain.success) << plain.error.toStdString();
    ASSERT_EQ(plain.pages.size(), 1u);

    // The quirk options are written after the picture, in list order; three-pass-order, for
    // instance, follows three-pass.
    const ScanRun quirky = Scan([&](ScannerOptionAccess& o) {
        picture(o);
        for (const auto& [name, value] : c.options)
            Set(o, name, value);
    });
    ASSERT_TRUE(quirky.success) << quirky.error.toStdString();
    ASSERT_EQ(quirky.pages.size(), 1u);
    const QImage& a = plain.pages[0];
    const QImage& b = quirky.pages[0];
    ASSERT_EQ(b.height(), a.height());
    // The quirky page may lose columns at the right but never gains any.
    ASSERT_LE(b.width(), a.width());
    ASSERT_GT(b.width(), 0);
    // Lost pixels at the end of a line make the page narrower, nothing else.
    EXPECT_TRUE(b == a.copy(0, 0, b.width(), b.height()));
    // Only the case whose first option is ppl-loss may be narrower; all others must keep the full
    // width.
    if (c.options.front().first != std::string("ppl-loss")) {
        EXPECT_EQ(b.width(), a.width());
    }
}

// Eight cases: three-pass in both channel orders, 16-bit colour and grey, pixels lost per line,
// one-byte and 13-byte read limits, and parameters that are fuzzy until the scan starts.
INSTANTIATE_TEST_SUITE_P(
    Quirks, SaneQuirkTest,
    ::testing::Values(
        QuirkCase{"ThreePass", ScanPixelType::Rgb, "Color pattern", {{"three-pass", true}}},
        QuirkCase{"ThreePassBlueFirst",
                  ScanPixelType::Rgb,
                  "Color pattern",
                  {{"three-pass", true}, {"three-pass-order", QStringLiteral("BGR")}}},
        QuirkCase{"Depth16Colour", ScanPixelType::Rgb, "Grid", {{"depth", 16}}},
        QuirkCase{"Depth16Gray", ScanPixelType::Gray, "Grid", {{"depth", 16}}},
        QuirkCase{"PixelsLostPerLine", ScanPixelType::Rgb, "Color pattern", {{"ppl-loss", 7}}},
        QuirkCase{"OneByteReads",
                  ScanPixelType::Rgb,
                  "Color pattern",
                  {{"read-limit", true}, {"read-limit-size", 1}}},
        QuirkCase{"OddReadSizeLineArt",
                  ScanPixelType::BlackWhite,
                  "Grid",
                  {{"read-limit", true}, {"read-limit-size", 13}}},
        QuirkCase{
            "FuzzyParameters", ScanPixelType::Gray, "Color pattern", {{"fuzzy-parameters", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- feeder and failures ----

TEST_F(SaneScannerTest, FeederDeliversEveryPageAndEndsNormally) {
    // Right after SetUp's SetDefaultParams, the selected source is the flatbed.
    EXPECT_FALSE(session.FeederEnabled()); // the flatbed is the default
    session.Params().feederEnabled = true;
    const ScanRun run = Scan();
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.success) << run.error.toStdString();
    // Ten pages is what the test backend's feeder delivers; running out after them must count as a
    // normal end, not a failure.
    EXPECT_EQ(run.pages.size(), 10u);
    EXPECT_EQ(OptionValue("source").toString(), QStringLiteral("Automatic Document Feeder"));
    // Once the feeder is in use, FeederEnabled reports it from the device's source option.
    EXPECT_TRUE(session.FeederEnabled());
    EXPECT_FALSE(session.DuplexSupported());
}

TEST_F(SaneScannerTest, EmptyFeederIsAFailedScan) {
    session.Params().feederEnabled = true;
    // "No documents" before the first page: nothing was scanned.
    const ScanRun run = Scan([](ScannerOptionAccess& o) {
        // read-return-value makes the backend's reads return this status instead of image data.
        Set(o, "read-return-value", QStringLiteral("SANE_STATUS_NO_DOCS"));
        // Delays the failing read, for the reason given at SettleReader.
        SettleReader(o);
    });
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.success);
    EXPECT_TRUE(run.pages.empty());
}

TEST_F(SaneScannerTest, JammedReadIsAFailedScan) {
    const ScanRun run = Scan([](ScannerOptionAccess& o) {
        // A jam is reported through the finished signal with a message, and the session is left
        // idle.
        Set(o, "read-return-value", QStringLiteral("SANE_STATUS_JAMMED"));
        SettleReader(o);
    });
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.finished);
    EXPECT_FALSE(run.success);
    EXPECT_TRUE(run.pages.empty());
    EXPECT_FALSE(run.error.isEmpty());
    EXPECT_FALSE(session.IsAcquiring());
}

TEST_F(SaneScannerTest, CancelledDriverDialogScansNothing) {
    session.Params().visibleDialog = true;
    // A driver dialog that returns false counts as the operator cancelling.
    session.SetDriverDialog([](QWidget*, ScannerOptionAccess&) { return false; });
    bool signalled = false;
    QObject::connect(&session, &ScannerSession::AcquisitionFinished, [&] { signalled = true; });
    // A cancelled dialog makes the start return false, not a later failed finish.
    EXPECT_FALSE(session.StartAcquire(nullptr));
    // Lets any queued signal be delivered, so the check below also covers a finish that was posted
    // rather than emitted directly.
    QCoreApplication::processEvents();
    EXPECT_FALSE(signalled);
    EXPECT_FALSE(session.IsAcquiring());
    // The session is usable again at once.
    session.Params().visibleDialog = false;
    // Scan() first resets visibleDialog only when it is given a tweak, so it is turned off above
    // for a plain scan.
    EXPECT_TRUE(Scan().success);
}

TEST_F(SaneScannerTest, UiThreadStaysFreeWhileScanning) {
    // A slow device: the start returns at once and events keep flowing.
    session.Params().visibleDialog = true;
    // The long read delay keeps the scan running while the checks below are made.
    session.SetDriverDialog([](QWidget*, ScannerOptionAccess& o) {
        Set(o, "read-delay", true);
        Set(o, "read-delay-duration", 200000);
        return true;
    });
    bool finished = false;
    QObject::connect(&session, &ScannerSession::AcquisitionFinished, [&] { finished = true; });
    ASSERT_TRUE(session.StartAcquire(nullptr));
    EXPECT_TRUE(session.IsAcquiring());
    EXPECT_FALSE(finished);
    // A second start while one scan runs is refused.
    EXPECT_FALSE(session.StartAcquire(nullptr)); // one scan at a time
    // Questions to the device do not queue up behind the scan.
    EXPECT_EQ(session.SourceCount(), 2);
    // Reading the device's settings is refused while a scan runs, but SourceCount above is still
    // answered.
    EXPECT_FALSE(session.GetFromScanner());
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // The 5 ms timer ticks only if the event loop runs while the scan is in progress; more than
    // three ticks shows it was not blocked.
    timer.start(5);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return finished; }));
    EXPECT_GT(ticks, 3);
}

// ---- sources and parameters ----

TEST_F(SaneScannerTest, SourcesAreChosenByName) {
    const std::vector<ScannerSource> sources = session.Sources();
    ASSERT_EQ(sources.size(), 2u);
    // Shown as vendor, model and the device name in parentheses.
    EXPECT_EQ(sources[1].DisplayText(), QStringLiteral("Noname frontend-tester (test:1)"));

    std::vector<QString> listed;
    // The dialog records what it was offered, checks that test:0 from SetUp is passed as the
    // current choice, and picks test:1.
    session.SetSourceDialog(
        [&](QWidget*, const std::vector<ScannerSource>& offered, const QString& selected) {
            for (const ScannerSource& s : offered)
                listed.push_back(s.DisplayText());
            EXPECT_EQ(selected, QStringLiteral("test:0"));
            return QStringLiteral("test:1");
        });
    ASSERT_TRUE(session.SelectAcquireSource(nullptr));
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(session.SelectedSourceName(), QStringLiteral("test:1"));

    // The form's placeholder names no device: the selection stays.
    EXPECT_FALSE(session.SelectSourceByName(QStringLiteral("OS Source")));
    EXPECT_EQ(session.SelectedSourceName(), QStringLiteral("test:1"));

    // An empty answer means the operator cancelled; the call fails and keeps test:1.
    session.SetSourceDialog(
        [](QWidget*, const std::vector<ScannerSource>&, const QString&) { return QString(); });
    EXPECT_FALSE(session.SelectAcquireSource(nullptr));
    EXPECT_EQ(session.SelectedSourceName(), QStringLiteral("test:1"));
}

TEST_F(SaneScannerTest, ParametersWinOverWhatTheDeviceWasLeftWith) {
    // These writes go straight to the device, leaving it in colour mode with the feeder selected.
    ASSERT_TRUE(session.Options().WriteOption("mode", QStringLiteral("Color")).ok);
    ASSERT_TRUE(
        session.Options().WriteOption("source", QStringLiteral("Automatic Document Feeder")).ok);
    session.Params().feederEnabled = true;
    session.Params().pixelType = ScanPixelType::Rgb;
    // SetDefaultParams resets the parameters to flatbed and black and white, whatever the device
    // was left with.
    session.SetDefaultParams();
    EXPECT_FALSE(session.Params().feederEnabled);
    EXPECT_EQ(session.Params().pixelType, ScanPixelType::BlackWhite);
    session.Params().xResolution = session.Params().yResolution = 50;
    const ScanRun run = Scan();
    ASSERT_TRUE(run.success) << run.error.toStdString();
    // One page shows the scan used the flatbed, not the feeder with its ten sheets.
    EXPECT_EQ(run.pages.size(), 1u); // the flatbed again
    EXPECT_EQ(OptionValue("mode").toString(), QStringLiteral("Gray"));
    EXPECT_EQ(OptionValue("depth").toInt(), 1);
}

TEST_F(SaneScannerTest, ResolutionSnapsToTheDevicesSteps) {
    // The device takes whole dots per inch from 1 to 1200.
    for (const auto& [wanted, set] : {std::pair{5000, 1200.0}, {0, 1.0}, {150, 150.0}}) {
        // The three pairs check the top of the range (5000 becomes 1200), the bottom (0 becomes 1)
        // and a value already allowed (150 stays 150).
        session.Params().xResolution = session.Params().yResolution = wanted;
        session.Params().visibleDialog = true;
        // Stays -1 if no option is named resolution, which fails the check below.
        double seen = -1;
        // The dialog sees the parameters as the scan would use them.
        session.SetDriverDialog([&](QWidget*, ScannerOptionAccess& o) {
            for (const ScannerOption& option : o.ReadOptions())
                if (option.name == "resolution")
                    seen = option.value.toDouble();
            // Returning false cancels, so no scan runs; the dialog only reads the resolution
            // already written.
            return false;
        });
        EXPECT_FALSE(session.StartAcquire(nullptr));
        EXPECT_DOUBLE_EQ(seen, set) << wanted;
    }
}

// ---- the source chooser, which opens before the list has arrived ----

struct ChooserCase {
    const char* name;
    // With true the operator waits for the list and picks test:1; with false the chooser is
    // cancelled while the list is held.
    bool choose; // pick the second source, or cancel while the list is gathered
};

class SourceChooser : public SaneScannerTest, public ::testing::WithParamInterface<ChooserCase> {};

TEST_P(SourceChooser, WaitsDisabledUnderABusyCursorUntilTheListArrives) {
    const ChooserCase& c = GetParam();
    QTemporaryDir gate;
    ASSERT_TRUE(gate.isValid());
    // The scanner program holds the device list until the test lets it go.
    session.SetTestHold({QStringLiteral("list"), gate.path()});
    // Creating the file named release in the gate folder ends the hold on the device list.
    auto release = [&] {
        QFile(gate.filePath(QStringLiteral("release"))).open(QIODevice::WriteOnly);
    };
    // The chooser gets a visible parent.
    QWidget parent;
    parent.show();

    bool sawWaiting = false, sawFilled = false;
    int listedRows = -1;
    // Every 10 ms a timer plays the operator: it does nothing until the chooser is the active
    // modal widget. On its first visit it checks the waiting state, then releases the list or
    // cancels. On later visits, once the list has arrived, it checks the filled state, picks the
    // second row and presses Select.
    QTimer operatorHand;
    QObject::connect(&operatorHand, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<ScannerSourceDialog*>(QApplication::activeModalWidget());
        // Ticks before the chooser opens or after it closes do nothing.
        if (!dialog)
            return;
        auto* list = dialog->findChild<QListWidget*>();
        QPushButton* select = nullptr;
        // The last button whose text is exactly Select is used.
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Select"))
                select = b;
        // An ASSERT inside this lambda only leaves the lambda; the test goes on and fails through
        // the other checks.
        ASSERT_TRUE(list && select);
        if (!sawWaiting) {
            sawWaiting = true;
            EXPECT_TRUE(dialog->Waiting());
            EXPECT_FALSE(list->isEnabled());
            EXPECT_FALSE(select->isEnabled());
            EXPECT_EQ(dialog->cursor().shape(), Qt::BusyCursor);
            if (c.choose) {
                release();
            } else {
                dialog->reject();
            }
            return;
        }
        // After the release, ticks wait until the list has been filled in.
        if (dialog->Waiting())
            return;
        sawFilled = true;
        EXPECT_TRUE(list->isEnabled());
        EXPECT_TRUE(select->isEnabled());
        EXPECT_NE(dialog->cursor().shape(), Qt::BusyCursor);
        listedRows = list->count();
        // Row 1 is the second device, test:1.
        list->setCurrentRow(1);
        select->click();
    });
    operatorHand.start(10);
    // The modal chooser's event loop is what lets the timer run while this call is in progress.
    const bool chosen = session.SelectAcquireSource(&parent);
    operatorHand.stop();

    EXPECT_TRUE(sawWaiting);
    EXPECT_EQ(chosen, c.choose);
    if (c.choose) {
        EXPECT_TRUE(sawFilled);
        EXPECT_EQ(listedRows, 2);
        EXPECT_EQ(session.SelectedSourceName(), QStringLiteral("test:1"));
    } else {
        EXPECT_FALSE(sawFilled);
        // Cancelling keeps test:0, selected in SetUp.
        EXPECT_EQ(session.SelectedSourceName(), QStringLiteral("test:0"));
        // The list that comes after the dialog closed is dropped; the next
        // call has its own answer.
        release();
        EXPECT_EQ(session.SourceCount(), 2);
    }
    // The hold is cleared so that the final check talks to the device unhindered.
    session.SetTestHold({});
    // A successful read shows the session is usable after the chooser closed.
    EXPECT_TRUE(session.GetFromScanner());
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceChooser,
                         ::testing::Values(ChooserCase{"Chosen", true},
                                           ChooserCase{"CancelledWhileListing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
