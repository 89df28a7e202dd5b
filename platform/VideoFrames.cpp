#include "platform/VideoFrames.h"

#include "platform/Log.h"

#include <QFile>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace platform {

namespace {

// Set as the opaque pointer of every decoder context opened here. FFmpeg
// copies it into the contexts of its decoding threads, so the log callback
// can tell which decode a complaint belongs to.
struct DamageReports {
    static constexpr quint32 kTag = 0x64616D67; // 'damg'
    quint32 tag = kTag;
    std::atomic<int> count{0};
};

// Many decoders conceal damage (a broken slice, junk at the end of a
// picture) and only say so in the log; such a frame still comes out looking
// whole. Errors logged by one of our decoders are counted as damage.
void LogCallback(void* avcl, int level, const char* format, va_list args) {
    if (avcl && level <= AV_LOG_ERROR &&
        *static_cast<const AVClass**>(avcl) == avcodec_get_class()) {
        const auto* ctx = static_cast<const AVCodecContext*>(avcl);
        auto* reports = static_cast<DamageReports*>(ctx->opaque);
        if (reports && reports->tag == DamageReports::kTag)
            reports->count.fetch_add(1, std::memory_order_relaxed);
    }
    av_log_default_callback(avcl, level, format, args);
}

void QuietLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(LogCallback);
    });
}

// The largest single block FFmpeg may allocate. A header of a few bytes can
// make a demuxer or decoder ask for gigabytes while the file is opened,
// before any frame exists to be counted against the budget. Each load asks
// for a cap from its own budget, within bounds that any real picture of the
// formats read here stays under. The cap is process-wide and loads may run
// at once on several threads: it is the largest that a running load asked
// for, so one load's small budget never fails another's pictures, and it is
// FFmpeg's own default again when no load runs.
class AllocationCap {
  public:
    explicit AllocationCap(const FrameSink& sink)
        : bytes_(std::size_t(std::clamp(sink.Remaining() / 4, kFloor, kCeiling))) {
        std::lock_guard lock(mutex_);
        active_.insert(bytes_);
        Apply();
    }
    ~AllocationCap() {
        std::lock_guard lock(mutex_);
        active_.erase(active_.find(bytes_));
        Apply();
    }
    AllocationCap(const AllocationCap&) = delete;
    AllocationCap& operator=(const AllocationCap&) = delete;

  private:
    // 1 GB holds any plane of a picture the pixel limit lets through
    // (16384 x 16384 at four bytes a sample).
    static constexpr qint64 kFloor = qint64(256) << 20;
    static constexpr qint64 kCeiling = qint64(1) << 30;
    static constexpr std::size_t kFfmpegDefault = INT_MAX;

    static void Apply() { av_max_alloc(active_.empty() ? kFfmpegDefault : *active_.rbegin()); }

    const std::size_t bytes_;
    static inline std::mutex mutex_;
    static inline std::multiset<std::size_t> active_; // guarded by mutex_
};

QString AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromLocal8Bit(text);
}

struct FormatCloser {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecCloser {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The buffers that the frames of one decode are converted into, used again
// once nobody holds the frame made in them. Blocks the size of a frame are
// mapped on their own by the allocator (the program fixes its threshold), so
// a fresh buffer for every frame of a 720p video costs a mapping and the
// faults of 2.7 MB, each time. A streamed frame that its taker drops (a
// preview, a page file list) gives its buffer back for the next one; a frame
// that is kept costs fresh memory as before, and once the decode has ended a
// frame's buffer goes back to the system with the frame, so a finished job
// gives its memory back.
class FrameBuffers : public std::enable_shared_from_this<FrameBuffers> {
  public:
    // A buffer on loan to one frame: the cleanup information of its QImage.
    struct Lease {
        std::shared_ptr<FrameBuffers> owner;
        void* data;
        std::size_t bytes;
    };

    FrameBuffers() { free_.reserve(kKept); }
    ~FrameBuffers() {
        for (void* data : free_)
            av_free(data);
    }
    FrameBuffers(const FrameBuffers&) = delete;
    FrameBuffers& operator=(const FrameBuffers&) = delete;

