#include "platform/ScannerSourceDialog.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace platform {

ScannerSourceDialog::ScannerSourceDialog(QWidget* parent, const std::vector<ScannerSource>& sources,
                                         const QString& selected)
    : QDialog(parent), list_(new QListWidget(this)) {
    setWindowTitle(tr("Select Source"));
    for (const ScannerSource& source : sources) {
        auto* item = new QListWidgetItem(source.DisplayText(), list_);
        item->setData(Qt::UserRole, source.name);
        if (source.name == selected)
            list_->setCurrentItem(item);
    }
    if (!list_->currentItem() && list_->count() > 0)
        list_->setCurrentRow(0);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("Select"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addWidget(buttons);
    resize(420, 260);
    // Scanner names are long (vendor, model and device path): the list is as
    // wide as its longest entry, as far as the screen allows.
    int wide = list_->sizeHintForColumn(0) + 2 * list_->frameWidth() +
               list_->verticalScrollBar()->sizeHint().width();
    if (const QScreen* screen = this->screen())
        wide = std::min(wide, screen->availableGeometry().width() * 9 / 10);
    list_->setMinimumWidth(wide);
}

QString ScannerSourceDialog::Chosen() const {
    const QListWidgetItem* item = list_->currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

QString ScannerSourceDialog::Choose(QWidget* parent, const std::vector<ScannerSource>& sources,
                                    const QString& selected) {
    ScannerSourceDialog dialog(parent, sources, selected);
    return dialog.exec() == QDialog::Accepted ? dialog.Chosen() : QString();
}

} // namespace platform
