#include "platform/SaneScanner.h"

#include "platform/Log.h"
#include "platform/SaneFrameReader.h"
#include "platform/ScannerOptionsDialog.h"
#include "platform/ScannerSourceDialog.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <thread>

namespace platform {

QString ScannerSource::DisplayText() const {
    return QStringLiteral("%1 %2 (%3)").arg(vendor, model, name);
}

namespace sane_detail {

using Clock = std::chrono::steady_clock;

// SANE itself, once for the process. The first worker initialises it and the
// last one to end exits it; a worker still stuck inside a backend keeps it
// initialised, so sane_exit never pulls the library from under a thread that
// is in it, and a later session simply goes on using it.
class Library {
  public:
    static Library& Get() {
        // Never destroyed: a worker left stuck in a backend may still end
        // while the program exits.
        static Library* library = new Library;
        return *library;
    }

    // A worker starts; true when SANE is usable.
    bool Enter() {
        std::lock_guard lock(mutex_);
        ++workers_;
        if (!initialised_) {
            SANE_Int version = 0;
            const SANE_Status status = sane_init(&version, nullptr);
            initialised_ = true;
            usable_ = status == SANE_STATUS_GOOD;
            if (!usable_)
                LOG_ERROR("sane_init failed: {}", sane_strstatus(status));
        }
        return usable_;
    }

    void Leave() {
        std::lock_guard lock(mutex_);
        if (--workers_ == 0 && initialised_) {
            if (usable_)
                sane_exit();
            initialised_ = usable_ = false;
        }
    }

    // Workers alive, the stuck ones included.
    int Workers() {
        std::lock_guard lock(mutex_);
        return workers_;
    }

  private:
    std::mutex mutex_;
    int workers_ = 0;
    bool initialised_ = false;
    bool usable_ = false;
};

// A task's progress, so that whoever waits for it can give it up.
struct TaskState {
    enum Phase { Queued, Running, Done, Dropped };
    Phase phase = Queued; // under Shared::mutex
    unsigned worker = 0;
};

// The threads that call SANE. One worker at a time takes tasks, in order, so
// a handle is never used by two threads at once. A worker stuck in a call
// that never returns is left behind: a fresh one takes the next tasks, and
// the stuck one ends on its own if the call ever returns.
class Runtime {
  public:
    static std::shared_ptr<Runtime> Instance() {
        static std::mutex mutex;
        static std::weak_ptr<Runtime> instance;
        std::lock_guard lock(mutex);
        std::shared_ptr<Runtime> runtime = instance.lock();
        if (!runtime) {
            runtime.reset(new Runtime);
            instance = runtime;
        }
        return runtime;
    }

    ~Runtime() {
        std::unique_lock lock(shared_->mutex);
        shared_->stop = true;
        shared_->wake.notify_all();
        // Closing the devices is quick; a worker stuck in a backend must not
        // hold up the program's end, so it is waited for only so long.
        const unsigned current = shared_->current;
        if (!shared_->finished.wait_for(lock, std::chrono::seconds(5),
                                        [&] { return shared_->ended >= current; }))
            LOG_ERROR("the scanner thread does not end; left behind");
    }

    std::shared_ptr<TaskState> Post(std::function<void()> task) {
        auto state = std::make_shared<TaskState>();
        {
            std::lock_guard lock(shared_->mutex);
            shared_->tasks.push_back({std::move(task), state});
        }
        shared_->wake.notify_all();
        return state;
    }

    // Gives a task up: dropped when it has not begun; when it runs, its
    // worker is left to it and a fresh one takes the tasks after it.
    void Abandon(const std::shared_ptr<TaskState>& task) {
        std::lock_guard lock(shared_->mutex);
        if (task->phase == TaskState::Queued) {
            task->phase = TaskState::Dropped;
        } else if (task->phase == TaskState::Running && task->worker == shared_->current &&
                   !shared_->stop) {
            LOG_ERROR("a scanner call does not return; its thread is left behind");
            StartWorker();
        }
    }

    // Runs fn on a worker and waits for its result at most `timeout`. On the
    // user-interface thread the wait serves the window's painting and timers
    // (not its input, so nothing new starts meanwhile) under the busy cursor.
    // A call that times out is abandoned.
    template <class R>
    std::optional<R> Call(std::function<R()> fn, std::chrono::milliseconds timeout) {
        struct State {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<R> value;
            QEventLoop* loop = nullptr;
        };
        auto state = std::make_shared<State>();
        auto task = Post([state, fn = std::move(fn)] {
            R r = fn();
            std::lock_guard lock(state->mutex);
            state->value = std::move(r);
            state->cv.notify_all();
            if (state->loop)
                QMetaObject::invokeMethod(state->loop, "quit", Qt::QueuedConnection);
        });
        QCoreApplication* app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread()) {
            QEventLoop loop;
            {
                std::lock_guard lock(state->mutex);
                if (!state->value)
                    state->loop = &loop;
            }
            if (state->loop) {
                const bool gui = qobject_cast<QGuiApplication*>(app) != nullptr;
                if (gui)
                    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
                QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
                loop.exec(QEventLoop::ExcludeUserInputEvents);
                if (gui)
                    QGuiApplication::restoreOverrideCursor();
                std::lock_guard lock(state->mutex);
                state->loop = nullptr;
            }
        } else {
            std::unique_lock lock(state->mutex);
            state->cv.wait_for(lock, timeout, [&] { return state->value.has_value(); });
        }
        std::unique_lock lock(state->mutex);
        if (!state->value) {
            lock.unlock();
            LOG_MESSAGE("SANE call timed out after {} ms", timeout.count());
            Abandon(task);
            return std::nullopt;
        }
        return std::move(state->value);
    }

