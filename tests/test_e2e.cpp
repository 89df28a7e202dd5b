// CTest labels: e2e
// The whole program against the same private archive the run command starts
// (Orthanc with its worklist plug-in, set up by tools/local-archive on free
// loopback ports): a worklist search, a patient picked, "Continue", three
// pages scanned from SANE's "test" scanner, one flipped, "&Store", and then
// what the archive itself holds, read back through its web interface.
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/RadioGroup.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "dicom/SendPageErrorForm.h"
#include "platform/SaneScanner.h"
#include "query/OrvanePatientSelectorListView.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::SaneScannerSession;
using platform::ScannerOptionAccess;

const fs::path kArchiveScript = fs::path(TALLOWBROOK_TOOLS_DIR) / "local-archive";
constexpr const char* kCallingAet = "TALLOWBROOK";

// SANE reads its configuration when the first session starts: only the test
// scanner, set before anything in the process can start SANE.
// The archive as the run command makes it, run by the script's "serve",
// which becomes Orthanc: this process owns it and stops it by its PID.
class Archive {
  public:
    Archive() = default;
    ~Archive() { Stop(); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Two tries, as a port found free may be taken before Orthanc binds it.
    bool Start() {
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

    void Stop() {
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

    int Port() const { return port_; }
    const std::string& Data() const { return data_.Path(); }
    std::string Log() const { return tbtest::ReadBytes(data_.File("orthanc.log")); }

    // A GET (or a POST of `body`) to the web interface; "" with a test
    // failure if it does not succeed.
    std::string Rest(const std::string& path, const std::string& body = "",
                     const std::string& outputFile = "") const {
        std::vector<std::string> argv{"curl", "-sS", "-f", "--max-time", "20"};
        if (!body.empty())
            argv.insert(argv.end(), {"-X", "POST", "--data-binary", body});
        if (!outputFile.empty())
            argv.insert(argv.end(), {"-o", outputFile});
        argv.push_back("http://127.0.0.1:" + std::to_string(httpPort_) + path);
        const tbtest::ProgramResult r = tbtest::RunProgram(argv, "", 30000);
        if (!r.finished || r.exitCode != 0) {
            ADD_FAILURE() << "curl " << path << ": " << r.output;
            return "";
        }
        return r.output;
    }

  private:
    bool Spawn() {
        const std::string log = data_.File("orthanc.log");
        const std::vector<std::string> args{"bash",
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
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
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

    bool AnswersWithin(std::chrono::seconds limit) {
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

    tbtest::TempDir data_;
    pid_t pid_ = 0;
    int port_ = 0;
    int httpPort_ = 0;
};

std::string Settings(int port) {
    std::ostringstream ini;
    ini << "[DicomOptions]\r\n";
    ini << "LECallingAET_Text=" << kCallingAet << "\r\nLETimeout_Text=10\r\n";
    ini << "DOCBAppenStar_Checked=TRUE\r\n";
    tbtest::WriteGrid(ini, {{"Worklist", "127.0.0.1", std::to_string(port), "PACS", "Query - MWL"},
                            {"Archive", "127.0.0.1", std::to_string(port), "PACS", "Storage"}});
    return ini.str();
}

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

std::string Tag(DcmDataset& ds, const DcmTagKey& key) {
    OFString value;
    ds.findAndGetOFString(key, value);
    return value.c_str();
}

struct StoredPage {
    std::string sopClass, patientId, patientName, studyUid, charset;
    int instance = 0;
    QImage image;
};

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

class EndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static tbtest::SaneTestDevices sane(1);
        tbtest::Application("test_e2e");
    }

    void SetUp() override {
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

    void TearDown() override {
        tbtest::CloseWindow(window_);
        TSelectPatient::SetMessageHook({});
        TSelectPatient::SetSearchMessageHook({});
        TSelectPatient::SetShutDownQuestionHook({});
        TDicomOptions::SetMessageHook({});
        SetSendPageErrorPresenter({});
        SetSettingsApplicationFolder({});
        fs::current_path(previousFolder_);
    }

    std::string Messages() const {
        std::string all;
        for (const std::string& m : messages_)
            all += m + "\n";
        return all;
    }

    tbtest::TempDir work_;
    tbtest::TempDir settings_;
    fs::path previousFolder_;
    std::unique_ptr<TSelectPatient> window_;
    std::vector<std::string> messages_;
};

TEST_F(EndToEnd, AWorklistPatientsScannedPagesArriveInTheArchiveUnderTheirStudy) {
    Archive archive;
    ASSERT_TRUE(archive.Start()) << archive.Log();
    tbtest::WriteBytes(settings_.File("Tallowbrook.ini"), Settings(archive.Port()));

    auto session = std::make_unique<SaneScannerSession>();
    SaneScannerSession* scanner = session.get();
    window_ = std::make_unique<TSelectPatient>(std::move(session));
    TSelectPatient& w = *window_;
    w.show();
    QCoreApplication::processEvents();

    // Scanning: the flatbed of the test scanner at 150 dpi in colour, its
    // coloured pattern, so that a flip shows in the pixels.
    TDicomOptions& d = *w.DicomOptionsForm();
    d.OSourceName->setText(QStringLiteral("test:0"));
    d.DocumentType->SetItemIndex(0);
    d.DocumentColor->SetItemIndex(2);
    d.cbFeederEnabled->setChecked(false);
    d.RGSettingsSource->SetItemIndex(0);
    scanner->SetDriverDialog([](QWidget*, ScannerOptionAccess& o) {
        EXPECT_TRUE(o.WriteOption("test-picture", QStringLiteral("Color pattern")).ok);
        return true;
    });

    // The worklist search for the demo patient with a non-ASCII name.
    TSearchPage& search = *w.TabSheet1;
    TOrvanePatientSelectorListView& list = *w.OrvanePatientSelectorListView1();
    search.SEPName->setFocus();
    Type(search.SEPName, QStringLiteral("M\u00fcll"));
    PressReturn(search.SEPName);
    ASSERT_TRUE(tbtest::WaitUntil(
        [&] { return QApplication::overrideCursor() == nullptr && !list.Model()->IsQuerying(); },
        30000));
    ASSERT_EQ(list.Model()->DisplayedCount(), 1) << Messages() << archive.Log();
    const TPatientData patient = list.Model()->RowAt(0)->fPatientData;
    EXPECT_EQ(patient.ID_0010_0020, "DEMO-2");
    EXPECT_EQ(patient.UTF8DisplayName.left(6), QStringLiteral("M\u00fcller"));
    ASSERT_FALSE(patient.MWL_StudyInstanceUID_0020_000D.empty());

    ClickRow(&list, 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(list.SelectedItem(), 0);
    EXPECT_EQ(search.SEPid->text(), "DEMO-2");
    // The worklist gives no study ID; the operator types one.
    search.SLEStudyID->setFocus();
    Type(search.SLEStudyID, QStringLiteral("S1"));
    ASSERT_TRUE(search.Save->isEnabled()) << "\"Continue\"";
    EXPECT_TRUE(tbtest::NoClippedText(&w, tbtest::Pages::ShownOnly));
    tbtest::GrabIfAsked(&w, QStringLiteral("main-window-search"));
    search.Save->click();
    QCoreApplication::processEvents();
    ASSERT_NE(w.Job, nullptr) << Messages();
    ASSERT_EQ(w.PageControl1->ActivePage(), w.Scan) << Messages();

    // Three pages, one at a time from the flatbed.
    TScanPage& scan = *w.Scan;
    for (int i = 0; i < 3; ++i) {
        scan.AddPageBtn->click();
        ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning(); }, 60000));
    }
    ASSERT_EQ(w.Job->Pages.Count(), 3) << Messages();
    ASSERT_TRUE(messages_.empty()) << Messages();

    // The second page flipped left to right.
    const QImage before = w.Job->Pages.PageAt(1)->image;
    emit scan.SThumbnailview->PagePressed(w.Job->Pages.IdAt(1));
    scan.TFliph->click();
    const QImage flipped = w.Job->Pages.PageAt(1)->image;
    ASSERT_NE(flipped, before) << "the test pattern shows a flip";
    EXPECT_EQ(flipped, before.mirrored(true, false));
    EXPECT_TRUE(tbtest::NoClippedText(&w, tbtest::Pages::ShownOnly));
    tbtest::GrabIfAsked(&w, QStringLiteral("main-window-scan"));
    std::vector<QImage> expected;
    for (int i = 0; i < 3; ++i)
        expected.push_back(w.Job->Pages.PageAt(i)->image.convertToFormat(QImage::Format_RGB888));

    ASSERT_TRUE(scan.Snpatient->isEnabled()) << "\"&Store\"";
    scan.Snpatient->click();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.StoreJobRunning(); }, 60000));
    EXPECT_EQ(w.Job, nullptr) << Messages();

