// Worklist search of 10,000 entries: the whole path from the C-FIND worker
// to the rows of the patient selector, against DCMTK's findscu with the same
// identifier on the same wlmscpfs. Everything runs on loopback; the peer and
// its worklist live in a temporary folder that is removed at the end.
#include "query/OrvanePatientSelectorListView.h"
#include "query/QueryIdentifiers.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTreeWidget>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 10000;
constexpr int kRuns = 3;
constexpr const char* kAet = "BENCHWL";

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return 0;
    }
    close(s);
    return ntohs(a.sin_port);
}

bool Accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Starts a program with its output discarded; 0 when it could not start.
pid_t Spawn(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

bool WriteWorklist(const fs::path& folder) {
    char uid[100];
    for (int i = 0; i < kEntries; ++i) {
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
    std::ofstream(folder / "lockfile").put('\n');
    return true;
}

// Times how long the user-interface thread spends in each message of a
// query job: the result message includes taking the rows in.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (event->type() != QEvent::MetaCall || !qobject_cast<TQueryJobRelay*>(receiver))
            return QApplication::notify(receiver, event);
        QElapsedTimer timer;
        timer.start();
        const bool result = QApplication::notify(receiver, event);
        messageMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        return result;
    }
    std::vector<double> messageMs;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    signal(SIGPIPE, SIG_IGN);
    TimedApplication app(argc, argv);

    char pattern[] = "/tmp/tallowbrook-bench-find-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    const fs::path worklists = root / "worklists";
    fs::create_directories(worklists / kAet);

    auto t0 = Clock::now();
    if (!WriteWorklist(worklists / kAet)) {
        std::fprintf(stderr, "find: cannot write the worklist\n");
        fs::remove_all(root);
        return 1;
    }
    std::printf("find: wrote %d worklist files in %.2f s\n", kEntries, Seconds(Clock::now() - t0));

    const int port = FreePort();
    const pid_t server = Spawn({"wlmscpfs", "-dfp", worklists.string(), std::to_string(port)});
    bool up = false;
    for (int i = 0; server && i < 200 && !up; ++i) {
        up = Accepts(port);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int exitCode = 1;
    if (up) {
        // The identifier both clients send: every entry matches.
        TSearchCriteria criteria;
        auto identifier = BuildSearchIdentifier(INFORMATION_MODEL_MODALITY_WORKLIST, criteria);
        const std::string queryFile = (root / "query.dcm").string();
        DcmFileFormat query(&identifier->DataSet());
        query.saveFile(queryFile.c_str(), EXS_LittleEndianExplicit);

        TListTree rows;
        QTreeWidget studies;
        TOrvanePatientSelectorListView view;
        view.SetListTree(&rows);
        view.SetStudiesListView(&studies);
        view.SetInformationModel(INFORMATION_MODEL_MODALITY_WORKLIST);
        view.SetPacsHostName("127.0.0.1");
        view.SetPacsPort(uint32_t(port));
        view.SetPacsAET(kAet);
        view.SetCallingAET("TALLOWBROOK");
        view.SetTimeout(60000);
        view.resize(900, 600);
        view.show();
        int completed = 0;
        QObject::connect(&view, &TOrvanePatientSelectorListView::OnSearchCompleted,
                         [&] { ++completed; });

        std::vector<double> ours, theirs, ui;
        int results = 0;
        for (int run = 0; run < kRuns; ++run) {
            app.messageMs.clear();
            completed = 0;
            const int target = 2;
            auto start = Clock::now();
            view.Search();
            const auto deadline = start + std::chrono::seconds(120);
            while (completed < target && Clock::now() < deadline)
                app.processEvents(QEventLoop::WaitForMoreEvents, 50);
            const double s = Seconds(Clock::now() - start);
            app.processEvents(); // lets the view lay the rows out before the next run
            results = view.model()->rowCount();
            const double uiMs = app.messageMs.empty() ? 0 : app.messageMs.front();

            start = Clock::now();
            const pid_t client = Spawn({"findscu", "-W", "-aet", "FINDSCU", "-aec", kAet,
                                        "127.0.0.1", std::to_string(port), queryFile});
            int status = 0;
            if (client)
                waitpid(client, &status, 0);
            const double f = Seconds(Clock::now() - start);
            std::printf(
                "find: run %d rows=%d ours_s=%.3f ui_ms=%.1f findscu_s=%.3f%s\n", run + 1, results,
                s, uiMs, f,
                client && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (findscu failed)");
            ours.push_back(s);
            theirs.push_back(f);
            ui.push_back(uiMs);
        }
        const double x = Median(ours);
        const double y = Median(theirs);
        std::fflush(stdout);
        std::printf("find: results=%d ours_s=%.3f findscu_s=%.3f ratio=%.2f ui_ms=%.1f\n", results,
                    x, y, y > 0 ? x / y : 0.0, Median(ui));
        exitCode = results == kEntries ? 0 : 1;
    } else {
        std::fprintf(stderr, "find: wlmscpfs did not start\n");
    }
    if (server) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    fs::remove_all(root);
    return exitCode;
}