    // A buffer of `bytes`, one given back when there is one; nullptr when
    // memory is short.
    Lease* Take(std::size_t bytes) {
        void* data = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (bytes != bytes_) {
                FreeKept();
                bytes_ = bytes;
            } else if (!free_.empty()) {
                data = free_.back();
                free_.pop_back();
            }
        }
        if (!data)
            data = av_malloc(bytes);
        if (!data)
            return nullptr;
        auto* lease = new (std::nothrow) Lease{shared_from_this(), data, bytes};
        if (!lease)
            av_free(data);
        return lease;
    }

    // The frame's QImage cleanup: runs on whichever thread drops its last
    // copy, during the decode or long after it.
    static void Release(void* info) {
        const std::unique_ptr<Lease> lease(static_cast<Lease*>(info));
        lease->owner->GiveBack(lease->data, lease->bytes);
    }

    // The decode has ended: nothing more is taken, and whatever comes back
    // later is freed.
    void Close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        FreeKept();
    }

  private:
    void GiveBack(void* data, std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_ && bytes == bytes_ && free_.size() < kKept) {
                free_.push_back(data);
                return;
            }
        }
        av_free(data);
    }

    void FreeKept() {
        for (void* data : free_)
            av_free(data);
        free_.clear();
    }

    // A taker holds one frame or two at a time; more buffers than these would
    // only hold memory.
    static constexpr std::size_t kKept = 4;
    std::mutex mutex_;
    std::vector<void*> free_; // guarded by mutex_
    std::size_t bytes_ = 0;   // guarded by mutex_
    bool closed_ = false;     // guarded by mutex_
};

bool IsFullRangeFormat(AVPixelFormat f) {
    return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
           f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}

// Decoded frames to RGB, with the conversion context kept while the frame
// geometry stays.
class Converter {
  public:
    ~Converter() {
        sws_freeContext(sws_);
        buffers_->Close();
    }

    QImage Convert(const AVFrame* frame) {
        const int w = frame->width;
        const int h = frame->height;
        const auto format = static_cast<AVPixelFormat>(frame->format);
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
        if (w <= 0 || h <= 0 || !desc)
            return {};
        const bool alpha = desc->flags & AV_PIX_FMT_FLAG_ALPHA;
        // RGB32 is Qt's ARGB32 word, which ToPage lays on white as it is.
        const AVPixelFormat target = alpha ? AV_PIX_FMT_RGB32 : AV_PIX_FMT_RGB24;
        const bool fullRange = frame->color_range == AVCOL_RANGE_JPEG || IsFullRangeFormat(format);
        if (!sws_ || w != w_ || h != h_ || format != format_ || target != target_ ||
            fullRange != fullRange_ || frame->colorspace != colorspace_) {
            sws_freeContext(sws_);
            // Same size in and out: swscale takes its direct converters, the
            // scaling method does not matter.
            sws_ = sws_getContext(w, h, format, w, h, target, SWS_POINT, nullptr, nullptr, nullptr);
            if (!sws_)
                return {};
            const int cs =
                frame->colorspace == AVCOL_SPC_UNSPECIFIED || frame->colorspace == AVCOL_SPC_RGB
                    ? SWS_CS_DEFAULT
                    : int(frame->colorspace);
            int *inv = nullptr, *table = nullptr;
            int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
            if (!(desc->flags & AV_PIX_FMT_FLAG_RGB) &&
                sws_getColorspaceDetails(sws_, &inv, &srcRange, &table, &dstRange, &brightness,
                                         &contrast, &saturation) >= 0)
                sws_setColorspaceDetails(sws_, sws_getCoefficients(cs), fullRange ? 1 : 0, table, 1,
                                         brightness, contrast, saturation);
            w_ = w;
            h_ = h;
            format_ = format;
            target_ = target;
            fullRange_ = fullRange;
            colorspace_ = frame->colorspace;
        }
        // Rows aligned for the vector code of swscale, with room behind the
        // last row for the converters that write whole blocks.
        const qsizetype stride = FFALIGN(qsizetype(w) * (alpha ? 4 : 3), 64);
        FrameBuffers::Lease* lease = buffers_->Take(std::size_t(stride) * h + 64);
        if (!lease)
            return {};
        QImage image(static_cast<uchar*>(lease->data), w, h, stride,
                     alpha ? QImage::Format_ARGB32 : QImage::Format_RGB888, FrameBuffers::Release,
                     lease);
        if (image.isNull()) {
            FrameBuffers::Release(lease);
            return {};
        }
        uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
        int dstStride[4] = {int(image.bytesPerLine()), 0, 0, 0};
        if (sws_scale(sws_, frame->data, frame->linesize, 0, h, dst, dstStride) != h)
            return {};
        return image;
    }

