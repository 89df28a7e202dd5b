// CTest labels: load
// File > "Open" on the Scan page, offscreen, with files made here: a long
// video reaches the strip in a few batches, Cancel stops it at once, and a
// picture larger than a page may be is refused with a warning that names
// the file and the size. And the flip and the store of a page too large to
// handle between two paints, which run off the window's thread.
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/SupportFunctionsHeader.h"
#include "platform/FrameLoader.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/PngFixture.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

class FileOpenTest : public ::testing::Test {
  protected:
    // The scanner configuration is a function-local static, so it is built once and lives for the
    // rest of the process, across every test in the suite.
    static void SetUpTestSuite() {
        static tbtest::NoScannerConfig scanner;
        tbtest::Application("test_file_open");
    }

    void SetUp() override {
        // Each test gets its own empty settings folder, so the INI file written by the store test
        // affects only that test.
        SetSettingsApplicationFolder(QString::fromStdString(settings_.Path()));
        // Messages go into messages_ instead of a message box, so tests can assert on their text
        // without any dialog blocking.
        TSelectPatient::SetMessageHook(
            [this](const QString& text) { messages_.push_back(text.toStdString()); });
        // The shutdown question is always answered Yes, so closing the window in TearDown never
        // waits on a user.
        TSelectPatient::SetShutDownQuestionHook([](const QString&) { return QMessageBox::Yes; });
        // A send-page error's lines are joined with newlines into one entry, so it counts as a
        // single message.
        SetSendPageErrorPresenter([this](const QStringList& lines) {
            messages_.push_back(lines.join(QLatin1Char('\n')).toStdString());
        });
        window_ = std::make_unique<TSelectPatient>();
        window_->show();
        // Pending events are processed so the window finishes showing. Messages raised while
        // starting are then discarded, so they never count against a test.
        QCoreApplication::processEvents();
        messages_.clear();
        // Each test starts with an empty job; the tests append pages and count from there.
        window_->Job = std::make_unique<TJobRecord>();
        // Tab 3 is made visible before the Scan page is activated, since every test works on the
        // Scan page.
        window_->PageControl1->SetTabVisible(3, true);
        window_->PageControl1->SetActivePage(window_->Scan);
    }

    void TearDown() override {
        if (window_) {
            // The fixture waits for any background load to end before closing the window. Hooks
            // are reset afterwards so no later test calls lambdas that captured this fixture.
            tbtest::WaitUntil([&] { return !window_->LoadRunning(); });
            tbtest::CloseWindow(window_);
        }
        TSelectPatient::SetMessageHook({});
        TSelectPatient::SetShutDownQuestionHook({});
        TSelectPatient::SetOpenFileHook({});
        SetSendPageErrorPresenter({});
        SetSettingsApplicationFolder({});
    }

    // An MPEG-4 AVI of that many frames of a moving test picture.
    QString MakeVideo(const char* name, int frames, const char* size) {
        // ffmpeg renders its lavfi test pattern at 25 fps into an MPEG-4 AVI. The -y flag
        // overwrites an existing file, and -nostdin keeps it from reading the terminal.
        const QString path = QString::fromStdString(work_.File(name));
        QProcess p;
        p.start(QStringLiteral("ffmpeg"),
                {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                 QStringLiteral("testsrc=size=%1:rate=25").arg(QLatin1String(size)), "-frames:v",
                 QString::number(frames), "-c:v", "mpeg4", "-q:v", "10", path});
        // This waits up to two minutes. A failure is only a non-fatal expectation and the path is
        // still returned, so later assertions report what went wrong.
        EXPECT_TRUE(p.waitForFinished(120000) && p.exitCode() == 0);
        return path;
    }

    void Open(const QString& path) {
        // The open-file hook stands in for the file dialog. Triggering Open1 may leave the load
        // running, so callers wait on LoadRunning.
        TSelectPatient::SetOpenFileHook([path] { return path; });
        window_->Open1->trigger();
    }

    // Matches a substring in any recorded message, not only the first one.
    bool MessageMentions(const std::string& part) const {
        for (const auto& m : messages_)
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    }

    tbtest::TempDir settings_;
    tbtest::TempDir work_;
    std::unique_ptr<TSelectPatient> window_;
    std::vector<std::string> messages_;
};

