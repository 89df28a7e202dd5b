#pragma once
// The scanner session on SANE.
//
// Every SANE call of the process runs on one worker thread, which also calls
// sane_init when the first session is created and sane_exit when the last is
// destroyed; so a handle is never used by two threads at once and the
// user-interface thread never runs a device call itself. Calls that need an
// answer wait for it at most CallTimeout(); an acquisition is a task of its
// own on that worker and reports through queued signals.
#include "platform/ScannerSession.h"

#include <atomic>
#include <functional>
#include <memory>

namespace platform {

namespace sane_detail {
class Runtime;
struct Device;
struct Delivery;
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

  private:
    class OptionAccess;
    struct Abilities {
        bool ok = false;
        bool duplexSupported = false;
        bool feederEnabled = false;
    };
    void Finish(bool success, const QString& error, const Abilities& abilities);
    QString DeviceType(const QString& name) const;
    // The source a call may open now; empty, with the reason in lastError_,
    // while a scan runs or when there is no source.
    QString SourceToTalkTo();

    std::shared_ptr<sane_detail::Runtime> runtime_;
    std::shared_ptr<sane_detail::Device> device_;
    std::shared_ptr<sane_detail::Delivery> delivery_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::unique_ptr<OptionAccess> options_;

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
