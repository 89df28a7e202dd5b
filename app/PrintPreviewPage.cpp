/*
 * Builds the debug-mode print preview page: a page view on the left that takes all spare width,
 * and a fixed 160-pixel column of thumbnails on the right. The constructor only creates, names and
 * lays out the two controls; it fills neither of them and connects no signal.
 */
#include "app/PrintPreviewPage.h"

#include "app/PageFileList.h"

#include <QHBoxLayout>
#include <QListWidget>

TPrintPreviewPage::TPrintPreviewPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("TabSheet3"));
    ImageEnView1 = new TPageView(this);
    ImageEnView1->setObjectName(QStringLiteral("ImageEnView1"));

    // One column of thumbnails, chosen with the mouse only.
    ImageEnMView1 = new QListWidget(this);
    ImageEnMView1->setObjectName(QStringLiteral("ImageEnMView1"));
    ImageEnMView1->setViewMode(QListView::IconMode);
    ImageEnMView1->setFlow(QListView::TopToBottom);
    ImageEnMView1->setWrapping(false);
    ImageEnMView1->setMovement(QListView::Static);
    ImageEnMView1->setIconSize(pagefiles::kThumbnailSize);
    ImageEnMView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ImageEnMView1->setFocusPolicy(Qt::NoFocus);
    ImageEnMView1->setFrameShape(QFrame::Box);
    ImageEnMView1->setFixedWidth(160);

    auto* page = new QHBoxLayout(this);
    page->setContentsMargins(6, 6, 6, 6);
    page->addWidget(ImageEnView1, 1);
    page->addWidget(ImageEnMView1);
}