TEST_F(FileOpenTest, ALongVideoArrivesInAFewBatchesInItsOrder) {
    constexpr int kFrames = 600;
    const QString path = MakeVideo("long.avi", kFrames, "64x48");
    // The reference frames come straight from LoadFrames, and each strip page must equal its frame
    // byte for byte.
    const platform::LoadResult reference = platform::LoadFrames(path);
    ASSERT_FALSE(reference.aborted) << reference.error.toStdString();
    ASSERT_EQ(reference.frames.size(), size_t(kFrames));

    TSelectPatient& w = *window_;
    TThumbnailView& view = *w.Scan->SThumbnailview;
    // The update counters are read before opening, and only the differences are checked, so
    // updates from setup don't count.
    const int wholeBefore = view.WholeRowUpdates();
    const int appendsBefore = view.AppendUpdates();
    QElapsedTimer timer;
    timer.start();
    Open(path);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.LoadRunning(); }));
    // The elapsed time bounds the append updates. For example, a 1000 ms load allows at most 2 +
    // 1000/250 = 6 appends.
    const qint64 elapsedMs = timer.elapsed();

    const TPageStrip& strip = w.Job->Pages;
    ASSERT_EQ(strip.Count(), kFrames);
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(strip.PageAt(i)->image, reference.frames[size_t(i)]) << i;
    EXPECT_EQ(view.count(), kFrames);
    // The last thumbnail must carry the last page's id, which checks that order holds through the
    // final batch.
    EXPECT_EQ(view.PageAt(kFrames - 1), strip.IdAt(kFrames - 1));
    EXPECT_EQ(strip.SelectedIndex(), 0);
    EXPECT_TRUE(messages_.empty());
    EXPECT_TRUE(tbtest::NoClippedText(&w, tbtest::Pages::ShownOnly));
    tbtest::GrabIfAsked(&w, QStringLiteral("scan-page-video"));
    // The first frame at once, then a batch at most every quarter second;
    // the whole row is gone through once, at the end, not per frame.
    EXPECT_LE(view.AppendUpdates() - appendsBefore, 2 + elapsedMs / 250);
    EXPECT_LE(view.WholeRowUpdates() - wholeBefore, 1);
}

// A file with a very long name keeps the load's progress dialog on a small
// screen; the name is shortened in its middle, its start and end kept.
TEST_F(FileOpenTest, ALongFileNameKeepsTheLoadDialogOnTheScreen) {
    // The stem is 28 + 180 + 4 = 212 characters, far wider than a small screen, so the label must
    // be shortened in its middle.
    const std::string stem = "scan-of-the-referral-letter-" + std::string(180, 'x') + "-end";
    const QString path = MakeVideo((stem + ".avi").c_str(), 50, "320x240");
    Open(path);
    // The dialog is found by its object name "LoadProgress", which is looked up while the load
    // still runs.
    auto* progress = window_->findChild<QProgressDialog*>(QStringLiteral("LoadProgress"));
    ASSERT_NE(progress, nullptr);
    // The name shows until the first frames arrive. The dialog places its
    // label itself, so its width is what it asks for.
    const QString label = progress->labelText();
    EXPECT_TRUE(label.startsWith("Loading scan-of-the-referral-letter-")) << label.toStdString();
    EXPECT_TRUE(label.endsWith("-end.avi...")) << label.toStdString();
    EXPECT_LE(progress->sizeHint().width(), tbtest::kSmallScreenRoom.width());
    EXPECT_LE(progress->width(), tbtest::kSmallScreenRoom.width());
    EXPECT_NO_CLIPPED_TEXT(progress);
    // The tooltip keeps the full path, since the label shows only its start and end.
    EXPECT_EQ(progress->toolTip(), path);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !window_->LoadRunning(); }));
    EXPECT_EQ(window_->Job->Pages.Count(), 50);
}

TEST_F(FileOpenTest, CancelStopsAddingFramesAtOnceAndKeepsThoseAdded) {
    constexpr int kFrames = 2500;
    const QString path = MakeVideo("cancel.avi", kFrames, "320x240");
    TSelectPatient& w = *window_;
    // A page already in the strip puts the video's frames from index 1 on, so frame i - 1 is
    // compared with page i.
    w.Job->Pages.Append(QImage(10, 10, QImage::Format_RGB888));
    Open(path);
    // With 2500 frames at 320x240 the load is still running when Open returns, which leaves time
    // to press Cancel.
    ASSERT_TRUE(w.LoadRunning());
    // Cancel pressed once the first frame is in the strip.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return w.Job->Pages.Count() > 1; }));
    auto* progress = w.findChild<QProgressDialog*>(QStringLiteral("LoadProgress"));
    ASSERT_NE(progress, nullptr);
    auto* cancel = progress->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    // The count is taken right after the click, so any frame added later makes the count differ.
    const int atCancel = w.Job->Pages.Count();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.LoadRunning(); }));

    EXPECT_EQ(w.Job->Pages.Count(), atCancel) << "frames added after Cancel";
    // At most 2500 pages may be in the strip: the earlier page plus fewer than all 2501... rather,
    // fewer than the earlier page plus every frame, which shows Cancel cut the load short.
    EXPECT_LT(atCancel, kFrames + 1);
    EXPECT_EQ(w.Scan->SThumbnailview->count(), atCancel);
    EXPECT_TRUE(messages_.empty());
    // The frames kept are the video's first ones, in order.
    const platform::LoadResult reference = platform::LoadFrames(path);
    ASSERT_GE(reference.frames.size(), size_t(atCancel - 1));
    for (int i = 1; i < atCancel; ++i)
        ASSERT_EQ(w.Job->Pages.PageAt(i)->image, reference.frames[size_t(i - 1)]) << i;
    // The first loaded frame is selected, not the page that was there before.
    EXPECT_EQ(w.Job->Pages.SelectedIndex(), 1);
    EXPECT_TRUE(w.Open1->isEnabled());
}

