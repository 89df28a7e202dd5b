#pragma once
// The main window's "Scan" page: the job's demographics, the page view, the
// page strip and the buttons that scan, review and store the pages.
#include "app/PageWidgets.h"
#include "app/ThumbnailView.h"

#include <QWidget>

class QGroupBox;
class QLabel;
class QPushButton;

class TScanPage : public QWidget {
    Q_OBJECT
  public:
    explicit TScanPage(QWidget* parent = nullptr);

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
    // The series number and description as the job's header holds them,
    // which every page of the job carries: shown, not edited, like the
    // values above (they are chosen before "Continue", where they are
    // checked). The names are those of the edit and the box they once were.
    QLabel* ScanLSeriesNumber;
    QLabel* ScanESeriesNumber;
    QLabel* ScanLSeriesDescription;
    QLabel* ScanCBSeriesDescription;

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
