// CTest labels: store
// The Scan page end to end, offscreen: a job made as "Continue" makes it,
// pages loaded from a file, reviewed, and stored through the real send queue
// and worker to storescp; and every way a store job can stop.
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "app/StoreJob.h"
#include "dicom/GenQueue.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeader.h"
#include "dicom/SupportFunctionsHeaderFile.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TiffFixture.h"
#include "tests/support/WindowFixtures.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The settings as the dialog writes them: one storage destination (or none).
std::string SettingsWithStorage(int port, const std::string& aet) {
    std::ostringstream ini;
    ini << "[DicomOptions]\r\n";
    ini << "LECallingAET_Text=TALLOWBROOK\r\nLETimeout_Text=10\r\n";
    if (port > 0)
        tbtest::WriteGrid(ini, {{"Archive", "127.0.0.1", std::to_string(port), aet, "Storage"}});
    else
        tbtest::WriteGrid(ini, {});
    return ini.str();
}

// Default size 31x20 is odd in width, so an RGB888 row is 93 bytes while QImage pads each scanline
// to a multiple of 4 (96 bytes); the received-page reader therefore copies row by row rather than
// in one block.
QImage Solid(QColor colour, int width = 31, int height = 20) {
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(colour);
    return image;
}

// The header carries the DICOM form "Doe^Jane" while UTF8PatientName carries "Doe, Jane"; the
// tests expect the second on screen and in the discard question, and the first in every stored
// file. A failed PrepareHeader is recorded by EXPECT_TRUE, but the job is still returned.
std::unique_ptr<TJobRecord> MakeJob() {
    TSendParameters parameters;
    TDataSetParameters& d = parameters.DataSetParameters;
    d.PatientName_0010_0010 = "Doe^Jane";
    d.PatientID_0010_0020 = "P-26";
    d.PatientBirthDate_0010_0030 = "19700102";
    d.PatientSex_0010_0040 = "F";
    d.StudyID_0020_0010 = "S-1";
    d.StudyDescription_0008_1030 = "Letters";
    d.SeriesNumber_0020_0011 = "7";
    d.SeriesDescription_0008_103E = "Scanned";
    std::string failure;
    auto job = std::make_unique<TJobRecord>();
    job->DataSetHeader = PrepareHeader(parameters, &failure);
    EXPECT_TRUE(job->DataSetHeader) << failure;
    job->UTF8PatientName = QStringLiteral("Doe, Jane");
    return job;
}

// One stored file as read back. instance is the parsed Instance Number (0 when absent or
// unparsable), image is null unless the pixel data has the expected length, and file keeps the
// dataset alive for further lookups.
struct Received {
    int instance = 0;
    QImage image;
    std::unique_ptr<DcmFileFormat> file;
};

// Each test gets a fresh window, a fresh working folder and a fresh settings folder. The message
// and error hooks collect into messages_ and sendErrors_ instead of showing dialogs.
class StoreJobTest : public ::testing::Test {
  protected:
    // Both are made once for the whole suite. The static keeps the scanner configuration alive
    // across every test in it.
    static void SetUpTestSuite() {
        static tbtest::NoScannerConfig scanner;
        tbtest::Application("test_store_job");
    }

    // The working folder is saved first so TearDown can return to it after the test has run inside
    // work_.
    void SetUp() override {
        previousFolder_ = fs::current_path();
        // The header file goes into the current folder.
        fs::current_path(work_.Path());
        // The window reads its settings file from the settings_ folder, which StartOnScanPage
        // fills before it makes the window.
        SetSettingsApplicationFolder(QString::fromStdString(settings_.Path()));
        TSelectPatient::SetMessageHook(
            [this](const QString& text) { messages_.push_back(text.toStdString()); });
        // Any shut-down question is answered Yes, so closing the window in TearDown never stops on
        // a question.
        TSelectPatient::SetShutDownQuestionHook([](const QString&) { return QMessageBox::Yes; });
        TDicomOptions::SetMessageHook([](const QString&) {});
        SetHeaderFileMessageHook([this](const QString& text, const QString&) {
            messages_.push_back(text.toStdString());
        });
        SetSendPageErrorPresenter([this](const QStringList& lines) {
            sendErrors_.push_back(lines.join(QLatin1Char('\n')).toStdString());
        });
    }

    // The window is closed before the hooks are cleared, so anything it reports while closing
    // still lands in the collected lists. The hooks capture this and are all reset, so no later
    // test sees them. The working folder is restored last, because the temporary folders are
    // removed when the fixture is destroyed.
    void TearDown() override {
        tbtest::CloseWindow(window_);
        TSelectPatient::SetMessageHook({});
        TSelectPatient::SetShutDownQuestionHook({});
        TSelectPatient::SetOpenFileHook({});
        TDicomOptions::SetMessageHook({});
        SetHeaderFileMessageHook({});
        SetSendPageErrorPresenter({});
        SetSettingsApplicationFolder({});
        fs::current_path(previousFolder_);
    }

