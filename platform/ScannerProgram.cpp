// The scanner program: the one process of Tallowbrook that loads SANE. The
// window's process starts it (IsolatedScannerSession), sends it requests on
// its standard input and reads the replies on its standard output; a page
// crosses in a shared-memory object. A back-end that hangs or crashes here
// costs one scan: the window kills this program and starts another.
//
// Two threads: the main one makes every SANE call, one request after the
// other; the reader takes the requests off the pipe and answers "Cancel" at
// once, so a scan stops while the main thread is inside the device. A
// "Cancel" for a scan that has not begun yet is kept by its request id: the
// scan then ends cancelled before it touches the device.
//
// The program ends when the window says "Quit" or closes the pipe: the main
// thread closes the device and ends SANE (sane_close, sane_exit), within a
// bound the reader keeps, as the main thread may be inside a device that
// never returns.
#include "platform/Log.h"
#include "platform/SaneDevice.h"
#include "platform/ScannerProtocol.h"
#include "platform/WriteAll.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace platform;
using namespace platform::scanner_protocol;
using Clock = std::chrono::steady_clock;

int gOut = -1; // the replies' pipe (standard output, moved aside)
std::mutex gOutMutex;

// How long the main thread has to close the device and end SANE once the
// window has said "Quit" or gone: less than the grace the window gives the
// program before it kills it.
constexpr auto kEndBound = std::chrono::milliseconds(1500);

// Whether a reply of that payload fits a frame the window reads.
bool Fits(const QByteArray& payload) {
    return kHeaderBytes - 4 + payload.size() <= kMaxFrameBytes;
}

void Reply(Kind kind, quint32 id, const QByteArray& payload = {}) {
    // A reply the window would refuse as too long would end this program:
    // it says so instead.
    const QByteArray bytes =
        Fits(payload) ? Encode({kind, id, payload})
                      : Encode({Kind::Failed, id,
                                Pack(FailedReply{QStringLiteral("reply %1").arg(int(kind)),
                                                 QStringLiteral("the answer of %1 MB is too large")
                                                     .arg(payload.size() >> 20)})});
    std::lock_guard lock(gOutMutex);
    // The window has gone: nothing is left to do.
    if (!WriteAll(gOut, bytes.constData(), std::size_t(bytes.size())))
        ::_exit(0);
}

// Requests for the main thread, in order.
struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Frame> frames;
    bool closed = false;
};

// The scan running now, for the reader's "Cancel", and the scans cancelled
// before they began.
struct Running {
    std::mutex mutex;
    quint32 id = 0;
    sane_device::ScanControl* control = nullptr;
    QString holdFolder; // the running scan's test hold, if any
    std::set<quint32> cancelled;
};

// For a test's hold: a file "cancelled-<id>" in its folder once the cancel
// of that scan has reached this program.
void MarkCancelled(const QString& folder, quint32 id) {
    if (folder.isEmpty())
        return;
    QFile marker(QDir(folder).filePath(QStringLiteral("cancelled-%1").arg(id)));
    marker.open(QIODevice::WriteOnly);
}

void ReadRequests(Queue& queue, Running& running) {
    FrameReader reader;
    char buffer[16384];
    bool quit = false;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reader.Feed(buffer, n);
        while (std::optional<Frame> frame = reader.Next()) {
            if (frame->kind == Kind::Cancel) {
                std::lock_guard lock(running.mutex);
                if (running.control && running.id == frame->id) {
                    running.control->CancelDevice();
                    MarkCancelled(running.holdFolder, frame->id);
                } else if (frame->id > running.id) {
                    // Still on its way to the device: the scan ends before
                    // it begins.
                    running.cancelled.insert(frame->id);
                }
                continue;
            }
            quit = quit || frame->kind == Kind::Quit;
            std::lock_guard lock(queue.mutex);
            queue.frames.push_back(std::move(*frame));
            queue.cv.notify_all();
        }
        if (reader.Broken()) {
            LOG_ERROR("scanner program: {}", reader.Error().toStdString());
            break;
        }
    }
    // The window has gone, asked this program to end or said nonsense. A
    // scan still running stops; the main thread then closes the device and
    // ends SANE, and ends the program. One stuck inside a device that never
    // returns must not keep it: the bound ends it regardless.
    {
        std::lock_guard lock(running.mutex);
        if (running.control)
            running.control->CancelDevice();
    }
    if (!quit) {
        std::lock_guard lock(queue.mutex);
        queue.frames.push_back(Frame{Kind::Quit, 0, {}});
        queue.cv.notify_all();
    }
    std::this_thread::sleep_for(kEndBound);
    LOG_ERROR("scanner program: the device was not closed within {} ms", kEndBound.count());
    ::_exit(0);
}

