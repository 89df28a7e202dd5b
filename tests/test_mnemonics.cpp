// Alt and a letter reach one control in every window: no two of the controls
// a window offers at once (buttons, check boxes, labels with a buddy, group
// boxes, tabs, the titles of its menu bar) share a mnemonic, nor do two
// items of one menu. Where two share one, Qt only moves the focus between
// them, and the next Space presses whichever it landed on.
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "tests/support/EveryWindow.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Mnemonic {
    QKeySequence key; // Alt and the letter
    QString text;     // the text that carries it, as written
};

void AddMnemonic(std::vector<Mnemonic>& found, const QString& text) {
    // As Qt reads it: "&&" is a literal ampersand.
    const QKeySequence key = QKeySequence::mnemonic(text);
    if (!key.isEmpty())
        found.push_back({key, text});
}

// True unless `widget` lies on a page of a stack that is not the stack's
// current page: such a page's controls are out of reach until it is shown.
bool OnCurrentPages(const QWidget* widget, const QWidget* window) {
    for (const QWidget* w = widget; w && w != window; w = w->parentWidget())
        if (const auto* stack = qobject_cast<const QStackedWidget*>(w->parentWidget()))
            if (stack->currentWidget() != w)
                return false;
    return true;
}

// The mnemonics of what `window` offers at once: everything on the current
// pages of its stacks, also what the settings may show or hide there.
std::vector<Mnemonic> WindowMnemonics(const QWidget* window) {
    std::vector<Mnemonic> found;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        if (w->window() != window || !OnCurrentPages(w, window))
            continue;
        if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
            AddMnemonic(found, button->text());
        } else if (const auto* label = qobject_cast<const QLabel*>(w)) {
            // Without a buddy a label shows its ampersand as it is.
            if (label->buddy())
                AddMnemonic(found, label->text());
        } else if (const auto* group = qobject_cast<const QGroupBox*>(w)) {
            AddMnemonic(found, group->title());
        } else if (const auto* tabs = qobject_cast<const QTabBar*>(w)) {
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->isTabVisible(i))
                    AddMnemonic(found, tabs->tabText(i));
        } else if (const auto* bar = qobject_cast<const QMenuBar*>(w)) {
            for (const QAction* action : bar->actions())
                if (action->isVisible())
                    AddMnemonic(found, action->text());
        }
    }
    return found;
}

// Every menu reached from `window`'s menu bars, each with its items'
// mnemonics: a menu is a scope of its own.
std::map<QString, std::vector<Mnemonic>> MenuMnemonics(const QWidget* window) {
    std::map<QString, std::vector<Mnemonic>> menus;
    std::vector<const QMenu*> open;
    for (const QMenuBar* bar : window->findChildren<QMenuBar*>())
        for (const QAction* action : bar->actions())
            if (action->menu())
                open.push_back(action->menu());
    while (!open.empty()) {
        const QMenu* menu = open.back();
        open.pop_back();
        std::vector<Mnemonic>& found = menus[menu->title()];
        for (const QAction* action : menu->actions()) {
            if (!action->isVisible() || action->isSeparator())
                continue;
            AddMnemonic(found, action->text());
            if (action->menu())
                open.push_back(action->menu());
        }
    }
    return menus;
}

// The keys that more than one text carries, with the texts: empty when every
// mnemonic leads to one control.
std::string Clashes(const std::vector<Mnemonic>& found) {
    std::map<QString, QStringList> byKey;
    for (const Mnemonic& m : found)
        byKey[m.key.toString()] << QLatin1Char('"') + m.text + QLatin1Char('"');
    std::string clashes;
    for (const auto& [key, texts] : byKey)
        if (texts.size() > 1)
            clashes +=
                (key + QStringLiteral(": ") + texts.join(QStringLiteral(", "))).toStdString() +
                "\n";
    return clashes;
}

// The texts that carry `key`, one after the other.
std::string TextsOf(const std::vector<Mnemonic>& found, const QKeySequence& key) {
    QStringList texts;
    for (const Mnemonic& m : found)
        if (m.key == key)
            texts << m.text;
    return texts.join(QStringLiteral(" | ")).toStdString();
}

class Mnemonics : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The main window starts a scanner session: it must find no device.
        static tbtest::NoScannerConfig scanner;
        tbtest::Application("test_mnemonics");
    }
    tbtest::WindowSurroundings surroundings_;
};