    // The window on the Scan page of a fresh job, as "Continue" leaves it.
    TSelectPatient& StartOnScanPage(int storagePort, const std::string& aet = "STORESCP") {
        // The settings file is written before the window is constructed, so the port and AE title
        // given here are the destination the window is created with.
        tbtest::WriteBytes(settings_.File("Tallowbrook.ini"),
                           SettingsWithStorage(storagePort, aet));
        window_ = std::make_unique<TSelectPatient>();
        window_->show();
        QCoreApplication::processEvents();
        // Whatever the window said while starting is dropped, so each test sees only its own
        // messages.
        messages_.clear();
        window_->Job = MakeJob();
        // Tab 3 made visible, with Scan active and a job from MakeJob in place, is the state that
        // "Continue" leaves.
        window_->PageControl1->SetTabVisible(3, true);
        window_->PageControl1->SetActivePage(window_->Scan);
        return *window_;
    }

    // Pages put into the strip and shown, as a scan or a load leaves them.
    std::vector<TPageId> AddPages(const std::vector<QImage>& images) {
        std::vector<TPageId> ids;
        for (const QImage& image : images)
            ids.push_back(window_->Job->Pages.Append(image));
        window_->ScanShow();
        return ids;
    }

    // Since SetUp makes work_ the current folder and the header file is written there, finding no
    // ".hdr" entry means the job removed its header file.
    bool HeaderFileLeft() const {
        for (const auto& entry : fs::directory_iterator(work_.Path()))
            if (entry.path().extension() == ".hdr")
                return true;
        return false;
    }

    // Matches by substring, so the tests need to check only the fixed part of a message and not
    // any file name or detail that follows it.
    bool MessageMentions(const std::string& part) const {
        for (const auto& m : messages_)
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    }

    // Reads every file the peer received and rebuilds its pixels. For example, a 33x21 RGB page
    // has 2079 bytes of pixel data, stored as 2080 because DICOM pads odd lengths. Any other
    // length leaves the image null, so a comparison against it fails.
    std::vector<Received> ReceivedPages(const tbtest::DcmtkPeer& scp) {
        std::vector<Received> pages;
        for (const std::string& path : scp.ReceivedFiles()) {
            Received r;
            r.file = std::make_unique<DcmFileFormat>();
            EXPECT_TRUE(r.file->loadFile(path.c_str()).good()) << path;
            DcmDataset* ds = r.file->getDataset();
            OFString instance;
            ds->findAndGetOFString(DCM_InstanceNumber, instance);
            r.instance = std::atoi(instance.c_str());
            Uint16 rows = 0, columns = 0;
            ds->findAndGetUint16(DCM_Rows, rows);
            ds->findAndGetUint16(DCM_Columns, columns);
            const Uint8* pixels = nullptr;
            unsigned long length = 0;
            ds->findAndGetUint8Array(DCM_PixelData, pixels, &length);
            // An odd length is padded to an even one.
            if (pixels && length >= static_cast<unsigned long>(rows) * columns * 3 &&
                length <= static_cast<unsigned long>(rows) * columns * 3 + 1) {
                // QImage pads each scanline: a 33-pixel row is 99 bytes in the data but 100 bytes
                // in the image. Each row is therefore copied on its own, from offset y*columns*3
                // in the data.
                r.image = QImage(columns, rows, QImage::Format_RGB888);
                for (int y = 0; y < rows; ++y)
                    std::memcpy(r.image.scanLine(y), pixels + size_t(y) * columns * 3,
                                size_t(columns) * 3);
            }
            pages.push_back(std::move(r));
        }
        // The files are sorted by Instance Number, so when all have arrived, index i holds
        // instance i+1 whatever order the peer listed them in.
        std::sort(pages.begin(), pages.end(),
                  [](const Received& a, const Received& b) { return a.instance < b.instance; });
        return pages;
    }

    bool WaitForStoreJob() {
        // Polls until the window reports no store job, for at most 120000 ms, and returns false
        // when that time runs out.
        return tbtest::WaitUntil([&] { return !window_->StoreJobRunning(); }, 120000);
    }

    // work_ is the current folder during a test and receives the header file and any test files.
    // settings_ holds the window's settings file.
    tbtest::TempDir work_;
    tbtest::TempDir settings_;
    fs::path previousFolder_;
    std::unique_ptr<TSelectPatient> window_;
    std::vector<std::string> messages_;
    std::vector<std::string> sendErrors_;
};

// ---- The Scan page shows the job ----

