// CTest labels: e2e
// tools/local-archive, which the run command uses to give the program an
// archive when none answers: run here on free loopback ports in place of
// 1121. What it starts answers and lets only the program's AE title search
// and store; a second start leaves the first archive alone; stop leaves no
// process; a port held by something else is refused with a clear message.
#include "tests/support/Peers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kScript = std::string(TALLOWBROOK_TOOLS_DIR) + "/local-archive";
const std::string kRunSetup = std::string(TALLOWBROOK_TOOLS_DIR) + "/run-setup";

// True while `pid` is a process that has not ended (a zombie has).
bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(") ");
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Alive(pid)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Live processes run with this data folder's configuration.
std::vector<pid_t> ArchivesOf(const std::string& data) {
    std::vector<pid_t> pids;
    const std::string config = data + "/orthanc.json";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');
        if (("\n" + cmdline).find("\n" + config + "\n") != std::string::npos &&
            Alive(pid_t(std::stoi(name))))
            pids.push_back(pid_t(std::stoi(name)));
    }
    return pids;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class LocalArchiveScript : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = tbtest::FreeLoopbackPort();
        httpPort_ = tbtest::FreeLoopbackPort();
    }

    // Whatever a failed check left running is ended by its PID.
    void TearDown() override {
        for (pid_t pid : ArchivesOf(data_.Path())) {
            ::kill(pid, SIGKILL);
            EndsWithin(pid, std::chrono::seconds(5));
        }
    }

    std::vector<std::string> Options() const {
        return {"--port",      std::to_string(port_),     "--data",        data_.Path(),
                "--http-port", std::to_string(httpPort_), "--calling-aet", "TALLOWBROOK"};
    }

    tbtest::ProgramResult Script(const std::string& command) const {
        std::vector<std::string> argv{"bash", kScript, command};
        const auto options = Options();
        argv.insert(argv.end(), options.begin(), options.end());
        return tbtest::RunProgram(argv, "", 60000);
    }

    // The functions as tools/tallowbrook uses them, sourced into one shell
    // that runs `body` after the options are read.
    // The shell runs in a session of its own, so that nothing but its own
    // end can reach what it starts.
    tbtest::ProgramResult Sourced(const std::string& body) const {
        std::string script = "source '" + kScript + "'\nla_parse_options";
        for (const std::string& o : Options())
            script += " '" + o + "'";
        script += "\n" + body + "\n";
        const std::string file = data_.File("sourced.sh");
        std::ofstream(file) << script;
        return tbtest::RunProgram({"setsid", "-w", "bash", file}, "", 60000);
    }

    // The run command's preparation (tools/run-setup) with the settings file
    // `ini`, then `body`; the exit trap is the run command's.
    tbtest::ProgramResult Run(const std::string& ini, const std::string& body) const {
        // Its scratch folder in the test's own, also when a run is killed.
        std::string script = "export TMPDIR='" + scripts_.Path() + "'\nsource '" + kScript +
                             "'\nsource '" + kRunSetup + "'\nla_parse_options";
        for (const std::string& o : Options())
            script += " '" + o + "'";
        script += "\ntrap rs_cleanup EXIT\nrs_prepare '" + ini + "'\necho \"prepared=$?\"\n" +
                  "echo \"sane=${SANE_CONFIG_DIR:-none}\"\n" + body + "\n";
        const std::string file = scripts_.File("run-" + std::to_string(++scriptCount_) + ".sh");
        std::ofstream(file) << script;
        ::chmod(file.c_str(), 0644);
        return tbtest::RunProgram({"setsid", "-w", "bash", file}, "", 60000);
    }

    pid_t PidFile() const {
        const std::string text = ReadFile(data_.File("orthanc.pid"));
        return text.empty() ? 0 : pid_t(std::stoi(text));
    }

    // A worklist C-FIND for every entry, as `callingAet`.
    tbtest::ProgramResult FindWorklist(const std::string& callingAet) const {
        const std::string query = tbtest::MakeDicomFile(
            data_.Path(), "query-" + callingAet + ".dcm",
            "(0008,0005) CS [ISO_IR 100]\n(0010,0010) PN\n(0010,0020) LO\n(0020,000d) UI\n"
            "(0040,0100) SQ\n(fffe,e000) -\n(0008,0060) CS\n(0040,0002) DA\n(fffe,e00d) -\n"
            "(fffe,e0dd) -\n");
        return tbtest::RunProgram({"findscu", "-v", "-W", "-to", "5", "-ta", "5", "-td", "10",
                                   "-aet", callingAet, "-aec", "PACS", "127.0.0.1",
                                   std::to_string(port_), query});
    }

    tbtest::TempDir data_;
    tbtest::TempDir scripts_;
    mutable int scriptCount_ = 0;
    int port_ = 0;
    int httpPort_ = 0;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST_F(LocalArchiveScript, StartsOnceAnswersAndStopLeavesNoProcess) {
    const tbtest::ProgramResult first = Script("start");
    ASSERT_TRUE(first.finished) << first.output;
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_TRUE(Contains(first.output, "Started a local archive")) << first.output;
    EXPECT_TRUE(Contains(first.output, "http://127.0.0.1:" + std::to_string(httpPort_) + "/"))
        << "the web interface is named";
    const pid_t pid = PidFile();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Alive(pid));
    EXPECT_EQ(ArchivesOf(data_.Path()), std::vector<pid_t>{pid});
    EXPECT_TRUE(tbtest::EchoSucceeds(port_, "PACS"));
    EXPECT_FALSE(tbtest::EchoSucceeds(port_, "NOTPACS")) << "the called AE title is checked";
    const tbtest::ProgramResult web =
        tbtest::RunProgram({"curl", "-sS", "-f", "--max-time", "10",
                            "http://127.0.0.1:" + std::to_string(httpPort_) + "/system"});
    EXPECT_EQ(web.exitCode, 0) << web.output;
    EXPECT_TRUE(Contains(web.output, "\"DicomAet\" : \"PACS\"")) << web.output;

    // A second start, alone and as the run command makes it (tied to its
    // shell, stopping only what it started), finds the first answering.
    const tbtest::ProgramResult second = Script("start");
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_TRUE(Contains(second.output, "already answers")) << second.output;
    EXPECT_FALSE(Contains(second.output, "Started")) << second.output;
    const tbtest::ProgramResult run =
        Sourced("la_start bound; echo \"started=$la_started\"; la_stop_if_started");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "started=0")) << run.output;
    EXPECT_EQ(PidFile(), pid);
    EXPECT_EQ(ArchivesOf(data_.Path()), std::vector<pid_t>{pid});
    EXPECT_TRUE(tbtest::EchoSucceeds(port_, "PACS")) << "the first archive is left running";

    const tbtest::ProgramResult stop = Script("stop");
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    EXPECT_TRUE(EndsWithin(pid, std::chrono::seconds(15)));
    EXPECT_TRUE(ArchivesOf(data_.Path()).empty());
    EXPECT_FALSE(fs::exists(data_.File("orthanc.pid")));
    EXPECT_FALSE(tbtest::EchoSucceeds(port_, "PACS", 2));

    // Started again on the same data, it keeps its worklist and answers.
    const tbtest::ProgramResult again = Script("start");
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_TRUE(Contains(again.output, "Started a local archive")) << again.output;
    EXPECT_TRUE(tbtest::EchoSucceeds(port_, "PACS"));
    EXPECT_EQ(Script("stop").exitCode, 0);
    EXPECT_TRUE(ArchivesOf(data_.Path()).empty());
}

