// The about box: its name and version line, the line without a version, and
// that a closed box is released.
#include "app/AboutDialog.h"
#include "dicom/DicomTypes.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace {

class AboutBoxTest : public ::testing::Test {
  protected:
    void SetUp() override { tbtest::Application("test_about_box"); }
};

// Deleting later happens only from an event loop or when asked for.
bool ReleasedSoon(const QPointer<TAboutBox>& box) {
    // Polls for up to 5000 ms, and each poll delivers any pending deferred deletions first. A box
    // released with deleteLater is therefore seen as gone even when no event loop runs. The
    // QPointer turns null as soon as the box is destroyed.
    return tbtest::WaitUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return box.isNull();
        },
        5000);
}

// "3.0.0.1" gives "3.0.0 buildnumber: 1".
QString ExpectedVersionLine() {
    // The version is split at its dots, and any missing part reads as "0". So "3.0" gives "Version
    // 3.0.0 buildnumber: 0". Parts after the fourth are ignored.
    const QStringList parts = QStringLiteral(TALLOWBROOK_TEST_VERSION).split('.');
    return QStringLiteral("Version %1.%2.%3 buildnumber: %4")
        .arg(parts.value(0, "0"), parts.value(1, "0"), parts.value(2, "0"), parts.value(3, "0"));
}

TEST_F(AboutBoxTest, ShowsNameVersionAndPictureOfTheRunningProgram) {
    QWidget owner;
    // A known owner size gives a fixed frame to check the box's centring against.
    owner.resize(820, 681);
    owner.show();
    // The box is a child of the stack-held owner, so the owner destroys it at the end of the test
    // if it still exists.
    auto* box = new TAboutBox(&owner);
    box->show();
    EXPECT_EQ(box->windowTitle(), "About");
    EXPECT_EQ(box->Label1->text(), "Tallowbrook");
    EXPECT_EQ(box->Label2->text(), ExpectedVersionLine());
    EXPECT_EQ(box->Button1->text(), "Ok");
    ASSERT_FALSE(box->ProgramIcon->pixmap().isNull());
    EXPECT_EQ(box->ProgramIcon->pixmap().size(), QSize(150, 77));
    // On top, not modal, centred on its owner.
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(box->isModal());
    // Equal minimum and maximum sizes mean the user cannot resize the box.
    EXPECT_EQ(box->minimumSize(), box->maximumSize()) << "a fixed dialog border";
    EXPECT_GE(box->width(), 298);
    EXPECT_GE(box->height(), 279);
    // The two frame centres may differ by at most 4 pixels, counted as Manhattan distance.
    EXPECT_LE((box->frameGeometry().center() - owner.frameGeometry().center()).manhattanLength(),
              4);
    EXPECT_NO_CLIPPED_TEXT(box);
    box->close();
}

TEST_F(AboutBoxTest, ProgramWithoutVersionShowsVersionAlone) {
    QWidget owner;
    // A program path is passed whose version cannot be read. The line then keeps the word and its
    // trailing space, and nothing more.
    auto* box = new TAboutBox(&owner, QStringLiteral("/bin/sh"));
    box->show();
    EXPECT_EQ(box->Label2->text(), "Version ");
    EXPECT_EQ(box->Label1->text(), "Tallowbrook");
    box->close();
}

TEST_F(AboutBoxTest, OkClosesAndReleasesEveryBox) {
    QWidget owner;
    owner.show();
    // Two boxes are open at once. The QPointers show the moment each one is deleted.
    QPointer<TAboutBox> first = new TAboutBox(&owner);
    QPointer<TAboutBox> second = new TAboutBox(&owner);
    first->show();
    second->show();
    EXPECT_TRUE(owner.isEnabled()); // the owner stays usable while they are open
    // Ok must close and release only the first box; the second stays open and visible.
    first->Button1->click();
    EXPECT_TRUE(ReleasedSoon(first));
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->isVisible());
    // Closing by close() rather than Ok must release the box too.
    second->close();
    EXPECT_TRUE(ReleasedSoon(second));
}

} // namespace