TEST_F(StoreJobTest, ScanPageShowsTheJobsHeaderAndEnablesStoreByItsPages) {
    // Port 104 only gives the settings a destination; nothing is stored in this test.
    TSelectPatient& w = StartOnScanPage(104);
    TScanPage& scan = *w.Scan;
    EXPECT_EQ(scan.ScanLPatientName->text(), "Doe, Jane");
    EXPECT_EQ(scan.ScanLPatientName->toolTip(), "Doe, Jane");
    EXPECT_EQ(scan.ScanLPatientIdText->text(), "P-26");
    EXPECT_EQ(scan.ScanLBDateEdit->text(), "19700102");
    EXPECT_EQ(scan.ScanLSexEdit->text(), "F");
    EXPECT_EQ(scan.ScanLStudyIdEdit->text(), "S-1");
    EXPECT_EQ(scan.ScanLStudyDescriptionEdit->text(), "Letters");
    EXPECT_EQ(scan.ScanESeriesNumber->text(), "7");
    EXPECT_TRUE(w.Open1->isEnabled());
    // No pages: nothing to store, delete or flip.
    EXPECT_FALSE(scan.Snpatient->isEnabled());
    EXPECT_FALSE(scan.SDelete->isEnabled());

    // A tall first page (300x400) among small ones checks that nothing on the page is clipped once
    // the view shows it.
    AddPages({Solid(Qt::red, 300, 400), Solid(Qt::green), Solid(Qt::blue)});
    w.Job->Pages.Select(w.Job->Pages.IdAt(0));
    w.ScanShow();
    QCoreApplication::processEvents();
    EXPECT_TRUE(tbtest::NoClippedText(&w, tbtest::Pages::ShownOnly));
    tbtest::GrabIfAsked(&w, QStringLiteral("scan-page"));
    scan.SDeleteAll->click();
    AddPages({Solid(Qt::red)});
    EXPECT_TRUE(scan.Snpatient->isEnabled());
    // No page was explicitly selected after "Delete all", yet the single new page ends up selected
    // and shown.
    EXPECT_EQ(w.Job->Pages.SelectedIndex(), 0);
    EXPECT_EQ(scan.SImageEnView->Image(), w.Job->Pages.PageAt(0)->image);

    // "&Delete" of the only page empties the view and disables "&Store".
    scan.SDelete->click();
    EXPECT_TRUE(w.Job->Pages.Empty());
    EXPECT_TRUE(scan.SImageEnView->IsEmpty());
    EXPECT_FALSE(scan.Snpatient->isEnabled());

    // "&Cancel" ends the job and leaves File > "Open" off with the page.
    AddPages({Solid(Qt::red), Solid(Qt::green)});
    // "&Cancel" drops the whole job, not just its pages: Job becomes null, the window returns to
    // page index 0, and both the view and the thumbnails are emptied.
    scan.SCancel->click();
    EXPECT_EQ(w.Job, nullptr);
    EXPECT_EQ(w.PageControl1->ActivePageIndex(), 0);
    EXPECT_FALSE(w.Open1->isEnabled());
    EXPECT_TRUE(scan.SImageEnView->IsEmpty());
    EXPECT_EQ(scan.SThumbnailview->count(), 0);
}

// The header's values are read in every character set it names, as the
// study list reads the archive's: a description of a study the archive holds
// in an ISO 2022 set shows on the Scan page as it showed in the list.
TEST_F(StoreJobTest, TheScanPageReadsTheHeaderInItsWholeCharacterSet) {
    // For each case, the header's Specific Character Set (0008,0005) and Study Description
    // (0008,1030) are overwritten in the same header, and the page is refreshed. A leading
    // backslash leaves the first value of the set empty. "shown" holds the expected text as UTF-8
    // bytes.
    TSelectPatient& w = StartOnScanPage(104);
    struct Case {
        const char* set;
        const char* description; // as the header holds it
        const char* shown;
    };
    const Case cases[] = {
        {"ISO_IR 100", "R\xF6ntgen", "R\xC3\xB6ntgen"},
        {"\\ISO 2022 IR 87", "\x1B$B6;It\x1B(B", "\xE8\x83\xB8\xE9\x83\xA8"},
        {"ISO 2022 IR 6\\ISO 2022 IR 87", "Brief \x1B$B6;It\x1B(B",
         "Brief \xE8\x83\xB8\xE9\x83\xA8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        TDcmDataSet& header = *w.Job->DataSetHeader;
        DcmPutString(header, 0x0008, 0x0005, c.set);
        DcmPutString(header, 0x0008, 0x1030, c.description);
        w.ScanShow();
        EXPECT_EQ(w.Scan->ScanLStudyDescriptionEdit->text(), QString::fromUtf8(c.shown));
    }
}

TEST_F(StoreJobTest, FlipDeleteAndDropActOnTheSelectedPageByItsIdentity) {
    // The second page's left half (columns 0 to 4) is yellow and its right half blue, so a
    // horizontal flip must move the yellow to column 9.
    TSelectPatient& w = StartOnScanPage(104);
    TScanPage& scan = *w.Scan;
    QImage half = Solid(Qt::blue, 10, 10);
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 10; ++y)
            half.setPixel(x, y, qRgb(255, 255, 0));
    const auto ids = AddPages({Solid(Qt::red), half, Solid(Qt::green)});
    // The operator presses on the second page: it is selected and shown.
    emit scan.SThumbnailview->PagePressed(ids[1]);
    EXPECT_EQ(w.Job->Pages.Selected(), ids[1]);
    scan.TFliph->click();
    EXPECT_EQ(w.Job->Pages.Page(ids[1])->image.pixel(9, 0), qRgb(255, 255, 0));
    // Only the selected page is flipped; its neighbour keeps its image.
    EXPECT_EQ(w.Job->Pages.Page(ids[0])->image, Solid(Qt::red));
    EXPECT_EQ(scan.SImageEnView->Image(), w.Job->Pages.Page(ids[1])->image);

    // Dropped past the last page, it goes last and stays the shown page.
    emit scan.SThumbnailview->PageDropped(ids[1], 3);
    EXPECT_EQ(w.Job->Pages.IndexOf(ids[1]), 2);
    EXPECT_EQ(w.Job->Pages.Selected(), ids[1]);
    EXPECT_EQ(scan.SImageEnView->Image(), w.Job->Pages.Page(ids[1])->image);
    // ids[2] now sits at index 1, and the selected page is ids[1] at index 2. The green page
    // staying unchanged shows the vertical flip followed the selected id, not a stale index.
    scan.SFlipv->click();
    EXPECT_EQ(w.Job->Pages.Page(ids[2])->image, Solid(Qt::green));

    // "&Delete" of the last page shows the new last page.
    scan.SDelete->click();
    // Deleting ids[1], the last page, moves the selection to the new last page, ids[2].
    EXPECT_EQ(w.Job->Pages.Selected(), ids[2]);
    EXPECT_EQ(scan.SImageEnView->Image(), Solid(Qt::green));
    scan.SDeleteAll->click();
    EXPECT_TRUE(w.Job->Pages.Empty());
    EXPECT_TRUE(scan.SImageEnView->IsEmpty());
}

