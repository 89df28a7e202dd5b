#include "platform/IsolatedScannerSession.h"

#include "platform/Log.h"
#include "platform/PageLimits.h"
#include "platform/ScannerOptionsDialog.h"
#include "platform/ScannerSourceDialog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TALLOWBROOK_SCANNER_PROGRAM
#define TALLOWBROOK_SCANNER_PROGRAM ""
#endif

namespace platform {

namespace proto = scanner_protocol;

namespace {

// What SANE says of a cancelled scan, as the scan ends when the device obeys.
const QString kCancelledText = QStringLiteral("Operation was canceled");

// The pages a scanner program of that id left in shared memory.
void SweepPages(qint64 pid) {
    if (pid <= 0)
        return;
    const QString prefix = proto::PageNamePrefix(pid).mid(1);
    const QDir shm(QStringLiteral("/dev/shm"));
    for (const QString& name : shm.entryList({prefix + QLatin1Char('*')}, QDir::Files)) {
        const QByteArray path = (QLatin1Char('/') + name).toLatin1();
        ::shm_unlink(path.constData());
    }
}

// Whether the process of that id is a scanner program of this user's.
bool IsOurScannerProgram(qint64 pid) {
    const QByteArray proc = "/proc/" + QByteArray::number(pid);
    struct stat st {};
    if (::stat(proc.constData(), &st) != 0 || st.st_uid != ::geteuid())
        return false;
    char target[PATH_MAX];
    const ssize_t n = ::readlink((proc + "/exe").constData(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    // A program rebuilt while it runs reads "... (deleted)".
    const QString exe = QFileInfo(QString::fromLocal8Bit(target, int(n))).fileName();
    return exe == QLatin1String("tallowbrook-scanner") ||
           exe.startsWith(QLatin1String("tallowbrook-scanner "));
}

// The pages that scanner programs now gone left in shared memory: a window
// killed in the middle of a large scan leaves hundreds of megabytes there,
// which nothing else would ever take. A page is stale when its program no
// longer runs, or when the page is this user's and the process of its
// program's id is no scanner program of this user's (the id was taken
// again).
void SweepStalePages() {
    const QDir shm(QStringLiteral("/dev/shm"));
    const QString stem = proto::PageNamePrefix(0).mid(1).chopped(2);
    for (const QString& name : shm.entryList({stem + QLatin1Char('*')}, QDir::Files)) {
        const qint64 pid = proto::PageNameOwner(name);
        if (pid <= 0)
            continue;
        const bool running = ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
        struct stat st {};
        const bool ours = ::stat(shm.filePath(name).toLocal8Bit().constData(), &st) == 0 &&
                          st.st_uid == ::geteuid();
        if (running && !(ours && !IsOurScannerProgram(pid)))
            continue;
        if (::shm_unlink((QLatin1Char('/') + name).toLocal8Bit().constData()) == 0)
            LOG_MESSAGE("stale scanned page {} removed", name.toStdString());
    }
}

struct Mapping {
    void* address;
    std::size_t size;
};

} // namespace

QString ScannerProgramPath() {
    const QString beside =
        QCoreApplication::applicationDirPath() + QStringLiteral("/tallowbrook-scanner");
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QString::fromLocal8Bit(TALLOWBROOK_SCANNER_PROGRAM);
}

// ---- options of the selected source ----

class IsolatedScannerSession::OptionAccess : public ScannerOptionAccess {
  public:
    explicit OptionAccess(IsolatedScannerSession& session) : session_(session) {}

    std::vector<ScannerOption> ReadOptions() override {
        std::vector<ScannerOption> options;
        readError_.clear();
        const QString name = session_.SourceToTalkTo();
        if (name.isEmpty()) {
            readError_ = session_.lastError_;
            return options;
        }
        auto reply =
            session_.Call(Kind::ReadOptions, proto::Pack(session_.RequestFor(name)), Kind::Options);
        if (!reply) {
            readError_ = session_.lastError_;
        } else if (!proto::Unpack(reply->payload, options)) {
            options.clear();
            readError_ = QStringLiteral("the scanner program gave a damaged answer");
        }
        return options;
    }

    QString ReadError() const override { return readError_; }

    OptionWriteResult WriteOption(const QByteArray& option, const QVariant& value) override {
        OptionWriteResult result;
        const QString name = session_.SourceToTalkTo();
        if (name.isEmpty()) {
            result.error = session_.lastError_;
            return result;
        }
        auto reply = session_.Call(Kind::WriteOption,
                                   proto::Pack(proto::WriteOptionRequest{name, option, value}),
                                   Kind::OptionWritten);
        if (!reply) {
            result.error = session_.lastError_;
        } else if (!proto::Unpack(reply->payload, result)) {
            result = {};
            result.error = QStringLiteral("the scanner program gave a damaged answer");
        }
        return result;
    }

  private:
    IsolatedScannerSession& session_;
    QString readError_;
};

// ---- the scanner program ----

IsolatedScannerSession::IsolatedScannerSession(QObject* parent)
    : ScannerSession(parent), watchdog_(new QTimer(this)), cancelTimer_(new QTimer(this)),
      options_(std::make_unique<OptionAccess>(*this)) {
    connect(watchdog_, &QTimer::timeout, this, &IsolatedScannerSession::Watch);
    cancelTimer_->setSingleShot(true);
    // The grace is a promise to the operator: not a coarse timer's early end.
    cancelTimer_->setTimerType(Qt::PreciseTimer);
    watchdog_->setTimerType(Qt::PreciseTimer);
    connect(cancelTimer_, &QTimer::timeout, this, [this] {
        if (!acquiring_)
            return;
        LOG_ERROR("the scanner did not stop within {} ms of Cancel", cancelGrace_.count());
        KillProgram(QStringLiteral("it did not obey Cancel"));
        Finish(false, kCancelledText);
    });
    SweepStalePages();
}

IsolatedScannerSession::~IsolatedScannerSession() {
    // A call still waiting in its loop ends now, not at its time-out.
    if (callLoop_)
        callLoop_->quit();
    if (process_) {
        QProcess* process = process_;
        process_ = nullptr;
        disconnect(process, nullptr, this, nullptr);
        if (acquiring_) {
            // A scan still running is not worth waiting for.
            process->kill();
        } else {
            // The program closes its device and ends SANE, then itself.
            process->write(proto::Encode({Kind::Quit, 0, {}}));
            process->closeWriteChannel();
        }
        ending_.emplace_back(process);
    }
    // Every program of this session has ended before the session goes,
    // within the grace; one that has not by then is killed and reaped. A
    // process object that went with its program still running would kill it
    // in the middle of its end, and say so on the terminal.
    const QDeadlineTimer grace(cancelGrace_);
    for (const QPointer<QProcess>& process : ending_) {
        if (!process || process->state() == QProcess::NotRunning)
            continue;
        const qint64 pid = process->processId();
        if (!process->waitForFinished(int(std::max<qint64>(grace.remainingTime(), 0)))) {
            LOG_ERROR("the scanner program {} did not end within {} ms; killed", pid,
                      cancelGrace_.count());
            process->kill();
            process->waitForFinished(1000);
        }
        SweepPages(pid);
    }
}

qint64 IsolatedScannerSession::ProgramPid() const {
    return process_ ? pid_ : 0;
}

bool IsolatedScannerSession::EnsureProgram() {
    if (process_)
        return true;
    const QString program = ScannerProgramPath();
    auto* process = new QProcess(this);
    process->setProgram(program);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const pid_t parent = ::getpid();
    // Fork and exec: SANE's back-ends start threads and load libraries,
    // which a child only forked from this threaded process must not do. The
    // program dies with the thread that started it, so a window that was
    // killed leaves no scanner program behind.
    process->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(4);
    });
    process->start(QIODevice::ReadWrite);
    if (!process->waitForStarted(int(CallTimeout().count()))) {
        lastError_ = QStringLiteral("the scanner program %1 cannot be started: %2")
                         .arg(program, process->errorString());
        LOG_ERROR("{}", lastError_.toStdString());
        delete process;
        return false;
    }
    process_ = process;
    pid_ = process->processId();
    reader_ = proto::FrameReader();
    connect(process, &QProcess::readyReadStandardOutput, this, &IsolatedScannerSession::ReadOutput);
    connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus st) {
        ProgramEnded(process, code, int(st));
    });
    LOG_MESSAGE("scanner program started: {} pid {}", program.toStdString(), pid_);
    return true;
}

