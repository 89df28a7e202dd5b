/*
 * Builds TRadioGroup on a QButtonGroup whose button ids are the item positions, so a checked id is
 * the item index. itemIndex_ changes, and Click is emitted, from only two places: the idToggled
 * handler, or SetItemIndex when it clears the choice. Both skip an index equal to the one already
 * held.
 */
#include "app/RadioGroup.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent), buttons_(new QButtonGroup(this)) {
    auto* layout = new QVBoxLayout(this);
    for (int i = 0; i < items.size(); ++i) {
        auto* button = new QRadioButton(items[i], this);
        buttons_->addButton(button, i);
        layout->addWidget(button);
    }
    layout->addStretch();
    connect(buttons_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        // idToggled fires for the button turning off as well as the one turning on, and only the
        // one turning on counts. The id test keeps the item already held from raising Click again.
        if (checked && id != itemIndex_) {
            itemIndex_ = id;
            emit Click();
        }
    });
}

void TRadioGroup::SetItemIndex(int index) {
    if (index < 0 || index >= Count())
        index = -1;
    if (index == itemIndex_)
        return;
    if (index < 0) {
        // A button group never unchecks its last button by itself.
        buttons_->setExclusive(false);
        if (QAbstractButton* b = buttons_->checkedButton())
            b->setChecked(false);
        buttons_->setExclusive(true);
        itemIndex_ = -1;
        emit Click();
        return;
    }
    buttons_->button(index)->setChecked(true); // raises Click through idToggled
}

int TRadioGroup::Count() const {
    return static_cast<int>(buttons_->buttons().size());
}

QString TRadioGroup::ItemText(int index) const {
    QAbstractButton* b = buttons_->button(index);
    return b ? b->text() : QString();
}
