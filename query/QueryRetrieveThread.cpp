#include "query/QueryRetrieveThread.h"

#include "dicom/SupportFunctions.h"
#include "dicom/dcmtkAssociation.h"
#include "platform/Log.h"
#include "query/QueryRetrieveCallbacks.h"

#include <QDeadlineTimer>
#include <QMetaObject>

#include <dcmtk/dcmdata/dcuid.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

// Every line of the worker goes under the label "Log"; formatting costs
// nothing while the logger is disabled.
#define QR_LOG(format, ...) LOG_MESSAGE("Log = " format, __VA_ARGS__)
// Fixed progress markers, for following a worker that hangs.
#define QR_MARKER(text) LOG_MESSAGE("{}", text)

namespace {

long long ThreadId() {
    return static_cast<long long>(::gettid());
}

const char* InformationModelText(INFORMATION_MODEL model) {
    switch (model) {
    case INFORMATION_MODEL_PATIENT_ROOT:
        return "PATIENT_ROOT";
    case INFORMATION_MODEL_STUDY_ROOT:
        return "STUDY_ROOT";
    case INFORMATION_MODEL_MODALITY_WORKLIST:
        return "MODALITY_WORKLIST";
    }
    return "unknown";
}

// Warnings (0x0001, 0xBxxx) end the query; their matches stand.
bool IsWarningStatus(uint16_t status) {
    return status == 0x0001 || (status & 0xF000) == 0xB000;
}

// "0xFE00": a DIMSE status as the operator reads it.
QString StatusText(uint16_t status) {
    return QString::asprintf("0x%04X", unsigned(status));
}

QString FailureStatusText(uint16_t status) {
    const char* meaning = "Failed";
    if ((status & 0xFF00) == STATUS_FIND_Refused_OutOfResources)
        meaning = "Refused: Out of resources";
    else if (status == STATUS_FIND_Error_DataSetDoesNotMatchSOPClass)
        meaning = "Identifier does not match SOP class";
    else if ((status & 0xF000) == STATUS_FIND_Failed_UnableToProcess)
        meaning = "Unable to process";
    else if (status == STATUS_FIND_Cancel_MatchingTerminatedDueToCancelRequest)
        meaning = "Matching terminated due to cancel request";
    else if (status == STATUS_FIND_Refused_SOPClassNotSupported)
        meaning = "SOP class not supported";
    return QStringLiteral("The query failed with status %1 (%2)")
        .arg(StatusText(status), QLatin1String(meaning));
}

// An archive may end a search with a warning after part of the matches (a
// limit on the answers, for one): what came is shown, but never as the
// whole list.
QString WarningStatusText(uint16_t status) {
    return QStringLiteral("The query ended with the warning status %1; the archive may not "
                          "have sent every match")
        .arg(StatusText(status));
}

// An archive that stops a list with a cancel status after some matches (a
// limit on the answers does it so) has cut the list short; the query itself
// worked.
QString EndedEarlyText(uint16_t status) {
    return QStringLiteral("The archive ended the list early with status %1 (Matching "
                          "terminated due to cancel request)")
        .arg(StatusText(status));
}

// The worker's own text for a failed set-up step; the request's own
// condition says enough by itself.
QString SetUpFailureText(TAssociationStep step) {
    switch (step) {
    case TAssociationStep::InitializeNetwork:
        return QStringLiteral("Failed to initialize the network");
    case TAssociationStep::CreateParameters:
        return QStringLiteral("Failed to create association parameters");
    case TAssociationStep::SetAPTitles:
        return QStringLiteral("Failed to set the AP titles");
    case TAssociationStep::SetTransportLayer:
        return QStringLiteral("Failed to set the transport layer type");
    case TAssociationStep::GetHostName:
        return QStringLiteral("Failed to get the local host name");
    case TAssociationStep::SetPresentationAddresses:
        return QStringLiteral("Failed to set the presentation addresses");
    case TAssociationStep::AddPresentationContext:
        return QStringLiteral("Failed to add presentation context");
    case TAssociationStep::None:
    case TAssociationStep::RequestAssociation:
        break;
    }
    return {};
}

} // namespace