    // What the archive holds for the patient, once the queue has sent it all.
    const std::string query =
        R"({"Level":"Instance","Query":{"PatientID":")" + patient.ID_0010_0020 + R"("}})";
    QJsonArray ids;
    ASSERT_TRUE(tbtest::WaitUntil(
        [&] {
            ids = QJsonDocument::fromJson(
                      QByteArray::fromStdString(archive.Rest("/tools/find", query)))
                      .array();
            return ids.size() >= 3;
        },
        30000))
        << ids.size() << " instances\n"
        << Messages() << archive.Log();
    ASSERT_EQ(ids.size(), 3);

    std::vector<StoredPage> stored;
    for (const QJsonValue& id : ids) {
        const std::string path = work_.File(id.toString().toStdString() + ".dcm");
        archive.Rest("/instances/" + id.toString().toStdString() + "/file", "", path);
        stored.push_back(ReadStored(path));
    }
    std::sort(stored.begin(), stored.end(),
              [](const StoredPage& a, const StoredPage& b) { return a.instance < b.instance; });
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const StoredPage& page = stored[size_t(i)];
        EXPECT_EQ(page.instance, i + 1);
        EXPECT_EQ(page.sopClass, "1.2.840.10008.5.1.4.1.1.7");
        EXPECT_EQ(page.patientId, "DEMO-2");
        EXPECT_EQ(page.studyUid, patient.MWL_StudyInstanceUID_0020_000D);
        // The name keeps the worklist's ISO 8859-1 bytes.
        EXPECT_EQ(page.charset, "ISO_IR 100");
        EXPECT_EQ(page.patientName, "M\xfcller^J\xfcrgen");
        ASSERT_EQ(page.image.size(), expected[size_t(i)].size());
        EXPECT_EQ(page.image, expected[size_t(i)]);
    }
    // The study the worklist scheduled, byte for byte as its file has it.
    DcmFileFormat entry;
    ASSERT_TRUE(entry.loadFile((archive.Data() + "/worklists/demo-2.wl").c_str()).good());
    EXPECT_EQ(stored[0].studyUid, Tag(*entry.getDataset(), DCM_StudyInstanceUID));
    EXPECT_TRUE(messages_.empty()) << Messages();
}

} // namespace
