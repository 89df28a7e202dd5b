#include "platform/SaneFrameReader.h"

#include "platform/PageLimits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {

int ChannelOf(SANE_Frame format) {
    switch (format) {
    case SANE_FRAME_RED:
        return 0;
    case SANE_FRAME_GREEN:
        return 1;
    case SANE_FRAME_BLUE:
        return 2;
    default:
        return -1;
    }
}

const char* FrameName(SANE_Frame format) {
    switch (format) {
    case SANE_FRAME_RED:
        return "red";
    case SANE_FRAME_GREEN:
        return "green";
    case SANE_FRAME_BLUE:
        return "blue";
    case SANE_FRAME_RGB:
        return "RGB";
    default:
        return "grey";
    }
}

// What a page may be, said after what it is.
QString PageRule() {
    return QStringLiteral(
               "; a page may have at most %1 megapixels and at most %2 rows and columns.")
        .arg(kMaxPagePixels / 1000000)
        .arg(kMaxPageSide);
}

inline bool Bit(const std::uint8_t* line, std::size_t index) {
    // The leftmost sample sits in the most significant bit.
    return (line[index >> 3] >> (7 - (index & 7))) & 1;
}

inline std::uint8_t Sample16(const std::uint8_t* line, std::size_t index) {
    // Sixteen-bit samples come in the host's byte order.
    std::uint16_t v;
    std::memcpy(&v, line + 2 * index, 2);
    return static_cast<std::uint8_t>(v >> 8);
}

} // namespace

