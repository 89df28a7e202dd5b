/*
 * Builds Qt's own open-file dialog with a preview pane to the right of its file list, holding a
 * picture label and two text labels. Each change of the current file goes to the preview model's
 * Show; each Changed signal from the model calls UpdatePreview, which copies the model's current
 * preview into the three labels. RunOpenImageDialog switches the video preview on, runs the dialog
 * and returns the chosen file.
 */
#include "app/OpenImageDialog.h"
#include "platform/WindowRoom.h"

#include <QHeaderView>
#include <QTreeView>

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

TOpenImageDialog::TOpenImageDialog(QWidget* parent, const QStringList& nameFilters)
    : QFileDialog(parent, QStringLiteral("Open")),
      model_(new TOpenPreviewModel(kPictureBox, this)) {
    setObjectName(QStringLiteral("OpenImageDialog"));
    // The grid layout and the "treeView" list used below belong to Qt's own dialog widgets, so the
    // pane and the column setup rely on this option.
    setOption(QFileDialog::DontUseNativeDialog);
    setOption(QFileDialog::HideNameFilterDetails);
    // Only one existing file can be chosen, so RunOpenImageDialog takes the first selected entry.
    setFileMode(QFileDialog::ExistingFile);
    setNameFilters(nameFilters);

    auto* pane = new QFrame(this);
    pane->setObjectName(QStringLiteral("OpenPreview"));
    pane->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(pane);
    picture_ = new QLabel(pane);
    picture_->setObjectName(QStringLiteral("OpenPreviewPicture"));
    // The label is as big as the model's box, so a picture the model has shrunk to fit that box
    // never makes the label grow.
    picture_->setFixedSize(kPictureBox);
    picture_->setAlignment(Qt::AlignCenter);
    size_ = new QLabel(pane);
    size_->setObjectName(QStringLiteral("OpenPreviewSize"));
    frames_ = new QLabel(pane);
    frames_->setObjectName(QStringLiteral("OpenPreviewFrames"));
    column->addWidget(picture_);
    column->addWidget(size_);
    column->addWidget(frames_);
    column->addStretch(1);

    // Qt's dialog lays out its parts in a grid: the pane goes right of the
    // list, over the rows of the list and of the file name.
    if (auto* grid = qobject_cast<QGridLayout*>(layout()))
        grid->addWidget(pane, 1, grid->columnCount(), 2, 1);

    // Room for the list's columns beside the preview, well within a 1024x768
    // screen.
    resize(kOpeningSize.boundedTo(platform::WindowRoom(this)));
    // The size, type and date columns show their texts whole; the name takes
    // the rest of the list's width.
    if (auto* list = findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = list->header();
        header->setStretchLastSection(false);
        // Column 0 is the name column.
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }

    connect(this, &QFileDialog::currentChanged, model_, &TOpenPreviewModel::Show);
    connect(model_, &TOpenPreviewModel::Changed, this, &TOpenImageDialog::UpdatePreview);
    // At first the model shows no path, so this call starts the pane empty.
    UpdatePreview();
}

void TOpenImageDialog::UpdatePreview() {
    const TOpenPreview& p = model_->Preview();
    if (p.path.isEmpty()) {
        picture_->clear();
        size_->clear();
        frames_->clear();
        return;
    }
    // With no picture yet, "Reading..." shows while the decode runs and "No preview" once it has
    // finished.
    if (p.picture.isNull())
        picture_->setText(p.finished ? QStringLiteral("No preview") : QStringLiteral("Reading..."));
    else
        picture_->setPixmap(QPixmap::fromImage(p.picture));
    size_->setText(
        p.frameSize.isEmpty()
            ? QString()
            : QStringLiteral("%1 x %2 pixels").arg(p.frameSize.width()).arg(p.frameSize.height()));
    // The checks run in this order: a failure first, then a whole count (12 counted frames give
    // "12 frames"), then a playing video's frame number, then a decode still running. A finished
    // decode with no count, such as a video stopped at its first frame, clears the label.
    if (p.failed)
        frames_->setText(QStringLiteral("The file cannot be read."));
    else if (p.counted)
        frames_->setText(p.frames == 1 ? QStringLiteral("1 frame")
                                       : QStringLiteral("%1 frames").arg(p.frames));
    else if (p.video && p.frames > 0)
        frames_->setText(QStringLiteral("Frame %1").arg(p.frames));
    else if (!p.finished)
        frames_->setText(QStringLiteral("Counting frames..."));
    else
        frames_->clear();
}

QString RunOpenImageDialog(QWidget* parent, const QStringList& nameFilters) {
    TOpenImageDialog dialog(parent, nameFilters);
    dialog.SetVideoPreview(true);
    // A cancelled dialog, or one with nothing selected, gives an empty string.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().front();
}