    // Only on a worker.
    static bool Ready() { return ready_; }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable finished;
        std::deque<std::pair<std::function<void()>, std::shared_ptr<TaskState>>> tasks;
        bool stop = false;
        unsigned current = 0; // the worker that takes tasks
        unsigned ended = 0;   // the newest worker that has ended
    };

    Runtime() : shared_(std::make_shared<Shared>()) {
        std::lock_guard lock(shared_->mutex);
        StartWorker();
    }

    // Under shared_->mutex.
    void StartWorker() {
        const unsigned id = ++shared_->current;
        std::thread(Run, shared_, id).detach();
        shared_->wake.notify_all();
    }

    static void Run(std::shared_ptr<Shared> shared, unsigned id) {
        ready_ = Library::Get().Enter();
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(shared->mutex);
                shared->wake.wait(lock, [&] {
                    return shared->current != id || shared->stop || !shared->tasks.empty();
                });
                if (shared->current != id || shared->tasks.empty())
                    break;
                // Named, not a structured binding: clang 14 cannot capture one.
                std::function<void()> fn = std::move(shared->tasks.front().first);
                std::shared_ptr<TaskState> state = std::move(shared->tasks.front().second);
                shared->tasks.pop_front();
                if (state->phase == TaskState::Dropped)
                    continue;
                state->phase = TaskState::Running;
                state->worker = id;
                task = [fn = std::move(fn), state, shared] {
                    fn();
                    std::lock_guard done(shared->mutex);
                    state->phase = TaskState::Done;
                };
            }
            // An exception must not end the program from this thread; a
            // caller waiting for the task's answer then times out.
            try {
                task();
            } catch (const std::exception& e) {
                LOG_ERROR("SANE task failed: {}", e.what());
            }
        }
        ready_ = false;
        Library::Get().Leave();
        std::lock_guard lock(shared->mutex);
        shared->ended = std::max(shared->ended, id);
        shared->finished.notify_all();
    }

    static inline thread_local bool ready_ = false;
    std::shared_ptr<Shared> shared_;
};

// An open device; touched only by the worker whose task uses it.
struct Device {
    SANE_Handle handle = nullptr;
    std::string name;
};

// One acquisition, shared by the session and the worker that reads it.
struct Acquisition {
    std::atomic<bool> cancel{false};
    // The session has given it up: nothing more of it is delivered, and the
    // worker closes its device if it ever returns.
    std::atomic<bool> abandoned{false};
    // Settles who lets go of the device: the worker when it returns
    // (kReturned), or the session when it gives the scan up first
    // (kGivenUp), in which case the worker closes the device on its return.
    static constexpr int kRunning = 0, kReturned = 1, kGivenUp = 2;
    std::atomic<int> end{kRunning};
    // When the device last answered (steady clock, nanoseconds).
    std::atomic<std::int64_t> lastAnswer{0};
    std::mutex handleMutex;
    SANE_Handle handle = nullptr; // while the scan may use it; for sane_cancel
    std::shared_ptr<TaskState> task;

    void Answered() { lastAnswer = Clock::now().time_since_epoch().count(); }
    Clock::duration Silence() const {
        return Clock::now().time_since_epoch() - Clock::duration(lastAnswer.load());
    }
    void SetHandle(SANE_Handle h) {
        std::lock_guard lock(handleMutex);
        handle = h;
    }
    // Asks the device to stop what it does now, on a thread of its own: a
    // backend's sane_cancel may wait for its own reader (SANE's test backend
    // joins its reader thread, and that can deadlock), which must never hold
    // up the caller, the user-interface thread. The worker lets go of the
    // handle under the same lock, so the handle is not closed meanwhile.
    static void CancelDevice(const std::shared_ptr<Acquisition>& acquisition) {
        std::thread([acquisition] {
            std::lock_guard lock(acquisition->handleMutex);
            if (acquisition->handle)
                sane_cancel(acquisition->handle);
        }).detach();
    }
};

// Where the workers send results: the session, while it lives.
struct Delivery {
    std::mutex mutex;
    SaneScannerSession* target = nullptr;

    template <class F> void Send(F f) {
        std::lock_guard lock(mutex);
        if (!target)
            return;
        SaneScannerSession* session = target;
        // Queued: runs on the session's thread, and is dropped with the
        // session if that goes first.
        QMetaObject::invokeMethod(
            session, [session, f = std::move(f)] { f(session); }, Qt::QueuedConnection);
    }
};

} // namespace sane_detail

