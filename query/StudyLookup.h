#pragma once
// The look-up of one study of a patient by its Study ID. When the patient's
// list of studies is not known whole (cut short, failed, not there yet),
// "Continue" asks the archive for a typed Study ID before it makes a new
// study, so that pages meant for a study the archive already holds go into
// it and never into a second study of the same ID. One C-FIND at study
// level on a worker thread; the answer comes within the destination's
// time-out, and the user-interface thread never waits for it.
#include "dicom/DicomTypes.h"
#include "query/QueryRetrieveThread.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>

struct TStudyLookupAnswer {
    enum TOutcome : uint8_t { STUDY_FOUND, STUDY_NOT_FOUND, LOOKUP_FAILED };
    TOutcome Outcome = LOOKUP_FAILED;
    // The Study ID asked for, as the header would carry it.
    std::string StudyId;
    // The archive's study, when found.
    TStudyData Study;
    // Why the ID could not be checked, when the look-up failed.
    QString Reason;
};

// Judges the answers of a finished look-up job for `patient`: the studies
// of this patient (in Study Root its ID and name, byte for byte, as rows are
// grouped; in Patient Root the archive answered for its ID) whose Study ID
// is `studyId`, padding aside. One: found. None, and the query completed:
// not found. None after a failure, or more than one: failed, with why.
TStudyLookupAnswer JudgeStudyLookup(const TQueryRetrieveData& job, const TPatientData& patient,
                                    const std::string& studyId);

class TStudyLookupRun;

class TStudyLookup : public QObject {
    Q_OBJECT

  public:
    // Starts the job at once: the destination, the model, the study level
    // and the identifier (BuildStudyLookupIdentifier) in it; its time-out
    // bounds the wait for the answer.
    TStudyLookup(std::unique_ptr<TQueryRetrieveData> job, TPatientData patient, std::string studyId,
                 QObject* parent = nullptr);
    // A worker still running is aborted and released once it has ended;
    // nothing waits for it here.
    ~TStudyLookup() override;

  signals:
    // Exactly once: the judged answer, or a failure when the time-out
    // passed first.
    void Answered(const TStudyLookupAnswer& answer);

  private:
    friend class TStudyLookupRun;
    void WorkerFinished(const TQueryRetrieveData& job);
    void Answer(const TStudyLookupAnswer& answer);

    TPatientData fPatient;
    std::string fStudyId;
    TStudyLookupRun* fRun = nullptr;
    QTimer fDeadline;
    bool fAnswered = false;
};