// Two runs started together: one starts the archive, the other waits for it
// and uses it, instead of both starting one on the same port and data.
TEST_F(LocalArchiveScript, TwoStartsAtOnceMakeOneArchive) {
    tbtest::ProgramResult results[2];
    std::thread other([&] { results[1] = Script("start"); });
    results[0] = Script("start");
    other.join();
    int started = 0;
    for (const tbtest::ProgramResult& r : results) {
        EXPECT_EQ(r.exitCode, 0) << r.output;
        started += Contains(r.output, "Started a local archive") ? 1 : 0;
    }
    EXPECT_EQ(started, 1) << results[0].output << results[1].output;
    EXPECT_EQ(ArchivesOf(data_.Path()).size(), 1u);
    EXPECT_TRUE(tbtest::EchoSucceeds(port_, "PACS"));
    EXPECT_EQ(Script("stop").exitCode, 0);
    EXPECT_TRUE(ArchivesOf(data_.Path()).empty());
}

// The program's AE title searches the demo worklist and stores; no other AE
// title may, although the archive's DICOM port is open to the network.
TEST_F(LocalArchiveScript, OnlyTheProgramsAeTitleSearchesAndStores) {
    const tbtest::ProgramResult start = Script("start");
    ASSERT_EQ(start.exitCode, 0) << start.output;

    const tbtest::ProgramResult ours = FindWorklist("TALLOWBROOK");
    EXPECT_EQ(ours.exitCode, 0) << ours.output;
    for (const char* id : {"DEMO-1", "DEMO-2", "DEMO-3"})
        EXPECT_TRUE(Contains(ours.output, id)) << id << "\n" << ours.output;
    // The non-ASCII name in ISO 8859-1 under its character set.
    EXPECT_TRUE(Contains(ours.output, "M\xfcller^J\xfcrgen")) << ours.output;
    EXPECT_TRUE(Contains(ours.output, "[ISO_IR 100]")) << ours.output;

    const tbtest::ProgramResult stranger = FindWorklist("STRANGER");
    EXPECT_FALSE(Contains(stranger.output, "DEMO-")) << stranger.output;

    const std::string page =
        tbtest::MakeDicomFile(data_.Path(), "page.dcm",
                              "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
                              "(0008,0018) UI [1.2.826.0.1.3680043.10.743.98.1]\n"
                              "(0010,0010) PN [Store^Test]\n(0010,0020) LO [ST-1]\n"
                              "(0020,000d) UI [1.2.826.0.1.3680043.10.743.98.2]\n"
                              "(0020,000e) UI [1.2.826.0.1.3680043.10.743.98.3]\n");
    const auto store = [&](const std::string& aet) {
        return tbtest::RunProgram({"storescu", "-to", "5", "-ta", "5", "-td", "10", "-aet", aet,
                                   "-aec", "PACS", "127.0.0.1", std::to_string(port_), page});
    };
    EXPECT_NE(store("STRANGER").exitCode, 0) << "a stranger's page is refused";
    const tbtest::ProgramResult stored = store("TALLOWBROOK");
    EXPECT_EQ(stored.exitCode, 0) << stored.output;
    const tbtest::ProgramResult patients =
        tbtest::RunProgram({"curl", "-sS", "-f", "--max-time", "10",
                            "http://127.0.0.1:" + std::to_string(httpPort_) + "/statistics"});
    EXPECT_TRUE(Contains(patients.output, "\"CountInstances\" : 1")) << patients.output;
    EXPECT_EQ(Script("stop").exitCode, 0);
}