// ---- File > "Open" ----

TEST_F(StoreJobTest, OpenAppendsEveryFrameAndShowsTheFirstNewPage) {
    // Two pages with the first one selected: the three frames of the file must be appended after
    // them, at indexes 2 to 4, and the first new one, index 2, selected.
    TSelectPatient& w = StartOnScanPage(104);
    AddPages({Solid(Qt::red), Solid(Qt::green)});
    w.Job->Pages.Select(w.Job->Pages.IdAt(0));
    const std::vector<QImage> frames = {Solid(QColor(10, 20, 30)), Solid(QColor(40, 50, 60)),
                                        Solid(QColor(70, 80, 90))};
    const std::string path = work_.File("three.tif");
    tbtest::WriteBytes(path, tbtest::MultiPageTiff(frames).toStdString());
    TSelectPatient::SetOpenFileHook([&] { return QString::fromStdString(path); });
    w.Open1->trigger();
    // The load may still be running, or may already have finished with 5 pages; either is accepted
    // before waiting.
    EXPECT_TRUE(w.LoadRunning() || w.Job->Pages.Count() == 5);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.LoadRunning(); }));
    TPageStrip& strip = w.Job->Pages;
    ASSERT_EQ(strip.Count(), 5);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(strip.PageAt(2 + i)->image, frames[size_t(i)]) << i;
    EXPECT_EQ(strip.SelectedIndex(), 2);
    EXPECT_EQ(w.Scan->SImageEnView->Image(), frames[0]);
    EXPECT_EQ(w.Scan->SThumbnailview->count(), 5);
    EXPECT_TRUE(messages_.empty());
    EXPECT_TRUE(w.Scan->Snpatient->isEnabled());

    // A file cut off in its last page: the warning, and the pages read stay.
    QByteArray cut = tbtest::MultiPageTiff(frames);
    // Dropping the last 40 bytes damages the final frame. The pages read before it stay, so the
    // count grows by at least 1 (to 6) but by fewer than 3 (under 8). The selection moves to index
    // 5, the first new page.
    cut.truncate(cut.size() - 40);
    tbtest::WriteBytes(path, cut.toStdString());
    w.Open1->trigger();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.LoadRunning(); }));
    EXPECT_TRUE(MessageMentions("Loading of images failed, format not supported"));
    EXPECT_GE(strip.Count(), 6);
    EXPECT_LT(strip.Count(), 8);
    EXPECT_EQ(strip.SelectedIndex(), 5);
    EXPECT_EQ(w.Scan->SImageEnView->Image(), strip.PageAt(5)->image);

    // Nothing readable at all: the first page is selected and shown.
    messages_.clear();
    // A file with no readable frame adds nothing, and the selection falls back to the first page.
    const int before = strip.Count();
    tbtest::WriteBytes(path, "not an image");
    w.Open1->trigger();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.LoadRunning(); }));
    EXPECT_TRUE(MessageMentions("Loading of images failed, format not supported"));
    EXPECT_EQ(strip.Count(), before);
    EXPECT_EQ(strip.SelectedIndex(), 0);
    EXPECT_EQ(w.Scan->SImageEnView->Image(), strip.PageAt(0)->image);

    // Off the Scan page, File > "Open" is off and loads nothing.
    w.PageControl1->SetActivePageIndex(0);
    EXPECT_FALSE(w.Open1->isEnabled());
    // Open1Click is called directly here, since the disabled action would not trigger; even called
    // directly, it starts no load off the Scan page.
    w.Open1Click();
    EXPECT_FALSE(w.LoadRunning());
}