TEST_F(FileOpenTest, APictureLargerThanAPageIsRefusedNamingTheFileAndItsSize) {
    TSelectPatient& w = *window_;
    const QImage kept(20, 30, QImage::Format_RGB888);
    w.Job->Pages.Append(kept);
    const std::string path = work_.File("poster.png");
    // The PNG header claims 30000 x 30000 pixels, which is 900,000,000 pixels, or the 900
    // megapixels the warning must name.
    std::ofstream(path, std::ios::binary) << tbtest::PngClaiming(30000, 30000).toStdString();
    Open(QString::fromStdString(path));
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.LoadRunning(); }));

    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(MessageMentions("Loading of images failed, format not supported"));
    EXPECT_TRUE(MessageMentions("\"poster.png\"")) << messages_.front();
    EXPECT_TRUE(MessageMentions("30000 x 30000")) << messages_.front();
    EXPECT_TRUE(MessageMentions("900 megapixels")) << messages_.front();
    // The refused file adds nothing, and the earlier page stays selected.
    EXPECT_EQ(w.Job->Pages.Count(), 1);
    EXPECT_EQ(w.Job->Pages.SelectedIndex(), 0);

    // Any other failure keeps the warning alone.
    messages_.clear();
    const std::string junk = work_.File("junk.png");
    std::ofstream(junk, std::ios::binary) << "not a picture";
    Open(QString::fromStdString(junk));
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.LoadRunning(); }));
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_.front(), "Loading of images failed, format not supported");
}

TEST_F(FileOpenTest, ALargePageIsFlippedOffTheWindowsThreadByItsIdentity) {
    TSelectPatient& w = *window_;
    TScanPage& scan = *w.Scan;
    // Past the size flipped at once: rows of a grey ramp, the left half red.
    QImage large(4200, 4200, QImage::Format_RGB888);
    for (int y = 0; y < large.height(); ++y) {
        uchar* row = large.scanLine(y);
        std::memset(row, y & 0xFF, size_t(large.width()) * 3);
        for (int x = 0; x < large.width() / 2; ++x)
            row[3 * x] = 255;
    }
    const QImage small(30, 20, QImage::Format_RGB888);
    const TPageId first = w.Job->Pages.Append(small);
    const TPageId id = w.Job->Pages.Append(large);
    w.Job->Pages.Select(id);
    w.ScanShow();
    const int thumbnailsBefore = scan.SThumbnailview->ThumbnailsMade();

    for (const auto& [button, horizontal] :
         {std::pair{scan.SFlipv, false}, std::pair{scan.TFliph, true}}) {
        SCOPED_TRACE(horizontal ? "horizontal" : "vertical");
        const QImage before = w.Job->Pages.Page(id)->image;
        button->click();
        // FlipRunning is still true right after the click, so the flip did not finish inside the
        // click handler.
        ASSERT_TRUE(w.FlipRunning());
        // Nothing that would change the page or the strip meanwhile.
        EXPECT_FALSE(scan.TFliph->isEnabled());
        EXPECT_FALSE(scan.SFlipv->isEnabled());
        EXPECT_FALSE(scan.SDelete->isEnabled());
        EXPECT_FALSE(w.Open1->isEnabled());
        // SDeleteClick is called directly while the flip runs, and the page count must stay at 2.
        w.SDeleteClick();
        EXPECT_EQ(w.Job->Pages.Count(), 2);
        ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.FlipRunning(); }));
        // QImage::mirrored takes the horizontal flag first and the vertical flag second.
        const QImage expected = before.mirrored(horizontal, !horizontal);
        EXPECT_EQ(w.Job->Pages.Page(id)->image, expected);
        EXPECT_EQ(scan.SImageEnView->Image(), expected);
        // The flip targets the page by its id, so the small page beside it must be left unchanged.
        EXPECT_EQ(w.Job->Pages.Page(first)->image, small);
        EXPECT_TRUE(scan.TFliph->isEnabled());
    }
    // Each flip remakes exactly one thumbnail, the flipped page's.
    EXPECT_EQ(scan.SThumbnailview->ThumbnailsMade(), thumbnailsBefore + 2);
    // Both flips: upside down and right to left.
    EXPECT_EQ(w.Job->Pages.Page(id)->image, large.mirrored(true, true));
}