  private:
    const std::shared_ptr<FrameBuffers> buffers_ = std::make_shared<FrameBuffers>();
    SwsContext* sws_ = nullptr;
    int w_ = 0;
    int h_ = 0;
    AVPixelFormat format_ = AV_PIX_FMT_NONE;
    AVPixelFormat target_ = AV_PIX_FMT_NONE;
    bool fullRange_ = false;
    AVColorSpace colorspace_ = AVCOL_SPC_UNSPECIFIED;
};

struct DecodeState {
    Converter converter;
    DamageReports damage;
    int frames = 0;
    int errors = 0;
    bool stopped = false;

    bool Damaged() const { return errors > 0 || damage.count.load() > 0; }
};

// Takes every frame the decoder holds; false when the sink wants no more.
bool Drain(AVCodecContext* ctx, AVFrame* frame, DecodeState& state, FrameSink& sink) {
    for (;;) {
        const int r = avcodec_receive_frame(ctx, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return true;
        if (r < 0) {
            ++state.errors;
            return true;
        }
        // A frame from a cut-off or broken packet is partly made up; it is
        // not handed out as a page.
        if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) {
            av_frame_unref(frame);
            ++state.errors;
            continue;
        }
        QImage image = state.converter.Convert(frame);
        av_frame_unref(frame);
        if (image.isNull()) {
            ++state.errors;
            continue;
        }
        ++state.frames;
        if (!sink.Add(std::move(image))) {
            state.stopped = true;
            return false;
        }
    }
}

// Sends a packet (nullptr: end of stream) and takes what comes out.
bool Feed(AVCodecContext* ctx, const AVPacket* packet, AVFrame* frame, DecodeState& state,
          FrameSink& sink) {
    int r = avcodec_send_packet(ctx, packet);
    if (r == AVERROR(EAGAIN)) {
        // The decoder is full: empty it, then the packet fits.
        if (!Drain(ctx, frame, state, sink))
            return false;
        r = avcodec_send_packet(ctx, packet);
    }
    if (r < 0 && r != AVERROR_EOF)
        ++state.errors;
    return Drain(ctx, frame, state, sink);
}

CodecPtr OpenDecoder(const AVCodec* codec, const AVCodecParameters* parameters,
                     const FrameSink& sink, DecodeState& state, QString* error) {
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        *error = QStringLiteral("Out of memory.");
        return {};
    }
    if (parameters && avcodec_parameters_to_context(ctx.get(), parameters) < 0) {
        *error = QStringLiteral("The video's parameters are not usable.");
        return {};
    }
    ctx->max_pixels = std::min<qint64>(ctx->max_pixels, sink.MaxPixels());
    ctx->opaque = &state.damage;
    // Damage the decoder finds in a picture is reported as an error rather
    // than concealed in a frame that looks whole.
    ctx->err_recognition |= AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    ctx->thread_count = 0; // as many as the machine has
    ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (const int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0) {
        *error = QStringLiteral("The decoder cannot be opened: %1").arg(AvError(r));
        return {};
    }
    return ctx;
}

struct Announced {
    qint64 frames = 0;
    // From the container's own frame count, not worked out from a duration.
    bool counted = false;
};

