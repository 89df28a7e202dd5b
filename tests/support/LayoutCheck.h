#pragma once
// The shared check that no text of a window is clipped: the window's pixel
// geometry was drawn for a narrower font than Linux gives, so every window's
// tests walk its widgets and fail on each text that does not fit.
//
// Checked: QLabel (plain or rich text; word-wrapped labels also against their
// height), QPushButton, QCheckBox, QRadioButton (their text plus icon against
// the style's contents rectangle), other QAbstractButtons with text (against
// their size hint) and QGroupBox titles (against the box width less the
// style's title inset). A control's room is its own text rectangle cut by
// every ancestor up to the window, so a control that sticks out of its parent
// counts as clipped too; only a scroll area's viewport does not cut, as
// scrolling reaches what lies outside it. Mnemonics count as Qt draws them:
// buttons and group boxes drop the single "&" and draw "&&" as "&"; a label
// does so only when it has a buddy, otherwise Qt draws the "&" itself.
// Not checked: item views, combo boxes, line edits and other editors.
//
// The window is shown (offscreen in tests) if it is not already, and hidden
// again afterwards. Hidden widgets are skipped: they draw nothing. With
// `Pages::All` (the default) every page of every QStackedWidget - and so of
// every QTabWidget, whose pages live in one - is made current in turn and
// checked, nested stacks included; the current pages are restored afterwards.
#include <QSize>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tbtest {

enum class Pages {
    All,       // switch through every page of every stack or tab widget
    ShownOnly, // check only what is shown now
};

// One line per clipped text, for example
//   "sendErrorText (QLabel): The document might ... (needs 362 px wide, has 334 px)"
// The name is the objectName, or the class and position in the tree when the
// widget has none. Empty when everything fits.
std::vector<std::string> ClippedTexts(QWidget* root, Pages pages = Pages::All);

// gtest form of ClippedTexts: fails listing every clipped text.
::testing::AssertionResult NoClippedText(QWidget* root, Pages pages = Pages::All);

// The most a window may take inside its frame: with its title bar and a
// desktop panel beside it, it still fits a 1024x768 screen whole.
inline constexpr QSize kSmallScreenRoom{1000, 700};

// Whether a window is usable on such a screen: shown (offscreen in tests) if
// it is not already, then shrunk as far as it lets itself be. Fails when the
// size it opened at or its smallest size is larger than kSmallScreenRoom, or
// when a text of any page is clipped at its smallest (so buttons pushed out
// of the window count too; a page may scroll inside it). The window gets its
// size back afterwards and is hidden again if it was hidden.
::testing::AssertionResult FitsSmallScreen(QWidget* window);

// For looking at a window as a person would: when TALLOWBROOK_GRAB_DIR is
// set, saves what `widget` shows (shown first if it is not) as
// <dir>/<name>.png. Does nothing otherwise.
void GrabIfAsked(QWidget* widget, const QString& name);

} // namespace tbtest

#define EXPECT_NO_CLIPPED_TEXT(widget) EXPECT_TRUE(::tbtest::NoClippedText(widget))
#define EXPECT_FITS_SMALL_SCREEN(window) EXPECT_TRUE(::tbtest::FitsSmallScreen(window))
#define ASSERT_NO_CLIPPED_TEXT(widget) ASSERT_TRUE(::tbtest::NoClippedText(widget))
