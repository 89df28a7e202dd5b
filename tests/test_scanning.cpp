// CTest labels: scan
// Scanning into the page strip through the Scan page, against SANE's own
// "test" backend: where the pages go, what a rescan replaces, the settings'
// mapping, what a failure or a cancel leaves, what stays locked while a scan
// runs.
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/RadioGroup.h"
#include "app/ScanPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "dicom/SupportFunctionsHeader.h"
#include "platform/IsolatedScannerSession.h"
#include "platform/ScannerOptionsDialog.h"
#include "tests/support/BackendGate.h"
#include "tests/support/FakeSane.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <signal.h>

namespace {

using platform::IsolatedScannerSession;
using platform::ScannerOptionAccess;

const tbtest::SaneTestDevices gConfig(1);

constexpr const char* kScanFailed =
    "Scan failed. Please check your settings and verify that the scanner is connected";

QImage Solid(QColor colour) {
    QImage image(20, 30, QImage::Format_RGB888);
    image.fill(colour);
    return image;
}

// The test scanner's page is solid black; the strip's own pages are coloured.
bool Scanned(const TStripPage& page) {
    return page.image.pixel(0, 0) == qRgb(0, 0, 0);
}

class ScanningTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { tbtest::Application("test_scanning"); }

    void SetUp() override {
        SetSettingsApplicationFolder(QString::fromStdString(settings_.Path()));
        TSelectPatient::SetMessageHook(
            [this](const QString& text) { messages_.push_back(text.toStdString()); });
        TSelectPatient::SetShutDownQuestionHook([](const QString&) { return QMessageBox::No; });
        TDicomOptions::SetMessageHook([](const QString&) {});
    }

    void TearDown() override {
        tbtest::CloseWindow(window_);
        TSelectPatient::SetMessageHook({});
        TSelectPatient::SetShutDownQuestionHook({});
        TDicomOptions::SetMessageHook({});
        SetSettingsApplicationFolder({});
    }

    // The window on the Scan page of a fresh job; "Text" (150 dpi), colour,
    // the program's own dialog, the flatbed of test:0.
    TSelectPatient& Start() {
        tbtest::WriteBytes(settings_.File("Tallowbrook.ini"),
                           "[DicomOptions]\r\nStringGrid1_RowCount=2\r\n"
                           "Cell_1_0=Archive\r\nCell_1_1=127.0.0.1\r\nCell_1_2=104\r\n"
                           "Cell_1_3=ARCHIVE\r\nCell_1_4=Storage\r\n");
        auto session = std::make_unique<IsolatedScannerSession>();
        session_ = session.get();
        // A scanner gone silent ends well within the tests' waits.
        session_->SetNoDataTimeout(std::chrono::seconds(10));
        window_ = std::make_unique<TSelectPatient>(std::move(session));
        window_->show();
        QCoreApplication::processEvents();
        messages_.clear();
        TDicomOptions& d = *window_->DicomOptionsForm();
        d.OSourceName->setText(QStringLiteral("test:0"));
        d.DocumentType->SetItemIndex(0);
        d.DocumentColor->SetItemIndex(2);
        d.RGSettingsSource->SetItemIndex(1);
        d.cbFeederEnabled->setChecked(false);

        TSendParameters parameters;
        parameters.DataSetParameters.PatientName_0010_0010 = "Scan^Test";
        parameters.DataSetParameters.PatientID_0010_0020 = "S-27";
        auto job = std::make_unique<TJobRecord>();
        job->DataSetHeader = PrepareHeader(parameters);
        EXPECT_TRUE(job->DataSetHeader);
        window_->Job = std::move(job);
        window_->PageControl1->SetTabVisible(3, true);
        window_->PageControl1->SetActivePage(window_->Scan);
        return *window_;
    }

    // Pages already in the strip, named by colour, one of them selected.
    void Prepare(const std::string& names, char selected) {
        TPageStrip& strip = window_->Job->Pages;
        for (char c : names) {
            const TPageId id = strip.Append(Solid(QColor(uchar(c), 0, 0)));
            if (c == selected)
                strip.Select(id);
        }
        window_->ScanShow();
        // The Scan page selects the first page when none is; a case may
        // want none.
        if (selected == '-')
            strip.Select(kNoPage);
    }

