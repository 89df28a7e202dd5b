/*
 * Turns SIGTERM and SIGHUP into the Qt signal Received through a non-blocking pipe held in
 * file-scope state. The handler writes each signal's number as one byte, and a QSocketNotifier on
 * the read end calls ReadPipe from the event loop, which emits one Received per byte. The
 * constructor makes the pipe before installing the handlers, and the destructor restores the
 * default actions before closing the pipe.
 */
#include "platform/EndSignals.h"

#include "platform/Log.h"

#include <QSocketNotifier>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGHUP};

// Written by the handler, read by the watcher. Both ends never block: a
// signal that finds the pipe full is one of many already on their way.
int pipeEnds[2] = {-1, -1};

void OnEndSignal(int signalNumber) {
    // write may change errno, and the interrupted code must see its own value afterwards.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

} // namespace

TEndSignalWatcher::TEndSignalWatcher(QObject* parent) : QObject(parent) {
    // A read end already open means the pipe is in use, and the handlers write into that single
    // pipe.
    if (pipeEnds[0] >= 0) {
        LOG_ERROR("A second watcher of the end signals is not made");
        return;
    }
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG_ERROR("No pipe for the end signals: {}", std::strerror(errno));
        // Reset so that a later watcher can try again and the destructor skips the clean-up.
        pipeEnds[0] = pipeEnds[1] = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TEndSignalWatcher::ReadPipe);
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    // Calls that a signal interrupts go on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    watching_ = true;
    // Each signal gets its handler even after one fails; watching_ stays true only when every
    // sigaction succeeded.
    for (const int s : kEndSignals)
        watching_ = ::sigaction(s, &action, nullptr) == 0 && watching_;
}

TEndSignalWatcher::~TEndSignalWatcher() {
    if (pipeEnds[0] < 0)
        return;
    // The handlers go back to their default action first, so no handler writes into a pipe that is
    // being closed.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int s : kEndSignals)
        ::sigaction(s, &action, nullptr);
    notifier_.reset();
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

QString TEndSignalWatcher::Name(int signalNumber) {
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

void TEndSignalWatcher::ReadPipe() {
    unsigned char bytes[16];
    for (;;) {
        // The read end is non-blocking, so reading stops with -1 once the pipe is empty; one
        // activation drains every pending byte, sixteen at a time.
        const ssize_t n = ::read(pipeEnds[0], bytes, sizeof bytes);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i) {
            LOG_MESSAGE("Received {}", Name(bytes[i]).toStdString());
            emit Received(bytes[i]);
        }
    }
}