// The run command's archive is tied to its shell: when that shell dies
// without a word (killed, or a crash), the archive goes with it.
TEST_F(LocalArchiveScript, TheRunCommandsArchiveEndsWithItsShell) {
    const tbtest::ProgramResult run =
        Sourced("la_start bound >/dev/null && echo \"pid=$la_pid\"; kill -KILL $$");
    const auto at = run.output.find("pid=");
    ASSERT_NE(at, std::string::npos) << run.output;
    const pid_t pid = pid_t(std::stoi(run.output.substr(at + 4)));
    EXPECT_TRUE(EndsWithin(pid, std::chrono::seconds(15)));
    EXPECT_FALSE(tbtest::EchoSucceeds(port_, "PACS", 2));
}

// Something else on the port, silent or a DICOM peer that will not have us:
// the start says so and starts nothing, instead of waiting or clashing.
TEST_F(LocalArchiveScript, APortHeldByAnotherProgramIsRefusedWithAClearMessage) {
    struct Holder {
        const char* name;
        std::function<int()> start;
    };
    std::unique_ptr<tbtest::SilentListener> silent;
    std::unique_ptr<tbtest::TestPeer> other;
    const std::vector<Holder> holders{
        {"silent listener",
         [&] {
             silent = std::make_unique<tbtest::SilentListener>();
             return silent->Port();
         }},
        {"DICOM peer that rejects the association",
         [&] {
             tbtest::TestPeerConfig config;
             config.association = tbtest::TestPeerConfig::Association::Reject;
             other = std::make_unique<tbtest::TestPeer>(config);
             return other->Port();
         }},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        port_ = holder.start();
        ASSERT_GT(port_, 0);
        const tbtest::ProgramResult start = Script("start");
        ASSERT_TRUE(start.finished) << "no hang";
        EXPECT_EQ(start.exitCode, 3) << start.output;
        EXPECT_TRUE(Contains(start.output, "Port " + std::to_string(port_) +
                                               " on 127.0.0.1 is taken by a program that does "
                                               "not answer as a DICOM archive"))
            << start.output;
        EXPECT_TRUE(ArchivesOf(data_.Path()).empty());
        EXPECT_FALSE(fs::exists(data_.File("orthanc.pid")));
    }
}

