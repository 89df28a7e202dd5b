// The C-FIND worker end to end: against DCMTK's worklist and archive
// servers, against the scriptable test peer, and against peers that fail,
// stay silent or are too slow and get aborted.
#include "dicom/SupportFunctions.h"
#include "query/QueryRetrieveThread.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// Qt is not built with ThreadSanitizer: its posted-event queue and its
// thread-finish condition hand over between threads under futex-based locks
// that the sanitizer cannot see. Only frames inside Qt are named here, so a
// race in the worker's or the test's own code is still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:QMetaType::create\n"
           "race:QMetaMethod::invoke\n"
           "race:QWaitCondition::wakeAll\n"
           "race:QWaitCondition::~QWaitCondition\n";
}

namespace {

// Records the worker's calls in the order they arrive, like the patient
// selector's window.
class TRecorder : public TQueryResultReceiver {
    Q_OBJECT
  public:
    std::vector<std::string> calls;
    bool finished = false;
    qint64 finishedAtMs = -1;
    QElapsedTimer clock;

    void WMPatientResults(TQueryRetrieveData*) override { calls.push_back("patients"); }
    void WMStudyResults(TQueryRetrieveData*) override { calls.push_back("studies"); }
    void WMSeriesResults(TQueryRetrieveData*) override { calls.push_back("series"); }
    void WMQueryFinished(TQueryRetrieveData*) override {
        calls.push_back("finished");
        finished = true;
        finishedAtMs = clock.isValid() ? clock.elapsed() : -1;
    }
};

QCoreApplication* App() {
    return &tbtest::Application("test_query_worker");
}

class Worker : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        ASSERT_EQ(CheckDataDictionary(), "");
        recorder.clock.start();
    }

    // A job for 127.0.0.1:port; the identifier is parsed from a dump.
    std::unique_ptr<TQueryRetrieveData> Job(int port, const std::string& calledAET,
                                            INFORMATION_MODEL model, QUERY_LEVEL level,
                                            const std::string& identifier,
                                            uint32_t timeoutMs = 5000) {
        auto job = std::make_unique<TQueryRetrieveData>();
        job->ClientHandle = &recorder;
        job->HostName = "127.0.0.1";
        job->Port = uint32_t(port);
        job->CalledAET = calledAET;
        job->CallingAET = "TALLOWBROOK";
        job->Timeout = timeoutMs;
        job->InformationModel = model;
        job->QueryLevel = level;
        auto parsed = tbtest::ParseDump(identifier);
        EXPECT_TRUE(parsed);
        if (parsed)
            job->DataSet = std::make_unique<TDcmDataSet>(std::move(parsed));
        job->ErrorMessage = "left over from before";
        return job;
    }

    // Runs the event loop until "finished" arrived (bounded).
    bool WaitForFinished(int timeoutMs) {
        tbtest::WaitUntil([this] { return recorder.finished; }, timeoutMs);
        // Anything posted after "finished" would be a fault: let it arrive.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return recorder.finished;
    }

    // Runs a job to its end and ends the worker the way the selector does.
    void Run(TQueryRetrieveData& job, int timeoutMs = 20000) {
        auto worker = std::make_unique<TQueryRetrieveThread>(&job);
        ASSERT_TRUE(WaitForFinished(timeoutMs)) << "no WMQueryFinished";
        EXPECT_TRUE(worker->wait(QDeadlineTimer(5000)));
        EXPECT_EQ(job.Parent, nullptr); // not aborted
    }

    TRecorder recorder;
};

const char* kPatientIdentifier = "(0008,0005) CS\n"
                                 "(0010,0010) PN\n"
                                 "(0010,0020) LO\n"
                                 "(0010,0030) DA\n"
                                 "(0010,0040) CS\n";

const char* kStudyIdentifier = "(0008,0005) CS\n"
                               "(0008,0052) CS [STUDY]\n"
                               "(0008,0020) DA\n"
                               "(0008,0030) TM\n"
                               "(0008,0050) SH\n"
                               "(0008,0090) PN\n"
                               "(0008,1030) LO\n"
                               "(0010,0010) PN\n"
                               "(0010,0020) LO\n"
                               "(0010,0030) DA\n"
                               "(0010,0040) CS\n"
                               "(0020,000d) UI\n"
                               "(0020,0010) SH\n";

