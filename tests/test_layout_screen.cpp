// Every window whole on a 1024x768 screen, under its title bar and beside a
// desktop panel: no larger than the room as it opens and at its smallest,
// where no text is clipped and no button pushed out. Set TALLOWBROOK_GRAB_DIR
// to look at each window as it opens and at its smallest.
#include "app/AboutDialog.h"
#include "app/CloseForm.h"
#include "app/DestinationGrid.h"
#include "app/DicomOptionsForm.h"
#include "app/OpenImageDialog.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "dicom/SendPageErrorForm.h"
#include "platform/ScannerOptionsDialog.h"
#include "platform/ScannerSourceDialog.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A scanner whose options are only read.
class ListedOptions : public platform::ScannerOptionAccess {
  public:
    std::vector<platform::ScannerOption> ReadOptions() override { return options; }
    platform::OptionWriteResult WriteOption(const QByteArray&, const QVariant&) override {
        return {};
    }
    std::vector<platform::ScannerOption> options;
};

class SmallScreen : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The main window starts a scanner session: it must find no device.
        static tbtest::NoScannerConfig scanner;
        UseSmallScreen();
        tbtest::Application("test_layout_screen");
    }

    // Offscreen, the screen is 1024x768, so that windows that fit themselves
    // to the screen do so to this one. On a real display (Xvfb at 1024x768)
    // the display's screen counts.
    static void UseSmallScreen() {
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        if (!platform.isEmpty() && platform != "offscreen")
            return;
        static tbtest::TempDir dir;
        std::ofstream(dir.File("screen.json"))
            << R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1024, "height": 768,)"
            << R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
        qputenv("QT_QPA_PLATFORM",
                "offscreen:configfile=" + QByteArray::fromStdString(dir.File("screen.json")));
    }
    void SetUp() override {
        SetSettingsApplicationFolder(QString::fromStdString(dir_.Path()));
        TSelectPatient::SetMessageHook([](const QString&) {});
        TDicomOptions::SetMessageHook([](const QString&) {});
    }
    void TearDown() override {
        TSelectPatient::SetMessageHook({});
        TDicomOptions::SetMessageHook({});
        SetSettingsApplicationFolder({});
    }
    tbtest::TempDir dir_;
};

TEST_F(SmallScreen, EveryWindowFitsAtItsSmallestAndAsItOpens) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QWidget>(QWidget* owner)> make;
    };
    const QString longError =
        QStringLiteral("The document might not have been stored or only partially! ").repeated(12);
    // Scanners and options by the dozen: the lists scroll, the dialogs stay.
    std::vector<platform::ScannerSource> sources;
    ListedOptions device;
    for (int i = 0; i < 40; ++i) {
        sources.push_back({QStringLiteral("test:%1").arg(i), QStringLiteral("Noname"),
                           QStringLiteral("frontend-tester"), QStringLiteral("virtual device")});
        device.options.push_back({.name = "option-" + QByteArray::number(i),
                                  .title = QStringLiteral("Option %1").arg(i),
                                  .type = platform::ScannerOption::Type::Int,
                                  .value = i});
    }
    const Case cases[] = {
        {"main window", [](QWidget*) { return std::make_unique<TSelectPatient>(); }},
        {"settings dialog",
         [](QWidget*) {
             auto d = std::make_unique<TDicomOptions>(nullptr);
             d->InitializeForm();
             return d;
         }},
        {"about box", [](QWidget* owner) { return std::make_unique<TAboutBox>(owner); }},
        {"progress dialog",
         [](QWidget*) {
             auto d = std::make_unique<TEmptyQueueForm>();
             d->ProgressBar1->setRange(0, 12);
             d->ProgressBar1->setValue(5);
             return d;
         }},
        {"send-error dialog",
         [&](QWidget*) {
             auto d = std::make_unique<TSendPageError>();
             d->ErrorMemo->appendPlainText(QStringLiteral("Host: pacs.example"));
             d->ErrorLabel->setText(longError);
             return d;
         }},
        {"open dialog",
         [](QWidget* owner) { return std::make_unique<TOpenImageDialog>(owner, QStringList{}); }},
        {"scanner choice",
         [&](QWidget* owner) {
             return std::make_unique<platform::ScannerSourceDialog>(owner, sources,
                                                                    QStringLiteral("test:3"));
         }},
        {"scanner options",
         [&](QWidget* owner) {
             return std::make_unique<platform::ScannerOptionsDialog>(owner, device);
         }},
    };
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size(), QSize(1024, 768));
    }
    QWidget owner;
    owner.resize(820, 681);
    owner.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> window = c.make(&owner);
        EXPECT_FITS_SMALL_SCREEN(window.get());
        tbtest::GrabIfAsked(window.get(), QStringLiteral("fits-%1").arg(&c - cases));
        const QSize opened = window->size();
        window->resize(1, 1);
        tbtest::GrabIfAsked(window.get(), QStringLiteral("fits-%1-smallest").arg(&c - cases));
        window->resize(opened);
        window->close();
    }
}

