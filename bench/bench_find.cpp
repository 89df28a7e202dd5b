// Searches through the whole path from the C-FIND worker to the rows of the
// patient selector, against DCMTK's findscu sending the same identifier to
// the same peer, run quietly (no per-response logging):
// - a Modality Worklist search of N entries (--entries, default 10,000) on
//   wlmscpfs;
// - a Study Root search of M study results (--study-results, default
//   100,000; 0 leaves it out), each of its own patient, from the in-process
//   test peer, where the results are grouped under their patients.
// Everything runs on loopback; the peers and the worklist live in temporary
// folders that are removed at the end. A search that fails ends the bench
// with its text; every run's row count is checked.
//
//   tallowbrook-bench-find [--entries N] [--study-results M] [--runs R]
#include "bench/BenchSupport.h"
#include "bench/StallMeter.h"
#include "query/OrvanePatientSelectorListView.h"
#include "query/QueryIdentifiers.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kWorklistAet = "BENCHWL";
constexpr int kSearchBoundSeconds = 300;

struct Options {
    int entries = 10000;
    int studyResults = 100000;
    int runs = 3;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: tallowbrook-bench-find [--entries N] [--study-results M] [--runs R]\n");
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> int {
            if (i + 1 >= argc)
                Usage();
            return std::atoi(argv[++i]);
        };
        if (a == "--entries")
            o.entries = value();
        else if (a == "--study-results")
            o.studyResults = value();
        else if (a == "--runs")
            o.runs = value();
        else
            Usage();
    }
    if (o.entries < 1 || o.studyResults < 0 || o.runs < 1)
        Usage();
    return o;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "find: %s\n", what.c_str());
    std::fflush(stdout);
    std::exit(1);
}

bool WriteWorklist(const fs::path& folder, int entries) {
    char uid[100];
    for (int i = 0; i < entries; ++i) {
        DcmFileFormat file;
        DcmDataset& d = *file.getDataset();
        const std::string n = std::to_string(i);
        d.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
        d.putAndInsertString(DCM_AccessionNumber, ("ACC" + n).c_str());
        d.putAndInsertString(DCM_ReferringPhysicianName, "Ref^Doc");
        d.putAndInsertString(DCM_PatientName, ("Patient" + n + "^M\xFCller").c_str());
        d.putAndInsertString(DCM_PatientID, ("PID" + n).c_str());
        d.putAndInsertString(DCM_PatientBirthDate, "19800512");
        d.putAndInsertString(DCM_PatientSex, i % 2 ? "F" : "M");
        d.putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid));
        d.putAndInsertString(DCM_RequestedProcedureID, ("RP" + n).c_str());
        d.putAndInsertString(DCM_RequestedProcedureDescription, "Scan");
        DcmItem* step = nullptr;
        d.findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, step, -2);
        if (!step)
            return false;
        step->putAndInsertString(DCM_ScheduledStationAETitle, "STATION1");
        step->putAndInsertString(DCM_ScheduledProcedureStepStartDate, "20240301");
        step->putAndInsertString(DCM_ScheduledProcedureStepStartTime, "0900");
        step->putAndInsertString(DCM_Modality, "OT");
        step->putAndInsertString(DCM_ScheduledProcedureStepDescription, "Paper documents");
        step->putAndInsertString(DCM_ScheduledProcedureStepID, ("SPS" + n).c_str());
        const std::string name = (folder / ("e" + n + ".wl")).string();
        if (file.saveFile(name.c_str(), EXS_LittleEndianExplicit).bad())
            return false;
    }
    return true;
}

// The identifier both clients send, saved for findscu: every entry matches.
std::string SaveQuery(INFORMATION_MODEL model, const std::string& file) {
    TSearchCriteria criteria;
    auto identifier = BuildSearchIdentifier(model, criteria);
    DcmFileFormat query(&identifier->DataSet());
    if (query.saveFile(file.c_str(), EXS_LittleEndianExplicit).bad())
        Fail("cannot write " + file);
    return file;
}

struct Search {
    double seconds = 0;
    int rows = 0;
    double stallMs = 0; // the longest the user-interface thread did not turn
};

// One search through the patient selector, timed from the button to the
// last message. A 5 ms timer runs meanwhile: its largest gap is the longest
// stall of the user-interface thread during the whole query.
Search RunOurs(TOrvanePatientSelectorListView& view) {
    int completed = 0;
    const auto connection = QObject::connect(
        &view, &TOrvanePatientSelectorListView::OnSearchCompleted, [&] { ++completed; });
    bench::StallMeter stalls;
    const auto start = Clock::now();
    stalls.Start();
    view.Search();
    const bool ended = tbtest::WaitUntil(
        [&] { return completed > 0 && !view.Model()->IsQuerying(); }, kSearchBoundSeconds * 1000);
    const double seconds = Seconds(Clock::now() - start);
    const double largestGapMs = stalls.StopMs();
    QObject::disconnect(connection);
    if (!ended)
        Fail("our search did not end within " + std::to_string(kSearchBoundSeconds) + " s");
    const QStringList errors = view.Model()->ErrorLines();
    if (!errors.isEmpty())
        Fail("our search failed: " + errors.join(QLatin1Char(' ')).toStdString());
    QCoreApplication::processEvents(); // the view lays the rows out before the next run
    return {seconds, view.model()->rowCount(), largestGapMs};
}

double RunFindscu(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    const tbtest::ProgramResult result = tbtest::RunProgram(args, "", kSearchBoundSeconds * 1000);
    const double seconds = Seconds(Clock::now() - start);
    if (!result.finished || result.exitCode != 0)
        Fail("findscu failed (exit " + std::to_string(result.exitCode) + "): " + result.output);
    return seconds;
}

