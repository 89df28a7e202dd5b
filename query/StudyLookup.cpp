#include "query/StudyLookup.h"

#include "platform/Log.h"
#include "query/QueryRetrieveCallbacks.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>

#include <string_view>
#include <vector>

namespace {

constexpr int kReleaseRetryMs = 100;

// A Study ID without the spaces that pad it.
std::string_view Unpadded(std::string_view id) {
    const auto first = id.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    return id.substr(first, id.find_last_not_of(' ') - first + 1);
}

} // namespace

// Owns the job and its worker until the worker's last message. A look-up
// that no longer listens (its time-out passed, or it was destroyed) leaves
// the run on its own: it aborts the worker and goes once that has ended.
// The application holds every run, so that a worker still ending when the
// program ends (the window closed during a look-up) is waited for before
// the application object goes, never left running into the program's exit.
class TStudyLookupRun : public TQueryResultReceiver {
  public:
    TStudyLookupRun(TStudyLookup* owner, std::unique_ptr<TQueryRetrieveData> job)
        : TQueryResultReceiver(QCoreApplication::instance()), fOwner(owner), fJob(std::move(job)) {
        fJob->ClientHandle = this;
        fWorker = std::make_unique<TQueryRetrieveThread>(fJob.get());
    }

    void Abandon() {
        fOwner = nullptr;
        if (fWorker)
            fWorker->Abort();
    }

    // The results are read once the query has finished.
    void WMPatientResults(TQueryRetrieveData*) override {}
    void WMStudyResults(TQueryRetrieveData*) override {}
    void WMSeriesResults(TQueryRetrieveData*) override {}

    void WMQueryFinished(TQueryRetrieveData* job) override {
        if (fReleasing || job != fJob.get())
            return;
        if (TStudyLookup* owner = fOwner) {
            fOwner = nullptr;
            owner->fRun = nullptr;
            owner->WorkerFinished(*fJob);
        }
        ReleaseWhenEnded();
    }

  private:
    // The worker posts its last message as its last act: it ends at once,
    // and the event loop is never held up for it.
    void ReleaseWhenEnded() {
        fReleasing = true;
        if (!fWorker || fWorker->wait(QDeadlineTimer(0))) {
            fWorker.reset();
            fJob.reset();
            deleteLater();
            return;
        }
        QTimer::singleShot(kReleaseRetryMs, this, &TStudyLookupRun::ReleaseWhenEnded);
    }

    QPointer<TStudyLookup> fOwner;
    // Declared before the worker, so the worker (which uses the job) goes first.
    std::unique_ptr<TQueryRetrieveData> fJob;
    std::unique_ptr<TQueryRetrieveThread> fWorker;
    bool fReleasing = false;
};

TStudyLookupAnswer JudgeStudyLookup(const TQueryRetrieveData& job, const TPatientData& patient,
                                    const std::string& studyId) {
    TStudyLookupAnswer answer;
    answer.StudyId = studyId;
    std::vector<const TStudyData*> matches;
    const auto take = [&](const TStudyList& studies) {
        for (const TStudyNodeData& node : studies)
            if (Unpadded(node.Study.ID_0020_0010) == Unpadded(studyId))
                matches.push_back(&node.Study);
    };
    if (job.InformationModel == INFORMATION_MODEL_STUDY_ROOT) {
        for (const TPatientNodeData& p : job.Results.Patients)
            if (p.Studies && SamePatient(p.Patient, patient))
                take(*p.Studies);
    } else {
        // The response handler has dropped answers for another patient ID.
        take(job.Results.Studies);
    }
    if (matches.size() == 1) {
        answer.Outcome = TStudyLookupAnswer::STUDY_FOUND;
        answer.Study = *matches.front();
    } else if (matches.size() > 1) {
        answer.Reason = QStringLiteral("the archive holds %1 studies with this Study ID for the "
                                       "patient")
                            .arg(matches.size());
    } else if (!job.ErrorMessage.isEmpty()) {
        answer.Reason = job.ErrorMessage.simplified();
    } else {
        answer.Outcome = TStudyLookupAnswer::STUDY_NOT_FOUND;
    }
    return answer;
}

TStudyLookup::TStudyLookup(std::unique_ptr<TQueryRetrieveData> job, TPatientData patient,
                           std::string studyId, QObject* parent)
    : QObject(parent), fPatient(std::move(patient)), fStudyId(std::move(studyId)) {
    LOG_METHOD();
    LOG_VALUE("Study ID looked up", fStudyId);
    // The destination's time-out, in the whole seconds its association
    // request is bounded by.
    const int seconds = TimeoutSeconds(job->Timeout);
    fDeadline.setSingleShot(true);
    connect(&fDeadline, &QTimer::timeout, this, [this, seconds] {
        if (fRun) {
            fRun->Abandon();
            fRun = nullptr;
        }
        TStudyLookupAnswer late;
        late.StudyId = fStudyId;
        late.Reason = QStringLiteral("the archive did not answer within %1 s").arg(seconds);
        Answer(late);
    });
    fDeadline.start(seconds * 1000);
    fRun = new TStudyLookupRun(this, std::move(job));
}

TStudyLookup::~TStudyLookup() {
    if (fRun)
        fRun->Abandon();
}

void TStudyLookup::WorkerFinished(const TQueryRetrieveData& job) {
    Answer(JudgeStudyLookup(job, fPatient, fStudyId));
}

void TStudyLookup::Answer(const TStudyLookupAnswer& answer) {
    if (fAnswered)
        return;
    fAnswered = true;
    fDeadline.stop();
    LOG_VALUE("Study look-up outcome", int(answer.Outcome));
    emit Answered(answer);
}
