// CTest labels: e2e safety
// No page lost without a word, against the same private archive the run
// command starts: a store of ten pages while the archive is stopped and
// started again, and a program closed with pages still waiting to be sent.
// Every page ends in the archive or kept as a file, under its own patient,
// and a kept page sent again by hand completes its study without a
// duplicate.
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "app/SendShutDown.h"
#include "dicom/GenQueue.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/StatusLed.h"
#include "query/OrvanePatientSelectorListView.h"
#include "tests/support/EndToEnd.h"
#include "tests/support/KeptPages.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tbtest::e2e;

// A page as the archive holds it, or as it was kept.
struct PageRecord {
    int instance = 0;
    std::string sopInstanceUid, patientId, studyUid;
};

class LostPages : public EndToEnd {
  protected:
    void SetUp() override {
        EndToEnd::SetUp();
        ASSERT_TRUE(archive_.Start()) << archive_.Log();
        tbtest::WriteBytes(settings_.File("Tallowbrook.ini"), Settings(archive_.Port()));
        window_ = std::make_unique<TSelectPatient>();
        window_->show();
        QCoreApplication::processEvents();
    }

    // The worklist patient found by `name`, picked, and "Continue": the
    // window is on the Scan page of a new job for them.
    void StartJob(const QString& name, const std::string& expectedId) {
        TSelectPatient& w = *window_;
        TSearchPage& search = *w.TabSheet1;
        TOrvanePatientSelectorListView& list = *w.OrvanePatientSelectorListView1();
        search.SBClear->click();
        search.SEPName->setFocus();
        Type(search.SEPName, name);
        PressReturn(search.SEPName);
        ASSERT_TRUE(tbtest::WaitUntil(
            [&] {
                return QApplication::overrideCursor() == nullptr && !list.Model()->IsQuerying();
            },
            30000));
        ASSERT_EQ(list.Model()->DisplayedCount(), 1) << Messages() << archive_.Log();
        ClickRow(&list, 0);
        QCoreApplication::processEvents();
        ASSERT_EQ(search.SEPid->text().toStdString(), expectedId);
        search.SLEStudyID->setFocus();
        Type(search.SLEStudyID, QStringLiteral("S7"));
        ASSERT_TRUE(search.Save->isEnabled()) << "\"Continue\"";
        search.Save->click();
        QCoreApplication::processEvents();
        ASSERT_NE(w.Job, nullptr) << Messages();
        ASSERT_EQ(w.PageControl1->ActivePage(), w.Scan) << Messages();
    }

    // Pages large enough that sending them takes a while, each its own.
    void AddPages(int count) {
        for (int i = 0; i < count; ++i) {
            QImage image(2000, 1500, QImage::Format_RGB888);
            image.fill(QColor(20 * i, 255 - 20 * i, 90));
            window_->Job->Pages.Append(image);
        }
        window_->ScanShow();
    }

