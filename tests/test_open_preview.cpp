// The open dialog's preview without a window: what it shows for pictures,
// multi-page files and videos, decoded off this thread; a preview for a file
// no longer under the cursor is dropped; a decode that hangs holds up neither
// the thread of the window nor the next file; a decoder child of a file no
// longer shown is killed, and so is every one at the program's end.
#include "app/OpenPreviewModel.h"
#include "platform/IsolatedDecode.h"
#include "tests/support/PreviewFixtures.h"
#include "tests/support/QtTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr QSize kBox{200, 200};

class OpenPreview : public ::testing::Test {
  protected:
    void SetUp() override { tbtest::Application("test_open_preview"); }

    static bool Finished(const TOpenPreviewModel& model) { return model.Preview().finished; }

    tbtest::PreviewFiles files_;
};

TEST_F(OpenPreview, StillFilesShowTheirFirstFrameSizeAndCount) {
    struct Case {
        const char* name;
        QString path;
        QSize frameSize;
        int frames;
        QSize picture; // what the box shows
    };
    const Case cases[] = {
        {"small picture kept as it is", files_.Png("small.png", {64, 48}), {64, 48}, 1, {64, 48}},
        {"wide picture shrunk into the box",
         files_.Png("wide.png", {800, 400}),
         {800, 400},
         1,
         {200, 100}},
        {"tall picture shrunk into the box",
         files_.Png("tall.png", {300, 1200}),
         {300, 1200},
         1,
         {50, 200}},
        {"three pages, the first one shown",
         files_.Tiff("pages.tif", {{90, 60}, {30, 30}, {20, 50}}),
         {90, 60},
         3,
         {90, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TOpenPreviewModel model(kBox);
        int changes = 0;
        QObject::connect(&model, &TOpenPreviewModel::Changed, [&] { ++changes; });
        model.Show(c.path);
        EXPECT_EQ(model.Preview().path, c.path);
        EXPECT_FALSE(model.Preview().video);
        ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(model); }, 30000));
        const TOpenPreview& p = model.Preview();
        EXPECT_FALSE(p.failed) << p.error.toStdString();
        EXPECT_TRUE(p.counted);
        EXPECT_EQ(p.frames, c.frames);
        EXPECT_EQ(p.frameSize, c.frameSize);
        EXPECT_EQ(p.picture.size(), c.picture);
        // The first frame, the right way round: dark top-left, coloured
        // bottom-right.
        const QColor topLeft = p.picture.pixelColor(2, 2);
        const QColor bottomRight =
            p.picture.pixelColor(p.picture.width() - 3, p.picture.height() - 3);
        EXPECT_LT(topLeft.value(), 40);
        EXPECT_GT(bottomRight.value(), 200);
        EXPECT_GE(changes, 2) << "the new file, then its picture";
    }
}

TEST_F(OpenPreview, AVideoPlaysEveryFrameInTurnWhenItsPreviewIsOn) {
    const QString clip = files_.Video("clip.avi", {96, 64}, 10, {"-c:v", "mjpeg", "-q:v", "3"});
    TOpenPreviewModel model(kBox);
    model.SetFrameInterval(1ms);
    ASSERT_TRUE(model.VideoPreview());
    std::vector<int> shown;
    std::vector<QImage> pictures;
    QObject::connect(&model, &TOpenPreviewModel::Changed, [&] {
        const TOpenPreview& p = model.Preview();
        if (!p.picture.isNull() && (pictures.empty() || p.picture != pictures.back())) {
            shown.push_back(p.frames);
            pictures.push_back(p.picture);
        }
    });
    model.Show(clip);
    EXPECT_TRUE(model.Preview().video);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(model); }, 30000));
    EXPECT_TRUE(model.Preview().counted);
    EXPECT_EQ(model.Preview().frames, 10);
    EXPECT_EQ(model.Preview().frameSize, QSize(96, 64));
    // The test pattern moves: each frame is a picture of its own, in order.
    EXPECT_EQ(shown, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(OpenPreview, AVideoWithItsPreviewOffShowsItsFirstFrameOnly) {
    const QString clip = files_.Video("clip.mpg", {96, 64}, 25, {"-c:v", "mpeg1video"});
    TOpenPreviewModel model(kBox);
    model.SetVideoPreview(false);
    model.Show(clip);
    EXPECT_FALSE(model.Preview().video);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(model); }, 30000));
    const TOpenPreview& p = model.Preview();
    EXPECT_FALSE(p.failed);
    EXPECT_FALSE(p.counted) << "the count of a video that was not played is not known";
    EXPECT_EQ(p.frames, 1);
    EXPECT_EQ(p.frameSize, QSize(96, 64));
    EXPECT_EQ(p.picture.size(), QSize(96, 64));
}

