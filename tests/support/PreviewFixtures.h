#pragma once
// Files for the open dialog's preview, made at run time: pictures, a
// multi-page TIFF, short videos; and a decoder that hangs on chosen files
// until the test lets it go, as a decoder child at work on a hostile file
// does.
#include "app/OpenPreviewModel.h"
#include <QIODevice> // the TIFF fixture below needs it first

#include "tests/support/QtTestSupport.h"
#include "tests/support/TiffFixture.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tbtest {

// Serves every event posted to this thread until now, the preview's late
// results from other threads included.
inline void DrainPosted() {
    bool reached = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(WaitUntil([&] { return reached; }, 10000));
}

class PreviewFiles {
  public:
    QString Path(const QString& name) const { return QDir(dir_.path()).filePath(name); }
    QString Folder() const { return dir_.path(); }

    QString Write(const QString& name, const QByteArray& bytes) {
        QFile f(Path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
        f.write(bytes);
        return Path(name);
    }

    // A picture of one colour with a differently coloured top-left quarter,
    // so a turned or mirrored preview would show.
    static QImage Picture(QSize size, QColor colour) {
        QImage image(size, QImage::Format_RGB888);
        image.fill(colour);
        for (int y = 0; y < size.height() / 2; ++y)
            for (int x = 0; x < size.width() / 2; ++x)
                image.setPixelColor(x, y, Qt::black);
        return image;
    }

    QString Png(const QString& name, QSize size, QColor colour = Qt::red) {
        EXPECT_TRUE(Picture(size, colour).save(Path(name), "PNG"));
        return Path(name);
    }

    QString Tiff(const QString& name, const std::vector<QSize>& pages) {
        std::vector<QImage> images;
        for (const QSize& size : pages)
            images.push_back(Picture(size, Qt::blue));
        return Write(name, MultiPageTiff(images));
    }

    // `frames` frames of FFmpeg's test pattern at 25 frames a second.
    QString Video(const QString& name, QSize size, int frames, const QStringList& codec) {
        QProcess p;
        p.start(
            QStringLiteral("ffmpeg"),
            QStringList{
                "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                QStringLiteral("testsrc=size=%1x%2:rate=25").arg(size.width()).arg(size.height()),
                "-frames:v", QString::number(frames)} +
                codec + QStringList{Path(name)});
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return Path(name);
    }

  private:
    QTemporaryDir dir_;
};

// Files whose name starts with "hang" hold their decode until Release();
// then each gives one 8x8 frame and the answer the preview gave to it is
// kept. Every other file goes to the program's loader.
class HangingLoader {
  public:
    HangingLoader() : state_(std::make_shared<State>()) {}
    ~HangingLoader() { Release(); }
    HangingLoader(const HangingLoader&) = delete;
    HangingLoader& operator=(const HangingLoader&) = delete;

    TOpenPreviewModel::Loader Loader() const {
        return [state = state_](const QString& path, const platform::LoadOptions& options) {
            if (!QFileInfo(path).fileName().startsWith(QLatin1String("hang")))
                return platform::LoadFrames(path, options);
            std::unique_lock lock(state->mutex);
            ++state->entered;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
            lock.unlock();
            QImage frame(8, 8, QImage::Format_RGB888);
            frame.fill(Qt::green);
            const bool more = options.onFrame(frame);
            lock.lock();
            state->answers.push_back(more);
            ++state->left;
            state->changed.notify_all();
            return platform::LoadResult{};
        };
    }

    void Release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    int Entered() const {
        std::lock_guard lock(state_->mutex);
        return state_->entered;
    }
    int Left() const {
        std::lock_guard lock(state_->mutex);
        return state_->left;
    }
    // What onFrame answered to each released decode's frame.
    std::vector<bool> Answers() const {
        std::lock_guard lock(state_->mutex);
        return state_->answers;
    }

  private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int entered = 0;
        int left = 0;
        std::vector<bool> answers;
    };
    std::shared_ptr<State> state_;
};

} // namespace tbtest
