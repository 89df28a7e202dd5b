// Every window whole on a 1024x768 screen, under its title bar and beside a
// desktop panel: no larger than the room as it opens and at its smallest,
// where no text is clipped and no button pushed out. Set TALLOWBROOK_GRAB_DIR
// to look at each window as it opens and at its smallest.
#include "app/DestinationGrid.h"
#include "tests/support/EveryWindow.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

namespace {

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
    tbtest::WindowSurroundings surroundings_;
};

TEST_F(SmallScreen, EveryWindowFitsAtItsSmallestAndAsItOpens) {
    const tbtest::EveryWindow windows;
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size(), QSize(1024, 768));
    }
    QWidget owner;
    owner.resize(820, 681);
    owner.show();
    for (const tbtest::WindowCase& c : windows.cases) {
        SCOPED_TRACE(c.name);
        const qsizetype at = &c - windows.cases.data();
        std::unique_ptr<QWidget> window = c.make(&owner);
        EXPECT_FITS_SMALL_SCREEN(window.get());
        tbtest::GrabIfAsked(window.get(), QStringLiteral("fits-%1").arg(at));
        const QSize opened = window->size();
        window->resize(1, 1);
        tbtest::GrabIfAsked(window.get(), QStringLiteral("fits-%1-smallest").arg(at));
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