const char* QueryAbstractSyntax(INFORMATION_MODEL model) {
    switch (model) {
    case INFORMATION_MODEL_PATIENT_ROOT:
        return UID_FINDPatientRootQueryRetrieveInformationModel;
    case INFORMATION_MODEL_MODALITY_WORKLIST:
        return UID_FINDModalityWorklistInformationModel;
    case INFORMATION_MODEL_STUDY_ROOT:
        break;
    }
    return UID_FINDStudyRootQueryRetrieveInformationModel;
}

TQueryResultMessage ResultMessage(QUERY_LEVEL level, INFORMATION_MODEL model) {
    switch (level) {
    case QUERY_LEVEL_PATIENT:
        return TQueryResultMessage::PatientResults;
    case QUERY_LEVEL_STUDY:
        if (model == INFORMATION_MODEL_PATIENT_ROOT)
            return TQueryResultMessage::StudyResults;
        if (model == INFORMATION_MODEL_STUDY_ROOT)
            return TQueryResultMessage::PatientResults; // patients with their studies
        return TQueryResultMessage::None;
    case QUERY_LEVEL_SERIES:
        return TQueryResultMessage::SeriesResults;
    }
    return TQueryResultMessage::None;
}

int TimeoutSeconds(uint32_t timeoutMs) {
    const uint32_t seconds = timeoutMs / 1000 + (timeoutMs % 1000 ? 1 : 0);
    return seconds < 1 ? 1 : int(std::min<uint32_t>(seconds, 24 * 3600));
}

int FindResponseTimeoutSeconds(int jobTimeoutSeconds) {
    return std::max(jobTimeoutSeconds, kFindResponseTimeoutSeconds);
}

TQueryRetrieveThread::TQueryRetrieveThread(TQueryRetrieveData* job)
    : m_QueryRetrieveData(job), m_TimeoutSeconds(TimeoutSeconds(job->Timeout)) {
    LOG_METHOD();
    QR_MARKER("QRThread Create Start");
    qRegisterMetaType<TQueryRetrieveData*>();
    job->Parent = this;
    job->ErrorMessage.clear();
    QR_LOG("QueryRetrieveThread - Create [ID: {}]", ThreadId());
    start();
}

TQueryRetrieveThread::~TQueryRetrieveThread() {
    LOG_METHOD();
    if (isRunning()) {
        Abort();
        // Once aborted, the worker ends within the connect time-out plus the
        // cancel's grace: every read and write of the association watches
        // the abort flag, in the middle of a PDU too. The bound below is
        // looser still, and is only overrun if the network layer breaks its
        // own time-outs.
        const int boundSeconds =
            kConnectTimeoutSeconds + 2 * m_TimeoutSeconds + 2 * kSocketTimeoutSeconds + 5;
        if (!wait(QDeadlineTimer(qint64(boundSeconds) * 1000))) {
            // Destroying a running thread would end the program; the
            // network layer has overrun its own time-outs, so keep waiting.
            LOG_ERROR("QueryRetrieveThread still running {} s after abort", boundSeconds);
            wait();
        }
    }
    // The worker's last act is to leave the critical section. Taking it once
    // more orders everything the worker wrote into the job before whatever
    // the owner does next, through a lock that thread checkers can follow
    // (QThread::wait alone may return on an internal flag).
    std::lock_guard lock(m_CriticalSection);
}

void TQueryRetrieveThread::Abort() {
    LOG_METHOD();
    std::lock_guard lock(m_CriticalSection);
    m_Aborted.store(true);
    QR_LOG("QueryRetrieveThread - Abort [ID: {}]", ThreadId());
}

void TQueryRetrieveThread::Post(void (TQueryResultReceiver::*message)(TQueryRetrieveData*)) {
    TQueryRetrieveData* job = m_QueryRetrieveData;
    TQueryResultReceiver* receiver = job->ClientHandle;
    if (!receiver)
        return;
    // Queued to the receiver's thread; dropped, not delivered to a dangling
    // receiver, when the receiver is destroyed first.
    QMetaObject::invokeMethod(
        receiver, [receiver, message, job] { (receiver->*message)(job); }, Qt::QueuedConnection);
}