// The selector counts milliseconds, DCMTK whole seconds; 0 would mean "no
// time-out" to some of DCMTK's waits.
TEST(WorkerTimeout, MillisecondsBecomeWholeSecondsOfAtLeastOne) {
    const std::vector<std::pair<uint32_t, int>> cases = {
        {0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {1500, 2}, {60000, 60}, {60001, 61}};
    for (const auto& [ms, seconds] : cases)
        EXPECT_EQ(TimeoutSeconds(ms), seconds) << ms << " ms";
}

TEST_F(Worker, WorklistServerGivesOneRowPerItemWithDecodedNames) {
    // ESC $ B 山田 ESC ( B, the kanji group of the standard's example.
    const std::string japanese = "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B";
    auto peer = tbtest::DcmtkPeer::StartWlmScp(
        "WLM",
        {tbtest::WorklistItem("ISO_IR 100", "M\xFCller^J\xFCrgen", "1", "A1"),
         tbtest::WorklistItem("\\ISO 2022 IR 87", japanese, "2", "A2")},
        {"-csk"});
    ASSERT_TRUE(peer);
    auto job = Job(peer->Port(), "WLM", INFORMATION_MODEL_MODALITY_WORKLIST, QUERY_LEVEL_PATIENT,
                   std::string(kPatientIdentifier) + "(0008,0050) SH\n"
                                                     "(0040,0100) SQ\n"
                                                     "> (0008,0060) CS\n"
                                                     "> (0040,0001) AE\n"
                                                     "> (0040,0002) DA\n"
                                                     "> (0040,0007) LO\n"
                                                     "(0040,1001) SH\n");
    Run(*job);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"patients", "finished"}));
    EXPECT_EQ(job->ErrorMessage, "");
    EXPECT_EQ(job->NumberOfResults, 2) << peer->Log();
    ASSERT_EQ(job->Results.Patients.size(), 2u);
    auto patients = job->Results.Patients;
    std::sort(patients.begin(), patients.end(), [](const auto& a, const auto& b) {
        return a.Patient.ID_0010_0020 < b.Patient.ID_0010_0020;
    });
    EXPECT_EQ(patients[0].Patient.UTF8DisplayName.toStdString(), "Müller^Jürgen");
    EXPECT_EQ(patients[0].Patient.MWL_SeqSPSAET_0040_0001, "SCANNER");
    EXPECT_EQ(patients[0].Patient.MWL_AccessionNumber_0008_0050, "A1");
    EXPECT_EQ(patients[1].Patient.Name_0010_0010, japanese);
    EXPECT_EQ(patients[1].Patient.UTF8DisplayName.toStdString(), "Yamada^Tarou=山田^太郎");
}

std::string Image(const std::string& patientId, const std::string& name, const std::string& study,
                  const std::string& instance) {
    return tbtest::Fill(R"((0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]
(0008,0018) UI [{root}{instance}]
(0008,0020) DA [20240105]
(0008,0030) TM [101500]
(0008,0050) SH [ACC{study}]
(0008,0060) CS [OT]
(0008,1030) LO [Study {study}]
(0010,0010) PN [{name}]
(0010,0020) LO [{id}]
(0010,0030) DA [19700101]
(0010,0040) CS [O]
(0020,000d) UI [{root}{study}]
(0020,000e) UI [{root}{study}.1]
(0020,0010) SH [S{study}]
(0020,0011) IS [1]
(0020,0013) IS [1]
)",
                        {{"root", "1.2.826.0.1.3680043.10.743.98."},
                         {"instance", instance},
                         {"study", study},
                         {"name", name},
                         {"id", patientId}});
}

class ArchiveWorker : public Worker {
  protected:
    void SetUp() override {
        Worker::SetUp();
        files = {
            tbtest::MakeDicomFile(dir.Path(), "a.dcm", Image("P1", "Alpha^Ann", "1", "1.1")),
            tbtest::MakeDicomFile(dir.Path(), "b.dcm", Image("P1", "Alpha^Ann", "2", "2.1")),
            tbtest::MakeDicomFile(dir.Path(), "c.dcm", Image("P2", "Beta^Bob", "3", "3.1")),
        };
        peer = tbtest::DcmtkPeer::StartQrScp("ARCHIVE", files);
        ASSERT_TRUE(peer);
    }
    tbtest::TempDir dir;
    std::vector<std::string> files;
    std::unique_ptr<tbtest::DcmtkPeer> peer;
};