// A patient selector shown with the lists a host gives it, searching the
// peer at port.
struct Selector {
    TListTree rows;
    QTreeWidget studies;
    TOrvanePatientSelectorListView view;

    Selector(INFORMATION_MODEL model, int port, const std::string& aet) {
        view.SetListTree(&rows);
        view.SetStudiesListView(&studies);
        view.SetInformationModel(model);
        view.SetPacsHostName("127.0.0.1");
        view.SetPacsPort(uint32_t(port));
        view.SetPacsAET(QString::fromStdString(aet));
        view.SetCallingAET("TALLOWBROOK");
        view.SetTimeout(60000);
        view.resize(900, 600);
        view.show();
    }
};

struct Summary {
    int rows = 0;
    double ours = 0, theirs = 0, ratio = 0, stallMs = 0;
};

// Paired runs: ours and findscu in turns, each run's rows checked.
Summary Compare(const char* label, TOrvanePatientSelectorListView& view, int expectedRows,
                const std::vector<std::string>& findscu, int runs) {
    std::vector<double> ours, theirs, ratios, stalls;
    Summary s;
    for (int run = 1; run <= runs; ++run) {
        Search search;
        double f = 0;
        if (run % 2) {
            search = RunOurs(view);
            f = RunFindscu(findscu);
        } else {
            f = RunFindscu(findscu);
            search = RunOurs(view);
        }
        if (search.rows != expectedRows)
            Fail(std::string(label) + " run " + std::to_string(run) + " gave " +
                 std::to_string(search.rows) + " rows, not " + std::to_string(expectedRows));
        std::printf("%s: run %d rows=%d ours_s=%.3f ui_stall_ms=%.1f findscu_s=%.3f\n", label, run,
                    search.rows, search.seconds, search.stallMs, f);
        std::fflush(stdout);
        ours.push_back(search.seconds);
        theirs.push_back(f);
        ratios.push_back(search.seconds / f);
        stalls.push_back(search.stallMs);
        s.rows = search.rows;
    }
    s.ours = bench::Median(ours);
    s.theirs = bench::Median(theirs);
    s.ratio = bench::Median(ratios);
    s.stallMs = bench::Median(stalls);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    tbtest::Application(argv[0]);
    tbtest::TempDir work;
    std::printf("find: findscu runs with -sr (no per-response logging); its time includes its "
                "start-up; each summary figure is the median of the paired runs\n");

    // ---- Modality Worklist on wlmscpfs ----
    {
        auto wlm = tbtest::DcmtkPeer::StartWlmScp(kWorklistAet, {});
        if (!wlm)
            Fail("wlmscpfs did not start");
        // wlmscpfs reads its folder for every query: the files may follow.
        const auto t0 = Clock::now();
        if (!WriteWorklist(fs::path(wlm->Folder()) / kWorklistAet, o.entries))
            Fail("cannot write the worklist");
        std::printf("find: wrote %d worklist files in %.2f s\n", o.entries,
                    Seconds(Clock::now() - t0));
        const std::string query =
            SaveQuery(INFORMATION_MODEL_MODALITY_WORKLIST, work.File("worklist-query.dcm"));

        Selector selector(INFORMATION_MODEL_MODALITY_WORKLIST, wlm->Port(), kWorklistAet);
        const Summary s = Compare("find", selector.view, o.entries,
                                  {"findscu", "-W", "-sr", "-aet", "FINDSCU", "-aec", kWorklistAet,
                                   "127.0.0.1", std::to_string(wlm->Port()), query},
                                  o.runs);
        std::printf("find: entries=%d results=%d ours_s=%.3f findscu_s=%.3f ratio=%.2f "
                    "ui_stall_ms=%.1f\n",
                    o.entries, s.rows, s.ours, s.theirs, s.ratio, s.stallMs);
        std::fflush(stdout);
    }

    // ---- Study Root from the test peer, grouped under the patients ----
    if (o.studyResults > 0) {
        tbtest::TestPeerConfig config;
        config.findResponses.reserve(size_t(o.studyResults));
        for (int i = 0; i < o.studyResults; ++i) {
            const std::string n = std::to_string(i);
            config.findResponses.push_back(
                "(0008,0005) CS [ISO_IR 100]\n(0008,0020) DA [20240301]\n"
                "(0008,0050) SH [ACC" +
                n + "]\n(0008,1030) LO [Letters]\n(0010,0010) PN [Patient" + n +
                "^Study]\n(0010,0020) LO [SPID" + n +
                "]\n(0010,0030) DA [19800512]\n(0010,0040) CS [F]\n"
                "(0020,000d) UI [1.2.826.0.1.3680043.10.743.9." +
                n + "]\n(0020,0010) SH [S" + n + "]\n");
        }
        const auto t0 = Clock::now();
        tbtest::TestPeer peer(config);
        std::printf("find_study: test peer holds %d results (%.2f s)\n", o.studyResults,
                    Seconds(Clock::now() - t0));
        const std::string query =
            SaveQuery(INFORMATION_MODEL_STUDY_ROOT, work.File("study-query.dcm"));

        Selector selector(INFORMATION_MODEL_STUDY_ROOT, peer.Port(), "TESTPEER");
        const Summary s = Compare("find_study", selector.view, o.studyResults,
                                  {"findscu", "-S", "-sr", "-aet", "FINDSCU", "-aec", "TESTPEER",
                                   "127.0.0.1", std::to_string(peer.Port()), query},
                                  o.runs);
        std::printf("find_study: results=%d ours_s=%.3f findscu_s=%.3f ratio=%.2f\n", s.rows,
                    s.ours, s.theirs, s.ratio);
    }
    return 0;
}
