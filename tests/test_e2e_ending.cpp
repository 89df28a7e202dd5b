// CTest labels: e2e safety
// The program's end and the archive that refuses: one error dialog however
// many pages of a job fail; the pages still pending at the end sent behind
// one dialog, kept as files, or, when they cannot be kept, held with the
// program open until the operator says otherwise; and the real program,
// ended by SIGTERM or SIGHUP with pages queued and pages on its Scan page,
// keeping every one of them.
#include "app/CloseForm.h"
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "app/SelectPatientForm.h"
#include "app/SendShutDown.h"
#include "app/SettingsKeys.h"
#include "dicom/GenQueue.h"
#include "dicom/ScannerFunctions.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/StatusLed.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeader.h"
#include "dicom/SupportFunctionsPage.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/KeptPages.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/SendErrorDialogs.h"
#include "tests/support/TiffFixture.h"
#include "tests/support/WindowFixtures.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tbtest::TestPeerConfig;

// The settings as the dialog writes them: one storage destination.
std::string Settings(int port, int timeOut) {
    std::ostringstream ini;
    ini << "[DicomOptions]\r\nLECallingAET_Text=TALLOWBROOK\r\nLETimeout_Text=" << timeOut
        << "\r\n";
    tbtest::WriteGrid(ini, {{"Worklist", "127.0.0.1", std::to_string(port), "PACS", "Query - MWL"},
                            {"Archive", "127.0.0.1", std::to_string(port), "PACS", "Storage"}});
    return ini.str();
}

std::string Element(DcmDataset& ds, const DcmTagKey& key) {
    OFString value;
    ds.findAndGetOFString(key, value);
    return value.c_str();
}

// A kept file as the archive would get it.
struct KeptFile {
    std::string patientId, studyUid, sopInstanceUid;
    int instance = 0;
    bool pixels = false;
};

