#pragma once
// Lets the operator choose one of the scanners the system offers. It can open
// before the list is known (gathering it takes seconds with every back-end
// of the machine): it then waits under a busy cursor, its list and its
// "Select" button disabled, until SetSources brings the list.
#include "platform/ScannerSession.h"

#include <QDialog>

class QListWidget;
class QPushButton;

namespace platform {

class ScannerSourceDialog : public QDialog {
    Q_OBJECT
  public:
    ScannerSourceDialog(QWidget* parent, const std::vector<ScannerSource>& sources,
                        const QString& selected);
    // Waiting for the list.
    ScannerSourceDialog(QWidget* parent, const QString& selected);

    void SetSources(const std::vector<ScannerSource>& sources);
    bool Waiting() const { return waiting_; }

    // The chosen source's name; empty when none was chosen.
    QString Chosen() const;

  private:
    void Build();
    void Fit();

    QListWidget* list_;
    QPushButton* select_ = nullptr;
    QString selected_;
    bool waiting_ = false;
};

} // namespace platform