// Two runs at once: the second uses the archive the first started, with the
// same private SANE configuration; the first ending (even killed) leaves the
// archive to the second, and it stops when the second ends.
TEST_F(LocalArchiveScript, TheArchiveStopsWhenTheLastRunThatUsesItEnds) {
    const std::string ini = scripts_.File("settings/Tallowbrook.ini");
    const std::string firstGo = data_.File("first.go"), secondGo = data_.File("second.go");
    const auto waitFor = [](const std::string& marker) {
        return "while [ ! -e '" + marker + "' ]; do sleep 0.05; done";
    };
    tbtest::ProgramResult first, second;
    std::thread firstRun([&] {
        first = Run(
            ini, "cat \"$SANE_CONFIG_DIR/test.conf\"; grep -x test \"$SANE_CONFIG_DIR/dll.conf\"\n"
                 "touch '" +
                     data_.File("first.ready") + "'\n" + waitFor(firstGo) + "\nkill -KILL $$");
    });
    ASSERT_TRUE(
        WaitFor([&] { return fs::exists(data_.File("first.ready")); }, std::chrono::seconds(40)));
    const pid_t pid = PidFile();
    ASSERT_GT(pid, 0);
    const std::string written = ReadFile(ini);
    std::thread secondRun([&] {
        second = Run(
            ini, "cat \"$SANE_CONFIG_DIR/test.conf\"; grep -x test \"$SANE_CONFIG_DIR/dll.conf\"\n"
                 "touch '" +
                     data_.File("second.ready") + "'\n" + waitFor(secondGo));
    });
    ASSERT_TRUE(
        WaitFor([&] { return fs::exists(data_.File("second.ready")); }, std::chrono::seconds(40)));

    std::ofstream(firstGo) << "";
    firstRun.join();
    EXPECT_TRUE(Contains(first.output, "Started a local archive")) << first.output;
    // The first run's end, by a kill that runs no trap, leaves the archive to the second.
    EXPECT_FALSE(EndsWithin(pid, std::chrono::seconds(2)));
    EXPECT_TRUE(tbtest::EchoSucceeds(port_, "PACS"));
    EXPECT_TRUE(Contains(FindWorklist("TALLOWBROOK").output, "DEMO-2"));

    std::ofstream(secondGo) << "";
    secondRun.join();
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_TRUE(Contains(second.output, "already answers")) << second.output;
    // The same test scanner as the first run's.
    for (const tbtest::ProgramResult* run : {&first, &second}) {
        EXPECT_TRUE(Contains(run->output, "prepared=0")) << run->output;
        EXPECT_FALSE(Contains(run->output, "sane=none")) << run->output;
        EXPECT_TRUE(Contains(run->output, "number_of_devices 1\ntest\n")) << run->output;
    }
    EXPECT_TRUE(EndsWithin(pid, std::chrono::seconds(20))) << "the last run has ended";
    EXPECT_TRUE(ArchivesOf(data_.Path()).empty());
    EXPECT_TRUE(
        WaitFor([&] { return !fs::exists(data_.File("orthanc.pid")); }, std::chrono::seconds(10)))
        << "the PID file goes with it";

    // The starter settings: two local destinations named apart, and a search
    // that takes the start of a name; written once, by the first run.
    for (const std::string& line : std::vector<std::string>{
             "[DicomOptions]\r\n", "DOCBAppenStar_Checked=TRUE\r\n", "StringGrid1_RowCount=3\r\n",
             "Cell_1_0=Local archive (query)\r\n", "Cell_1_2=" + std::to_string(port_) + "\r\n",
             "Cell_1_4=Query - MWL\r\n", "Cell_2_0=Local archive (storage)\r\n",
             "Cell_2_1=127.0.0.1\r\n", "Cell_2_3=PACS\r\n", "Cell_2_4=Storage\r\n"})
        EXPECT_TRUE(Contains(written, line)) << line << written;
    EXPECT_TRUE(Contains(first.output, "Wrote starter settings")) << first.output;
    EXPECT_FALSE(Contains(second.output, "Wrote starter settings")) << second.output;
    EXPECT_EQ(ReadFile(ini), written);
}