void IsolatedScannerSession::KillProgram(const QString& why) {
    if (!process_)
        return;
    QProcess* process = process_;
    const qint64 pid = pid_;
    process_ = nullptr;
    pid_ = 0;
    LOG_ERROR("the scanner program {} is killed: {}", pid, why.toStdString());
    disconnect(process, nullptr, this, nullptr);
    ending_.erase(std::remove_if(ending_.begin(), ending_.end(),
                                 [](const QPointer<QProcess>& p) { return p.isNull(); }),
                  ending_.end());
    ending_.emplace_back(process);
    waiting_.clear();
    reader_ = proto::FrameReader();
    if (callLoop_) {
        programDeath_ = QStringLiteral("the scanner does not answer");
        callLoop_->quit();
    }
    // No list comes any more.
    if (choosing_ && choosing_->Waiting())
        choosing_->reject();
    if (process->state() == QProcess::NotRunning) {
        SweepPages(pid);
        process->deleteLater();
        return;
    }
    // Reaped as soon as it has ended, never waited for here.
    connect(process, &QProcess::finished, process, [process, pid] {
        SweepPages(pid);
        process->deleteLater();
    });
    process->kill();
}

QString IsolatedScannerSession::DeathText(int exitCode, int exitStatus) const {
    // On a crash, QProcess's exit code is the signal that ended the program.
    QString how = exitStatus == QProcess::CrashExit
                      ? QStringLiteral("the scanner program ended by signal %1").arg(exitCode)
                      : QStringLiteral("the scanner program ended with status %1").arg(exitCode);
    if (acquiring_)
        how += QStringLiteral(" while reading page %1 of %2").arg(scanPages_ + 1).arg(scanDevice_);
    return how;
}