namespace {

using sane_detail::Acquisition;
using sane_detail::Device;
using sane_detail::Library;
using sane_detail::Runtime;
using BackendHook = SaneScannerSession::BackendHook;

// ---- device calls, all on a worker ----

std::vector<ScannerSource> ListDevices(const BackendHook& hook) {
    std::vector<ScannerSource> sources;
    if (!Runtime::Ready())
        return sources;
    if (hook)
        hook("list");
    const SANE_Device** list = nullptr;
    const SANE_Status status = sane_get_devices(&list, SANE_FALSE);
    if (status != SANE_STATUS_GOOD || !list) {
        LOG_MESSAGE("sane_get_devices: {}", sane_strstatus(status));
        return sources;
    }
    for (int i = 0; list[i]; ++i) {
        const SANE_Device* d = list[i];
        auto text = [](const char* s) { return QString::fromLocal8Bit(s ? s : ""); };
        sources.push_back({text(d->name), text(d->vendor), text(d->model), text(d->type)});
    }
    return sources;
}

void Close(Device& device) {
    if (device.handle) {
        sane_close(device.handle);
        device.handle = nullptr;
    }
    device.name.clear();
}

SANE_Status Open(Device& device, const QString& name) {
    if (!Runtime::Ready())
        return SANE_STATUS_INVAL;
    const std::string wanted = name.toLocal8Bit().toStdString();
    if (device.handle && device.name == wanted)
        return SANE_STATUS_GOOD;
    Close(device);
    SANE_Handle handle = nullptr;
    SANE_Status status = sane_open(wanted.c_str(), &handle);
    // A scan given up a moment ago may still hold the device while its
    // worker lets go of it; a stuck one holds it for good.
    for (int i = 0; status == SANE_STATUS_DEVICE_BUSY && i < 40 && Library::Get().Workers() > 1;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = sane_open(wanted.c_str(), &handle);
    }
    if (status != SANE_STATUS_GOOD) {
        LOG_MESSAGE("sane_open {}: {}", wanted, sane_strstatus(status));
        return status;
    }
    device.handle = handle;
    device.name = wanted;
    return SANE_STATUS_GOOD;
}

int OptionCount(SANE_Handle h) {
    SANE_Int count = 0;
    if (sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
        return 0;
    return count;
}

int FindOption(SANE_Handle h, const char* name, const SANE_Option_Descriptor** out = nullptr) {
    const int count = OptionCount(h);
    for (int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
        if (d && d->name && std::strcmp(d->name, name) == 0) {
            if (out)
                *out = d;
            return i;
        }
    }
    return -1;
}

QString UnitText(SANE_Unit unit) {
    switch (unit) {
    case SANE_UNIT_PIXEL:
        return QStringLiteral("px");
    case SANE_UNIT_BIT:
        return QStringLiteral("bit");
    case SANE_UNIT_MM:
        return QStringLiteral("mm");
    case SANE_UNIT_DPI:
        return QStringLiteral("dpi");
    case SANE_UNIT_PERCENT:
        return QStringLiteral("%");
    case SANE_UNIT_MICROSECOND:
        return QStringLiteral("us");
    default:
        return {};
    }
}

ScannerOption Describe(SANE_Handle h, int index, const SANE_Option_Descriptor& d) {
    ScannerOption o;
    o.name = d.name ? QByteArray(d.name) : QByteArray();
    o.title = QString::fromLocal8Bit(d.title ? d.title : d.name ? d.name : "");
    o.description = QString::fromLocal8Bit(d.desc ? d.desc : "");
    o.unit = UnitText(d.unit);
    o.active = SANE_OPTION_IS_ACTIVE(d.cap);
    o.settable = SANE_OPTION_IS_SETTABLE(d.cap);
    o.advanced = (d.cap & SANE_CAP_ADVANCED) != 0;
    const bool fixed = d.type == SANE_TYPE_FIXED;
    auto number = [fixed](SANE_Word w) { return fixed ? SANE_UNFIX(w) : double(w); };
    switch (d.type) {
    case SANE_TYPE_BOOL:
        o.type = ScannerOption::Type::Bool;
        break;
    case SANE_TYPE_INT:
        o.type = ScannerOption::Type::Int;
        break;
    case SANE_TYPE_FIXED:
        o.type = ScannerOption::Type::Fixed;
        break;
    case SANE_TYPE_STRING:
        o.type = ScannerOption::Type::String;
        break;
    case SANE_TYPE_BUTTON:
        o.type = ScannerOption::Type::Button;
        break;
    default:
        o.type = ScannerOption::Type::Group;
        break;
    }
    if ((d.type == SANE_TYPE_INT || d.type == SANE_TYPE_FIXED) && d.size > 0)
        o.valueCount = std::max<int>(1, d.size / int(sizeof(SANE_Word)));
    switch (d.constraint_type) {
    case SANE_CONSTRAINT_RANGE:
        if (d.constraint.range) {
            o.constraint = ScannerOption::Constraint::Range;
            o.minimum = number(d.constraint.range->min);
            o.maximum = number(d.constraint.range->max);
            o.quant = number(d.constraint.range->quant);
        }
        break;
    case SANE_CONSTRAINT_WORD_LIST:
        if (d.constraint.word_list) {
            o.constraint = ScannerOption::Constraint::WordList;
            for (SANE_Int i = 1; i <= d.constraint.word_list[0]; ++i)
                o.words.push_back(number(d.constraint.word_list[i]));
        }
        break;
    case SANE_CONSTRAINT_STRING_LIST:
        if (d.constraint.string_list) {
            o.constraint = ScannerOption::Constraint::StringList;
            for (int i = 0; d.constraint.string_list[i]; ++i)
                o.strings << QString::fromLocal8Bit(d.constraint.string_list[i]);
        }
        break;
    default:
        break;
    }

    const bool readable = o.active && (d.cap & SANE_CAP_SOFT_DETECT) && d.size > 0 &&
                          d.type != SANE_TYPE_BUTTON && d.type != SANE_TYPE_GROUP;
    if (readable) {
        std::vector<SANE_Word> buffer(std::size_t(d.size) / sizeof(SANE_Word) + 2, 0);
        if (sane_control_option(h, index, SANE_ACTION_GET_VALUE, buffer.data(), nullptr) ==
            SANE_STATUS_GOOD) {
            if (d.type == SANE_TYPE_BOOL) {
                o.value = buffer[0] != SANE_FALSE;
            } else if (d.type == SANE_TYPE_STRING) {
                const char* text = reinterpret_cast<const char*>(buffer.data());
                o.value = QString::fromLocal8Bit(text, int(strnlen(text, std::size_t(d.size))));
            } else if (o.valueCount == 1) {
                o.value = d.type == SANE_TYPE_INT ? QVariant(int(buffer[0]))
                                                  : QVariant(number(buffer[0]));
            } else {
                QVariantList values;
                for (int i = 0; i < o.valueCount; ++i)
                    values << (d.type == SANE_TYPE_INT ? QVariant(int(buffer[std::size_t(i)]))
                                                       : QVariant(number(buffer[std::size_t(i)])));
                o.value = values;
            }
        }
    }
    return o;
}

std::vector<ScannerOption> ReadAll(SANE_Handle h) {
    std::vector<ScannerOption> options;
    const int count = OptionCount(h);
    for (int i = 1; i < count; ++i)
        if (const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i))
            options.push_back(Describe(h, i, *d));
    return options;
}

OptionWriteResult Write(SANE_Handle h, const QByteArray& name, const QVariant& value) {
    OptionWriteResult result;
    const SANE_Option_Descriptor* d = nullptr;
    const int index = FindOption(h, name.constData(), &d);
    if (index < 0) {
        result.error = QStringLiteral("no option %1").arg(QString::fromLatin1(name));
        return result;
    }
    if (!SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap)) {
        result.error = QStringLiteral("option %1 cannot be set now").arg(QString::fromLatin1(name));
        return result;
    }
    std::vector<SANE_Word> buffer(
        std::size_t(std::max<SANE_Int>(d->size, 0)) / sizeof(SANE_Word) + 2, 0);
    void* data = buffer.data();
    auto word = [d](const QVariant& v) {
        return d->type == SANE_TYPE_FIXED ? SANE_FIX(v.toDouble())
                                          : SANE_Word(qRound(v.toDouble()));
    };
    switch (d->type) {
    case SANE_TYPE_BOOL:
        buffer[0] = value.toBool() ? SANE_TRUE : SANE_FALSE;
        break;
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: {
        const std::size_t count = std::size_t(std::max<SANE_Int>(d->size, 0)) / sizeof(SANE_Word);
        if (value.typeId() == QMetaType::QVariantList) {
            const QVariantList list = value.toList();
            for (std::size_t i = 0; i < count && i < std::size_t(list.size()); ++i)
                buffer[i] = word(list[qsizetype(i)]);
        } else {
            for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
                buffer[i] = word(value);
        }
        break;
    }
    case SANE_TYPE_STRING: {
        const QByteArray text = value.toString().toLocal8Bit();
        const std::size_t room = std::size_t(std::max<SANE_Int>(d->size, 1)) - 1;
        std::memcpy(buffer.data(), text.constData(), std::min<std::size_t>(room, text.size()));
        break;
    }
    case SANE_TYPE_BUTTON:
        data = nullptr;
        break;
    default:
        result.error = QStringLiteral("option %1 holds no value").arg(QString::fromLatin1(name));
        return result;
    }
    SANE_Int info = 0;
    const SANE_Status status = sane_control_option(h, index, SANE_ACTION_SET_VALUE, data, &info);
    result.ok = status == SANE_STATUS_GOOD;
    if (!result.ok)
        result.error = QString::fromLocal8Bit(sane_strstatus(status));
    result.inexact = info & SANE_INFO_INEXACT;
    result.reloadOptions = info & SANE_INFO_RELOAD_OPTIONS;
    result.reloadParams = info & SANE_INFO_RELOAD_PARAMS;
    LOG_MESSAGE("set option {}: {}", name.constData(), sane_strstatus(status));
    return result;
}