// At its smallest the settings dialog keeps "Ok" and "Cancel" in sight; Tab
// walks each page to its last field, which scrolls into view, and no page is
// wider than the dialog.
TEST_F(SmallScreen, SettingsPagesScrollWhileTheButtonsStay) {
    TDicomOptions dialog(nullptr);
    dialog.InitializeForm();
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    dialog.resize(1, 1);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return dialog.height() <= 400; }, 5000));
    for (QPushButton* button : {dialog.DOBSave, dialog.DOBClose}) {
        const QRect inDialog(button->mapTo(&dialog, QPoint()), button->size());
        EXPECT_TRUE(dialog.rect().contains(inDialog)) << button->text().toStdString();
    }
    struct Case {
        QWidget* page;
        QWidget* first;
        QWidget* last;
    };
    const Case cases[] = {{dialog.TabSheet1, dialog.LEDescription, dialog.DOCBUseMWLModality},
                          {dialog.TabSheet2, dialog.LBDefaultStudyDescription, dialog.DOCBAllCaps},
                          {dialog.tsScanner, dialog.SelectSourceButton, dialog.cbDuplex}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page->objectName().toStdString());
        dialog.PageControl1->setCurrentWidget(c.page);
        auto* scroll = qobject_cast<QScrollArea*>(c.page);
        ASSERT_TRUE(scroll) << "the page scrolls";
        ASSERT_TRUE(
            tbtest::WaitUntil([&] { return scroll->verticalScrollBar()->isVisible(); }, 5000))
            << "the page is higher than the dialog at its smallest";
        EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
        c.first->setFocus();
        for (int i = 0; i < 40 && QApplication::focusWidget() != c.last; ++i) {
            QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QApplication::sendEvent(QApplication::focusWidget(), &tab);
        }
        ASSERT_EQ(QApplication::focusWidget(), c.last);
        const QRect shown(c.last->mapTo(scroll->viewport(), QPoint()), c.last->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
            << "at " << shown.y() << ", the view " << scroll->viewport()->height() << " high";
    }
}

// The check itself: a window that cannot get below the room, or whose
// buttons its smallest size pushes out, fails it.
TEST_F(SmallScreen, TheCheckCatchesAWindowTooLargeOrCutAtItsSmallest) {
    QWidget tall;
    tall.setMinimumSize(600, 777);
    EXPECT_FALSE(tbtest::FitsSmallScreen(&tall));

    QWidget wide;
    wide.resize(1100, 500);
    wide.setMinimumSize(300, 300);
    EXPECT_FALSE(tbtest::FitsSmallScreen(&wide)) << "opens wider than the room";

    // Buttons placed by hand, with nothing to keep the window from shrinking
    // over them.
    QWidget cut;
    cut.resize(400, 300);
    auto* ok = new QPushButton(QStringLiteral("Ok"), &cut);
    ok->setGeometry(300, 250, 80, 30);
    EXPECT_FALSE(tbtest::FitsSmallScreen(&cut));

    // The same buttons in a layout: the window keeps them whole.
    QWidget kept;
    auto* layout = new QVBoxLayout(&kept);
    layout->addWidget(new QPushButton(QStringLiteral("Ok")));
    layout->addWidget(new QPushButton(QStringLiteral("Cancel")));
    EXPECT_TRUE(tbtest::FitsSmallScreen(&kept));
    EXPECT_FALSE(kept.isVisible()) << "hidden again, as it was";
}

} // namespace
