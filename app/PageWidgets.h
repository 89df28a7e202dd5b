#pragma once
// Small controls the main window's pages share: an edit that carries its own
// caption label, a date box with a check box in front, a picture that reports
// clicks, and a view that shows one page fitted into it.
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QPushButton;

// Keeps `caption` enabled exactly while `field` is enabled, whoever changes
// the field, so a locked field never sits under a caption that looks active.
void CaptionFollowsField(QWidget* field, QWidget* caption);

// Enter that no control of `page` takes presses `button`, as a window's
// default button: QPushButton's own default works only inside a dialog, and
// the pages live in the main window. A focused button keeps Enter to itself.
void PressOnEnter(QWidget* page, QPushButton* button);

// An edit whose caption label (`EditLabel`) is a sibling in the same parent,
// enabled and shown together with the edit.
class TCaptionedEdit : public QLineEdit {
    Q_OBJECT
  public:
    TCaptionedEdit(const QString& caption, QWidget* parent);
    QLabel* EditLabel() const { return fLabel; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QLabel* fLabel;
};

// A date box with a check box in front: the date counts only while the box is
// checked. The value is a date-time, so a stored day can be taken back while
// the box keeps its own time of day.
class TCheckedDatePicker : public QWidget {
    Q_OBJECT
  public:
    explicit TCheckedDatePicker(QWidget* parent = nullptr);

    QDateTime DateTime() const { return fValue; }
    void SetDateTime(const QDateTime& value);
    QDate Date() const { return fValue.date(); }
    // Takes the day and keeps the time of day the box already holds.
    void SetDate(QDate day);

    bool Checked() const;
    void SetChecked(bool checked);

    QCheckBox* CheckBox() const { return fCheck; }
    QDateTimeEdit* Edit() const { return fEdit; }

  signals:
    void Changed();

  private:
    QCheckBox* fCheck;
    QDateTimeEdit* fEdit;
    QDateTime fValue;
};

// A picture (the program's logo) that reports a mouse click with the keyboard
// modifiers held at that moment.
class TClickablePicture : public QLabel {
    Q_OBJECT
  public:
    explicit TClickablePicture(QWidget* parent = nullptr);

  signals:
    void Clicked(Qt::KeyboardModifiers modifiers);

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// Shows one page, scaled to fit the view with its proportions kept.
class TPageView : public QWidget {
    Q_OBJECT
  public:
    explicit TPageView(QWidget* parent = nullptr);

    const QImage& Image() const { return fImage; }
    void SetImage(const QImage& image);
    void Clear();
    bool IsEmpty() const { return fImage.isNull(); }
    // The rectangle the page takes in the view: fitted and centred.
    QRect FittedRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage fImage;
    // The page scaled to the view, made once per size: a 300 dpi page is
    // too large to resample smoothly at every repaint on the UI thread.
    mutable QImage fScaled;
};

class TCaptionedEdit;

// Building blocks of the pages: every control carries its designed name as
// its objectName, which the settings file and the tests find it by.
namespace pagebuild {

template <class W> W* Named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QLabel* NewLabel(const QString& text, QWidget* parent, const char* name, bool bold = false);
// A label that shows a value from a record (a patient's name or ID, a study
// description): its text never widens the page, and a text longer than the
// room it has ends in an ellipsis.
QLabel* NewValueLabel(const QString& text, QWidget* parent, const char* name);
// A button that Enter does not press unless it is the page's default.
QPushButton* NewButton(const QString& text, QWidget* parent, const char* name);
// A drop-down box whose text the operator may type. The description boxes
// complete by their own rule, so for them the platform's completion is off.
QComboBox* NewTextBox(QWidget* parent, const char* name, bool ownCompletion);
// The caption label is named after the edit, with "Label" appended.
TCaptionedEdit* NewCaptionedEdit(const QString& caption, QWidget* parent, const char* name,
                                 bool bold = false);
void SetBold(QWidget* widget);
// The program's logo as a picture of its own size, which reports clicks.
TClickablePicture* NewLogo(QWidget* parent, const char* name);
// The selected patient's name: Arial, bold, 16 pixels high.
QFont PatientNameFont();
// New items for a box whose shown text is a field's value: the text stays.
void ReplaceItemsKeepText(QComboBox* box, const QStringList& items);

} // namespace pagebuild