    // The strip as letters: its own pages by name, scanned pages as '*'.
    std::string Order() const {
        std::string order;
        for (const TStripPage& page : window_->Job->Pages.Pages())
            order += Scanned(page) ? '*' : char(QColor(page.image.pixel(0, 0)).red());
        return order;
    }

    // The driver's dialog stands in for the operator changing options.
    void WithDriverOptions(std::function<void(ScannerOptionAccess&)> change) {
        window_->DicomOptionsForm()->RGSettingsSource->SetItemIndex(0);
        session_->SetDriverDialog([change](QWidget*, ScannerOptionAccess& o) {
            change(o);
            return true;
        });
    }
    static void Set(ScannerOptionAccess& o, const char* name, const QVariant& value) {
        EXPECT_TRUE(o.WriteOption(name, value).ok) << name;
    }

    bool Press(QPushButton* button) {
        button->click();
        return tbtest::WaitUntil([&] { return !window_->Scanning(); }, 60000);
    }

    bool MessageIs(const std::string& text) const {
        return messages_.size() == 1 && messages_[0] == text;
    }

    tbtest::TempDir settings_;
    std::unique_ptr<TSelectPatient> window_;
    IsolatedScannerSession* session_ = nullptr;
    std::vector<std::string> messages_;
};

// ---- Where the pages go ----

struct InsertCase {
    const char* name;
    std::string before;
    char selected;
    bool rescan;
    bool feeder;
    std::string after;
    int selectedAfter;
};

