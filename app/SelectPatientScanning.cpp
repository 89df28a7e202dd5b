// The main window's scanning: "&Add page" and "&Rescan" on the program's one
// scanner session. A scan runs in the session's scanner program; its pages arrive
// here one by one and land only in the job that asked for them, while the
// operations that would change that job wait for the scan's end. A scan the
// operator cancels leaves the strip as it was: whatever pages it brought go
// again, and a rescan replaces nothing.
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/RadioGroup.h"
#include "app/ScanPage.h"
#include "app/ScanRules.h"
#include "app/SelectPatientForm.h"
#include "platform/Log.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>

namespace {
const QString kNoScannersText = QStringLiteral("No scanners available");
const QString kScanFailedText = QStringLiteral(
    "Scan failed. Please check your settings and verify that the scanner is connected");
const QString kBusyScanningText = QStringLiteral("Busy Scanning");

// The failure message with what the operator is told beside it, when there
// is something: a page refused, or the options that cannot be shown.
QString WithDetail(const QString& text, const QString& detail) {
    return detail.isEmpty() ? text : text + QStringLiteral("\n\n") + detail;
}
} // namespace

void TSelectPatient::AddPageBtnClick() {
    if (!Job || scanning_ || StoreJobRunning() || LoadRunning())
        return;
    LOG_METHOD();
    HandleScanning(false);
}

void TSelectPatient::SScanClick() {
    if (!Job || scanning_ || StoreJobRunning() || LoadRunning())
        return;
    LOG_METHOD();
    HandleScanning(true);
}

bool TSelectPatient::HandleScanning(bool rescan) {
    platform::ScannerSession* session = ScannerSession();
    TDicomOptions* dialog = DicomOptionsForm();
    if (!Job || !session || !dialog || scanning_)
        return false;
    // "Busy Scanning" from the first word with the scanner to the scan's end;
    // each way that ends before the scan starts clears it.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    StatusText->setText(kBusyScanningText);
    const auto fail = [this](const QString& text) {
        StatusText->clear();
        QApplication::restoreOverrideCursor();
        UpdateScanPageControls();
        ShowMessage(text);
        return false;
    };
    // A device that did not answer is asked nothing more: each further
    // question (the device list, its settings) would wait the full bound
    // again, the window taking no input meanwhile.
    const auto unanswered = [session] { return session->LastCallUnanswered(); };

    // The configured scanner is opened by its name; the device list (which
    // with every back-end of the machine takes seconds) is asked for only
    // when none is configured or it does not open.
    const QString configured = dialog->OSourceName->text();
    const bool opened = NamesAScanner(configured) && session->SelectSourceByName(configured);
    if (!opened) {
        if (NamesAScanner(configured) && unanswered())
            return fail(kScanFailedText);
        if (session->SourceCount() == 0)
            return fail(kNoScannersText);
        if (NamesAScanner(configured) && !session->SelectSourceByName(configured))
            // Never on another scanner without a word.
            return fail(QStringLiteral("The scanner \"%1\" chosen in the settings was not found. "
                                       "Check that it is connected, or choose another scanner in "
                                       "the settings.")
                            .arg(configured));
    }
    const QString source = session->SelectedSourceName();
    session->SetDefaultParams();
    if (unanswered())
        return fail(kScanFailedText);
    session->SelectSourceByName(source);
    if (!session->GetFromScanner())
        return fail(kScanFailedText);
    session->SelectSourceByName(source);

    platform::ScanParameters& p = session->Params();
    p.pixelType = PixelTypeForDocumentColor(dialog->DocumentColor->ItemIndex());
    p.xResolution = p.yResolution = ResolutionForDocumentType(dialog->DocumentType->ItemIndex());
    p.autoBorderDetection = dialog->cbAutoBorderDetection->isChecked();
    p.autoBright = dialog->cbAutoBright->isChecked();
    p.autoFeed = dialog->cbAutoFeed->isChecked();
    p.autoDeskew = dialog->cbAutoDeskew->isChecked();
    p.autoRotate = dialog->cbAutoRotate->isChecked();
    p.duplexEnabled = dialog->cbDuplex->isChecked();
    p.feederEnabled = dialog->cbFeederEnabled->isChecked();
    p.visibleDialog = dialog->RGSettingsSource->ItemIndex() == 0; // "Native driver"

    // Where this scan's pages go, fixed now and by identity.
    scanJob_ = Job.get();
    scanAnchor_ = Job->Pages.Selected();
    rescan_ = rescan;
    rescanPage_ = rescan ? Job->Pages.Selected() : kNoPage;
    scanDelivered_.clear();
    scanCancelled_ = false;
    scanning_ = true;
    UpdateScanPageControls();
    if (!scanPageConnection_)
        scanPageConnection_ = connect(session, &platform::ScannerSession::PageAcquired, this,
                                      &TSelectPatient::ImageAcquired);
    if (!scanEndConnection_)
        scanEndConnection_ = connect(session, &platform::ScannerSession::AcquisitionFinished, this,
                                     &TSelectPatient::ScanFinished);
    if (!session->StartAcquire(this)) {
        LOG_ERROR("The scan did not start: {}", session->LastError().toStdString());
        scanning_ = false;
        scanJob_ = nullptr;
        return fail(WithDetail(kScanFailedText, session->FailureDetail()));
    }
    if (!ScanCancelButton) {
        ScanCancelButton = new QPushButton(QStringLiteral("Cancel"), StatusBar1);
        ScanCancelButton->setObjectName(QStringLiteral("ScanCancelButton"));
        ScanCancelButton->setAutoDefault(false);
        connect(ScanCancelButton, &QPushButton::clicked, this, &TSelectPatient::CancelScanning);
        StatusBar1->addPermanentWidget(ScanCancelButton);
    }
    ScanCancelButton->show();
    ScanCancelButton->setEnabled(true);
    return true;
}