std::vector<KeptFile> ReadKept(const std::vector<std::string>& paths) {
    std::vector<KeptFile> kept;
    for (const std::string& path : paths) {
        DcmFileFormat file;
        EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
        DcmDataset& ds = *file.getDataset();
        EXPECT_FALSE(ds.tagExists(DcmTagKey(0x0033, 0x0034))) << "destination kept: " << path;
        EXPECT_EQ(Element(ds, DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.7") << path;
        kept.push_back({Element(ds, DCM_PatientID), Element(ds, DCM_StudyInstanceUID),
                        Element(ds, DCM_SOPInstanceUID),
                        std::atoi(Element(ds, DCM_InstanceNumber).c_str()),
                        ds.tagExists(DCM_PixelData)});
    }
    return kept;
}

// Each patient's Instance Numbers among the kept files; every SOP Instance
// UID once.
std::map<std::string, std::set<int>> InstancesByPatient(const std::vector<KeptFile>& kept) {
    std::map<std::string, std::set<int>> instances;
    std::set<std::string> uids;
    for (const KeptFile& k : kept) {
        EXPECT_TRUE(instances[k.patientId].insert(k.instance).second)
            << k.patientId << " page " << k.instance << " kept twice";
        EXPECT_TRUE(uids.insert(k.sopInstanceUid).second) << k.sopInstanceUid;
        EXPECT_TRUE(k.pixels) << k.patientId << " page " << k.instance;
    }
    return instances;
}

std::set<int> OneTo(int n) {
    std::set<int> all;
    for (int i = 1; i <= n; ++i)
        all.insert(i);
    return all;
}

QImage Page(int i, int width = 40, int height = 30) {
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(QColor((37 * i) % 256, (91 * i) % 256, 120));
    return image;
}

// ---- The window in this process ----------------------------------------

class EndingWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static tbtest::NoScannerConfig scanner;
        tbtest::Application("test_e2e_ending");
    }

    void SetUp() override {
        TSelectPatient::SetMessageHook(
            [this](const QString& text) { messages_.push_back(text.toStdString()); });
        TDicomOptions::SetMessageHook([](const QString&) {});
    }

    void TearDown() override {
        tbtest::CloseWindow(window_);
        TSelectPatient::SetMessageHook({});
        TSelectPatient::SetShutDownQuestionHook({});
        TSelectPatient::SetLossQuestionHook({});
        TDicomOptions::SetMessageHook({});
    }

    TSelectPatient& Start(int storagePort, int timeOut = 10) {
        tbtest::WriteBytes(folders_.Settings().File("Tallowbrook.ini"),
                           Settings(storagePort, timeOut));
        window_ = std::make_unique<TSelectPatient>();
        window_->show();
        QCoreApplication::processEvents();
        return *window_;
    }

    // A job of `pages` pages for patient `id`, stored as "&Store" stores it.
    void StoreJob(const std::string& id, int pages) {
        TSelectPatient& w = *window_;
        TSendParameters parameters;
        TDataSetParameters& d = parameters.DataSetParameters;
        d.PatientName_0010_0010 = "Doe^Jane";
        d.PatientID_0010_0020 = id;
        d.StudyID_0020_0010 = "S-" + id;
        d.SeriesNumber_0020_0011 = "1";
        std::string failure;
        w.Job = std::make_unique<TJobRecord>();
        w.Job->DataSetHeader = PrepareHeader(parameters, &failure);
        ASSERT_TRUE(w.Job->DataSetHeader) << failure;
        w.Job->UTF8PatientName = QStringLiteral("Doe^Jane");
        w.PageControl1->SetTabVisible(3, true);
        w.PageControl1->SetActivePage(w.Scan);
        for (int i = 0; i < pages; ++i)
            w.Job->Pages.Append(Page(i));
        w.ScanShow();
        w.Scan->Snpatient->click();
        ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.StoreJobRunning(); }, 60000));
        ASSERT_EQ(w.Job, nullptr) << Messages();
    }

    // A page that the worker takes at once and holds on the wire until a
    // silent peer's time-out (2 s), then a job of `pages` pages for `id`,
    // stored to `storagePort` (the silent peer when 0): they wait in the
    // queue.
    void PagesWaitBehindOneOnTheWire(int storagePort, const std::string& id, int pages) {
        TestPeerConfig config;
        config.fault = TestPeerConfig::Fault::NeverAnswer;
        silent_.emplace(config);
        TSelectPatient& w = Start(storagePort ? storagePort : silent_->Port());
        auto page = std::make_unique<TDcmDataSet>();
        DcmPutString(*page, 0x0010, 0x0020, "ON-THE-WIRE");
        std::string error;
        ASSERT_TRUE(CreateSCFile(0, *page, Page(0, 5, 4), error)) << error;
        PutPageDestination(
            *page, {"127.0.0.1", std::to_string(silent_->Port()), "SILENT", "TALLOWBROOK", 2});
        ASSERT_EQ(WritePageToSendQueue(*w.SendQueue(), page), kQueueOk);
        ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.JvLED1->Status(); }, 20000));
        StoreJob(id, pages);
        if (!HasFatalFailure()) {
            ASSERT_EQ(w.SendQueue()->ItemsInQueue(), pages);
        }
    }

    bool SendingDone() const { return window_->SendQueue()->Empty() && window_->JvLED1->Status(); }

    std::string Messages() const {
        std::string all;
        for (const std::string& m : messages_)
            all += m + "\n";
        return all;
    }

    tbtest::ScopedWindowFolders folders_;
    tbtest::ScopedDataHome dataHome_;
    std::optional<tbtest::TestPeer> silent_;
    std::unique_ptr<TSelectPatient> window_;
    std::vector<std::string> messages_;
};

// The operator of the real send-error dialog: reads each one `readMs` and
// closes it, keeping what its page list said. With `until`, a dialog stays
// open until that holds.
class ErrorDialogReader {
  public:
    explicit ErrorDialogReader(std::function<bool()> until = {}, int readMs = 200)
        : until_(std::move(until)), readMs_(readMs) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
        timer_.start(10);
    }
    const std::vector<QString>& Lists() const { return lists_; }

  private:
    // Closes the dialog once it has been open, and `until` has held,
    // for the time it takes to read it.
    void Look() {
        TSendPageError* dialog = tbtest::OpenSendErrorDialog();
        if (!dialog || (until_ && !until_())) {
            readSince_.reset();
            return;
        }
        if (!readSince_)
            readSince_ = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - *readSince_ < std::chrono::milliseconds(readMs_))
            return;
        lists_.push_back(dialog->PagesMemo->toPlainText());
        readSince_.reset();
        dialog->CloseButton->click();
    }
    std::function<bool()> until_;
    int readMs_;
    QTimer timer_;
    std::optional<std::chrono::steady_clock::time_point> readSince_;
    std::vector<QString> lists_;
};

