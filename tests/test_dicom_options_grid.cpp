// The settings dialog as the operator meets it: the destination grid shows
// five destinations, a row marked unreachable stays readable when selected,
// "Verify" leaves the focus off the edits, and "Cancel" brings back the
// scanner source with the switches its abilities allow.
#include "app/DestinationGrid.h"
#include "app/DicomOptionsForm.h"
#include "app/SettingsKeys.h"
#include "platform/IsolatedScannerSession.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>

#include <cstdlib>
#include <fstream>

namespace {

// Two SANE test devices at namespace scope, so they exist before any test runs; the cancel test
// selects them as test:0 and test:1.
const tbtest::SaneTestDevices gDevices(2);

class DialogTest : public ::testing::Test {
  protected:
    // Each test gets its own temporary settings folder, so saving writes nothing outside it.
    void SetUp() override {
        tbtest::Application("test_dicom_options_grid");
        SetSettingsApplicationFolder(QString::fromStdString(dir.Path()));
        // The message hook is static; it is silenced here, and a test that wants the messages
        // installs its own.
        TDicomOptions::SetMessageHook([](const QString&) {});
    }
    void TearDown() override {
        // Clears the static hook before the test's locals go away, since the cancel test installs
        // one that captures a local list by reference.
        TDicomOptions::SetMessageHook({});
        SetSettingsApplicationFolder(QString());
    }
    // Constructs the dialog with an optional scanner session, which is null by default, and runs
    // InitializeForm before show so the widgets hold their loaded values when they first appear.
    std::unique_ptr<TDicomOptions> Make(platform::ScannerSession* scanner = nullptr) {
        auto dialog = std::make_unique<TDicomOptions>(scanner);
        dialog->InitializeForm();
        dialog->show();
        return dialog;
    }
    tbtest::TempDir dir;
};

TEST_F(DialogTest, TheGridShowsFiveDestinationsWithoutScrollingAtTheSmallestSize) {
    auto d = Make();
    // The row count includes one row that the model does not report. With five rows shown,
    // SetRowCount(6) leaves five model rows, and the last one is row 4.
    d->StringGrid1->SetRowCount(1 + TDicomOptions::kGridRowsShown);
    d->resize(d->minimumSizeHint());
    // Lets the resize and layout take effect before row positions are measured.
    QCoreApplication::processEvents();
    TStringGrid* grid = d->StringGrid1;
    ASSERT_EQ(grid->model()->rowCount(), TDicomOptions::kGridRowsShown);
    const int last = TDicomOptions::kGridRowsShown - 1;
    EXPECT_LE(grid->rowViewportPosition(last) + grid->rowHeight(last), grid->viewport()->height())
        << "viewport " << grid->viewport()->height() << ", row height " << grid->rowHeight(0);
    // A scroll bar maximum of zero means there is nothing to scroll.
    EXPECT_EQ(grid->verticalScrollBar()->maximum(), 0);
}

// The fraction of a row's pixels near a colour.
int PixelsNear(const QImage& image, const QRect& rect, QColor colour) {
    // Counts matches rather than returning a fraction. A pixel matches when each channel differs
    // by less than 30: (230,10,10) matches pure red (25, 10, 10), while (220,0,0) does not (35).
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) < 30 &&
                std::abs(c.green() - colour.green()) < 30 &&
                std::abs(c.blue() - colour.blue()) < 30)
                ++n;
        }
    return n;
}