TEST_F(ArchiveWorker, StudyRootSearchListsPatientsWithTheirStudies) {
    auto job = Job(peer->Port(), "ARCHIVE", INFORMATION_MODEL_STUDY_ROOT, QUERY_LEVEL_STUDY,
                   kStudyIdentifier);
    Run(*job);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"patients", "finished"}));
    EXPECT_EQ(job->ErrorMessage, "") << peer->Log();
    EXPECT_EQ(job->NumberOfResults, 3); // study responses, not patient rows
    ASSERT_EQ(job->Results.Patients.size(), 2u);
    for (const auto& row : job->Results.Patients) {
        ASSERT_TRUE(row.Studies.has_value());
        if (row.Patient.ID_0010_0020 == "P1") {
            EXPECT_EQ(row.Studies->size(), 2u);
            EXPECT_EQ(row.Patient.UTF8DisplayName.toStdString(), "Alpha^Ann");
        } else {
            EXPECT_EQ(row.Patient.ID_0010_0020, "P2");
            ASSERT_EQ(row.Studies->size(), 1u);
            EXPECT_EQ((*row.Studies)[0].Study.Description_0008_1030, "Study 3");
            EXPECT_EQ((*row.Studies)[0].Study.AccessionNumber_0008_0050, "ACC3");
        }
    }
}

TEST_F(ArchiveWorker, PatientRootListsPatientsThenTheStudiesOfOne) {
    auto job = Job(peer->Port(), "ARCHIVE", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                   std::string(kPatientIdentifier) + "(0008,0052) CS [PATIENT]\n");
    Run(*job);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"patients", "finished"}));
    EXPECT_EQ(job->ErrorMessage, "") << peer->Log();
    EXPECT_EQ(job->Results.Patients.size(), 2u);
    EXPECT_EQ(job->NumberOfResults, 2);

    recorder.calls.clear();
    recorder.finished = false;
    auto studies = Job(peer->Port(), "ARCHIVE", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_STUDY,
                       "(0008,0052) CS [STUDY]\n(0010,0020) LO [P1]\n(0020,000d) UI\n"
                       "(0008,1030) LO\n(0008,0020) DA\n");
    Run(*studies);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"studies", "finished"}));
    EXPECT_EQ(studies->ErrorMessage, "") << peer->Log();
    ASSERT_EQ(studies->Results.Studies.size(), 2u);
    EXPECT_TRUE(studies->Results.Patients.empty());
    EXPECT_EQ(studies->NumberOfResults, 2);
}

TEST_F(Worker, ProposesOneImplicitContextAndReleasesAfterwards) {
    tbtest::TestPeerConfig config;
    config.findResponses = {"(0010,0010) PN [A^B]\n(0010,0020) LO [1]\n"};
    tbtest::TestPeer peer(config);
    auto job = Job(peer.Port(), "TESTPEER", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                   kPatientIdentifier);
    Run(*job);
    EXPECT_EQ(job->ErrorMessage, "");
    ASSERT_TRUE(peer.WaitFor([&] { return peer.FinishedAssociations() == 1; }, 5000));
    const auto associations = peer.Associations();
    ASSERT_EQ(associations.size(), 1u);
    const auto& a = associations[0];
    EXPECT_EQ(a.callingAET, "TALLOWBROOK");
    EXPECT_EQ(a.calledAET, "TESTPEER");
    EXPECT_EQ(a.maxPDU, kMaxReceivePDUSize);
    EXPECT_EQ(a.implementationClassUID, ImplementationClassUID());
    EXPECT_EQ(a.implementationVersionName, kImplementationVersionName);
    ASSERT_EQ(a.contexts.size(), 1u);
    EXPECT_EQ(a.contexts[0].id, 1);
    EXPECT_EQ(a.contexts[0].abstractSyntax, "1.2.840.10008.5.1.4.1.2.1.1");
    EXPECT_EQ(a.contexts[0].transferSyntaxes, (std::vector<std::string>{"1.2.840.10008.1.2"}));
    EXPECT_TRUE(a.released);
    // The identifier went out as the job holds it.
    const auto identifiers = peer.FindIdentifiers();
    ASSERT_EQ(identifiers.size(), 1u);
    EXPECT_TRUE(identifiers[0]->tagExists(DCM_PatientBirthDate));
}