// The option's description when it exists and can be set now.
std::optional<ScannerOption> Settable(SANE_Handle h, const char* name) {
    const SANE_Option_Descriptor* d = nullptr;
    const int index = FindOption(h, name, &d);
    if (index < 0 || !SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap))
        return std::nullopt;
    return Describe(h, index, *d);
}

void SetIfOffered(SANE_Handle h, const char* name, bool on) {
    if (auto o = Settable(h, name);
        o && o->type == ScannerOption::Type::Bool && o->value.toBool() != on)
        Write(h, name, on);
}

void SetResolution(SANE_Handle h, const char* name, int dpi) {
    if (auto o = Settable(h, name);
        o && (o->type == ScannerOption::Type::Int || o->type == ScannerOption::Type::Fixed))
        Write(h, name, SnapToConstraint(*o, dpi));
}

// The scan parameters onto the device's options; what the device does not
// offer is left to it.
void Apply(SANE_Handle h, const ScanParameters& p) {
    LOG_METHOD();
    if (auto source = Settable(h, SANE_NAME_SCAN_SOURCE);
        source && source->constraint == ScannerOption::Constraint::StringList) {
        const QString current = source->value.toString();
        const QString wanted =
            ChooseSource(source->strings, p.feederEnabled, p.duplexEnabled, current);
        if (!wanted.isEmpty() && wanted != current)
            Write(h, SANE_NAME_SCAN_SOURCE, wanted);
    }
    SetIfOffered(h, "duplex", p.duplexEnabled);

    if (auto mode = Settable(h, SANE_NAME_SCAN_MODE);
        mode && mode->constraint == ScannerOption::Constraint::StringList) {
        const ModeChoice choice = ChooseScanMode(mode->strings, p.pixelType);
        if (!choice.mode.isEmpty() && choice.mode != mode->value.toString())
            Write(h, SANE_NAME_SCAN_MODE, choice.mode);
        if (choice.depth != 0) {
            if (auto depth = Settable(h, SANE_NAME_BIT_DEPTH); depth) {
                const double snapped = SnapToConstraint(*depth, choice.depth);
                if (snapped == choice.depth)
                    Write(h, SANE_NAME_BIT_DEPTH, choice.depth);
            }
        }
    }

    SetResolution(h, SANE_NAME_SCAN_RESOLUTION, p.xResolution);
    SetResolution(h, SANE_NAME_SCAN_X_RESOLUTION, p.xResolution);
    SetResolution(h, SANE_NAME_SCAN_Y_RESOLUTION, p.yResolution);

    SetIfOffered(h, "swdeskew", p.autoDeskew);
    SetIfOffered(h, "swcrop", p.autoBorderDetection);
    SetIfOffered(h, "swderotate", p.autoRotate);
}

