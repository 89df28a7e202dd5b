// Pages that do not reach the archive: each is kept as a file, named after
// its time, patient and page, and named to the operator in the send-error
// dialog, one dialog per job however many of its pages fail.
#include "dicom/FailedPages.h"
#include "dicom/GenQueue.h"
#include "dicom/ScannerFunctions.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsPage.h"
#include "dicom/SupportFunctionsSend.h"
#include "tests/support/KeptPages.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/SendErrorDialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tbtest::TestPeerConfig;

// Gets the process's QApplication from the test support under this test's name; each test that
// builds pages, kept files or dialogs calls it before anything else.
QApplication& App() {
    return tbtest::Application("test_failed_pages");
}

// One job's identity: every page of it shares patient, study and series.
struct Job {
    // A DICOM person name, family and given names split by '^'; the tests below expect it back
    // unchanged in dialog lines and log lines.
    std::string patientName = "Doe^Jane";
    std::string patientId = "PAT-1001";
    std::string studyId = "77";
    std::string characterSet; // (0008,0005); none when empty
    std::string studyUid, seriesUid;
    // Each Job draws fresh study and series UIDs, so two Jobs built in one test, as job and other
    // are below, differ only in these UIDs.
    Job() {
        GenerateUID("", studyUid);
        GenerateUID("", seriesUid);
    }
};

// Page `index` (0-based) of a job, as the store job queues it.
std::unique_ptr<TDcmDataSet> JobPage(const Job& job, int index, int port, int timeOut = 5) {
    // Fills the standard DICOM elements for patient's name (0010,0010), patient ID (0010,0020),
    // study ID (0020,0010), study instance UID (0020,000D) and series instance UID (0020,000E),
    // then lets CreateSCFile add the image.
    auto page = std::make_unique<TDcmDataSet>();
    DcmPutString(*page, 0x0010, 0x0010, job.patientName);
    DcmPutString(*page, 0x0010, 0x0020, job.patientId);
    DcmPutString(*page, 0x0020, 0x0010, job.studyId);
    DcmPutString(*page, 0x0020, 0x000D, job.studyUid);
    DcmPutString(*page, 0x0020, 0x000E, job.seriesUid);
    if (!job.characterSet.empty())
        DcmPutString(*page, 0x0008, 0x0005, job.characterSet);
    // A tiny image tinted by index, so the pages of one job do not carry identical pixels.
    QImage image(6, 4, QImage::Format_RGB888);
    image.fill(QColor(20 * index, 40, 60));
    std::string error;
    // CreateSCFile numbers the page from index: index 2 comes out as instance number 3 in the
    // KeepFailedPage test, and index 0 as page 1 elsewhere.
    EXPECT_TRUE(CreateSCFile(index, *page, image, error)) << error;
    // Adds a destination on the loopback address at the given port; tests that keep a page take it
    // off again with TakeDestination, as the sender does before sending.
    PutPageDestination(*page,
                       {"127.0.0.1", std::to_string(port), "TESTPEER", "TALLOWBROOK", timeOut});
    return page;
}

// Reads the SOP Instance UID (0008,0018); an empty string if the page has none.
std::string SopInstanceUid(const TDcmDataSet& page) {
    std::string uid;
    DcmFindAndGetString(page, 0x0008, 0x0018, false, uid);
    return uid;
}

// Reads one element back from a file on disk rather than from the page in memory, so checks see
// what was actually written.
std::string FileElement(const std::string& path, const DcmTagKey& key) {
    DcmFileFormat file;
    if (file.loadFile(path.c_str()).bad())
        return "<unreadable>";
    OFString value;
    // An absent element leaves value empty, which is how a check can expect "" for an element that
    // must not be in the file.
    file.getDataset()->findAndGetOFString(key, value);
    return value.c_str();
}