int KeptLines(const QString& list) {
    return int(list.count(QStringLiteral(" kept as: ")));
}

// A job of a hundred pages that the archive refuses, one after another: the
// operator gets one dialog, which names every page as it fails.
TEST_F(EndingWindow, AJobTheArchiveRefusesGetsOneDialogNamingEveryPage) {
    TestPeerConfig refusing;
    refusing.storeStatus = 0xA700;
    tbtest::TestPeer archive(refusing);
    TSelectPatient& w = Start(archive.Port());
    tbtest::DialogWatch watch;
    // The operator reads the dialog until the store job has queued every
    // page and the worker has tried each.
    ErrorDialogReader reader([this] { return !window_->StoreJobRunning() && SendingDone(); }, 300);
    StoreJob("REFUSED-1", 100);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(tbtest::WaitUntil(
        [&] { return SendingDone() && !reader.Lists().empty() && !tbtest::OpenSendErrorDialog(); },
        120000));
    tbtest::Pump(300);
    EXPECT_EQ(watch.Appeared(), 1);
    EXPECT_EQ(watch.MostOpen(), 1);
    ASSERT_EQ(reader.Lists().size(), 1u);
    EXPECT_EQ(KeptLines(reader.Lists()[0]), 100) << reader.Lists()[0].toStdString();
    const std::vector<KeptFile> kept = ReadKept(dataHome_.KeptFiles());
    EXPECT_EQ(InstancesByPatient(kept)["REFUSED-1"], OneTo(100));
    (void)w;
}

// Closing while the archive refuses, and waiting: the pages go behind the
// progress dialog, and what failed is told in one dialog once they are
// through (after the one for the page the worker was sending).
TEST_F(EndingWindow, WaitingAtTheEndForARefusingArchiveShowsOneDialog) {
    TestPeerConfig refusing;
    refusing.storeStatus = 0xA700;
    tbtest::TestPeer archive(refusing);
    PagesWaitBehindOneOnTheWire(archive.Port(), "REFUSED-2", 40);
    if (HasFatalFailure())
        return;
    TSelectPatient& w = *window_;

    tbtest::DialogWatch watch;
    ErrorDialogReader reader;
    TSelectPatient::SetShutDownQuestionHook([](const QString&) { return QMessageBox::Yes; });
    EXPECT_TRUE(w.close());
    window_.reset();
    EXPECT_EQ(watch.MostOpen(), 1);
    ASSERT_EQ(watch.Appeared(), 2);
    ASSERT_EQ(reader.Lists().size(), 2u);
    EXPECT_EQ(KeptLines(reader.Lists()[0]), 1) << "the page on the wire";
    EXPECT_EQ(KeptLines(reader.Lists()[1]), 40) << reader.Lists()[1].toStdString();
    EXPECT_EQ(InstancesByPatient(ReadKept(dataHome_.KeptFiles()))["REFUSED-2"], OneTo(40));
}

// Closing without waiting while the failed-pages folder cannot take the
// pages: the operator is told how many, whose, why and where; the program
// stays open with them, and ends without them only when told so. When the
// folder can take them again, the next close keeps them and says where.
struct UnusableFolderCase {
    const char* name;
    // Makes the folder unusable; false (with a reason) when it cannot here.
    std::function<bool(const std::string& dataHome, std::string& skip)> block;
    std::function<void(const std::string& dataHome)> unblock;
    const char* why; // what the operator is told of the cause
    bool endWithoutThem;
};
void PrintTo(const UnusableFolderCase& c, std::ostream* os) {
    *os << c.name;
}

class UnusableFolder : public EndingWindow,
                       public ::testing::WithParamInterface<UnusableFolderCase> {};

