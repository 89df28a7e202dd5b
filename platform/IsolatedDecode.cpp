#include "platform/IsolatedDecode.h"
#include "platform/WriteAll.h"

#include "platform/Log.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// The stop of the innermost ScopedDecodeStop of this thread.
thread_local std::function<bool()> tStop;

// How often a child's stop is asked for while it works.
constexpr int kStopCheckMs = 10;

[[noreturn]] void RunChild(const std::function<bool(std::string&)>& work, int fd,
                           qint64 memoryLimitBytes, pid_t parent, int timeoutMs) {
    // The child dies with the thread that waits for it: a decoder looping
    // on a hostile file must not outlive a loading process that was killed
    // or crashed. A parent gone before this line leaves it to the check.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(4);
    // And it carries a CPU-time bound of its own: all the time its threads
    // could use up in the wall-clock bound, then SIGXCPU, then SIGKILL.
    const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const rlim_t cpuSeconds = rlim_t(timeoutMs / 1000 + 1) * rlim_t(cpus);
    const rlimit cpu{cpuSeconds, cpuSeconds + 2};
    setrlimit(RLIMIT_CPU, &cpu);
    // A crash, or a SIGTERM or SIGHUP, ends the child plainly: whatever
    // handlers the program has (crash reports, a sanitizer's, the end
    // signals' pipe, which the child shares) are meant for the program.
    for (const int sig :
         {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGXCPU, SIGTERM, SIGHUP})
        std::signal(sig, SIG_DFL);
    if (kChildMemoryIsLimited && memoryLimitBytes > 0) {
        const rlimit limit{rlim_t(memoryLimitBytes), rlim_t(memoryLimitBytes)};
        setrlimit(RLIMIT_AS, &limit);
    }
    std::string out;
    bool ok = false;
    try {
        ok = work(out);
    } catch (const std::bad_alloc&) {
        ok = false;
        out = kNeedsMoreMemory;
    } catch (...) {
        ok = false;
        out = "the decoder failed";
    }
    // One status byte, then the output or the reason.
    const char status = ok ? 1 : 0;
    const bool written = WriteAll(fd, &status, 1) && WriteAll(fd, out.data(), out.size());
    ::_exit(written ? 0 : 3);
}

// Address space this process has mapped now (VmSize), in bytes; 0 when
// unknown.
qint64 MappedBytes() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[8192];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    const char* line = std::strstr(text, "VmSize:");
    return line ? std::strtoll(line + 7, nullptr, 10) * 1024 : 0;
}

} // namespace

ScopedDecodeStop::ScopedDecodeStop(std::function<bool()> stop) : outer_(std::move(tStop)) {
    tStop = std::move(stop);
}

ScopedDecodeStop::~ScopedDecodeStop() {
    tStop = std::move(outer_);
}

IsolatedResult RunIsolated(const std::function<bool(std::string& out)>& work,
                           qint64 extraMemoryBytes, qint64 maxOutputBytes, int timeoutMs) {
    IsolatedResult result;
    const pid_t parent = ::getpid();
    const qint64 mapped = MappedBytes();
    const qint64 memoryLimitBytes = mapped > 0 ? mapped + extraMemoryBytes : 0;
    int fds[2];
    pid_t pid = -1;
    {
        // A decoder child forked on another thread while this pipe's write
        // end is open here would hold that end too: the end of this child's
        // output would wait for the other child's end, a hang's included.
        static std::mutex forking;
        const std::lock_guard lock(forking);
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            result.error = QStringLiteral("No pipe for the decoder: %1").arg(strerror(errno));
            return result;
        }
        pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            result.error = QStringLiteral("The decoder cannot be started: %1").arg(strerror(errno));
            return result;
        }
        if (pid == 0) {
            ::close(fds[0]);
            RunChild(work, fds[1], memoryLimitBytes, parent, timeoutMs);
        }
        ::close(fds[1]);
    }

    QByteArray received;
    bool tooMuch = false;
    bool timedOut = false;
    bool stopped = false;
    QElapsedTimer timer;
    timer.start();
    char buffer[1 << 16];
    for (;;) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        if (tStop && tStop()) {
            stopped = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, tStop ? int(std::min<qint64>(left, kStopCheckMs)) : int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0 && tStop)
            continue; // the bound and the stop are asked again above
        if (r <= 0) {
            timedOut = r == 0;
            break;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break; // the child closed its end
        if (n < 0)
            break;
        if (received.size() + n > maxOutputBytes + 1) {
            tooMuch = true;
            break;
        }
        received.append(buffer, n);
    }
    ::close(fds[0]);
    // Any way out of the loop but the end of the child's output leaves a
    // child that may still be running, and so does a library in the child
    // that closed the pipe by itself: the wait below must not depend on it.
    // A child that ended its output by exiting already has its exit status,
    // which a kill arriving during its exit does not change.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    if (stopped) {
        result.error = QString::fromLatin1(kDecodeStopped);
    } else if (timedOut) {
        result.error =
            QStringLiteral("The decoder did not finish within %1 s.").arg(timeoutMs / 1000);
    } else if (tooMuch) {
        result.error = QStringLiteral("The decoder produced more than the picture can hold.");
    } else if (WIFSIGNALED(status)) {
        LOG_MESSAGE("decoder child ended by signal {}", WTERMSIG(status));
        result.error =
            QStringLiteral("The file made the decoder fail (signal %1).").arg(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || received.isEmpty()) {
        result.error = QStringLiteral("The decoder failed, out of memory or on damaged data.");
    } else if (received[0] != 1) {
        result.error = QString::fromUtf8(received.mid(1));
        if (result.error.isEmpty())
            result.error = QStringLiteral("The file cannot be decoded.");
    } else {
        result.ok = true;
        received.remove(0, 1);
        result.output = std::move(received);
    }
    return result;
}

void AppendRgbHeader(std::string& out, qint32 width, qint32 height) {
    out.append(reinterpret_cast<const char*>(&width), 4);
    out.append(reinterpret_cast<const char*>(&height), 4);
}

void AddPackedRgb(const QByteArray& packed, FrameSink& sink) {
    qint32 width = 0, height = 0;
    if (packed.size() >= 8) {
        std::memcpy(&width, packed.constData(), 4);
        std::memcpy(&height, packed.constData() + 4, 4);
    }
    const qint64 row = qint64(width) * 3;
    if (width <= 0 || height <= 0 || packed.size() != 8 + row * height) {
        sink.Abort(QStringLiteral("The decoder handed back a damaged picture."));
        return;
    }
    if (!sink.Admit(FrameSink::FrameBytes(width, height)))
        return;
    QImage page(width, height, QImage::Format_RGB888);
    if (page.isNull()) {
        sink.Abort(QStringLiteral("Out of memory."));
        return;
    }
    for (int y = 0; y < height; ++y)
        std::memcpy(page.scanLine(y), packed.constData() + 8 + row * y, std::size_t(row));
    sink.Add(std::move(page));
}

void DecodePictureIsolated(const std::function<bool(qint64 maxPixels, std::string& out)>& decode,
                           FrameSink& sink) {
    const qint64 maxPixels = sink.MaxPixels();
    const IsolatedResult decoded = RunIsolated(
        [&](std::string& out) { return decode(maxPixels, out); },
        maxPixels * 16 + (qint64(256) << 20), 8 + maxPixels * 3, kIsolatedDecodeTimeoutMs);
    if (!decoded.ok) {
        sink.Abort(decoded.error);
        return;
    }
    AddPackedRgb(decoded.output, sink);
}

} // namespace platform