// A settings file that is there is the user's: never replaced, and a
// destination on another machine keeps the test scanner away.
TEST_F(LocalArchiveScript, AnExistingSettingsFileIsLeftAsItIs) {
    const std::string ini = scripts_.File("Tallowbrook.ini");
    const std::string own = "[DicomOptions]\r\nStringGrid1_RowCount=2\r\nCell_1_0=Hospital\r\n"
                            "Cell_1_1=pacs.example.org\r\nCell_1_4=Storage\r\n";
    std::ofstream(ini) << own;
    const tbtest::ProgramResult run = Run(ini, "");
    EXPECT_TRUE(Contains(run.output, "prepared=0")) << run.output;
    EXPECT_TRUE(Contains(run.output, "sane=none")) << run.output;
    EXPECT_TRUE(Contains(run.output, "another machine")) << run.output;
    EXPECT_EQ(ReadFile(ini), own);
}

// A data folder that cannot be written: the promised message, and the
// program starts without the archive.
TEST_F(LocalArchiveScript, AReadOnlyDataFolderLetsTheProgramStartWithoutTheArchive) {
    const std::string data = data_.File("read-only");
    fs::create_directory(data);
    // Root writes anywhere: the shell runs as another user then, who owns it.
    const bool root = ::geteuid() == 0;
    const uid_t as = root ? uid_t(65534) : uid_t(-1);
    ::chmod(data_.Path().c_str(), 0755);
    ::chmod(scripts_.Path().c_str(), 0755);
    if (root) {
        ASSERT_EQ(::chown(data.c_str(), as, as), 0);
    }
    ::chmod(data.c_str(), 0555);
    // The archive's own start, and the run command's preparation around it,
    // each under the run command's shell options; what each must print.
    struct Step {
        const char* name;
        std::string line;
        std::vector<std::string> said;
    };
    const std::vector<Step> steps{
        {"start", "la_start bound || echo \"start=$?\"", {"start=1"}},
        {"run",
         "rs_prepare '" + scripts_.File("none.ini") + "'; echo \"prepared=$?\"",
         {"The local archive could not be started; the program starts without it.", "prepared=0"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::string file = scripts_.File(std::string("read-only-") + step.name + ".sh");
        std::ofstream(file) << "source '" + kScript + "'\nsource '" + kRunSetup + "'\n" +
                                   "la_parse_options --port " + std::to_string(port_) +
                                   " --http-port " + std::to_string(httpPort_) + " --data '" +
                                   data + "'\nset -euo pipefail\ntrap rs_cleanup EXIT\n" +
                                   step.line + "\n";
        ::chmod(file.c_str(), 0644);
        std::vector<std::string> argv{"setsid", "-w"};
        if (root)
            argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(as),
                                     "--regid=" + std::to_string(as), "--clear-groups"});
        argv.insert(argv.end(), {"bash", file});
        const tbtest::ProgramResult r = tbtest::RunProgram(argv, "", 60000);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_FALSE(Contains(r.output, "unbound variable")) << r.output;
        EXPECT_TRUE(Contains(r.output, "the data folder " + data + " cannot be written"))
            << r.output;
        for (const std::string& text : step.said)
            EXPECT_TRUE(Contains(r.output, text)) << text << "\n" << r.output;
        EXPECT_TRUE(ArchivesOf(data).empty());
    }
    ::chmod(data.c_str(), 0755);
}