TEST_F(StoreJobTest, ALoadCancelledFromItsProgressKeepsWhatCameAndWarnsOfNothing) {
    // Sixty frames of 800x800 make the load long enough that it is still running when checked
    // right after the trigger.
    TSelectPatient& w = StartOnScanPage(104);
    AddPages({Solid(Qt::red)});
    std::vector<QImage> frames;
    for (int i = 0; i < 60; ++i)
        frames.push_back(Solid(QColor(i, 0, 0), 800, 800));
    const std::string path = work_.File("many.tif");
    tbtest::WriteBytes(path, tbtest::MultiPageTiff(frames).toStdString());
    TSelectPatient::SetOpenFileHook([&] { return QString::fromStdString(path); });
    w.Open1->trigger();
    ASSERT_TRUE(w.LoadRunning());
    // While the file loads, what would change the job waits.
    EXPECT_FALSE(w.Scan->Snpatient->isEnabled());
    EXPECT_FALSE(w.Open1->isEnabled());
    // close() returns false: the window refuses to close while a load runs.
    EXPECT_FALSE(w.close());
    messages_.clear();
    auto* progress = w.findChild<QProgressDialog*>(QStringLiteral("LoadProgress"));
    ASSERT_NE(progress, nullptr);
    // The operator presses its "Cancel".
    auto* cancel = progress->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.LoadRunning(); }));
    EXPECT_TRUE(messages_.empty());
    const TPageStrip& strip = w.Job->Pages;
    EXPECT_LT(strip.Count(), 61);
    // Index 0 is the original red page, so the page at index i must be frame i-1. Cancelling keeps
    // only frames that arrived, in file order.
    for (int i = 1; i < strip.Count(); ++i)
        EXPECT_EQ(strip.PageAt(i)->image, frames[size_t(i - 1)]) << i;
    // The first loaded page is selected if any frame arrived; otherwise the selection stays on
    // index 0.
    EXPECT_EQ(strip.SelectedIndex(), strip.Count() > 1 ? 1 : 0);
    EXPECT_TRUE(w.Scan->Snpatient->isEnabled());
    EXPECT_TRUE(w.Open1->isEnabled());
}

// ---- Store ----

TEST_F(StoreJobTest, StoredPagesArriveInStripOrderWithTheHeadersAttributes) {
    auto scp = tbtest::DcmtkPeer::StartStoreScp("STORESCP");
    ASSERT_TRUE(scp);
    TSelectPatient& w = StartOnScanPage(scp->Port());
    // The top 10 rows of the second page are yellow, so a vertical flip moves them to the bottom,
    // and pixel (0,20) of the 21-row image must then be yellow.
    QImage second = Solid(QColor(0, 200, 0), 33, 21);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 33; ++x)
            second.setPixel(x, y, qRgb(250, 250, 0));
    const auto ids =
        AddPages({Solid(QColor(200, 0, 0), 33, 21), second, Solid(QColor(0, 0, 200), 33, 21)});
    TScanPage& scan = *w.Scan;
    emit scan.SThumbnailview->PagePressed(ids[1]);
    scan.SFlipv->click();
    emit scan.SThumbnailview->PagePressed(ids[2]);
    // Dropping the blue page at 0 gives the strip order blue, red, flipped second page. The images
    // are captured before storing, because a successful store drops the job.
    emit scan.SThumbnailview->PageDropped(ids[2], 0);
    const QImage expected[] = {w.Job->Pages.PageAt(0)->image, w.Job->Pages.PageAt(1)->image,
                               w.Job->Pages.PageAt(2)->image};
    ASSERT_EQ(expected[0], Solid(QColor(0, 0, 200), 33, 21));
    ASSERT_EQ(expected[2].pixel(0, 20), qRgb(250, 250, 0));

    ASSERT_TRUE(scan.Snpatient->isEnabled());
    scan.Snpatient->click();
    ASSERT_TRUE(WaitForStoreJob());
    // A finished store ends the job: no job, page index 0, tab 1 shown, the Scan tab hidden, File
    // > "Open" off, the header file removed and the view empty.
    EXPECT_EQ(w.Job, nullptr);
    EXPECT_EQ(w.PageControl1->ActivePageIndex(), 0);
    EXPECT_TRUE(w.PageControl1->TabVisible(1));
    EXPECT_FALSE(w.PageControl1->TabVisible(3));
    EXPECT_FALSE(w.Open1->isEnabled());
    EXPECT_FALSE(HeaderFileLeft());
    EXPECT_TRUE(scan.SImageEnView->IsEmpty());
    ASSERT_TRUE(tbtest::WaitUntil([&] { return scp->ReceivedFiles().size() == 3; }));
    EXPECT_TRUE(sendErrors_.empty());

    const std::vector<Received> pages = ReceivedPages(*scp);
    ASSERT_EQ(pages.size(), 3u);
    std::set<std::string> uids;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Received& page = pages[size_t(i)];
        // Instance numbers follow strip order from 1, each stored image equals the strip page at
        // the same position, and the patient and series values come from the header.
        EXPECT_EQ(page.instance, i + 1);
        EXPECT_EQ(page.image, expected[i]);
        DcmDataset* ds = page.file->getDataset();
        OFString value;
        ds->findAndGetOFString(DCM_PatientName, value);
        EXPECT_EQ(value, "Doe^Jane");
        ds->findAndGetOFString(DCM_PatientID, value);
        EXPECT_EQ(value, "P-26");
        ds->findAndGetOFString(DCM_SeriesNumber, value);
        EXPECT_EQ(value, "7");
        ds->findAndGetOFString(DCM_SOPInstanceUID, value);
        uids.insert(value.c_str());
        // None of the tags (0033,0034) to (0033,0038) may appear in any stored file.
        for (Uint16 element = 0x0034; element <= 0x0038; ++element)
            EXPECT_FALSE(ds->tagExists(DcmTagKey(0x0033, element))) << element;
    }
    // Three distinct SOP Instance UIDs show that every page was stored as its own instance.
    EXPECT_EQ(uids.size(), 3u);
}