void IsolatedScannerSession::ProgramEnded(QProcess* process, int exitCode, int exitStatus) {
    if (process != process_)
        return;
    // Whatever it wrote before it ended still counts.
    ReadOutput();
    if (process != process_)
        return;
    const QString text = DeathText(exitCode, exitStatus);
    LOG_ERROR("{}", text.toStdString());
    process_ = nullptr;
    const qint64 pid = pid_;
    pid_ = 0;
    disconnect(process, nullptr, this, nullptr);
    SweepPages(pid);
    process->deleteLater();
    waiting_.clear();
    reader_ = proto::FrameReader();
    if (callLoop_) {
        programDeath_ = text;
        callLoop_->quit();
    }
    if (choosing_ && choosing_->Waiting())
        choosing_->reject();
    if (acquiring_)
        Finish(false, text);
}

void IsolatedScannerSession::ReadOutput() {
    if (!process_)
        return;
    QProcess* process = process_;
    const QByteArray bytes = process->readAllStandardOutput();
    reader_.Feed(bytes);
    while (process_ == process) {
        std::optional<Frame> frame = reader_.Next();
        if (!frame)
            break;
        Dispatch(*frame);
    }
    if (process_ == process && reader_.Broken()) {
        const QString why = reader_.Error();
        KillProgram(why);
        if (acquiring_)
            Finish(false, QStringLiteral("the scanner program said nonsense: %1").arg(why));
    }
}