void TQueryRetrieveThread::run() {
    LOG_METHOD();
    QR_MARKER("QRThread Execute Start");
    QR_LOG("QueryRetrieveThread - Execute [ID: {}]", ThreadId());
    TQueryRetrieveData* job = m_QueryRetrieveData;

    bool ok = true;
    auto runs = [&] { return ok && !Aborted(); };
    auto logStep = [&](const char* step) {
        QR_LOG("QueryRetrieveThread - {} [Ok: {} Terminated: {}]", step, int(ok), int(Aborted()));
    };

    if (!job->DataSet) {
        ok = false;
        job->ErrorMessage = QStringLiteral("No query identifier");
    }

    ConfigureNetworkTimeouts();
    // The association is the worker's alone: an abort only raises the flag,
    // and the worker sends the C-CANCEL from its own receive loop.
    std::unique_ptr<TAssociation> association = TAssociation::Create();
    association->SetAbortFlag(&m_Aborted);
    m_PresentationContextID = 0;

    const char* abstractSyntax = QueryAbstractSyntax(job->InformationModel);
    QR_MARKER("QRThread LogMessage1");
    QR_LOG("QueryRetrieveThread - InformationModel: {} ({})",
           InformationModelText(job->InformationModel), abstractSyntax);
    QR_MARKER("QRThread LogMessage1a");

    // The job's time-out comes in milliseconds; DCMTK counts seconds.
    const TDestination destination{job->HostName, std::to_string(job->Port), job->CalledAET,
                                   job->CallingAET, m_TimeoutSeconds};
    if (runs()) {
        const char* transferSyntaxes[1] = {UID_LittleEndianImplicitTransferSyntax};
        // Every step is logged under the worker's label; an abort between
        // two steps ends the set-up without a failure text.
        const TAssociationOutcome outcome =
            OpenAssociation(*association, destination, abstractSyntax, transferSyntaxes, 1,
                            [&](TAssociationStep step, const TOFCondition& cond) {
                                ok = cond.Good();
                                if (!ok)
                                    QR_LOG("QueryRetrieveThread - {} failed: {}",
                                           AssociationStepName(step), cond.Text());
                                logStep(AssociationStepName(step));
                                if (step == TAssociationStep::AddPresentationContext)
                                    QR_MARKER("QRThread ASC_requestAssoc");
                                return runs();
                            });
        if (!outcome.Ok() && outcome.condition.Bad()) {
            // The worker's own line for the step, then the step and the peer,
            // so that the operator never sees an empty list as if nothing had
            // matched.
            const QString own = SetUpFailureText(outcome.failedStep);
            const QString detail = QString::fromLocal8Bit(outcome.FailureText(destination));
            job->ErrorMessage = own.isEmpty() ? detail : own + QLatin1Char('\n') + detail;
        }
    }
    if (runs()) {
        m_PresentationContextID =
            association->ASC_findAcceptedPresentationContextID(abstractSyntax);
        ok = m_PresentationContextID != 0;
        if (!ok)
            job->ErrorMessage = QStringLiteral("No presentation context");
        logStep("ASC_findAcceptedPresentationContextID");
    }

    if (runs()) {
        T_DIMSE_C_FindRQ request{};
        T_DIMSE_C_FindRSP response{};
        OFStandard::strlcpy(request.AffectedSOPClassUID, abstractSyntax,
                            sizeof request.AffectedSOPClassUID);
        request.MessageID = association->NextMessageID();
        request.Priority = DIMSE_PRIORITY_LOW;
        request.DataSetType = DIMSE_DATASET_PRESENT;
        response.DimseStatus = 0xFFFF;

        const QUERY_LEVEL level = job->QueryLevel;
        auto handler = [job, level](T_DIMSE_C_FindRQ* rq, int responseCount, T_DIMSE_C_FindRSP* rsp,
                                    TDcmDataSet& identifiers) {
            switch (level) {
            case QUERY_LEVEL_PATIENT:
                FindPatientCallback(job, rq, responseCount, rsp, identifiers);
                break;
            case QUERY_LEVEL_STUDY:
                FindStudyCallback(job, rq, responseCount, rsp, identifiers);
                break;
            case QUERY_LEVEL_SERIES:
                FindSeriesCallback(job, rq, responseCount, rsp, identifiers);
                break;
            }
        };
        job->NumberOfResults = 0;
        job->PatientRows.clear();
        const int responseTimeout = FindResponseTimeoutSeconds(m_TimeoutSeconds);
        const TOFCondition cond =
            association->DIMSE_FindUser(m_PresentationContextID, request, *job->DataSet, handler,
                                        DIMSE_BLOCKING, responseTimeout, response, &m_Aborted);
        QR_LOG("QueryRetrieveThread - DIMSE_FindUser [Code: {:#x} Status: {:#06x} Responses: {} "
               "Terminated: {}]",
               cond.Code(), response.DimseStatus, job->NumberOfResults, int(Aborted()));

        // An aborted query ends at once: no release handshake to wait for.
        if (cond.Code() != kCodePeerAbortedAssociation) {
            if (cond.Good() && !Aborted())
                association->ASC_releaseAssociation();
            else
                association->ASC_abortAssociation();
        }

        if (!Aborted()) {
            QString failure;
            if (cond.Code() == kCodePeerAbortedAssociation)
                failure = QStringLiteral("The query destination aborted the association");
            else if (cond.Code() == OFCondition(DIMSE_NODATAAVAILABLE).code())
                failure = QStringLiteral("The query destination did not answer within %1 s")
                              .arg(responseTimeout);
            else if (cond.Bad())
                failure =
                    QStringLiteral("The query failed: %1").arg(QString::fromLocal8Bit(cond.Text()));
            else if (IsWarningStatus(response.DimseStatus))
                failure = WarningStatusText(response.DimseStatus);
            else if (response.DimseStatus ==
                         STATUS_FIND_Cancel_MatchingTerminatedDueToCancelRequest &&
                     job->NumberOfResults > 0)
                failure = EndedEarlyText(response.DimseStatus);
            else if (response.DimseStatus != STATUS_Success)
                failure = FailureStatusText(response.DimseStatus);
            // The matches that came before the failure stay: the receiver
            // shows them together with the failure, so a list cut short
            // never passes for the whole answer, and never hides what did
            // arrive either.
            if (!failure.isEmpty())
                job->ErrorMessage = failure;
        }
        // The grouping index is the worker's alone and done with: freeing it
        // here spares the user-interface thread, which releases the job,
        // a node per patient of a large answer.
        decltype(job->PatientRows)().swap(job->PatientRows);
    } else if (association->IsEstablished()) {
        association->ASC_abortAssociation();
    }
    association.reset();

    // One decision under the lock that Abort takes: an abort either stops
    // the results and leaves Parent set, or comes too late for both. Decided
    // apart, an abort in between would post results and still leave Parent
    // naming the worker.
    std::lock_guard lock(m_CriticalSection);
    const bool aborted = Aborted();
    QR_LOG("QueryRetrieveThread - Execute [Ok: {} Terminated: {} ID: {}]", int(ok), int(aborted),
           ThreadId());
    if (!aborted) {
        // Cleared before the results go out: the receiver may read the job
        // on its own thread as soon as they are posted.
        job->Parent = nullptr;
        switch (ResultMessage(job->QueryLevel, job->InformationModel)) {
        case TQueryResultMessage::PatientResults:
            Post(&TQueryResultReceiver::WMPatientResults);
            break;
        case TQueryResultMessage::StudyResults:
            Post(&TQueryResultReceiver::WMStudyResults);
            break;
        case TQueryResultMessage::SeriesResults:
            Post(&TQueryResultReceiver::WMSeriesResults);
            break;
        case TQueryResultMessage::None:
            break;
        }
    }
    Post(&TQueryResultReceiver::WMQueryFinished);
}