const auto kFileInTheWay = [](const std::string& home, std::string&) {
    // The folder the pages went to so far moves aside; a file takes its
    // parent's place.
    fs::rename(home + "/tallowbrook", home + "/earlier");
    tbtest::WriteBytes(home + "/tallowbrook", "in the way");
    return true;
};
const auto kNoFileInTheWay = [](const std::string& home) { fs::remove(home + "/tallowbrook"); };

TEST_P(UnusableFolder, ClosingWithoutWaitingHoldsThePagesItCannotKeep) {
    const UnusableFolderCase& c = GetParam();
    PagesWaitBehindOneOnTheWire(0, "HELD-1", 10);
    if (HasFatalFailure())
        return;
    TSelectPatient& w = *window_;

    // The page on the wire fails and is kept while the worker ends (its
    // dialog is read and closed); then the folder goes bad, and the
    // operator does not wait.
    ErrorDialogReader reader;
    std::string skip;
    bool blocked = false;
    TSelectPatient::SetShutDownQuestionHook([&](const QString&) {
        blocked = c.block(dataHome_.Path(), skip);
        return QMessageBox::No;
    });
    std::vector<QString> lossTexts;
    TSelectPatient::SetLossQuestionHook([&](const QString& text) {
        lossTexts.push_back(text);
        return c.endWithoutThem ? QMessageBox::Yes : QMessageBox::No;
    });
    // What the progress dialog says while the pages are written.
    std::set<QString> progressTexts;
    bool waitCursor = false;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* form = qobject_cast<TEmptyQueueForm*>(top); form && form->isVisible()) {
                progressTexts.insert(form->Label1->text());
                waitCursor =
                    waitCursor || (QApplication::overrideCursor() &&
                                   QApplication::overrideCursor()->shape() == Qt::WaitCursor);
            }
    });
    look.start(0);
    const bool closed = w.close();
    if (!blocked)
        GTEST_SKIP() << skip;

    const QString folder = FailedPagesFolder();
    ASSERT_EQ(lossTexts.size(), 1u);
    const QString& text = lossTexts[0];
    EXPECT_TRUE(text.startsWith(
        QStringLiteral("10 pages could be neither sent nor kept as files in the folder %1: ")
            .arg(folder)))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromLatin1(c.why))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Doe^Jane, ID: HELD-1 (10 pages)")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("close the program again"))) << text.toStdString();
    EXPECT_TRUE(progressTexts.count(QStringLiteral("Keeping page 1 of 10 as a file...")));
    EXPECT_TRUE(waitCursor);

    if (c.endWithoutThem) {
        EXPECT_TRUE(closed);
        window_.reset();
        EXPECT_TRUE(dataHome_.KeptFiles().empty());
        return;
    }
    // Still open, the pages held, and sending goes on for new jobs.
    ASSERT_FALSE(closed);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.HeldPages(), 10);
    ASSERT_NE(w.ProcessThread(), nullptr);
    EXPECT_FALSE(w.ProcessThread()->Finished());

    // Room again: the next close asks again, keeps them, and says where.
    c.unblock(dataHome_.Path());
    messages_.clear();
    QString details;
    TSelectPatient::SetShutDownQuestionHook([&](const QString&) {
        details = TSelectPatient::LastShutDownQuestionDetails();
        return QMessageBox::No;
    });
    EXPECT_TRUE(w.close());
    window_.reset();
    EXPECT_EQ(details,
              QStringLiteral("10 pages not archived yet:\nDoe^Jane, ID: HELD-1 (10 pages)"));
    EXPECT_EQ(lossTexts.size(), 1u);
    ASSERT_EQ(messages_.size(), 1u) << Messages();
    EXPECT_EQ(messages_[0], QStringLiteral("10 pages kept in %1").arg(folder).toStdString());
    EXPECT_EQ(InstancesByPatient(ReadKept(dataHome_.KeptFiles()))["HELD-1"], OneTo(10));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UnusableFolder,
    ::testing::Values(UnusableFolderCase{"FileInTheWayThenRoomAgain", kFileInTheWay,
                                         kNoFileInTheWay, "is a file, not a folder", false},
                      UnusableFolderCase{"FileInTheWayAndEndWithoutThem", kFileInTheWay,
                                         kNoFileInTheWay, "is a file, not a folder", true},
                      UnusableFolderCase{
                          "NoPermissionThenRoomAgain",
                          [](const std::string& home, std::string& skip) {
                              if (::geteuid() == 0) {
                                  skip = "run as root, where permissions do not stop a write";
                                  return false;
                              }
                              fs::permissions(home + "/tallowbrook/failed",
                                              fs::perms::owner_read | fs::perms::owner_exec);
                              return true;
                          },
                          [](const std::string& home) {
                              fs::permissions(home + "/tallowbrook/failed", fs::perms::owner_all);
                          },
                          "Permission denied", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The real program, run as a child --------------------------------------

// The program in a folder of its own (its settings file beside it), run
// offscreen with the test's driver inside it, against a peer that never
// answers: the first page stored stays on the wire, the rest wait.
class EndingProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path program = TALLOWBROOK_PROGRAM;
        ASSERT_TRUE(fs::exists(program)) << program;
        copy_ = dir_.File("tallowbrook");
        fs::copy_file(program, copy_);
        fs::create_directory(dir_.File("sane"));
        std::ofstream(dir_.File("sane/dll.conf")) << "# no scanner\n";
        fs::create_directory(dir_.File("data"));
        TestPeerConfig config;
        config.fault = TestPeerConfig::Fault::NeverAnswer;
        silent_.emplace(config);
        tbtest::WriteBytes(dir_.File("Tallowbrook.ini"), Settings(silent_->Port(), 2));
    }
    void TearDown() override { tbtest::StopProgram(pid_); }

    // A multi-page TIFF of `pages` pages for File > "Open".
    std::string Tiff(const std::string& name, int pages, int width, int height) {
        std::vector<QImage> images;
        for (int i = 0; i < pages; ++i)
            images.push_back(Page(i + 1, width, height));
        const QByteArray bytes = tbtest::MultiPageTiff(images);
        tbtest::WriteBytes(dir_.File(name), bytes.toStdString());
        return dir_.File(name);
    }

    void Launch(const std::string& steps, const std::vector<std::string>& extraEnv = {},
                std::vector<std::string> wrapper = {}) {
        std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen",
                                     "SANE_CONFIG_DIR=" + dir_.File("sane"),
                                     "HOME=" + dir_.Path(),
                                     "XDG_CONFIG_HOME=" + dir_.File("config"),
                                     "XDG_DATA_HOME=" + dir_.File("data"),
                                     "LD_PRELOAD=" TALLOWBROOK_TEST_DRIVER,
                                     "TB_DRIVER_STEPS=" + steps,
                                     "TB_DRIVER_REPORT=" + dir_.File("report.txt")};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        wrapper.push_back(copy_);
        pid_ = tbtest::SpawnProgram(wrapper, env, dir_.Path(), dir_.File("program.log"));
        ASSERT_GT(pid_, 0);
    }

    // Waits for the driver's file, or for the program's end.
    bool WaitForFile(const std::string& name, std::chrono::seconds limit = 120s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(dir_.File(name)))
                return true;
            if (tbtest::WaitForExit(pid_, 0ms)) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string Log() const { return tbtest::ReadBytes(dir_.File("program.log")); }
    std::string Report() const { return tbtest::ReadBytes(dir_.File("report.txt")); }
    std::vector<std::string> ReportLines(const std::string& kind) const {
        std::vector<std::string> lines;
        std::istringstream in(Report());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(kind + ": ", 0) == 0)
                lines.push_back(line.substr(kind.size() + 2));
        return lines;
    }
    QString FailedFolder() const {
        return QString::fromStdString(dir_.File("data")) + QStringLiteral("/tallowbrook/failed");
    }
    std::vector<std::string> KeptFiles() const { return tbtest::KeptFilesIn(FailedFolder()); }

    tbtest::TempDir dir_;
    std::string copy_;
    std::optional<tbtest::TestPeer> silent_;
    pid_t pid_ = -1;
};