void IsolatedScannerSession::Dispatch(const Frame& frame) {
    if (acquiring_ && frame.id == scanId_) {
        ScanFrame(frame);
        return;
    }
    auto it = waiting_.find(frame.id);
    if (it == waiting_.end()) {
        // A reply to a request given up, or a page of a scan that ended:
        // dropped, its page's memory with it.
        proto::PageReply page;
        if (frame.kind == Kind::Page && proto::Unpack(frame.payload, page) &&
            page.sharedMemory.startsWith(proto::PageNamePrefix(pid_)))
            ::shm_unlink(page.sharedMemory.toLatin1().constData());
        LOG_MESSAGE("a late answer of the scanner program dropped: request {}", frame.id);
        return;
    }
    Reply reply = std::move(it->second);
    waiting_.erase(it);
    if (reply)
        reply(frame);
}

std::optional<quint32> IsolatedScannerSession::Send(Kind kind, const QByteArray& payload,
                                                    Reply reply) {
    if (!EnsureProgram())
        return std::nullopt;
    const quint32 id = nextId_++;
    if (reply)
        waiting_[id] = std::move(reply);
    process_->write(proto::Encode({kind, id, payload}));
    return id;
}

std::optional<proto::Frame> IsolatedScannerSession::Call(Kind kind, const QByteArray& payload,
                                                         Kind expected) {
    // The wait serves timers and queued calls, which may come back here;
    // they are refused rather than waiting behind the call they interrupt.
    if (inCall_) {
        lastError_ = QStringLiteral("the scanner is busy");
        return std::nullopt;
    }
    unanswered_ = false;
    std::optional<Frame> answer;
    QEventLoop loop;
    const auto id = Send(kind, payload, [&](const Frame& frame) {
        answer = frame;
        loop.quit();
    });
    if (!id)
        return std::nullopt;
    QPointer<IsolatedScannerSession> alive(this);
    inCall_ = true;
    callLoop_ = &loop;
    programDeath_.clear();
    // The windows keep painting and their timers run (not their input, so
    // nothing new starts meanwhile) under the busy cursor.
    const bool gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    if (gui)
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(CallTimeout());
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (gui)
        QGuiApplication::restoreOverrideCursor();
    if (!alive)
        return std::nullopt;
    inCall_ = false;
    callLoop_ = nullptr;
    if (!answer) {
        waiting_.erase(*id);
        unanswered_ = true;
        lastError_ =
            programDeath_.isEmpty() ? QStringLiteral("the scanner does not answer") : programDeath_;
        LOG_MESSAGE("scanner call {} unanswered after {} ms: {}", int(kind), CallTimeout().count(),
                    lastError_.toStdString());
        // Whatever it is stuck in, the next call starts a fresh program.
        KillProgram(lastError_);
        return std::nullopt;
    }
    if (answer->kind != expected) {
        proto::FailedReply failed;
        if (answer->kind == Kind::Failed && proto::Unpack(answer->payload, failed)) {
            LOG_MESSAGE("scanner call {} failed in {}: {}", int(kind), failed.step.toStdString(),
                        failed.text.toStdString());
            lastError_ = failed.text;
        } else {
            lastError_ = QStringLiteral("the scanner program gave a wrong answer");
        }
        return std::nullopt;
    }
    return answer;
}

proto::DeviceRequest IsolatedScannerSession::RequestFor(const QString& name) const {
    return {name, DeviceType(name), hold_};
}

// ---- sources ----

std::vector<ScannerSource> IsolatedScannerSession::Sources() {
    LOG_METHOD();
    // The scanner program is busy with the scan: asking would only wait.
    if (acquiring_)
        return sources_;
    auto reply = Call(Kind::ListSources, proto::Pack(RequestFor({})), Kind::Sources);
    std::vector<ScannerSource> sources;
    if (!reply || !proto::Unpack(reply->payload, sources))
        return {};
    sources_ = std::move(sources);
    sourcesListed_ = true;
    return sources_;
}

