#pragma once
// One C-FIND query as a job on a worker thread of its own. The job carries
// the destination, the information model, the query level and the
// identifier in, and the result records, the response count and an error
// text out. The worker reports only by queued calls to the job's receiver:
// one result call (none after an abort), then always "WMQueryFinished".
#include "dicom/DicomTypes.h"
#include "dicom/dcmtk.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

enum QUERY_LEVEL : uint8_t { QUERY_LEVEL_PATIENT, QUERY_LEVEL_STUDY, QUERY_LEVEL_SERIES };

// One list per level; which one the worker fills follows the job's level and
// model: patients (Study Root studies grouped under them), the studies of one
// patient, or series.
struct TResults {
    std::vector<TPatientNodeData> Patients;
    std::vector<TStudyNodeData> Studies;
    std::vector<TSeriesNodeData> Series;
};

// SOP class of the C-FIND for a model; Study Root for any unknown value.
const char* QueryAbstractSyntax(INFORMATION_MODEL model);

// Which of the receiver's result messages a job at this level in this model
// posts; None when it posts no results.
enum class TQueryResultMessage : uint8_t { None, PatientResults, StudyResults, SeriesResults };
TQueryResultMessage ResultMessage(QUERY_LEVEL level, INFORMATION_MODEL model);

// The association time-out in seconds for a job time-out in milliseconds:
// rounded up, at least one second.
int TimeoutSeconds(uint32_t timeoutMs);

// The job's time-out bounds the association request. The wait for each
// C-FIND response has a bound of its own, this long or the job's time-out
// if that is longer: a large archive matching a wildcard often needs
// seconds before its first answer.
constexpr int kFindResponseTimeoutSeconds = 60;
int FindResponseTimeoutSeconds(int jobTimeoutSeconds);

class TQueryRetrieveThread;
class TQueryRetrieveData;

// The receiver of a job's messages. The worker calls these on the thread the
// receiver lives in, queued, and only while the receiver exists; the calls
// are checked by the compiler, not looked up by name at run time.
class TQueryResultReceiver : public QObject {
  public:
    using QObject::QObject;
    virtual void WMPatientResults(TQueryRetrieveData* job) = 0;
    virtual void WMStudyResults(TQueryRetrieveData* job) = 0;
    virtual void WMSeriesResults(TQueryRetrieveData* job) = 0;
    virtual void WMQueryFinished(TQueryRetrieveData* job) = 0;
};

class TQueryRetrieveData {
  public:
    // Set by the worker's constructor; cleared when the worker finishes
    // without having been aborted, so after "WMQueryFinished" it still
    // refers to the worker only when an abort came first.
    TQueryRetrieveThread* Parent = nullptr;
    // Why the query gave no result, or only part of it: a failed set-up
    // step, a failure status, a lost connection. Empty when the query
    // completed. The results that arrived before a failure stay in Results.
    QString ErrorMessage;
    TResults Results;
    TQueryResultReceiver* ClientHandle = nullptr; // receiver of the job's queued calls
    std::string HostName;
    uint32_t Port = 0;
    std::string CalledAET;
    std::string CallingAET;
    uint32_t Timeout = 0; // milliseconds
    INFORMATION_MODEL InformationModel = INFORMATION_MODEL_PATIENT_ROOT;
    QUERY_LEVEL QueryLevel = QUERY_LEVEL_PATIENT;
    std::unique_ptr<TDcmDataSet> DataSet; // the identifier
    // Responses that carried identifiers, also those that added no record
    // (dropped as empty, or grouped under an earlier patient).
    int NumberOfResults = 0;
    // Study Root grouping: the row in Results.Patients of each patient (ID
    // and name, byte for byte) met so far. Worker thread only.
    std::unordered_map<std::string, size_t> PatientRows;
};

Q_DECLARE_METATYPE(TQueryRetrieveData*)

class TQueryRetrieveThread : public QThread {
    Q_OBJECT
  public:
    // Takes the job (not owned), sets its Parent, clears its ErrorMessage and
    // starts the query at once.
    explicit TQueryRetrieveThread(TQueryRetrieveData* job);
    // Aborts a query still running and waits for the worker to end.
    ~TQueryRetrieveThread() override;

    // Any thread; returns at once. The worker cancels the C-FIND itself and
    // ends within about two seconds once it is in the exchange, even when a
    // read is blocked in the middle of a PDU; while the association is being
    // requested it ends at once, and a TCP connect still under way is bounded
    // by the connect time-out.
    void Abort();
    bool Aborted() const { return m_Aborted.load(); }

  protected:
    void run() override;

  private:
    // Posts to the receiver when there is one.
    void Post(void (TQueryResultReceiver::*message)(TQueryRetrieveData*));

    TQueryRetrieveData* m_QueryRetrieveData;
    // Orders an abort against the worker's last decision, so that the
    // receiver finds Parent set exactly when the abort came first.
    std::mutex m_CriticalSection;
    std::atomic<bool> m_Aborted{false};
    int m_PresentationContextID = 0; // worker thread only
    int m_TimeoutSeconds;            // fixed at construction
};
