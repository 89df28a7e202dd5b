// CTest labels: e2e
// The README's walk-through as a newcomer follows it on a fresh clone: the
// program started as "tools/tallowbrook run" leaves it (the run command's own
// preparation in tools/run-setup: its private archive, its starter settings
// file, its private SANE configuration with the "test" scanner), with no
// setting touched, then the README's steps one by one, and the stored page
// read back over the archive's web interface. The only difference from the
// run command is where the archive listens and keeps its data: free loopback
// ports and a scratch folder, as this machine is shared.
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "query/OrvanePatientSelectorListView.h"
#include "tests/support/EndToEnd.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tbtest::e2e;

const std::string kTools = TALLOWBROOK_TOOLS_DIR;

// The run command's preparation in a shell of its own that stays, as the run
// command does while the program is open, until Stop closes its input; its
// exit trap is the run command's.
class RunCommand {
  public:
    ~RunCommand() { Stop(); }

    bool Start(const std::string& settingsFile) {
        port_ = tbtest::FreeLoopbackPort();
        httpPort_ = tbtest::FreeLoopbackPort();
        const std::string script =
            "source '" + kTools + "/local-archive'\nsource '" + kTools + "/run-setup'\n" +
            "la_parse_options --port " + std::to_string(port_) + " --http-port " +
            std::to_string(httpPort_) + " --data '" + data_.File("archive") + "'\n" +
            "set -euo pipefail\ntrap rs_cleanup EXIT\nstatus=0\n" + "rs_prepare '" + settingsFile +
            "' || status=$?\necho \"prepared=$status\"\n" +
            "echo \"SANE_CONFIG_DIR=${SANE_CONFIG_DIR:-}\"\necho ready\nread -r _ || true\n";
        std::ofstream(data_.File("run.sh")) << script;
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return false;
        input_ = pipeFds[1];
        const std::string log = Log();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string file = data_.File("run.sh");
        char* argv[] = {const_cast<char*>("bash"), const_cast<char*>(file.c_str()), nullptr};
        const int rc = posix_spawnp(&shell_, "bash", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[0]);
        if (rc != 0) {
            shell_ = 0;
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (Output().find("ready\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || ::waitpid(shell_, nullptr, WNOHANG) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Ends the shell as the run command ends when the program closes; the
    // archive it started goes once nobody uses it.
    void Stop() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        if (shell_ <= 0)
            return;
        for (int i = 0; i < 300 && ::waitpid(shell_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::waitpid(shell_, nullptr, WNOHANG) == 0) {
            ::kill(shell_, SIGKILL);
            ::waitpid(shell_, nullptr, 0);
        }
        shell_ = 0;
    }

    std::string Output() const { return tbtest::ReadBytes(Log()); }
    std::string Value(const std::string& name) const {
        const std::string text = Output();
        const auto at = text.find(name + "=");
        if (at == std::string::npos)
            return {};
        const auto from = at + name.size() + 1;
        return text.substr(from, text.find('\n', from) - from);
    }
    std::string Archive() const { return data_.File("archive"); }
    std::string Rest(const std::string& path, const std::string& body = {},
                     const std::string& outputFile = {}) const {
        return tbtest::e2e::Rest(httpPort_, path, body, outputFile);
    }

  private:
    std::string Log() const { return data_.File("run.log"); }

    tbtest::TempDir data_;
    pid_t shell_ = 0;
    int input_ = -1;
    int port_ = 0;
    int httpPort_ = 0;
};

class ReadmeWalkThrough : public EndToEnd {
  protected:
    // No SANE configuration of the test's own: the run command's is used.
    static void SetUpTestSuite() { tbtest::Application("test_e2e_readme"); }
};

TEST_F(ReadmeWalkThrough, AFreshRunStoresAPageByTheReadmesStepsAsWritten) {
    const std::string ini = settings_.File("Tallowbrook.ini");
    ASSERT_FALSE(fs::exists(ini)) << "a fresh clone has no settings file";

    // 1. `tools/tallowbrook run`. The main window opens on the search page.
    RunCommand run;
    ASSERT_TRUE(run.Start(ini)) << run.Output();
    ASSERT_EQ(run.Value("prepared"), "0") << run.Output();
    const std::string sane = run.Value("SANE_CONFIG_DIR");
    ASSERT_FALSE(sane.empty()) << "no test scanner\n" << run.Output();
    ASSERT_TRUE(fs::exists(ini)) << "no starter settings\n" << run.Output();
    // SANE reads its configuration when the window's first session starts.
    ::setenv("SANE_CONFIG_DIR", sane.c_str(), 1);
    window_ = std::make_unique<TSelectPatient>();
    TSelectPatient& w = *window_;
    w.show();
    QCoreApplication::processEvents();
    TSearchPage& search = *w.TabSheet1;
    ASSERT_EQ(w.PageControl1->ActivePage(), &search);
    ASSERT_TRUE(messages_.empty()) << Messages();

    // 2. Type the start of the patient's name (`Mü`) into Name and press Enter.
    TOrvanePatientSelectorListView& list = *w.OrvanePatientSelectorListView1();
    search.SEPName->setFocus();
    Type(search.SEPName, QStringLiteral("M\u00fc"));
    PressReturn(search.SEPName);
    ASSERT_TRUE(tbtest::WaitUntil(
        [&] { return QApplication::overrideCursor() == nullptr && !list.Model()->IsQuerying(); },
        30000));
    ASSERT_EQ(list.Model()->DisplayedCount(), 1) << Messages() << run.Output();

    // 3. Click the patient; type a Study ID; press Continue.
    ClickRow(&list, 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(list.SelectedItem(), 0);
    const TPatientData patient = list.Model()->RowAt(0)->fPatientData;
    EXPECT_EQ(search.SEPid->text(), "DEMO-2");
    EXPECT_EQ(search.SEPName->text().left(6), QStringLiteral("M\u00fcller"));
    search.SLEStudyID->setFocus();
    Type(search.SLEStudyID, QStringLiteral("S1"));
    ASSERT_TRUE(search.Save->isEnabled()) << "\"Continue\"";
    search.Save->click();
    QCoreApplication::processEvents();
    ASSERT_NE(w.Job, nullptr) << Messages();
    ASSERT_EQ(w.PageControl1->ActivePage(), w.Scan) << Messages();

    // 4. On the Scan page, Add page scans one page.
    TScanPage& scan = *w.Scan;
    scan.AddPageBtn->click();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning(); }, 60000));
    ASSERT_EQ(w.Job->Pages.Count(), 1) << Messages();
    const QImage page = w.Job->Pages.PageAt(0)->image;

    // 5. Store: the page is sent in the background; the window is back on
    // the search page.
    ASSERT_TRUE(scan.Snpatient->isEnabled()) << "\"Store\"";
    scan.Snpatient->click();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.StoreJobRunning(); }, 60000));
    EXPECT_EQ(w.Job, nullptr) << Messages();
    EXPECT_EQ(w.PageControl1->ActivePage(), &search);

    // What the archive holds, once the queue has sent it.
    const std::string query = R"({"Level":"Instance","Query":{"PatientID":"DEMO-2"}})";
    QJsonArray ids;
    ASSERT_TRUE(tbtest::WaitUntil(
        [&] {
            ids = QJsonDocument::fromJson(QByteArray::fromStdString(run.Rest("/tools/find", query)))
                      .array();
            return !ids.isEmpty();
        },
        30000))
        << Messages() << run.Output();
    ASSERT_EQ(ids.size(), 1);
    const std::string file = work_.File("stored.dcm");
    run.Rest("/instances/" + ids[0].toString().toStdString() + "/file", {}, file);
    const StoredPage stored = ReadStored(file);
    EXPECT_EQ(stored.patientId, "DEMO-2");
    EXPECT_EQ(stored.patientName, "M\xfcller^J\xfcrgen");
    EXPECT_EQ(stored.studyUid, patient.MWL_StudyInstanceUID_0020_000D);
    DcmFileFormat entry;
    ASSERT_TRUE(entry.loadFile((run.Archive() + "/worklists/demo-2.wl").c_str()).good());
    EXPECT_EQ(stored.studyUid, Tag(*entry.getDataset(), DCM_StudyInstanceUID));
    EXPECT_EQ(stored.image.size(), page.size());

    // A newcomer who opens the settings and presses "Ok" is not stopped.
    TDicomOptions& options = *w.DicomOptionsForm();
    options.DOBSave->click();
    EXPECT_TRUE(messages_.empty()) << Messages();

    // The program closes; the run command ends and its archive with it.
    tbtest::CloseWindow(window_);
    run.Stop();
    const std::string pidText = tbtest::ReadBytes(run.Archive() + "/orthanc.pid");
    EXPECT_TRUE(
        tbtest::WaitUntil([&] { return !fs::exists(run.Archive() + "/orthanc.pid"); }, 20000))
        << "the archive is still running: " << pidText;
}

} // namespace