// Every failure reaches the operator as a text, never as an empty result.
struct FailureCase {
    const char* label;
    tbtest::TestPeerConfig config;
    const char* expectedText; // part of ErrorMessage
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.label;
}

class WorkerFailure : public Worker, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WorkerFailure, ReportsTheFailureAsText) {
    const auto& c = GetParam();
    tbtest::TestPeer peer(c.config);
    auto job = Job(peer.Port(), "TESTPEER", INFORMATION_MODEL_STUDY_ROOT, QUERY_LEVEL_STUDY,
                   kStudyIdentifier, 1000);
    Run(*job, 90000); // the silent peer is given the full minute
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"patients", "finished"}));
    EXPECT_NE(job->ErrorMessage.indexOf(QString::fromUtf8(c.expectedText)), -1)
        << c.label << ": \"" << job->ErrorMessage.toStdString() << "\"";
    // What arrived before the failure stays, beside the text that says the
    // answer is not whole.
    EXPECT_EQ(job->Results.Patients.size(), c.config.findResponses.size()) << c.label;
    EXPECT_EQ(job->NumberOfResults, int(c.config.findResponses.size())) << c.label;
}

tbtest::TestPeerConfig FailingFind(uint16_t status) {
    tbtest::TestPeerConfig config;
    config.findResponses = {"(0010,0010) PN [A^B]\n(0010,0020) LO [1]\n(0020,000d) UI [1.2]\n",
                            "(0010,0010) PN [C^D]\n(0010,0020) LO [2]\n(0020,000d) UI [1.3]\n"};
    config.findFinalStatus = status;
    return config;
}

tbtest::TestPeerConfig Association(tbtest::TestPeerConfig::Association kind) {
    tbtest::TestPeerConfig config;
    config.association = kind;
    return config;
}

tbtest::TestPeerConfig Silent() {
    tbtest::TestPeerConfig config;
    config.findSilent = true;
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerFailure,
    ::testing::Values(
        FailureCase{"out of resources", FailingFind(0xA700), "0xA700"},
        FailureCase{"identifier does not match", FailingFind(0xA900), "0xA900"},
        FailureCase{"unable to process", FailingFind(0xC001), "0xC001"},
        // An archive that stops at its result limit ends with Cancel: the
        // list is cut short, the query did not fail.
        FailureCase{"cancel status", FailingFind(0xFE00),
                    "The archive ended the list early with status 0xFE00"},
        FailureCase{"rejected", Association(tbtest::TestPeerConfig::Association::Reject),
                    "Rejected"},
        FailureCase{"no context",
                    Association(tbtest::TestPeerConfig::Association::AcceptNoContexts),
                    "No presentation context"},
        FailureCase{"dropped after the matches",
                    [] {
                        tbtest::TestPeerConfig config = FailingFind(0x0000);
                        config.findAbortAfterMatches = true;
                        return config;
                    }(),
                    "aborted the association"},
        // The wait for a response has its own bound of a minute, however
        // short the job's time-out (1000 ms here): archives are often slow.
        FailureCase{"silent after the request", Silent(), "did not answer within 60 s"}));

// A warning at the end keeps the matches, but the list is not taken for
// the whole answer: an archive may have left some out.
TEST_F(Worker, WarningStatusKeepsTheMatchesAndSaysSo) {
    tbtest::TestPeer peer(FailingFind(0xB000));
    auto job = Job(peer.Port(), "TESTPEER", INFORMATION_MODEL_STUDY_ROOT, QUERY_LEVEL_STUDY,
                   kStudyIdentifier);
    Run(*job);
    EXPECT_TRUE(job->ErrorMessage.contains("0xB000")) << job->ErrorMessage.toStdString();
    EXPECT_EQ(job->Results.Patients.size(), 2u);
}