void TSelectPatient::ImageAcquired(const QImage& page) {
    // A page arriving after its scan, or for a job that has ended, has no
    // place to go.
    if (!scanning_ || !Job || Job.get() != scanJob_) {
        LOG_ERROR("A scanned page arrived with no scan of this job to take it; dropped");
        return;
    }
    // The scanner program may still hand over a page it read before it saw
    // the Cancel; the scan's end takes back the earlier ones too, so this one
    // never shows.
    if (scanCancelled_) {
        LOG_MESSAGE("A page of a cancelled scan arrived; dropped");
        return;
    }
    TPageStrip& strip = Job->Pages;
    const TPageId id = strip.Insert(ScanInsertPosition(strip, scanAnchor_), page);
    scanDelivered_.push_back(id);
    strip.Select(id);
    Scan->SThumbnailview->ShowStrip(strip);
    ShowSelectedPage();
}

void TSelectPatient::ScanFinished(bool success, const QString& error) {
    if (!scanning_)
        return;
    scanning_ = false;
    QApplication::restoreOverrideCursor();
    if (ScanCancelButton)
        ScanCancelButton->hide();
    StatusText->clear();
    const bool sameJob = Job && Job.get() == scanJob_;
    scanJob_ = nullptr;
    // A rescan replaces its page only when it brought pages and ended well;
    // the page is found by itself, wherever it is now.
    if (sameJob && rescan_ && success && !scanDelivered_.empty() && !scanCancelled_) {
        Job->Pages.Delete(rescanPage_);
        Scan->SThumbnailview->ShowStrip(Job->Pages);
        ShowSelectedPage();
    }
    // The operator's Cancel takes back what the scan brought, whenever its
    // pages came: a page of a cancelled scan is neither added nor swapped in.
    if (sameJob && scanCancelled_ && !scanDelivered_.empty()) {
        TPageStrip& strip = Job->Pages;
        for (TPageId page : scanDelivered_)
            strip.Delete(page);
        strip.Select(strip.Page(scanAnchor_) ? scanAnchor_ : strip.IdAt(0));
        Scan->SThumbnailview->ShowStrip(strip);
        ShowSelectedPage();
        LOG_MESSAGE("Scan cancelled: its {} pages taken back", scanDelivered_.size());
    }
    scanDelivered_.clear();
    rescanPage_ = kNoPage;
    UpdateScanPageControls();
    // "&Add page" was disabled while the scan ran, which moved the focus
    // away; the next Enter on the page scans again.
    if (PageControl1->ActivePage() == Scan && Scan->AddPageBtn->isEnabled())
        Scan->AddPageBtn->setFocus(Qt::OtherFocusReason);
    if (!success) {
        LOG_ERROR("Scan failed: {}", error.toStdString());
        if (!scanCancelled_)
            ShowMessage(WithDetail(
                kScanFailedText, ScannerSession() ? ScannerSession()->FailureDetail() : QString()));
    }
}

void TSelectPatient::CancelScanning() {
    platform::ScannerSession* session = ScannerSession();
    if (!scanning_ || !session)
        return;
    scanCancelled_ = true;
    if (ScanCancelButton)
        ScanCancelButton->setEnabled(false);
    session->CancelAcquire();
}