TEST_F(DialogTest, VerifyMarksRowsRedReadableWhenSelectedAndKeepsTheFocusOffTheEdits) {
    auto d = Make();
    QApplication::setActiveWindow(d.get());
    // A short timeout so checking the unanswered destinations ends soon.
    d->LETimeout->setText(QStringLiteral("2"));
    d->StringGrid1->SetRowCount(3);
    for (int row : {1, 2}) {
        // Selecting a grid row makes the edits below write into that destination.
        d->StringGrid1->SetRow(row);
        d->LEDescription->setText(QStringLiteral("closed %1").arg(row));
        d->LEHostname->setText(QStringLiteral("127.0.0.1"));
        // The test expects nothing to answer on this port, so both rows end up off line.
        d->LEPort->setText(QString::number(tbtest::FreeLoopbackPort()));
        d->LEAET->setText(QStringLiteral("PACS"));
    }
    bool finished = false;
    QObject::connect(d.get(), &TDicomOptions::VerifyFinished, [&] { finished = true; });
    // Focus starts on the button so that its loss during the verify is what gets checked.
    d->BVerifyDestination->setFocus();
    ASSERT_TRUE(d->BVerifyDestination->hasFocus());
    d->BVerifyDestination->click();
    // The button stays disabled while the check runs in the background.
    EXPECT_FALSE(d->BVerifyDestination->isEnabled());
    EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr)
        << "the next keys would change a destination";
    // Waits up to 30000 ms for the VerifyFinished signal.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return finished; }, 30000));
    EXPECT_EQ(d->OffLineDestinations(), (std::set<int>{1, 2}));
    EXPECT_TRUE(d->BVerifyDestination->hasFocus()) << "the focus comes back";

    // Row 2 selected, row 1 not: both marked.
    d->StringGrid1->SetRow(2);
    QCoreApplication::processEvents();
    TStringGrid* grid = d->StringGrid1;
    // Grabs the painted viewport so colours are read as drawn.
    const QImage image = grid->viewport()->grab().toImage();
    const auto rowRect = [&](int modelRow) {
        return QRect(0, grid->rowViewportPosition(modelRow), grid->viewport()->width(),
                     grid->rowHeight(modelRow))
            .intersected(image.rect());
    };
    const QColor red(255, 0, 0);
    EXPECT_GT(PixelsNear(image, rowRect(0), red), 10) << "an unselected marked row is red";
    EXPECT_EQ(PixelsNear(image, rowRect(1), red), 0) << "no dark red on the selection";
    EXPECT_GT(PixelsNear(image, rowRect(1), TDicomOptions::SelectedOffLineColor()), 10);
}

TEST_F(DialogTest, CancelBringsBackTheSourceAndTheSwitchesItAllows) {
    platform::IsolatedScannerSession session;
    QString choice;
    // Stands in for the source picker by returning whatever `choice` holds at the time of the
    // click.
    session.SetSourceDialog([&](QWidget*, const std::vector<platform::ScannerSource>&,
                                const QString&) { return choice; });
    // Saved with the flatbed source: auto-feed not allowed.
    auto d = Make(&session);
    d->StringGrid1->SetRowCount(2);
    d->StringGrid1->SetRow(1);
    d->LEDescription->setText(QStringLiteral("Archive"));
    // The device's source is set before the button click, because the dialog reads the abilities
    // at selection time.
    ASSERT_TRUE(session.SelectSourceByName(QStringLiteral("test:0")));
    ASSERT_TRUE(session.Options().WriteOption("source", QStringLiteral("Flatbed")).ok);
    choice = QStringLiteral("test:0");
    d->SelectSourceButton->click();
    QStringList messages;
    TDicomOptions::SetMessageHook([&](const QString& text) { messages << text; });
    // Saves test:0 with the flatbed, so auto-feed is off in the stored state.
    d->DOBSave->click();
    ASSERT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    ASSERT_EQ(d->OSourceName->text(), "test:0");
    ASSERT_FALSE(d->cbAutoFeed->isEnabled());

    // Shown again, another source with its feeder on is chosen, then
    // discarded.
    d->show();
    ASSERT_TRUE(session.SelectSourceByName(QStringLiteral("test:1")));
    ASSERT_TRUE(
        session.Options().WriteOption("source", QStringLiteral("Automatic Document Feeder")).ok);
    choice = QStringLiteral("test:1");
    d->SelectSourceButton->click();
    ASSERT_EQ(d->OSourceName->text(), "test:1");
    ASSERT_TRUE(d->cbAutoFeed->isEnabled());
    // Closing discards the unsaved choice, putting back both the dialog's source and the session's
    // selection.
    d->DOBClose->click();
    EXPECT_EQ(d->OSourceName->text(), "test:0");
    EXPECT_EQ(session.SelectedSourceName(), "test:0");
    EXPECT_FALSE(d->cbAutoFeed->isEnabled()) << "the discarded source's feeder";
    EXPECT_FALSE(d->cbDuplex->isEnabled());
}

} // namespace