// The name is the time, then the patient ID made file-safe, then the instance number as at least
// four digits: 3 gives 0003, while 10000 keeps all five digits.
TEST(FailedPageNames, SortByTimeAndShowPatientAndPage) {
    const QDateTime when(QDate(2026, 12, 13), QTime(14, 30, 5));
    struct Case {
        const char* patientId;
        int instance;
        const char* expected;
    };
    // Worked cases: an empty ID becomes no-ID; "  12/34 X_y  " is trimmed and its slash, space and
    // underscore each turn into '-', giving 12-34-X-y; in "../etc/passwd" the leading dot and both
    // slashes turn into '-'; every non-ASCII letter and each of *?:\"<>| becomes one '-'.
    const Case cases[] = {
        {"PAT-1001", 3, "20261213-143005_PAT-1001_0003.dcm"},
        {"", 1, "20261213-143005_no-ID_0001.dcm"},
        {"  12/34 X_y  ", 12, "20261213-143005_12-34-X-y_0012.dcm"},
        {"../etc/passwd", 1, "20261213-143005_-.-etc-passwd_0001.dcm"},
        {"Ünïcode", 0, "20261213-143005_-n-code_0000.dcm"},
        {"A*?:\\\"<>|", 10000, "20261213-143005_A--------_10000.dcm"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FailedPageFileName(when, QString::fromUtf8(c.patientId), c.instance),
                  QString::fromLatin1(c.expected))
            << c.patientId;
}

// With the data home set to the scoped folder, failed pages go under it in tallowbrook/failed.
TEST(FailedPagesFolder, FollowsXdgDataHome) {
    tbtest::ScopedDataHome home;
    EXPECT_EQ(FailedPagesFolder(), QString::fromStdString(home.Path()) + "/tallowbrook/failed");
    // A relative XDG_DATA_HOME counts as unset, so the folder falls back to ~/.local/share, just
    // as it does when the variable is removed.
    qputenv("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(FailedPagesFolder(), QDir::homePath() + "/.local/share/tallowbrook/failed");
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(FailedPagesFolder(), QDir::homePath() + "/.local/share/tallowbrook/failed");
}

TEST(KeepFailedPage, WritesThePageAsSentAndNeverOverwrites) {
    App();
    tbtest::ScopedDataHome home;
    const Job job;
    // Index 2 gives instance number 3, hence _0003 in the expected name.
    auto page = JobPage(job, 2, 104);
    (void)TakeDestination(*page); // as SendPage2Pacs sends it
    const QDateTime when(QDate(2026, 12, 13), QTime(14, 30, 5));

    // Both calls use the same time and page, so they compute the same name; the second must get -2
    // before .dcm instead of replacing the first file.
    const TFailedPage first = KeepFailedPage(*page, when);
    const TFailedPage second = KeepFailedPage(*page, when);
    ASSERT_TRUE(first.Kept()) << first.problem.toStdString();
    ASSERT_TRUE(second.Kept()) << second.problem.toStdString();
    EXPECT_TRUE(first.path.endsWith("/tallowbrook/failed/20261213-143005_PAT-1001_0003.dcm"))
        << first.path.toStdString();
    EXPECT_TRUE(second.path.endsWith("/20261213-143005_PAT-1001_0003-2.dcm"))
        << second.path.toStdString();
    EXPECT_EQ(home.KeptFiles().size(), 2u);

    EXPECT_EQ(first.patientName, QStringLiteral("Doe^Jane"));
    EXPECT_EQ(first.patientId, QStringLiteral("PAT-1001"));
    EXPECT_EQ(first.studyId, QStringLiteral("77"));
    EXPECT_EQ(first.instanceNumber, 3);
    const std::string path = first.path.toStdString();
    // The written file keeps the page's own UIDs and instance number, so it can still be sent
    // later as the same page.
    EXPECT_EQ(FileElement(path, DCM_SOPInstanceUID), SopInstanceUid(*page));
    EXPECT_EQ(FileElement(path, DCM_StudyInstanceUID), job.studyUid);
    EXPECT_EQ(FileElement(path, DCM_InstanceNumber), "3");
    // Loads the file once more to check that the pixel data was written and that the file meta
    // header's Media Storage SOP Instance UID matches the page.
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(path.c_str()).good());
    EXPECT_TRUE(file.getDataset()->tagExists(DCM_PixelData));
    OFString metaUid;
    file.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPInstanceUID, metaUid);
    EXPECT_EQ(metaUid.c_str(), SopInstanceUid(*page));
}

