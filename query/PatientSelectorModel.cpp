#include "query/PatientSelectorModel.h"

#include "dicom/DicomCharacterSets.h"
#include "dicom/VisibleText.h"
#include "platform/Log.h"

#include <QColor>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <type_traits>

namespace {

// The worker posts its last message as its last act, so it ends at once.
constexpr int kFinishedWaitMs = 2000;
constexpr int kReleaseRetryMs = 100;

struct TColumn {
    const char* Caption;
    int Width;
};

constexpr TColumn kWorklistColumns[] = {
    {"Name", 150},         {"Patient ID", 85},       {"Accession #", 75},
    {"Req. Proc. ID", 80}, {"SPS Description", 105}, {"SPS Start Date", 95}};
constexpr TColumn kPatientColumns[] = {
    {"Name", 250}, {"Patient ID", 150}, {"BirthDate", 95}, {"Sex", 45}};

} // namespace

QString IncompleteListText(const QString& reason) {
    QString why = reason.simplified();
    if (why.isEmpty())
        why = QStringLiteral("the query ended early");
    return QStringLiteral("The list is incomplete: %1").arg(why);
}

QString IncompleteStudyListText(const QString& reason, int shown, bool cutForThisPatient) {
    if (shown <= 0)
        return IncompleteListText(reason);
    QString why = reason.simplified();
    if (why.isEmpty())
        why = QStringLiteral("The query ended early");
    return QStringLiteral("The list is incomplete: %1 %2 shown; the archive %3. %4")
        .arg(shown)
        .arg(shown == 1 ? QStringLiteral("study") : QStringLiteral("studies"),
             cutForThisPatient ? QStringLiteral("has more") : QStringLiteral("may have more"), why);
}

QString SearchFailedText(const QString& error) {
    // The worker's first line names the failed step; a status is an answer
    // the archive gave, anything else means it did not answer the search.
    static const QRegularExpression status(QStringLiteral("status 0x[0-9A-Fa-f]{4}"));
    static const QRegularExpression lineBreak(QStringLiteral("[\r\n]+"));
    const QString reason =
        error.split(lineBreak, Qt::SkipEmptyParts).join(QStringLiteral(": ")).simplified();
    if (status.match(error).hasMatch())
        return QStringLiteral("The search failed. The archive refused it: %1").arg(reason);
    return QStringLiteral("The search failed. The archive did not answer: %1").arg(reason);
}

