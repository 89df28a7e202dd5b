// The main window's Scan page: the demographics, page review, file import and
// the store job.
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/OpenImageDialog.h"
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "app/StoreJob.h"
#include "dicom/DicomCharacterSets.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsSend.h"
#include "dicom/VisibleText.h"
#include "platform/FrameLoader.h"
#include "platform/Log.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

TSelectPatient::TOpenFileHook& OpenFileHook() {
    static TSelectPatient::TOpenFileHook hook;
    return hook;
}
TSelectPatient::TScanQuestionHook& ScanQuestionHook() {
    static TSelectPatient::TScanQuestionHook hook;
    return hook;
}

const QString kLoadFailedText = QStringLiteral("Loading of images failed, format not supported");
// The widest file name the load's progress dialog shows, in pixels.
constexpr int kLoadNameWidth = 600;

// The file types File > "Open" offers. Each entry's text is what the
// operator reads; the patterns after it, which the dialog hides, are what
// it matches by (it splits patterns at spaces, not at semicolons).
QStringList OpenImageFilters() {
    const std::pair<const char*, const char*> entries[] = {
        {"Common Graphic Files (*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.ico;*.cur;*.png;*.dcm;*.wmf;*.emf;"
         "*.tga;*.pxm;*.wbmp;*.jp2;*.j2k;*.dcx;*.crw;*.psd;*.iev;*.lyr;*.all;*.wdp;*.avi;*.mpg;"
         "*.wmv)",
         "*.tif *.tiff *.gif *.jpg *.jpeg *.pcx *.bmp *.ico *.cur *.png *.dcm *.wmf *.emf *.tga "
         "*.pxm *.wbmp *.jp2 *.j2k *.dcx *.crw *.psd *.iev *.lyr *.all *.wdp *.avi *.mpg *.mpeg "
         "*.wmv"},
        {"All Files (*.*)", "*"},
        {"TIFF Bitmap (*.tif;*.tiff)", "*.tif *.tiff"},
        {"CompuServe Bitmap (*.gif)", "*.gif"},
        {"JPEG Bitmap (*.jpg;*.jpeg)", "*.jpg *.jpeg"},
        {"PaintBrush (*.pcx)", "*.pcx"},
        {"Windows Bitmap (*.bmp)", "*.bmp"},
        {"Windows Icon (*.ico)", "*.ico"},
        {"Windows Cursor (*.cur)", "*.cur"},
        {"Portable Network Graphics (*.png)", "*.png"},
        {"DICOM Bitmap (*.dcm)", "*.dcm"},
        {"Windows Metafile (*.wmf)", "*.wmf"},
        {"Enhanced Windows Metafile (*.emf)", "*.emf"},
        {"Targa Bitmap (*.tga)", "*.tga"},
        {"Portable Pixmap (*.pxm)", "*.pxm"},
        {"Wireless Bitmap (*.wbmp)", "*.wbmp"},
        {"JPEG2000 (*.jp2)", "*.jp2"},
        {"JPEG2000 Code Stream (*.j2k)", "*.j2k"},
        {"Multipage PCX (*.dcx)", "*.dcx"},
        {"Camera RAW (*.crw)", "*.crw"},
        {"Photoshop PSD (*.psd)", "*.psd"},
        {"Vectorial objects (*.iev)", "*.iev"},
        {"Layers (*.lyr)", "*.lyr"},
        {"Layers and objects (*.all)", "*.all"},
        {"Microsoft HD Photo (*.wdp)", "*.wdp"},
        {"Video for Windows (*.avi)", "*.avi"},
        {"MPEG (*.mpg)", "*.mpg *.mpeg"},
        {"Windows Media Video (*.wmv)", "*.wmv"},
    };
    QStringList filters;
    for (const auto& [text, patterns] : entries)
        filters << QStringLiteral("%1 (%2)").arg(QLatin1String(text), QLatin1String(patterns));
    return filters;
}

// What the header holds is 8-bit text in the sets its (0008,0005) names,
// all of them, read as the study list reads the archive's texts.
QString HeaderText(const TDcmDataSet& header, const std::string& bytes) {
    std::string characterSet;
    DcmFindAndGetStringArray(header, 0x0008, 0x0005, false, characterSet);
    return DecodeDicomText(bytes, characterSet);
}

