#pragma once
// The progress dialog of the shut-down: "Transmitting images" and a bar
// that advances one step per page sent.
#include <QDialog>

class QLabel;
class QProgressBar;

class TEmptyQueueForm : public QDialog {
    Q_OBJECT

  public:
    explicit TEmptyQueueForm(QWidget* parent = nullptr);

    QLabel* Label1;
    QProgressBar* ProgressBar1;
};
