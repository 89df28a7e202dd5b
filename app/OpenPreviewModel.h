#pragma once
// What the open dialog's preview shows for the file under the cursor, without
// a window: the file's first frame scaled to the preview's box, its frame
// size and its frame count; for a video with the video preview on, its
// frames one after another as they are decoded, at a steady pace.
//
// The file is decoded on a thread of its own by the program's frame loader
// (the risky formats in its child process, with its caps), so a huge or
// hostile file never holds up the window. Moving to another file makes the
// running decode stale: it stops at its next frame, its decoder child (if
// one is at work) is killed at once, and whatever it still reports is
// dropped; so the next file's preview starts at once, and of the decoder
// children only the current file's runs. A decode that cannot be stopped
// between its frames is not waited for: it reports to nobody. Only a few
// decodes run at once; a file chosen while they are all busy waits for one
// of them to end.
#include "platform/FrameLoader.h"

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

struct TOpenPreview {
    QString path;          // the file previewed; empty: nothing is
    QImage picture;        // the frame on show, no larger than the box
    QSize frameSize;       // the first frame's size in pixels; empty until known
    int frames = 0;        // frames decoded so far
    bool video = false;    // played frame by frame
    bool finished = false; // the decode has ended
    bool counted = false;  // finished, and `frames` is the file's whole count
    bool failed = false;   // the file gave no frame
    QString error;         // the loader's reason when it stopped early
};

class TOpenPreviewModel : public QObject {
    Q_OBJECT
  public:
    using Loader =
        std::function<platform::LoadResult(const QString&, const platform::LoadOptions&)>;

    // pictureBox: the room the preview draws in; pictures are scaled down
    // into it, keeping their proportions.
    explicit TOpenPreviewModel(QSize pictureBox, QObject* parent = nullptr);
    ~TOpenPreviewModel() override;

    // Whether a video plays in the preview; off, a video shows its first
    // frame alone, like a still picture whose count is not known.
    void SetVideoPreview(bool on) { videoPreview_ = on; }
    bool VideoPreview() const { return videoPreview_; }

    // How long each video frame stays on show.
    void SetFrameInterval(std::chrono::milliseconds interval) { frameInterval_ = interval; }

    // The decoder; platform::LoadFrames unless a test puts another.
    void SetLoader(Loader loader);

    // The file under the cursor; an empty path, a folder or a missing file
    // clears the preview. The same path again changes nothing.
    void Show(const QString& path);

    const TOpenPreview& Preview() const { return preview_; }

    // Decodes still running, the stale ones included.
    int RunningDecodes() const;

    // The most decodes that run at once.
    static constexpr int kMaxDecodes = 3;

    // Ends every preview decode of the program, for its end: their decoder
    // children are killed at once and their threads waited for, at most
    // `bound`. True when none runs any more. Called before the application
    // object goes; later previews decode as before.
    static bool EndAllDecodes(std::chrono::milliseconds bound);

    // Whether the loader reads the file as a video (by its extension).

  signals:
    // The preview changed: a new file, its first frame, the next video frame,
    // a new count, or the end of the decode.
    void Changed();

  private:
    struct Shared;

    void Start();
    void OnFrame(quint64 generation, QImage picture, QSize frameSize, int frames);
    void OnCount(quint64 generation, int frames);
    void OnFinished(quint64 generation, int frames, bool counted, QString error);
    void OnDecodeEnded();

    QSize box_;
    bool videoPreview_ = true;
    std::chrono::milliseconds frameInterval_{40};
    Loader loader_;
    TOpenPreview preview_;
    // The file waiting for a free decode.
    bool pending_ = false;
    std::shared_ptr<Shared> shared_;
};
