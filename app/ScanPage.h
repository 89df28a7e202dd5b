#pragma once
// The main window's "Scan" page: the job's demographics, the page view, the
// page strip and the buttons that scan, review and store the pages.
#include "app/PageWidgets.h"
#include "app/ThumbnailView.h"

#include <QStringList>
#include <QWidget>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TScanPage : public QWidget {
    Q_OBJECT
  public:
    explicit TScanPage(QWidget* parent = nullptr);

    void SetSeriesDescriptions(const QStringList& seriesDescriptions);

    // ---- "Demographics" ----
    QGroupBox* GroupBox3;
    QLabel* ScanLPatientName;
    QLabel* ScanLPatientId;
    QLabel* ScanLPatientIdText;
    QLabel* ScanLBirthdate;
    QLabel* ScanLBDateEdit;
    QLabel* ScanLSex;
    QLabel* ScanLSexEdit;
    QLabel* ScanLStudyId;
    QLabel* ScanLStudyIdEdit;
    QLabel* ScanLStudyDescription;
    QLabel* ScanLStudyDescriptionEdit;
    QLabel* ScanLSeriesNumber;
    QLineEdit* ScanESeriesNumber;
    QLabel* ScanLSeriesDescription;
    QComboBox* ScanCBSeriesDescription;

    // ---- Page view and buttons beside it ----
    TPageView* SImageEnView;
    QPushButton* AddPageBtn;
    QPushButton* SScan;
    QPushButton* TFliph;
    QPushButton* SFlipv;
    TClickablePicture* ScanImage;
    QPushButton* SDelete;
    QPushButton* SDeleteAll;

    // ---- Page strip and the job's buttons ----
    // One row of pages with a horizontal scroll bar.
    TThumbnailView* SThumbnailview;
    QPushButton* Snpatient;
    QPushButton* SCancel;
};
