#pragma once
// The SANE device calls and the mapping between a device's options and the
// program's plain values. Only the scanner program (scanner/main) links this:
// SANE's back-ends run threads of their own inside whatever process loads
// them, and one that hangs or crashes must cost that program, never the
// window's.
//
// Every call here is made by one thread, the scanner program's main one;
// ScanControl::CancelDevice alone may come from another (SANE allows
// sane_cancel from any thread).
#include "platform/ScannerOptions.h"
#include "platform/ScannerSession.h"

#include <QImage>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sane/sane.h>
#include <string>
#include <vector>

namespace platform::sane_device {

// sane_init; false when SANE cannot be used at all.
bool Init();
void Exit();

QString StatusText(SANE_Status status);

// Whether the device's back-end (the part of its name before the first
// colon) is switched on in SANE's configuration (dll.conf and dll.d, in the
// folders SANE_CONFIG_DIR names). SANE opens a device by its name even when
// its back-end is switched off; a name is taken without the device list only
// when the configuration would list it.
bool BackendConfigured(const QString& deviceName);

// Every device SANE's back-ends find (slow: each back-end probes its buses).
std::vector<ScannerSource> ListDevices();

// One open device.
class Device {
  public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() { Close(); }

    // Opens the device of that name, keeping the handle when it is open
    // already.
    SANE_Status Open(const QString& name);
    void Close();
    SANE_Handle Handle() const { return handle_; }
    bool IsOpen() const { return handle_ != nullptr; }

  private:
    SANE_Handle handle_ = nullptr;
    std::string name_;
};

std::vector<ScannerOption> ReadAll(SANE_Handle h);
OptionWriteResult Write(SANE_Handle h, const QByteArray& name, const QVariant& value);

// The scan parameters onto the device's options; what the device does not
// offer is left to it.
void Apply(SANE_Handle h, const ScanParameters& p);

struct AbilityRead {
    bool duplexSupported = false;
    bool feederEnabled = false;
};
// deviceType ("sheetfed scanner"...) decides for a device without a source
// option; empty when not known.
AbilityRead ReadAbilities(SANE_Handle h, const QString& deviceType);

// What another thread may do to a running scan: stop it.
class ScanControl {
  public:
    std::atomic<bool> cancel{false};

    // Asks the device to stop what it does now; from any thread.
    void CancelDevice() {
        cancel = true;
        std::lock_guard lock(mutex_);
        if (handle_)
            sane_cancel(handle_);
    }
    // The handle a cancel may reach; set to nullptr before the scan lets go
    // of it, so no cancel reaches a handle that is being closed.
    void SetHandle(SANE_Handle h) {
        std::lock_guard lock(mutex_);
        handle_ = h;
    }

  private:
    std::mutex mutex_;
    SANE_Handle handle_ = nullptr;
};

struct AcquireOutcome {
    bool success = false;
    QString error;
    // Why a page was refused, for the operator (see ScanEndedReply); empty
    // when none was.
    QString refusal;
    int pages = 0;
};

struct AcquireCalls {
    // Before each device call of a kind ("read"), for tests.
    std::function<void(const char* call)> hook;
    // Bytes of page data came: all the device sent in this acquisition so
    // far. Only such bytes show that a scan goes on.
    std::function<void(std::uint64_t bytes)> progress;
    // Names for the shared-memory objects pages are read into (see
    // SaneFrameReader::SetSharedPageNames); none keeps them private.
    std::function<std::string()> pageName;
    // A finished page; sharedName is the shared-memory object it lies in,
    // when it lies in one.
    std::function<void(QImage page, const std::string& sharedName)> deliver;
};

// One acquisition: a page from the flatbed, or pages from the feeder (batch)
// until it reports it is empty.
AcquireOutcome Acquire(SANE_Handle h, bool batch, ScanControl& control, const AcquireCalls& calls);

} // namespace platform::sane_device
