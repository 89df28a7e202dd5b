/*
 * Finds texts that a widget tree cannot show in full, and checks that a window fits a small
 * screen. ClippedTexts shows the window if needed and settles pending layouts. Walk then descends
 * through the visible widgets and hands each label, button or group box to a checker. The checker
 * measures what the text needs with the widget's own font and style. Report compares that with the
 * room Visible leaves after every ancestor has cut it, and turns each shortfall into one line
 * naming the widget. FitsSmallScreen and GrabIfAsked use the same show, settle and hide steps
 * around a resize or a grab.
 */
#include "tests/support/LayoutCheck.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>

#include <algorithm>

namespace tbtest {
namespace {

// The style options the widgets hand their style are protected; a member
// pointer taken through a derived class reaches them without a cast.
struct PushButtonAccess : QPushButton {
    using QPushButton::initStyleOption;
};
// The same member-pointer route for check boxes, radio buttons and group boxes; these structs are
// only named through &X::initStyleOption and never built.
struct CheckBoxAccess : QCheckBox {
    using QCheckBox::initStyleOption;
};
struct RadioButtonAccess : QRadioButton {
    using QRadioButton::initStyleOption;
};
struct GroupBoxAccess : QGroupBox {
    using QGroupBox::initStyleOption;
};

// Height of the rectangle that word-wrapped plain text is laid out in, so height never limits the
// wrap; the measured height is compared with the real room later, in Report.
constexpr int kUnbounded = 1 << 20;

// Lets pending layout requests run, so geometry is what a person would see.
void Settle() {
    // Several rounds, because laying out a child can post a new layout request for its parent;
    // sendPostedEvents delivers LayoutRequest events first, then processEvents runs whatever they
    // queued.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// The text as drawn with Qt::TextShowMnemonic: "&x" shows "x", "&&" shows "&".
QString WithoutMnemonic(const QString& text) {
    // An '&' skips itself and keeps the next character, so "Sa&ve" gives "Save" and "A&&B" gives
    // "A&B"; an '&' at the very end has no next character and is kept.
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return shown;
}

// The path climbs until a named ancestor (which ends it) or the window; an unnamed QLabel that is
// child 2 of an unnamed QWidget inside "page" gives "page/QWidget[0]/QLabel[2] (QLabel)". The
// index counts every QObject child, layouts included.
std::string Describe(const QWidget* w) {
    QString name = w->objectName();
    if (name.isEmpty()) {
        // Class names with their index among siblings, from the window down.
        QStringList path;
        for (const QWidget* p = w; p; p = p->parentWidget()) {
            QString part = QString::fromLatin1(p->metaObject()->className());
            if (!p->objectName().isEmpty()) {
                path.prepend(p->objectName());
                break;
            }
            if (const QWidget* parent = p->parentWidget())
                part +=
                    QStringLiteral("[%1]").arg(parent->children().indexOf(const_cast<QWidget*>(p)));
            path.prepend(part);
            if (p->isWindow())
                break;
        }
        name = path.join(QLatin1Char('/'));
    }
    return name.toStdString() + " (" + w->metaObject()->className() + ")";
}

bool IsScrollViewport(const QWidget* w) {
    // True only for the viewport itself, the widget whose children a scroll area moves.
    const auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
    return area && area->viewport() == w;
}

// `room` (in w's coordinates) cut by w itself and by every ancestor up to the
// window: what of it can actually be drawn. A scroll area's viewport does not
// cut: what lies outside it is reached by scrolling.
QRect Visible(const QWidget* w, QRect room) {
    // offset sums each step's position, so room is moved into the ancestor's coordinates, cut by
    // its rect and moved back. Example: room (0,0,200,20) in a label at (50,0) inside a parent 220
    // wide becomes (50,0,200,20), is cut to (50,0,170,20), and comes back as (0,0,170,20): 170 px.
    room &= w->rect();
    QPoint offset(0, 0);
    for (const QWidget* p = w; !p->isWindow() && p->parentWidget(); p = p->parentWidget()) {
        // p's parent is a viewport, so p is the scrolled content; nothing above it cuts.
        if (IsScrollViewport(p->parentWidget()))
            break;
        offset += p->pos();
        room = (room.translated(offset) & p->parentWidget()->rect()).translated(-offset);
    }
    return room;
}

void Report(std::vector<std::string>& out, const QWidget* w, const QString& text, QSize needs,
            QRect room) {
    const QRect has = Visible(w, room);
    const QString shown = QString(text).replace(QLatin1Char('\n'), QLatin1String("\\n"));
    std::string line;
    // Width is checked before height, so a widget that lacks both gets one line. An empty
    // intersection can have a negative width, which is printed as 0. Newlines in the text were
    // escaped above, so each report stays on one line.
    if (needs.width() > has.width())
        line = " (needs " + std::to_string(needs.width()) + " px wide, has " +
               std::to_string(std::max(0, has.width())) + " px)";
    else if (needs.height() > has.height())
        line = " (needs " + std::to_string(needs.height()) + " px tall, has " +
               std::to_string(std::max(0, has.height())) + " px)";
    else
        return;
    out.push_back(Describe(w) + ": " + shown.toStdString() + line);
}

void CheckLabel(std::vector<std::string>& out, const QLabel* label) {
    const QString text = label->text();
    if (text.isEmpty())
        return;
    // The text rectangle as QLabel computes it: contents less margin and indent.
    QRect cr = label->contentsRect();
    // Margin on all four sides, then indent only on the sides the alignment pushes the text
    // against, as QLabel does.
    const int m = label->margin();
    cr.adjust(m, m, -m, -m);
    const Qt::Alignment align =
        QStyle::visualAlignment(label->layoutDirection(), label->alignment());
    int indent = label->indent();
    // A negative indent on a framed label means QLabel's default, half the width of an 'x';
    // unframed, a negative indent adds nothing.
    if (indent < 0 && label->frameWidth())
        indent = label->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2;
    if (indent > 0) {
        if (align & Qt::AlignLeft)
            cr.setLeft(cr.left() + indent);
        if (align & Qt::AlignRight)
            cr.setRight(cr.right() - indent);
        if (align & Qt::AlignTop)
            cr.setTop(cr.top() + indent);
        if (align & Qt::AlignBottom)
            cr.setBottom(cr.bottom() - indent);
    }

    // AutoText counts as rich only when Qt::mightBeRichText says so; plain text falls to the
    // font-metrics branch below.
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    QSize needs;
    QString shown = text;
    if (rich || label->textFormat() == Qt::MarkdownText) {
        // A document with the label's font and no margin lays the text out as QLabel lays out rich
        // text, and toPlainText gives the text for the report.
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        doc.setDocumentMargin(0);
        if (label->textFormat() == Qt::MarkdownText)
            doc.setMarkdown(text);
        else
            doc.setHtml(text);
        shown = doc.toPlainText();
        if (label->wordWrap()) {
            // Wrapping at the room's width keeps the height honest; idealWidth is then the widest
            // laid-out line, so a value above the width means an unbreakable word.
            doc.setTextWidth(cr.width());
            // A word longer than the line still sticks out.
            needs =
                QSize(qCeil(std::max<qreal>(doc.size().width(), 0)), qCeil(doc.size().height()));
            const qreal longest = doc.idealWidth();
            if (longest > cr.width())
                needs.setWidth(qCeil(longest));
        } else {
            needs = QSize(qCeil(doc.idealWidth()), qCeil(doc.size().height()));
        }
    } else {
        // A plain label draws "&" literally unless it has a buddy, so the mnemonic flag and the
        // stripped text both depend on buddy().
        int flags = Qt::TextExpandTabs;
        if (label->buddy())
            flags |= Qt::TextShowMnemonic;
        const QFontMetrics fm = label->fontMetrics();
        // The room width is clamped to at least 1, so a collapsed label still lays out, one word
        // per line.
        if (label->wordWrap())
            needs = fm.boundingRect(QRect(0, 0, std::max(cr.width(), 1), kUnbounded),
                                    flags | Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text)
                        .size();
        else
            needs = fm.size(flags, text);
        if (label->buddy())
            shown = WithoutMnemonic(text);
    }
    Report(out, label, shown, needs, cr);
}

// What a button draws: its text without the mnemonic "&", after its icon.
QSize ButtonTextSize(const QAbstractButton* button, int iconSpacing) {
    // An icon adds its width plus the spacing before the text; the height is the taller of the
    // text and the icon.
    QSize needs = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
    if (!button->icon().isNull()) {
        needs.rwidth() += button->iconSize().width() + iconSpacing;
        needs.setHeight(std::max(needs.height(), button->iconSize().height()));
    }
    return needs;
}

void CheckButton(std::vector<std::string>& out, QAbstractButton* button) {
    if (button->text().isEmpty())
        return;
    const QString shown = WithoutMnemonic(button->text());
    QStyleOptionButton opt;
    QStyle* style = button->style();
    // Each button type fills its own style option through the member pointers above, and the
    // style's contents sub-element is the area left for text and icon, with the check or radio
    // indicator already outside it.
    if (auto* push = qobject_cast<QPushButton*>(button)) {
        (push->*&PushButtonAccess::initStyleOption)(&opt);
        const QRect room = style->subElementRect(QStyle::SE_PushButtonContents, &opt, push);
        // The push button label puts four pixels between icon and text, and
        // leaves room for a menu's arrow.
        QSize needs = ButtonTextSize(button, 4);
        // A push button with a menu also draws the menu indicator inside its contents.
        if (push->menu())
            needs.rwidth() += style->pixelMetric(QStyle::PM_MenuButtonIndicator, &opt, push);
        Report(out, button, shown, needs, room);
    } else if (auto* check = qobject_cast<QCheckBox*>(button)) {
        (check->*&CheckBoxAccess::initStyleOption)(&opt);
        const QRect room = style->subElementRect(QStyle::SE_CheckBoxContents, &opt, check);
        Report(out, button, shown, ButtonTextSize(button, 4), room);
    } else if (auto* radio = qobject_cast<QRadioButton*>(button)) {
        (radio->*&RadioButtonAccess::initStyleOption)(&opt);
        const QRect room = style->subElementRect(QStyle::SE_RadioButtonContents, &opt, radio);
        Report(out, button, shown, ButtonTextSize(button, 4), room);
    } else {
        // Tool and command link buttons: their style knows best what they need.
        Report(out, button, shown, button->sizeHint(), button->rect());
    }
}

// The title is measured as drawn, with its mnemonic, against a room that spans the box width at
// the title's row.
void CheckGroupBox(std::vector<std::string>& out, QGroupBox* box) {
    if (box->title().isEmpty())
        return;
    QStyleOptionGroupBox opt;
    (box->*&GroupBoxAccess::initStyleOption)(&opt);
    QStyle* style = box->style();
    const QRect label =
        style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
    QSize needs = box->fontMetrics().size(Qt::TextShowMnemonic, box->title());
    int inset = 0;
    if (box->isCheckable()) {
        const QRect check =
            style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxCheckBox, box);
        // When the box is checkable, the label rect starts after the check box. The gap between
        // their left edges (indicator plus spacing) is added to the need, and the inset is taken
        // from the check box. Example: check at 8 and label at 30 need 22 px more, with an inset
        // of 8.
        needs.rwidth() += label.left() - check.left();
        inset = std::max(0, check.left());
    } else {
        inset = std::max(0, label.left());
    }
    // The style insets a left-aligned title from the frame; the same inset on
    // the far side keeps the title off the frame's corner.
    if (!(QStyle::visualAlignment(box->layoutDirection(), box->alignment()) & Qt::AlignLeft))
        inset = 0;
    // Example: a box 300 wide with an inset of 8 leaves 284 px for the title.
    const QRect room(inset, label.top(), box->width() - 2 * inset, label.height());
    Report(out, box, WithoutMnemonic(box->title()), needs, room);
}

void CheckOne(std::vector<std::string>& out, QWidget* w) {
    // Only these three kinds are measured; any other widget adds nothing but is still descended
    // into.
    if (auto* label = qobject_cast<QLabel*>(w))
        CheckLabel(out, label);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        CheckButton(out, button);
    else if (auto* box = qobject_cast<QGroupBox*>(w))
        CheckGroupBox(out, box);
}

void Walk(std::vector<std::string>& out, QWidget* w, Pages pages) {
    // isVisible is false for a widget under a hidden ancestor too, so a hidden subtree is skipped
    // whole.
    if (!w->isVisible())
        return;
    CheckOne(out, w);
    auto* stack = qobject_cast<QStackedWidget*>(w);
    // Only stacks with more than one page switch. Each page is made current and settled before it
    // is walked, and the stack's own return skips the child loop below. A single-page stack is
    // walked like any other widget.
    if (stack && pages == Pages::All && stack->count() > 1) {
        const int current = stack->currentIndex();
        for (int i = 0; i < stack->count(); ++i) {
            stack->setCurrentIndex(i);
            Settle();
            Walk(out, stack->widget(i), pages);
        }
        // The original page is restored and settled, so later checks and the test see the stack as
        // it was.
        stack->setCurrentIndex(current);
        Settle();
        return;
    }
    // Settling a nested stack runs events that may add or remove children
    // here: walk a copy, and skip the children gone meanwhile.
    std::vector<QPointer<QWidget>> children;
    // Child windows such as dialogs are separate trees and are left out.
    for (QObject* child : w->children())
        if (auto* cw = qobject_cast<QWidget*>(child); cw && !cw->isWindow())
            children.emplace_back(cw);
    // A QPointer turns null when its child is deleted during a nested stack's settling, so the
    // child is skipped.
    for (const QPointer<QWidget>& cw : children)
        if (cw)
            Walk(out, cw, pages);
}

} // namespace

std::vector<std::string> ClippedTexts(QWidget* root, Pages pages) {
    std::vector<std::string> out;
    // A null root gives an empty list, and so counts as nothing clipped.
    if (!root)
        return out;
    // Widgets of a window that was never shown report isVisible false, so Walk would skip them
    // all; the window is shown for the check and hidden again only if it was hidden.
    QWidget* window = root->window();
    const bool wasShown = window->isVisible();
    if (!wasShown)
        window->show();
    Settle();
    Walk(out, root, pages);
    if (!wasShown)
        window->hide();
    return out;
}

void GrabIfAsked(QWidget* widget, const QString& name) {
    const QString dir = qEnvironmentVariable("TALLOWBROOK_GRAB_DIR");
    // Unset or empty variable, or no widget: nothing is shown or saved.
    if (dir.isEmpty() || !widget)
        return;
    QWidget* window = widget->window();
    const bool wasShown = window->isVisible();
    if (!wasShown)
        window->show();
    Settle();
    widget->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    if (!wasShown)
        window->hide();
}

::testing::AssertionResult NoClippedText(QWidget* root, Pages pages) {
    const std::vector<std::string> clipped = ClippedTexts(root, pages);
    // The failure lists the count first, then one indented line per clipped text.
    if (clipped.empty())
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << clipped.size() << " clipped text(s) in "
            << (root ? root->objectName().toStdString() : std::string("(null)")) << ":";
    for (const std::string& line : clipped)
        failure << "\n  " << line;
    return failure;
}

::testing::AssertionResult FitsSmallScreen(QWidget* window) {
    // Only a top-level window can be shrunk this way; a child widget fails at once.
    if (!window || !window->isWindow())
        return ::testing::AssertionFailure() << "not a window";
    const bool wasShown = window->isVisible();
    if (!wasShown)
        window->show();
    Settle();
    // The size it opened at is read before shrinking, both for the check and to give it back
    // afterwards.
    const QSize opened = window->size();
    // Asked for nothing, a window takes the least its constraints and its
    // layout allow: what the operator gets by dragging its corner inwards.
    window->resize(1, 1);
    Settle();
    const QSize smallest = window->size();
    // All pages are checked at the smallest size, where clipping is most likely.
    const std::vector<std::string> clipped = ClippedTexts(window, Pages::All);
    window->resize(opened);
    Settle();
    if (!wasShown)
        window->hide();

    // Inclusive: a window exactly 1000x700 fits.
    auto fits = [](QSize size) {
        return size.width() <= kSmallScreenRoom.width() &&
               size.height() <= kSmallScreenRoom.height();
    };
    auto text = [](QSize size) {
        return std::to_string(size.width()) + "x" + std::to_string(size.height());
    };
    const std::string name = window->objectName().isEmpty()
                                 ? std::string(window->metaObject()->className())
                                 : window->objectName().toStdString();
    // Every problem found is listed, not just the first.
    if (fits(opened) && fits(smallest) && clipped.empty())
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << name << " does not fit " << text(kSmallScreenRoom) << ":";
    if (!fits(opened))
        failure << "\n  it opens at " << text(opened);
    if (!fits(smallest))
        failure << "\n  it is " << text(smallest) << " at its smallest";
    for (const std::string& line : clipped)
        failure << "\n  at its smallest (" << text(smallest) << "): " << line;
    return failure;
}

} // namespace tbtest
