/*
 * Small widgets and helpers for building the pages. Two event filters, owned by the widget they
 * watch, carry behaviour across widgets: a caption copies its field's enabled state, and Enter on
 * a page clicks its chosen button. The pagebuild functions create named widgets with shared
 * settings; TPageView shows an image fitted and centred, caching one scaled copy until the image
 * or its size changes.
 */
#include "app/PageWidgets.h"

#include "app/ProgramLogo.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

namespace {

// Watches a field's own enabled state (not its parents'), since a caption in
// the same parent already follows the parent.
class TCaptionFollower : public QObject {
  public:
    // Parenting the follower to the field deletes it with the field; the initial Sync makes the
    // caption match at once.
    TCaptionFollower(QWidget* field, QWidget* caption) : QObject(field), fCaption(caption) {
        field->installEventFilter(this);
        Sync(field);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange)
            Sync(static_cast<QWidget*>(watched));
        // Returning false lets the field still handle the event itself.
        return false;
    }

  private:
    void Sync(QWidget* field) {
        if (fCaption)
            fCaption->setEnabled(!field->testAttribute(Qt::WA_Disabled));
    }
    QPointer<QWidget> fCaption;
};

// Sees the Enter key presses that the page's controls let through to the
// page (an edit, a combo box, a date box or a list leaves Enter unhandled).
class TEnterPresser : public QObject {
  public:
    TEnterPresser(QWidget* page, QPushButton* button) : QObject(page), fButton(button) {
        page->installEventFilter(this);
    }

    bool eventFilter(QObject* page, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        // Only a bare Return or Enter counts; the keypad Enter carries KeypadModifier, which is
        // allowed.
        if (key->modifiers() & ~Qt::KeypadModifier)
            return false;
        if (!fButton || !fButton->isVisible() || !fButton->isEnabled())
            return false;
        // When a button has focus, Enter is left to it rather than clicking the page's button
        // instead.
        if (qobject_cast<QAbstractButton*>(static_cast<QWidget*>(page)->focusWidget()))
            return false;
        fButton->click();
        // Consumed so the page's parents don't react to the same press.
        return true;
    }

  private:
    QPointer<QPushButton> fButton;
};

// Draws a text that does not fit with an ellipsis at its end, where a plain
// label would cut it off mid-letter.
class TValueLabel : public QLabel {
  public:
    TValueLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
        // The Ignored horizontal policy lets a layout make the label narrower than its text, which
        // is when eliding starts; plain text keeps the measured width equal to what is drawn.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setTextFormat(Qt::PlainText);
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        const QRect room = contentsRect();
        if (fontMetrics().horizontalAdvance(text()) <= room.width()) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        painter.setPen(
            palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
        painter.drawText(room, int(alignment()),
                         fontMetrics().elidedText(text(), Qt::ElideRight, room.width()));
    }
};

} // namespace

void PressOnEnter(QWidget* page, QPushButton* button) {
    // Default gives the button its default look; the click comes from TEnterPresser, which the
    // page owns.
    button->setDefault(true);
    new TEnterPresser(page, button);
}

void CaptionFollowsField(QWidget* field, QWidget* caption) {
    new TCaptionFollower(field, caption);
}

// ---- TCaptionedEdit ----

TCaptionedEdit::TCaptionedEdit(const QString& caption, QWidget* parent)
    : QLineEdit(parent), fLabel(new QLabel(caption, parent)) {
    // The label lives in the edit's parent, not in the edit, so a layout can place it apart; as
    // buddy it passes its mnemonic's focus to the edit.
    fLabel->setBuddy(this);
    CaptionFollowsField(this, fLabel);
}

void TCaptionedEdit::showEvent(QShowEvent* event) {
    fLabel->setVisible(true);
    QLineEdit::showEvent(event);
}

void TCaptionedEdit::hideEvent(QHideEvent* event) {
    // The label hides only when the edit itself was hidden, not when an ancestor hides, so it
    // comes back with the ancestor.
    if (isHidden())
        fLabel->setVisible(false);
    QLineEdit::hideEvent(event);
}

// ---- TCheckedDatePicker ----

TCheckedDatePicker::TCheckedDatePicker(QWidget* parent)
    : QWidget(parent), fCheck(new QCheckBox(this)), fEdit(new QDateTimeEdit(this)),
      fValue(QDate::currentDate(), QTime(0, 0)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    row->addWidget(fCheck);
    row->addWidget(fEdit, 1);
    // The zero date of stored queries (30 December 1899) must be showable.
    fEdit->setMinimumDate(QDate(1752, 9, 14));
    fEdit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    fEdit->setCalendarPopup(true);
    // Today at midnight is shown until a value is set; the edit stays disabled until the box is
    // checked.
    fEdit->setDateTime(fValue);
    fEdit->setEnabled(false);
    setFocusProxy(fEdit);
    connect(fCheck, &QCheckBox::toggled, this, [this](bool on) {
        fEdit->setEnabled(on);
        emit Changed();
    });
    connect(fEdit, &QDateTimeEdit::dateChanged, this, [this](QDate day) {
        // Skips a change equal to the stored date, which keeps the stored time and emits Changed
        // only for a real change.
        if (day == fValue.date())
            return;
        fValue.setDate(day);
        emit Changed();
    });
}

