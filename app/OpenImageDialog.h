#pragma once
// File > "Open": Qt's own file dialog (never the desktop's, which could not
// hold a preview) with a preview pane beside the file list. The file under
// the cursor shows its first frame, its size and its frame count; a video
// plays while its preview is switched on. The decoding is the preview
// model's, off the user-interface thread.
#include "app/OpenPreviewModel.h"

#include <QFileDialog>
#include <QStringList>

class QLabel;

class TOpenImageDialog : public QFileDialog {
    Q_OBJECT
  public:
    TOpenImageDialog(QWidget* parent, const QStringList& nameFilters);

    // The video preview; the dialog's user switches it on before each use.
    void SetVideoPreview(bool on) { model_->SetVideoPreview(on); }

    TOpenPreviewModel* PreviewModel() const { return model_; }
    QLabel* PreviewPicture() const { return picture_; }
    QLabel* PreviewSize() const { return size_; }
    QLabel* PreviewFrames() const { return frames_; }

    // The room the preview draws a picture in.
    static constexpr QSize kPictureBox{200, 200};
    static constexpr QSize kOpeningSize{960, 560};

  private:
    void UpdatePreview();

    TOpenPreviewModel* model_;
    QLabel* picture_;
    QLabel* size_;
    QLabel* frames_;
};

// Runs the dialog with its video preview switched on; the chosen file, or an
// empty string when the dialog was cancelled.
QString RunOpenImageDialog(QWidget* parent, const QStringList& nameFilters);