class ScanInsertion : public ScanningTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(ScanInsertion, PagesGoWhereTheSelectionWas) {
    const InsertCase& c = GetParam();
    TSelectPatient& w = Start();
    Prepare(c.before, c.selected);
    w.DicomOptionsForm()->cbFeederEnabled->setChecked(c.feeder);
    ASSERT_TRUE(Press(c.rescan ? w.Scan->SScan : w.Scan->AddPageBtn));
    EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_[0]);
    EXPECT_EQ(Order(), c.after);
    EXPECT_EQ(w.Job->Pages.SelectedIndex(), c.selectedAfter);
    // The shown page is the selected one, the last that arrived.
    EXPECT_EQ(w.Scan->SImageEnView->Image(), w.Job->Pages.Page(w.Job->Pages.Selected())->image);
    EXPECT_TRUE(w.Scan->Snpatient->isEnabled());
    EXPECT_TRUE(w.StatusText->text().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Scan, ScanInsertion,
    ::testing::Values(InsertCase{"IntoAnEmptyStrip", "", '-', false, false, "*", 0},
                      InsertCase{"BeforeTheSelectedPage", "ABC", 'B', false, false, "A*BC", 1},
                      // The feeder's ten pages go in in scan order, the last
                      // one selected.
                      InsertCase{"FeederBeforeTheSelectedPage", "ABC", 'B', false, true,
                                 "A**********BC", 10},
                      InsertCase{"AtTheEndWithNothingSelected", "AB", '-', false, false, "AB*", 2},
                      InsertCase{"RescanInTheMiddle", "ABC", 'B', true, false, "A*C", 1},
                      InsertCase{"RescanAtTheEnd", "ABC", 'C', true, false, "AB*", 2},
                      InsertCase{"RescanFromTheFeeder", "ABC", 'A', true, true, "**********BC", 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanningTest, TwoAddPageScansPutTheSecondBeforeTheFirst) {
    TSelectPatient& w = Start();
    ASSERT_TRUE(Press(w.Scan->AddPageBtn));
    // The second at 300 dpi, so the two can be told apart.
    w.DicomOptionsForm()->DocumentType->SetItemIndex(1);
    ASSERT_TRUE(Press(w.Scan->AddPageBtn));
    ASSERT_EQ(w.Job->Pages.Count(), 2);
    EXPECT_NEAR(w.Job->Pages.PageAt(0)->image.width(), 80 / 25.4 * 300, 1.0);
    EXPECT_NEAR(w.Job->Pages.PageAt(1)->image.width(), 80 / 25.4 * 150, 1.0);
    EXPECT_EQ(w.Job->Pages.SelectedIndex(), 0);
}

TEST_F(ScanningTest, GraphicsInGreyScansAt600DpiInGrey) {
    TSelectPatient& w = Start();
    w.DicomOptionsForm()->DocumentType->SetItemIndex(2);  // "Graphics"
    w.DicomOptionsForm()->DocumentColor->SetItemIndex(1); // "Grayscale  "
    QVariant mode;
    WithDriverOptions([&](ScannerOptionAccess& o) {
        for (const platform::ScannerOption& option : o.ReadOptions())
            if (option.name == "mode")
                mode = option.value;
    });
    ASSERT_TRUE(Press(w.Scan->AddPageBtn));
    EXPECT_EQ(session_->Params().xResolution, 600);
    EXPECT_EQ(session_->Params().yResolution, 600);
    EXPECT_EQ(session_->Params().pixelType, platform::ScanPixelType::Gray);
    EXPECT_EQ(mode.toString(), QStringLiteral("Gray"));
    ASSERT_EQ(w.Job->Pages.Count(), 1);
    EXPECT_NEAR(w.Job->Pages.PageAt(0)->image.width(), 80 / 25.4 * 600, 1.0);
    EXPECT_NEAR(w.Job->Pages.PageAt(0)->image.height(), 100 / 25.4 * 600, 1.0);
}

// ---- Failures and cancels ----

TEST_F(ScanningTest, AJammedReadIsTheFailureMessageAndTheStripStays) {
    TSelectPatient& w = Start();
    Prepare("ABC", 'B');
    WithDriverOptions([](ScannerOptionAccess& o) {
        Set(o, "read-return-value", QStringLiteral("SANE_STATUS_JAMMED"));
        // The jam a moment after the start, as paper jams: the backend's
        // reader thread, cancelled while it still starts, can leave the
        // scanner program stuck, which the session's bound then ends.
        Set(o, "read-delay", true);
        Set(o, "read-delay-duration", 20000);
    });
    ASSERT_TRUE(Press(w.Scan->SScan));
    EXPECT_TRUE(MessageIs(kScanFailed));
    // The failed rescan replaced nothing.
    EXPECT_EQ(Order(), "ABC");
    EXPECT_EQ(w.Job->Pages.SelectedIndex(), 1);
    EXPECT_TRUE(w.StatusText->text().isEmpty());
    EXPECT_TRUE(w.Scan->Snpatient->isEnabled());

    messages_.clear();
    ASSERT_TRUE(Press(w.Scan->AddPageBtn));
    EXPECT_TRUE(MessageIs(kScanFailed));
    EXPECT_EQ(Order(), "ABC");
}

TEST_F(ScanningTest, ACancelledRescanReplacesNothingAndLocksUntilItEnds) {
    TSelectPatient& w = Start();
    Prepare("ABC", 'B');
    // A scanner that sends nothing until the cancel.
    tbtest::BackendGate gate;
    session_->SetTestHold(gate.Hook("read"));
    TScanPage& scan = *w.Scan;
    scan.SScan->click();
    ASSERT_TRUE(w.Scanning());
    EXPECT_EQ(w.StatusText->text(), "Busy Scanning");
    ASSERT_NE(w.ScanCancelButton, nullptr);
    EXPECT_TRUE(w.ScanCancelButton->isVisible());
    EXPECT_TRUE(tbtest::NoClippedText(&w, tbtest::Pages::ShownOnly));
    tbtest::GrabIfAsked(&w, QStringLiteral("scanning"));

    // What would change the job waits for the scan.
    for (QPushButton* locked :
         {scan.Snpatient, scan.SCancel, scan.SDelete, scan.SDeleteAll, scan.SScan, scan.AddPageBtn})
        EXPECT_FALSE(locked->isEnabled()) << locked->objectName().toStdString();
    EXPECT_FALSE(w.Open1->isEnabled());
    EXPECT_FALSE(w.DeviceSettings1->isEnabled());
    w.SnpatientClick();
    w.SCancelClick();
    w.SDeleteAllClick();
    w.SThumbnailviewDragDrop(w.Job->Pages.IdAt(0), 3);
    EXPECT_FALSE(w.StoreJobRunning());
    ASSERT_NE(w.Job, nullptr);
    EXPECT_EQ(Order(), "ABC");
    EXPECT_FALSE(w.close());
    EXPECT_FALSE(messages_.empty()); // why the window stays
    messages_.clear();

    w.ScanCancelButton->click();
    gate.Release();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning(); }, 10000));
    EXPECT_EQ(Order(), "ABC");
    EXPECT_EQ(w.Job->Pages.SelectedIndex(), 1);
    EXPECT_TRUE(messages_.empty());
    EXPECT_TRUE(w.StatusText->text().isEmpty());
    EXPECT_FALSE(w.ScanCancelButton->isVisible());
    EXPECT_TRUE(scan.Snpatient->isEnabled());
    EXPECT_TRUE(w.Open1->isEnabled());
    EXPECT_TRUE(w.DeviceSettings1->isEnabled());
}

