#pragma once
// The patient selector list: a report-style view over TPatientSelectorModel,
// which holds everything that needs no window. The host sets the criteria
// and the query destination as properties, hands over the row list and its
// study list, and calls Search.
#include "dicom/DicomTypes.h"
#include "query/ListViewData.h"
#include "query/PatientSelectorModel.h"

#include <QPointer>
#include <QString>
#include <QTreeView>
#include <QTreeWidget>

#include <cstdint>

class QItemSelection;

class TOrvanePatientSelectorListView : public QTreeView {
    Q_OBJECT
    Q_PROPERTY(int SelectedItem READ SelectedItem)
    Q_PROPERTY(QString PatientName READ PatientName WRITE SetPatientName)
    Q_PROPERTY(QString PatientID READ PatientID WRITE SetPatientID)
    Q_PROPERTY(QString PatientBirthDate READ PatientBirthDate WRITE SetPatientBirthDate)
    Q_PROPERTY(QString PatientSex READ PatientSex WRITE SetPatientSex)
    Q_PROPERTY(QString StudyDate READ StudyDate WRITE SetStudyDate)
    Q_PROPERTY(QString AccessionNumber READ AccessionNumber WRITE SetAccessionNumber)
    Q_PROPERTY(QString RequestedProcedureId READ RequestedProcedureId WRITE SetRequestedProcedureId)
    Q_PROPERTY(QString ScheduledStationAET READ ScheduledStationAET WRITE SetScheduledStationAET)
    Q_PROPERTY(QString SPSStartDate READ SPSStartDate WRITE SetSPSStartDate)
    Q_PROPERTY(QString Modality READ Modality WRITE SetModality)
    Q_PROPERTY(QString PacsHostName READ PacsHostName WRITE SetPacsHostName)
    Q_PROPERTY(uint PacsPort READ PacsPort WRITE SetPacsPort)
    Q_PROPERTY(QString PacsAET READ PacsAET WRITE SetPacsAET)
    Q_PROPERTY(QString CallingAET READ CallingAET WRITE SetCallingAET)
    Q_PROPERTY(uint Timeout READ Timeout WRITE SetTimeout)
    Q_PROPERTY(bool AppendAsterixToQuery READ AppendAsterixToQuery WRITE SetAppendAsterixToQuery)
    Q_PROPERTY(QString MissingFieldText READ MissingFieldText WRITE SetMissingFieldText)
    Q_PROPERTY(QString HeaderWidths READ HeaderWidths WRITE SetHeaderWidths)

  public:
    explicit TOrvanePatientSelectorListView(QWidget* parent = nullptr);
    ~TOrvanePatientSelectorListView() override;

    TPatientSelectorModel* Model() const { return fModel; }

    // ---- Criteria ----
    QString PatientName() const { return fModel->PatientName(); }
    void SetPatientName(const QString& v) { fModel->SetPatientName(v); }
    QString PatientID() const { return fModel->PatientID(); }
    void SetPatientID(const QString& v) { fModel->SetPatientID(v); }
    QString PatientBirthDate() const { return fModel->PatientBirthDate(); }
    void SetPatientBirthDate(const QString& v) { fModel->SetPatientBirthDate(v); }
    QString PatientSex() const { return fModel->PatientSex(); }
    void SetPatientSex(const QString& v) { fModel->SetPatientSex(v); }
    QString StudyDate() const { return fModel->StudyDate(); }
    void SetStudyDate(const QString& v) { fModel->SetStudyDate(v); }
    QString AccessionNumber() const { return fModel->AccessionNumber(); }
    void SetAccessionNumber(const QString& v) { fModel->SetAccessionNumber(v); }
    QString RequestedProcedureId() const { return fModel->RequestedProcedureId(); }
    void SetRequestedProcedureId(const QString& v) { fModel->SetRequestedProcedureId(v); }
    QString ScheduledStationAET() const { return fModel->ScheduledStationAET(); }
    void SetScheduledStationAET(const QString& v) { fModel->SetScheduledStationAET(v); }
    QString SPSStartDate() const { return fModel->SPSStartDate(); }
    void SetSPSStartDate(const QString& v) { fModel->SetSPSStartDate(v); }
    QString Modality() const { return fModel->Modality(); }
    void SetModality(const QString& v) { fModel->SetModality(v); }