struct AbilityRead {
    bool duplexSupported = false;
    bool feederEnabled = false;
};

AbilityRead ReadAbilities(SANE_Handle h, const QString& deviceType) {
    AbilityRead a;
    const SANE_Option_Descriptor* d = nullptr;
    const int index = FindOption(h, SANE_NAME_SCAN_SOURCE, &d);
    if (index >= 0) {
        const ScannerOption source = Describe(h, index, *d);
        for (const QString& s : source.strings)
            a.duplexSupported = a.duplexSupported || SourceNamesDuplex(s);
        a.feederEnabled = source.active && SourceNamesFeeder(source.value.toString());
    } else {
        a.feederEnabled = deviceType.contains(QLatin1String("sheetfed"), Qt::CaseInsensitive);
    }
    if (FindOption(h, "duplex") >= 0)
        a.duplexSupported = true;
    return a;
}

// One acquisition: a page from the flatbed, or pages from the feeder until it
// reports it is empty.
struct AcquireOutcome {
    bool success = false;
    QString error;
};

QString StatusText(SANE_Status status) {
    return QString::fromLocal8Bit(sane_strstatus(status));
}

AcquireOutcome Acquire(SANE_Handle h, bool batch, Acquisition& acquisition, const BackendHook& hook,
                       const std::function<void(QImage)>& deliver) {
    LOG_METHOD();
    AcquireOutcome outcome;
    // Reads of 32 KB into a buffer that stays in the cache, each copied once
    // into the page: measured faster on the test backend than reads straight
    // into the page's fresh memory (which the kernel then faults in page by
    // page during the read) and than smaller or larger reads.
    std::vector<std::uint8_t> buffer(32 * 1024);
    int pages = 0;
    SaneFrameReader reader;
    const std::atomic<bool>& cancel = acquisition.cancel;
    for (;;) {
        bool feederEmpty = false;
        bool failed = false;
        bool firstFrame = true;
        for (;;) { // the frames of one page
            if (cancel) {
                outcome.error = StatusText(SANE_STATUS_CANCELLED);
                failed = true;
                break;
            }
            SANE_Status status = sane_start(h);
            acquisition.Answered();
            if (status == SANE_STATUS_NO_DOCS && pages > 0 && firstFrame) {
                feederEmpty = true;
                break;
            }
            if (status != SANE_STATUS_GOOD) {
                outcome.error = StatusText(status);
                failed = true;
                break;
            }
            firstFrame = false;
            // Only now are the parameters exact; before sane_start they may
            // be an estimate.
            SANE_Parameters parameters;
            status = sane_get_parameters(h, &parameters);
            if (status != SANE_STATUS_GOOD) {
                outcome.error = StatusText(status);
                failed = true;
                break;
            }
            LOG_MESSAGE("frame format {} depth {} {}x{} bpl {}", int(parameters.format),
                        parameters.depth, parameters.pixels_per_line, parameters.lines,
                        parameters.bytes_per_line);
            if (!reader.BeginFrame(parameters)) {
                outcome.error = reader.Error();
                failed = true;
                break;
            }
            for (;;) {
                if (cancel) {
                    status = SANE_STATUS_CANCELLED;
                    break;
                }
                if (hook)
                    hook("read");
                SANE_Int length = 0;
                status = sane_read(h, buffer.data(), SANE_Int(buffer.size()), &length);
                acquisition.Answered();
                if (status != SANE_STATUS_GOOD)
                    break;
                if (length > 0 && !reader.Append(buffer.data(), std::size_t(length))) {
                    status = SANE_STATUS_NO_MEM;
                    break;
                }
            }
            if (status == SANE_STATUS_NO_DOCS && pages > 0) {
                feederEmpty = true;
                break;
            }
            if (status != SANE_STATUS_EOF) {
                outcome.error = status == SANE_STATUS_NO_MEM && !reader.Error().isEmpty()
                                    ? reader.Error()
                                    : StatusText(status);
                failed = true;
                break;
            }
            reader.EndFrame();
            if (reader.PageComplete())
                break;
        }
        if (failed)
            break;
        if (feederEmpty) {
            outcome.success = true;
            break;
        }
        QImage page = reader.TakePage();
        if (page.isNull()) {
            outcome.error = reader.Error().isEmpty() ? QStringLiteral("the page holds no line")
                                                     : reader.Error();
            break;
        }
        ++pages;
        deliver(std::move(page));
        if (!batch) {
            outcome.success = true;
            break;
        }
    }
    // Not while a cancel from the session is inside the backend.
    acquisition.SetHandle(nullptr);
    sane_cancel(h);
    LOG_VALUE("pages", pages);
    return outcome;
}

} // namespace