// A scanner that stops answering in the middle of a read, ended by the
// session's bound or by "Cancel": the page is not left "Busy Scanning".
struct HangCase {
    const char* name;
    bool cancel;
};

class ScanHang : public ScanningTest, public ::testing::WithParamInterface<HangCase> {};

TEST_P(ScanHang, EndsTheScanAndUnlocksThePage) {
    const HangCase& c = GetParam();
    TSelectPatient& w = Start();
    Prepare("ABC", 'B');
    tbtest::BackendGate gate;
    session_->SetTestHold(gate.Hook("read"));
    session_->SetNoDataTimeout(c.cancel ? std::chrono::milliseconds(600000)
                                        : std::chrono::milliseconds(400));
    TScanPage& scan = *w.Scan;
    scan.SScan->click();
    ASSERT_TRUE(w.Scanning());
    ASSERT_TRUE(gate.WaitHeld());
    EXPECT_EQ(w.StatusText->text(), "Busy Scanning");
    if (c.cancel)
        w.ScanCancelButton->click();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning(); }, 10000));

    EXPECT_TRUE(w.StatusText->text().isEmpty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(w.ScanCancelButton->isVisible());
    for (QPushButton* unlocked : {scan.Snpatient, scan.SScan, scan.AddPageBtn})
        EXPECT_TRUE(unlocked->isEnabled()) << unlocked->objectName().toStdString();
    EXPECT_TRUE(w.Open1->isEnabled());
    EXPECT_TRUE(w.DeviceSettings1->isEnabled());
    // A cancel is the operator's own doing; a scanner that went silent is
    // a failure to tell.
    if (c.cancel) {
        EXPECT_TRUE(messages_.empty());
    } else {
        EXPECT_TRUE(MessageIs(kScanFailed));
    }
    EXPECT_EQ(Order(), "ABC");

    // The device comes back: the next scan works.
    session_->SetTestHold({});
    gate.Release();
    messages_.clear();
    ASSERT_TRUE(Press(scan.AddPageBtn));
    EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_[0]);
    EXPECT_EQ(Order(), "A*BC");
}

INSTANTIATE_TEST_SUITE_P(SilentScanner, ScanHang,
                         ::testing::Values(HangCase{"NoDataWithinTheBound", false},
                                           HangCase{"Cancelled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanningTest, StorePressedDuringAScanDoesNothingAndTheLatePagesStay) {
    TSelectPatient& w = Start();
    Prepare("A", 'A');
    WithDriverOptions([](ScannerOptionAccess& o) {
        Set(o, "read-delay", true);
        Set(o, "read-delay-duration", 20000);
    });
    w.Scan->AddPageBtn->click();
    ASSERT_TRUE(w.Scanning());
    w.Scan->Snpatient->click();
    w.SnpatientClick();
    EXPECT_FALSE(w.StoreJobRunning());
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning(); }, 60000));
    EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_[0]);
    ASSERT_NE(w.Job, nullptr);
    EXPECT_EQ(Order(), "*A");
}

TEST_F(ScanningTest, AScannerMissingFromTheSystemIsNamed) {
    TSelectPatient& w = Start();
    Prepare("A", 'A');
    w.DicomOptionsForm()->OSourceName->setText(QStringLiteral("test:7"));
    ASSERT_TRUE(Press(w.Scan->AddPageBtn));
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find("\"test:7\""), std::string::npos) << messages_[0];
    EXPECT_EQ(Order(), "A");
    EXPECT_TRUE(w.StatusText->text().isEmpty());
}

// ---- A back-end that hangs, deadlocks or dies ----

// Counts what the window does while a scan hangs: its timers run and it
// repaints.
struct Liveness {
    int ticks = 0;
    int paints = 0;
    QTimer timer;
    explicit Liveness(QWidget& window) {
        QObject::connect(&timer, &QTimer::timeout, [this, &window] {
            ++ticks;
            window.repaint();
            ++paints;
        });
        timer.start(20);
    }
};

