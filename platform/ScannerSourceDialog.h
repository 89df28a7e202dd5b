#pragma once
// Lets the operator choose one of the scanners the system offers.
#include "platform/ScannerSession.h"

#include <QDialog>

class QListWidget;

namespace platform {

class ScannerSourceDialog : public QDialog {
    Q_OBJECT
  public:
    ScannerSourceDialog(QWidget* parent, const std::vector<ScannerSource>& sources,
                        const QString& selected);

    // The chosen source's name; empty when none was chosen.
    QString Chosen() const;

    // Shows the dialog modally; the chosen name, or empty when cancelled.
    static QString Choose(QWidget* parent, const std::vector<ScannerSource>& sources,
                          const QString& selected);

  private:
    QListWidget* list_;
};

} // namespace platform