template <class R> std::optional<R> SaneScannerSession::Ask(std::function<R()> fn) {
    // The wait serves timers and queued calls, which may come back here;
    // they are refused rather than waiting behind the call they interrupt.
    if (inCall_) {
        lastError_ = QStringLiteral("the scanner is busy");
        return std::nullopt;
    }
    QPointer<SaneScannerSession> alive(this);
    inCall_ = true;
    // A call that does not return in time keeps the device it may have
    // opened; whichever of it and this session lets go last closes it, so
    // the device is not left open (and busy) for every later call.
    auto device = device_;
    auto end = std::make_shared<std::atomic<int>>(Acquisition::kRunning);
    std::optional<R> result = runtime_->Call<R>(
        [fn = std::move(fn), device, end] {
            R r = fn();
            if (end->exchange(Acquisition::kReturned) == Acquisition::kGivenUp)
                Close(*device);
            return r;
        },
        CallTimeout());
    if (!alive)
        return result;
    inCall_ = false;
    if (!result) {
        lastError_ = QStringLiteral("the scanner does not answer");
        // Unless the call came back just now, the next call opens the
        // device afresh.
        if (end->exchange(Acquisition::kGivenUp) != Acquisition::kReturned)
            device_ = std::make_shared<sane_detail::Device>();
    }
    return result;
}

// ---- options of the selected source ----

class SaneScannerSession::OptionAccess : public ScannerOptionAccess {
  public:
    explicit OptionAccess(SaneScannerSession& session) : session_(session) {}

    std::vector<ScannerOption> ReadOptions() override {
        if (session_.acquiring_)
            return {};
        const QString name = session_.SelectedSourceName();
        auto device = session_.device_;
        auto result = session_.Ask<std::vector<ScannerOption>>([device, name] {
            if (Open(*device, name) != SANE_STATUS_GOOD)
                return std::vector<ScannerOption>{};
            return ReadAll(device->handle);
        });
        return result ? std::move(*result) : std::vector<ScannerOption>{};
    }

    OptionWriteResult WriteOption(const QByteArray& option, const QVariant& value) override {
        if (session_.acquiring_) {
            OptionWriteResult busy;
            busy.error = QStringLiteral("a scan is running");
            return busy;
        }
        const QString name = session_.SelectedSourceName();
        auto device = session_.device_;
        auto result = session_.Ask<OptionWriteResult>([device, name, option, value] {
            if (const SANE_Status s = Open(*device, name); s != SANE_STATUS_GOOD) {
                OptionWriteResult failed;
                failed.error = StatusText(s);
                return failed;
            }
            return Write(device->handle, option, value);
        });
        if (!result) {
            OptionWriteResult failed;
            failed.error = session_.lastError_;
            return failed;
        }
        return *result;
    }

  private:
    SaneScannerSession& session_;
};

// ---- the session ----

SaneScannerSession::SaneScannerSession(QObject* parent)
    : ScannerSession(parent), runtime_(sane_detail::Runtime::Instance()),
      device_(std::make_shared<sane_detail::Device>()),
      delivery_(std::make_shared<sane_detail::Delivery>()),
      options_(std::make_unique<OptionAccess>(*this)), watchdog_(new QTimer(this)) {
    delivery_->target = this;
    connect(watchdog_, &QTimer::timeout, this, &SaneScannerSession::Watch);
}