TEST_F(Worker, ConnectionLostInTheMiddleKeepsWhatCameAndSaysItFailed) {
    tbtest::TestPeerConfig config;
    for (int i = 0; i < 20; ++i)
        config.findResponses.push_back("(0010,0010) PN [P^" + std::to_string(i) +
                                       "]\n(0010,0020) LO [" + std::to_string(i) + "]\n");
    config.findDelayMs = 100;
    auto peer = std::make_unique<tbtest::TestPeer>(config);
    auto job = Job(peer->Port(), "TESTPEER", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                   kPatientIdentifier, 30000);
    auto worker = std::make_unique<TQueryRetrieveThread>(job.get());
    ASSERT_TRUE(peer->WaitFor([&] { return !peer->FindMessageIDs().empty(); }, 10000));
    // A few responses in, however slowly the machine runs.
    ASSERT_TRUE(peer->WaitFor([&] { return peer->FindResponsesSent() >= 3; }, 30000));
    // The peer goes away in the middle: it aborts the association.
    peer.reset();
    ASSERT_TRUE(WaitForFinished(10000));
    EXPECT_TRUE(worker->wait(QDeadlineTimer(5000)));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"patients", "finished"}));
    EXPECT_FALSE(job->ErrorMessage.isEmpty());
    EXPECT_NE(job->ErrorMessage, "left over from before");
    // The matches that came stay, one per response, beside the failure.
    EXPECT_GE(job->NumberOfResults, 3);
    EXPECT_EQ(int(job->Results.Patients.size()), job->NumberOfResults);
}

TEST_F(Worker, ClosedPortGivesTheConnectionFailure) {
    auto job = Job(tbtest::FreeLoopbackPort(), "NOBODY", INFORMATION_MODEL_PATIENT_ROOT,
                   QUERY_LEVEL_STUDY, kStudyIdentifier);
    Run(*job, 10000);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"studies", "finished"}));
    EXPECT_FALSE(job->ErrorMessage.isEmpty());
    EXPECT_NE(job->ErrorMessage, "left over from before");
    EXPECT_EQ(job->NumberOfResults, 0);
}

TEST_F(Worker, JobWithoutIdentifierFailsWithoutTouchingTheNetwork) {
    tbtest::SilentListener listener;
    auto job = Job(listener.Port(), "SILENT", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                   kPatientIdentifier);
    job->DataSet.reset();
    Run(*job, 5000);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"patients", "finished"}));
    EXPECT_EQ(job->ErrorMessage.toStdString(), "No query identifier");
    EXPECT_EQ(listener.AcceptedCount(), 0);
}

TEST_F(Worker, SilentListenerEndsAfterTheTimeout) {
    tbtest::SilentListener listener;
    auto job = Job(listener.Port(), "SILENT", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                   kPatientIdentifier, 1500); // rounds up to 2 s
    QElapsedTimer timer;
    timer.start();
    Run(*job, 15000);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"patients", "finished"}));
    EXPECT_FALSE(job->ErrorMessage.isEmpty());
    EXPECT_GE(timer.elapsed(), 1500);
    EXPECT_LT(timer.elapsed(), 8000);
}

TEST_F(Worker, AbortCancelsWithTheQuerysMessageIdAndPostsOnlyFinished) {
    tbtest::TestPeerConfig config;
    for (int i = 0; i < 30; ++i)
        config.findResponses.push_back("(0010,0010) PN [P^" + std::to_string(i) +
                                       "]\n(0010,0020) LO [" + std::to_string(i) + "]\n");
    config.findDelayMs = 200;
    tbtest::TestPeer peer(config);
    auto job = Job(peer.Port(), "TESTPEER", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                   kPatientIdentifier, 30000);
    auto worker = std::make_unique<TQueryRetrieveThread>(job.get());
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.FindMessageIDs().empty(); }, 10000));
    // A few responses in, however slowly the machine runs.
    ASSERT_TRUE(peer.WaitFor([&] { return peer.FindResponsesSent() >= 2; }, 30000));

    QElapsedTimer sinceAbort;
    sinceAbort.start();
    worker->Abort();
    ASSERT_TRUE(WaitForFinished(5000));
    EXPECT_LT(sinceAbort.elapsed(), 2500);
    EXPECT_TRUE(worker->wait(QDeadlineTimer(2000)));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"finished"}));
    EXPECT_EQ(job->Parent, worker.get()); // the receiver owns the worker through it

    ASSERT_TRUE(peer.WaitFor([&] { return !peer.CancelMessageIDs().empty(); }, 10000));
    EXPECT_EQ(peer.CancelMessageIDs(), peer.FindMessageIDs());
}

