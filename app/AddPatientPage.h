#pragma once
// The main window's "Add Patient" page: a patient, a study and a series typed
// in by the operator, for a job without a query.
#include "app/PageWidgets.h"

#include <QStringList>
#include <QWidget>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TAddPatientPage : public QWidget {
    Q_OBJECT
  public:
    explicit TAddPatientPage(QWidget* parent = nullptr);

    // ---- Applying the settings ----
    void SetDescriptionLists(const QStringList& seriesDescriptions,
                             const QStringList& studyDescriptions);
    void SetImportFileShown(bool shown);
    // When a job ends: the patient and study fields are emptied (birth date
    // unticked, sex back to its first state, series number "1"), so nothing
    // of this patient reaches the next one typed; the operator's name and
    // the series description keep their texts.
    void ClearPatientAndStudy();

    // ---- "Patient parameters" ----
    QGroupBox* AGBPatient;
    QLabel* ALPatientName;
    QLineEdit* AEPatientName;
    QLabel* ALPatientId;
    QLineEdit* AEPatientId;
    QLabel* ALBirthDate;
    TCheckedDatePicker* ADTPickBirthDate;
    QLabel* ALSex;
    QComboBox* ACBSex;

    // ---- "Study parameters" ----
    QGroupBox* AGBStudy;
    TCaptionedEdit* ALEStudyId;
    QLabel* ALStudyDescription;
    QComboBox* ACBStudyDescription;

    // ---- "Series parameters" ----
    QGroupBox* AGBSeries;
    TCaptionedEdit* ALESeriesNumber;
    QLabel* ALSeriesDescription;
    QComboBox* CBSeriesDescription;
    TCaptionedEdit* ALERefPhysician;
    TCaptionedEdit* ALEOperatorname;

    // ---- Page ----
    QPushButton* Button7;
    QPushButton* Button6;
    QPushButton* Button1;
    QLabel* APLImportFileName;
    TClickablePicture* Image2;

  signals:
    // The page has become the one shown.
    void Shown();

  protected:
    void showEvent(QShowEvent* event) override;
};
