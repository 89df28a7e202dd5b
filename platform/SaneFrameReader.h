#pragma once
// Turns the byte stream of one scanned page into an RGB image. The page comes
// as one frame (grey or RGB) or as three single-colour frames, each with the
// parameters the device reported after its sane_start. Separate from the
// device so that any stream, also a synthetic one, can be fed to it.
#include <QImage>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sane/sane.h>
#include <string>
#include <vector>

namespace platform {

class SaneFrameReader {
  public:
    SaneFrameReader() = default;
    SaneFrameReader(const SaneFrameReader&) = delete;
    SaneFrameReader& operator=(const SaneFrameReader&) = delete;
    ~SaneFrameReader();

    // Starts the next frame of the page; false (see Error()) when its format
    // cannot be read, it does not fit the frames before it, or the page it
    // announces is larger than a page may be (PageLimits.h).
    bool BeginFrame(const SANE_Parameters& parameters);
    // Bytes of the current frame, in any portions. False once a page of
    // unknown height grew past what a page may be, or its memory ran out.
    bool Append(const std::uint8_t* data, std::size_t size);
    // The frame's data is complete (end of file from the device). False when
    // the page did not arrive whole: a frame with fewer lines than it
    // announced, or a three-pass page without each of its colours once.
    bool EndFrame();

    // The last frame of the page has ended.
    bool PageComplete() const { return pageComplete_; }
    // The frame has every line it announced: whatever more the device sends
    // of it is dropped, and is no part of the page.
    bool FrameFull() const {
        return inFrame_ && params_.lines > 0 && frameRow_ >= std::size_t(params_.lines);
    }
    // The page as Format_RGB888, made only of whole lines; null when no line
    // arrived. Resets the reader for the next page.
    QImage TakePage();

    QString Error() const { return error_; }
    // Whether the last error refuses the page itself (not whole, or larger
    // than a page may be) rather than a stream that cannot be read; Error()
    // then tells the operator why, as the end of a sentence about the page
    // ("ended after 10 of the 64 lines ...").
    bool Refused() const { return refused_; }

    // Pages whose lines are their pixels are written into a shared-memory
    // object (shm_open) of the name this gives, which stays when the page is
    // taken, so that another process can map the page without a copy.
    // Without it they stay in this process's memory alone.
    void SetSharedPageNames(std::function<std::string()> next) { nextName_ = std::move(next); }
    // The shared-memory object the page last taken lies in (rows of width * 3
    // bytes, no padding); empty when it lies in this process's memory alone.
    const std::string& TakenPageName() const { return takenName_; }

    // Convenience for whole streams: one (parameters, bytes) pair per frame.
    struct Frame {
        SANE_Parameters parameters;
        std::vector<std::uint8_t> bytes;
    };
    static QImage Decode(const std::vector<Frame>& frames, QString* error = nullptr);

  private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };

    // Where the next bytes of a frame whose lines are already the page's
    // pixels (8-bit RGB) go in the page, and how many fit there; nullptr for
    // other frames, or when the page takes no more.
    std::uint8_t* DirectTarget(std::size_t& room);
    void CommitDirect(std::size_t size);
    bool OpenPageFile();
    void ClosePageFile();
    bool AppendToPageFile(const std::uint8_t* data, std::size_t size);
    QImage MapPageFile();
    void ConvertLine();
    void LineDone();
    bool EnsureRows(std::size_t rows);
    bool Reserve(std::size_t rows);
    bool OutOfMemory();
    bool Refuse(QString why);
    // The most rows a page of this width may have.
    std::size_t MaxRows() const;
    bool GrewTooLong();
    // The colour frames of the page so far and the one that came next, if
    // any, as the operator is told of a page refused for them.
    QString FramesText(const char* next) const;

    SANE_Parameters params_{};
    bool inFrame_ = false;
    bool pageComplete_ = false;
    int channel_ = -1;                 // 0..2 for a single-colour frame, -1 for grey or RGB
    std::vector<SANE_Frame> channels_; // the colour frames of the page so far, in order
    std::size_t width_ = 0;
    std::vector<std::uint8_t> line_; // bytes_per_line
    std::size_t linePos_ = 0;
    bool direct_ = false;      // the frame's lines go straight into the page
    std::size_t frameRow_ = 0; // lines of the current frame so far
    std::size_t rows_ = 0;     // lines of the page so far (longest frame)
    // The page, laid out as QImage lays out RGB888 rows, so that it becomes
    // the page's image without a copy.
    std::unique_ptr<std::uint8_t, Free> rgb_;
    std::size_t stride_ = 0;
    std::size_t capacityRows_ = 0;
    // A page whose lines are its pixels is kept in a memory file instead:
    // written like a file, its memory needs no clearing by the kernel first
    // (about a fifth of the time of reading such a page), and mapped as the
    // page's image at its end.
    int pageFile_ = -1;
    std::size_t fileBytes_ = 0;
    std::function<std::string()> nextName_;
    std::string pageName_;  // the page file's shared-memory name, if it has one
    std::string takenName_; // that of the page last taken
    QString error_;
    bool refused_ = false;
};

} // namespace platform
