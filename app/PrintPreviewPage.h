#pragma once
// The main window's "Print Preview" page, shown only in the hidden debug
// mode: a large preview of one page file and, on the right, the list of the
// page files found.
#include "app/PageWidgets.h"

#include <QWidget>

class QListWidget;

class TPrintPreviewPage : public QWidget {
    Q_OBJECT
  public:
    explicit TPrintPreviewPage(QWidget* parent = nullptr);

    TPageView* ImageEnView1;
    // One column of thumbnails; each entry keeps the path of its file in
    // Qt::UserRole.
    QListWidget* ImageEnMView1;
};
