// Readable windows on this machine: a font for every script the character
// sets decode, and no text clipped in the dialogs that exist outside the main
// window. Set TALLOWBROOK_GRAB_DIR to look at the dialogs as pictures.
#include "dicom/SendPageErrorForm.h"
#include "platform/ScannerOptionsDialog.h"
#include "platform/ScannerSourceDialog.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtTestSupport.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace {

class Layout : public ::testing::Test {
  protected:
    // Each test first gets the shared application from tbtest::Application, which the widgets
    // need.
    void SetUp() override { tbtest::Application("test_layout"); }
};

// Names as a worklist brings them, one per writing system.
TEST_F(Layout, EveryWritingSystemOfPatientNamesHasAFont) {
    struct Case {
        QFontDatabase::WritingSystem system;
        const char* name;
        QString sample;
    };
    const Case cases[] = {
        {QFontDatabase::Japanese, "Japanese", QStringLiteral("山田^太郎=やまだ^たろう=ヤマダ")},
        {QFontDatabase::Korean, "Korean", QStringLiteral("홍^길동=洪^吉洞")},
        {QFontDatabase::SimplifiedChinese, "Simplified Chinese", QStringLiteral("王^小明=张伟")},
        {QFontDatabase::Thai, "Thai", QStringLiteral("สมชาย^ใจดี")},
        {QFontDatabase::Greek, "Greek", QStringLiteral("Παπαδόπουλος^Γιώργος")},
        {QFontDatabase::Cyrillic, "Cyrillic", QStringLiteral("Иванов^Пётр")},
    };
    // The writing systems that the installed fonts cover.
    const QList<QFontDatabase::WritingSystem> systems = QFontDatabase::writingSystems();
    QStringList all;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        all << c.sample;
        EXPECT_TRUE(systems.contains(c.system));
        // What the issue was about: the application's font, with Qt's
        // fallback, draws every character with a real glyph, not the empty
        // box (glyph 0).
        QTextLayout layout(c.sample, QApplication::font());
        // Shaped as a single line with no width limit, so glyphRuns covers every character of the
        // sample.
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        int glyphs = 0;
        bool drawn = true;
        // With fallback the runs can come from several fonts; glyphs from all of them are counted.
        for (const QGlyphRun& run : layout.glyphRuns())
            for (const quint32 glyph : run.glyphIndexes()) {
                ++glyphs;
                drawn = drawn && glyph != 0;
            }
        // At least one glyph is required, so that an empty layout cannot pass the drawn check
        // without drawing anything.
        EXPECT_GT(glyphs, 0);
        EXPECT_TRUE(drawn) << "empty boxes in " << c.sample.toStdString();
    }
    // All samples are placed in one label, and it is only grabbed when the environment asks for
    // it.
    QLabel names(all.join(QLatin1Char('\n')));
    tbtest::GrabIfAsked(&names, QStringLiteral("patient-names"));
}

