#pragma once
// The main window's "Search" page: the criteria groups, the patient selector
// and the study list, the study and series fields, the saved-query group,
// the destination selectors and the buttons that start a job. The main
// window owns the page and wires its handlers; the page places its own blocks
// for the query's information model.
#include "app/PageWidgets.h"
#include "app/SearchLayout.h"
#include "dicom/DicomTypes.h"
#include "query/ListViewData.h"

#include <QStringList>
#include <QWidget>

class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class TOrvanePatientSelectorListView;

class TSearchPage : public QWidget {
    Q_OBJECT
  public:
    explicit TSearchPage(QWidget* parent = nullptr);

    // The 40 modality codes of `SCBModality`, in their order.
    static const QStringList& ModalityCodes();
    // The items of the sex boxes, in their order.
    static const QStringList& SexItems();

    // ---- Applying the settings ----
    // Shows the worklist fields and places the page's blocks for the model;
    // returns the designed layout, whose window height the main window takes.
    searchlayout::TSearchLayout ApplyInformationModelLayout(INFORMATION_MODEL model);
    // The worklist hides the study list and ticks the procedure date exactly
    // when the current date is to be a worklist criterion; other models show
    // the study list.
    void ApplyStudyListForModel(INFORMATION_MODEL model, bool useCurrentDateForWorklist);
    void SetSaveQueriesShown(bool shown);
    // The name criterion turns the operator's typing into capitals.
    void SetUpperCaseNames(bool upper);
    bool UpperCaseNames() const { return fUpperCaseNames; }
    void SetDescriptionLists(const QStringList& seriesDescriptions,
                             const QStringList& studyDescriptions);
    void SetImportFileShown(bool shown);
    // The selectors and their captions show together.
    void SetQuerySelectorShown(bool shown);
    void SetStorageSelectorShown(bool shown);

    // The main window's row list, handed to the patient selector.
    void SetListTree(TListTree* list);

    // The main window's height for the layout in force: the designed height,
    // or more when the page's blocks need it (the worklist layout with the
    // saved-query group), held within the window's bounds. `chromeHeight` is
    // what the window's menu, tabs and status bar take from its height. The
    // page itself grows a shown window that is too short after each switch.
    int WindowHeight(int chromeHeight) const;

    // The layout in force (by the last ApplyInformationModelLayout).
    const searchlayout::TSearchLayout& Layout() const { return fLayout; }
    // The blocks' places on the page as it is now.
    searchlayout::TSearchPlacement Placement() const;

    QSize minimumSizeHint() const override;

    // ---- Patient group ----
    QGroupBox* SGBPatient;
    QLabel* SLPName;
    QLineEdit* SEPName;
    QLabel* SLPId;
    QLineEdit* SEPid;
    QLabel* Label5;
    TCheckedDatePicker* SDTPickBirthDate;
    QLabel* Label6;
    QComboBox* SCBSex;

    // ---- Study group ----
    QGroupBox* SGBStudy;
    QLabel* SLAccesNr;
    QLineEdit* SEAccessNr;
    QLabel* SLStudyDate;
    TCheckedDatePicker* SDTPickStudyDate;

    // ---- Worklist group ----
    QGroupBox* SGBMwl;
    QLabel* SLReqProcId;
    QLineEdit* SEReqProcId;
    QLabel* Label3;
    QLineEdit* SESchedStatAET;
    QLabel* Label1;
    TCheckedDatePicker* SDTPickProcDate;
    QLabel* Label4;
    QComboBox* SCBModality;

    // ---- Right column ----
    QFrame* SearchClearPanel;
    QPushButton* SBSearch;
    QPushButton* SBClear;
    QLabel* LNoData;
    QLabel* LQuerySource;
    QComboBox* CBQueryDestinations;

    // ---- Saved queries ----
    QGroupBox* SaveQueriesGroupbox;
    TCaptionedEdit* SLEQueryName;
    QComboBox* ComboBox1;
    QPushButton* Button3;
    QPushButton* Button4;

    // ---- Logo panel ----
    QFrame* LogoPanel;
    TClickablePicture* Image1;
    QPushButton* Save;
    QPushButton* Button5;
    QPushButton* SBImportFile;
    QLabel* SLFileName;
    QLabel* LDestination;
    QComboBox* CBStorageDestinations;

    // ---- Patient list ----
    QFrame* Panel1;
    TOrvanePatientSelectorListView* OrvanePatientSelectorListView1;

    // ---- Selected patient ----
    QFrame* PatientLabelsPanel;
    QLabel* SLVisiblePatientLabel;
    QLabel* SLPatientId;
    QLabel* SLVisiblePatientIdLabel;
    QLabel* SLBirthdate;
    QLabel* SLVisibleBirthdateLabel;
    QLabel* SLSex;
    QLabel* SLVisibleSexLabel;

    // ---- Study list ----
    QTreeWidget* ListView1;

    // ---- Study and series ----
    QFrame* StudySeriesPanel;
    TCaptionedEdit* SLEStudyID;
    QLabel* SLStudyDescription;
    QComboBox* SCBStudyDescription;
    TCaptionedEdit* SLERefPhysician;
    TCaptionedEdit* SLESeriesNumber;
    QLabel* SLSeriesDescription;
    QComboBox* SCBSeriesDescription;
    TCaptionedEdit* SLEOperatorName;

  protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void BuildCriteria();
    void BuildRightColumn();
    void BuildLeftColumn();
    searchlayout::TSearchHeights MeasuredHeights() const;
    int RightColumnWidth() const;
    void PlaceBlocks();
    void Relayout();
    // Grows the window this page is shown in when the page's blocks need
    // more height than the window gives it (the worklist layout with the
    // saved-query group); never past the window's bound.
    void FitWindow();
    void UpperCaseEdited(const QString& text);

    searchlayout::TSearchLayout fLayout;
    bool fUpperCaseNames = false;
};