SaneScannerSession::~SaneScannerSession() {
    {
        std::lock_guard lock(delivery_->mutex);
        delivery_->target = nullptr;
    }
    if (acquisition_) {
        // Its worker closes the device when it returns, if it ever does.
        Abandon();
    } else {
        auto device = device_;
        runtime_->Post([device] { Close(*device); });
    }
}

std::vector<ScannerSource> SaneScannerSession::Sources() {
    LOG_METHOD();
    // The worker is busy with the scan: asking would only wait for it.
    if (acquiring_)
        return sources_;
    BackendHook hook = hook_;
    auto result = Ask<std::vector<ScannerSource>>([hook] { return ListDevices(hook); });
    if (result) {
        sources_ = std::move(*result);
        sourcesListed_ = true;
    }
    return result ? sources_ : std::vector<ScannerSource>{};
}

int SaneScannerSession::SourceCount() {
    return int(Sources().size());
}

QString SaneScannerSession::DeviceType(const QString& name) const {
    for (const ScannerSource& s : sources_)
        if (s.name == name)
            return s.type;
    return {};
}

bool SaneScannerSession::SelectSourceByName(const QString& name) {
    LOG_METHOD();
    if (!sourcesListed_)
        Sources();
    for (const ScannerSource& s : sources_) {
        if (s.name == name) {
            selected_ = name;
            return true;
        }
    }
    LOG_VALUE("unknown source", name.toStdString());
    return false;
}

QString SaneScannerSession::SelectedSourceName() {
    if (!selected_.isEmpty())
        return selected_;
    if (!sourcesListed_)
        Sources();
    return sources_.empty() ? QString() : sources_.front().name;
}

bool SaneScannerSession::SelectAcquireSource(QWidget* parent) {
    LOG_METHOD();
    const std::vector<ScannerSource> sources = Sources();
    if (sources.empty())
        return false;
    const QString chosen = sourceDialog_
                               ? sourceDialog_(parent, sources, SelectedSourceName())
                               : ScannerSourceDialog::Choose(parent, sources, SelectedSourceName());
    if (chosen.isEmpty())
        return false;
    selected_ = chosen;
    return true;
}

void SaneScannerSession::SetDefaultParams() {
    LOG_METHOD();
    params_ = ScanParameters{};
    if (acquiring_)
        return;
    const QString name = SelectedSourceName();
    auto device = device_;
    // A fresh handle starts from the backend's defaults.
    Ask<bool>([device, name] {
        Close(*device);
        return !name.isEmpty() && Open(*device, name) == SANE_STATUS_GOOD;
    });
}

QString SaneScannerSession::SourceToTalkTo() {
    if (acquiring_) {
        lastError_ = QStringLiteral("a scan is running");
        return {};
    }
    const QString name = SelectedSourceName();
    if (name.isEmpty())
        lastError_ = QStringLiteral("no scanner");
    return name;
}

bool SaneScannerSession::GetFromScanner() {
    LOG_METHOD();
    const QString name = SourceToTalkTo();
    if (name.isEmpty())
        return false;
    auto device = device_;
    const QString type = DeviceType(name);
    const BackendHook hook = hook_;
    auto result = Ask<Abilities>([device, name, type, hook] {
        Abilities a;
        if (hook)
            hook("open");
        if (Open(*device, name) != SANE_STATUS_GOOD)
            return a;
        const AbilityRead read = ReadAbilities(device->handle, type);
        a.ok = true;
        a.duplexSupported = read.duplexSupported;
        a.feederEnabled = read.feederEnabled;
        return a;
    });
    if (!result)
        return false;
    if (!result->ok) {
        lastError_ = QStringLiteral("the scanner %1 cannot be opened").arg(name);
        return false;
    }
    duplexSupported_ = result->duplexSupported;
    feederEnabled_ = result->feederEnabled;
    return true;
}

ScannerOptionAccess& SaneScannerSession::Options() {
    return *options_;
}