TEST_F(OpenPreview, FilesThatCannotBeReadSayWhyOrShowWhatWasRead) {
    const QString whole = files_.Video("whole.avi", {96, 64}, 8, {"-c:v", "mjpeg", "-q:v", "3"});
    QFile wholeFile(whole);
    ASSERT_TRUE(wholeFile.open(QIODevice::ReadOnly));
    const QByteArray video = wholeFile.readAll();
    struct Case {
        const char* name;
        QString path;
        bool failed;
        int maxFrames;
    };
    const Case cases[] = {
        {"garbage picture", files_.Write("garbage.png", QByteArray(4000, '\x5a')), true, 0},
        {"garbage metafile (decoded in a child)",
         files_.Write("garbage.emf", QByteArray(4000, '\x01')), true, 0},
        {"empty TIFF", files_.Write("empty.tif", {}), true, 0},
        {"format nothing reads", files_.Write("layers.lyr", "LYR"), true, 0},
        {"video cut short", files_.Write("cut.avi", video.left(video.size() * 6 / 10)), false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TOpenPreviewModel model(kBox);
        model.SetFrameInterval(1ms);
        model.Show(c.path);
        ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(model); }, 60000));
        const TOpenPreview& p = model.Preview();
        EXPECT_EQ(p.failed, c.failed);
        EXPECT_LE(p.frames, c.maxFrames);
        if (c.failed) {
            EXPECT_TRUE(p.picture.isNull());
            EXPECT_EQ(p.frames, 0);
        } else {
            EXPECT_GT(p.frames, 0);
            EXPECT_FALSE(p.picture.isNull());
        }
    }
}

TEST_F(OpenPreview, NothingIsShownForNoFileAFolderOrAMissingFile) {
    TOpenPreviewModel model(kBox);
    model.Show(files_.Png("a.png", {10, 10}));
    ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(model); }));
    for (const QString& path : {QString(), files_.Folder(), files_.Path("missing.png")}) {
        SCOPED_TRACE(path.toStdString());
        model.Show(path);
        EXPECT_TRUE(model.Preview().path.isEmpty());
        EXPECT_TRUE(model.Preview().picture.isNull());
        EXPECT_EQ(model.Preview().frames, 0);
        model.Show(files_.Path("a.png"));
        ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(model); }));
        EXPECT_EQ(model.Preview().frames, 1);
    }
}

TEST_F(OpenPreview, AStaleDecodeIsDroppedAndHoldsUpNeitherThisThreadNorTheNextFile) {
    tbtest::HangingLoader hanging;
    TOpenPreviewModel model(kBox);
    model.SetLoader(hanging.Loader());
    const QString hostile = files_.Write("hang.emf", "EMF");
    const QString picture = files_.Png("next.png", {40, 30});

    model.Show(hostile);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return hanging.Entered() == 1; }));
    // The decode hangs on its own thread: this one goes on serving events.
    bool served = false;
    QMetaObject::invokeMethod(
        qApp, [&] { served = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return served; }, 5000));
    EXPECT_FALSE(model.Preview().finished);
    EXPECT_EQ(model.RunningDecodes(), 1);

    // The operator moves on; the next file is previewed at once.
    model.Show(picture);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(model); }));
    EXPECT_EQ(model.Preview().path, picture);
    EXPECT_EQ(model.Preview().frameSize, QSize(40, 30));
    const QImage shown = model.Preview().picture;

    // The hung decode comes back: it is told to stop, and its frame is not
    // shown.
    hanging.Release();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return model.RunningDecodes() == 0; }));
    tbtest::DrainPosted();
    EXPECT_EQ(hanging.Answers(), std::vector<bool>{false});
    EXPECT_EQ(model.Preview().path, picture);
    EXPECT_EQ(model.Preview().picture, shown);
    EXPECT_EQ(model.Preview().frames, 1);
}

TEST_F(OpenPreview, HungDecodesAreCappedAndTheLatestFileWaitsForAFreeOne) {
    tbtest::HangingLoader hanging;
    TOpenPreviewModel model(kBox);
    model.SetLoader(hanging.Loader());
    for (int i = 0; i < TOpenPreviewModel::kMaxDecodes; ++i)
        model.Show(files_.Write(QStringLiteral("hang%1.wmf").arg(i), "WMF"));
    ASSERT_TRUE(
        tbtest::WaitUntil([&] { return hanging.Entered() == TOpenPreviewModel::kMaxDecodes; }));
    // Two more files while every decode hangs: only the latest one waits,
    // the one passed over never starts.
    model.Show(files_.Png("passed.png", {10, 10}));
    const QString latest = files_.Png("latest.png", {30, 20});
    model.Show(latest);
    tbtest::DrainPosted();
    EXPECT_EQ(model.RunningDecodes(), TOpenPreviewModel::kMaxDecodes);
    EXPECT_EQ(model.Preview().path, latest);
    EXPECT_FALSE(model.Preview().finished);

    hanging.Release();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(model); }));
    EXPECT_EQ(model.Preview().path, latest);
    EXPECT_EQ(model.Preview().frameSize, QSize(30, 20));
    // The latest file may finish before every released decode has answered.
    ASSERT_TRUE(
        tbtest::WaitUntil([&] { return hanging.Left() == TOpenPreviewModel::kMaxDecodes; }));
    EXPECT_EQ(hanging.Answers().size(), size_t(TOpenPreviewModel::kMaxDecodes));
    for (bool more : hanging.Answers())
        EXPECT_FALSE(more);
}