// Parent tells the receiver who owns the worker, and it stays set exactly
// when the abort stopped the results: an abort that comes as the worker
// finishes must be either in time (no results) or too late (results, Parent
// cleared), never half of each.
TEST_F(Worker, AnAbortAtTheEndEitherStopsTheResultsOrComesTooLate) {
    tbtest::TestPeerConfig config;
    config.findResponses = {"(0010,0010) PN [A^B]\n(0010,0020) LO [1]\n"};
    tbtest::TestPeer peer(config);
    for (int i = 0; i < 150; ++i) {
        recorder.calls.clear();
        recorder.finished = false;
        auto job = Job(peer.Port(), "TESTPEER", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                       kPatientIdentifier);
        auto worker = std::make_unique<TQueryRetrieveThread>(job.get());
        // The peer counts the association once the worker has closed it,
        // moments before the worker decides what to post; the aborts are
        // spread over the next few microseconds.
        while (peer.FinishedAssociations() <= i && worker->isRunning()) {
        }
        const auto spinUntil =
            std::chrono::steady_clock::now() + std::chrono::microseconds((i % 30) * 2);
        while (std::chrono::steady_clock::now() < spinUntil) {
        }
        worker->Abort();
        ASSERT_TRUE(WaitForFinished(5000));
        ASSERT_TRUE(worker->wait(QDeadlineTimer(5000)));
        const bool posted = recorder.calls == std::vector<std::string>{"patients", "finished"};
        if (!posted) {
            EXPECT_EQ(recorder.calls, std::vector<std::string>{"finished"}) << "iteration " << i;
        }
        EXPECT_EQ(job->Parent == worker.get(), !posted) << "iteration " << i;
    }
}

TEST_F(Worker, AbortWhileThePeerIgnoresTheRequestEndsPromptly) {
    // The peer accepts the connection but never answers the association
    // request; a minute's time-out must not hold the aborted job.
    tbtest::SilentListener listener;
    auto job = Job(listener.Port(), "SILENT", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                   kPatientIdentifier, 60000);
    auto worker = std::make_unique<TQueryRetrieveThread>(job.get());
    QDeadlineTimer connected(5000);
    while (listener.AcceptedCount() == 0 && !connected.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    worker->Abort();
    QElapsedTimer sinceAbort;
    sinceAbort.start();
    ASSERT_TRUE(WaitForFinished(5000));
    EXPECT_LT(sinceAbort.elapsed(), 2000);
    EXPECT_TRUE(worker->wait(QDeadlineTimer(2000)));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"finished"}));
    EXPECT_EQ(job->Parent, worker.get());
}

TEST_F(Worker, DestroyingARunningWorkerEndsItPromptly) {
    tbtest::TestPeerConfig config;
    config.findSilent = true;
    tbtest::TestPeer peer(config);
    auto job = Job(peer.Port(), "TESTPEER", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                   kPatientIdentifier, 60000);
    auto worker = std::make_unique<TQueryRetrieveThread>(job.get());
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.FindMessageIDs().empty(); }, 10000));
    QElapsedTimer timer;
    timer.start();
    worker.reset();
    EXPECT_LT(timer.elapsed(), 2500);
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.CancelMessageIDs().empty(); }, 10000));
    EXPECT_EQ(peer.CancelMessageIDs(), peer.FindMessageIDs());
}

// ---- Peers that split, delay or nest ----------------------------------------

std::string PatientDump(int n) {
    return "(0010,0010) PN [Patient^" + std::to_string(n) + "]\n(0010,0020) LO [ID" +
           std::to_string(n) + "]\n";
}

