/*
 * Shows the scanner sources in a list whose items keep each source's bare name as item data, and
 * marks the given name as the current item, or else the first row. The waiting constructor builds
 * the same dialog with its list and Select button disabled. A later SetSources call fills the
 * list, enables both and sizes the list to its longest entry. Chosen reads the current item's name
 * and stays empty while the dialog waits.
 */
#include "platform/ScannerSourceDialog.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace platform {

QString ScannerSource::DisplayText() const {
    return QStringLiteral("%1 %2 (%3)").arg(vendor, model, name);
}

ScannerSourceDialog::ScannerSourceDialog(QWidget* parent, const std::vector<ScannerSource>& sources,
                                         const QString& selected)
    : QDialog(parent), list_(new QListWidget(this)), selected_(selected) {
    Build();
    SetSources(sources);
}

ScannerSourceDialog::ScannerSourceDialog(QWidget* parent, const QString& selected)
    : QDialog(parent), list_(new QListWidget(this)), selected_(selected) {
    Build();
    waiting_ = true;
    list_->setEnabled(false);
    select_->setEnabled(false);
    setCursor(Qt::BusyCursor);
}

void ScannerSourceDialog::Build() {
    setWindowTitle(tr("Select Source"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    select_ = buttons->button(QDialogButtonBox::Ok);
    select_->setText(tr("Select"));
    // The guard keeps acceptance from closing the dialog before SetSources has brought the list.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (!waiting_)
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addWidget(buttons);
    resize(420, 260);
}

void ScannerSourceDialog::SetSources(const std::vector<ScannerSource>& sources) {
    list_->clear();
    for (const ScannerSource& source : sources) {
        auto* item = new QListWidgetItem(source.DisplayText(), list_);
        // Chosen returns this stored name, not the display text.
        item->setData(Qt::UserRole, source.name);
        if (source.name == selected_)
            list_->setCurrentItem(item);
    }
    // When the selected name is not among the sources, the first row becomes current. An empty
    // list leaves Select disabled.
    if (!list_->currentItem() && list_->count() > 0)
        list_->setCurrentRow(0);
    waiting_ = false;
    list_->setEnabled(true);
    select_->setEnabled(list_->count() > 0);
    unsetCursor();
    Fit();
}

void ScannerSourceDialog::Fit() {
    // Scanner names are long (vendor, model and device path): the list is as
    // wide as its longest entry, as far as the screen allows.
    int wide = list_->sizeHintForColumn(0) + 2 * list_->frameWidth() +
               list_->verticalScrollBar()->sizeHint().width();
    // For example, an 800 px entry on a screen 1280 px wide is capped at 1152 px.
    if (const QScreen* screen = this->screen())
        wide = std::min(wide, screen->availableGeometry().width() * 9 / 10);
    list_->setMinimumWidth(wide);
}

QString ScannerSourceDialog::Chosen() const {
    const QListWidgetItem* item = list_->currentItem();
    // Empty while waiting, so a dialog closed before the list came reports no choice.
    return item && !waiting_ ? item->data(Qt::UserRole).toString() : QString();
}

} // namespace platform