bool SaneFrameReader::BeginFrame(const SANE_Parameters& p) {
    if (pageComplete_)
        TakePage();
    error_.clear();
    refused_ = false;
    const int channel = ChannelOf(p.format);
    if (p.format != SANE_FRAME_GRAY && p.format != SANE_FRAME_RGB && channel < 0) {
        error_ = QStringLiteral("unsupported frame format %1").arg(int(p.format));
        return false;
    }
    if (p.depth != 1 && p.depth != 8 && p.depth != 16) {
        error_ = QStringLiteral("unsupported depth %1").arg(p.depth);
        return false;
    }
    if (p.pixels_per_line <= 0 || p.lines < -1 || p.lines == 0) {
        error_ = QStringLiteral("unusable frame size %1 x %2").arg(p.pixels_per_line).arg(p.lines);
        return false;
    }
    // The size the device announces is checked before a byte is read: a
    // page larger than a page may be is refused as a file of that size is.
    if (p.lines < 0 && p.pixels_per_line > kMaxPageSide)
        return Refuse(QStringLiteral("is %1 pixels wide").arg(p.pixels_per_line) + PageRule());
    if (p.lines > 0 && !PageSizeAllowed(p.pixels_per_line, p.lines)) {
        const qint64 pixels = qint64(p.pixels_per_line) * p.lines;
        return Refuse(QStringLiteral("has %1 x %2 pixels (%3 megapixels)")
                          .arg(p.pixels_per_line)
                          .arg(p.lines)
                          .arg(QString::number(double(pixels) / 1e6, 'f', 1)) +
                      PageRule());
    }
    const std::size_t samples =
        std::size_t(p.pixels_per_line) * (p.format == SANE_FRAME_RGB ? 3 : 1);
    const std::size_t needed = (samples * std::size_t(p.depth) + 7) / 8;
    if (p.bytes_per_line <= 0 || std::size_t(p.bytes_per_line) < needed) {
        error_ = QStringLiteral("%1 bytes per line cannot hold %2 pixels")
                     .arg(p.bytes_per_line)
                     .arg(p.pixels_per_line);
        return false;
    }

    // A three-pass page not yet complete takes its next colour frame; each
    // colour comes once, and no grey or RGB frame comes between them.
    const bool continuesPage = width_ != 0 && channel_ >= 0;
    if (continuesPage) {
        if (channel < 0 ||
            std::find(channels_.begin(), channels_.end(), p.format) != channels_.end())
            return Refuse(FramesText(FrameName(p.format)));
        if (std::size_t(p.pixels_per_line) != width_) {
            error_ = QStringLiteral("colour frames of different widths");
            return false;
        }
    } else {
        // A grey or RGB frame, or the first colour frame, starts the page.
        rgb_.reset();
        ClosePageFile();
        capacityRows_ = 0;
        rows_ = 0;
        channels_.clear();
        width_ = std::size_t(p.pixels_per_line);
        // Rows without padding: the device's RGB lines are then one run of
        // bytes, copied in at once, and the page one block of pixel data
        // that is stored without a copy of its own.
        stride_ = width_ * 3;
    }
    params_ = p;
    channel_ = channel;
    if (channel >= 0)
        channels_.push_back(p.format);
    // Lines that are already the page's pixels need no line of their own.
    direct_ =
        p.format == SANE_FRAME_RGB && p.depth == 8 && std::size_t(p.bytes_per_line) == width_ * 3;
    // The announced height is only a hint; the page grows as lines come.
    if (!continuesPage && !(direct_ && OpenPageFile()) && p.lines > 0)
        Reserve(std::size_t(p.lines));
    // This runs on the scanner's thread, where an exception would end the
    // program: a line the memory cannot hold fails the scan instead.
    try {
        if (direct_)
            line_.clear();
        else
            line_.assign(std::size_t(p.bytes_per_line), 0);
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
    linePos_ = 0;
    frameRow_ = 0;
    inFrame_ = true;
    pageComplete_ = false;
    return true;
}

std::uint8_t* SaneFrameReader::DirectTarget(std::size_t& room) {
    room = 0;
    if (!inFrame_ || !direct_)
        return nullptr;
    const std::size_t bpl = std::size_t(params_.bytes_per_line);
    std::size_t last = std::numeric_limits<std::size_t>::max(); // rows the frame may have
    if (params_.lines > 0) {
        last = std::size_t(params_.lines);
        if (frameRow_ >= last)
            return nullptr; // more than announced: the announced height stands
    }
    if (!EnsureRows(frameRow_ + 1))
        return nullptr;
    room = bpl - linePos_;
    // Rows without padding between them take a copy of several at once.
    if (stride_ == bpl)
        room += (std::min(capacityRows_, last) - frameRow_ - 1) * stride_;
    return rgb_.get() + frameRow_ * stride_ + linePos_;
}

void SaneFrameReader::CommitDirect(std::size_t size) {
    const std::size_t bpl = std::size_t(params_.bytes_per_line);
    while (size > 0) {
        const std::size_t n = std::min(size, bpl - linePos_);
        linePos_ += n;
        size -= n;
        if (linePos_ == bpl) {
            linePos_ = 0;
            LineDone();
        }
    }
}

bool SaneFrameReader::Append(const std::uint8_t* data, std::size_t size) {
    if (!inFrame_)
        return false;
    if (pageFile_ >= 0)
        return AppendToPageFile(data, size);
    if (direct_) {
        while (size > 0) {
            std::size_t room = 0;
            std::uint8_t* at = DirectTarget(room);
            if (!at)
                return inFrame_; // beyond the announced height, or failed
            const std::size_t n = std::min(size, room);
            std::memcpy(at, data, n);
            CommitDirect(n);
            data += n;
            size -= n;
        }
        return true;
    }
    while (size > 0) {
        if (params_.lines > 0 && frameRow_ >= std::size_t(params_.lines))
            return true; // more than announced: the announced height stands
        const std::size_t n = std::min(size, line_.size() - linePos_);
        std::memcpy(line_.data() + linePos_, data, n);
        linePos_ += n;
        data += n;
        size -= n;
        if (linePos_ == line_.size()) {
            linePos_ = 0;
            if (!EnsureRows(frameRow_ + 1))
                return false;
            ConvertLine();
        }
    }
    return true;
}

SaneFrameReader::~SaneFrameReader() {
    ClosePageFile();
}

bool SaneFrameReader::OpenPageFile() {
    fileBytes_ = 0;
    pageName_.clear();
    if (nextName_) {
        std::string name = nextName_();
        pageFile_ = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (pageFile_ >= 0)
            pageName_ = std::move(name);
        return pageFile_ >= 0;
    }
    pageFile_ = memfd_create("tallowbrook-scanned-page", MFD_CLOEXEC);
    return pageFile_ >= 0;
}

void SaneFrameReader::ClosePageFile() {
    if (pageFile_ >= 0)
        ::close(pageFile_);
    // A page nobody took goes with its file.
    if (!pageName_.empty())
        ::shm_unlink(pageName_.c_str());
    pageName_.clear();
    pageFile_ = -1;
    fileBytes_ = 0;
}

bool SaneFrameReader::AppendToPageFile(const std::uint8_t* data, std::size_t size) {
    const std::size_t bpl = std::size_t(params_.bytes_per_line);
    const std::size_t limit =
        (params_.lines > 0 ? std::size_t(params_.lines) : MaxRows() + 1) * bpl;
    if (fileBytes_ + size > limit)
        size = limit - fileBytes_; // more than announced: the announced height stands
    while (size > 0) {
        const ssize_t n = ::write(pageFile_, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = QStringLiteral("the page cannot be kept: %1")
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
            inFrame_ = false;
            return false;
        }
        data += n;
        size -= std::size_t(n);
        fileBytes_ += std::size_t(n);
    }
    frameRow_ = fileBytes_ / bpl;
    rows_ = frameRow_;
    if (params_.lines < 0 && rows_ > MaxRows())
        return GrewTooLong();
    return true;
}

QImage SaneFrameReader::MapPageFile() {
    const std::size_t bytes = rows_ * stride_;
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, pageFile_, 0);
    if (memory == MAP_FAILED) {
        error_ = QStringLiteral("the page of %1 x %2 cannot be mapped: %3")
                     .arg(width_)
                     .arg(rows_)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    // The mapping holds the memory; the file may go.
    struct Mapping {
        void* memory;
        std::size_t bytes;
    };
    auto* mapping = new Mapping{memory, bytes};
    QImage image(
        static_cast<uchar*>(memory), int(width_), int(rows_), qsizetype(stride_),
        QImage::Format_RGB888,
        [](void* info) {
            auto* m = static_cast<Mapping*>(info);
            ::munmap(m->memory, m->bytes);
            delete m;
        },
        mapping);
    if (image.isNull()) {
        ::munmap(memory, bytes);
        delete mapping;
        error_ = QStringLiteral("the page of %1 x %2 cannot be made").arg(width_).arg(rows_);
    }
    return image;
}

bool SaneFrameReader::OutOfMemory() {
    error_ = QStringLiteral("out of memory for a page %1 pixels wide").arg(width_);
    inFrame_ = false;
    return false;
}

bool SaneFrameReader::Refuse(QString why) {
    error_ = std::move(why);
    refused_ = true;
    inFrame_ = false;
    return false;
}

std::size_t SaneFrameReader::MaxRows() const {
    return width_ == 0 ? 0
                       : std::min<std::size_t>(kMaxPageSide, std::size_t(kMaxPagePixels) / width_);
}

bool SaneFrameReader::GrewTooLong() {
    return Refuse(
        QStringLiteral("grew past %1 x %2 pixels without ending").arg(width_).arg(MaxRows()) +
        PageRule());
}

QString SaneFrameReader::FramesText(const char* next) const {
    QStringList names;
    for (SANE_Frame format : channels_)
        names << QLatin1String(FrameName(format));
    if (next)
        names << QLatin1String(next);
    return QStringLiteral(
               "came as the colour frames %1; a page needs red, green and blue once each. "
               "It was not added; scan it again.")
        .arg(names.join(QStringLiteral(", ")));
}

bool SaneFrameReader::Reserve(std::size_t rows) {
    if (rows <= capacityRows_)
        return true;
    void* grown = std::realloc(rgb_.get(), rows * stride_);
    if (!grown)
        return false;
    (void)rgb_.release();
    rgb_.reset(static_cast<std::uint8_t*>(grown));
    capacityRows_ = rows;
    return true;
}

bool SaneFrameReader::EnsureRows(std::size_t rows) {
    if (rows > MaxRows())
        return GrewTooLong();
    if (rows > capacityRows_) {
        // Height unknown or exceeded: grow by half, so that a long page is
        // moved only a few times.
        const std::size_t most = MaxRows();
        const std::size_t wanted =
            std::max({rows, capacityRows_ + capacityRows_ / 2, std::size_t(64)});
        if (!Reserve(std::min(wanted, most)) && !Reserve(rows))
            return OutOfMemory();
    }
    return true;
}

void SaneFrameReader::LineDone() {
    // The bytes that pad a row to its stride are no pixel, but the image
    // holds them.
    std::uint8_t* row = rgb_.get() + frameRow_ * stride_;
    std::memset(row + width_ * 3, 0, stride_ - width_ * 3);
    ++frameRow_;
    rows_ = std::max(rows_, frameRow_);
}

void SaneFrameReader::ConvertLine() {
    const std::uint8_t* in = line_.data();
    std::uint8_t* out = rgb_.get() + frameRow_ * stride_;
    const int depth = params_.depth;
    // A colour frame fills one channel; a row it starts has the others black.
    if (channel_ >= 0 && frameRow_ >= rows_)
        std::memset(out, 0, stride_);
    if (params_.format == SANE_FRAME_GRAY) {
        for (std::size_t x = 0; x < width_; ++x) {
            std::uint8_t v;
            if (depth == 1)
                v = Bit(in, x) ? 0 : 255; // line art: a set bit is black
            else if (depth == 8)
                v = in[x];
            else
                v = Sample16(in, x);
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v;
        }
    } else if (params_.format == SANE_FRAME_RGB) {
        const std::size_t samples = width_ * 3;
        if (depth == 8) {
            std::memcpy(out, in, samples);
        } else {
            for (std::size_t i = 0; i < samples; ++i)
                out[i] = depth == 1 ? (Bit(in, i) ? 255 : 0) : Sample16(in, i);
        }
    } else {
        for (std::size_t x = 0; x < width_; ++x) {
            std::uint8_t v;
            if (depth == 1)
                v = Bit(in, x) ? 255 : 0; // a colour channel: a set bit is full intensity
            else if (depth == 8)
                v = in[x];
            else
                v = Sample16(in, x);
            out[3 * x + std::size_t(channel_)] = v;
        }
    }
    LineDone();
}

bool SaneFrameReader::EndFrame() {
    if (!inFrame_)
        return error_.isEmpty();
    inFrame_ = false; // a partial last line is dropped
    // A page the device ended before the lines it announced is not whole:
    // what is missing would be stored as if the paper had ended there.
    if (params_.lines > 0 && frameRow_ < std::size_t(params_.lines))
        return Refuse(QStringLiteral("ended after %1 of the %2 lines the scanner announced. It was "
                                     "not added; scan it again.")
                          .arg(frameRow_)
                          .arg(params_.lines));
    if (params_.last_frame) {
        if (channel_ >= 0 && channels_.size() != 3)
            return Refuse(FramesText(nullptr));
        pageComplete_ = true;
    }
    return true;
}

QImage SaneFrameReader::TakePage() {
    QImage image;
    takenName_.clear();
    if (pageFile_ >= 0) {
        if (rows_ > 0 && width_ > 0)
            image = MapPageFile();
        if (!image.isNull()) {
            // Whole lines only: a partial last line is not the page's.
            // A page file that cannot be cut stays with the reader, which
            // unlinks it below; the page then goes another way.
            if (!pageName_.empty() && ::ftruncate(pageFile_, off_t(rows_ * stride_)) == 0) {
                takenName_ = std::move(pageName_);
                pageName_.clear();
            }
        }
        ClosePageFile();
    } else if (rows_ > 0 && width_ > 0) {
        // What was reserved beyond the last line goes back (a hand scanner's
        // page may end well short of it).
        if (capacityRows_ > rows_) {
            if (void* shrunk = std::realloc(rgb_.get(), rows_ * stride_)) {
                (void)rgb_.release();
                rgb_.reset(static_cast<std::uint8_t*>(shrunk));
                capacityRows_ = rows_;
            }
        }
        std::uint8_t* data = rgb_.get();
        image = QImage(
            data, int(width_), int(rows_), qsizetype(stride_), QImage::Format_RGB888,
            [](void* p) { std::free(p); }, data);
        if (!image.isNull())
            (void)rgb_.release(); // the image owns it now
        else
            error_ = QStringLiteral("the page of %1 x %2 cannot be made").arg(width_).arg(rows_);
    }
    rgb_.reset();
    capacityRows_ = 0;
    stride_ = 0;
    line_.clear();
    width_ = 0;
    rows_ = 0;
    frameRow_ = 0;
    linePos_ = 0;
    channel_ = -1;
    channels_.clear();
    direct_ = false;
    inFrame_ = false;
    pageComplete_ = false;
    return image;
}

QImage SaneFrameReader::Decode(const std::vector<Frame>& frames, QString* error) {
    SaneFrameReader reader;
    for (const Frame& frame : frames) {
        if (!reader.BeginFrame(frame.parameters) ||
            !reader.Append(frame.bytes.data(), frame.bytes.size()) || !reader.EndFrame()) {
            if (error)
                *error = reader.Error();
            return {};
        }
    }
    if (!reader.PageComplete()) {
        if (error)
            *error = QStringLiteral("the page has no last frame");
        return {};
    }
    QImage image = reader.TakePage();
    if (error)
        *error = reader.Error();
    return image;
}

} // namespace platform