TEST(KeepFailedPage, AFolderThatCannotBeMadeIsSaidPlainly) {
    App();
    tbtest::ScopedDataHome home;
    // The data home is a file: no folder can be made under it.
    const std::string blocker = home.Path() + "/blocked";
    { std::ofstream(blocker) << "x"; }
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(blocker));
    const Job job;
    auto page = JobPage(job, 0, 104);
    const TFailedPage kept = KeepFailedPage(*page);
    EXPECT_FALSE(kept.Kept());
    // The problem text says the folder could not be made, then ends with the cause, naming the
    // blocking file's full path.
    EXPECT_TRUE(kept.problem.contains(QStringLiteral("could not be made")))
        << kept.problem.toStdString();
    // And why: what stands where a folder should be.
    EXPECT_TRUE(kept.problem.endsWith(
        QStringLiteral("%1 is a file, not a folder").arg(QString::fromStdString(blocker))))
        << kept.problem.toStdString();
    // A page that was not kept still gets its patient and study lines; its third line opens with
    // "Page 1 could not be kept as a file: " and goes on with the problem.
    const QStringList lines = FailedPagesLines({kept});
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Page 1 could not be kept as a file: ")))
        << lines[2].toStdString();
    // The log text must flag the page as NOT kept, so a reader does not go looking for a file that
    // was never written.
    EXPECT_NE(FailedPageLogText(kept).find("NOT kept"), std::string::npos);
}

// Pages a and b share patient and study, so one patient line and one study line head both page
// lines; c differs, so an empty line sets it apart under its own header.
TEST(FailedPagesLines, GroupsPagesByPatientAndStudy) {
    TFailedPage a{QStringLiteral("Doe^Jane"),
                  QStringLiteral("A-1"),
                  QStringLiteral("7"),
                  1,
                  "1.2",
                  "k",
                  QStringLiteral("/f/a1.dcm"),
                  {},
                  {}};
    TFailedPage b = a;
    b.instanceNumber = 2;
    b.path = QStringLiteral("/f/a2.dcm");
    // Instance number 0 is shown as "A page without a number", and a page with no path shows its
    // problem instead of a file.
    TFailedPage c{QStringLiteral("Roe^Rick"),
                  QStringLiteral("B-2"),
                  QStringLiteral("9"),
                  0,
                  "1.3",
                  "m",
                  {},
                  QStringLiteral("disk full"),
                  {}};
    EXPECT_EQ(FailedPagesLines({a, b, c}),
              (QStringList{"Patient: Doe^Jane, ID: A-1", "Study ID: 7", "Page 1 kept as: /f/a1.dcm",
                           "Page 2 kept as: /f/a2.dcm", QString(), "Patient: Roe^Rick, ID: B-2",
                           "Study ID: 9",
                           "A page without a number could not be kept as a file: disk full"}));
}

// Names and IDs of failed pages as the dialog, the log and the shut-down
// question show them: read in every character set the page names, with
// what would not show, or would start a line of its own, as visible
// tokens. Each page is one line of the log, whatever its names hold.
struct ShownPage {
    // Only used to name the case in test output.
    const char* label;
    // The raw values put into the page: name, ID, study ID and the (0008,0005) character set,
    // which is left out when empty.
    std::string name, id, studyId, characterSet;
    // The name as it must be shown: decoded in the page's character set, with controls written as
    // tokens such as <LF>.
    const char* shownName;
    const char* shownId;
    const char* shownStudyId;
    const char* fileId; // the ID as the kept file's name has it
};

// Googletest prints a parameter through this, so a failing case is named by its label rather than
// by raw control bytes.
void PrintTo(const ShownPage& c, std::ostream* os) {
    *os << c.label;
}

class ShownPages : public ::testing::TestWithParam<ShownPage> {};