// Links planted in the data folder are not followed: their targets keep their
// bytes and the archive is not started on such a folder; nor on one that
// others may write.
TEST_F(LocalArchiveScript, LinksInTheDataFolderAreNotFollowed) {
    const std::string victim = scripts_.File("victim");
    for (const char* name : {".lock", "users.lock", "orthanc.pid", "orthanc.json", "orthanc.log"}) {
        SCOPED_TRACE(name);
        std::ofstream(victim) << "precious";
        const std::string link = data_.File(name);
        fs::create_symlink(victim, link);
        const tbtest::ProgramResult start = Script("start");
        EXPECT_EQ(start.exitCode, 1) << start.output;
        EXPECT_TRUE(Contains(start.output, link + " is a symbolic link")) << start.output;
        EXPECT_EQ(ReadFile(victim), "precious");
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(ArchivesOf(data_.Path()).empty());
        // A stop does not take the link's target for a PID file: it says so.
        const tbtest::ProgramResult stop = Script("stop");
        if (std::string(name) == "orthanc.pid") {
            EXPECT_EQ(stop.exitCode, 1) << stop.output;
            EXPECT_TRUE(Contains(stop.output, link + " is a symbolic link")) << stop.output;
        } else {
            EXPECT_EQ(stop.exitCode, 0) << stop.output;
        }
        EXPECT_EQ(ReadFile(victim), "precious");
        fs::remove(link);
    }
    ::chmod(data_.Path().c_str(), 0777);
    const tbtest::ProgramResult open = Script("start");
    EXPECT_EQ(open.exitCode, 1) << open.output;
    EXPECT_TRUE(Contains(open.output, "may be written by other users")) << open.output;
    EXPECT_TRUE(ArchivesOf(data_.Path()).empty());
    ::chmod(data_.Path().c_str(), 0700);
}

// Bad arguments and odd files in the data folder: each is refused at once,
// with what is wrong and the exit status, and nothing is started. A missing
// value is not bash's "unbound variable"; a port or an AE title the archive's
// configuration could not take never reaches it; a FIFO where the PID file
// belongs is not read (reading it would wait for good); "serve" checks the
// folder as "start" does.
TEST_F(LocalArchiveScript, BadArgumentsAndOddFilesAreRefusedWithTheReason) {
    const std::string data = data_.Path();
    const std::string settings = scripts_.File("odd-calling.ini");
    std::ofstream(settings) << "[DicomOptions]\r\nLECallingAET_Text=TALL\\BROOK\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void()> setUp;
        std::vector<std::string> said;
        int status;
    };
    const std::string port = std::to_string(port_);
    const std::string aeRule = "needs an AE title of 1 to 16 characters";
    const std::vector<Case> cases{
        {"missing value",
         {"start", "--data", data, "--port"},
         {},
         {"local-archive: --port needs a value", "usage: local-archive start|stop|status|serve"},
         2},
        {"missing command", {"--port"}, {}, {"usage: local-archive"}, 2},
        {"port 0",
         {"start", "--data", data, "--port", "0"},
         {},
         {"--port needs a whole number from 1 to 65535, not \"0\""},
         2},
        {"port 70000",
         {"start", "--data", data, "--port", "70000"},
         {},
         {"--port needs a whole number from 1 to 65535, not \"70000\""},
         2},
        {"port with a comma",
         {"start", "--data", data, "--port", "1121,"},
         {},
         {"--port needs a whole number from 1 to 65535, not \"1121,\""},
         2},
        {"web port of letters",
         {"status", "--http-port", "http"},
         {},
         {"--http-port needs a whole number from 1 to 65535, not \"http\""},
         2},
        {"AE title with a backslash",
         {"start", "--data", data, "--port", port, "--aet", "PA\\CS"},
         {},
         {"--aet " + aeRule, "not \"PA\\CS\""},
         2},
        {"calling AE title of 17 characters",
         {"start", "--data", data, "--port", port, "--calling-aet", "ABCDEFGHIJKLMNOPQ"},
         {},
         {"--calling-aet " + aeRule},
         2},
        {"calling AE title from the settings",
         {"env", "TALLOWBROOK_SETTINGS=" + settings, "bash", kScript, "start", "--data", data,
          "--port", port, "--http-port", std::to_string(httpPort_)},
         {},
         {"the calling AE title \"TALL\\BROOK\" (the program's \"Calling AET\" setting) is not "
          "one DICOM allows"},
         1},
        {"FIFO as PID file, stop",
         {"stop", "--data", data},
         [&] { ::mkfifo(data_.File("orthanc.pid").c_str(), 0600); },
         {data + "/orthanc.pid is not a regular file (it is a fifo); it is not read"},
         1},
        {"FIFO as PID file, start",
         {"start", "--data", data, "--port", port},
         [&] { ::mkfifo(data_.File("orthanc.pid").c_str(), 0600); },
         {data + "/orthanc.pid is not a regular file (it is a fifo); it is not read"},
         1},
        {"link as lock file, start",
         {"start", "--data", data, "--port", port},
         [&] { fs::create_symlink(scripts_.File("elsewhere"), data_.File("users.lock")); },
         {data + "/users.lock is a symbolic link; it is not followed"},
         1},
        {"link as lock file, serve",
         {"serve", "--data", data, "--port", port},
         [&] { fs::create_symlink(scripts_.File("elsewhere"), data_.File(".lock")); },
         {data + "/.lock is a symbolic link; it is not followed"},
         1},
        {"folder others may write, serve",
         {"serve", "--data", data, "--port", port},
         [&] { ::chmod(data.c_str(), 0777); },
         {"the data folder " + data + " may be written by other users (mode 777)"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* odd : {"orthanc.pid", "users.lock", ".lock"})
            fs::remove(data_.File(odd));
        ::chmod(data.c_str(), 0700);
        if (c.setUp)
            c.setUp();
        std::vector<std::string> argv = c.args;
        if (argv.front() != "env")
            argv.insert(argv.begin(), {"bash", kScript});
        const tbtest::ProgramResult r = tbtest::RunProgram(argv, "", 20000);
        ASSERT_TRUE(r.finished) << "no hang\n" << r.output;
        EXPECT_EQ(r.exitCode, c.status) << r.output;
        for (const std::string& text : c.said)
            EXPECT_TRUE(Contains(r.output, text)) << text << "\n" << r.output;
        EXPECT_FALSE(Contains(r.output, "unbound variable")) << r.output;
        EXPECT_FALSE(fs::exists(data_.File("orthanc.json"))) << "no configuration written";
        EXPECT_TRUE(ArchivesOf(data).empty());
    }
    ::chmod(data.c_str(), 0700);
}