void TCheckedDatePicker::SetDateTime(const QDateTime& value) {
    // Compares date and time, so setting today's date with another time still counts as a change.
    if (value == fValue)
        return;
    fValue = value;
    {
        // Silenced so the dateChanged handler does not emit Changed a second time.
        const QSignalBlocker quiet(fEdit);
        fEdit->setDateTime(value);
    }
    emit Changed();
}

void TCheckedDatePicker::SetDate(QDate day) {
    QDateTime value = fValue;
    // The stored time of day is kept; only the date is replaced.
    value.setDate(day);
    SetDateTime(value);
}

bool TCheckedDatePicker::Checked() const {
    return fCheck->isChecked();
}

void TCheckedDatePicker::SetChecked(bool checked) {
    // toggled and therefore Changed fire only when the checked state actually changes.
    fCheck->setChecked(checked);
}

// ---- TClickablePicture ----

TClickablePicture::TClickablePicture(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
}

void TClickablePicture::mouseReleaseEvent(QMouseEvent* event) {
    // A release outside the picture cancels the click, so pressing and dragging off emits nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit Clicked(event->modifiers());
    QLabel::mouseReleaseEvent(event);
}

// ---- TPageView ----

TPageView::TPageView(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Dark);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TPageView::SetImage(const QImage& image) {
    fImage = image;
    // Dropping the cached copy forces paintEvent to scale the new image.
    fScaled = QImage();
    update();
}

void TPageView::Clear() {
    fImage = QImage();
    fScaled = QImage();
    update();
}

QRect TPageView::FittedRect() const {
    if (fImage.isNull() || width() <= 0 || height() <= 0)
        return {};
    const QSize fitted = fImage.size().scaled(size(), Qt::KeepAspectRatio);
    // A 2480 by 3508 image in a 600 by 400 view fits as 282 by 400 and is placed at x 159, y 0.
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void TPageView::paintEvent(QPaintEvent*) {
    if (fImage.isNull())
        return;
    const QRect target = FittedRect();
    if (target.isEmpty())
        return;
    if (fScaled.size() != target.size()) {
        // A quick step down to twice the size first: smoothing all nine
        // million pixels of a 300 dpi page would hold the window for tens of
        // milliseconds at every new page; the last step still smooths.
        QImage step = fImage;
        // The fast step applies only when the image is over twice the target in both directions.
        if (step.width() > target.width() * 2 && step.height() > target.height() * 2)
            step = step.scaled(target.size() * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        // The target already has the image's proportions, so ignoring aspect ratio does not
        // distort it.
        fScaled = step.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QPainter painter(this);
    painter.drawImage(target.topLeft(), fScaled);
}

// ---- Building blocks ----

namespace pagebuild {

QLabel* NewLabel(const QString& text, QWidget* parent, const char* name, bool bold) {
    auto* label = Named(new QLabel(text, parent), name);
    if (bold)
        SetBold(label);
    return label;
}

QLabel* NewValueLabel(const QString& text, QWidget* parent, const char* name) {
    return Named(new TValueLabel(text, parent), name);
}

QPushButton* NewButton(const QString& text, QWidget* parent, const char* name) {
    auto* button = Named(new QPushButton(text, parent), name);
    // Without auto-default, focusing this button in a dialog does not make it the default, leaving
    // Enter to the button chosen by PressOnEnter.
    button->setAutoDefault(false);
    return button;
}

QComboBox* NewTextBox(QWidget* parent, const char* name, bool ownCompletion) {
    auto* box = Named(new QComboBox(parent), name);
    box->setEditable(true);
    // Typed text stays in the edit field and is not added to the item list; ownCompletion removes
    // the built-in completer.
    box->setInsertPolicy(QComboBox::NoInsert);
    if (ownCompletion)
        box->setCompleter(nullptr);
    box->setMinimumContentsLength(6);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    return box;
}

TCaptionedEdit* NewCaptionedEdit(const QString& caption, QWidget* parent, const char* name,
                                 bool bold) {
    auto* edit = Named(new TCaptionedEdit(caption, parent), name);
    // Named must set the edit's object name first, as the label's name is derived from it.
    edit->EditLabel()->setObjectName(edit->objectName() + QStringLiteral("Label"));
    if (bold)
        SetBold(edit->EditLabel());
    return edit;
}

TClickablePicture* NewLogo(QWidget* parent, const char* name) {
    auto* picture = Named(new TClickablePicture(parent), name);
    const QPixmap logo = ProgramLogo();
    picture->setPixmap(logo);
    // Fixed to the pixmap's size so layouts neither stretch nor crop the logo.
    picture->setFixedSize(logo.size());
    return picture;
}

void SetBold(QWidget* widget) {
    QFont font = widget->font();
    font.setBold(true);
    widget->setFont(font);
}

QFont PatientNameFont() {
    QFont font(QStringLiteral("Arial"));
    font.setBold(true);
    font.setPixelSize(16);
    return font;
}

void ReplaceItemsKeepText(QComboBox* box, const QStringList& items) {
    const QString text = box->currentText();
    const QSignalBlocker quiet(box);
    box->clear();
    box->addItems(items);
    // Index -1 stops the first new item from becoming current and replacing the text, which
    // setEditText then restores; signals stay blocked throughout, so listeners see no interim
    // change.
    box->setCurrentIndex(-1);
    box->setEditText(text);
}

} // namespace pagebuild