Announced AnnouncedFrames(const AVFormatContext* fmt, const AVStream* st) {
    if (st->nb_frames > 0)
        return {st->nb_frames, true};
    double seconds = 0;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        seconds = double(st->duration) * av_q2d(st->time_base);
    else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        seconds = double(fmt->duration) / AV_TIME_BASE;
    double rate = av_q2d(st->avg_frame_rate);
    if (!(rate > 0))
        rate = av_q2d(st->r_frame_rate);
    if (!(seconds > 0) || !(rate > 0) || !std::isfinite(seconds * rate))
        return {};
    return {qint64(std::ceil(seconds * rate)), false};
}

// Whether fewer frames came out than the file announces. A count worked out
// from a duration is trusted only when the duration comes from the streams'
// time stamps (not guessed from the bit rate), and is allowed to be one off
// for the rounding.
bool FramesMissing(const AVFormatContext* fmt, const Announced& announced, int decoded) {
    if (announced.frames <= 0)
        return false;
    if (announced.counted)
        return decoded < announced.frames;
    if (fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        return false;
    return decoded + 1 < announced.frames;
}

quint64 Le64(const uchar* p) {
    quint64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Whether an ASF file (wmv) ends before the size its header gives. FFmpeg
// reads such a file to its end without a word, and the frames after the
// cut are lost unseen: ASF announces neither a frame count nor a duration
// that the demuxer checks. A broadcast file leaves its size open.
bool AsfCutShort(const QString& path) {
    static constexpr uchar kHeaderObject[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    static constexpr uchar kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    constexpr quint32 kBroadcast = 0x01;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 30)
        return false;
    const qint64 fileSize = file.size();
    const uchar* d = file.map(0, fileSize);
    if (d == nullptr || std::memcmp(d, kHeaderObject, 16) != 0)
        return false;
    const quint64 headerSize = Le64(d + 16);
    if (headerSize > quint64(fileSize))
        return true;
    // The header's objects: a GUID and a size each, the File Properties
    // object among them.
    for (quint64 at = 30; at + 24 <= headerSize;) {
        const quint64 size = Le64(d + at + 16);
        if (size < 24 || size > headerSize - at)
            return false; // damaged in a way the demuxer judges itself
        if (std::memcmp(d + at, kFileProperties, 16) == 0 && size >= 104) {
            const quint64 announced = Le64(d + at + 40);
            const quint32 flags = quint32(Le64(d + at + 88));
            return (flags & kBroadcast) == 0 && announced > quint64(fileSize);
        }
        at += size;
    }
    return false;
}

quint32 Be32(const uchar* p) {
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

// A JPEG 2000 code stream's picture size, from its SIZ segment (which
// follows the start-of-code-stream marker).
QSize CodeStreamSize(const uchar* d, qsizetype n) {
    if (n < 2 + 2 + 2 + 2 + 16 || d[0] != 0xFF || d[1] != 0x4F || d[2] != 0xFF || d[3] != 0x51)
        return {};
    const qint64 w = qint64(Be32(d + 8)) - Be32(d + 16);
    const qint64 h = qint64(Be32(d + 12)) - Be32(d + 20);
    return QSize(int(std::clamp<qint64>(w, 0, INT_MAX)), int(std::clamp<qint64>(h, 0, INT_MAX)));
}

// The size a still image's header announces, read before any decoder sees
// it; invalid when the header is too short or not of the kind. The decoders
// are held to the same bound (max_pixels) for what is not read here.
QSize AnnouncedStillSize(const QByteArray& data, StillCodec codec) {
    const auto* d = reinterpret_cast<const uchar*>(data.constData());
    const qsizetype n = data.size();
    const auto le16 = [&](int at) { return int(d[at] | d[at + 1] << 8); };
    switch (codec) {
    case StillCodec::Pcx: // window: xmin, ymin, xmax, ymax, inclusive
        if (n < 12 || d[0] != 0x0A)
            return {};
        return QSize(le16(8) - le16(4) + 1, le16(10) - le16(6) + 1);
    case StillCodec::Targa:
        if (n < 18)
            return {};
        return QSize(le16(12), le16(14));
    case StillCodec::Psd: // height, then width
        if (n < 26 || std::memcmp(d, "8BPS", 4) != 0)
            return {};
        return QSize(int(std::min<quint32>(Be32(d + 18), INT_MAX)),
                     int(std::min<quint32>(Be32(d + 14), INT_MAX)));
    case StillCodec::Jpeg2000: {
        if (const QSize size = CodeStreamSize(d, n); size.isValid())
            return size;
        // A JP2 file: boxes of a length and a type; the image header box
        // (height, then width) inside the header box, or the code stream.
        for (qsizetype at = 0; at + 8 <= n;) {
            qint64 length = Be32(d + at);
            const uchar* type = d + at + 4;
            if (std::memcmp(type, "jp2h", 4) == 0) {
                at += 8; // its boxes follow
                continue;
            }
            if (std::memcmp(type, "ihdr", 4) == 0 && at + 16 <= n)
                return QSize(int(std::min<quint32>(Be32(d + at + 12), INT_MAX)),
                             int(std::min<quint32>(Be32(d + at + 8), INT_MAX)));
            if (std::memcmp(type, "jp2c", 4) == 0)
                return CodeStreamSize(d + at + 8, n - at - 8);
            if (length == 0 || length < 8)
                return {};
            at += length;
        }
        return {};
    }
    }
    return {};
}

} // namespace

void DecodeVideoFile(const QString& path, FrameSink& sink) {
    LOG_METHOD();
    QuietLibrary();
    AVDictionary* options = nullptr;
    // Only plain files and containers that hold their own data: no playlists
    // or concatenations that would make FFmpeg open other files or the net.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", "avi,mpeg,mpegts,mpegvideo,asf,mov,mp4,matroska,webm",
                0);
    // Outlives every FFmpeg object of this load (declared before them).
    const AllocationCap cap(sink);
    AVFormatContext* raw = nullptr;
    const QByteArray file = QFile::encodeName(path);
    int r = avformat_open_input(&raw, file.constData(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) {
        sink.Abort(QStringLiteral("The video cannot be read: %1").arg(AvError(r)));
        return;
    }
    FormatPtr fmt(raw);
    // The frame sizes the container's header gives. A decoder refuses a
    // frame past the pixel limit while the stream parameters are found,
    // and the size it read is lost with it.
    std::vector<QSize> headerSizes;
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        headerSizes.emplace_back(fmt->streams[i]->codecpar->width,
                                 fmt->streams[i]->codecpar->height);
    // Finding the stream parameters decodes a first frame, with decoders of
    // FFmpeg's own that know nothing of the budget.
    std::vector<AVDictionary*> probeOptions(fmt->nb_streams, nullptr);
    const qint64 maxPixels = sink.MaxPixels(); // reads the system's memory figures
    for (AVDictionary*& o : probeOptions)
        av_dict_set_int(&o, "max_pixels", maxPixels, 0);
    r = avformat_find_stream_info(fmt.get(), probeOptions.empty() ? nullptr : probeOptions.data());
    for (AVDictionary*& o : probeOptions)
        av_dict_free(&o);
    if (r < 0) {
        sink.Abort(QStringLiteral("The video cannot be read: %1").arg(AvError(r)));
        return;
    }
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec) {
        sink.Abort(QStringLiteral("The file holds no video that can be decoded."));
        return;
    }
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (int(i) != index)
            fmt->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = fmt->streams[index];

    const QSize headerSize =
        size_t(index) < headerSizes.size() ? headerSizes[size_t(index)] : QSize();
    if (!sink.AdmitPageSize(headerSize.width(), headerSize.height()) ||
        !sink.AdmitPageSize(st->codecpar->width, st->codecpar->height))
        return;
    const Announced announced = AnnouncedFrames(fmt.get(), st);
    LOG_VALUE("frames announced", announced.frames);
    if (announced.frames > 0 && !sink.Admit(FrameSink::FrameBytes(
                                    st->codecpar->width, st->codecpar->height, announced.frames)))
        return;

    // Outlives the decoder, whose threads may still log while it closes.
    DecodeState state;
    QString error;
    CodecPtr ctx = OpenDecoder(codec, st->codecpar, sink, state, &error);
    if (!ctx) {
        sink.Abort(error);
        return;
    }
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) {
        sink.Abort(QStringLiteral("Out of memory."));
        return;
    }
    bool damaged = false;
    QString readError;
    for (;;) {
        r = av_read_frame(fmt.get(), packet.get());
        if (r == AVERROR_EOF)
            break;
        if (r < 0) {
            damaged = true;
            readError = AvError(r);
            break;
        }
        if (packet->stream_index != index) {
            av_packet_unref(packet.get());
            continue;
        }
        // A packet cut short by the end of the file would decode into a
        // partly made-up frame: it is left out.
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {
            damaged = true;
            av_packet_unref(packet.get());
            continue;
        }
        const bool more = Feed(ctx.get(), packet.get(), frame.get(), state, sink);
        av_packet_unref(packet.get());
        if (!more)
            break;
    }
    // The decoder holds frames back (reordering, threads); without this the
    // last ones would be lost.
    if (!state.stopped)
        Feed(ctx.get(), nullptr, frame.get(), state, sink);
    if (fmt->pb && fmt->pb->error < 0)
        damaged = true;
    if (std::strcmp(fmt->iformat->name, "asf") == 0 && AsfCutShort(path))
        damaged = true;
    LOG_VALUE("frames decoded", state.frames);
    // FFmpeg steps over a damaged chunk without a word: the frames that
    // came out are counted against the announced ones.
    if (!state.stopped && FramesMissing(fmt.get(), announced, state.frames))
        damaged = true;
    if (!state.stopped && (damaged || state.Damaged()))
        sink.Abort(QStringLiteral("The video is damaged or incomplete; %1 frames were read.%2")
                       .arg(state.frames)
                       .arg(readError.isEmpty() ? QString() : QLatin1Char(' ') + readError));
}