// Each window with each page of each of its stacks current in turn: the
// main window's four pages, the settings dialog's three, the open dialog's
// two views.
TEST_F(Mnemonics, NoWindowOffersOneMnemonicTwice) {
    const tbtest::EveryWindow windows;
    QWidget owner;
    owner.show();
    for (const tbtest::WindowCase& c : windows.cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> window = c.make(&owner);
        window->show();
        const std::string unchanged = Clashes(WindowMnemonics(window.get()));
        EXPECT_EQ(unchanged, "") << "as it opens";
        for (QStackedWidget* stack : window->findChildren<QStackedWidget*>()) {
            if (stack->window() != window.get())
                continue; // a dialog the window owns: a case of its own
            const int was = stack->currentIndex();
            for (int i = 0; i < stack->count(); ++i) {
                stack->setCurrentIndex(i);
                const QWidget* page = stack->widget(i);
                EXPECT_EQ(Clashes(WindowMnemonics(window.get())), "")
                    << "with " << page->objectName().toStdString() << " shown";
            }
            stack->setCurrentIndex(was);
        }
        for (const auto& [menu, items] : MenuMnemonics(window.get()))
            EXPECT_EQ(Clashes(items), "") << "in the menu " << menu.toStdString();
        window->close();
    }
}

// On the Scan page Alt+A is "&Add page" alone; "Delete all" has a letter of
// its own, and the texts shown stay as they were.
TEST_F(Mnemonics, OnTheScanPageAltAIsAddPageAlone) {
    TSelectPatient window;
    window.show();
    window.PageControl1->SetTabVisible(3, true);
    window.PageControl1->SetActivePage(window.Scan);
    const std::vector<Mnemonic> found = WindowMnemonics(&window);
    EXPECT_EQ(TextsOf(found, QKeySequence(Qt::ALT | Qt::Key_A)), "&Add page");
    EXPECT_EQ(TextsOf(found, QKeySequence(Qt::ALT | Qt::Key_L)), "Delete a&ll");
    EXPECT_EQ(window.Scan->SDeleteAll->text().remove(QLatin1Char('&')), "Delete all");
    EXPECT_EQ(Clashes(found), "");
}

// The check itself: two buttons, a label with its buddy, a group, a tab and
// a menu title on one letter are each caught; a label without a buddy, a
// literal "&&" and a page of a stack that is not shown are not counted.
TEST_F(Mnemonics, TheCheckCatchesEveryKindOfControl) {
    struct Case {
        const char* name;
        std::function<void(QWidget& window, QVBoxLayout* layout)> add;
        bool clash;
    };
    const Case cases[] = {
        {"button", [](QWidget&, QVBoxLayout* l) { l->addWidget(new QPushButton("&Ask")); }, true},
        {"label with its buddy",
         [](QWidget&, QVBoxLayout* l) {
             auto* label = new QLabel("&Amount:");
             auto* button = new QPushButton("Field");
             label->setBuddy(button);
             l->addWidget(label);
             l->addWidget(button);
         },
         true},
        {"group", [](QWidget&, QVBoxLayout* l) { l->addWidget(new QGroupBox("&Area")); }, true},
        {"tab",
         [](QWidget&, QVBoxLayout* l) {
             auto* tabs = new QTabBar;
             tabs->addTab("One");
             tabs->addTab("&Another");
             l->addWidget(tabs);
         },
         true},
        {"menu title",
         [](QWidget&, QVBoxLayout* l) {
             auto* bar = new QMenuBar;
             bar->addMenu("&Actions");
             l->setMenuBar(bar);
         },
         true},
        {"label without a buddy",
         [](QWidget&, QVBoxLayout* l) { l->addWidget(new QLabel("&Alone")); }, false},
        {"literal ampersand",
         [](QWidget&, QVBoxLayout* l) { l->addWidget(new QPushButton("Black && white")); }, false},
        {"page not shown",
         [](QWidget&, QVBoxLayout* l) {
             auto* stack = new QStackedWidget;
             stack->addWidget(new QWidget);
             stack->addWidget(new QPushButton("&Away"));
             l->addWidget(stack);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QPushButton("&Add"));
        c.add(window, layout);
        EXPECT_EQ(Clashes(WindowMnemonics(&window)).empty(), !c.clash);
    }
    // Within a menu, two items on one letter.
    QWidget window;
    auto* bar = new QMenuBar(&window);
    QMenu* menu = bar->addMenu("File");
    menu->addAction("&Open");
    menu->addAction("&Other");
    bar->addMenu("Help")->addAction("&Open");
    const auto menus = MenuMnemonics(&window);
    EXPECT_NE(Clashes(menus.at("File")), "");
    EXPECT_EQ(Clashes(menus.at("Help")), "");
}

} // namespace
