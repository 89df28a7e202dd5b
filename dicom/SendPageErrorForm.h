#pragma once
// The send-error dialog: tells the operator which destination a page could
// not be stored on and why, and which pages were kept as files instead.
#include "dicom/FailedPages.h"

#include <QDialog>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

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
    // Below the texts: whose pages failed and where each was kept. Hidden
    // until there is something to list.
    QPlainTextEdit* PagesMemo;

    void SetPagesLines(const QStringList& lines);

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

// One send-error dialog on its way to the operator: the texts of the page
// that raised it, and every page of the same job that failed while it was
// open. Lives on the user-interface thread only; pages may be added while
// it is shown.
struct TSendFailureReport {
    QStringList memoLines;
    std::string jobKey;
    std::vector<TFailedPage> pages;
    // Called after a page was added while the report is shown.
    std::function<void()> changed;
};

// Tells the operator of a page that was not stored and has been kept (or
// not) as a file. Does not wait for the operator: from another thread the
// report goes to the user-interface thread and this returns at once. One
// dialog is shown at a time: while it is open, the failures of its job join
// its list, and those of other jobs wait for a dialog of their own until it
// has been closed.
void ReportSendFailure(const QStringList& memoLines, const TFailedPage& page);

// Shows, now, every failure that has not been shown yet, of whatever job, in
// one dialog (the program is about to end). Each job's pages are a group of
// their own in its list.
void FlushSendFailureReports();

// While one of these lives, failures are collected and no new dialog is
// shown: the shut-down sends the last pages on the user-interface thread
// and shows what failed in one dialog once they are all through
// (FlushSendFailureReports), and a program that must end at once shows
// nothing more. User-interface thread only.
class TSendFailureReportsHeld {
  public:
    TSendFailureReportsHeld();
    ~TSendFailureReportsHeld();
    TSendFailureReportsHeld(const TSendFailureReportsHeld&) = delete;
    TSendFailureReportsHeld& operator=(const TSendFailureReportsHeld&) = delete;
};

// Replaces what showing a report means (tests look at it instead of waiting
// for an operator); runs on the user-interface thread and stands for the
// dialog being open until it returns. Takes precedence over the presenter
// above, which otherwise gets the memo lines, an empty line and the pages'
// lines. An empty presenter restores the dialog.
using TSendFailurePresenter = std::function<void(const TSendFailureReport& report)>;
void SetSendFailurePresenter(TSendFailurePresenter presenter);
