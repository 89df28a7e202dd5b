/*
 * Runs the archive script as a child through posix_spawnp and waits until it answers an echo. It
 * stops the archive with SIGTERM, then SIGKILL. It also makes web calls through curl, writes
 * settings files, and sends key and mouse events straight to widgets. It reads stored files back,
 * and it has a fixture that moves the settings and current folders and catches every message. That
 * fixture undoes all of this in TearDown.
 */
#include "tests/support/EndToEnd.h"

#include "app/DicomOptionsForm.h"
#include "app/SettingsKeys.h"
#include "dicom/SendPageErrorForm.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"
#include "tests/test_settings_support.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// posix_spawnp passes this on, so bash gets the test's own environment.
extern char** environ;

namespace tbtest::e2e {

namespace fs = std::filesystem;

namespace {
const fs::path kArchiveScript = fs::path(TALLOWBROOK_TOOLS_DIR) / "local-archive";
} // namespace

// extraArgs_ is kept for Restart. Each attempt picks fresh ports. When both lookups return the
// same port, the attempt is used up without spawning. Stop kills a child that started but never
// answered before the second try.
bool Archive::Start(const std::vector<std::string>& extraArgs) {
    extraArgs_ = extraArgs;
    for (int attempt = 0; attempt < 2; ++attempt) {
        port_ = tbtest::FreeLoopbackPort();
        httpPort_ = tbtest::FreeLoopbackPort();
        if (httpPort_ == port_)
            continue;
        if (Spawn() && AnswersWithin(std::chrono::seconds(30)))
            return true;
        Stop();
    }
    return false;
}

bool Archive::Restart() {
    Stop();
    return Spawn() && AnswersWithin(std::chrono::seconds(30));
}

// Sends SIGTERM to the PID only, then polls 150 × 100 ms, up to 15 s, before SIGKILL and a
// blocking wait. pid_ is reset to 0, so a later Stop or the destructor does nothing.
void Archive::Stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 150; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
}

std::string Archive::Log() const {
    return tbtest::ReadBytes(data_.File("orthanc.log"));
}

std::string Archive::Rest(const std::string& path, const std::string& body,
                          const std::string& outputFile) const {
    return e2e::Rest(httpPort_, path, body, outputFile);
}

std::string Rest(int httpPort, const std::string& path, const std::string& body,
                 const std::string& outputFile) {
    std::vector<std::string> argv{"curl", "-sS", "-f", "--max-time", "20"};
    if (!body.empty())
        argv.insert(argv.end(), {"-X", "POST", "--data-binary", body});
    if (!outputFile.empty())
        argv.insert(argv.end(), {"-o", outputFile});
    argv.push_back("http://127.0.0.1:" + std::to_string(httpPort) + path);
    const tbtest::ProgramResult r = tbtest::RunProgram(argv, "", 30000);
    if (!r.finished || r.exitCode != 0) {
        ADD_FAILURE() << "curl " << path << ": " << r.output;
        return "";
    }
    return r.output;
}

// stdin reads /dev/null. stdout is opened in append mode, so a Restart adds to the same log, and
// stderr duplicates stdout. The argv pointers point into args, which lives until posix_spawnp
// returns. rc is an errno value.
bool Archive::Spawn() {
    const std::string log = data_.File("orthanc.log");
    std::vector<std::string> args{"bash",
                                  kArchiveScript.string(),
                                  "serve",
                                  "--port",
                                  std::to_string(port_),
                                  "--http-port",
                                  std::to_string(httpPort_),
                                  "--calling-aet",
                                  kCallingAet,
                                  "--data",
                                  data_.Path()};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, "bash", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start the archive script: " << std::strerror(rc);
        pid_ = 0;
        return false;
    }
    return true;
}

// Every 200 ms it first checks whether the child has already ended. If so, it gives up at once and
// sets pid_ to 0, so Stop does nothing. Otherwise it tries an echo to the called title "PACS".
bool Archive::AnswersWithin(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return false;
        }
        if (tbtest::EchoSucceeds(port_, "PACS", 2))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// Lines end in CRLF. Both grid rows point at the same loopback port and title: one row for
// worklist queries, one for storage.
std::string Settings(int port) {
    std::ostringstream ini;
    ini << "[DicomOptions]\r\n";
    ini << "LECallingAET_Text=" << kCallingAet << "\r\nLETimeout_Text=10\r\n";
    ini << "DOCBAppenStar_Checked=TRUE\r\n";
    tbtest::WriteGrid(ini, {{"Worklist", "127.0.0.1", std::to_string(port), "PACS", "Query - MWL"},
                            {"Archive", "127.0.0.1", std::to_string(port), "PACS", "Storage"}});
    return ini.str();
}

