#pragma once
// The main window's page control: a stack of pages under a row of tabs of
// our own. A page's tab can be hidden while the page stays current (the Scan
// page has no tab at all), which a QTabWidget cannot do; with no tab shown
// the tab row disappears.
#include <QString>
#include <QWidget>

#include <vector>

class QStackedWidget;
class QTabBar;

class TPageControl : public QWidget {
    Q_OBJECT

  public:
    explicit TPageControl(QWidget* parent = nullptr);

    // Appends a page; the control takes it over. Its tab starts shown.
    int AddPage(QWidget* page, const QString& caption);
    int PageCount() const;
    QWidget* Page(int index) const;

    int ActivePageIndex() const;
    QWidget* ActivePage() const;
    void SetActivePageIndex(int index);
    void SetActivePage(QWidget* page);

    bool TabVisible(int index) const;
    void SetTabVisible(int index, bool visible);
    // The tab index among the shown tabs of the active page, -1 when its tab
    // is hidden.
    int TabIndex() const;
    // Selects the n-th shown tab and makes its page current.
    void SetTabIndex(int shownTab);
    bool TabRowShown() const;

    QTabBar* TabBar() const { return tabs_; }
    QStackedWidget* Stack() const { return stack_; }

  signals:
    // The active page changed, by the operator or by code.
    void Change();

  private:
    void SyncTabs();

    QTabBar* tabs_;
    QStackedWidget* stack_;
    std::vector<bool> tabVisible_;
    bool syncing_ = false;
};