namespace {

QStringList SplitLines(const QString& text) {
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = text.split(lineBreak);
    // A final line break ends the last line; it does not start another.
    if (lines.size() > 1 && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

// ---- TQueryJobRelay ----------------------------------------------------------

TQueryJobRelay::TQueryJobRelay(TPatientSelectorModel* owner,
                               std::unique_ptr<TQueryRetrieveData> job, TListViewData* targetRow,
                               uint64_t targetGeneration)
    : fOwner(owner), fJob(std::move(job)), fTargetRow(targetRow),
      fTargetGeneration(targetGeneration) {
    fJob->ClientHandle = this;
}

TQueryJobRelay::~TQueryJobRelay() = default;

void TQueryJobRelay::Start() {
    fWorker = std::make_unique<TQueryRetrieveThread>(fJob.get());
}

void TQueryJobRelay::Abort() {
    if (fWorker)
        fWorker->Abort();
}

bool TQueryJobRelay::WaitForWorker(QDeadlineTimer deadline) {
    return !fWorker || fWorker->wait(deadline);
}

void TQueryJobRelay::Detach() {
    fOwner = nullptr;
}

void TQueryJobRelay::ReleaseWhenEnded() {
    fReleasing = true;
    if (WaitForWorker(QDeadlineTimer(0))) {
        fWorker.reset();
        fJob.reset();
        deleteLater();
        return;
    }
    QTimer::singleShot(kReleaseRetryMs, this, &TQueryJobRelay::ReleaseWhenEnded);
}

void TQueryJobRelay::WMPatientResults(TQueryRetrieveData* job) {
    if (fOwner && job == fJob.get())
        fOwner->PatientResults(*job);
}

void TQueryJobRelay::WMStudyResults(TQueryRetrieveData* job) {
    if (fOwner && job == fJob.get())
        fOwner->StudyResults(*job, fTargetRow, fTargetGeneration);
}

void TQueryJobRelay::WMSeriesResults(TQueryRetrieveData*) {}

void TQueryJobRelay::WMQueryFinished(TQueryRetrieveData* job) {
    LOG_METHOD();
    if (fReleasing || job != fJob.get())
        return;
    const int numberOfResults = fJob->NumberOfResults;
    const bool failed = !fJob->ErrorMessage.isEmpty();
    // The worker's last message: release worker and job before the owner
    // reacts, so a handler that starts the next search finds the selector idle.
    if (fWorker && fWorker->wait(QDeadlineTimer(kFinishedWaitMs))) {
        fWorker.reset();
        fJob.reset();
    }
    QPointer<TPatientSelectorModel> owner = fOwner;
    fOwner = nullptr;
    ReleaseWhenEnded();
    if (owner)
        owner->QueryFinished(this, numberOfResults, failed);
}

// ---- TPatientSelectorModel -----------------------------------------------------

TPatientSelectorModel::TPatientSelectorModel(QObject* parent) : QAbstractTableModel(parent) {}

TPatientSelectorModel::~TPatientSelectorModel() {
    LOG_METHOD();
    if (TListTree* list = ListTree())
        list->clear();
    // Stop every worker that still runs, so that none posts to a freed
    // receiver; a worker that does not end in time is left to its relay.
    for (TQueryJobRelay* relay : fRuns) {
        relay->Detach();
        relay->Abort();
    }
    const QDeadlineTimer deadline(kAbortWaitMs);
    for (TQueryJobRelay* relay : fRuns) {
        if (relay->WaitForWorker(deadline)) {
            delete relay; // also drops its messages still queued
        } else {
            LOG_ERROR("Patient selector destroyed while a query worker still runs");
            relay->ReleaseWhenEnded();
        }
    }
    fRuns.clear();
    fCurrent = nullptr;
}

void TPatientSelectorModel::SetMissingFieldText(const QString& v) {
    m_MissingFieldText = v;
    if (fDisplayedCount > 0 && !InErrorMode())
        emit dataChanged(index(0, 0), index(fDisplayedCount - 1, columnCount() - 1));
}

int TPatientSelectorModel::ColumnWidth(int column) const {
    switch (fColumnMode) {
    case COLUMNS_ROWS:
        if (fRowsModel == INFORMATION_MODEL_MODALITY_WORKLIST)
            return column >= 0 && column < int(std::size(kWorklistColumns))
                       ? kWorklistColumns[column].Width
                       : 0;
        return column >= 0 && column < int(std::size(kPatientColumns))
                   ? kPatientColumns[column].Width
                   : 0;
    case COLUMNS_INITIAL:
    case COLUMNS_ERROR:
        break;
    }
    return column == 0 ? kInitialColumnWidth : 0;
}

TListViewData* TPatientSelectorModel::RowAt(int index) const {
    const TListTree* list = ListTree();
    if (!list || index < 0 || index >= int(list->size()))
        return nullptr;
    return (*list)[size_t(index)].get();
}

bool TPatientSelectorModel::HoldsRow(const TListViewData* row) const {
    const TListTree* list = ListTree();
    if (!list || !row)
        return false;
    return std::any_of(list->begin(), list->end(),
                       [row](const std::unique_ptr<TListViewData>& r) { return r.get() == row; });
}

TSearchCriteria TPatientSelectorModel::Criteria() const {
    const QString* const texts[] = {
        &m_PatientName,  &m_PatientID,       &m_PatientBirthDate,     &m_PatientSex,
        &m_StudyDate,    &m_AccessionNumber, &m_RequestedProcedureId, &m_ScheduledStationAET,
        &m_SPSStartDate, &m_Modality};
    // ISO 8859-1 where it holds every criterion, as archives expect most;
    // otherwise UTF-8 for all of them. A character made "?" would be a
    // wildcard and match every patient.
    bool latin1 = true;
    for (const QString* text : texts)
        for (const QChar ch : *text)
            latin1 = latin1 && ch.unicode() <= 0xFF;
    auto bytes = [latin1](const QString& text) {
        return latin1 ? text.toLatin1().toStdString() : text.toUtf8().toStdString();
    };
    TSearchCriteria c;
    c.PatientName = bytes(m_PatientName);
    c.PatientID = bytes(m_PatientID);
    c.PatientBirthDate = bytes(m_PatientBirthDate);
    c.PatientSex = bytes(m_PatientSex);
    c.StudyDate = bytes(m_StudyDate);
    c.AccessionNumber = bytes(m_AccessionNumber);
    c.RequestedProcedureId = bytes(m_RequestedProcedureId);
    c.ScheduledStationAET = bytes(m_ScheduledStationAET);
    c.SPSStartDate = bytes(m_SPSStartDate);
    c.Modality = bytes(m_Modality);
    if (!latin1)
        c.CharacterSet = kUtf8CharacterSetTerm;
    c.AppendAsterixToQuery = m_AppendAsterixToQuery;
    c.Unicode = m_Unicode;
    return c;
}

// ---- Starting queries ------------------------------------------------------------

void TPatientSelectorModel::Search() {
    LOG_METHOD();
    if (fCurrent) {
        // Wait for the aborted worker, so its last message is queued before
        // the new search's start and is handled first.
        fCurrent->Abort();
        if (!fCurrent->WaitForWorker(QDeadlineTimer(kAbortWaitMs))) {
            // Its last message can no longer come before the new search's:
            // it would report its own count (often 0, "nothing found") over
            // the new results. It ends and releases itself unheard.
            LOG_ERROR("Aborted query worker did not end in time");
            fCurrent->Detach();
            fRuns.erase(std::remove(fRuns.begin(), fRuns.end(), fCurrent), fRuns.end());
        }
        fCurrent = nullptr;
    }
    QMetaObject::invokeMethod(this, "WMStartSearch", Qt::QueuedConnection);
}

void TPatientSelectorModel::WMStartSearch() {
    LOG_METHOD();
    fWantedStudiesRow = nullptr;
    beginResetModel();
    fDisplayedCount = 0;
    fListError.clear();
    fIncompleteLine.clear();
    endResetModel();
    StartQuery();
}

void TPatientSelectorModel::FillJobDestination(TQueryRetrieveData& job) const {
    job.HostName = m_PacsHostName.toLatin1().toStdString();
    job.Port = m_PacsPort;
    job.CalledAET = m_PacsAET.toLatin1().toStdString();
    job.CallingAET = m_CallingAET.toLatin1().toStdString();
    job.Timeout = m_Timeout;
}

void TPatientSelectorModel::StartQuery() {
    LOG_METHOD();
    if (fCurrent)
        return;
    auto job = std::make_unique<TQueryRetrieveData>();
    FillJobDestination(*job);
    job->InformationModel = m_InformationModel;
    // A Study Root search asks for studies and groups them by patient.
    job->QueryLevel = m_InformationModel == INFORMATION_MODEL_STUDY_ROOT ? QUERY_LEVEL_STUDY
                                                                         : QUERY_LEVEL_PATIENT;
    job->DataSet = BuildSearchIdentifier(m_InformationModel, Criteria());
    Launch(std::move(job), nullptr);
}

std::unique_ptr<TQueryRetrieveData>
TPatientSelectorModel::StudyLookupJob(const TPatientData& patient,
                                      const std::string& studyId) const {
    auto job = std::make_unique<TQueryRetrieveData>();
    FillJobDestination(*job);
    job->InformationModel = fRowsModel == INFORMATION_MODEL_STUDY_ROOT
                                ? INFORMATION_MODEL_STUDY_ROOT
                                : INFORMATION_MODEL_PATIENT_ROOT;
    job->QueryLevel = QUERY_LEVEL_STUDY;
    job->DataSet = BuildStudyLookupIdentifier(job->InformationModel, patient, studyId);
    return job;
}

bool TPatientSelectorModel::CanAskStudiesOf(const TListViewData& row) const {
    // An empty or wildcard ID would list every study of the archive.
    return m_InformationModel == INFORMATION_MODEL_PATIENT_ROOT && m_MaxLevel > LEVEL_PATIENT &&
           CanQueryStudiesOf(row.fPatientData.ID_0010_0020);
}

bool TPatientSelectorModel::StartStudyQuery(TListViewData* row) {
    LOG_METHOD();
    if (fCurrent || !row)
        return false;
    if (!CanAskStudiesOf(*row)) {
        LOG_VALUE("No study query for patient ID", row->fPatientData.ID_0010_0020);
        return false;
    }
    const TPatientData patient = row->fPatientData;
    auto job = std::make_unique<TQueryRetrieveData>();
    FillJobDestination(*job);
    job->InformationModel = INFORMATION_MODEL_PATIENT_ROOT;
    job->QueryLevel = QUERY_LEVEL_STUDY;
    job->DataSet = BuildStudyIdentifier(patient);
    Launch(std::move(job), row);
    return true;
}

void TPatientSelectorModel::Launch(std::unique_ptr<TQueryRetrieveData> job, TListViewData* row) {
    auto* relay = new TQueryJobRelay(this, std::move(job), row, fGeneration);
    fRuns.push_back(relay);
    fCurrent = relay;
    relay->Start();
}

// ---- Results -------------------------------------------------------------------

void TPatientSelectorModel::PatientResults(TQueryRetrieveData& job) {
    LOG_METHOD();
    std::vector<TPatientNodeData>& patients = job.Results.Patients;
    if (TListTree* list = ListTree(); !patients.empty() && list) {
        beginResetModel();
        fDisplayedCount = 0;
        fIncompleteLine.clear();
        fSelectedItem = -1;
        fColumnMode = COLUMNS_ROWS;
        fRowsModel = job.InformationModel;
        ++fGeneration;
        list->clear();
        list->reserve(patients.size());
        // The job is released after its last message; the rows take the
        // records over instead of copying them.
        for (TPatientNodeData& node : patients) {
            auto row = std::make_unique<TListViewData>();
            row->fPatientData = std::move(node.Patient);
            row->fStudies = std::move(node.Studies);
            // A Study Root answer cut short may lack some of any patient's
            // studies.
            if (row->fStudies && !job.ErrorMessage.isEmpty())
                row->fStudiesIncomplete = job.ErrorMessage;
            list->push_back(std::move(row));
        }
        endResetModel();
        emit ColumnsRebuilt();
        emit OnSearchCompleted();
        // A slot of the signals above may have ended the list.
        if (TListTree* still = ListTree()) {
            beginResetModel();
            fDisplayedCount = int(still->size());
            // The rows that came before the query failed, and below them
            // the line that says why the list stops there.
            if (!job.ErrorMessage.isEmpty())
                fIncompleteLine = IncompleteListText(job.ErrorMessage);
            endResetModel();
        }
    } else if (!job.ErrorMessage.isEmpty()) {
        beginResetModel();
        fColumnMode = COLUMNS_ERROR;
        fListError = SplitLines(job.ErrorMessage);
        fListError.prepend(SearchFailedText(job.ErrorMessage));
        fDisplayedCount = int(fListError.size());
        endResetModel();
        emit ColumnsRebuilt();
    } else if (!patients.empty()) {
        LOG_ERROR("Patient results arrived before a row list was given");
    }
    fSelectedItem = -1;
}

void TPatientSelectorModel::StudyResults(TQueryRetrieveData& job, TListViewData* row,
                                         uint64_t generation) {
    LOG_METHOD();
    if (!fStudyListAttached)
        return;
    // Results belong to the row that asked for them, never to whichever row
    // is selected now; if that row is gone they are dropped.
    TListViewData* target = generation == fGeneration && HoldsRow(row) ? row : nullptr;
    TStudyList& received = job.Results.Studies;
    const bool whole = job.ErrorMessage.isEmpty();
    if (target) {
        // A list cut short is kept with its reason: each study in it is the
        // archive's own, so a selected one is used exactly; the next
        // selection of the row asks for the whole list again.
        if (whole) {
            if (!target->fStudies || !target->fStudiesIncomplete.isEmpty()) {
                target->fStudies = std::move(received);
                target->fStudiesIncomplete.clear();
            }
        } else if (!received.empty()) {
            target->fStudies = std::move(received);
            target->fStudiesIncomplete = job.ErrorMessage;
        } else if (!target->fStudies || !target->fStudiesIncomplete.isEmpty()) {
            // Nothing came: no list to pick from, and the reason to show.
            target->fStudies.reset();
            target->fStudiesIncomplete = job.ErrorMessage;
        }
    }
    TListViewData* selected = RowAt(fSelectedItem);
    if (target && target == selected) {
        ListStudies(target->fStudies ? *target->fStudies : TStudyList{});
    } else if (selected && selected->fStudies == std::nullopt) {
        // The answer was for a row no longer selected: the selected one
        // asks for its own once this query has ended.
        fWantedStudiesRow = selected;
        fWantedGeneration = fGeneration;
    }
    UpdateStudyNote();
    emit OnSearchCompleted();
}

void TPatientSelectorModel::QueryFinished(TQueryJobRelay* relay, int numberOfResults, bool failed) {
    LOG_METHOD();
    fRuns.erase(std::remove(fRuns.begin(), fRuns.end(), relay), fRuns.end());
    if (fCurrent == relay)
        fCurrent = nullptr;
    NumberOfItemsValue = numberOfResults;
    fLastQueryFailed = failed;
    StartWantedStudyQuery();
    UpdateStudyNote();
    emit OnSearchCompleted();
}

void TPatientSelectorModel::StartWantedStudyQuery() {
    TListViewData* wanted = fWantedStudiesRow;
    if (!wanted || fCurrent)
        return;
    fWantedStudiesRow = nullptr;
    if (fWantedGeneration != fGeneration || !HoldsRow(wanted) || wanted != RowAt(fSelectedItem))
        return;
    if (!wanted->fStudies || !wanted->fStudiesIncomplete.isEmpty())
        StartStudyQuery(wanted);
}

QString TPatientSelectorModel::StudyListNote() const {
    const TListViewData* row = RowAt(fSelectedItem);
    if (!fStudyListAttached || !row || InErrorMode())
        return {};
    const bool asked = (fCurrent && fCurrent->TargetRow() == row) ||
                       (fWantedStudiesRow == row && fWantedGeneration == fGeneration);
    if (asked)
        return kFetchingStudiesText;
    if (!row->fStudiesIncomplete.isEmpty())
        // A Study Root row's studies came with the search, which was cut
        // short as a whole; a study query asked for this patient's alone.
        return IncompleteStudyListText(row->fStudiesIncomplete,
                                       row->fStudies ? int(row->fStudies->size()) : 0,
                                       fRowsModel != INFORMATION_MODEL_STUDY_ROOT);
    return {};
}

void TPatientSelectorModel::UpdateStudyNote() {
    const QString note = StudyListNote();
    if (note == fShownStudyNote)
        return;
    fShownStudyNote = note;
    emit StudyNoteChanged();
}

void TPatientSelectorModel::ListStudies(const TStudyList& studies) {
    fListedStudies = studies;
    // The list shows its note as it is now, together with the studies.
    fShownStudyNote = StudyListNote();
    emit StudiesListed();
}

// ---- Operator actions -------------------------------------------------------------

void TPatientSelectorModel::ClearDisplay() {
    fWantedStudiesRow = nullptr;
    beginResetModel();
    fDisplayedCount = 0;
    fListError.clear();
    fIncompleteLine.clear();
    endResetModel();
    fSelectedItem = -1;
}

void TPatientSelectorModel::SelectItem(int index) {
    LOG_METHOD();
    if (InErrorMode() || index < 0 || index >= fDisplayedCount || !RowAt(index))
        return;
    fSelectedItem = index;
    if (fStudyListAttached)
        ListStudies({});
    emit OnPatientSelected(RowAt(index)->fPatientData);
    // A handler may have changed the selection or the rows meanwhile.
    TListViewData* row = RowAt(index);
    if (!row || fSelectedItem != index)
        return;
    fWantedStudiesRow = nullptr;
    if (!row->fStudies || (!row->fStudiesIncomplete.isEmpty() && CanAskStudiesOf(*row))) {
        // Another row's query still runs: this row asks once it has ended,
        // so its list never stays empty without a word.
        if (!StartStudyQuery(row) && fCurrent && CanAskStudiesOf(*row)) {
            fWantedStudiesRow = row;
            fWantedGeneration = fGeneration;
        }
    } else if (fStudyListAttached) {
        ListStudies(*row->fStudies);
        emit OnSearchCompleted();
    }
    UpdateStudyNote();
    if (TListViewData* again = RowAt(index))
        emit OnPatientSelected(again->fPatientData);
}

void TPatientSelectorModel::ColumnClicked(int column) {
    TListTree* list = ListTree();
    if (InErrorMode() || fDisplayedCount == 0 || !list)
        return;
    beginResetModel();
    if (column == 0)
        std::sort(list->begin(), list->end(), PatientNameLess);
    fDisplayedCount = int(list->size());
    endResetModel();
    fSelectedItem = -1;
}

// ---- QAbstractTableModel ------------------------------------------------------------

int TPatientSelectorModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    return fDisplayedCount + (HasIncompleteLine() ? 1 : 0);
}

int TPatientSelectorModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    if (fColumnMode == COLUMNS_ROWS)
        return fRowsModel == INFORMATION_MODEL_MODALITY_WORKLIST ? int(std::size(kWorklistColumns))
                                                                 : int(std::size(kPatientColumns));
    return 1;
}

QVariant TPatientSelectorModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    if (index.row() == fDisplayedCount && HasIncompleteLine()) {
        if ((role == Qt::DisplayRole || role == Qt::ToolTipRole) && index.column() == 0)
            return fIncompleteLine;
        if (role == Qt::ForegroundRole)
            return QColor(Qt::darkRed);
        return {};
    }
    if (InErrorMode()) {
        if (index.column() != 0 || index.row() >= fListError.size())
            return {};
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
            return fListError[index.row()];
        // The line that says the search failed stands out from the details.
        if (role == Qt::ForegroundRole && index.row() == 0)
            return QColor(Qt::darkRed);
        return {};
    }
    if (role != Qt::DisplayRole || index.row() >= fDisplayedCount)
        return {};
    const TListViewData* row = RowAt(index.row());
    if (!row)
        return {};
    const TPatientData& p = row->fPatientData;
    // Every text in the character set its own response named, with what
    // would not show, or would pass for other letters, made visible.
    const auto FieldText = [this, &p](const auto& value) -> QString {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, QString>)
            return value.isEmpty() ? m_MissingFieldText : ShownIdentity(value);
        else
            return value.empty() ? m_MissingFieldText
                                 : ShownIdentity(DecodeDicomText(value, p.CharacterSet_0008_0005));
    };
    if (index.column() == 0)
        return FieldText(p.UTF8DisplayName);
    if (index.column() == 1)
        return FieldText(p.ID_0010_0020);
    if (fRowsModel == INFORMATION_MODEL_MODALITY_WORKLIST) {
        switch (index.column()) {
        case 2:
            return FieldText(p.MWL_AccessionNumber_0008_0050);
        case 3:
            return FieldText(p.MWL_RequestedProcedureID_0040_1001);
        case 4:
            return FieldText(p.MWL_SeqSPSDescription_0040_0007);
        case 5:
            return FieldText(p.MWL_SeqSPSStartDate_0040_0002);
        default:
            return {};
        }
    }
    switch (index.column()) {
    case 2:
        return FieldText(p.BirthDate_0010_0030);
    case 3:
        return FieldText(p.Sex_0010_0040);
    default:
        return {};
    }
}

QVariant TPatientSelectorModel::headerData(int section, Qt::Orientation orientation,
                                           int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0)
        return {};
    if (fColumnMode != COLUMNS_ROWS)
        return section == 0 ? QVariant(QString()) : QVariant();
    if (fRowsModel == INFORMATION_MODEL_MODALITY_WORKLIST)
        return section < int(std::size(kWorklistColumns))
                   ? QVariant(QString::fromLatin1(kWorklistColumns[section].Caption))
                   : QVariant();
    return section < int(std::size(kPatientColumns))
               ? QVariant(QString::fromLatin1(kPatientColumns[section].Caption))
               : QVariant();
}

Qt::ItemFlags TPatientSelectorModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Error lines and the line of an incomplete list are text only: nothing
    // to select.
    if (InErrorMode() || index.row() >= fDisplayedCount)
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