// The series number and description on the Scan page are the header's, which
// every stored page carries: shown as the other values are, with nothing to
// type into, so what the page shows is what is stored.
TEST_F(StoreJobTest, TheScanPageShowsTheStoredSeriesAndTakesNoEdit) {
    auto scp = tbtest::DcmtkPeer::StartStoreScp("STORESCP");
    ASSERT_TRUE(scp);
    TSelectPatient& w = StartOnScanPage(scp->Port());
    AddPages({Solid(Qt::red)});
    TScanPage& scan = *w.Scan;
    // Both fields are labels that take no focus and allow no text editing. The key press sent to
    // each must leave its value unchanged.
    for (QLabel* field : {scan.ScanESeriesNumber, scan.ScanCBSeriesDescription}) {
        SCOPED_TRACE(field->objectName().toStdString());
        EXPECT_EQ(field->focusPolicy(), Qt::NoFocus);
        EXPECT_FALSE(field->textInteractionFlags() & Qt::TextEditable);
        // Typed at, it keeps its value.
        QKeyEvent two(QEvent::KeyPress, Qt::Key_2, Qt::NoModifier, QStringLiteral("2"));
        QApplication::sendEvent(field, &two);
    }
    const QString number = scan.ScanESeriesNumber->text();
    const QString description = scan.ScanCBSeriesDescription->text();
    EXPECT_EQ(number, "7");
    EXPECT_EQ(description, "Scanned");

    scan.Snpatient->click();
    ASSERT_TRUE(WaitForStoreJob());
    ASSERT_TRUE(tbtest::WaitUntil([&] { return scp->ReceivedFiles().size() == 1; }));
    const std::vector<Received> pages = ReceivedPages(*scp);
    ASSERT_EQ(pages.size(), 1u);
    DcmDataset* ds = pages[0].file->getDataset();
    OFString value;
    ds->findAndGetOFString(DCM_SeriesNumber, value);
    // The stored values are read as Latin-1; for the plain ASCII "7" and "Scanned" this gives the
    // same text as the labels show.
    EXPECT_EQ(QString::fromLatin1(value.c_str()), number);
    ds->findAndGetOFString(DCM_SeriesDescription, value);
    EXPECT_EQ(QString::fromLatin1(value.c_str()), description);
}

TEST_F(StoreJobTest, AJobLargerThanTheQueueReachesTheArchiveWhileTheWindowKeepsTicking) {
    auto scp = tbtest::DcmtkPeer::StartStoreScp("STORESCP");
    ASSERT_TRUE(scp);
    TSelectPatient& w = StartOnScanPage(scp->Port());
    std::vector<QImage> images;
    // 150 pages, each 64x48, with distinct colours (i, 255-i, 7), so any page stored out of order
    // or duplicated fails its comparison.
    for (int i = 0; i < 150; ++i)
        images.push_back(Solid(QColor(i, 255 - i, 7), 64, 48));
    AddPages(images);
    int ticks = 0;
    QTimer timer;
    // Ticks that came while the pages were going into the queue.
    QObject::connect(&timer, &QTimer::timeout, [&] { ticks += w.StoreJobRunning() ? 1 : 0; });
    timer.start(5);
    w.Scan->Snpatient->click();
    EXPECT_TRUE(w.StoreJobRunning());
    // Closing is refused while the pages go into the queue.
    EXPECT_FALSE(w.close());
    ASSERT_TRUE(WaitForStoreJob());
    EXPECT_EQ(w.Job, nullptr);
    // 150 files may take a while to arrive, hence the same 120000 ms limit as the store job
    // itself.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return scp->ReceivedFiles().size() == 150; }, 120000));
    EXPECT_GE(ticks, 3);
    const std::vector<Received> pages = ReceivedPages(*scp);
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(pages[size_t(i)].image, images[size_t(i)]) << i;
    EXPECT_FALSE(HeaderFileLeft());
}