// A test's hold on a kind of call: waits until the folder's "release" file
// appears.
void Hold(const TestHold& hold, const char* call) {
    if (hold.kind.isEmpty() || hold.kind != QLatin1String(call))
        return;
    static int entered = 0;
    QFile marker(
        QDir(hold.folder).filePath(QStringLiteral("entered-%1-%2").arg(::getpid()).arg(++entered)));
    marker.open(QIODevice::WriteOnly);
    marker.close();
    const QString release = QDir(hold.folder).filePath(QStringLiteral("release"));
    while (!QFileInfo::exists(release))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A name for a page's shared-memory object, unique to this program.
std::string NextPageName() {
    static int serial = 0;
    return (PageNamePrefix(::getpid()) + QString::number(++serial)).toStdString();
}

// Puts the page into a shared-memory object for the window: rows without
// padding. Only for pages the frame reader did not read into one itself
// (grey, line art, three-pass colour), which it converted line by line
// anyway. Empty, with `error` saying why, when it cannot.
std::string SharePage(const QImage& page, int number, QString& error) {
    const std::string name = NextPageName();
    const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = QStringLiteral("the page cannot be kept: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    const std::size_t row = std::size_t(page.width()) * 3;
    const std::size_t size = row * std::size_t(page.height());
    // The memory is taken now: a mapping of a file that shared memory has no
    // room for would end this program by SIGBUS at the first row written
    // into it.
    const int reserved = ::posix_fallocate(fd, 0, off_t(size));
    void* memory = MAP_FAILED;
    if (reserved == 0)
        memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int why = reserved != 0 ? reserved : errno;
    ::close(fd);
    if (memory == MAP_FAILED) {
        ::shm_unlink(name.c_str());
        error = QStringLiteral("the page cannot be kept: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(why)));
        return {};
    }
    auto* out = static_cast<uchar*>(memory);
    for (int y = 0; y < page.height(); ++y)
        std::memcpy(out + std::size_t(y) * row, page.constScanLine(y), row);
    ::munmap(memory, size);
    LOG_MESSAGE("page {} copied to {}", number, name);
    return name;
}

class Program {
  public:
    Program(Queue& queue, Running& running) : queue_(queue), running_(running) {}

    void Run() {
        usable_ = sane_device::Init();
        for (;;) {
            Frame frame;
            {
                std::unique_lock lock(queue_.mutex);
                queue_.cv.wait(lock, [&] { return !queue_.frames.empty(); });
                frame = std::move(queue_.frames.front());
                queue_.frames.pop_front();
            }
            if (frame.kind == Kind::Quit)
                break;
            try {
                Serve(frame);
            } catch (const std::exception& e) {
                Reply(Kind::Failed, frame.id,
                      Pack(FailedReply{QStringLiteral("request %1").arg(int(frame.kind)),
                                       QString::fromLocal8Bit(e.what())}));
            }
        }
        device_.Close();
        if (usable_)
            sane_device::Exit();
    }

  private:
    void Refuse(const Frame& frame, const QString& text) {
        Reply(Kind::Failed, frame.id,
              Pack(FailedReply{QStringLiteral("request %1").arg(int(frame.kind)), text}));
    }

    SANE_Status Open(const QString& name) {
        if (!usable_)
            return SANE_STATUS_INVAL;
        return device_.Open(name);
    }

    void Serve(const Frame& frame) {
        switch (frame.kind) {
        case Kind::ListSources: {
            DeviceRequest r;
            if (!Unpack(frame.payload, r))
                return Refuse(frame, QStringLiteral("a damaged request"));
            Hold(r.hold, "list");
            Reply(Kind::Sources, frame.id,
                  Pack(usable_ ? sane_device::ListDevices() : std::vector<ScannerSource>{}));
            return;
        }
        case Kind::OpenDevice:
        case Kind::ResetDevice: {
            DeviceRequest r;
            if (!Unpack(frame.payload, r))
                return Refuse(frame, QStringLiteral("a damaged request"));
            // A fresh handle starts from the back-end's defaults.
            if (frame.kind == Kind::ResetDevice)
                device_.Close();
            // A name not from the device list opens only where the device
            // list would have it.
            if (frame.kind == Kind::OpenDevice && !sane_device::BackendConfigured(r.device)) {
                Reply(Kind::Opened, frame.id,
                      Pack(OpenedReply{false, QStringLiteral("no such back-end configured")}));
                return;
            }
            const SANE_Status s = Open(r.device);
            Reply(Kind::Opened, frame.id,
                  Pack(OpenedReply{s == SANE_STATUS_GOOD, sane_device::StatusText(s)}));
            return;
        }
        case Kind::ReadAbilities: {
            DeviceRequest r;
            if (!Unpack(frame.payload, r))
                return Refuse(frame, QStringLiteral("a damaged request"));
            Hold(r.hold, "open");
            AbilitiesReply a;
            if (const SANE_Status s = Open(r.device); s != SANE_STATUS_GOOD) {
                a.error = sane_device::StatusText(s);
            } else {
                const sane_device::AbilityRead read =
                    sane_device::ReadAbilities(device_.Handle(), r.deviceType);
                a = {true, read.duplexSupported, read.feederEnabled, {}};
            }
            Reply(Kind::Abilities, frame.id, Pack(a));
            return;
        }
        case Kind::ReadOptions: {
            DeviceRequest r;
            if (!Unpack(frame.payload, r))
                return Refuse(frame, QStringLiteral("a damaged request"));
            std::vector<ScannerOption> options;
            if (Open(r.device) == SANE_STATUS_GOOD)
                options = sane_device::ReadAll(device_.Handle());
            const QByteArray payload = Pack(options);
            if (!Fits(payload))
                return Refuse(frame, QStringLiteral("the device's option list is too large (%1 MB; "
                                                    "an answer may have at most %2 MB)")
                                         .arg((payload.size() + (1 << 20) - 1) >> 20)
                                         .arg(kMaxFrameBytes >> 20));
            Reply(Kind::Options, frame.id, payload);
            return;
        }
        case Kind::WriteOption: {
            WriteOptionRequest r;
            if (!Unpack(frame.payload, r))
                return Refuse(frame, QStringLiteral("a damaged request"));
            OptionWriteResult result;
            if (const SANE_Status s = Open(r.device); s != SANE_STATUS_GOOD)
                result.error = sane_device::StatusText(s);
            else
                result = sane_device::Write(device_.Handle(), r.option, r.value);
            Reply(Kind::OptionWritten, frame.id, Pack(result));
            return;
        }
        case Kind::ApplyParameters: {
            ApplyRequest r;
            if (!Unpack(frame.payload, r))
                return Refuse(frame, QStringLiteral("a damaged request"));
            const SANE_Status s = Open(r.device);
            if (s == SANE_STATUS_GOOD)
                sane_device::Apply(device_.Handle(), r.parameters);
            Reply(Kind::Opened, frame.id,
                  Pack(OpenedReply{s == SANE_STATUS_GOOD, sane_device::StatusText(s)}));
            return;
        }
        case Kind::Scan: {
            ScanRequest r;
            if (!Unpack(frame.payload, r))
                return Refuse(frame, QStringLiteral("a damaged request"));
            Scan(frame.id, r);
            return;
        }
        default:
            return Refuse(frame, QStringLiteral("not a request"));
        }
    }

    void Scan(quint32 id, const ScanRequest& r) {
        ScanEndedReply ended;
        sane_device::ScanControl control;
        {
            std::lock_guard lock(running_.mutex);
            running_.id = id;
            running_.control = &control;
            running_.holdFolder = r.hold.folder;
            // Its "Cancel" may have come before it: then it ends at once.
            if (running_.cancelled.count(id) > 0)
                control.cancel = true;
            // The cancels of earlier requests are of no further use.
            running_.cancelled.erase(running_.cancelled.begin(),
                                     running_.cancelled.upper_bound(id));
        }
        const auto end = [&] {
            {
                std::lock_guard lock(running_.mutex);
                running_.control = nullptr;
                running_.holdFolder.clear();
            }
            Reply(Kind::ScanEnded, id, Pack(ended));
        };
        // A scan cancelled while its device was still being opened or set
        // up goes no further.
        const auto cancelled = [&] {
            if (!control.cancel)
                return false;
            ended.error = sane_device::StatusText(SANE_STATUS_CANCELLED);
            end();
            return true;
        };
        Hold(r.hold, "open");
        if (cancelled())
            return;
        const SANE_Status s = Open(r.device);
        if (s != SANE_STATUS_GOOD) {
            ended.error = sane_device::StatusText(s);
            end();
            return;
        }
        SANE_Handle h = device_.Handle();
        if (!r.applied)
            sane_device::Apply(h, r.parameters);
        if (cancelled())
            return;
        const sane_device::AbilityRead read = sane_device::ReadAbilities(h, r.deviceType);
        ended.abilities = {true, read.duplexSupported, read.feederEnabled, {}};
        if (cancelled())
            return;

        // The window hears of the scan at most this often while its bytes
        // come, and only then.
        auto lastAlive = Clock::now() - std::chrono::seconds(1);
        sane_device::AcquireCalls calls;
        calls.hook = [&](const char* call) { Hold(r.hold, call); };
        calls.progress = [&](std::uint64_t bytes) {
            const auto now = Clock::now();
            if (now - lastAlive >= std::chrono::milliseconds(50)) {
                lastAlive = now;
                Reply(Kind::Alive, id, Pack(ProgressReply{qint64(bytes)}));
            }
        };
        int number = 0;
        calls.pageName = NextPageName;
        calls.deliver = [&](QImage page, const std::string& shared) {
            ++number;
            QString error;
            const std::string name = shared.empty() ? SharePage(page, number, error) : shared;
            if (name.empty())
                throw std::runtime_error(error.toStdString());
            Reply(
                Kind::Page, id,
                Pack(PageReply{QString::fromStdString(name), page.width(), page.height(), number}));
        };
        try {
            // The feeder in use, however it was chosen: read on until it is
            // empty.
            const sane_device::AcquireOutcome outcome =
                sane_device::Acquire(h, read.feederEnabled, control, calls);
            ended.success = outcome.success;
            ended.error = outcome.error;
            ended.refusal = outcome.refusal;
        } catch (const std::exception& e) {
            control.SetHandle(nullptr);
            sane_cancel(h);
            ended.success = false;
            ended.error = QString::fromLocal8Bit(e.what());
        }
        end();
    }

    Queue& queue_;
    Running& running_;
    sane_device::Device device_;
    bool usable_ = false;
};

} // namespace

int main() {
    // Whatever else the window's process had open (network connections to
    // the archive among them) is not this program's to keep alive.
    ::close_range(3, ~0U, 0);
    // The replies go on the pipe that is standard output; whatever a
    // back-end or the log prints goes to standard error instead.
    gOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    std::signal(SIGPIPE, SIG_IGN);
    if (gOut < 0)
        return 2;
    static Queue queue;
    static Running running;
    std::thread(ReadRequests, std::ref(queue), std::ref(running)).detach();
    Program(queue, running).Run();
    // The reader may still be in its read: end without joining it.
    ::_exit(0);
}