TEST_P(ShownPages, StayOneLineEachInTheDialogTheLogAndTheQuestion) {
    const ShownPage& c = GetParam();
    App();
    tbtest::ScopedDataHome home;
    Job job;
    job.patientName = c.name;
    job.patientId = c.id;
    job.studyId = c.studyId;
    job.characterSet = c.characterSet;
    // The page that gets kept; a second page built from the same job feeds the pending summary
    // below, because the pending list takes ownership of its page.
    auto page = JobPage(job, 0, 104);
    (void)TakeDestination(*page);

    TPendingPages pending;
    pending.push_back(JobPage(job, 0, 104));
    // The shut-down summary must be exactly two lines, so no control in a name may split it.
    EXPECT_EQ(PendingPagesSummary(pending).split('\n'),
              (QStringList{"1 page not archived yet:", QString::fromUtf8(c.shownName) +
                                                           ", ID: " + QString::fromUtf8(c.shownId) +
                                                           " (1 page)"}));

    // The raw values go in, and the kept record holds them in their shown form.
    TFailedPage kept = KeepFailedPage(*page);
    ASSERT_TRUE(kept.Kept()) << kept.problem.toStdString();
    EXPECT_EQ(kept.patientName.toStdString(), c.shownName);
    EXPECT_EQ(kept.patientId.toStdString(), c.shownId);
    EXPECT_EQ(kept.studyId.toStdString(), c.shownStudyId);
    // The ID in the file name is the file-safe form, which differs from the shown form whenever
    // the ID holds controls or non-ASCII characters.
    EXPECT_TRUE(kept.path.endsWith(QStringLiteral("_%1_0001.dcm").arg(c.fileId)))
        << kept.path.toStdString();
    EXPECT_EQ(FailedPagesLines({kept}),
              (QStringList{QString::fromUtf8(c.shownName).prepend("Patient: ") +
                               ", ID: " + QString::fromUtf8(c.shownId),
                           "Study ID: " + QString::fromUtf8(c.shownStudyId),
                           "Page 1 kept as: " + kept.path}));

    // An empty return means the line reached the log; the reason handed in holds a line feed of
    // its own.
    EXPECT_TRUE(LogFailedPage(kept, QStringLiteral("refused\nsecond line")).isEmpty());
    QFile log(FailedPagesLogPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // One line feed and no carriage return: the whole record, whatever the names and reason hold,
    // is a single log line.
    EXPECT_EQ(text.count('\n'), 1) << text.toStdString();
    EXPECT_EQ(text.count('\r'), 0) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Page 1 of patient %1 (ID %2), study ID %3, ")
                                  .arg(QString::fromUtf8(c.shownName), QString::fromUtf8(c.shownId),
                                       QString::fromUtf8(c.shownStudyId))))
        << text.toStdString();
    // The line feed in the reason is turned into a space: "refused\nsecond line" ends the line as
    // "(refused second line)".
    EXPECT_TRUE(text.endsWith(" (refused second line)\n")) << text.toStdString();
}