    void Store() {
        TSelectPatient& w = *window_;
        ASSERT_TRUE(w.Scan->Snpatient->isEnabled()) << "\"&Store\"";
        w.Scan->Snpatient->click();
        ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.StoreJobRunning(); }, 60000));
        ASSERT_EQ(w.Job, nullptr) << Messages();
    }

    // Every page handed to the worker has been dealt with.
    bool SendingDone() const { return window_->SendQueue()->Empty() && window_->JvLED1->Status(); }

    std::vector<PageRecord> Stored(const std::string& patientId) const {
        const std::string query =
            R"({"Level":"Instance","Expand":true,"Query":{"PatientID":")" + patientId + R"("}})";
        std::vector<PageRecord> pages;
        const QJsonArray found =
            QJsonDocument::fromJson(QByteArray::fromStdString(archive_.Rest("/tools/find", query)))
                .array();
        for (const QJsonValue& v : found) {
            const QJsonObject tags = v.toObject().value("MainDicomTags").toObject();
            PageRecord page;
            page.instance = tags.value("InstanceNumber").toString().toInt();
            page.sopInstanceUid = tags.value("SOPInstanceUID").toString().toStdString();
            page.patientId = patientId;
            pages.push_back(page);
        }
        return pages;
    }

    int InstancesInArchive() const {
        return QJsonDocument::fromJson(QByteArray::fromStdString(archive_.Rest("/statistics")))
            .object()
            .value("CountInstances")
            .toInt(-1);
    }

    std::vector<PageRecord> Kept() const {
        std::vector<PageRecord> pages;
        for (const std::string& path : dataHome_.KeptFiles()) {
            DcmFileFormat file;
            EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
            DcmDataset& ds = *file.getDataset();
            PageRecord page;
            page.instance = std::atoi(Tag(ds, DCM_InstanceNumber).c_str());
            page.sopInstanceUid = Tag(ds, DCM_SOPInstanceUID);
            page.patientId = Tag(ds, DCM_PatientID);
            page.studyUid = Tag(ds, DCM_StudyInstanceUID);
            EXPECT_FALSE(ds.tagExists(DcmTagKey(0x0033, 0x0034))) << "destination kept";
            pages.push_back(page);
        }
        return pages;
    }

    // Each of pages 1..count is in the archive or kept, none twice in
    // either; at most the page in flight when the archive went down may be
    // in both. Returns how many were kept.
    size_t ExpectEveryPageOnce(const std::vector<PageRecord>& stored,
                               const std::vector<PageRecord>& kept, int count) {
        std::map<int, int> inArchive, asFile;
        std::set<std::string> uids;
        std::set<int> instances;
        for (const PageRecord& p : stored) {
            ++inArchive[p.instance];
            uids.insert(p.sopInstanceUid);
            instances.insert(p.instance);
        }
        for (const PageRecord& p : kept) {
            ++asFile[p.instance];
            uids.insert(p.sopInstanceUid);
            instances.insert(p.instance);
        }
        EXPECT_EQ(instances.size(), size_t(count)) << "no page beyond the job's";
        EXPECT_EQ(*instances.begin(), 1);
        int inBoth = 0;
        for (int i = 1; i <= count; ++i) {
            SCOPED_TRACE("page " + std::to_string(i));
            EXPECT_LE(inArchive[i], 1) << "stored twice";
            EXPECT_LE(asFile[i], 1) << "kept twice";
            EXPECT_GE(inArchive[i] + asFile[i], 1) << "lost";
            inBoth += inArchive[i] == 1 && asFile[i] == 1 ? 1 : 0;
        }
        EXPECT_LE(inBoth, 1);
        EXPECT_EQ(uids.size(), size_t(count)) << "one SOP Instance UID per page";
        return kept.size();
    }

    tbtest::ScopedDataHome dataHome_;
    Archive archive_;
};

