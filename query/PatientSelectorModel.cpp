#include "query/PatientSelectorModel.h"

#include "platform/Log.h"
#include "query/DicomCharacterSets.h"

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
        owner->QueryFinished(this, numberOfResults);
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

bool TPatientSelectorModel::StartStudyQuery(TListViewData* row) {
    LOG_METHOD();
    if (fCurrent || !row)
        return false;
    if (m_InformationModel != INFORMATION_MODEL_PATIENT_ROOT || m_MaxLevel <= LEVEL_PATIENT)
        return false;
    const TPatientData patient = row->fPatientData;
    // An empty or wildcard ID would list every study of the archive.
    if (!CanQueryStudiesOf(patient.ID_0010_0020)) {
        LOG_VALUE("No study query for patient ID", patient.ID_0010_0020);
        return false;
    }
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
    // Part of a patient's studies is shown, but never cached as the whole
    // list: the next selection of the row asks again.
    const bool whole = job.ErrorMessage.isEmpty();
    if (target && whole && !target->fStudies && !received.empty())
        target->fStudies = std::move(received);
    if (target && target == RowAt(fSelectedItem))
        ListStudies(target->fStudies ? *target->fStudies : whole ? TStudyList{} : received);
    emit OnSearchCompleted();
}

void TPatientSelectorModel::QueryFinished(TQueryJobRelay* relay, int numberOfResults) {
    LOG_METHOD();
    fRuns.erase(std::remove(fRuns.begin(), fRuns.end(), relay), fRuns.end());
    if (fCurrent == relay)
        fCurrent = nullptr;
    NumberOfItemsValue = numberOfResults;
    emit OnSearchCompleted();
}

void TPatientSelectorModel::ListStudies(const TStudyList& studies) {
    fListedStudies = studies;
    emit StudiesListed();
}

// ---- Operator actions -------------------------------------------------------------

void TPatientSelectorModel::ClearDisplay() {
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
    if (!row->fStudies) {
        StartStudyQuery(row);
    } else if (fStudyListAttached) {
        ListStudies(*row->fStudies);
        emit OnSearchCompleted();
    }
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

QString TPatientSelectorModel::FieldText(const std::string& value) const {
    return value.empty() ? m_MissingFieldText
                         : QString::fromLatin1(value.data(), qsizetype(value.size()));
}

QString TPatientSelectorModel::FieldText(const QString& value) const {
    return value.isEmpty() ? m_MissingFieldText : value;
}

QVariant TPatientSelectorModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    if (index.row() == fDisplayedCount && HasIncompleteLine()) {
        if (role == Qt::DisplayRole && index.column() == 0)
            return fIncompleteLine;
        if (role == Qt::ForegroundRole)
            return QColor(Qt::darkRed);
        return {};
    }
    if (role != Qt::DisplayRole || index.row() >= fDisplayedCount)
        return {};
    if (InErrorMode())
        return index.column() == 0 && index.row() < fListError.size()
                   ? QVariant(fListError[index.row()])
                   : QVariant();
    const TListViewData* row = RowAt(index.row());
    if (!row)
        return {};
    const TPatientData& p = row->fPatientData;
    // Every text in the character set its own response named.
    const auto FieldText = [this, &p](const auto& value) -> QString {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, QString>)
            return this->FieldText(value);
        else
            return value.empty() ? m_MissingFieldText
                                 : DecodeDicomText(value, p.CharacterSet_0008_0005);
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