// What every scan that ended badly leaves: the page unlocked, no busy
// status, and the next scan of the test scanner working.
void ExpectUnlockedAndScanningAgain(ScanningTest& t, TSelectPatient& w,
                                    const std::function<bool(QPushButton*)>& press) {
    TScanPage& scan = *w.Scan;
    EXPECT_TRUE(w.StatusText->text().isEmpty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(w.ScanCancelButton->isVisible());
    for (QPushButton* unlocked : {scan.Snpatient, scan.SScan, scan.AddPageBtn})
        EXPECT_TRUE(unlocked->isEnabled()) << unlocked->objectName().toStdString();
    w.DicomOptionsForm()->OSourceName->setText(QStringLiteral("test:0"));
    EXPECT_TRUE(press(scan.AddPageBtn));
}

TEST_F(ScanningTest, ABackEndThatDeadlocksOnCancelIsKilledAndTheStripStays) {
    const tbtest::FakeSane fake(gConfig.dir);
    TSelectPatient& w = Start();
    Prepare("ABC", 'B');
    w.DicomOptionsForm()->OSourceName->setText(QStringLiteral("tbfake:hang"));
    session_->SetNoDataTimeout(std::chrono::minutes(10));
    TScanPage& scan = *w.Scan;
    scan.AddPageBtn->click();
    ASSERT_TRUE(w.Scanning());
    ASSERT_TRUE(tbtest::WaitUntil([&] { return fake.Hung(); }, 20000));
    const qint64 program = session_->ProgramPid();
    ASSERT_GT(program, 0);
    EXPECT_EQ(w.StatusText->text(), "Busy Scanning");

    Liveness live(w);
    const auto start = std::chrono::steady_clock::now();
    w.ScanCancelButton->click();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning(); }, 10000));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The back-end had its two seconds to stop, and no more than that.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The window went on meanwhile.
    EXPECT_GE(live.ticks, 20);
    EXPECT_GE(live.paints, 20);
    EXPECT_EQ(Order(), "ABC");
    EXPECT_EQ(w.Job->Pages.SelectedIndex(), 1);
    // A cancel is the operator's own doing: no message.
    EXPECT_TRUE(messages_.empty());
    EXPECT_TRUE(tbtest::WaitUntil(
        [&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(program)); }, 10000));
    ExpectUnlockedAndScanningAgain(*this, w, [&](QPushButton* b) { return Press(b); });
    EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_[0]);
    EXPECT_EQ(Order(), "A*BC");
}

TEST_F(ScanningTest, AScannerProgramKilledInTheMiddleOfAPageLeavesTheStripWhole) {
    TSelectPatient& w = Start();
    Prepare("ABC", 'B');
    // The feeder's ten pages; the program dies once the first has arrived.
    w.DicomOptionsForm()->cbFeederEnabled->setChecked(true);
    qint64 killed = 0;
    QObject::connect(session_, &platform::ScannerSession::PageAcquired, [&] {
        if (!killed) {
            killed = session_->ProgramPid();
            ::kill(pid_t(killed), SIGKILL);
        }
    });
    ASSERT_TRUE(Press(w.Scan->AddPageBtn));
    ASSERT_GT(killed, 0);
    EXPECT_TRUE(MessageIs(kScanFailed));
    // The pages that came before the end stay, where the scan put them.
    const std::string order = Order();
    ASSERT_GE(order.size(), 4u);
    EXPECT_LT(order.size(), 13u);
    EXPECT_EQ(order, "A" + std::string(order.size() - 3, '*') + "BC");
    EXPECT_TRUE(tbtest::WaitUntil(
        [&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(killed)); }, 10000));
    messages_.clear();
    w.DicomOptionsForm()->cbFeederEnabled->setChecked(false);
    ExpectUnlockedAndScanningAgain(*this, w, [&](QPushButton* b) { return Press(b); });
    EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_[0]);
    EXPECT_EQ(order.size() + 1, Order().size());
}

// ---- Back-ends that misbehave as real drivers do ----

// A scan of "ABC" (B selected) from a device of the tests' own back-end.
struct FakeCase {
    const char* name;
    const char* device;
    bool rescan;
    bool cancelOnceThePageCame;
    bool nativeDriver; // the driver's dialog, the real one: the options are read
    std::chrono::milliseconds noData;
    std::string after;             // the strip at the end
    std::vector<std::string> told; // parts of the one message; none: no message
};

class ScanFake : public ScanningTest, public ::testing::WithParamInterface<FakeCase> {};