TEST_F(StoreJobTest, AFailingHeaderWriteKeepsEveryPage) {
    TSelectPatient& w = StartOnScanPage(104);
    AddPages({Solid(Qt::red), Solid(Qt::green)});
    // A folder where the header file should go: it cannot be written.
    fs::create_directory(work_.File(HeaderFilePath(StoreHeaderFileName())));
    fs::create_directory(work_.File(HeaderFilePath(StoreHeaderFileName()) + "/x"));
    w.Scan->Snpatient->click();
    // The failure comes before any job starts: exactly one message, both pages kept, nothing
    // queued, still on the Scan page with "&Store" on and the first page shown.
    EXPECT_FALSE(w.StoreJobRunning());
    EXPECT_TRUE(MessageMentions("Error storing spool file :"));
    EXPECT_EQ(messages_.size(), 1u);
    ASSERT_NE(w.Job, nullptr);
    EXPECT_EQ(w.Job->Pages.Count(), 2);
    EXPECT_EQ(w.SendQueue()->ItemsInQueue(), 0);
    EXPECT_EQ(w.PageControl1->ActivePage(), w.Scan);
    EXPECT_TRUE(w.Scan->Snpatient->isEnabled());
    EXPECT_EQ(w.Scan->SImageEnView->Image(), Solid(Qt::red));
}

TEST_F(StoreJobTest, AFailingPageStopsTheJobAndKeepsTheRest) {
    auto scp = tbtest::DcmtkPeer::StartStoreScp("STORESCP");
    ASSERT_TRUE(scp);
    TSelectPatient& w = StartOnScanPage(scp->Port());
    // The second page has no image: it cannot become a DICOM image.
    const auto ids = AddPages({Solid(Qt::red), QImage(), Solid(Qt::blue)});
    w.Scan->Snpatient->click();
    ASSERT_TRUE(WaitForStoreJob());
    ASSERT_NE(w.Job, nullptr);
    EXPECT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(MessageMentions("Page 2 of the job could not be made into an image"));
    // The page already sent leaves the strip, so the failed page moves to index 0 and the page
    // after it to index 1. The header file is still removed.
    EXPECT_EQ(w.Job->Pages.Count(), 2);
    EXPECT_EQ(w.Job->Pages.IndexOf(ids[1]), 0);
    EXPECT_EQ(w.Job->Pages.IndexOf(ids[2]), 1);
    EXPECT_FALSE(HeaderFileLeft());
    EXPECT_EQ(w.PageControl1->ActivePage(), w.Scan);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return scp->ReceivedFiles().size() == 1; }));

    // The page mended, the rest of the job follows the page already sent.
    w.Job->Pages.SetImage(ids[1], Solid(Qt::green));
    w.ScanShow();
    w.Scan->Snpatient->click();
    ASSERT_TRUE(WaitForStoreJob());
    EXPECT_EQ(w.Job, nullptr);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return scp->ReceivedFiles().size() == 3; }));
    const std::vector<Received> pages = ReceivedPages(*scp);
    EXPECT_EQ(pages[0].image, Solid(Qt::red));
    EXPECT_EQ(pages[1].image, Solid(Qt::green));
    EXPECT_EQ(pages[2].image, Solid(Qt::blue));
    EXPECT_EQ(pages[2].instance, 3);
}

TEST_F(StoreJobTest, NoStorageDestinationRefusesTheStoreBeforeAnythingIsQueued) {
    // Port 0 writes an empty grid, so there is no storage destination at all.
    TSelectPatient& w = StartOnScanPage(0);
    AddPages({Solid(Qt::red)});
    w.Scan->Snpatient->click();
    EXPECT_FALSE(w.StoreJobRunning());
    EXPECT_TRUE(MessageMentions("No storage destination"));
    // The refusal leaves nothing queued, no header file, and the job and its page in place.
    EXPECT_EQ(w.SendQueue()->ItemsInQueue(), 0);
    ASSERT_NE(w.Job, nullptr);
    EXPECT_EQ(w.Job->Pages.Count(), 1);
    EXPECT_FALSE(HeaderFileLeft());
}

// Closing with pages in the strip asks first, by every way the window
// closes, and "No" keeps the window with its pages; an empty strip or no
// job at all asks nothing.
enum class CloseBy { ExitMenu, CloseBox, ExitButton };
// One way of closing. pages is how many pages are added; answer is what the discard question
// returns, and question the exact text expected, or "" when nothing may be asked.
struct CloseWithPages {
    const char* name;
    CloseBy by;
    int pages; // -1: no job at all
    QMessageBox::StandardButton answer;
    const char* question; // "" when nothing may be asked
};

