#pragma once
// What the Scan page and the settings dialog need of a scanner: the sources,
// the parameters a scan is made with, the abilities of the chosen source, and
// an acquisition that delivers its pages one by one.
//
// All methods are called on the user-interface thread. Calls that talk to the
// device wait for it at most CallTimeout(), painting the windows meanwhile but
// taking no input; the acquisition itself runs elsewhere (the scanner
// program) and reports through signals from the event loop, so the window
// stays painted.
#include "platform/ScannerOptions.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <chrono>
#include <vector>

class QWidget;

namespace platform {

struct ScannerSource {
    QString name; // what OSourceName stores and SelectSourceByName takes
    QString vendor;
    QString model;
    QString type; // "flatbed scanner", "sheetfed scanner", ...

    // "vendor model (name)", as the source selection lists it.
    QString DisplayText() const;
};

// The parameters a scan is made with; what the driver makes of them is its own
// affair (a parameter the device has no option for is left to it).
struct ScanParameters {
    ScanPixelType pixelType = ScanPixelType::BlackWhite;
    int xResolution = 300; // dots per inch
    int yResolution = 300;
    bool autoBorderDetection = false;
    bool autoBright = false;
    bool autoFeed = false;
    bool autoDeskew = false;
    bool autoRotate = false;
    bool duplexEnabled = false;
    bool feederEnabled = false;
    // Show the driver's own dialog before scanning.
    bool visibleDialog = false;
};

class ScannerSession : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    ~ScannerSession() override = default;

    // Number of sources the system offers now; 0 when there is none or asking
    // failed.
    virtual int SourceCount() = 0;
    virtual std::vector<ScannerSource> Sources() = 0;

    // Lets the operator choose a source; true when one was chosen (it is then
    // the selected source).
    virtual bool SelectAcquireSource(QWidget* parent) = 0;
    // Selects the source of that name; false (selection unchanged) when no
    // such source exists.
    virtual bool SelectSourceByName(const QString& name) = 0;
    // The selected source; the first source when none was selected.
    virtual QString SelectedSourceName() = 0;

    // Back to the driver's defaults, on the device and in Params().
    virtual void SetDefaultParams() = 0;
    // Reads the selected source's current settings and abilities; false when
    // the source cannot be opened or read.
    virtual bool GetFromScanner() = 0;
    virtual bool DuplexSupported() const = 0;
    virtual bool FeederEnabled() const = 0;

    virtual ScanParameters& Params() = 0;

    // Starts scanning with Params(). With visibleDialog, the driver's dialog
    // is shown first (parent: its parent window); closing it with Cancel is a
    // failed acquisition. Returns false when nothing was started (no source,
    // busy, dialog cancelled); LastError() then says why and no signal
    // follows. Otherwise PageAcquired comes for every page, in scan order, and
    // AcquisitionFinished exactly once at the end.
    virtual bool StartAcquire(QWidget* parent) = 0;
    // Stops a running acquisition: it finishes as failed (cancelled) when the
    // device has stopped, or after a short grace when it does not; no page is
    // delivered after the call. Returns at once.
    virtual void CancelAcquire() = 0;
    virtual bool IsAcquiring() const = 0;

    virtual QString LastError() const = 0;

    // What the operator is told beside the failure message of the last
    // acquisition that did not start or did not end well, when it is more
    // than a device's failure: a page refused for not arriving whole or for
    // being larger than a page may be, or options too many to show. Empty
    // otherwise.
    virtual QString FailureDetail() const = 0;

    // Whether the last call to the device got no answer within
    // CallTimeout(). A device that does not answer is not asked again in
    // the same attempt: each question would wait the full bound.
    virtual bool LastCallUnanswered() const = 0;

    void SetCallTimeout(std::chrono::milliseconds timeout) { callTimeout_ = timeout; }
    std::chrono::milliseconds CallTimeout() const { return callTimeout_; }

  signals:
    // One page as 24-bit RGB (QImage::Format_RGB888).
    void PageAcquired(const QImage& page);
    // success: every page was read and the scan ended normally.
    void AcquisitionFinished(bool success, const QString& error);

  private:
    std::chrono::milliseconds callTimeout_{30000};
};

} // namespace platform