const qint64 kMaxStillImageBytes =
    qint64(std::numeric_limits<int>::max()) - AV_INPUT_BUFFER_PADDING_SIZE;

void DecodeStillImage(const QByteArray& data, StillCodec still, FrameSink& sink) {
    LOG_METHOD();
    QuietLibrary();
    AVCodecID id = AV_CODEC_ID_NONE;
    switch (still) {
    case StillCodec::Pcx:
        id = AV_CODEC_ID_PCX;
        break;
    case StillCodec::Psd:
        id = AV_CODEC_ID_PSD;
        break;
    case StillCodec::Jpeg2000:
        id = AV_CODEC_ID_JPEG2000;
        break;
    case StillCodec::Targa:
        id = AV_CODEC_ID_TARGA;
        break;
    }
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) {
        sink.Abort(QStringLiteral("No decoder for this image format."));
        return;
    }
    if (data.isEmpty()) {
        sink.Abort(QStringLiteral("The image is empty."));
        return;
    }
    // A packet's size is an int: a larger image would be cut to a smaller
    // packet and then copied in whole.
    if (data.size() > kMaxStillImageBytes) {
        sink.Abort(QStringLiteral("The image is larger than %1 MB, more than can be decoded.")
                       .arg(kMaxStillImageBytes >> 20));
        return;
    }
    if (const QSize size = AnnouncedStillSize(data, still);
        !sink.AdmitPageSize(size.width(), size.height()))
        return;
    const AllocationCap cap(sink);
    DecodeState state;
    QString error;
    CodecPtr ctx = OpenDecoder(codec, nullptr, sink, state, &error);
    if (!ctx) {
        sink.Abort(error);
        return;
    }
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame || av_new_packet(packet.get(), int(data.size())) < 0) {
        sink.Abort(QStringLiteral("Out of memory."));
        return;
    }
    std::memcpy(packet->data, data.constData(), std::size_t(data.size()));
    packet->flags |= AV_PKT_FLAG_KEY;
    if (Feed(ctx.get(), packet.get(), frame.get(), state, sink))
        Feed(ctx.get(), nullptr, frame.get(), state, sink);
    if (state.frames == 0 && !state.stopped)
        sink.Abort(QStringLiteral("The image cannot be decoded."));
    else if (state.Damaged() && !state.stopped)
        sink.Abort(QStringLiteral("The image is damaged."));
}

} // namespace platform