TEST_P(ScanFake, LeavesTheStripAsItShouldAndSaysWhy) {
    const FakeCase& c = GetParam();
    const tbtest::FakeSane fake(gConfig.dir);
    TSelectPatient& w = Start();
    Prepare("ABC", 'B');
    w.DicomOptionsForm()->OSourceName->setText(QString::fromLatin1(c.device));
    w.DicomOptionsForm()->RGSettingsSource->SetItemIndex(c.nativeDriver ? 0 : 1);
    session_->SetNoDataTimeout(c.noData);
    session_->SetCallTimeout(std::chrono::seconds(2));
    // No options dialog may open with nothing to show.
    int dialogs = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto* dialog =
                qobject_cast<platform::ScannerOptionsDialog*>(QApplication::activeModalWidget())) {
            ++dialogs;
            dialog->reject();
        }
    });
    watch.start(10);

    (c.rescan ? w.Scan->SScan : w.Scan->AddPageBtn)->click();
    if (c.cancelOnceThePageCame) {
        ASSERT_TRUE(w.Scanning());
        ASSERT_TRUE(tbtest::WaitUntil([&] { return Order().size() == 4; }, 20000));
        w.ScanCancelButton->click();
    }
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning(); }, 60000));

    EXPECT_EQ(Order(), c.after);
    if (c.after.size() == 3) {
        EXPECT_EQ(w.Job->Pages.SelectedIndex(), 1);
    }
    EXPECT_EQ(dialogs, 0);
    if (c.told.empty()) {
        EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_[0]);
    } else {
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_EQ(messages_[0].rfind(kScanFailed, 0), 0u) << messages_[0];
        for (const std::string& part : c.told)
            EXPECT_NE(messages_[0].find(part), std::string::npos) << messages_[0];
    }
    EXPECT_TRUE(w.StatusText->text().isEmpty());
    EXPECT_TRUE(w.Scan->AddPageBtn->isEnabled());
    // A device that does not answer costs one bound: it is not asked again,
    // and the device list is not asked for.
    if (std::string(c.device) == "tbfake:mute") {
        EXPECT_EQ(fake.Calls(), QStringList{QStringLiteral("open mute")});
    }
}

using namespace std::chrono_literals;

INSTANTIATE_TEST_SUITE_P(
    Misbehaving, ScanFake,
    ::testing::Values(
        // The page arrives at once and the device takes 3 s to cancel.
        FakeCase{"CancelledRescanWhoseCancelIsSlow",
                 "tbfake:slow-cancel",
                 true,
                 true,
                 false,
                 10s,
                 "ABC",
                 {}},
        FakeCase{
            "RescanWhoseCancelIsSlow", "tbfake:slow-cancel", true, false, false, 10s, "A*C", {}},
        // Reads that bring nothing do not keep the scan alive.
        FakeCase{"ReadsOfNothing",
                 "tbfake:zero-reads",
                 false,
                 false,
                 false,
                 1500ms,
                 "ABC",
                 {kScanFailed}},
        // Nor do bytes past the lines the page announced.
        FakeCase{"ReadsPastThePage",
                 "tbfake:overrun",
                 false,
                 false,
                 false,
                 1500ms,
                 "ABC",
                 {kScanFailed}},
        FakeCase{"PageCutShort",
                 "tbfake:short-page",
                 true,
                 false,
                 false,
                 10s,
                 "ABC",
                 {"Page 1 of the scan ended after 10 of the 64 lines the scanner announced"}},
        FakeCase{"ColourFrameLost",
                 "tbfake:lost-green",
                 false,
                 false,
                 false,
                 10s,
                 "ABC",
                 {"Page 1 of the scan came as the colour frames red, red;"}},
        FakeCase{"PageTooLong",
                 "tbfake:oversized",
                 false,
                 false,
                 false,
                 10s,
                 "ABC",
                 {"Page 1 of the scan has 78 x 78740 pixels", "at most 65535 rows"}},
        FakeCase{"PageThatNeverEnds",
                 "tbfake:endless",
                 false,
                 false,
                 false,
                 10s,
                 "ABC",
                 {"Page 1 of the scan grew past 78 x 65535 pixels"}},
        FakeCase{"OptionListTooLarge",
                 "tbfake:huge-options",
                 false,
                 false,
                 true,
                 10s,
                 "ABC",
                 {"The scanner's options cannot be shown", "option list is too large"}},
        FakeCase{"DeviceThatDoesNotAnswer",
                 "tbfake:mute",
                 false,
                 false,
                 false,
                 10s,
                 "ABC",
                 {kScanFailed}}),
    [](const auto& info) { return std::string(info.param.name); });