// Each character goes as a KeyPress with Key_unknown and the character as its text, with no
// release. sendEvent delivers it before returning.
void Type(QWidget* target, const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(target, &press);
    }
}

void PressReturn(QWidget* target) {
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
}

// Scrolling first keeps the row's rectangle inside the viewport. The press carries LeftButton in
// its buttons and the release carries none, as a real click does. Item views take mouse events on
// their viewport. A missing row ends the function through the failed ASSERT.
void ClickRow(QAbstractItemView* view, int row) {
    const QModelIndex index = view->model()->index(row, 0);
    ASSERT_TRUE(index.isValid()) << "row " << row;
    view->scrollTo(index);
    const QPoint at = view->visualRect(index).center();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(
            type, QPointF(at), view->viewport()->mapToGlobal(QPointF(at)), Qt::LeftButton,
            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &event);
    }
}

// A missing element leaves value empty, so the result is "".
std::string Tag(DcmDataset& ds, const DcmTagKey& key) {
    OFString value;
    ds.findAndGetOFString(key, value);
    return value.c_str();
}

// A failed load is recorded but does not stop the function. atoi makes a missing instance number
// 0. Pixels are read as packed 3-byte RGB rows, and the image is made only when the data covers
// every row. For example, 472 × 236 needs 1416 bytes per row and 334176 bytes in all; otherwise
// the image stays null.
StoredPage ReadStored(const std::string& path) {
    StoredPage page;
    DcmFileFormat file;
    EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
    DcmDataset& ds = *file.getDataset();
    page.sopClass = Tag(ds, DCM_SOPClassUID);
    page.patientId = Tag(ds, DCM_PatientID);
    page.patientName = Tag(ds, DCM_PatientName);
    page.studyUid = Tag(ds, DCM_StudyInstanceUID);
    page.charset = Tag(ds, DCM_SpecificCharacterSet);
    page.instance = std::atoi(Tag(ds, DCM_InstanceNumber).c_str());
    Uint16 rows = 0, columns = 0;
    ds.findAndGetUint16(DCM_Rows, rows);
    ds.findAndGetUint16(DCM_Columns, columns);
    const Uint8* pixels = nullptr;
    unsigned long length = 0;
    ds.findAndGetUint8Array(DCM_PixelData, pixels, &length);
    const size_t rowBytes = size_t(columns) * 3;
    if (pixels && length >= rowBytes * rows) {
        page.image = QImage(columns, rows, QImage::Format_RGB888);
        for (int y = 0; y < rows; ++y)
            std::memcpy(page.image.scanLine(y), pixels + size_t(y) * rowBytes, rowBytes);
    }
    return page;
}

// A function-level static is built only once and lasts for the whole process, so the SANE
// configuration stays in place for every later suite.
void EndToEnd::SetUpTestSuite() {
    // SANE reads its configuration when the first session starts: only the
    // test scanner, set before anything in the process can start SANE.
    static tbtest::SaneTestDevices sane(1);
    tbtest::Application("test_e2e");
}

// The hooks capture this and put each message into messages_ instead of opening a box. The
// shut-down question is always answered Yes.
void EndToEnd::SetUp() {
    previousFolder_ = fs::current_path();
    // The job's header file goes into the current folder.
    fs::current_path(work_.Path());
    SetSettingsApplicationFolder(QString::fromStdString(settings_.Path()));
    TSelectPatient::SetMessageHook(
        [this](const QString& text) { messages_.push_back(text.toStdString()); });
    TSelectPatient::SetSearchMessageHook(
        [this](const QString& text) { messages_.push_back(text.toStdString()); });
    TSelectPatient::SetShutDownQuestionHook([](const QString&) { return QMessageBox::Yes; });
    TDicomOptions::SetMessageHook(
        [this](const QString& text) { messages_.push_back(text.toStdString()); });
    SetSendPageErrorPresenter([this](const QStringList& lines) {
        messages_.push_back(lines.join(QLatin1Char('\n')).toStdString());
    });
}

// The window is closed while the hooks still point at this fixture. Only then are the hooks
// cleared and the folders restored, in the reverse order of SetUp.
void EndToEnd::TearDown() {
    tbtest::CloseWindow(window_);
    TSelectPatient::SetMessageHook({});
    TSelectPatient::SetSearchMessageHook({});
    TSelectPatient::SetShutDownQuestionHook({});
    TDicomOptions::SetMessageHook({});
    SetSendPageErrorPresenter({});
    SetSettingsApplicationFolder({});
    fs::current_path(previousFolder_);
}

// Each message is followed by a newline, so an empty list gives "".
std::string EndToEnd::Messages() const {
    std::string all;
    for (const std::string& m : messages_)
        all += m + "\n";
    return all;
}

} // namespace tbtest::e2e