struct WireCase {
    const char* name;
    tbtest::TestPeerConfig config;
    uint32_t timeoutMs;
    size_t patients;       // rows expected
    const char* errorPart; // empty when the query succeeds
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

tbtest::TestPeerConfig Answering(int responses, std::function<void(tbtest::TestPeerConfig&)> set) {
    tbtest::TestPeerConfig config;
    for (int i = 0; i < responses; ++i)
        config.findResponses.push_back(PatientDump(i));
    set(config);
    return config;
}

const WireCase kWireCases[] = {
    // Every PDU header arrives in two pieces 10 ms apart.
    {"SplitPduHeaders",
     Answering(30, [](auto& c) { c.wire = tbtest::TestPeerConfig::Wire::SplitHeaders; }), 5000, 30,
     ""},
    // The job's 5 s bound the association; the answers may take longer.
    {"FirstAnswerAfterSixSeconds", Answering(1, [](auto& c) { c.findDelayMs = 6000; }), 5000, 1,
     ""},
    {"IdentifierNestedThreeDeep", Answering(0, [](auto& c) { c.findNestingDepth = 3; }), 5000, 1,
     ""},
    // 20,000 levels would overflow the worker's stack inside DCMTK.
    {"IdentifierNestedTwentyThousandDeep",
     Answering(0, [](auto& c) { c.findNestingDepth = 20000; }), 5000, 0,
     "nests sequences deeper than 32 levels"},
};

class WorkerWire : public Worker, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WorkerWire, ResultsOrAClearFailure) {
    const WireCase& c = GetParam();
    tbtest::TestPeer peer(c.config);
    auto job = Job(peer.Port(), "TESTPEER", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                   kPatientIdentifier, c.timeoutMs);
    Run(*job, 40000);
    EXPECT_EQ(job->Results.Patients.size(), c.patients);
    if (*c.errorPart == '\0') {
        EXPECT_EQ(job->ErrorMessage, "");
        EXPECT_EQ(recorder.calls, (std::vector<std::string>{"patients", "finished"}));
    } else {
        EXPECT_TRUE(job->ErrorMessage.contains(QLatin1String(c.errorPart)))
            << job->ErrorMessage.toStdString();
    }
    if (c.config.findNestingDepth == 3) {
        EXPECT_EQ(job->Results.Patients.at(0).Patient.Name_0010_0010, "Deep^Nest");
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, WorkerWire, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The peer sends its first response whole, then part of the next PDU and
// nothing more, or the rest one byte a second: the worker is blocked inside
// a read in the middle of a PDU. An abort, the destructor and the response
// bound must each still end it.
struct StallCase {
    const char* name;
    tbtest::TestPeerConfig::Wire wire;
    enum class End { Abort, Destroy } end;
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class WorkerStall : public Worker, public ::testing::WithParamInterface<StallCase> {};

tbtest::TestPeerConfig StallingPeer(tbtest::TestPeerConfig::Wire wire) {
    return Answering(3, [wire](auto& c) {
        c.wire = wire;
        c.wireAfterPdus = 2; // the first response's command and identifier
    });
}

TEST_P(WorkerStall, AbortAndDestructorEndABlockedRead) {
    const StallCase& c = GetParam();
    tbtest::TestPeer peer(StallingPeer(c.wire));
    auto job = Job(peer.Port(), "TESTPEER", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                   kPatientIdentifier, 60000);
    auto worker = std::make_unique<TQueryRetrieveThread>(job.get());
    // The first response went out whole; the next one stalls or trickles.
    ASSERT_TRUE(peer.WaitFor([&] { return peer.FindResponsesSent() >= 1; }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // well into the stall
    QElapsedTimer timer;
    timer.start();
    if (c.end == StallCase::End::Destroy) {
        worker.reset();
        EXPECT_LT(timer.elapsed(), 5000);
        return;
    }
    worker->Abort();
    ASSERT_TRUE(WaitForFinished(10000));
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(worker->wait(QDeadlineTimer(2000)));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"finished"}));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, WorkerStall,
    ::testing::Values(
        StallCase{"StallAbort", tbtest::TestPeerConfig::Wire::StallInData, StallCase::End::Abort},
        StallCase{"StallDestroy", tbtest::TestPeerConfig::Wire::StallInData,
                  StallCase::End::Destroy},
        StallCase{"TrickleAbort", tbtest::TestPeerConfig::Wire::TrickleData, StallCase::End::Abort},
        StallCase{"TrickleDestroy", tbtest::TestPeerConfig::Wire::TrickleData,
                  StallCase::End::Destroy}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an abort the response bound ends the stalled read: a minute
// (the job's 3 s bound only the association), not the 30 s of every socket
// read over and over.
TEST_F(Worker, ResponseBoundEndsAReadStalledInAPdu) {
    tbtest::TestPeer peer(StallingPeer(tbtest::TestPeerConfig::Wire::TrickleData));
    auto job = Job(peer.Port(), "TESTPEER", INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT,
                   kPatientIdentifier, 3000);
    QElapsedTimer timer;
    timer.start();
    Run(*job, 120000);
    EXPECT_LT(timer.elapsed(), 75000);
    EXPECT_GE(timer.elapsed(), 59000);
    EXPECT_TRUE(job->ErrorMessage.contains(QLatin1String("did not answer within 60 s")))
        << job->ErrorMessage.toStdString();
    // Only the first response came whole.
    EXPECT_LE(job->Results.Patients.size(), 1u);
}

} // namespace

#include "test_query_worker.moc"