// Job A stored (its first page on the wire, the rest queued), job B's pages
// on the Scan page: the signal keeps every page of both as a file, B's
// made into pages exactly as "&Store" would have made them, and the program
// ends within seconds. A second SIGTERM while that goes on changes nothing.
struct EndSignalCase {
    const char* name;
    int signal;
    // When the second SIGTERM comes: never, right after the first, or once
    // the first pages are written.
    enum class Second { None, RightAfter, WhileKeeping } second;
};
void PrintTo(const EndSignalCase& c, std::ostream* os) {
    *os << c.name;
}

class EndSignals : public EndingProgram, public ::testing::WithParamInterface<EndSignalCase> {};

TEST_P(EndSignals, KeepEveryQueuedAndUnstoredPageAndEnd) {
    const EndSignalCase& c = GetParam();
    constexpr int kQueued = 24, kInStrip = 12;
    const std::string a = Tiff("a.tif", kQueued, 1600, 1200);
    const std::string b = Tiff("b.tif", kInStrip, 1600, 1200);
    Launch("job=Doe^Jane|SIG-A|SA;open=" + a + ";store;job=Roe^Rick|SIG-B|SB;open=" + b +
           ";ready=" + dir_.File("ready"));
    ASSERT_TRUE(WaitForFile("ready")) << Log() << Report();
    EXPECT_EQ(ReportLines("message"), std::vector<std::string>{}) << "nothing to tell at the start";

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid_, c.signal), 0);
    if (c.second == EndSignalCase::Second::RightAfter) {
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    } else if (c.second == EndSignalCase::Second::WhileKeeping) {
        // The page on the wire is kept by the sender; the next ones by the end.
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (KeptFiles().size() < 3 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(::kill(pid_, SIGTERM), 0);
        EXPECT_LT(KeptFiles().size(), size_t(kQueued + kInStrip)) << "the keep was under way";
    }
    const std::optional<int> status = tbtest::WaitForExit(pid_, 30s);
    ASSERT_TRUE(status.has_value()) << "still running\n" << Log();
    pid_ = -1;
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(*status, 0) << Log();
    // The page on the wire gets the destination's time-out (2 s) to finish.
    EXPECT_LT(took, 15s);

    const std::vector<KeptFile> kept = ReadKept(KeptFiles());
    EXPECT_EQ(kept.size(), size_t(kQueued + kInStrip)) << Log();
    std::map<std::string, std::set<int>> instances = InstancesByPatient(kept);
    EXPECT_EQ(instances["SIG-A"], OneTo(kQueued));
    EXPECT_EQ(instances["SIG-B"], OneTo(kInStrip));
    std::set<std::string> studies;
    for (const KeptFile& k : kept)
        if (k.patientId == "SIG-B")
            studies.insert(k.studyUid);
    EXPECT_EQ(studies.size(), 1u) << "the strip's pages make one study";
    // One line per page in the failed pages' log: the page on the wire
    // (or the few the worker got to before the signal) failed to the
    // silent archive, every other page was kept by the end. The program
    // said how many, and where.
    const std::string log = tbtest::ReadBytes(FailedFolder().toStdString() + "/failed.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), kQueued + kInStrip) << log;
    const std::string endReason = QStringLiteral("(not sent: the program was ended (%1))")
                                      .arg(c.signal == SIGHUP ? "SIGHUP" : "SIGTERM")
                                      .toStdString();
    int byTheEnd = 0;
    for (size_t at = log.find(endReason); at != std::string::npos; at = log.find(endReason, at + 1))
        ++byTheEnd;
    EXPECT_GE(byTheEnd, kQueued - 3 + kInStrip) << log;
    EXPECT_NE(
        Log().find(
            QStringLiteral("%1 pages kept in %2").arg(byTheEnd).arg(FailedFolder()).toStdString()),
        std::string::npos)
        << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndSignals,
    ::testing::Values(
        EndSignalCase{"Sigterm", SIGTERM, EndSignalCase::Second::None},
        EndSignalCase{"Sighup", SIGHUP, EndSignalCase::Second::None},
        EndSignalCase{"SecondSigtermRightAfter", SIGTERM, EndSignalCase::Second::RightAfter},
        EndSignalCase{"SecondSigtermWhileKeeping", SIGTERM, EndSignalCase::Second::WhileKeeping}),
    [](const auto& info) { return std::string(info.param.name); });

// "No" at closing while the data home is full: the operator is told how many
// pages of whom could not be kept, why and where; the program stays open
// with them, and ends without them only at the second, explicit answer.
struct FullDataHomeCase {
    const char* name;
    // The command that runs the program with a full data home, or a reason
    // to skip.
    std::function<std::vector<std::string>(const std::string& dataHome, std::string& skip)> wrap;
    const char* why;
};
void PrintTo(const FullDataHomeCase& c, std::ostream* os) {
    *os << c.name;
}

class FullDataHome : public EndingProgram,
                     public ::testing::WithParamInterface<FullDataHomeCase> {};

TEST_P(FullDataHome, ClosingWithoutWaitingTellsOfThePagesAndStaysOpen) {
    const FullDataHomeCase& c = GetParam();
    std::string skip;
    const std::vector<std::string> wrapper = c.wrap(dir_.File("data"), skip);
    if (wrapper.empty())
        GTEST_SKIP() << skip;
    constexpr int kPages = 6;
    const std::string a = Tiff("a.tif", kPages, 1600, 1200);
    Launch("job=Doe^Jane|FULL-1|SF;open=" + a + ";store;close;ready=" + dir_.File("stayed") +
               ";close",
           {"TB_DRIVER_WAIT=no", "TB_DRIVER_LOSS=stay,end"}, wrapper);
    ASSERT_TRUE(WaitForFile("stayed")) << Log() << Report();
    const std::optional<int> status = tbtest::WaitForExit(pid_, 60s);
    ASSERT_TRUE(status.has_value()) << "still running\n" << Log() << Report();
    pid_ = -1;
    EXPECT_EQ(*status, 0) << Log();

    // The page on the wire failed first and could not be kept either: its
    // dialog said so. The five queued are held, asked about twice.
    const std::vector<std::string> closes = ReportLines("closed");
    EXPECT_EQ(closes, (std::vector<std::string>{"no", "yes"})) << Report();
    const std::vector<std::string> losses = ReportLines("loss");
    ASSERT_EQ(losses.size(), 2u) << Report();
    for (const std::string& loss : losses) {
        EXPECT_EQ(loss.rfind(QStringLiteral("%1 pages could be neither sent nor kept as files in "
                                            "the folder %2: ")
                                 .arg(kPages - 1)
                                 .arg(FailedFolder())
                                 .toStdString(),
                             0),
                  0u)
            << loss;
        EXPECT_NE(loss.find(c.why), std::string::npos) << loss;
        EXPECT_NE(
            loss.find(
                QStringLiteral("Doe^Jane, ID: FULL-1 (%1 pages)").arg(kPages - 1).toStdString()),
            std::string::npos)
            << loss;
    }
    const std::vector<std::string> questions = ReportLines("question");
    EXPECT_EQ(questions.size(), 2u) << Report();
    EXPECT_NE(Log().find("The operator ended the program without them"), std::string::npos)
        << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FullDataHome,
    ::testing::Values(
        FullDataHomeCase{
            "SmallFullFileSystem",
            [](const std::string& home, std::string& skip) -> std::vector<std::string> {
                // A file system of its own for the data home, in a mount
                // namespace of the program's own.
                const tbtest::ProgramResult probe = tbtest::RunProgram(
                    {"unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=4m tmpfs \"$0\"", home});
                if (!probe.finished || probe.exitCode != 0) {
                    skip = "no mount namespace here: " + probe.output;
                    return {};
                }
                return {"unshare",
                        "-rm",
                        "sh",
                        "-c",
                        "mount -t tmpfs -o size=4m tmpfs \"$0\" && exec \"$@\"",
                        home};
            },
            "No space left on device"},
        FullDataHomeCase{"FileSizeLimit",
                         [](const std::string&, std::string&) -> std::vector<std::string> {
                             return {"prlimit", "--fsize=262144"};
                         },
                         "File too large"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
