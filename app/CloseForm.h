#pragma once
// The progress dialog of the shut-down: "Transmitting images" and a bar
// that advances one step per page sent; or, while the pages are kept as
// files instead, which page is being written.
#include <QDialog>
#include <QMessageBox>

#include <memory>

class QLabel;
class QProgressBar;

class TEmptyQueueForm : public QDialog {
    Q_OBJECT

  public:
    explicit TEmptyQueueForm(QWidget* parent = nullptr);

    QLabel* Label1;
    QProgressBar* ProgressBar1;

    // "Keeping page 37 of 100 as a file..."
    void SetKeeping(int page, int total);
};

// The question asked when pages are still pending as the program closes:
// the question itself, and under it how many pages and whose (details).
// Without owner: the main window may already be on its way out.
std::unique_ptr<QMessageBox> PendingPagesQuestionBox(const QString& details);
