/*
 * Builds a modal dialog that shows each option read from a ScannerOptionAccess as an editor of its
 * kind, grouped under the list's group entries, and writes each change back by option name as it
 * is made. Rebuild reads the whole list and replaces the scrolled page. Write sends one value and,
 * when the write failed, changed other options or landed on another value, queues a single Rebuild
 * on the event loop. Run builds the dialog first, so the constructor's Rebuild sets empty_ and
 * decides whether any dialog opens at all. The status label carries both the read error and the
 * last write's error.
 */
#include "platform/ScannerOptionsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

namespace platform {

namespace {

// Text for one word-list entry: an Int option is rounded to a whole number, any other keeps up to
// six significant digits, and the unit follows after a space; e.g. 299.6 for an Int option with
// unit "dpi" gives "300 dpi", 1.5 for a Fixed option with unit "mm" gives "1.5 mm".
QString NumberText(const ScannerOption& option, double v) {
    const QString text = option.type == ScannerOption::Type::Int ? QString::number(qRound(v))
                                                                 : QString::number(v, 'g', 6);
    return option.unit.isEmpty() ? text : text + QLatin1Char(' ') + option.unit;
}

} // namespace

ScannerOptionsDialog::ScannerOptionsDialog(QWidget* parent, ScannerOptionAccess& options)
    : QDialog(parent), options_(options), scroll_(new QScrollArea(this)),
      status_(new QLabel(this)) {
    setWindowTitle(tr("Scanner options"));
    scroll_->setWidgetResizable(true);
    // A device's error text can be long: it wraps under the options rather
    // than widening the dialog past the screen.
    status_->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("Scan"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scroll_);
    layout->addWidget(status_);
    layout->addWidget(buttons);
    resize(520, 600);
    // Comes after the layout, as it sets the scroll area's page and minimum width; it also sets
    // empty_, which Run reads before exec.
    Rebuild();
}

bool ScannerOptionsDialog::Run(QWidget* parent, ScannerOptionAccess& options, QString* unreadable) {
    ScannerOptionsDialog dialog(parent, options);
    if (dialog.empty_) {
        // A device without options has nothing to set: the scan goes on.
        const QString why = options.ReadError();
        if (why.isEmpty())
            return true;
        if (unreadable)
            *unreadable = why;
        return false;
    }
    // Each change was written when it was made, so Cancel only returns false; nothing written is
    // undone.
    return dialog.exec() == QDialog::Accepted;
}

void ScannerOptionsDialog::Write(const QByteArray& name, const QVariant& value) {
    const OptionWriteResult result = options_.WriteOption(name, value);
    // A successful write clears the error that an earlier write left on the status line.
    status_->setText(result.ok ? QString() : result.error);
    // Other options may have come or gone, or the device kept another value:
    // show what it holds now. Queued, as the sending control goes with it.
    if ((!result.ok || result.reloadOptions || result.inexact) && !rebuildQueued_) {
        // Writes that come before the event loop runs again share one Rebuild.
        rebuildQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            rebuildQueued_ = false;
            Rebuild();
        });
    }
}

