#pragma once
// A titled group of radio buttons with one chosen item, as the settings
// windows use it: the chosen item is a number (-1 for none), and Click comes
// whenever it changes, whether the operator clicked or code set it, and not
// when it is set to the item already chosen.
#include <QGroupBox>
#include <QStringList>

class QButtonGroup;
class QVBoxLayout;

class TRadioGroup : public QGroupBox {
    Q_OBJECT
  public:
    TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent = nullptr);

    int ItemIndex() const { return itemIndex_; }
    // -1 (or any number outside the items) chooses nothing.
    void SetItemIndex(int index);
    int Count() const;
    QString ItemText(int index) const;

  signals:
    void Click();

  private:
    QButtonGroup* buttons_;
    int itemIndex_ = -1;
};
