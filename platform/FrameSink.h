#pragma once
// Where the readers of FrameLoader put their frames: collected within a
// memory budget, or streamed to the caller.
#include "platform/FrameLoader.h"

namespace platform {

class FrameSink {
  public:
    FrameSink(const LoadOptions& options, LoadResult& result);

    // Takes a frame (converted to RGB888 when it is not); false when loading
    // should stop: the budget is spent (result aborted) or the caller said so.
    bool Add(QImage frame);

    // Checks a reader's estimate of what the whole file needs before it
    // decodes; false (result aborted) when it does not fit and the caller
    // does not want the part that fits.
    bool Admit(qint64 bytesNeeded);

    // Checks a picture's size, as its header announces it, against
    // kMaxPagePixels before it is decoded; false (result aborted, with the
    // size) when it has more pixels.
    bool AdmitPageSize(qint64 width, qint64 height);

    // Budget left, in bytes; unlimited when streaming.
    qint64 Remaining() const;

    // The loader's pixel limit: the most pixels a decoder may allocate one
    // picture for, or a vector picture may be rendered at. A header of a few
    // bytes can announce a picture of hundreds of megabytes; one larger than
    // a page may be (kMaxPagePixels), or whose RGB page could not be kept
    // anyway, is refused before anything is allocated. The floor leaves room for the decoders'
    // padded work buffers, which small pictures exceed many times.
    qint64 MaxPixels() const;
    bool Streaming() const { return bool(options_.onFrame); }
    bool Stopped() const { return stopped_; }
    // Frames taken so far (collected or streamed).
    int Added() const { return added_; }

    // Marks the load as failed (first reason wins), keeping the frames so far.
    void Abort(const QString& error);

    // Bytes `frames` RGB888 frames of that size take, each with its
    // bookkeeping (kFrameOverheadBytes); sizes read from a file can be absurd,
    // so the sum stops at the largest qint64 instead of wrapping round to a
    // small or negative figure that would pass Admit.
    static qint64 FrameBytes(int width, int height, qint64 frames = 1);

    // What a collected frame costs beyond its pixels: the image's own data
    // block, the allocator's headers and its place in the list. A file of a
    // million tiny frames costs this a million times.
    static constexpr qint64 kFrameOverheadBytes = 256;

  private:
    const LoadOptions& options_;
    LoadResult& result_;
    qint64 limit_;
    qint64 used_ = 0;
    int added_ = 0;
    bool stopped_ = false;
};

// A frame as RGB888, transparent parts laid on white.
QImage ToPage(QImage frame);

} // namespace platform