bool SaneScannerSession::StartAcquire(QWidget* parent) {
    LOG_METHOD();
    const QString name = SourceToTalkTo();
    if (name.isEmpty())
        return false;
    auto device = device_;
    const ScanParameters params = params_;
    bool applied = false;
    if (params.visibleDialog) {
        // The dialog starts from the parameters and the operator has the last
        // word, so they are applied now and not again before the scan.
        auto opened = Ask<bool>([device, name, params] {
            if (Open(*device, name) != SANE_STATUS_GOOD)
                return false;
            Apply(device->handle, params);
            return true;
        });
        if (!opened || !*opened) {
            lastError_ = QStringLiteral("the scanner %1 cannot be opened").arg(name);
            return false;
        }
        const bool accepted = driverDialog_ ? driverDialog_(parent, *options_)
                                            : ScannerOptionsDialog::Run(parent, *options_);
        if (!accepted) {
            lastError_ = QStringLiteral("cancelled");
            return false;
        }
        applied = true;
        // The dialog may have given up on a device that did not answer.
        device = device_;
    }

    acquiring_ = true;
    lastError_.clear();
    auto acquisition = std::make_shared<Acquisition>();
    acquisition->Answered();
    acquisition_ = acquisition;
    auto delivery = delivery_;
    const QString type = DeviceType(name);
    const BackendHook hook = hook_;
    acquisition->task = runtime_->Post([device, name, params, applied, acquisition, delivery, type,
                                        hook] {
        AcquireOutcome outcome;
        Abilities abilities;
        if (const SANE_Status s = Open(*device, name); s != SANE_STATUS_GOOD) {
            outcome.error = StatusText(s);
        } else {
            SANE_Handle h = device->handle;
            acquisition->SetHandle(h);
            if (!applied)
                Apply(h, params);
            const AbilityRead read = ReadAbilities(h, type);
            abilities = {true, read.duplexSupported, read.feederEnabled};
            // The feeder in use, however it was chosen: read on until it is
            // empty.
            const bool batch = read.feederEnabled;
            // The session waits for its Finish; it must come whatever happens.
            try {
                outcome = Acquire(h, batch, *acquisition, hook, [&](QImage page) {
                    if (acquisition->abandoned)
                        return;
                    delivery->Send([acquisition, page = std::move(page)](SaneScannerSession* s) {
                        s->Deliver(acquisition, page);
                    });
                });
            } catch (const std::exception& e) {
                // As at the end of a scan: not while a cancel from the
                // session is inside the backend.
                acquisition->SetHandle(nullptr);
                sane_cancel(h);
                outcome = {false, QString::fromLocal8Bit(e.what())};
            }
        }
        if (acquisition->end.exchange(Acquisition::kReturned) == Acquisition::kGivenUp) {
            // The session has gone on with a fresh handle; this one is done.
            Close(*device);
            return;
        }
        delivery->Send([acquisition, outcome, abilities](SaneScannerSession* s) {
            s->Finish(acquisition, outcome.success, outcome.error, abilities);
        });
    });
    watchdog_->start(std::clamp<std::chrono::milliseconds>(
        noDataTimeout_ / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000)));
    return true;
}

void SaneScannerSession::Deliver(const std::shared_ptr<sane_detail::Acquisition>& acquisition,
                                 const QImage& page) {
    // Pages of a scan given up are not the pages of the scan after it.
    if (acquisition == acquisition_)
        emit PageAcquired(page);
}

void SaneScannerSession::Finish(const std::shared_ptr<sane_detail::Acquisition>& acquisition,
                                bool success, const QString& error, const Abilities& abilities) {
    if (acquisition != acquisition_)
        return;
    acquisition_.reset();
    watchdog_->stop();
    acquiring_ = false;
    lastError_ = error;
    if (abilities.ok) {
        duplexSupported_ = abilities.duplexSupported;
        feederEnabled_ = abilities.feederEnabled;
    }
    LOG_VALUE("acquisition succeeded", success);
    emit AcquisitionFinished(success, error);
}

void SaneScannerSession::Abandon() {
    std::shared_ptr<Acquisition> acquisition = acquisition_;
    acquisition->abandoned = true;
    acquisition->cancel = true;
    // SANE lets sane_cancel come from another thread: a device waiting in a
    // read may return at once. Whether it does or not, the session does not
    // wait for it.
    Acquisition::CancelDevice(acquisition);
    // A worker that has returned already keeps its device and goes on
    // taking calls; its Finish is on its way and is ignored.
    if (acquisition->end.exchange(Acquisition::kGivenUp) == Acquisition::kReturned)
        return;
    runtime_->Abandon(acquisition->task);
    device_ = std::make_shared<sane_detail::Device>();
}

void SaneScannerSession::GiveUp(const QString& error) {
    std::shared_ptr<Acquisition> acquisition = acquisition_;
    if (!acquisition || acquisition->abandoned)
        return;
    LOG_ERROR("scan ended: {}", error.toStdString());
    Abandon();
    // Queued, after the pages already on their way.
    QMetaObject::invokeMethod(
        this, [this, acquisition, error] { Finish(acquisition, false, error, {}); },
        Qt::QueuedConnection);
}

void SaneScannerSession::Watch() {
    if (!acquisition_) {
        watchdog_->stop();
        return;
    }
    if (acquisition_->Silence() >= noDataTimeout_)
        GiveUp(QStringLiteral("the scanner sent no data for %1 s; the scan was ended")
                   .arg(QString::number(double(noDataTimeout_.count()) / 1000.0)));
}

void SaneScannerSession::CancelAcquire() {
    std::shared_ptr<Acquisition> acquisition = acquisition_;
    if (!acquisition || acquisition->abandoned || acquisition->cancel)
        return;
    // The worker stops after the line it reads, or at once where the device
    // honours sane_cancel, and ends the scan as cancelled itself, so no
    // second thread enters SANE while it lets go of the device. One that is
    // stuck in its driver is given up after a short grace.
    acquisition->cancel = true;
    Acquisition::CancelDevice(acquisition);
    QTimer::singleShot(cancelGrace_, this, [this, acquisition] {
        if (acquisition_ == acquisition)
            GiveUp(StatusText(SANE_STATUS_CANCELLED));
    });
}

} // namespace platform
