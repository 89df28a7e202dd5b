#pragma once
// The patient selector's state and behaviour without any window: criteria and
// destination, query building, the C-FIND jobs and their workers, the rows of
// the last result set with their study caches, the error lines, selection,
// sorting and the selector's events. The list widget is a view over it.
#include "dicom/DicomTypes.h"
#include "query/ListViewData.h"
#include "query/QueryIdentifiers.h"
#include "query/QueryRetrieveThread.h"

#include <QAbstractTableModel>
#include <QDeadlineTimer>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

class TPatientSelectorModel;

// The line below the rows of a result set that a failure cut short.
QString IncompleteListText(const QString& reason);
// The note of a study list that is not whole: how many studies it shows,
// that the archive has more (or may have, when the list was cut for the
// search as a whole and not for this patient), and why.
QString IncompleteStudyListText(const QString& reason, int shown, bool cutForThisPatient);
// The first line of a search that failed without a match: that the search
// failed, and why, in the operator's words. The worker's own lines follow it.
QString SearchFailedText(const QString& error);
// What the study list says while the selected row's studies are asked for.
inline const QString kFetchingStudiesText = QStringLiteral("Looking for the studies\u2026");

// Receives the messages of one C-FIND job and owns the job and its worker
// until the worker's last message has been handled. When the selector goes
// away, or a new search stops waiting, while a worker cannot be stopped in
// time, the relay stays behind on its own, so a late message never reaches
// the selector and the worker is still released once it ends.
class TQueryJobRelay : public TQueryResultReceiver {
    Q_OBJECT

  public:
    // Study queries remember the row that asked for them: the row itself,
    // together with the generation of the row list it belonged to.
    TQueryJobRelay(TPatientSelectorModel* owner, std::unique_ptr<TQueryRetrieveData> job,
                   TListViewData* targetRow = nullptr, uint64_t targetGeneration = 0);
    ~TQueryJobRelay() override;

    void Start();
    void Abort();
    // True once the worker has ended (bounded by deadline).
    bool WaitForWorker(QDeadlineTimer deadline);
    // The selector no longer listens: from now on this relay only cleans up.
    void Detach();
    // The row a study query was asked for; null for a search.
    TListViewData* TargetRow() const { return fTargetRow; }
    // Releases worker, job and relay once the worker has ended, retrying
    // from the event loop instead of blocking it.
    void ReleaseWhenEnded();

    void WMPatientResults(TQueryRetrieveData* job) override;
    void WMStudyResults(TQueryRetrieveData* job) override;
    void WMSeriesResults(TQueryRetrieveData* job) override;
    void WMQueryFinished(TQueryRetrieveData* job) override;

  private:
    QPointer<TPatientSelectorModel> fOwner;
    // Declared before the worker, so the worker (which uses the job) goes first.
    std::unique_ptr<TQueryRetrieveData> fJob;
    std::unique_ptr<TQueryRetrieveThread> fWorker;
    TListViewData* fTargetRow;
    uint64_t fTargetGeneration;
    bool fReleasing = false;
};

class TPatientSelectorModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    // Which columns are built: the initial blank one, the row columns of the
    // result set's information model, or the single column of error lines.
    enum TColumnMode : uint8_t { COLUMNS_INITIAL, COLUMNS_ROWS, COLUMNS_ERROR };

    static constexpr int kInitialColumnWidth = 1000;
    // Bound of the user-interface thread's wait for an aborted worker.
    static constexpr int kAbortWaitMs = 5000;

    explicit TPatientSelectorModel(QObject* parent = nullptr);
    ~TPatientSelectorModel() override;

    // ---- Criteria (UTF-16; sent in the default code page, or all as UTF-8
    // under "ISO_IR 192" when that code page cannot hold one of them) ----
    QString PatientName() const { return m_PatientName; }
    void SetPatientName(const QString& v) { m_PatientName = v; }
    QString PatientID() const { return m_PatientID; }
    void SetPatientID(const QString& v) { m_PatientID = v; }
    QString PatientBirthDate() const { return m_PatientBirthDate; }
    void SetPatientBirthDate(const QString& v) { m_PatientBirthDate = v; }
    QString PatientSex() const { return m_PatientSex; }
    void SetPatientSex(const QString& v) { m_PatientSex = v; }
    QString StudyDate() const { return m_StudyDate; }
    void SetStudyDate(const QString& v) { m_StudyDate = v; }
    QString AccessionNumber() const { return m_AccessionNumber; }
    void SetAccessionNumber(const QString& v) { m_AccessionNumber = v; }
    QString RequestedProcedureId() const { return m_RequestedProcedureId; }
    void SetRequestedProcedureId(const QString& v) { m_RequestedProcedureId = v; }
    QString ScheduledStationAET() const { return m_ScheduledStationAET; }
    void SetScheduledStationAET(const QString& v) { m_ScheduledStationAET = v; }
    QString SPSStartDate() const { return m_SPSStartDate; }
    void SetSPSStartDate(const QString& v) { m_SPSStartDate = v; }
    QString Modality() const { return m_Modality; }
    void SetModality(const QString& v) { m_Modality = v; }

    // ---- Destination and options ----
    QString PacsHostName() const { return m_PacsHostName; }
    void SetPacsHostName(const QString& v) { m_PacsHostName = v; }
    uint32_t PacsPort() const { return m_PacsPort; }
    void SetPacsPort(uint32_t v) { m_PacsPort = v; }
    QString PacsAET() const { return m_PacsAET; }
    void SetPacsAET(const QString& v) { m_PacsAET = v; }
    QString CallingAET() const { return m_CallingAET; }
    void SetCallingAET(const QString& v) { m_CallingAET = v; }
    uint32_t Timeout() const { return m_Timeout; } // milliseconds
    void SetTimeout(uint32_t v) { m_Timeout = v; }
    bool AppendAsterixToQuery() const { return m_AppendAsterixToQuery; }
    void SetAppendAsterixToQuery(bool v) { m_AppendAsterixToQuery = v; }
    QString MissingFieldText() const { return m_MissingFieldText; }
    void SetMissingFieldText(const QString& v);
    bool Unicode() const { return m_Unicode; }
    void SetUnicode(bool v) { m_Unicode = v; }
    INFORMATION_MODEL InformationModel() const { return m_InformationModel; }
    void SetInformationModel(INFORMATION_MODEL v) { m_InformationModel = v; }
    LEVEL MaxLevel() const { return m_MaxLevel; }

    // The host's row list. The selector leaves a list that has gone alone,
    // so the two may be destroyed in either order.
    TListTree* ListTree() const { return fListAlive.expired() ? nullptr : fListTree; }
    void SetListTree(TListTree* list) {
        fListTree = list;
        fListAlive = list ? list->Lifetime() : std::weak_ptr<const void>();
    }

    // ---- State ----
    int SelectedItem() const { return fSelectedItem; }
    int NumberOfItems() const { return NumberOfItemsValue; }
    bool IsQuerying() const { return fCurrent != nullptr; }
    const QStringList& ErrorLines() const { return fListError; }
    bool InErrorMode() const { return !fListError.isEmpty(); }
    int DisplayedCount() const { return fDisplayedCount; }
    // The line shown below the rows when the query failed after some matches
    // had come; empty when the list is whole. It is the model's last row, at
    // DisplayedCount(), and cannot be selected.
    const QString& IncompleteLine() const { return fIncompleteLine; }
    bool HasIncompleteLine() const { return !fIncompleteLine.isEmpty() && !InErrorMode(); }
    // Whether the last query that ended (search or study query) ended with
    // an error or cut short: "No matching results found" is no answer then.
    bool LastQueryFailed() const { return fLastQueryFailed; }
    TColumnMode ColumnMode() const { return fColumnMode; }
    // The model of the result set the rows came from; it decides the row
    // columns and texts until the next result set.
    INFORMATION_MODEL RowsModel() const { return fRowsModel; }
    int ColumnWidth(int column) const;
    // Row `index` of the row list, or null.
    TListViewData* RowAt(int index) const;

    // The study list: whether the host gave one, and what it lists now (in
    // the order of the listed row's cache).
    bool StudyListAttached() const { return fStudyListAttached; }
    void SetStudyListAttached(bool attached) { fStudyListAttached = attached; }
    const TStudyList& ListedStudies() const { return fListedStudies; }
    // The line the study list shows above its studies: that the selected
    // row's studies are being fetched, or that the list is not whole, how
    // many it shows and why; empty when it is whole or nothing is selected.
    QString StudyListNote() const;

    // The current criteria as the search identifier takes them.
    TSearchCriteria Criteria() const;
    // The job that looks up the study of `patient` whose Study ID is
    // `studyId` (TStudyLookup), at the query destination and in the model
    // of the rows shown: Study Root for Study Root rows, Patient Root for
    // others.
    std::unique_ptr<TQueryRetrieveData> StudyLookupJob(const TPatientData& patient,
                                                       const std::string& studyId) const;

    // ---- Operations ----
    // Aborts a running query (waiting, bounded, for its worker) and starts a
    // new search once the messages already queued have been handled.
    void Search();
    // No row selected.
    void Reset() { fSelectedItem = -1; }
    // Shows nothing: no rows, no error lines, no selection. The rows stay in
    // the row list.
    void ClearDisplay();
    // The operator selected displayed row `index`.
    void SelectItem(int index);
    // The operator clicked the header of `column`.
    void ColumnClicked(int column);
    // Starts the study query of `row` when allowed; false when none started.
    bool StartStudyQuery(TListViewData* row);

    // ---- What a job's relay hands over ----
    void PatientResults(TQueryRetrieveData& job);
    void StudyResults(TQueryRetrieveData& job, TListViewData* row, uint64_t generation);
    void QueryFinished(TQueryJobRelay* relay, int numberOfResults, bool failed);

    // ---- QAbstractTableModel ----
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  signals:
    // The selected row's own record.
    void OnPatientSelected(TPatientData& patientData);
    void OnStudySelected(TStudyData& studyData);
    void OnSeriesSelected(TSeriesData& seriesData);
    void OnSearchCompleted();
    // ListedStudies() changed.
    void StudiesListed();
    // StudyListNote() changed; the listed studies did not.
    void StudyNoteChanged();
    // The columns were rebuilt; their widths are ColumnWidth().
    void ColumnsRebuilt();

  private:
    Q_INVOKABLE void WMStartSearch();
    void StartQuery();
    void Launch(std::unique_ptr<TQueryRetrieveData> job, TListViewData* row);
    void FillJobDestination(TQueryRetrieveData& job) const;
    void ListStudies(const TStudyList& studies);
    bool HoldsRow(const TListViewData* row) const;
    // Starts the study query of the selected row once no query runs, when
    // it was asked for while another ran.
    void StartWantedStudyQuery();
    bool CanAskStudiesOf(const TListViewData& row) const;
    void UpdateStudyNote();

    QString m_PatientName;
    QString m_PatientID;
    QString m_PatientBirthDate;
    QString m_PatientSex;
    QString m_StudyDate;
    QString m_AccessionNumber;
    QString m_RequestedProcedureId;
    QString m_ScheduledStationAET;
    QString m_SPSStartDate;
    QString m_Modality;
    QString m_PacsHostName;
    uint32_t m_PacsPort = 0;
    QString m_PacsAET;
    QString m_CallingAET;
    uint32_t m_Timeout = 1000;
    bool m_AppendAsterixToQuery = true;
    LEVEL m_MaxLevel = LEVEL_SERIES;
    QString m_MissingFieldText = QStringLiteral(">Unknown<");
    bool m_Unicode = true;
    INFORMATION_MODEL m_InformationModel = INFORMATION_MODEL_PATIENT_ROOT;

    int fSelectedItem = -1;
    // Use ListTree(), never these: the list may have gone.
    TListTree* fListTree = nullptr;
    std::weak_ptr<const void> fListAlive;
    QStringList fListError;
    QString fIncompleteLine;
    int fDisplayedCount = 0;
    TColumnMode fColumnMode = COLUMNS_INITIAL;
    INFORMATION_MODEL fRowsModel = INFORMATION_MODEL_PATIENT_ROOT;
    // Bumped whenever the rows are replaced, so a study result can tell
    // whether the row it was asked for still exists.
    uint64_t fGeneration = 0;
    bool fStudyListAttached = false;
    TStudyList fListedStudies;
    QString fShownStudyNote;
    bool fLastQueryFailed = false;
    // A row selected while another query ran: its studies are asked for as
    // soon as that query ends, if it is still the selected row.
    TListViewData* fWantedStudiesRow = nullptr;
    uint64_t fWantedGeneration = 0;

    // The query whose results the next search waits for (m_QueryRetrieveThread).
    TQueryJobRelay* fCurrent = nullptr;
    // Every relay whose worker has not yet delivered its last message, except
    // those left on their own.
    std::vector<TQueryJobRelay*> fRuns;

    int NumberOfItemsValue = 0;
};