int IsolatedScannerSession::SourceCount() {
    return int(Sources().size());
}

QString IsolatedScannerSession::DeviceType(const QString& name) const {
    for (const ScannerSource& s : sources_)
        if (s.name == name)
            return s.type;
    return {};
}

bool IsolatedScannerSession::TryOpen(const QString& name) {
    if (acquiring_ || name.isEmpty())
        return false;
    auto reply = Call(Kind::OpenDevice, proto::Pack(RequestFor(name)), Kind::Opened);
    proto::OpenedReply opened;
    return reply && proto::Unpack(reply->payload, opened) && opened.ok;
}

bool IsolatedScannerSession::SelectSourceByName(const QString& name) {
    LOG_METHOD();
    // By its name: a device that opens needs no device list, which with
    // every back-end of the machine takes seconds.
    const bool known = std::any_of(sources_.begin(), sources_.end(),
                                   [&](const ScannerSource& s) { return s.name == name; }) ||
                       opened_.contains(name);
    if (!known) {
        if (!TryOpen(name)) {
            LOG_VALUE("no such source", name.toStdString());
            return false;
        }
        opened_ << name;
    }
    selected_ = name;
    return true;
}

QString IsolatedScannerSession::SelectedSourceName() {
    if (!selected_.isEmpty())
        return selected_;
    if (!sourcesListed_)
        Sources();
    return sources_.empty() ? QString() : sources_.front().name;
}

bool IsolatedScannerSession::SelectAcquireSource(QWidget* parent) {
    LOG_METHOD();
    if (sourceDialog_) {
        const std::vector<ScannerSource> sources = Sources();
        if (sources.empty())
            return false;
        const QString chosen = sourceDialog_(parent, sources, SelectedSourceName());
        if (chosen.isEmpty())
            return false;
        selected_ = chosen;
        return true;
    }
    if (acquiring_ || inCall_)
        return false;
    // The dialog opens at once and waits for the list, gathered by the
    // scanner program meanwhile.
    ScannerSourceDialog dialog(parent, selected_);
    QPointer<ScannerSourceDialog> shown(&dialog);
    const auto id =
        Send(Kind::ListSources, proto::Pack(RequestFor({})), [this, shown](const Frame& f) {
            std::vector<ScannerSource> sources;
            if (f.kind == Kind::Sources && proto::Unpack(f.payload, sources)) {
                sources_ = sources;
                sourcesListed_ = true;
            }
            if (!shown)
                return;
            // With no scanner there is nothing to choose: the chooser goes,
            // as it never came before the list was known.
            if (sources.empty())
                shown->reject();
            else
                shown->SetSources(sources);
        });
    if (!id)
        return false;
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, &dialog, [&] {
        if (!dialog.Waiting())
            return;
        lastError_ = QStringLiteral("the scanner does not answer");
        KillProgram(lastError_);
        dialog.reject();
    });
    bound.start(CallTimeout());
    choosing_ = &dialog;
    const bool accepted = dialog.exec() == QDialog::Accepted;
    choosing_ = nullptr;
    // A list that comes after the dialog closed has nowhere to go.
    waiting_.erase(*id);
    const QString chosen = dialog.Chosen();
    if (!accepted || chosen.isEmpty())
        return false;
    selected_ = chosen;
    return true;
}

// ---- the device ----

QString IsolatedScannerSession::SourceToTalkTo() {
    if (acquiring_) {
        lastError_ = QStringLiteral("a scan is running");
        return {};
    }
    const QString name = SelectedSourceName();
    if (name.isEmpty())
        lastError_ = QStringLiteral("no scanner");
    return name;
}

