// The shared clipped-text check itself: it must catch each way a text gets
// cut, and pass a control whose room matches its text to the pixel.
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtTestSupport.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// SetUp runs before each test, so every test starts after tbtest::Application has been called with
// this suite's name.
class LayoutCheck : public ::testing::Test {
  protected:
    void SetUp() override { tbtest::Application("test_layout_check"); }
};

// A bare label, no frame or margin: its room is exactly its width.
QLabel* BareLabel(QWidget* parent, const QString& text, int width) {
    auto* label = new QLabel(text, parent);
    // The height is the font's line height plus 4, so only the width can be short. A label lower
    // than its font is reported for its height instead, as the first case of
    // CatchesEachWayATextIsCut shows.
    label->setGeometry(0, 0, width, label->fontMetrics().height() + 4);
    return label;
}

// The width Qt's own size hints give a text drawn literally.
int Advance(const QWidget& w, const QString& text) {
    // Flags of 0 leave out Qt::TextShowMnemonic, so an "&" is measured as a drawn character. That
    // is why callers pass the text as drawn, not the text the label is given.
    return w.fontMetrics().size(0, text).width();
}

TEST_F(LayoutCheck, LabelWidthToThePixelWithMnemonicsAsQtDrawsThem) {
    // text is what the label is given; drawn is what appears. For example, "&Name:" draws as
    // "Name:" with a buddy and as "&Name:" without one.
    struct Case {
        const char* name;
        QString text;
        QString drawn; // what Qt draws, so what must fit
        bool buddy;
    };
    const Case cases[] = {
        {"plain", "The document might not have been stored",
         "The document might not have been stored", false},
        {"buddy drops the mnemonic", "&Name:", "Name:", true},
        {"buddy draws && as &", "Tom && Jerry", "Tom & Jerry", true},
        {"no buddy draws the &", "&Name:", "&Name:", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        QLineEdit edit(&window);
        edit.setGeometry(0, 40, 50, 20);
        // Measured on the window, whose font the label inherits, so the label's own metrics give
        // the same width.
        const int needs = Advance(window, c.drawn);
        QLabel* fits = BareLabel(&window, c.text, needs);
        if (c.buddy)
            fits->setBuddy(&edit);
        // At exactly the measured width, the check must report nothing.
        EXPECT_NO_CLIPPED_TEXT(&window);
        // One pixel less must give exactly one report naming both widths. If needs is 37, the
        // report must contain "needs 37 px wide, has 36 px".
        fits->setFixedWidth(needs - 1);
        const auto clipped = tbtest::ClippedTexts(&window);
        ASSERT_EQ(clipped.size(), 1u);
        EXPECT_NE(clipped[0].find("needs " + std::to_string(needs) + " px wide, has " +
                                  std::to_string(needs - 1) + " px"),
                  std::string::npos)
            << clipped[0];
    }
}

TEST_F(LayoutCheck, CatchesEachWayATextIsCut) {
    struct Case {
        const char* name;
        std::function<void(QWidget&)> build;
        // Each case builds one control cut in one way inside a 400x300 window, and must produce
        // exactly one report.
        const char* expected; // part of the one reported line
    };
    const QString longText = QStringLiteral("The document might not have been stored or only "
                                            "partially!");
    const Case cases[] = {
        {"label too short for its font",
         [&](QWidget& w) {
             auto* l = new QLabel(QStringLiteral("Pages"), &w);
             l->setObjectName("short");
             // The width of 200 is ample, but the height is 3 px under one line, so only the
             // height is short.
             l->setGeometry(0, 0, 200, l->fontMetrics().height() - 3);
         },
         "short (QLabel): Pages (needs"},
        {"word-wrapped label without room for its lines",
         [&](QWidget& w) {
             auto* l = new QLabel(longText, &w);
             l->setObjectName("wrapped");
             l->setWordWrap(true);
             // A width of 120 makes the long text wrap onto several lines, while the height holds
             // barely one. The report therefore speaks of height ("px tall, has").
             l->setGeometry(0, 0, 120, l->fontMetrics().height() + 2);
         },
         "px tall, has"},
        {"label sticking out of its parent",
         [&](QWidget& w) {
             auto* panel = new QWidget(&w);
             panel->setGeometry(0, 0, 100, 40);
             auto* l = new QLabel(QStringLiteral("Patient name"), panel);
             l->setObjectName("outside");
             // The label starts at x 60 in a panel 100 wide, so only 40 of its 300 px are inside
             // the panel. Its own geometry would fit the text.
             l->setGeometry(60, 0, 300, 20);
         },
         "outside (QLabel): Patient name (needs"},
        {"push button narrower than its text",
         [&](QWidget& w) {
             // The expected report shows the text without "&", so a button's text is reported as
             // drawn.
             auto* b = new QPushButton(QStringLiteral("&Send all pages again"), &w);
             b->setObjectName("resend");
             b->setGeometry(0, 0, 60, 30);
         },
         "resend (QPushButton): Send all pages again (needs"},
        {"check box narrower than its text",
         [&](QWidget& w) {
             auto* b = new QCheckBox(QStringLiteral("Show the scanner's own dialog"), &w);
             b->setObjectName("ownDialog");
             b->setGeometry(0, 0, 90, 24);
         },
         "ownDialog (QCheckBox): Show the scanner's own dialog"},
        {"group box title wider than the box",
         [&](QWidget& w) {
             auto* g = new QGroupBox(QStringLiteral("Resolution and colour of the scan"), &w);
             g->setObjectName("group");
             g->setGeometry(0, 0, 80, 60);
         },
         "group (QGroupBox): Resolution and colour of the scan"},
        {"rich-text label",
         [&](QWidget& w) {
             auto* l = new QLabel(QStringLiteral("<b>Bold and rather long text</b>"), &w);
             l->setObjectName("rich");
             // The expected report shows the text without its tags.
             l->setGeometry(0, 0, 40, 30);
         },
         "rich (QLabel): Bold and rather long text (needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        // A window of 400x300 leaves every control whole from outside, so only the control's own
        // size can cut its text.
        window.resize(400, 300);
        c.build(window);
        const auto clipped = tbtest::ClippedTexts(&window);
        // Exactly one report, so the cut is neither missed nor reported again for a parent.
        ASSERT_EQ(clipped.size(), 1u) << ::testing::PrintToString(clipped);
        EXPECT_NE(clipped[0].find(c.expected), std::string::npos) << clipped[0];
    }
}

// The same texts as in CatchesEachWayATextIsCut, this time sized by layouts, must give no report.
TEST_F(LayoutCheck, SameControlsWithRoomPass) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* wrapped =
        new QLabel(QStringLiteral("The document might not have been stored or only partially!"));
    wrapped->setWordWrap(true);
    layout->addWidget(wrapped);
    layout->addWidget(new QPushButton(QStringLiteral("&Send all pages again")));
    layout->addWidget(new QCheckBox(QStringLiteral("Show the scanner's own dialog")));
    auto* group = new QGroupBox(QStringLiteral("Resolution and colour of the scan"));
    auto* inner = new QVBoxLayout(group);
    inner->addWidget(new QLabel(QStringLiteral("<b>Bold and rather long text</b>")));
    layout->addWidget(group);
    // Rows below a scroll area's view are reached by scrolling, not clipped.
    auto* scroll = new QScrollArea;
    auto* rows = new QWidget;
    auto* rowsLayout = new QVBoxLayout(rows);
    for (int i = 0; i < 30; ++i)
        rowsLayout->addWidget(new QLabel(QStringLiteral("Row %1 of the scrolled list").arg(i)));
    scroll->setWidget(rows);
    // The extra 40 px over the rows' width leaves horizontal room. The fixed height of 80 hides
    // most of the 30 rows, and those rows must not count as cut.
    scroll->setMinimumWidth(rows->sizeHint().width() + 40);
    scroll->setFixedHeight(80);
    layout->addWidget(scroll);
    window.adjustSize();
    EXPECT_NO_CLIPPED_TEXT(&window);
    // The test never shows the window. The check may show it to measure, but must hide it again.
    EXPECT_FALSE(window.isVisible()) << "the check hides a window it had to show";
}

TEST_F(LayoutCheck, HiddenPagesAreCheckedInTurnAndRestored) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* tabs = new QTabWidget;
    layout->addWidget(tabs);
    tabs->addTab(new QLabel(QStringLiteral("First page")), QStringLiteral("One"));
    auto* second = new QWidget;
    auto* cut = new QLabel(QStringLiteral("A label placed by hand, far too narrow"), second);
    cut->setObjectName("onSecondPage");
    cut->setGeometry(0, 0, 30, 20);
    tabs->addTab(second, QStringLiteral("Two"));
    auto* hidden = new QLabel(QStringLiteral("Hidden widgets draw nothing"), second);
    // At 10 px wide this label would be cut, but it is hidden and must never be reported.
    hidden->setGeometry(0, 30, 10, 20);
    hidden->hide();
    window.resize(300, 200);
    window.show();

    // ShownOnly checks only the current page, so the cut label on page "Two" goes unseen.
    EXPECT_TRUE(tbtest::ClippedTexts(&window, tbtest::Pages::ShownOnly).empty());
    // By default hidden tab pages are checked too, giving the one report from page "Two". The
    // hidden label still adds nothing.
    const auto clipped = tbtest::ClippedTexts(&window);
    ASSERT_EQ(clipped.size(), 1u) << ::testing::PrintToString(clipped);
    EXPECT_NE(clipped[0].find("onSecondPage"), std::string::npos);
    // Checking page "Two" must leave the first page current again.
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_TRUE(window.isVisible()) << "a window shown by the caller stays shown";

    // NoClippedText gives a result that tests false and carries a message naming the cut control.
    const auto result = tbtest::NoClippedText(&window);
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("onSecondPage"), std::string::npos);
}

} // namespace
