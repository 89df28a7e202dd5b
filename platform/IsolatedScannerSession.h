#pragma once
// The scanner session of the window's process. SANE never loads here: every
// device call runs in the scanner program (platform/ScannerProgram.cpp), a
// process of its own that this session starts on its first call, reuses, and
// starts afresh after it died or was killed. A SANE back-end runs threads of
// its own that can hang or crash; in that program they cost one scan, and the
// window goes on.
//
// All bounds are kept here: a call that waits for an answer waits at most
// CallTimeout() (painting the windows meanwhile, taking no input); a scan
// from which nothing comes for NoDataTimeout() ends as failed; a "Cancel" the
// device does not obey within the cancel grace ends the scan without it.
// Each of these kills the scanner program and reaps it.
#include "platform/ScannerProtocol.h"
#include "platform/ScannerSession.h"

#include <QElapsedTimer>
#include <QPointer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QProcess;
class QTimer;
class QEventLoop;

namespace platform {

class ScannerSourceDialog;

class IsolatedScannerSession : public ScannerSession {
    Q_OBJECT
  public:
    explicit IsolatedScannerSession(QObject* parent = nullptr);
    ~IsolatedScannerSession() override;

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
    QString FailureDetail() const override { return failureDetail_; }
    bool LastCallUnanswered() const override { return unanswered_; }

    // The options of the selected source, for the driver dialog (and tests).
    ScannerOptionAccess& Options();

    // What stands for the driver's own dialog; true to scan, false to cancel.
    // The default is ScannerOptionsDialog.
    using DriverDialog = std::function<bool(QWidget* parent, ScannerOptionAccess& options)>;
    void SetDriverDialog(DriverDialog dialog) { driverDialog_ = std::move(dialog); }
    // What lets the operator choose a source; the chosen name, or empty when
    // cancelled. The default is ScannerSourceDialog, which opens at once and
    // fills in as the list arrives.
    using SourceDialog = std::function<QString(
        QWidget* parent, const std::vector<ScannerSource>& sources, const QString& selected)>;
    void SetSourceDialog(SourceDialog dialog) { sourceDialog_ = std::move(dialog); }

    // A scan from which the device sends no byte of its page for this long
    // is ended as failed; long enough for a lamp's warm-up.
    void SetNoDataTimeout(std::chrono::milliseconds timeout) { noDataTimeout_ = timeout; }
    std::chrono::milliseconds NoDataTimeout() const { return noDataTimeout_; }

    // How long a cancelled scan may take to stop before the scanner program
    // is killed and the scan ends as cancelled without it; likewise how long
    // the program may take to close its device and end when the session
    // goes.
    void SetCancelGrace(std::chrono::milliseconds grace) { cancelGrace_ = grace; }

    // For tests: makes the scanner program hold every device call of a kind
    // ("list", "open", "read") until the folder has a file "release". The
    // program also leaves a file "cancelled-<id>" there when the cancel of a
    // running scan has reached it.
    void SetTestHold(scanner_protocol::TestHold hold) { hold_ = std::move(hold); }

    // The scanner program's process id; 0 while none runs.
    qint64 ProgramPid() const;

  private:
    class OptionAccess;
    using Frame = scanner_protocol::Frame;
    using Kind = scanner_protocol::Kind;
    using Reply = std::function<void(const Frame&)>;

    bool EnsureProgram();
    // Kills the scanner program (it is reaped when it has ended) and forgets
    // every request that was waiting for it.
    void KillProgram(const QString& why);
    void ReadOutput();
    void ProgramEnded(QProcess* process, int exitCode, int exitStatus);
    void Dispatch(const Frame& frame);
    void ScanFrame(const Frame& frame);
    // Sends a request; its reply goes to `reply` (not when the request is
    // given up).
    std::optional<quint32> Send(Kind kind, const QByteArray& payload, Reply reply = {});
    // Sends a request and waits for its reply within the call bound; nullopt
    // (see lastError_) when none came.
    std::optional<Frame> Call(Kind kind, const QByteArray& payload, Kind expected);
    scanner_protocol::DeviceRequest RequestFor(const QString& name) const;
    QString DeviceType(const QString& name) const;
    QString SourceToTalkTo();
    bool TryOpen(const QString& name);
    void Finish(bool success, const QString& error);
    void Watch();
    QImage TakePage(const scanner_protocol::PageReply& page);
    // What the scanner program's death means for a scan or a call.
    QString DeathText(int exitCode, int exitStatus) const;

    QProcess* process_ = nullptr;
    qint64 pid_ = 0;
    // Programs killed and not reaped yet; the session waits for them, within
    // a bound, before it goes.
    std::vector<QPointer<QProcess>> ending_;
    scanner_protocol::FrameReader reader_;
    quint32 nextId_ = 1;
    std::map<quint32, Reply> waiting_;
    bool inCall_ = false;
    bool unanswered_ = false; // the last call got no answer
    QEventLoop* callLoop_ = nullptr;
    QString programDeath_;                   // why the program ended, while a call waits
    QPointer<ScannerSourceDialog> choosing_; // the source chooser, while it waits for its list

    // The running scan.
    bool acquiring_ = false;
    quint32 scanId_ = 0;
    bool cancelling_ = false;
    int scanPages_ = 0;
    QString scanDevice_;
    QElapsedTimer lastAnswer_; // since the scan's page bytes last grew
    qint64 scanBytes_ = 0;
    QTimer* watchdog_;
    QTimer* cancelTimer_;

    std::unique_ptr<OptionAccess> options_;
    std::chrono::milliseconds noDataTimeout_{120000};
    std::chrono::milliseconds cancelGrace_{2000};
    scanner_protocol::TestHold hold_;

    std::vector<ScannerSource> sources_; // as last listed
    bool sourcesListed_ = false;
    QStringList opened_; // names that opened, listed or not
    QString selected_;
    ScanParameters params_;
    bool duplexSupported_ = false;
    bool feederEnabled_ = false;
    QString lastError_;
    QString failureDetail_;
    DriverDialog driverDialog_;
    SourceDialog sourceDialog_;
};

// Where the scanner program is: beside the running program, else where this
// build put it.
QString ScannerProgramPath();

} // namespace platform