void IsolatedScannerSession::SetDefaultParams() {
    LOG_METHOD();
    params_ = ScanParameters{};
    if (acquiring_)
        return;
    const QString name = SelectedSourceName();
    if (!name.isEmpty())
        Call(Kind::ResetDevice, proto::Pack(RequestFor(name)), Kind::Opened);
}

bool IsolatedScannerSession::GetFromScanner() {
    LOG_METHOD();
    const QString name = SourceToTalkTo();
    if (name.isEmpty())
        return false;
    auto reply = Call(Kind::ReadAbilities, proto::Pack(RequestFor(name)), Kind::Abilities);
    if (!reply)
        return false;
    proto::AbilitiesReply a;
    if (!proto::Unpack(reply->payload, a) || !a.ok) {
        lastError_ = QStringLiteral("the scanner %1 cannot be opened").arg(name);
        return false;
    }
    duplexSupported_ = a.duplexSupported;
    feederEnabled_ = a.feederEnabled;
    return true;
}

ScannerOptionAccess& IsolatedScannerSession::Options() {
    return *options_;
}

// ---- the scan ----

bool IsolatedScannerSession::StartAcquire(QWidget* parent) {
    LOG_METHOD();
    failureDetail_.clear();
    const QString name = SourceToTalkTo();
    if (name.isEmpty())
        return false;
    const ScanParameters params = params_;
    bool applied = false;
    if (params.visibleDialog) {
        // The dialog starts from the parameters and the operator has the last
        // word, so they are applied now and not again before the scan.
        auto reply = Call(Kind::ApplyParameters, proto::Pack(proto::ApplyRequest{name, params}),
                          Kind::Opened);
        proto::OpenedReply opened;
        if (!reply || !proto::Unpack(reply->payload, opened) || !opened.ok) {
            lastError_ = QStringLiteral("the scanner %1 cannot be opened").arg(name);
            return false;
        }
        QString unreadable;
        const bool accepted = driverDialog_
                                  ? driverDialog_(parent, *options_)
                                  : ScannerOptionsDialog::Run(parent, *options_, &unreadable);
        if (!accepted) {
            lastError_ = unreadable.isEmpty() ? QStringLiteral("cancelled") : unreadable;
            if (!unreadable.isEmpty())
                failureDetail_ =
                    QStringLiteral("The scanner's options cannot be shown: %1.").arg(unreadable);
            return false;
        }
        applied = true;
    }
    const auto id =
        Send(Kind::Scan,
             proto::Pack(proto::ScanRequest{name, DeviceType(name), params, applied, hold_}));
    if (!id)
        return false;
    acquiring_ = true;
    cancelling_ = false;
    scanId_ = *id;
    scanPages_ = 0;
    scanDevice_ = name;
    lastError_.clear();
    scanBytes_ = 0;
    lastAnswer_.start();
    watchdog_->start(std::clamp<std::chrono::milliseconds>(
        noDataTimeout_ / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000)));
    return true;
}

QImage IsolatedScannerSession::TakePage(const proto::PageReply& page) {
    // Only this program's pages: the name comes from another process.
    if (!page.sharedMemory.startsWith(proto::PageNamePrefix(pid_)) ||
        page.sharedMemory.indexOf(QLatin1Char('/'), 1) >= 0)
        return {};
    const QByteArray name = page.sharedMemory.toLatin1();
    const int fd = ::shm_open(name.constData(), O_RDWR | O_CLOEXEC, 0);
    ::shm_unlink(name.constData());
    if (fd < 0)
        return {};
    const qint64 size = qint64(page.width) * 3 * qint64(page.height);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !PageSizeAllowed(page.width, page.height) || st.st_size < size) {
        ::close(fd);
        return {};
    }
    void* address = ::mmap(nullptr, std::size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED)
        return {};
    // The page stays where the scanner program put it: no copy on this side.
    auto* mapping = new Mapping{address, std::size_t(size)};
    return QImage(
        static_cast<uchar*>(address), page.width, page.height, qsizetype(page.width) * 3,
        QImage::Format_RGB888,
        [](void* info) {
            auto* m = static_cast<Mapping*>(info);
            ::munmap(m->address, m->size);
            delete m;
        },
        mapping);
}

