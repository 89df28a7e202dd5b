#pragma once
// Stands for the scanner driver's own dialog, which SANE does not have: every
// option of the selected scanner as a control of its kind, written to the
// device as the operator changes it. "Scan" goes on with the scan, "Cancel"
// abandons it.
#include "platform/ScannerOptions.h"

#include <QDialog>

class QLabel;
class QScrollArea;

namespace platform {

class ScannerOptionsDialog : public QDialog {
    Q_OBJECT
  public:
    ScannerOptionsDialog(QWidget* parent, ScannerOptionAccess& options);

    // Shows the dialog modally; true when the operator chose to scan. No
    // dialog opens with nothing to show: a device without options scans as
    // it is (true), one whose options cannot be read does not (false, with
    // `unreadable` saying why).
    static bool Run(QWidget* parent, ScannerOptionAccess& options, QString* unreadable = nullptr);

  private:
    void Rebuild();
    QWidget* EditorFor(const ScannerOption& option);
    void Write(const QByteArray& name, const QVariant& value);

    ScannerOptionAccess& options_;
    QScrollArea* scroll_;
    QLabel* status_;
    bool rebuildQueued_ = false;
    bool empty_ = true; // the last reading gave no option
};

} // namespace platform
