#pragma once
// The send-error dialogs as an operator sees them: how many appeared, and
// how many were ever open at once.
#include "dicom/SendPageErrorForm.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <set>

namespace tbtest {

// Counts the dialogs shown while it lives. A second one open at once would
// wait for an operator: it is closed here, and counted.
class DialogWatch : public QObject {
  public:
    DialogWatch() { qApp->installEventFilter(this); }
    ~DialogWatch() override { qApp->removeEventFilter(this); }
    int Appeared() const { return appeared_; }
    int MostOpen() const { return mostOpen_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<TSendPageError*>(watched);
        if (dialog && event->type() == QEvent::Show && open_.insert(dialog).second) {
            ++appeared_;
            mostOpen_ = std::max(mostOpen_, int(open_.size()));
            if (open_.size() > 1)
                QTimer::singleShot(0, dialog, [dialog] { dialog->reject(); });
        } else if (dialog && event->type() == QEvent::Hide) {
            open_.erase(dialog);
        }
        return false;
    }

  private:
    std::set<TSendPageError*> open_;
    int appeared_ = 0;
    int mostOpen_ = 0;
};

// The send-error dialog waiting for the operator now, or null.
inline TSendPageError* OpenSendErrorDialog() {
    return qobject_cast<TSendPageError*>(QApplication::activeModalWidget());
}

} // namespace tbtest