TEST_F(OpenPreview, AModelClosedWhileADecodeHangsLeavesItToEndOnItsOwn) {
    tbtest::HangingLoader hanging;
    {
        auto model = std::make_unique<TOpenPreviewModel>(kBox);
        model->SetLoader(hanging.Loader());
        model->Show(files_.Write("hang.emf", "EMF"));
        ASSERT_TRUE(tbtest::WaitUntil([&] { return hanging.Entered() == 1; }));
        // Gone at once, without waiting for the decode.
    }
    hanging.Release();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return hanging.Left() == 1; }));
    tbtest::DrainPosted();
    EXPECT_EQ(hanging.Answers(), std::vector<bool>{false});
}

// Files whose name starts with "child" are decoded by a real decoder child
// that never ends, as one at work on a hostile file; every other file goes
// to the program's loader.
platform::LoadResult LoadWithHangingChild(const QString& path,
                                          const platform::LoadOptions& options) {
    if (!QFileInfo(path).fileName().startsWith(QLatin1String("child")))
        return platform::LoadFrames(path, options);
    const platform::IsolatedResult r = platform::RunIsolated(
        [](std::string&) {
            for (;;)
                ::pause();
            return false;
        },
        qint64(64) << 20, 1024, platform::kIsolatedDecodeTimeoutMs);
    platform::LoadResult result;
    result.aborted = !r.ok;
    result.error = r.error;
    return result;
}

// The processes this test has started that have not ended.
int RunningChildren() {
    int children = 0;
    const QString self = QString::number(::getpid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!pid.front().isDigit() || !stat.open(QIODevice::ReadOnly))
            continue;
        // pid (name) state ppid ...: the name may hold spaces, not a ')'
        // after its own.
        const QString text = QString::fromLatin1(stat.readAll());
        const QStringList fields = text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(' ');
        children += fields.size() > 1 && fields[1] == self && fields[0] != QLatin1String("Z");
    }
    return children;
}

TEST_F(OpenPreview, ADecoderChildOfAFileNoLongerShownIsKilledAndTheNextFileShowsAtOnce) {
    TOpenPreviewModel model(kBox);
    model.SetLoader(&LoadWithHangingChild);
    int mostChildren = 0;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout,
                     [&] { mostChildren = std::max(mostChildren, RunningChildren()); });
    sample.start(5);
    // The operator clicks the hanging file three times, other files between.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        model.Show(files_.Write(QStringLiteral("child%1.emf").arg(i), "EMF"));
        ASSERT_TRUE(tbtest::WaitUntil([] { return RunningChildren() == 1; }, 10000));
        const QString next = files_.Png(QStringLiteral("next%1.png").arg(i), {40 + i, 30});
        model.Show(next);
        // Not after the hanging decode's time-out: at once.
        ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(model); }, 10000));
        EXPECT_EQ(model.Preview().path, next);
        EXPECT_EQ(model.Preview().frameSize, QSize(40 + i, 30));
        EXPECT_TRUE(tbtest::WaitUntil(
            [&] { return RunningChildren() == 0 && model.RunningDecodes() == 0; }, 10000));
    }
    sample.stop();
    EXPECT_EQ(mostChildren, 1);
}

TEST_F(OpenPreview, AtTheProgramsEndDecoderChildrenAreKilledAndTheirThreadsWaitedFor) {
    TOpenPreviewModel model(kBox);
    model.SetLoader(&LoadWithHangingChild);
    model.Show(files_.Write(QStringLiteral("child.wmf"), "WMF"));
    ASSERT_TRUE(tbtest::WaitUntil([] { return RunningChildren() == 1; }, 10000));
    ASSERT_EQ(model.RunningDecodes(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(TOpenPreviewModel::EndAllDecodes(std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(model.RunningDecodes(), 0);
    EXPECT_EQ(RunningChildren(), 0);
    // Previews decode again afterwards.
    model.Show(files_.Png(QStringLiteral("after.png"), {12, 10}));
    ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(model); }, 10000));
    EXPECT_EQ(model.Preview().frameSize, QSize(12, 10));
}

} // namespace