TEST_F(FileOpenTest, ALargePageIsStoredWithItsDataSetBuiltOffTheWindowsThread) {
    // A DICOM store SCP peer listens under the AE title STORESCP, and the archive row below points
    // to it.
    auto scp = tbtest::DcmtkPeer::StartStoreScp("STORESCP");
    ASSERT_TRUE(scp);
    // The window is destroyed so that a new one is built only after the settings file below
    // exists.
    window_->close();
    window_.reset();
    {
        std::ostringstream ini;
        ini << "[DicomOptions]\r\nLECallingAET_Text=TALLOWBROOK\r\nLETimeout_Text=30\r\n";
        // This writes one archive row: localhost, the peer's port, AE title STORESCP, storage.
        tbtest::WriteGrid(
            ini, {{"Archive", "127.0.0.1", std::to_string(scp->Port()), "STORESCP", "Storage"}});
        std::ofstream(settings_.File("Tallowbrook.ini"), std::ios::binary) << ini.str();
    }
    window_ = std::make_unique<TSelectPatient>();
    window_->show();
    QCoreApplication::processEvents();
    messages_.clear();
    TSelectPatient& w = *window_;
    w.Job = std::make_unique<TJobRecord>();
    TSendParameters parameters;
    parameters.DataSetParameters.PatientName_0010_0010 = "Large^Page";
    parameters.DataSetParameters.PatientID_0010_0020 = "L-37";
    w.Job->DataSetHeader = PrepareHeader(parameters);
    ASSERT_TRUE(w.Job->DataSetHeader);
    w.PageControl1->SetTabVisible(3, true);
    w.PageControl1->SetActivePage(w.Scan);
    // Each byte is x * 7 + y * 3 truncated to 8 bits, so the rows differ. For example, x = 40, y =
    // 1 gives 283, stored as 27.
    QImage large(4200, 4200, QImage::Format_RGB888);
    for (int y = 0; y < large.height(); ++y) {
        uchar* row = large.scanLine(y);
        for (int x = 0; x < large.width() * 3; ++x)
            row[x] = uchar(x * 7 + y * 3);
    }
    w.Job->Pages.Append(large);
    w.ScanShow();

    ASSERT_TRUE(w.Scan->Snpatient->isEnabled());
    w.Scan->Snpatient->click();
    // The store is still running right after the click, so the send runs in the background.
    EXPECT_TRUE(w.StoreJobRunning());
    // The test takes the job being cleared as the end of the store, and allows up to 60 s for a
    // 4200 x 4200 page.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Job; }, 60000));
    // The archive may still be writing the file when it first appears.
    DcmFileFormat file;
    ASSERT_TRUE(tbtest::WaitUntil(
        [&] {
            const std::vector<std::string> files = scp->ReceivedFiles();
            // Loading is retried until it succeeds, because the file can appear before it is
            // completely written.
            return files.size() == 1 && file.loadFile(files.front().c_str()).good();
        },
        60000));
    // The streamed front() is evaluated only when the expectation fails, which is when the vector
    // is not empty.
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    DcmDataset& ds = *file.getDataset();
    Uint16 rows = 0, columns = 0;
    ASSERT_TRUE(ds.findAndGetUint16(DCM_Rows, rows).good());
    ASSERT_TRUE(ds.findAndGetUint16(DCM_Columns, columns).good());
    EXPECT_EQ(rows, 4200);
    EXPECT_EQ(columns, 4200);
    const Uint8* pixels = nullptr;
    unsigned long length = 0;
    ASSERT_TRUE(ds.findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
    // One 4200 x 4200 RGB page is 52,920,000 bytes, so the pixel data must hold at least that
    // many.
    ASSERT_GE(length, 4200ul * 4200 * 3);
    // The rows are packed without padding, so row y starts at y * 12600 bytes in the pixel data.
    for (int y = 0; y < large.height(); ++y)
        ASSERT_EQ(std::memcmp(pixels + size_t(y) * 4200 * 3, large.constScanLine(y), 4200 * 3), 0)
            << "row " << y;
}

} // namespace
