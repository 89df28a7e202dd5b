#include "app/OpenPreviewModel.h"

#include "platform/IsolatedDecode.h"

#include <QFileInfo>
#include <QMetaObject>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace {

// Pictures only shrink into the box; a small one keeps its pixels.
QImage Fit(const QImage& frame, QSize box) {
    if (frame.width() <= box.width() && frame.height() <= box.height())
        return frame;
    return frame.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// How often a still file's growing frame count is told while it is counted.
constexpr auto kCountInterval = std::chrono::milliseconds(100);

// How finely a video's pause between frames looks out for a newer file.
constexpr auto kStaleCheck = std::chrono::milliseconds(10);

// Every preview decode of the program, whichever model started it: the
// program's end stops them all and waits for their threads. Never destroyed,
// as a thread that outlived the wait may still count itself out.
struct AllDecodes {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    std::atomic<quint64> epoch{0}; // grows each time they are all ended
};

AllDecodes& Decodes() {
    static auto* decodes = new AllDecodes;
    return *decodes;
}

} // namespace

bool TOpenPreviewModel::EndAllDecodes(std::chrono::milliseconds bound) {
    AllDecodes& all = Decodes();
    ++all.epoch;
    std::unique_lock lock(all.mutex);
    return all.ended.wait_for(lock, bound, [&] { return all.running == 0; });
}

// What the decoding threads share with the model: they outlive it when a
// decoder child holds them up, so they reach it only through here.
struct TOpenPreviewModel::Shared {
    std::mutex mutex;
    TOpenPreviewModel* owner = nullptr; // null once the model is gone
    std::atomic<quint64> generation{0}; // grows with every file shown
    std::atomic<int> running{0};

    // Runs `call` on the model's thread, provided the model still lives now;
    // a call posted to a model that goes before it runs is dropped with it.
    void Post(std::function<void(TOpenPreviewModel*)> call) {
        std::lock_guard lock(mutex);
        if (owner)
            QMetaObject::invokeMethod(
                owner, [target = owner, call = std::move(call)] { call(target); },
                Qt::QueuedConnection);
    }
};

TOpenPreviewModel::TOpenPreviewModel(QSize pictureBox, QObject* parent)
    : QObject(parent), box_(pictureBox), loader_(&platform::LoadFrames),
      shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
}

TOpenPreviewModel::~TOpenPreviewModel() {
    ++shared_->generation; // running decodes stop at their next frame
    std::lock_guard lock(shared_->mutex);
    shared_->owner = nullptr;
}

void TOpenPreviewModel::SetLoader(Loader loader) {
    loader_ = std::move(loader);
}

int TOpenPreviewModel::RunningDecodes() const {
    return shared_->running;
}

void TOpenPreviewModel::Show(const QString& path) {
    const QFileInfo info(path);
    const QString file = !path.isEmpty() && info.isFile() ? info.absoluteFilePath() : QString();
    if (file == preview_.path)
        return;
    ++shared_->generation;
    preview_ = TOpenPreview{};
    preview_.path = file;
    preview_.video = !file.isEmpty() && videoPreview_ && platform::IsVideoFile(file);
    pending_ = false;
    if (!file.isEmpty()) {
        if (shared_->running < kMaxDecodes)
            Start();
        else
            pending_ = true;
    }
    emit Changed();
}

void TOpenPreviewModel::Start() {
    pending_ = false;
    const quint64 generation = shared_->generation;
    // A video with its preview off stops at its first frame: its count is
    // then not known.
    const bool firstOnly = !preview_.video && platform::IsVideoFile(preview_.path);
    ++shared_->running;
    AllDecodes& all = Decodes();
    const quint64 epoch = all.epoch;
    {
        std::lock_guard lock(all.mutex);
        ++all.running;
    }
    std::thread([shared = shared_, loader = loader_, path = preview_.path, generation, box = box_,
                 video = preview_.video, firstOnly, interval = frameInterval_, &all, epoch] {
        const auto stale = [&] { return shared->generation != generation || all.epoch != epoch; };
        // A decoder child of a file no longer shown is killed at once.
        const platform::ScopedDecodeStop stopWhenStale(stale);
        int frames = 0;
        bool stoppedHere = false;
        auto lastCount = std::chrono::steady_clock::now();
        platform::LoadOptions options;
        options.onFrame = [&](QImage frame) {
            if (stale())
                return false;
            ++frames;
            if (frames == 1 || video) {
                const QSize size = frame.size();
                QImage picture = Fit(frame, box);
                frame = QImage(); // the full frame goes before the pause
                shared->Post([generation, picture = std::move(picture), size,
                              count = frames](TOpenPreviewModel* model) {
                    model->OnFrame(generation, picture, size, count);
                });
            } else if (std::chrono::steady_clock::now() - lastCount >= kCountInterval) {
                lastCount = std::chrono::steady_clock::now();
                shared->Post([generation, count = frames](TOpenPreviewModel* model) {
                    model->OnCount(generation, count);
                });
            }
            if (firstOnly) {
                stoppedHere = true;
                return false;
            }
            if (video) {
                const auto until = std::chrono::steady_clock::now() + interval;
                while (std::chrono::steady_clock::now() < until && !stale())
                    std::this_thread::sleep_for(kStaleCheck);
            }
            return !stale();
        };
        platform::LoadResult result;
        try {
            result = loader(path, options);
        } catch (const std::exception& e) {
            result.aborted = true;
            result.error = QString::fromLocal8Bit(e.what());
        } catch (...) {
            // Nothing may leave a detached thread: it would end the program.
            result.aborted = true;
            result.error = QStringLiteral("The file could not be read.");
        }
        if (!stale()) {
            const bool aborted = result.aborted && !stoppedHere;
            shared->Post([generation, count = frames, aborted,
                          counted = !stoppedHere && !result.aborted,
                          error = aborted ? result.error : QString()](TOpenPreviewModel* model) {
                model->OnFinished(generation, count, counted, error);
            });
        }
        --shared->running;
        shared->Post([](TOpenPreviewModel* model) { model->OnDecodeEnded(); });
        std::lock_guard lock(all.mutex);
        --all.running;
        all.ended.notify_all();
    }).detach();
}

void TOpenPreviewModel::OnFrame(quint64 generation, QImage picture, QSize frameSize, int frames) {
    if (generation != shared_->generation)
        return;
    preview_.picture = std::move(picture);
    if (preview_.frameSize.isEmpty())
        preview_.frameSize = frameSize;
    preview_.frames = frames;
    emit Changed();
}

void TOpenPreviewModel::OnCount(quint64 generation, int frames) {
    if (generation != shared_->generation)
        return;
    preview_.frames = frames;
    emit Changed();
}

void TOpenPreviewModel::OnFinished(quint64 generation, int frames, bool counted, QString error) {
    if (generation != shared_->generation)
        return;
    preview_.frames = frames;
    preview_.finished = true;
    preview_.counted = counted;
    preview_.failed = frames == 0;
    preview_.error = std::move(error);
    emit Changed();
}

void TOpenPreviewModel::OnDecodeEnded() {
    if (pending_ && shared_->running < kMaxDecodes)
        Start();
}