// What the operator is told of a failed load beyond the warning itself:
// why a picture too large to be a page was refused, naming the file. Other
// failures are logged only.
QString LoadFailureText(const QString& fileName, const platform::LoadResult& result) {
    if (result.aborted)
        LOG_ERROR("Loading failed: {}", result.error.toStdString());
    if (!result.tooLarge.isValid())
        return {};
    const qint64 pixels = qint64(result.tooLarge.width()) * result.tooLarge.height();
    return QStringLiteral("\"%1\" holds a picture of %2 x %3 pixels (%4 megapixels); a page may "
                          "have at most %5 megapixels.")
        .arg(fileName)
        .arg(result.tooLarge.width())
        .arg(result.tooLarge.height())
        .arg(pixels / 1000000)
        .arg(platform::kMaxPagePixels / 1000000);
}

// The thumbnails of a batch of frames, made off the window's thread (a
// thumbnail per frame would be most of what a long video costs the window)
// and on several threads at once, so that the load is not slowed by them.
std::vector<QImage> MakeThumbnails(const std::vector<QImage>& frames) {
    std::vector<QImage> thumbnails(frames.size());
    constexpr size_t kPerThread = 32;
    const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency() / 2),
                                            frames.size() / kPerThread + 1);
    const auto scale = [&](size_t first) {
        for (size_t i = first; i < frames.size(); i += threads)
            thumbnails[i] = TThumbnailView::ScaleThumbnail(frames[i]);
    };
    std::vector<std::future<void>> helpers;
    for (size_t t = 1; t < threads; ++t)
        helpers.push_back(std::async(std::launch::async, scale, t));
    scale(0);
    for (std::future<void>& helper : helpers)
        helper.wait();
    return thumbnails;
}