    // ---- Destination ----
    QString PacsHostName() const { return fModel->PacsHostName(); }
    void SetPacsHostName(const QString& v) { fModel->SetPacsHostName(v); }
    uint32_t PacsPort() const { return fModel->PacsPort(); }
    void SetPacsPort(uint32_t v) { fModel->SetPacsPort(v); }
    QString PacsAET() const { return fModel->PacsAET(); }
    void SetPacsAET(const QString& v) { fModel->SetPacsAET(v); }
    QString CallingAET() const { return fModel->CallingAET(); }
    void SetCallingAET(const QString& v) { fModel->SetCallingAET(v); }
    uint32_t Timeout() const { return fModel->Timeout(); } // milliseconds
    void SetTimeout(uint32_t v) { fModel->SetTimeout(v); }

    // ---- Options ----
    LEVEL Level() const { return LEVEL_PATIENT; }
    LEVEL MaxLevel() const { return fModel->MaxLevel(); }
    bool AppendAsterixToQuery() const { return fModel->AppendAsterixToQuery(); }
    void SetAppendAsterixToQuery(bool v) { fModel->SetAppendAsterixToQuery(v); }
    QString MissingFieldText() const { return fModel->MissingFieldText(); }
    void SetMissingFieldText(const QString& v) { fModel->SetMissingFieldText(v); }
    // Kept for the form storage of older settings; widths are not stored.
    QString HeaderWidths() const { return {}; }
    void SetHeaderWidths(const QString&) {}
    INPUT_CHECK InputCheck() const { return m_InputCheck; }
    void SetInputCheck(INPUT_CHECK v) { m_InputCheck = v; }
    INFORMATION_MODEL InformationModel() const { return fModel->InformationModel(); }
    void SetInformationModel(INFORMATION_MODEL v) { fModel->SetInformationModel(v); }
    // Whether the font choice found a font with wide Unicode coverage.
    bool Unicode() const { return fModel->Unicode(); }

    // The host's row list: given before the first search, alive until the
    // selector is destroyed. The rows in it are the selector's.
    TListTree* ListTree() const { return fModel->ListTree(); }
    void SetListTree(TListTree* list) { fModel->SetListTree(list); }

    // The host's study list (columns "Study ID", "Description", "Date",
    // "Accession number"); filled with the selected patient's studies.
    QTreeWidget* StudiesListView() const { return fStudiesListView; }
    void SetStudiesListView(QTreeWidget* list);
    // The study list's lines that are studies; a note above them (the
    // studies are being fetched, or the list is cut short) is none.
    static bool IsStudyItem(const QTreeWidgetItem* item);
    static int StudyItemCount(const QTreeWidget* list);
    // The place of a study line among the studies (the place of its study
    // in the selected row's cache); -1 for a note or a line not listed.
    static int StudyIndexOf(const QTreeWidget* list, const QTreeWidgetItem* item);

    // ---- State ----
    int SelectedItem() const { return fModel->SelectedItem(); }
    int NumberOfItems() const { return fModel->NumberOfItems(); }

    // ---- Operations ----
    void Search() { fModel->Search(); }
    void Reset();
    // A running query goes on: a new search is the way to stop one.
    void Cancel() {}
    // Chooses the font once the event loop runs again.
    void AutoSetFont();
    // Empties the list shown; the rows stay in the row list.
    void Clear();

  signals:
    void OnPatientSelected(TPatientData& patientData);
    void OnStudySelected(TStudyData& studyData);
    void OnSeriesSelected(TSeriesData& seriesData);
    void OnSearchCompleted();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    Q_INVOKABLE void WMAutoSetFont();
    void ApplyColumnWidths();
    void FillStudyList();
    void ShowStudyNote();
    void SelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);

    TPatientSelectorModel* fModel;
    QPointer<QTreeWidget> fStudiesListView;
    INPUT_CHECK m_InputCheck = INPUT_CHECK_NONE;
};
