#pragma once
// The scanner session on SANE.
//
// The SANE calls of the process run on one worker thread at a time, in
// order; so a handle is never used by two threads at once and the
// user-interface thread never waits inside a device call (sane_cancel, which
// SANE lets come from any thread, aside). Calls that need an answer wait for
// it at most CallTimeout() while the window keeps painting; an acquisition is
// a task of its own on the worker and reports through queued signals. A call
// or a scan that does not come back is given up: the worker stuck in it is
// left behind, a fresh one goes on, and the device is opened afresh.
#include "platform/ScannerSession.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace platform {

namespace sane_detail {
class Runtime;
struct Device;
struct Delivery;
struct Acquisition;
} // namespace sane_detail

class SaneScannerSession : public ScannerSession {
    Q_OBJECT
  public:
    explicit SaneScannerSession(QObject* parent = nullptr);
    ~SaneScannerSession() override;

    int SourceCount() override;
    std::vector<ScannerSource> Sources() override;
    bool SelectAcquireSource(QWidget* parent) override;
    bool SelectSourceByName(const QString& name) override;
    QString SelectedSourceName() override;
    void SetDefaultParams() override;
    bool GetFromScanner() override;
    bool DuplexSupported() const override { return duplexSupported_; }
    bool FeederEnabled() const override { return feederEnabled_; }
    ScanParameters& Params() override { return params_; }
    bool StartAcquire(QWidget* parent) override;
    void CancelAcquire() override;
    bool IsAcquiring() const override { return acquiring_; }
    QString LastError() const override { return lastError_; }

    // The options of the selected source, for the driver dialog (and tests).
    ScannerOptionAccess& Options();

    // What stands for the driver's own dialog; true to scan, false to cancel.
    // The default is ScannerOptionsDialog.
    using DriverDialog = std::function<bool(QWidget* parent, ScannerOptionAccess& options)>;
    void SetDriverDialog(DriverDialog dialog) { driverDialog_ = std::move(dialog); }
    // What lets the operator choose a source; the chosen name, or empty when
    // cancelled. The default is ScannerSourceDialog.
    using SourceDialog = std::function<QString(
        QWidget* parent, const std::vector<ScannerSource>& sources, const QString& selected)>;
    void SetSourceDialog(SourceDialog dialog) { sourceDialog_ = std::move(dialog); }

    // A scan from which the device sends nothing for this long is ended as
    // failed; long enough for a lamp's warm-up.
    void SetNoDataTimeout(std::chrono::milliseconds timeout) { noDataTimeout_ = timeout; }
    std::chrono::milliseconds NoDataTimeout() const { return noDataTimeout_; }

    // How long a cancelled scan may take to stop before its worker is left
    // behind and the scan ends as cancelled without it.
    void SetCancelGrace(std::chrono::milliseconds grace) { cancelGrace_ = grace; }

    // For tests: run on the worker before each device call of a kind
    // ("list" before the device list is asked for, "open" before the device
    // is opened to read its abilities, "read" before each read of a scan), so
    // that a test can make a call slow or never return.
    using BackendHook = std::function<void(const char* call)>;
    void SetBackendHook(BackendHook hook) { hook_ = std::move(hook); }

  private:
    class OptionAccess;
    struct Abilities {
        bool ok = false;
        bool duplexSupported = false;
        bool feederEnabled = false;
    };
    // Runs fn on the worker and waits for it; nullopt (see lastError_) when it
    // did not answer in time or a call of this session is already waiting.
    template <class R> std::optional<R> Ask(std::function<R()> fn);
    void Deliver(const std::shared_ptr<sane_detail::Acquisition>& acquisition, const QImage& page);
    void Finish(const std::shared_ptr<sane_detail::Acquisition>& acquisition, bool success,
                const QString& error, const Abilities& abilities);
    // Leaves the running scan to its worker without waiting for it.
    void Abandon();
    // Ends the running scan now as failed with that error.
    void GiveUp(const QString& error);
    void Watch();
    QString DeviceType(const QString& name) const;
    // The source a call may open now; empty, with the reason in lastError_,
    // while a scan runs or when there is no source.
    QString SourceToTalkTo();

    std::shared_ptr<sane_detail::Runtime> runtime_;
    std::shared_ptr<sane_detail::Device> device_;
    std::shared_ptr<sane_detail::Delivery> delivery_;
    std::shared_ptr<sane_detail::Acquisition> acquisition_; // the running scan
    std::unique_ptr<OptionAccess> options_;
    QTimer* watchdog_;
    std::chrono::milliseconds noDataTimeout_{120000};
    std::chrono::milliseconds cancelGrace_{2000};
    BackendHook hook_;
    bool inCall_ = false;

    std::vector<ScannerSource> sources_; // as last listed
    bool sourcesListed_ = false;
    QString selected_;
    ScanParameters params_;
    bool duplexSupported_ = false;
    bool feederEnabled_ = false;
    bool acquiring_ = false;
    QString lastError_;
    DriverDialog driverDialog_;
    SourceDialog sourceDialog_;
};

} // namespace platform