TEST_F(LostPages, TenPagesAcrossAnArchiveRestartAreEachStoredOrKept) {
    TSelectPatient& w = *window_;
    // The operator reads each dialog for a moment; pages of the job that
    // fail meanwhile join it.
    std::vector<TSendFailureReport> reports;
    tbtest::ScopedHook presenter(SetSendFailurePresenter, [&](const TSendFailureReport& report) {
        tbtest::Pump(500);
        reports.push_back(report);
    });

    StartJob(QStringLiteral("Doe"), "DEMO-1");
    if (HasFatalFailure())
        return;
    const std::string studyUid = [&] {
        std::string uid;
        DcmFindAndGetString(*w.Job->DataSetHeader, 0x0020, 0x000D, false, uid);
        return uid;
    }();
    AddPages(10);
    // The archive goes down as the first page is sent, and comes back once
    // a page has failed; the store job goes on queueing meanwhile.
    w.Scan->Snpatient->click();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.JvLED1->Status(); }, 60000)) << Messages();
    archive_.Stop();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !dataHome_.KeptFiles().empty(); }, 60000));
    ASSERT_TRUE(archive_.Restart()) << archive_.Log();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.StoreJobRunning(); }, 60000));
    ASSERT_EQ(w.Job, nullptr) << Messages();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return SendingDone(); }, 120000));
    tbtest::Pump(200);

    // Another patient's job after it: all of it arrives, under them.
    StartJob(QStringLiteral("Smith"), "DEMO-3");
    if (HasFatalFailure())
        return;
    AddPages(3);
    Store();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(tbtest::WaitUntil([&] { return Stored("DEMO-3").size() >= 3; }, 60000))
        << Messages();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return SendingDone(); }, 60000));

    const std::vector<PageRecord> kept = Kept();
    const size_t keptCount = ExpectEveryPageOnce(Stored("DEMO-1"), kept, 10);
    EXPECT_GE(keptCount, 1u) << "the archive was down while pages were sent";
    for (const PageRecord& page : kept) {
        EXPECT_EQ(page.patientId, "DEMO-1");
        EXPECT_EQ(page.studyUid, studyUid);
    }
    std::set<int> later;
    for (const PageRecord& page : Stored("DEMO-3"))
        later.insert(page.instance);
    EXPECT_EQ(later, (std::set<int>{1, 2, 3}));

    // The dialogs named exactly the kept pages, each once, with their files.
    std::set<int> named;
    size_t namedCount = 0;
    for (const TSendFailureReport& report : reports) {
        EXPECT_EQ(report.memoLines.value(3), QStringLiteral("Port: %1").arg(archive_.Port()));
        for (const TFailedPage& page : report.pages) {
            EXPECT_EQ(page.patientId, QStringLiteral("DEMO-1"));
            EXPECT_EQ(page.studyId, QStringLiteral("S7"));
            EXPECT_TRUE(page.Kept()) << page.problem.toStdString();
            EXPECT_TRUE(QFile::exists(page.path)) << page.path.toStdString();
            named.insert(page.instanceNumber);
            ++namedCount;
        }
    }
    std::set<int> keptInstances;
    for (const PageRecord& page : kept)
        keptInstances.insert(page.instance);
    EXPECT_EQ(named, keptInstances);
    EXPECT_EQ(namedCount, kept.size());

    // Sent again by hand, the kept pages complete the study: ten pages, no
    // duplicate.
    std::vector<std::string> argv{"storescu",
                                  "-aec",
                                  "PACS",
                                  "-aet",
                                  kCallingAet,
                                  "127.0.0.1",
                                  std::to_string(archive_.Port())};
    for (const std::string& file : dataHome_.KeptFiles())
        argv.push_back(file);
    const tbtest::ProgramResult resend = tbtest::RunProgram(argv);
    ASSERT_TRUE(resend.finished && resend.exitCode == 0) << resend.output;
    std::set<int> complete;
    const std::vector<PageRecord> all = Stored("DEMO-1");
    for (const PageRecord& page : all)
        complete.insert(page.instance);
    EXPECT_EQ(all.size(), 10u);
    EXPECT_EQ(complete.size(), 10u);
    EXPECT_EQ(InstancesInArchive(), 13);
}

TEST_F(LostPages, ClosingWithoutWaitingKeepsTheQueuedPages) {
    std::vector<QString> questions;
    TSelectPatient::SetShutDownQuestionHook([&](const QString& text) {
        questions.push_back(text);
        return QMessageBox::No;
    });
    StartJob(QStringLiteral("Doe"), "DEMO-1");
    if (HasFatalFailure())
        return;
    AddPages(10);
    Store();
    if (HasFatalFailure())
        return;
    const int queuedAtClose = window_->SendQueue()->ItemsInQueue();
    ASSERT_TRUE(window_->close());
    window_.reset();

    ASSERT_EQ(questions.size(), 1u) << "pages were still queued: " << queuedAtClose;
    EXPECT_EQ(questions[0], kPendingPagesQuestion);
    const QStringList details = TSelectPatient::LastShutDownQuestionDetails().split('\n');
    const std::vector<PageRecord> kept = Kept();
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(details.size(), 2) << details.join('\n').toStdString();
    EXPECT_EQ(details[0], QStringLiteral("%1 not archived yet:")
                              .arg(kept.size() == 1 ? QStringLiteral("1 page")
                                                    : QStringLiteral("%1 pages").arg(kept.size())));
    EXPECT_EQ(details[1],
              QStringLiteral("Doe^Jane, ID: DEMO-1 (%1)").arg(details[0].section(' ', 0, 1)));
    for (const PageRecord& page : kept)
        EXPECT_EQ(page.patientId, "DEMO-1");
    ExpectEveryPageOnce(Stored("DEMO-1"), kept, 10);
}

} // namespace