// "&Add page" is the Scan page's default button, and the focus is back on it
// after a scan: Enter on the page scans again.
TEST_F(ScanningTest, AfterAScanEnterOnThePageScansAgain) {
    TSelectPatient& w = Start();
    Prepare("", '-');
    w.activateWindow();
    QPushButton* add = w.Scan->AddPageBtn;
    EXPECT_TRUE(add->isDefault());
    ASSERT_TRUE(Press(add));
    ASSERT_EQ(Order(), "*");
    EXPECT_TRUE(add->hasFocus() || QApplication::focusWidget() == add)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                        : "no focus");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : add,
                            &enter);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning() && Order() == "**"; }, 60000));
    EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_[0]);
}

// Alt+A is "&Add page"'s alone, also with pages in the strip, where "Delete
// all" is enabled beside it: the keyboard user's Alt+A and the Space after it
// scan twice and delete nothing.
TEST_F(ScanningTest, AltAScansAndDeletesNothing) {
    TSelectPatient& w = Start();
    Prepare("AB", 'B');
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return QApplication::activeWindow() == &w; }, 5000));
    ASSERT_TRUE(w.Scan->SDeleteAll->isEnabled());
    QTest::keyClick(&w, Qt::Key_A, Qt::AltModifier);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning() && Order() == "A*B"; }, 60000))
        << Order();
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus, w.Scan->AddPageBtn) << focus->objectName().toStdString();
    QTest::keyClick(focus, Qt::Key_Space);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning() && Order() == "A**B"; }, 60000))
        << Order();
    EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_[0]);
}

// ---- The device list only when it is needed ----

struct ListingCase {
    const char* name;
    const char* configured; // the settings' scanner name
    bool listed;            // whether the device list was asked for
};

class ScanListing : public ScanningTest, public ::testing::WithParamInterface<ListingCase> {};

// Asking SANE for its device list probes every back-end of the machine, which
// takes seconds: a configured scanner is opened by its name instead.
TEST_P(ScanListing, AddPageAsksForTheDeviceListOnlyWithoutAConfiguredScanner) {
    const ListingCase& c = GetParam();
    TSelectPatient& w = Start();
    Prepare("A", 'A');
    w.DicomOptionsForm()->OSourceName->setText(QString::fromLatin1(c.configured));
    // Each device list leaves a mark; none is held.
    tbtest::BackendGate lists;
    lists.Release();
    session_->SetTestHold(lists.Hook("list"));
    ASSERT_TRUE(Press(w.Scan->AddPageBtn));
    EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_[0]);
    EXPECT_EQ(Order(), "*A");
    EXPECT_EQ(lists.Entered() > 0, c.listed) << lists.Entered();
}

INSTANTIATE_TEST_SUITE_P(Scan, ScanListing,
                         ::testing::Values(ListingCase{"Configured", "test:0", false},
                                           ListingCase{"NoneConfigured", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// "Busy Scanning" shows from the first word with the scanner on, and the
// window repaints while the scanner takes its time to answer.
TEST_F(ScanningTest, BusyScanningShowsWhileTheScannerIsSlowToOpen) {
    TSelectPatient& w = Start();
    Prepare("A", 'A');
    tbtest::BackendGate slow;
    session_->SetTestHold(slow.Hook("open"));
    int paintsWhileHeld = 0;
    std::vector<QString> statusWhileHeld;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // From the held call on, until the test lets it go.
        if (slow.Entered() == 0 || paintsWhileHeld >= 10)
            return;
        statusWhileHeld.push_back(w.StatusText->text());
        w.repaint();
        ++paintsWhileHeld;
        if (paintsWhileHeld == 10)
            slow.Release();
    });
    watch.start(20);
    ASSERT_TRUE(Press(w.Scan->AddPageBtn));
    watch.stop();
    EXPECT_EQ(paintsWhileHeld, 10);
    ASSERT_FALSE(statusWhileHeld.empty());
    for (const QString& text : statusWhileHeld)
        EXPECT_EQ(text.toStdString(), "Busy Scanning");
    EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_[0]);
    EXPECT_EQ(Order(), "*A");
    EXPECT_TRUE(w.StatusText->text().isEmpty());
}

} // namespace