bool AskQuestion(QWidget* parent, const QString& text) {
    if (ScanQuestionHook())
        return ScanQuestionHook()(text);
    return QMessageBox::question(parent, ProgramName, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

} // namespace

// A file's frames being loaded on a thread of their own. The frames come to
// the user-interface thread in batches, a few a second however fast they
// are decoded, through an object that ends with the load: once it is gone
// nothing more arrives. A stream of one call per frame would starve the
// window's input, Cancel included.
struct TFrameLoad {
    std::atomic<bool> cancel{false};
    QObject receiver;
    std::thread thread;
    QPointer<QProgressDialog> progress;
    TJobRecord* job = nullptr;
    TPageId firstNew = kNoPage;
    int added = 0;

    // How long the loading thread gathers frames before handing them over.
    static constexpr int kBatchMs = 250;

    ~TFrameLoad() {
        cancel = true;
        if (thread.joinable())
            thread.join();
        delete progress.data();
    }
};

// A flip of a page too large to flip between two paints of the window, on
// a thread of its own.
struct TPageFlip {
    QObject receiver;
    std::thread thread;

    // Pages up to this size (an A4 page at 400 dpi) are flipped at once, on
    // the window's thread, in a few tens of milliseconds.
    static constexpr qint64 kQuickFlipPixels = qint64(16) << 20;

    ~TPageFlip() {
        if (thread.joinable())
            thread.join();
    }
};

void TSelectPatient::SetOpenFileHook(TOpenFileHook hook) {
    OpenFileHook() = std::move(hook);
}

void TSelectPatient::SetScanQuestionHook(TScanQuestionHook hook) {
    ScanQuestionHook() = std::move(hook);
}

void TSelectPatient::ConnectScanPage() {
    connect(Scan->TFliph, &QPushButton::clicked, this, &TSelectPatient::TFliphClick);
    connect(Scan->SFlipv, &QPushButton::clicked, this, &TSelectPatient::SFlipvClick);
    connect(Scan->SDelete, &QPushButton::clicked, this, &TSelectPatient::SDeleteClick);
    connect(Scan->SDeleteAll, &QPushButton::clicked, this, &TSelectPatient::SDeleteAllClick);
    connect(Scan->SCancel, &QPushButton::clicked, this, &TSelectPatient::SCancelClick);
    connect(Scan->Snpatient, &QPushButton::clicked, this, &TSelectPatient::SnpatientClick);
    connect(Scan->AddPageBtn, &QPushButton::clicked, this, &TSelectPatient::AddPageBtnClick);
    connect(Scan->SScan, &QPushButton::clicked, this, &TSelectPatient::SScanClick);
    connect(Scan->SThumbnailview, &TThumbnailView::PagePressed, this,
            &TSelectPatient::SThumbnailviewMouseDown);
    connect(Scan->SThumbnailview, &TThumbnailView::PageChosen, this,
            &TSelectPatient::SThumbnailviewImageSelect);
    connect(Scan->SThumbnailview, &TThumbnailView::PageDropped, this,
            &TSelectPatient::SThumbnailviewDragDrop);
    connect(Open1, &QAction::triggered, this, &TSelectPatient::Open1Click);
    connect(PageControl1, &TPageControl::Change, this, &TSelectPatient::OnPageChange);

    // Closing now would lose the pages on their way into the queue, or the
    // frames being read into the job.
    AddBusyCheck([this]() -> QString {
        if (StoreJobRunning())
            return QStringLiteral("The pages are being handed to the send queue. Wait until the "
                                  "store job has finished before closing the program.");
        if (LoadRunning())
            return QStringLiteral("A file is being loaded. Wait until it has loaded, or cancel "
                                  "it, before closing the program.");
        return {};
    });
    UpdateScanPageControls();
}

void TSelectPatient::StopJobWork(const QString& why) {
    if (scanning_)
        CancelScanning();
    if (load_)
        load_->cancel = true;
    if (storeJob_)
        storeJob_->Cancel(why);
}

bool TSelectPatient::StoreJobRunning() const {
    return storeJob_ && storeJob_->Running();
}

bool TSelectPatient::LoadRunning() const {
    return load_ != nullptr;
}

void TSelectPatient::OnPageChange() {
    if (PageControl1->ActivePage() == Scan)
        ScanShow();
    else
        UpdateScanPageControls(); // File > "Open" goes with the Scan page
}

// ---- Showing the job ----

void TSelectPatient::ScanShow() {
    LOG_METHOD();
    if (!Job) {
        UpdateScanPageControls();
        return;
    }
    Scan->ScanLPatientName->setText(Job->UTF8PatientName);
    Scan->ScanLPatientName->setToolTip(Job->UTF8PatientName);
    SetPatientDemographicsLabels(0x0010, 0x0020, Scan->ScanLPatientIdText);
    SetPatientDemographicsLabels(0x0010, 0x0030, Scan->ScanLBDateEdit);
    SetPatientDemographicsLabels(0x0010, 0x0040, Scan->ScanLSexEdit);
    SetPatientDemographicsLabels(0x0020, 0x0010, Scan->ScanLStudyIdEdit);
    SetPatientDemographicsLabels(0x0008, 0x1030, Scan->ScanLStudyDescriptionEdit);
    SetPatientDemographicsLabels(0x0020, 0x0011, Scan->ScanESeriesNumber);
    SetPatientDemographicsLabels(0x0008, 0x103E, Scan->ScanCBSeriesDescription);
    TPageStrip& strip = Job->Pages;
    if (!strip.Empty() && strip.Selected() == kNoPage)
        strip.Select(strip.IdAt(0));
    Scan->SThumbnailview->ShowStrip(strip);
    ShowSelectedPage();
    UpdateScanPageControls();
}

void TSelectPatient::SetPatientDemographicsLabels(int Group, int Element, QWidget* Control) {
    if (!Job || !Job->DataSetHeader || !Control)
        return;
    std::string value;
    const TOFCondition cond = Job->DataSetHeader->FindAndGetString(
        TDcmTagKey(uint16_t(Group), uint16_t(Element)), value, 200, 0, false);
    const QString text = cond.Good() ? HeaderText(*Job->DataSetHeader, value) : QString();
    // Every value is shown read-only, with hidden characters made visible.
    if (auto* label = qobject_cast<QLabel*>(Control))
        label->setText(ShownIdentity(text));
}

void TSelectPatient::ShowSelectedPage() {
    const TStripPage* page = Job ? Job->Pages.Page(Job->Pages.Selected()) : nullptr;
    if (page)
        Scan->SImageEnView->SetImage(page->image);
    else
        Scan->SImageEnView->Clear();
}

void TSelectPatient::UpdateScanPageControls() {
    const bool storing = StoreJobRunning();
    const bool loading = LoadRunning() || FlipRunning();
    const bool busy = storing || loading || scanning_;
    const bool pages = Job && !Job->Pages.Empty();
    Scan->AddPageBtn->setEnabled(Job && !busy);
    Scan->SScan->setEnabled(Job && !busy);
    // A flip names its page, so it is safe while pages arrive.
    Scan->TFliph->setEnabled(pages && !storing && !loading);
    Scan->SFlipv->setEnabled(pages && !storing && !loading);
    Scan->SDelete->setEnabled(pages && !busy);
    Scan->SDeleteAll->setEnabled(pages && !busy);
    // Pages and a header are all a store needs, wherever the pages came from.
    Scan->Snpatient->setEnabled(pages && Job->DataSetHeader && !busy);
    Scan->SCancel->setEnabled(Job && !busy);
    Scan->SThumbnailview->SetDraggingAllowed(!busy);
    Open1->setEnabled(Job && !busy && PageControl1->ActivePage() == Scan);
    DeviceSettings1->setEnabled(!busy);
}

// ---- Review ----

void TSelectPatient::TFliphClick() {
    FlipSelectedPage(Qt::Horizontal);
}

void TSelectPatient::SFlipvClick() {
    FlipSelectedPage(Qt::Vertical);
}

bool TSelectPatient::FlipRunning() const {
    return flip_ != nullptr;
}

void TSelectPatient::FlipSelectedPage(Qt::Orientation orientation) {
    if (!Job || StoreJobRunning() || LoadRunning() || FlipRunning())
        return;
    // The selected page, by its identity: the view shows that same page.
    TPageStrip& strip = Job->Pages;
    const TStripPage* page = strip.Page(strip.Selected());
    if (!page)
        return;
    if (qint64(page->image.width()) * page->image.height() <= TPageFlip::kQuickFlipPixels) {
        strip.Flip(page->id, orientation);
        Scan->SThumbnailview->ShowStrip(strip);
        ShowSelectedPage();
        return;
    }
    LOG_METHOD();
    auto flip = std::make_shared<TPageFlip>();
    flip_ = flip;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    UpdateScanPageControls();
    TPageFlip* raw = flip.get();
    // The thread reads the page, which nothing changes while the flip runs
    // (the operations that would are off), and makes a flipped copy.
    raw->thread =
        std::thread([this, raw, job = Job.get(), id = page->id, image = page->image, orientation] {
            QImage flipped =
                image.mirrored(orientation == Qt::Horizontal, orientation == Qt::Vertical);
            QImage thumbnail = TThumbnailView::ScaleThumbnail(flipped);
            QMetaObject::invokeMethod(
                &raw->receiver,
                [this, job, id, flipped = std::move(flipped),
                 thumbnail = std::move(thumbnail)]() mutable {
                    OnPageFlipped(job, id, std::move(flipped), std::move(thumbnail));
                },
                Qt::QueuedConnection);
        });
}

void TSelectPatient::OnPageFlipped(TJobRecord* job, TPageId page, QImage flipped,
                                   QImage thumbnail) {
    if (!flip_)
        return;
    std::shared_ptr<TPageFlip> done = std::move(flip_);
    // Released (its thread joined) once this call, which came through the
    // flip's own receiver, has returned.
    QTimer::singleShot(0, qApp, [done] {});
    QApplication::restoreOverrideCursor();
    // A flipped page is a failed copy when memory ran out: the page stays.
    if (Job && Job.get() == job && !flipped.isNull() &&
        Job->Pages.SetImage(page, std::move(flipped))) {
        Scan->SThumbnailview->ShowThumbnail(*Job->Pages.Page(page), std::move(thumbnail));
        if (Job->Pages.Selected() == page)
            ShowSelectedPage();
    }
    UpdateScanPageControls();
}

void TSelectPatient::SDeleteClick() {
    if (!Job || StoreJobRunning() || LoadRunning() || FlipRunning() || scanning_)
        return;
    Job->Pages.Delete(Job->Pages.Selected());
    Scan->SThumbnailview->ShowStrip(Job->Pages);
    ShowSelectedPage();
    UpdateScanPageControls();
}

void TSelectPatient::SDeleteAllClick() {
    if (!Job || StoreJobRunning() || LoadRunning() || FlipRunning() || scanning_)
        return;
    Job->Pages.DeleteAll();
    Scan->SThumbnailview->ShowStrip(Job->Pages);
    ShowSelectedPage();
    UpdateScanPageControls();
}

void TSelectPatient::SCancelClick() {
    if (StoreJobRunning() || LoadRunning() || FlipRunning() || scanning_)
        return;
    LOG_METHOD();
    // The job ends as a whole: no page or header of it reaches the next.
    Job.reset();
    Scan->SImageEnView->Clear();
    Scan->SThumbnailview->ShowStrip(TPageStrip());
    PageControl1->SetActivePageIndex(0);
    JobEndedResetPages(false);
    UpdateGUIWithSettings();
    UpdateScanPageControls();
}

void TSelectPatient::SThumbnailviewImageSelect(TPageId page) {
    if (!Job || !Job->Pages.Select(page))
        return;
    Scan->SThumbnailview->ShowStrip(Job->Pages);
    ShowSelectedPage();
}

void TSelectPatient::SThumbnailviewMouseDown(TPageId page) {
    SThumbnailviewImageSelect(page);
}

void TSelectPatient::SThumbnailviewDragDrop(TPageId page, int insertPosition) {
    if (!Job || StoreJobRunning() || LoadRunning() || FlipRunning() || scanning_)
        return;
    if (!Job->Pages.Move(page, insertPosition))
        return;
    // The dragged page stays the selected and shown one.
    Job->Pages.Select(page);
    Scan->SThumbnailview->ShowStrip(Job->Pages);
    ShowSelectedPage();
}

// ---- File > "Open" ----

void TSelectPatient::Open1Click() {
    // Only into the job on show: never into a hidden strip between jobs.
    if (!Job || PageControl1->ActivePage() != Scan || StoreJobRunning() || LoadRunning() ||
        FlipRunning() || scanning_)
        return;
    LOG_METHOD();
    QString path;
    if (OpenFileHook()) {
        path = OpenFileHook()();
    } else {
        path = RunOpenImageDialog(this, OpenImageFilters());
    }
    if (path.isEmpty())
        return;

    auto load = std::make_shared<TFrameLoad>();
    load->job = Job.get();
    load_ = load;
    // A long file name is shortened in its middle, so that the dialog stays
    // within the screen; its tooltip keeps the whole path.
    const QString name = QFontMetrics(font()).elidedText(QFileInfo(path).fileName(),
                                                         Qt::ElideMiddle, kLoadNameWidth);
    auto* progress = new QProgressDialog(QStringLiteral("Loading %1...").arg(name),
                                         QStringLiteral("Cancel"), 0, 0, this);
    progress->setToolTip(path);
    progress->setObjectName(QStringLiteral("LoadProgress"));
    progress->setWindowTitle(ProgramName);
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(0);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    load->progress = progress;
    connect(progress, &QProgressDialog::canceled, &load->receiver,
            [raw = load.get()] { raw->cancel = true; });
    progress->show();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    UpdateScanPageControls();

    TFrameLoad* raw = load.get();
    TJobRecord* job = Job.get();
    // Three quarters of what is free now; asked once before the frames
    // would take more.
    const qint64 available = platform::AvailableMemoryBytes();
    const qint64 budget = available > 0 ? available / 4 * 3 : 0;
    raw->thread = std::thread([this, raw, job, path, budget] {
        qint64 used = 0;
        bool asked = false;
        std::vector<QImage> frames;
        QElapsedTimer sinceHandOver;
        bool handedOver = false;
        // A batch's thumbnails are made while the next frames are decoded;
        // one batch at a time, so that the batches reach the window in
        // order and the frames waiting for their thumbnails stay few.
        std::future<void> thumbnailing;
        const auto handOver = [&] {
            if (frames.empty())
                return;
            if (thumbnailing.valid())
                thumbnailing.wait();
            thumbnailing = std::async(
                std::launch::async, [this, raw, job, batch = std::move(frames)]() mutable {
                    std::vector<QImage> thumbnails = MakeThumbnails(batch);
                    QMetaObject::invokeMethod(
                        &raw->receiver,
                        [this, job, batch = std::move(batch),
                         thumbnails = std::move(thumbnails)]() mutable {
                            OnFramesLoaded(job, std::move(batch), std::move(thumbnails));
                        },
                        Qt::QueuedConnection);
                });
            frames.clear();
            handedOver = true;
            sinceHandOver.start();
        };
        platform::LoadOptions options;
        options.onFrame = [&](QImage frame) {
            if (raw->cancel)
                return false;
            used += frame.sizeInBytes();
            if (budget > 0 && used > budget && !asked) {
                asked = true;
                handOver();
                auto answer = std::make_shared<std::promise<bool>>();
                std::future<bool> future = answer->get_future();
                QMetaObject::invokeMethod(
                    &raw->receiver,
                    [this, answer] {
                        // A program that must end asks nothing more.
                        answer->set_value(
                            !endRequested_ &&
                            AskQuestion(this, QStringLiteral(
                                                  "The frames of this file need more memory than "
                                                  "is free now. Go on loading them?")));
                    },
                    Qt::QueuedConnection);
                // A modal answer; the load may still be cancelled meanwhile.
                while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
                    if (raw->cancel)
                        return false;
                if (!future.get())
                    return false;
            }
            frames.push_back(std::move(frame));
            // The first frame goes at once, so the operator sees the load
            // begin.
            if (!handedOver || sinceHandOver.elapsed() >= TFrameLoad::kBatchMs)
                handOver();
            return true;
        };
        const platform::LoadResult result = platform::LoadFrames(path, options);
        if (!raw->cancel)
            handOver();
        // The last batch goes before the word that the load has ended.
        if (thumbnailing.valid())
            thumbnailing.wait();
        const bool cancelled = raw->cancel;
        QMetaObject::invokeMethod(
            &raw->receiver,
            [this, job, result, cancelled, name = QFileInfo(path).fileName()] {
                OnLoadFinished(job, result.aborted, LoadFailureText(name, result), cancelled);
            },
            Qt::QueuedConnection);
    });
}

void TSelectPatient::OnFramesLoaded(TJobRecord* job, std::vector<QImage> frames,
                                    std::vector<QImage> thumbnails) {
    // A frame lands only in the job that asked for it, and none after Cancel.
    if (!load_ || load_->cancel || !Job || Job.get() != job)
        return;
    for (QImage& frame : frames) {
        const TPageId id = Job->Pages.Append(std::move(frame));
        if (load_->firstNew == kNoPage)
            load_->firstNew = id;
        ++load_->added;
    }
    if (load_->progress)
        load_->progress->setLabelText(QStringLiteral("%1 frames loaded...").arg(load_->added));
    Scan->SThumbnailview->ShowAppended(Job->Pages, std::move(thumbnails));
}

void TSelectPatient::OnLoadFinished(TJobRecord* job, bool aborted, const QString& detail,
                                    bool cancelled) {
    if (!load_)
        return;
    const TPageId firstNew = load_->firstNew;
    std::shared_ptr<TFrameLoad> done = std::move(load_);
    if (done->progress)
        done->progress->close();
    // Released (its thread joined: it has posted its last word) once this
    // call, which came through the load's own receiver, has returned.
    QTimer::singleShot(0, qApp, [done] {});
    QApplication::restoreOverrideCursor();
    if (Job && Job.get() == job) {
        TPageStrip& strip = Job->Pages;
        // The first new page is selected and shown; with none added, the
        // first page.
        strip.Select(firstNew != kNoPage ? firstNew : strip.IdAt(0));
        Scan->SThumbnailview->ShowStrip(strip);
        ShowSelectedPage();
    }
    UpdateScanPageControls();
    if (aborted && !cancelled)
        ShowMessage(detail.isEmpty() ? kLoadFailedText
                                     : kLoadFailedText + QStringLiteral("\n\n") + detail);
}

// ---- Store ----

bool TSelectPatient::AddDicomDestination(TDcmDataSet& DataSet, QString* problem) {
    TDicomOptions* dialog = DicomOptionsForm();
    const auto fail = [problem](const QString& why) {
        if (problem)
            *problem = why;
        return false;
    };
    if (!dialog)
        return fail(QStringLiteral("The settings are not available."));
    TDestination d;
    // 8-bit text in the system's code page, as every field goes into a page.
    d.Host = dialog->LEStorageHost->text().trimmed().toLatin1().toStdString();
    d.Port = dialog->LEStoragePort->text().trimmed().toLatin1().toStdString();
    d.CalledAET = dialog->LEStorageAET->text().toLatin1().toStdString();
    d.CallingAET = dialog->LECallingAET->text().toLatin1().toStdString();
    d.TimeOutSeconds = TimeOutFromText(dialog->LETimeout->text().toLatin1().toStdString());
    bool portOk = false;
    const int port = QString::fromStdString(d.Port).toInt(&portOk);
    if (d.Host.empty() || !portOk || port < 1 || port > 65535 ||
        QString::fromStdString(d.CalledAET).trimmed().isEmpty())
        return fail(QStringLiteral("No storage destination is chosen that the pages can be sent "
                                   "to (host \"%1\", port \"%2\", AE title \"%3\"). Choose one "
                                   "in the settings; the pages stay on the Scan page.")
                        .arg(QString::fromStdString(d.Host), QString::fromStdString(d.Port),
                             QString::fromStdString(d.CalledAET)));
    PutPageDestination(DataSet, d);
    return true;
}

void TSelectPatient::SnpatientClick() {
    if (!Job || StoreJobRunning() || LoadRunning() || scanning_ || !SendQueue())
        return;
    if (Job->Pages.Empty() || !Job->DataSetHeader)
        return;
    LOG_METHOD();
    auto job = std::make_shared<TStoreJob>(
        *Job, *SendQueue(),
        [this](TDcmDataSet& page, QString* problem) { return AddDicomDestination(page, problem); });
    connect(job.get(), &TStoreJob::PageQueued, this, [this] {
        if (Job)
            Scan->SThumbnailview->ShowStrip(Job->Pages);
    });
    connect(job.get(), &TStoreJob::Finished, this, &TSelectPatient::OnStoreFinished,
            Qt::QueuedConnection);
    storeJob_ = job;
    // The page view would rescale every page as it leaves; it shows the
    // job's pages again only if the job stops.
    Scan->SImageEnView->Clear();
    if (!job->Start()) {
        const QString failure = job->Failure();
        storeJob_.reset();
        ShowSelectedPage();
        UpdateScanPageControls();
        if (!failure.isEmpty())
            ShowMessage(failure);
        return;
    }
    QApplication::setOverrideCursor(Qt::BusyCursor);
    UpdateScanPageControls();
}

void TSelectPatient::OnStoreFinished(bool completed, const QString& failure) {
    QApplication::restoreOverrideCursor();
    storeJob_.reset();
    if (completed) {
        EndJob();
        JobEndedResetPages(true);
        return;
    }
    // The pages not queued stay; the job goes on.
    if (Job) {
        TPageStrip& strip = Job->Pages;
        if (strip.Selected() == kNoPage)
            strip.Select(strip.IdAt(0));
        Scan->SThumbnailview->ShowStrip(strip);
        ShowSelectedPage();
    }
    UpdateScanPageControls();
    if (!failure.isEmpty())
        ShowMessage(failure);
}

void TSelectPatient::EndJob() {
    Job.reset();
    Scan->SThumbnailview->ShowStrip(TPageStrip());
    Scan->SImageEnView->Clear();
    // Both tabs, whatever "Allow adding new patients" says, until the
    // settings are next applied.
    PageControl1->SetTabVisible(0, true);
    PageControl1->SetTabVisible(1, true);
    PageControl1->SetTabVisible(3, false);
    PageControl1->SetActivePageIndex(0);
    UpdateScanPageControls();
}