void IsolatedScannerSession::ScanFrame(const Frame& frame) {
    switch (frame.kind) {
    case Kind::Alive: {
        // Only more of the page is progress: a device that answers with
        // nothing, however often, is as silent as one that does not answer.
        proto::ProgressReply progress;
        if (proto::Unpack(frame.payload, progress) && progress.bytes > scanBytes_) {
            scanBytes_ = progress.bytes;
            lastAnswer_.restart();
        }
        return;
    }
    case Kind::Page: {
        lastAnswer_.restart();
        proto::PageReply reply;
        QImage page;
        if (proto::Unpack(frame.payload, reply))
            page = TakePage(reply);
        if (page.isNull()) {
            KillProgram(QStringLiteral("a page that cannot be taken"));
            Finish(false, QStringLiteral("page %1 of %2 could not be taken from the scanner "
                                         "program")
                              .arg(scanPages_ + 1)
                              .arg(scanDevice_));
            return;
        }
        ++scanPages_;
        // The operator's "Cancel" holds from the click on: a page the device
        // finished while the cancel was on its way is not taken.
        if (cancelling_) {
            LOG_MESSAGE("page {} of {} came after Cancel; dropped", scanPages_,
                        scanDevice_.toStdString());
            return;
        }
        emit PageAcquired(page);
        return;
    }
    case Kind::ScanEnded: {
        proto::ScanEndedReply ended;
        if (!proto::Unpack(frame.payload, ended)) {
            KillProgram(QStringLiteral("a damaged end of scan"));
            Finish(false, QStringLiteral("the scanner program gave a damaged answer"));
            return;
        }
        if (ended.abilities.ok) {
            duplexSupported_ = ended.abilities.duplexSupported;
            feederEnabled_ = ended.abilities.feederEnabled;
        }
        if (!cancelling_)
            failureDetail_ = ended.refusal;
        // Likewise a scan that ended well after the click ended cancelled.
        if (cancelling_ && ended.success)
            Finish(false, kCancelledText);
        else
            Finish(ended.success, ended.error);
        return;
    }
    default: {
        proto::FailedReply failed;
        proto::Unpack(frame.payload, failed);
        Finish(false, failed.text.isEmpty() ? QStringLiteral("the scan could not be started")
                                            : failed.text);
        return;
    }
    }
}

void IsolatedScannerSession::Finish(bool success, const QString& error) {
    if (!acquiring_)
        return;
    acquiring_ = false;
    cancelling_ = false;
    scanId_ = 0;
    watchdog_->stop();
    cancelTimer_->stop();
    lastError_ = error;
    if (!success)
        LOG_ERROR("scan of {} ended: {}", scanDevice_.toStdString(), error.toStdString());
    LOG_VALUE("acquisition succeeded", success);
    emit AcquisitionFinished(success, error);
}

void IsolatedScannerSession::Watch() {
    if (!acquiring_) {
        watchdog_->stop();
        return;
    }
    if (lastAnswer_.elapsed() < noDataTimeout_.count())
        return;
    KillProgram(QStringLiteral("no data"));
    Finish(false, QStringLiteral("the scanner sent no data for %1 s; the scan was ended")
                      .arg(QString::number(double(noDataTimeout_.count()) / 1000.0)));
}

void IsolatedScannerSession::CancelAcquire() {
    if (!acquiring_ || cancelling_)
        return;
    // The scanner program stops after the line it reads, or at once where
    // the device honours the cancel, and ends the scan itself; one stuck in
    // its driver is killed after a short grace.
    cancelling_ = true;
    if (process_)
        process_->write(proto::Encode({Kind::Cancel, scanId_, {}}));
    cancelTimer_->start(cancelGrace_);
}

} // namespace platform