// A caller that sources the script and sets the port itself (as the run
// command does) has it checked before anything is started, and no text of
// it is ever run as a command, also where a port is only probed.
TEST_F(LocalArchiveScript, APortSetByASourcingCallerIsNeverRunAsACommand) {
    const std::string marker = scripts_.File("ran");
    const tbtest::ProgramResult r =
        Sourced("la_port='1; touch " + marker + "'\nla_start detached\necho \"status=$?\"");
    EXPECT_TRUE(Contains(r.output, "status=1")) << r.output;
    EXPECT_TRUE(Contains(r.output, "--port needs a whole number from 1 to 65535")) << r.output;
    EXPECT_FALSE(fs::exists(marker)) << r.output;
    EXPECT_TRUE(ArchivesOf(data_.Path()).empty());
}

// The run command's archive is started by its watcher, so no moment exists
// in which the archive runs with nobody to stop it: a run killed the moment
// the archive starts leaves no archive behind. (An archive that kills the
// run as it starts stands in for that moment.)
TEST_F(LocalArchiveScript, ARunKilledAsTheArchiveStartsLeavesNoArchive) {
    const std::string fake = scripts_.File("fake-orthanc");
    const std::string started = data_.File("fake.started");
    std::ofstream(fake) << "#!/bin/bash\ntouch '" << started
                        << "'\nkill -KILL \"$TB_STARTER\"\nwhile :; do sleep 0.1; done\n";
    ::chmod(fake.c_str(), 0755);
    std::string script = "export TALLOWBROOK_ORTHANC='" + fake + "' TB_STARTER=$$\nsource '" +
                         kScript + "'\nla_parse_options";
    for (const std::string& o : Options())
        script += " '" + o + "'";
    script += "\nla_start bound\necho 'not killed'\n";
    const std::string file = scripts_.File("killed-at-start.sh");
    std::ofstream(file) << script;
    const tbtest::ProgramResult run = tbtest::RunProgram({"setsid", "-w", "bash", file}, "", 60000);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_FALSE(Contains(run.output, "not killed")) << run.output;
    ASSERT_TRUE(fs::exists(started)) << "the stand-in archive ran\n" << run.output;
    EXPECT_TRUE(WaitFor([&] { return ArchivesOf(data_.Path()).empty(); }, std::chrono::seconds(15)))
        << "the archive is stopped";
    EXPECT_TRUE(
        WaitFor([&] { return !fs::exists(data_.File("orthanc.pid")); }, std::chrono::seconds(10)));
}

