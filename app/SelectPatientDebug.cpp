// The main window's hidden debug mode: the page-file preview and the diagnostic zip.
#include "app/BusyWork.h"
#include "app/DiagnosticZip.h"
#include "app/PageControl.h"
#include "app/PageFileList.h"
#include "app/PrintPreviewPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "dicom/SupportFunctions.h"
#include "platform/Log.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QListWidget>
#include <QPixmap>
#include <QStandardPaths>

namespace {

// Image1Click appends this to the window's title when debug mode starts.
const QString kDebugCaptionSuffix = QStringLiteral("    -- debug mode enabled");
// This index must match the order in which BuildPages adds the pages: Search, Add Patient, Print
// Preview, Scan.
constexpr int kPrintPreviewPage = 2; // "Print Preview" in the page control

// The hook is a function-local static, so it exists at first use. It stays empty until
// SetDiagnosticZipNameHook sets it.
TSelectPatient::TSaveNameHook& ZipNameHook() {
    static TSelectPatient::TSaveNameHook hook;
    return hook;
}

// The full path goes under Qt::UserRole, where ImageEnMView1ImageSelect reads it back. An entry
// that could not be drawn shows its error as the tooltip.
QListWidgetItem* NewPreviewEntry(const pagefiles::TPageFile& entry) {
    auto* item = new QListWidgetItem(QIcon(QPixmap::fromImage(entry.thumbnail)),
                                     QFileInfo(entry.path).fileName());
    item->setData(Qt::UserRole, entry.path);
    if (!entry.drawn)
        item->setToolTip(entry.error);
    return item;
}

} // namespace

// Replaces the zip-name hook for the rest of the run. While the hook is set, OfferDiagnosticZip
// takes its answer in place of the save dialog, and an empty answer cancels.
void TSelectPatient::SetDiagnosticZipNameHook(TSaveNameHook hook) {
    ZipNameHook() = std::move(hook);
}

void TSelectPatient::ConnectDebugMode() {
    connect(TabSheet1->Image1, &TClickablePicture::Clicked, this, &TSelectPatient::Image1Click);
    // The operator's choice only: filling the list selects nothing.
    connect(TabSheet3->ImageEnMView1, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) {
                ImageEnMView1ImageSelect(TabSheet3->ImageEnMView1->row(item));
            });
    // closeEvent takes the first non-empty reason from the busy checks, so the window refuses to
    // close while debug work runs.
    AddBusyCheck([this]() -> QString {
        if (debugWorkRunning_)
            return QStringLiteral("The debug mode is reading files. Wait until it has finished "
                                  "before closing the program.");
        return {};
    });
}

// The flag is cleared whether the work returns or throws, and the exception still reaches the
// caller. A flag left raised would refuse every later click and every close.
void TSelectPatient::RunDebugWork(const std::function<void()>& work) {
    debugWorkRunning_ = true;
    try {
        RunWhileBusy(work);
    } catch (...) {
        debugWorkRunning_ = false;
        throw;
    }
    debugWorkRunning_ = false;
}

void TSelectPatient::Image1Click(Qt::KeyboardModifiers modifiers) {
    // A plain click, or a click while debug work runs, does nothing.
    if (!(modifiers & Qt::ControlModifier) || debugWorkRunning_)
        return;
    LOG_METHOD();
    DebugMode = true;
    PageControl1->SetTabVisible(kPrintPreviewPage, true);
    // The search page, current now, needs its own tab for the tab row to
    // show at all (it hides it when "Add Patient" is not offered).
    PageControl1->SetTabVisible(0, true);

    QString folder;
    GetRegistryParameter(QStringLiteral("DataFolder"), folder);
    QListWidget* list = TabSheet3->ImageEnMView1;
    list->clear();
    TabSheet3->ImageEnView1->Clear();

    // Each entry is added as soon as it is drawn, by a queued call this
    // thread serves while the worker goes on with the next file.
    QImage firstPage;
    RunDebugWork([this, folder, list, &firstPage] {
        pagefiles::ListPageFiles(folder, [this, list, &firstPage](pagefiles::TPageFile entry) {
            // Only page number 0 is kept whole, to show once the listing ends; every entry is
            // listed as a thumbnail.
            if (entry.number == 0)
                firstPage = std::move(entry.page);
            // The entry is moved into the queued call, so it stays alive until this thread adds it
            // to the list.
            QMetaObject::invokeMethod(
                this, [list, entry = std::move(entry)] { list->addItem(NewPreviewEntry(entry)); },
                Qt::QueuedConnection);
            return true;
        });
    });
    // When no page 0 was listed, the viewer stays cleared.
    if (!firstPage.isNull())
        TabSheet3->ImageEnView1->SetImage(firstPage);

    setWindowTitle(windowTitle() + kDebugCaptionSuffix);
}

void TSelectPatient::ImageEnMView1ImageSelect(int idx) {
    QListWidget* list = TabSheet3->ImageEnMView1;
    // An out-of-range row such as -1, or a click during running work, is ignored.
    if (idx < 0 || idx >= list->count() || debugWorkRunning_)
        return;
    const QString path = list->item(idx)->data(Qt::UserRole).toString();
    if (path.isEmpty())
        return;
    QImage page;
    QString error;
    RunDebugWork([&page, &error, path] { page = pagefiles::DrawPageFile(path, &error); });
    // A null image means the draw failed. Clearing the viewer keeps an earlier page from staying
    // on screen as if it were this one.
    if (page.isNull()) {
        LOG_MESSAGE("Page file {} not drawn: {}", path.toStdString(), error.toStdString());
        TabSheet3->ImageEnView1->Clear();
        return;
    }
    TabSheet3->ImageEnView1->SetImage(page);
}

void TSelectPatient::OfferDiagnosticZip() {
    if (!DebugMode || debugWorkRunning_)
        return;
    QString zipPath;
    // With no hook, a save dialog opens on the desktop. Cancelling it leaves the path empty, and
    // the method returns.
    if (ZipNameHook()) {
        zipPath = ZipNameHook()();
    } else {
        QFileDialog dialog(this);
        dialog.setObjectName(QStringLiteral("dlgSaveDebugInfo"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // The default suffix turns a typed name such as "report" into "report.zip".
        dialog.setDefaultSuffix(QStringLiteral("zip"));
        dialog.setNameFilter(QStringLiteral("*.zip"));
        dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            zipPath = dialog.selectedFiles().constFirst();
    }
    if (zipPath.isEmpty())
        return;
    LOG_METHOD();

    diagnosticzip::TOutcome outcome;
    RunDebugWork([&outcome, zipPath] {
        // Both the list of files and their base folder come from the common application-data
        // folder.
        const QString base = GetCOMMON_APPDATAFolderPath();
        outcome =
            diagnosticzip::WriteDiagnosticZip(zipPath, base, diagnosticzip::DiagnosticFiles(base));
    });
    // The job goes on either way; the operator learns that the zip is not there.
    if (!outcome.written)
        ShowMessage(QStringLiteral("The diagnostic zip \"%1\" could not be written: %2")
                        .arg(QDir::toNativeSeparators(zipPath), outcome.error));
}