QWidget* ScannerOptionsDialog::EditorFor(const ScannerOption& o) {
    const QByteArray name = o.name;
    QWidget* editor = nullptr;
    switch (o.type) {
    case ScannerOption::Type::Bool: {
        auto* box = new QCheckBox;
        box->setChecked(o.value.toBool());
        // Each slot captures the option's name by value, so it still names the option once o and
        // the option list are gone.
        connect(box, &QCheckBox::toggled, this, [this, name](bool on) { Write(name, on); });
        editor = box;
        break;
    }
    case ScannerOption::Type::Int:
    case ScannerOption::Type::Fixed:
        // An array option shows only its count and cannot be edited here.
        if (o.valueCount > 1) {
            editor = new QLabel(tr("(%1 values)").arg(o.valueCount));
        } else if (o.constraint == ScannerOption::Constraint::WordList) {
            auto* combo = new QComboBox;
            for (double w : o.words) {
                combo->addItem(NumberText(o, w), w);
                // An entry is selected only on an exact match with the current value; with none,
                // the combo stays on its first entry.
                if (o.value.isValid() && w == o.value.toDouble())
                    combo->setCurrentIndex(combo->count() - 1);
            }
            // activated fires only on the user's choice, not on the setCurrentIndex above, so
            // filling the combo writes nothing.
            connect(combo, &QComboBox::activated, this,
                    [this, name, combo](int i) { Write(name, combo->itemData(i)); });
            editor = combo;
        } else if (o.type == ScannerOption::Type::Int) {
            auto* spin = new QSpinBox;
            const bool ranged = o.constraint == ScannerOption::Constraint::Range;
            // Without a range the spin box takes any int; the range's bounds are truncated to int.
            spin->setRange(ranged ? int(o.minimum) : std::numeric_limits<int>::min(),
                           ranged ? int(o.maximum) : std::numeric_limits<int>::max());
            if (ranged && o.quant > 0)
                spin->setSingleStep(int(o.quant));
            spin->setSuffix(o.unit.isEmpty() ? QString() : QLatin1Char(' ') + o.unit);
            spin->setValue(o.value.toInt());
            // One write when editing finishes, not one for each keystroke.
            connect(spin, &QSpinBox::editingFinished, this,
                    [this, name, spin] { Write(name, spin->value()); });
            editor = spin;
        } else {
            auto* spin = new QDoubleSpinBox;
            const bool ranged = o.constraint == ScannerOption::Constraint::Range;
            spin->setDecimals(2);
            // An unranged Fixed option gets a span of -32768 to 32767 with two decimals; setValue
            // clamps a current value outside the span.
            spin->setRange(ranged ? o.minimum : -32768.0, ranged ? o.maximum : 32767.0);
            if (ranged && o.quant > 0)
                spin->setSingleStep(o.quant);
            spin->setSuffix(o.unit.isEmpty() ? QString() : QLatin1Char(' ') + o.unit);
            spin->setValue(o.value.toDouble());
            connect(spin, &QDoubleSpinBox::editingFinished, this,
                    [this, name, spin] { Write(name, spin->value()); });
            editor = spin;
        }
        break;
    case ScannerOption::Type::String:
        if (o.constraint == ScannerOption::Constraint::StringList) {
            auto* combo = new QComboBox;
            combo->addItems(o.strings);
            // indexOf gives -1 for a value not in the list, which leaves the combo with no
            // selection.
            combo->setCurrentIndex(int(o.strings.indexOf(o.value.toString())));
            connect(combo, &QComboBox::textActivated, this,
                    [this, name](const QString& text) { Write(name, text); });
            editor = combo;
        } else {
            auto* edit = new QLineEdit(o.value.toString());
            connect(edit, &QLineEdit::editingFinished, this,
                    [this, name, edit] { Write(name, edit->text()); });
            editor = edit;
        }
        break;
    case ScannerOption::Type::Button: {
        auto* button = new QPushButton(o.title);
        // A button option carries no value: the write sends an invalid QVariant.
        connect(button, &QPushButton::clicked, this, [this, name] { Write(name, QVariant()); });
        editor = button;
        break;
    }
    // Group entries get no editor: Rebuild turns them into titled boxes.
    case ScannerOption::Type::Group:
        break;
    }
    if (editor) {
        // Inactive or read-only options still show, disabled; the object name is the option's
        // name.
        editor->setEnabled(o.active && o.settable);
        editor->setToolTip(o.description);
        editor->setObjectName(QString::fromLatin1(name));
    }
    return editor;
}

void ScannerOptionsDialog::Rebuild() {
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    QFormLayout* form = nullptr;
    // Options before any group entry go into an untitled box made on demand.
    auto newGroup = [&](const QString& title) {
        auto* group = new QGroupBox(title);
        form = new QFormLayout(group);
        pageLayout->addWidget(group);
    };
    const std::vector<ScannerOption> options = options_.ReadOptions();
    // Set on every reading, so a Rebuild after a write updates it as well.
    empty_ = options.empty();
    if (empty_)
        status_->setText(
            options_.ReadError().isEmpty()
                ? tr("The scanner's options cannot be read.")
                : tr("The scanner's options cannot be read: %1.").arg(options_.ReadError()));
    for (const ScannerOption& o : options) {
        if (o.type == ScannerOption::Type::Group) {
            newGroup(o.title);
            continue;
        }
        if (!form)
            newGroup(QString());
        if (QWidget* editor = EditorFor(o))
            form->addRow(o.type == ScannerOption::Type::Button ? QString() : o.title, editor);
    }
    pageLayout->addStretch();
    // setWidget deletes the page shown before.
    scroll_->setWidget(page);
    // The options scroll up and down, never sideways: the view is as wide as
    // the widest row needs, as far as the screen allows.
    int wide = page->minimumSizeHint().width() + 2 * scroll_->frameWidth() +
               scroll_->verticalScrollBar()->sizeHint().width();
    if (const QScreen* screen = this->screen())
        wide = std::min(wide, screen->availableGeometry().width() * 9 / 10);
    scroll_->setMinimumWidth(wide);
}

} // namespace platform