// Trailing spaces are padding and are dropped; a tab becomes <TAB>, ESC <ESC> and the override
// <U+202E>; in file names, ESC, '[' and the override each turn into '-'.
INSTANTIATE_TEST_SUITE_P(
    Table, ShownPages,
    ::testing::Values(
        ShownPage{"a line feed that would forge a line", "Doe^Jane\nkept as /etc/passwd",
                  "PAT-1001", "77", "", "Doe^Jane<LF>kept as /etc/passwd", "PAT-1001", "77",
                  "PAT-1001"},
        ShownPage{"CR LF inside a name", "Smith^John\r\nDoe^Jane", "PAT-1001", "77\t", "ISO_IR 100",
                  "Smith^John<CR><LF>Doe^Jane", "PAT-1001", "77<TAB>", "PAT-1001"},
        ShownPage{"ESC in an ID", "Doe^Jane", "P\x1b[1001", "77", "ISO_IR 100", "Doe^Jane",
                  "P<ESC>[1001", "77", "P--1001"},
        ShownPage{"ISO 2022 code extensions", "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B",
                  "PAT-1001", "77", "ISO 2022 IR 100\\ISO 2022 IR 87",
                  "Yamada^Tarou=\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E", "PAT-1001",
                  "77", "PAT-1001"},
        ShownPage{"Latin-1", "M\xFCller^J\xFCrgen", "PAT-1001", "77", "ISO_IR 100",
                  "M\xC3\xBCller^J\xC3\xBCrgen", "PAT-1001", "77", "PAT-1001"},
        ShownPage{"a right-to-left override in an ID", "Doe^Jane",
                  "\xE2\x80\xAE"
                  "1001-TAP",
                  "77", "ISO_IR 192", "Doe^Jane", "<U+202E>1001-TAP", "77", "-1001-TAP"},
        ShownPage{"padding is no part of a value", "Doe^Jane ", "PAT-1001 ", "77 ", "", "Doe^Jane",
                  "PAT-1001", "77", "PAT-1001"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The log is only ever a regular file of its own: in place of a link or
// anything else it writes nothing, and the line goes to the standard error
// while the dialog says why the log lacks it.
TEST(FailedPagesLog, IsNeverWrittenThroughALinkOrIntoAnythingButAFile) {
    // Each case puts something other than a regular file of its own at the log's path, then checks
    // that nothing is written through it and that the line still reaches the standard error.
    App();
    struct Case {
        const char* label;
        std::function<void(const std::string& log, const std::string& other)> make;
        const char* problem;
    };
    const Case cases[] = {
        {"symbolic link to another file",
         [](const std::string& log, const std::string& other) {
             // A link to a real file, whose content must still read "untouched" afterwards.
             ASSERT_EQ(::symlink(other.c_str(), log.c_str()), 0);
         },
         "is a symbolic link"},
        {"symbolic link to nowhere",
         [](const std::string& log, const std::string& other) {
             ASSERT_EQ(::symlink((other + ".absent").c_str(), log.c_str()), 0);
         },
         "is a symbolic link"},
        {"second name of another file",
         [](const std::string& log, const std::string& other) {
             // A hard link: the log path and the other file are one file under two names.
             ASSERT_EQ(::link(other.c_str(), log.c_str()), 0);
         },
         "is a second name of another file"},
        {"FIFO",
         [](const std::string& log, const std::string&) {
             ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         },
         "could not be opened"},
        {"folder",
         [](const std::string& log, const std::string&) {
             ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
         },
         "could not be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        tbtest::ScopedDataHome home;
        // The folder has to exist before the odd object can be made at the log's path inside it.
        ASSERT_TRUE(QDir().mkpath(FailedPagesFolder()));
        // The file a link points at; it must still hold exactly "untouched\n" after the call.
        const std::string other = home.Path() + "/other-file";
        { std::ofstream(other) << "untouched\n"; }
        c.make(FailedPagesLogPath().toStdString(), other);
        const Job job;
        auto page = JobPage(job, 0, 104);
        (void)TakeDestination(*page);
        TFailedPage kept = KeepFailedPage(*page);
        // Keeping the page itself must still work; only the log is refused.
        ASSERT_TRUE(kept.Kept());

        // The standard error, for the length of the call.
        const std::string errFile = home.Path() + "/stderr";
        // Flushes earlier output first, so it does not land in the captured file; fd 2 is saved
        // with dup and put back with dup2 once the call is done.
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        // Stores the result as the caller would, so FailedPagesLines adds its note about the log.
        kept.logProblem = LogFailedPage(kept, QStringLiteral("refused"));
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        ::close(err);

        EXPECT_TRUE(kept.logProblem.contains(QString::fromLatin1(c.problem)))
            << kept.logProblem.toStdString();
        std::ifstream in(other);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched\n");
        std::ifstream errIn(errFile);
        const std::string errText(std::istreambuf_iterator<char>(errIn), {});
        // The log line that could not go to the log must show up whole on the standard error,
        // together with the reason it was refused.
        EXPECT_NE(errText.find("Page 1 of patient Doe^Jane (ID PAT-1001)"), std::string::npos)
            << errText;
        EXPECT_NE(errText.find(c.problem), std::string::npos) << errText;
        const QStringList lines = FailedPagesLines({kept});
        // The last of the five lines tells the operator that the log lacks this page, and why.
        ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
        EXPECT_EQ(lines[4], "Not written to the failed pages log: " + kept.logProblem);
    }
}

// What one send-error dialog showed: its memo, and the pages it listed by
// the time the operator closed it.
struct ShownReport {
    // The memo's lines as the dialog showed them.
    QStringList memoLines;
    // Every page the dialog listed, including those that joined it while it was open.
    std::vector<TFailedPage> pages;
};

// A job's store against a destination that fails in one way: pages 1 and 4
// go to a working archive, pages 2 and 3 to the failing one.
struct Outcome {
    const char* name;
    // Whether the failing peer accepts the association.
    TestPeerConfig::Association association = TestPeerConfig::Association::Accept;
    TestPeerConfig::Fault fault = TestPeerConfig::Fault::None;
    // The status the failing peer answers each C-STORE with; 0x0000 is DICOM success.
    uint16_t storeStatus = 0x0000;
    // When set, no peer is started and the port is a free one nobody listens on, so the connection
    // is refused.
    bool nobodyListens = false;
    // Whether the failing archive had the data sets of pages 2 and 3 in hand.
    bool failingArchiveReadThePages;
    const char* reason;    // a line the dialog's memo holds
    const char* logReason; // why, as the log line ends
};

class StoreOutcomes : public ::testing::TestWithParam<Outcome> {};

// Four pages of one job go through the real worker: indices 0 and 3 to a working peer, 1 and 2 to
// the failing one.
TEST_P(StoreOutcomes, EveryPageIsStoredOrKeptAndNamedInOneDialog) {
    const Outcome& o = GetParam();
    App();
    tbtest::ScopedDataHome home;
    tbtest::TestPeer good;
    TestPeerConfig config;
    config.association = o.association;
    config.fault = o.fault;
    config.storeStatus = o.storeStatus;
    // Empty in the nobodyListens case, which has no failing peer at all.
    std::optional<tbtest::TestPeer> failing;
    int failingPort = 0;
    if (o.nobodyListens) {
        failingPort = tbtest::FreeLoopbackPort();
    } else {
        failing.emplace(config);
        failingPort = failing->Port();
    }

    std::atomic<int> sendsDone{0};
    std::vector<ShownReport> shown;
    // The operator leaves each dialog open until the worker has tried every
    // page, so pages failing meanwhile have to join it.
    tbtest::ScopedHook presenter(SetSendFailurePresenter, [&](const TSendFailureReport& report) {
        EXPECT_TRUE(tbtest::WaitUntil([&] { return sendsDone == 4; }, 60s));
        // The operator reads it a moment longer.
        tbtest::Pump(300);
        shown.push_back({report.memoLines, report.pages});
    });
    // Wraps the real sender to count finished attempts, failed or not, which the hook and the wait
    // below rely on.
    TPageSender counted = [&](std::unique_ptr<TDcmDataSet> page, const char* sop, bool spool) {
        const bool ok = SendPage2Pacs(std::move(page), sop, spool);
        ++sendsDone;
        return ok;
    };

    const Job job;
    std::vector<std::string> uids;
    TGeneralQueue queue(100);
    TDicomThread worker(false, &queue, nullptr, counted);
    for (int i = 0; i < 4; ++i) {
        const bool toFailing = i == 1 || i == 2;
        // The timeOut of 1, less than JobPage's default of 5, keeps the silent-peer case short.
        auto page = JobPage(job, i, toFailing ? failingPort : good.Port(), 1);
        uids.push_back(SopInstanceUid(*page));
        ASSERT_EQ(WritePageToSendQueue(queue, page), kQueueOk);
    }
    // Waits for all four attempts and at least one dialog; the pump and shut-down then let any
    // further report surface before the single-dialog check.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return sendsDone == 4 && !shown.empty(); }, 60s));
    tbtest::Pump(100);
    EXPECT_EQ(worker.ShutDown(), nullptr);

    // Pages 1 and 4 arrived, and only they.
    EXPECT_EQ(good.StoredSOPInstanceUIDs(), (std::vector<std::string>{uids[0], uids[3]}));
    if (failing) {
        const std::vector<std::string> expected = o.failingArchiveReadThePages
                                                      ? std::vector<std::string>{uids[1], uids[2]}
                                                      : std::vector<std::string>{};
        // A peer that read the pages before failing, by aborting or by refusing them with a
        // status, records their UIDs; one that never got them records none.
        EXPECT_EQ(failing->StoredSOPInstanceUIDs(), expected);
    }

    // Pages 2 and 3 are kept, each once, with their own UIDs.
    const std::vector<std::string> files = home.KeptFiles();
    ASSERT_EQ(files.size(), 2u);
    std::set<std::string> keptUids;
    for (const std::string& file : files) {
        keptUids.insert(FileElement(file, DCM_SOPInstanceUID));
        EXPECT_EQ(FileElement(file, DCM_PatientID), job.patientId);
        // The element read at this tag must be empty; FileElement gives "" when it is absent.
        EXPECT_EQ(FileElement(file, DcmTagKey(0x0033, 0x0034)), "") << "destination kept";
    }
    EXPECT_EQ(keptUids, (std::set<std::string>{uids[1], uids[2]}));
    // KeptFiles lists page 2's file before page 3's, which the line checks below depend on.
    EXPECT_NE(files[0].find("_PAT-1001_0002.dcm"), std::string::npos) << files[0];
    EXPECT_NE(files[1].find("_PAT-1001_0003.dcm"), std::string::npos) << files[1];
    // The failed pages' log names each page, its patient, why and its file.
    const QStringList log = home.LogLines();
    ASSERT_EQ(log.size(), 2) << log.join('\n').toStdString();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(
            log[i].contains(QStringLiteral("Page %1 of patient Doe^Jane (ID PAT-1001)").arg(i + 2)))
            << log[i].toStdString();
        // Each log line ends with the kept path and, in brackets, the outcome's reason.
        EXPECT_TRUE(log[i].endsWith(QStringLiteral("kept as %1 (%2)")
                                        .arg(QString::fromStdString(files[size_t(i)]))
                                        .arg(QString::fromLatin1(o.logReason))))
            << log[i].toStdString();
    }

    // One dialog for the job, naming the failing destination, its reason,
    // the patient, the study and both pages with their files.
    for (const ShownReport& r : shown)
        if (shown.size() != 1u)
            ADD_FAILURE() << (r.memoLines + FailedPagesLines(r.pages)).join('\n').toStdString();
    ASSERT_EQ(shown.size(), 1u);
    const ShownReport& report = shown.front();
    // value(3) gives an empty string when the memo has fewer than four lines, so a short memo
    // fails the check rather than reading past its end.
    EXPECT_EQ(report.memoLines.value(3), QStringLiteral("Port: %1").arg(failingPort));
    EXPECT_TRUE(report.memoLines.join('\n').contains(QString::fromLatin1(o.reason)))
        << report.memoLines.join('\n').toStdString();
    const QStringList lines = FailedPagesLines(report.pages);
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Patient: Doe^Jane, ID: PAT-1001"));
    EXPECT_EQ(lines[1], QStringLiteral("Study ID: 77"));
    EXPECT_EQ(lines[2], QStringLiteral("Page 2 kept as: ") + QString::fromStdString(files[0]));
    EXPECT_EQ(lines[3], QStringLiteral("Page 3 kept as: ") + QString::fromStdString(files[1]));
}

// Connection refused and a silent peer both fail at the verification request, before any page is
// read; an abort mid-store and a 0xA700 status fail after the peer has the pages.
INSTANTIATE_TEST_SUITE_P(
    Peers, StoreOutcomes,
    ::testing::Values(Outcome{"ConnectionRefused",
                              {},
                              {},
                              0,
                              true,
                              false,
                              "did not answer",
                              "The destination did not answer the verification request."},
                      Outcome{"AbortInTheMiddleOfAPage",
                              {},
                              TestPeerConfig::Fault::AbortDuringStore,
                              0,
                              false,
                              true,
                              "C-STORE failed",
                              "C-STORE failed"},
                      Outcome{"SilentPeer",
                              {},
                              TestPeerConfig::Fault::NeverAnswer,
                              0,
                              false,
                              false,
                              "did not answer",
                              "The destination did not answer the verification request."},
                      Outcome{"RefusingStatus",
                              {},
                              {},
                              0xA700,
                              false,
                              true,
                              "status 0xA700",
                              "The archive refused the document with status 0xA700"}),
    [](const auto& info) { return std::string(info.param.name); });

using tbtest::DialogWatch;
using tbtest::OpenSendErrorDialog;

// The real dialog: the page lines under its texts, growing while it is open
// with the pages of its job that fail meanwhile, and nothing clipped. A page
// of another job that fails meanwhile waits for a dialog of its own.
TEST(SendFailureDialog, ListsThePagesOfItsJobWhileOpen) {
    App();
    tbtest::ScopedDataHome home;
    const Job job, other;
    // One memo for every report in this test, so the jobs differ only in their pages.
    const QStringList memo = SendPageErrorMemoLines("archive", "104", "PACS", "refused");
    // Builds a page, takes off its destination and keeps it on disk, as the worker does with a
    // page that fails.
    const auto failed = [](const Job& j, int index) {
        auto page = JobPage(j, index, 104);
        (void)TakeDestination(*page);
        return KeepFailedPage(*page);
    };
    const TFailedPage first = failed(job, 0);
    const TFailedPage second = failed(job, 1);
    const TFailedPage elsewhere = failed(other, 0);

    DialogWatch watch;
    std::thread reporter;
    QString pagesAtOpen, pagesAtClose, memoText, label, otherPages;
    std::atomic<int> reported{0};
    // Runs once the event loop turns, which happens while ReportSendFailure below shows the first
    // dialog.
    QTimer::singleShot(0, [&] {
        TSendPageError* dialog = OpenSendErrorDialog();
        ASSERT_NE(dialog, nullptr);
        pagesAtOpen = dialog->PagesMemo->toPlainText();
        memoText = dialog->ErrorMemo->toPlainText();
        label = dialog->ErrorLabel->text();
        // The worker's next failures come in while it is open: one of the
        // same job, one of another.
        reporter = std::thread([&] {
            ReportSendFailure(memo, elsewhere);
            ReportSendFailure(memo, second);
            reported = 2;
        });
        tbtest::WaitUntil([&] { return reported == 2; }, 5000);
        tbtest::Pump(100);
        EXPECT_NO_CLIPPED_TEXT(dialog);
        EXPECT_FALSE(dialog->PagesMemo->isHidden());
        // The page lines sit below the error label, and the close button below the page lines.
        EXPECT_GE(dialog->PagesMemo->geometry().top(), dialog->ErrorLabel->geometry().bottom());
        EXPECT_GE(dialog->CloseButton->geometry().top(), dialog->PagesMemo->geometry().bottom());
        // Each line, a kept file's path included, shows whole on one line.
        const QFontMetrics metrics(dialog->PagesMemo->font());
        // The usable width is the viewport's minus the document margin on both sides; each line,
        // kept path included, must fit in it unwrapped.
        const int room = dialog->PagesMemo->viewport()->width() -
                         2 * int(dialog->PagesMemo->document()->documentMargin());
        for (const QString& line : dialog->PagesMemo->toPlainText().split('\n'))
            EXPECT_LE(metrics.horizontalAdvance(line), room) << line.toStdString();
        tbtest::GrabIfAsked(dialog, QStringLiteral("send-error-with-pages"));
        pagesAtClose = dialog->PagesMemo->toPlainText();
        // Once it is closed, the other job's dialog comes.
        QTimer::singleShot(0, [&] {
            if (TSendPageError* next = OpenSendErrorDialog()) {
                otherPages = next->PagesMemo->toPlainText();
                next->CloseButton->click();
            }
        });
        dialog->CloseButton->click();
    });
    // Reports the first failure from the main thread and shows its dialog; the timer above does
    // its work inside this call.
    ReportSendFailure(memo, first);
    reporter.join();
    // Never two dialogs at once, and two in all: one per job.
    EXPECT_EQ(watch.MostOpen(), 1);
    EXPECT_EQ(watch.Appeared(), 2);
    EXPECT_EQ(memoText, memo.join('\n'));
    EXPECT_EQ(label, QStringLiteral("The document might not have been stored or only partially!"));
    EXPECT_EQ(pagesAtOpen, FailedPagesLines({first}).join('\n'));
    // The same job's later failure joined the open dialog, while the other job's page is missing
    // from it.
    EXPECT_EQ(pagesAtClose, FailedPagesLines({first, second}).join('\n'));
    EXPECT_EQ(otherPages, FailedPagesLines({elsewhere}).join('\n'));
}

// A job refused page after page: the failures come from the worker as fast
// as it can fail them, while the dialog of the first one opens and grows.
// Each joins that one dialog; none gets a dialog of its own.
TEST(SendFailureDialog, AJobFailingPageAfterPageGetsOneDialog) {
    App();
    tbtest::ScopedDataHome home;
    const Job job;
    const QStringList memo = SendPageErrorMemoLines("archive", "104", "PACS", "refused");
    // A hundred pages, enough that failures keep arriving while the first dialog is opening and
    // growing.
    constexpr int kPages = 100;
    std::vector<TFailedPage> pages;
    for (int i = 0; i < kPages; ++i) {
        auto page = JobPage(job, i, 104);
        (void)TakeDestination(*page);
        // Describes each page without writing a file; the paths are made up, since only the listed
        // lines are compared.
        pages.push_back(DescribeFailedPage(*page));
        pages.back().path = QStringLiteral("/kept/page-%1.dcm").arg(i + 1);
    }
    DialogWatch watch;
    std::atomic<bool> allReported{false};
    // Reports every page from another thread, the way the worker does.
    std::thread worker([&] {
        for (const TFailedPage& page : pages) {
            ReportSendFailure(memo, page);
            // A refusing archive answers each page within a millisecond
            // or two.
            std::this_thread::sleep_for(1ms);
        }
        allReported = true;
    });
    // The operator reads the dialog until the worker is through, and a
    // moment longer, then closes whatever dialog is open.
    QString shown;
    QElapsedTimer since;
    QTimer close;
    // While the worker is still going, restarts since, so the dialog closes only 200 ms after the
    // last report.
    QObject::connect(&close, &QTimer::timeout, [&] {
        if (!allReported) {
            since.start();
            return;
        }
        if (since.elapsed() < 200)
            return;
        // Collects the text of whatever dialog is open before closing it; a second dialog's text
        // would be appended to shown and break the comparison below.
        if (TSendPageError* dialog = OpenSendErrorDialog()) {
            shown += dialog->PagesMemo->toPlainText();
            dialog->CloseButton->click();
        }
    });
    // Checks every 20 ms.
    close.start(20);
    since.start();
    // Done once every page has been reported and no dialog remains open.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return allReported && !OpenSendErrorDialog(); }, 30000));
    worker.join();
    tbtest::Pump(300);
    // All hundred pages, grouped as FailedPagesLines groups them, must have appeared in the one
    // dialog.
    EXPECT_EQ(shown.toStdString(), FailedPagesLines(pages).join('\n').toStdString());
    EXPECT_EQ(watch.Appeared(), 1);
    EXPECT_EQ(watch.MostOpen(), 1);
}

} // namespace