TEST_F(Layout, SendErrorDialogGrowsForItsTexts) {
    const QString real =
        QStringLiteral("The document might not have been stored or only partially!");
    struct Case {
        const char* name;
        QString text;
    };
    // The cases range from the design's own text to twelve repeats, which is wider than a screen.
    const Case cases[] = {
        {"the real text", real},
        {"the design text", QStringLiteral("The document might not be stored or only partially.")},
        {"a text wider than the design", real + QLatin1Char(' ') + real},
        {"a text wider than the screen", (real + QLatin1Char(' ')).repeated(12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSendPageError dialog;
        // A line in the memo, so the memo is not empty while the layout is checked.
        dialog.ErrorMemo->appendPlainText(QStringLiteral("Host: pacs.example"));
        dialog.ErrorLabel->setText(c.text);
        // Checked once before showing, then again after show().
        EXPECT_NO_CLIPPED_TEXT(&dialog);

        // Shown again, it fits again.
        dialog.show();
        EXPECT_NO_CLIPPED_TEXT(&dialog);
        // Grown, never shrunk, and still in the design's order: memo, label,
        // button, each centred and none overlapping the next.
        EXPECT_GE(dialog.width(), 485);
        EXPECT_GE(dialog.height(), 238);
        // The memo keeps an 8 px margin at the left, top and right, hence the width minus 16.
        EXPECT_EQ(dialog.ErrorMemo->geometry().topLeft(), QPoint(8, 8));
        EXPECT_EQ(dialog.ErrorMemo->width(), dialog.width() - 16);
        EXPECT_LT(dialog.ErrorMemo->geometry().bottom(), dialog.ErrorLabel->geometry().top());
        EXPECT_LT(dialog.ErrorLabel->geometry().bottom(), dialog.CloseButton->geometry().top());
        EXPECT_LE(dialog.CloseButton->geometry().bottom(), dialog.height());
        for (const QWidget* w :
             {static_cast<QWidget*>(dialog.ErrorLabel), static_cast<QWidget*>(dialog.CloseButton)})
            EXPECT_NEAR(w->geometry().center().x(), dialog.width() / 2, 1);
        // screen() can be null, and then the width bound is skipped.
        if (const QScreen* screen = dialog.screen()) {
            EXPECT_LE(dialog.width(), screen->availableGeometry().width());
        }
        // &c - cases is the case's index, which gives each grab its own name.
        tbtest::GrabIfAsked(&dialog, QStringLiteral("send-error-%1").arg(&c - cases));
        dialog.hide();
    }
}

TEST_F(Layout, SendErrorDialogKeepsTheDesignWhereTheFontFits) {
    // A short text in the design's own room, and "Close" fits the design's
    // button in this machine's font: nothing moves.
    TSendPageError dialog;
    dialog.ErrorLabel->setText(QStringLiteral("Failed."));
    dialog.show();
    // The exact design geometry is kept when the text and "Close" fit.
    EXPECT_EQ(dialog.size(), QSize(485, 238));
    EXPECT_EQ(dialog.ErrorMemo->geometry(), QRect(8, 8, 469, 137));
    EXPECT_EQ(dialog.ErrorLabel->geometry(), QRect(75, 165, 334, 16));
    EXPECT_EQ(dialog.CloseButton->geometry(), QRect(205, 205, 75, 25));
}

TEST_F(Layout, ScannerSourceDialogShowsEveryText) {
    // Three sources, one with a long device string; the last one's name is passed as the
    // preselected source.
    const std::vector<platform::ScannerSource> sources = {
        {"epson2:libusb:001:004", "Epson", "GT-S55", "sheetfed scanner"},
        {"hpaio:/usb/Officejet_Pro_8600_Plus?serial=CN2BPBJ0ZT05X6", "Hewlett-Packard",
         "Officejet Pro 8600 Plus", "all-in-one"},
        {"test:0", "Noname", "frontend-tester", "virtual device"}};
    platform::ScannerSourceDialog dialog(nullptr, sources, QStringLiteral("test:0"));
    EXPECT_NO_CLIPPED_TEXT(&dialog);
    // The list's entries are whole, not cut at the view's edge.
    dialog.show();
    auto* list = dialog.findChild<QListWidget*>();
    ASSERT_TRUE(list);
    // For each row, the item's left edge plus its size hint must fit inside the viewport, so no
    // entry is cut.
    for (int row = 0; row < list->count(); ++row)
        EXPECT_LE(list->visualItemRect(list->item(row)).left() +
                      list->sizeHintForIndex(list->model()->index(row, 0)).width(),
                  list->viewport()->width())
            << list->item(row)->text().toStdString();
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    tbtest::GrabIfAsked(&dialog, QStringLiteral("scanner-source"));
}

// Options with the titles and texts SANE's test device gives, long ones
// included.
class TestDeviceOptions : public platform::ScannerOptionAccess {
  public:
    // Returns a copy of options on every read.
    std::vector<platform::ScannerOption> ReadOptions() override { return options; }
    // Every write fails with an error longer than a screen line, so the dialog must show it
    // without widening past the screen.
    platform::OptionWriteResult WriteOption(const QByteArray&, const QVariant&) override {
        platform::OptionWriteResult result;
        result.ok = false;
        // Wider than the screen on one line.
        result.error = QStringLiteral("The device refused the value: Invalid argument. Check that "
                                      "the scanner is connected and switched on, that its cover "
                                      "is closed and its feeder holds paper, then try again.");
        return result;
    }
    std::vector<platform::ScannerOption> options;
};

TEST_F(Layout, ScannerOptionsDialogShowsEveryTextWithoutSidewaysScrolling) {
    using Type = platform::ScannerOption::Type;
    using Constraint = platform::ScannerOption::Constraint;
    TestDeviceOptions device;
    // Entries with only a title stand for groups, as the long one's text says. The rest mix types,
    // units, ranges and long list strings.
    device.options = {
        {.title = "Scan Mode"},
        {.name = "mode",
         .title = "Scan mode",
         .type = Type::String,
         .constraint = Constraint::StringList,
         .strings = {"Gray", "Color"},
         .value = "Gray"},
        {.name = "hand-scanner",
         .title = "Hand-scanner simulation",
         .type = Type::Bool,
         .value = false},
        {.name = "three-pass-order",
         .title = "Set the order of frames",
         .type = Type::String,
         .value = "RGB"},
        {.title = "Special Options and a group title longer than any of its rows"},
        {.name = "read-return-value",
         .title = "Read-return-value",
         .type = Type::String,
         .constraint = Constraint::StringList,
         .strings = {"Default", "SANE_STATUS_UNSUPPORTED", "SANE_STATUS_ACCESS_DENIED"},
         .value = "Default"},
        {.name = "read-delay-duration",
         .title = "Read-delay-duration",
         .type = Type::Int,
         .unit = "us",
         .constraint = Constraint::Range,
         .minimum = 1000,
         .maximum = 200000,
         .value = 1000},
        {.name = "bool-soft-select-soft-detect-emulated",
         .title = "(5/6) Bool soft select soft detect emulated",
         .type = Type::Bool,
         .value = true},
        {.name = "print-options", .title = "Print options", .type = Type::Button},
        {.title = "Geometry"},
        {.name = "tl-x", .title = "Top-left x", .type = Type::Fixed, .value = 0.0},
    };
    platform::ScannerOptionsDialog dialog(nullptr, device);
    // A refused value leaves the device's long error under the options.
    auto* print = dialog.findChild<QPushButton*>(QStringLiteral("print-options"));
    ASSERT_TRUE(print);
    // Clicking writes the button option, and the device refuses it.
    print->click();
    // The error label appears later, so the test waits up to 5000 ms for it.
    ASSERT_TRUE(tbtest::WaitUntil(
        [&] {
            const auto labels = dialog.findChildren<QLabel*>();
            return std::any_of(labels.begin(), labels.end(), [](const QLabel* l) {
                return l->text().startsWith(QStringLiteral("The device refused"));
            });
        },
        5000));

    EXPECT_NO_CLIPPED_TEXT(&dialog);
    dialog.show();
    auto* scroll = dialog.findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    // The predicate is never true: this is a plain 50 ms wait that lets queued events run.
    tbtest::WaitUntil([] { return false; }, 50); // queued rebuilds and layouts
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible())
        << "the options are " << scroll->widget()->minimumSizeHint().width()
        << " px wide, the view " << scroll->viewport()->width() << " px";
    if (const QScreen* screen = dialog.screen()) {
        // frameGeometry includes the window frame, so the whole window must fit the screen.
        EXPECT_LE(dialog.frameGeometry().width(), screen->availableGeometry().width());
    }
    tbtest::GrabIfAsked(&dialog, QStringLiteral("scanner-options"));
}

} // namespace
