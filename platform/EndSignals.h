#pragma once
// SIGTERM and SIGHUP (a system shut-down, a desktop logout, a closed
// terminal) as a Qt signal on the thread that made the watcher. The handler
// only writes the signal's number into a pipe, which is all a handler may
// safely do; the watcher reads it back through the event loop.
#include <QObject>

#include <memory>

class QSocketNotifier;

class TEndSignalWatcher : public QObject {
    Q_OBJECT

  public:
    // One watcher per process: it installs the handlers, and its end
    // restores their default action.
    explicit TEndSignalWatcher(QObject* parent = nullptr);
    ~TEndSignalWatcher() override;
    TEndSignalWatcher(const TEndSignalWatcher&) = delete;
    TEndSignalWatcher& operator=(const TEndSignalWatcher&) = delete;

    // False when the pipe or the handlers could not be set up; the signals
    // then keep their default action and end the process at once.
    bool Watching() const { return watching_; }

    // "SIGTERM", "SIGHUP", or the number.
    static QString Name(int signalNumber);

  signals:
    // Once per signal received, in order.
    void Received(int signalNumber);

  private:
    void ReadPipe();

    std::unique_ptr<QSocketNotifier> notifier_;
    bool watching_ = false;
};