class CloseWithPagesTest : public StoreJobTest,
                           public ::testing::WithParamInterface<CloseWithPages> {};

TEST_P(CloseWithPagesTest, AsksBeforeDiscardingTheStrip) {
    const CloseWithPages& c = GetParam();
    // Port 0 is enough here, since nothing is stored; a negative pages value removes the job
    // entirely.
    TSelectPatient& w = StartOnScanPage(0);
    if (c.pages < 0)
        w.Job.reset();
    for (int i = 0; i < c.pages; ++i)
        AddPages({Solid(QColor(10 * i, 0, 0))});
    std::vector<QString> asked;
    tbtest::ScopedHook hook(TSelectPatient::SetDiscardQuestionHook, [&](const QString& text) {
        asked.push_back(text);
        return c.answer;
    });
    switch (c.by) {
    case CloseBy::ExitMenu:
        w.Exit1->trigger();
        break;
    case CloseBy::CloseBox:
        w.close();
        break;
    case CloseBy::ExitButton:
        w.TabSheet1->Button5->click();
        break;
    }
    // An empty expected question means the close must ask nothing at all; otherwise it must ask
    // exactly once.
    const bool mayAsk = *c.question != '\0';
    ASSERT_EQ(asked.size(), mayAsk ? 1u : 0u);
    if (mayAsk) {
        EXPECT_EQ(asked[0], QString::fromUtf8(c.question));
    }
    // The window closes when nothing is asked or the answer is Yes. No and Escape both keep the
    // window on the Scan page with all its pages.
    const bool closes = !mayAsk || c.answer == QMessageBox::Yes;
    EXPECT_EQ(w.isVisible(), !closes);
    if (!closes) {
        ASSERT_NE(w.Job, nullptr);
        EXPECT_EQ(w.Job->Pages.Count(), c.pages) << "the pages stay after No";
        EXPECT_EQ(w.PageControl1->ActivePage(), w.Scan);
    }
}

// The test names come from each case's name. The singular "page" is expected for one page; both an
// empty strip and a missing job close without asking.
INSTANTIATE_TEST_SUITE_P(
    Ways, CloseWithPagesTest,
    ::testing::Values(
        CloseWithPages{"ExitMenuNoStays", CloseBy::ExitMenu, 3, QMessageBox::No,
                       "Discard the 3 unstored pages of Doe, Jane?"},
        CloseWithPages{"CloseBoxNoStays", CloseBy::CloseBox, 2, QMessageBox::No,
                       "Discard the 2 unstored pages of Doe, Jane?"},
        CloseWithPages{"ExitButtonOnePageNoStays", CloseBy::ExitButton, 1, QMessageBox::No,
                       "Discard the 1 unstored page of Doe, Jane?"},
        CloseWithPages{"CloseBoxYesCloses", CloseBy::CloseBox, 2, QMessageBox::Yes,
                       "Discard the 2 unstored pages of Doe, Jane?"},
        CloseWithPages{"ExitMenuEscapeStays", CloseBy::ExitMenu, 1, QMessageBox::Escape,
                       "Discard the 1 unstored page of Doe, Jane?"},
        CloseWithPages{"EmptyStripAsksNothing", CloseBy::ExitMenu, 0, QMessageBox::No, ""},
        CloseWithPages{"NoJobAsksNothing", CloseBy::CloseBox, -1, QMessageBox::No, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The operator's message box: the question, "No" as its default and as
// Escape, and nothing of it clipped.
TEST_F(StoreJobTest, DiscardQuestionDefaultsToNo) {
    // Port 0 is enough here, since nothing is stored.
    TSelectPatient& w = StartOnScanPage(0);
    AddPages({Solid(Qt::red), Solid(Qt::green)});
    QString text;
    bool defaultIsNo = false, escapeIsNo = false;
    // A zero-delay timer runs inside the question's own modal loop, while the trigger below is
    // still blocked, so it can inspect the live box and then answer it. An ASSERT failure inside
    // it only leaves the lambda.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
        escapeIsNo = box->escapeButton() == box->button(QMessageBox::No);
        EXPECT_NO_CLIPPED_TEXT(box);
        tbtest::GrabIfAsked(box, QStringLiteral("discard-question"));
        // Return presses the default button.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(box, &press);
    });
    w.Exit1->trigger();
    EXPECT_EQ(text, QStringLiteral("Discard the 2 unstored pages of Doe, Jane?"));
    EXPECT_TRUE(defaultIsNo);
    EXPECT_TRUE(escapeIsNo);
    EXPECT_TRUE(w.isVisible());
    ASSERT_NE(w.Job, nullptr);
    EXPECT_EQ(w.Job->Pages.Count(), 2);
}

} // namespace
