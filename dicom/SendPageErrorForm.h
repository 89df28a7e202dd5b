#pragma once
// The send-error dialog: tells the operator which destination a page could
// not be stored on and why.
#include <QDialog>
#include <QStringList>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TSendPageError : public QDialog {
    Q_OBJECT

  public:
    explicit TSendPageError(QWidget* parent = nullptr);

    QPlainTextEdit* ErrorMemo;
    QLabel* ErrorLabel;
    QPushButton* CloseButton;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // Grows the label, the button and the dialog from their design geometry
    // until the texts they hold now fit in the font this machine has.
    void FitToText();
};

// Shows the dialog with these memo lines and returns once the operator has
// closed it. From the user-interface thread it is shown directly; from any
// other thread it is shown on the user-interface thread and the caller waits
// for it. Without a QApplication the lines only go to the log.
void ShowSendPageError(const QStringList& memoLines);

// Replaces what showing means (tests record the lines instead of waiting for
// an operator). The presenter still runs on the user-interface thread. An
// empty presenter restores the dialog.
using TSendPageErrorPresenter = std::function<void(const QStringList& memoLines)>;
void SetSendPageErrorPresenter(TSendPageErrorPresenter presenter);
