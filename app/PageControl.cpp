/*
 * Pairs a QTabBar with a QStackedWidget so the current page and the shown tabs can be set apart.
 * Both widgets and tabVisible_ grow together in AddPage, so index i means the same page in all
 * three. Each change goes through SetActivePageIndex or SetTabVisible and ends in SyncTabs.
 * SyncTabs pushes visibility and the current tab into the bar with its signals blocked and raises
 * syncing_, so the currentChanged handler reacts only to the operator's clicks.
 */
#include "app/PageControl.h"

#include <QSignalBlocker>

#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>
#include <algorithm>

TPageControl::TPageControl(QWidget* parent) : QWidget(parent) {
    tabs_ = new QTabBar(this);
    tabs_->setObjectName(QStringLiteral("PageControlTabs"));
    tabs_->setExpanding(false);
    tabs_->setDrawBase(true);
    stack_ = new QStackedWidget(this);
    stack_->setObjectName(QStringLiteral("PageControlStack"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tabs_);
    layout->addWidget(stack_, 1);

    // Only the operator's clicks arrive here: code changes the page through
    // SetActivePageIndex, which re-synchronises the tabs with signals held.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int tab) {
        if (syncing_ || tab < 0)
            return;
        SetActivePageIndex(tab);
    });
}

int TPageControl::AddPage(QWidget* page, const QString& caption) {
    const int index = stack_->addWidget(page);
    {
        // Adding a tab can move the bar's current index and emit currentChanged. Blocking it keeps
        // that from switching pages before tabVisible_ has the new entry.
        QSignalBlocker block(tabs_);
        tabs_->addTab(caption);
    }
    tabVisible_.push_back(true);
    SyncTabs();
    return index;
}

int TPageControl::PageCount() const {
    return stack_->count();
}

QWidget* TPageControl::Page(int index) const {
    return stack_->widget(index);
}

int TPageControl::ActivePageIndex() const {
    return stack_->currentIndex();
}

QWidget* TPageControl::ActivePage() const {
    return stack_->currentWidget();
}

void TPageControl::SetActivePageIndex(int index) {
    if (index < 0 || index >= PageCount())
        return;
    // SyncTabs runs even when the index is unchanged, but Change is emitted only on a real switch,
    // so repeating the current index stays silent.
    const bool changed = index != stack_->currentIndex();
    stack_->setCurrentIndex(index);
    SyncTabs();
    if (changed)
        emit Change();
}

void TPageControl::SetActivePage(QWidget* page) {
    SetActivePageIndex(stack_->indexOf(page));
}

bool TPageControl::TabVisible(int index) const {
    return index >= 0 && index < static_cast<int>(tabVisible_.size()) && tabVisible_[index];
}

void TPageControl::SetTabVisible(int index, bool visible) {
    if (index < 0 || index >= static_cast<int>(tabVisible_.size()))
        return;
    tabVisible_[index] = visible;
    SyncTabs();
}

int TPageControl::TabIndex() const {
    const int active = ActivePageIndex();
    if (!TabVisible(active))
        return -1;
    // Counts shown tabs in front of the active page: with visibility [shown, hidden, shown] and
    // page 2 active, the result is 1.
    int shown = 0;
    for (int i = 0; i < active; ++i)
        shown += tabVisible_[i] ? 1 : 0;
    return shown;
}

void TPageControl::SetTabIndex(int shownTab) {
    int shown = -1;
    for (int i = 0; i < PageCount(); ++i) {
        // shown is incremented only for visible pages because of the short-circuit, so shownTab 1
        // with [shown, hidden, shown] selects page 2; a negative or too large shownTab changes
        // nothing.
        if (tabVisible_[i] && ++shown == shownTab) {
            SetActivePageIndex(i);
            return;
        }
    }
}

bool TPageControl::TabRowShown() const {
    // isHidden reads the bar's own hidden flag, so the answer holds even while the window itself
    // is not shown.
    return !tabs_->isHidden();
}

void TPageControl::SyncTabs() {
    syncing_ = true;
    {
        QSignalBlocker block(tabs_);
        for (int i = 0; i < tabs_->count(); ++i)
            tabs_->setTabVisible(i, tabVisible_[i]);
        const int active = ActivePageIndex();
        // With the active page's tab hidden, the bar keeps its old current tab, but the row is
        // then hidden below.
        if (TabVisible(active))
            tabs_->setCurrentIndex(active);
    }
    // The tab row shows no tab while the active page has none (the Scan
    // page), and none at all when every tab is hidden.
    const bool anyShown =
        std::find(tabVisible_.begin(), tabVisible_.end(), true) != tabVisible_.end();
    tabs_->setHidden(!anyShown || !TabVisible(ActivePageIndex()));
    syncing_ = false;
}