// A run killed without its exit trap leaves its scratch folder behind; the
// next run removes it. Folders still in use (locked by a live run), just
// made, or another user's are left alone.
TEST_F(LocalArchiveScript, TheNextRunRemovesTheScratchFolderOfADeadRun) {
    const std::string ini = scripts_.File("settings/Tallowbrook.ini");
    const tbtest::ProgramResult killed = Run(ini, "echo \"scratch=$rs_scratch\"\nkill -KILL $$");
    const auto at = killed.output.find("scratch=");
    ASSERT_NE(at, std::string::npos) << killed.output;
    const std::string dead = killed.output.substr(at + 8, killed.output.find('\n', at) - at - 8);
    ASSERT_TRUE(fs::is_directory(dead)) << dead << "\n" << killed.output;
    EXPECT_EQ(fs::path(dead).parent_path(), fs::path(scripts_.Path()));

    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    fs::last_write_time(dead, old);
    const std::string held = scripts_.File("tallowbrook-run.held01");
    const std::string fresh = scripts_.File("tallowbrook-run.fresh1");
    const std::string others = scripts_.File("tallowbrook-run.other1");
    for (const std::string& dir : {held, fresh, others})
        fs::create_directory(dir);
    fs::last_write_time(held, old);
    const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_SH | LOCK_NB), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    }
    fs::last_write_time(others, old);

    const tbtest::ProgramResult next = Run(ini, "echo \"scratch=$rs_scratch\"");
    EXPECT_TRUE(Contains(next.output, "prepared=0")) << next.output;
    EXPECT_FALSE(fs::exists(dead)) << "the dead run's folder is removed";
    EXPECT_TRUE(fs::is_directory(held)) << "a folder in use stays";
    EXPECT_TRUE(fs::is_directory(fresh)) << "a folder just made stays";
    if (root) {
        EXPECT_TRUE(fs::is_directory(others)) << "another user's folder stays";
    }
    ::close(lock);
    const auto mine = next.output.find("scratch=");
    ASSERT_NE(mine, std::string::npos);
    EXPECT_FALSE(fs::exists(next.output.substr(mine + 8, next.output.find('\n', mine) - mine - 8)))
        << "a run that ends removes its own";
}

// Something that answers a C-ECHO as "PACS" but not the program's worklist
// search: named as "not the private archive"; the program starts without
// the test scanner and without starter settings.
TEST_F(LocalArchiveScript, AnArchiveThatIsNotThePrivateOneIsNamedSo) {
    struct Other {
        const char* name;
        std::function<void(tbtest::TestPeerConfig&)> set;
    };
    const std::vector<Other> others{
        {"refuses the search", [](tbtest::TestPeerConfig& c) { c.findFinalStatus = 0xA700; }},
        {"finds other patients",
         [](tbtest::TestPeerConfig& c) {
             c.findResponses = {"(0010,0010) PN [Other^Patient]\n(0010,0020) LO [OTHER-1]\n"};
         }},
        {"takes only a C-ECHO",
         [](tbtest::TestPeerConfig& c) {
             c.association = tbtest::TestPeerConfig::Association::RejectUnlessVerification;
         }},
    };
    for (const Other& other : others) {
        SCOPED_TRACE(other.name);
        tbtest::TestPeerConfig config;
        other.set(config);
        tbtest::TestPeer peer(config);
        port_ = peer.Port();
        ASSERT_TRUE(tbtest::EchoSucceeds(port_, "PACS"));
        const std::string ini = scripts_.File(std::string("other-") + other.name + ".ini");
        const tbtest::ProgramResult run = Run(ini, "");
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_TRUE(Contains(run.output, "not the private archive")) << run.output;
        EXPECT_TRUE(Contains(run.output, "prepared=0")) << run.output;
        EXPECT_TRUE(Contains(run.output, "sane=none")) << run.output;
        EXPECT_FALSE(fs::exists(ini));
        EXPECT_TRUE(ArchivesOf(data_.Path()).empty());
    }
}

} // namespace
