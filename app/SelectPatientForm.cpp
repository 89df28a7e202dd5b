#include "app/SelectPatientForm.h"

#include "app/AboutDialog.h"
#include "app/AddPatientPage.h"
#include "app/CloseForm.h"
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/PrintPreviewPage.h"
#include "app/ProgramLogo.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "app/SendShutDown.h"
#include "app/SettingsKeys.h"
#include "app/StoreJob.h"
#include "dicom/ScannerFunctions.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/StatusLed.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeaderFile.h"
#include "platform/FormStorage.h"
#include "platform/IsolatedScannerSession.h"
#include "platform/Log.h"
#include "platform/SettingsFile.h"
#include "query/OrvanePatientSelectorListView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

constexpr int kWindowWidth = 820;
constexpr int kSendQueueCapacity = 100;

TSelectPatient::TQuestionHook& QuestionHook() {
    static TSelectPatient::TQuestionHook hook;
    return hook;
}
TSelectPatient::TQuestionHook& DiscardQuestionHook() {
    static TSelectPatient::TQuestionHook hook;
    return hook;
}
QString lastShutDownQuestionDetails;
TSelectPatient::TMessageHook& MessageHook() {
    static TSelectPatient::TMessageHook hook;
    return hook;
}
TSelectPatient::TQuestionHook& LossQuestionHook() {
    static TSelectPatient::TQuestionHook hook;
    return hook;
}
// The pages are sent on this thread, so the dialog's own events would wait
// for the end of the drain: a new window is not even exposed before its
// events are served, and a repaint alone draws nothing into it. Input stays
// held back, so nothing else starts meanwhile.
void ShowNow(QWidget* window, int waitMs) {
    // The window server answers the mapping in its own time: a short wait,
    // never longer, for the window to be exposed; later steps only draw.
    QDeadlineTimer limit(waitMs);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        const bool exposed = window->windowHandle() && window->windowHandle()->isExposed();
        if (exposed || limit.hasExpired())
            break;
        QThread::msleep(5);
    }
    window->repaint();
}

int lastProgressMaximum = -1;
int lastProgressValue = -1;

QString PagesText(size_t n) {
    return n == 1 ? QStringLiteral("1 page") : QStringLiteral("%1 pages").arg(n);
}

// To the log, and to the standard error, where a program ended by a signal
// still says what became of its pages.
void TellStandardError(const QString& text) {
    LOG_ERROR("{}", text.toStdString());
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

} // namespace

void TSelectPatient::SetShutDownQuestionHook(TQuestionHook hook) {
    QuestionHook() = std::move(hook);
}
QString TSelectPatient::LastShutDownQuestionDetails() {
    return lastShutDownQuestionDetails;
}
void TSelectPatient::SetDiscardQuestionHook(TQuestionHook hook) {
    DiscardQuestionHook() = std::move(hook);
}
void TSelectPatient::SetMessageHook(TMessageHook hook) {
    MessageHook() = std::move(hook);
}
int TSelectPatient::LastShutDownProgressMaximum() {
    return lastProgressMaximum;
}
int TSelectPatient::LastShutDownProgressValue() {
    return lastProgressValue;
}
void TSelectPatient::SetLossQuestionHook(TQuestionHook hook) {
    LossQuestionHook() = std::move(hook);
}

TSelectPatient::TSelectPatient(std::unique_ptr<platform::ScannerSession> session, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      scanner_(std::move(session)) {
    setObjectName(QStringLiteral("SelectPatient"));
    setWindowTitle(QStringLiteral("Select Patient and Study"));
    setWindowIcon(ProgramIcon());
    if (!scanner_)
        scanner_ = std::make_unique<platform::IsolatedScannerSession>();

    BuildMenus();
    BuildPages();
    BuildStatusBar();
    setMinimumSize(kWindowWidth, searchlayout::kMinWindowHeight);
    setMaximumSize(kWindowWidth, searchlayout::kMaxWindowHeight);
    resize(kWindowWidth, searchlayout::kMaxWindowHeight);

    // A scan running at close time would lose its pages: the Scan page's
    // job is asked first, and the scanner itself as the last word.
    AddBusyCheck([this]() -> QString {
        if (scanner_ && scanner_->IsAcquiring())
            return QStringLiteral("A scan is running. Wait until it has finished, or cancel it, "
                                  "before closing the program.");
        return {};
    });

    FormCreate();
}

TSelectPatient::~TSelectPatient() {
    FormDestroy();
    // The pages hold the row list and the scanner session: they go before
    // the members they point to.
    delete PageControl1;
    PageControl1 = nullptr;
}

void TSelectPatient::BuildMenus() {
    OptionsMenu = menuBar();
    OptionsMenu->setObjectName(QStringLiteral("OptionsMenu"));
    File1 = OptionsMenu->addMenu(QStringLiteral("File"));
    Open1 = File1->addAction(QStringLiteral("Open"));
    Open1->setObjectName(QStringLiteral("Open1"));
    Open1->setEnabled(false);
    Exit1 = File1->addAction(QStringLiteral("Exit"));
    Exit1->setObjectName(QStringLiteral("Exit1"));
    connect(Exit1, &QAction::triggered, this, &TSelectPatient::Exit1Click);

    Options1 = OptionsMenu->addMenu(QStringLiteral("Options"));
    DeviceSettings1 = Options1->addAction(QStringLiteral("&Settings"));
    DeviceSettings1->setObjectName(QStringLiteral("DeviceSettings1"));
    connect(DeviceSettings1, &QAction::triggered, this, &TSelectPatient::DeviceSettings1Click);

    Help1 = OptionsMenu->addMenu(QStringLiteral("Help"));
    About1 = Help1->addAction(QStringLiteral("&About"));
    About1->setObjectName(QStringLiteral("About1"));
    connect(About1, &QAction::triggered, this, &TSelectPatient::About1Click);
}

void TSelectPatient::BuildPages() {
    PageControl1 = new TPageControl(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    TabSheet1 = new TSearchPage;
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    TabSheet2 = new TAddPatientPage;
    TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    TabSheet3 = new TPrintPreviewPage;
    TabSheet3->setObjectName(QStringLiteral("TabSheet3"));
    Scan = new TScanPage;
    Scan->setObjectName(QStringLiteral("Scan"));
    PageControl1->AddPage(TabSheet1, QStringLiteral("Search"));
    PageControl1->AddPage(TabSheet2, QStringLiteral("Add Patient"));
    PageControl1->AddPage(TabSheet3, QStringLiteral("Print Preview"));
    PageControl1->AddPage(Scan, QStringLiteral("Scan"));
    PageControl1->SetTabVisible(2, false);
    PageControl1->SetTabVisible(3, false);
    PageControl1->SetActivePageIndex(0);
    setCentralWidget(PageControl1);

    connect(TabSheet1->Button5, &QPushButton::clicked, this, &TSelectPatient::Button5Click);
    connect(TabSheet1->CBQueryDestinations, &QComboBox::textActivated, this,
            &TSelectPatient::CBQueryDestinationsChange);
    connect(TabSheet1->CBStorageDestinations, &QComboBox::textActivated, this,
            &TSelectPatient::CBStorageDestinationsChange);
    ConnectSearchPage();
    ConnectJobPreparation();
    ConnectScanPage();
    ConnectDebugMode();
}

void TSelectPatient::BuildStatusBar() {
    StatusBar1 = statusBar();
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    // Panel 0 is the lamp's: it covers the whole panel.
    JvLED1 = new TStatusLed(StatusBar1);
    JvLED1->setObjectName(QStringLiteral("JvLED1"));
    JvLED1->setFixedWidth(50);
    StatusBar1->addWidget(JvLED1);
    StatusText = new QLabel(StatusBar1);
    StatusText->setObjectName(QStringLiteral("StatusText"));
    StatusText->setMinimumWidth(50);
    StatusBar1->addWidget(StatusText, 1);
}

TOrvanePatientSelectorListView* TSelectPatient::OrvanePatientSelectorListView1() const {
    return TabSheet1->OrvanePatientSelectorListView1;
}

void TSelectPatient::AddBusyCheck(std::function<QString()> check) {
    busyChecks_.push_back(std::move(check));
}

QString TSelectPatient::BusyReason() const {
    for (const auto& check : busyChecks_) {
        if (!check)
            continue;
        const QString reason = check();
        if (!reason.isEmpty())
            return reason;
    }
    return {};
}

void TSelectPatient::FormCreate() {
    LOG_METHOD();
    StandardizeFormFont(this);
    DebugMode = false;
    fListTree.clear();

    // Whatever goes wrong with the settings, the program still gets its
    // queue and worker: a page it cannot send would otherwise be lost.
    try {
        JvFormStorage1 = std::make_unique<platform::TFormStorage>(QStringLiteral("SavedQueries"));
        RegisterStoredProperties();
        JvFormStorage1->AttachFile(SettingsFilePath());
        JvFormStorage1->RestoreFormPlacement();

        DicomOptionsForm_ = std::make_unique<TDicomOptions>(scanner_.get(), this);

        const QDate today = QDate::currentDate();
        TabSheet1->SDTPickStudyDate->SetDate(today);
        TabSheet1->SDTPickBirthDate->SetDate(today);
        TabSheet1->SDTPickProcDate->SetDate(today);

        DicomOptionsForm_->InitializeForm();
        UpdateDicomSettings();
        UpdateGUIWithSettings();
    } catch (const std::exception& e) {
        ReportSettingsProblem(
            QStringLiteral("The settings could not be read completely: %1").arg(e.what()));
    }

    auto* listView = OrvanePatientSelectorListView1();
    listView->setRootIsDecorated(false);
    TabSheet1->SetListTree(&fListTree);

    StartSendPipeline();
}

void TSelectPatient::StartSendPipeline() {
    SendQueue_ = std::make_unique<TGeneralQueue>(kSendQueueCapacity);
    ProcessThread_ = std::make_unique<TDicomThread>(false, SendQueue_.get(), nullptr);
    connect(ProcessThread_.get(), &TDicomThread::LedStatus, JvLED1, &TStatusLed::SetStatus,
            Qt::QueuedConnection);
    JvLED1->SetStatus(true);
}

void TSelectPatient::FormShow() {
    LOG_METHOD();
    raise();
    UpdateDicomSettings();
    // The debug mode's page stays reachable until the program ends.
    PageControl1->SetTabVisible(2, DebugMode);
    PageControl1->SetActivePageIndex(0);
    PageControl1->SetTabIndex(0);
    UpdateGUIWithSettings();
    ClearSearchFields();
    raise();
    activateWindow();
}

void TSelectPatient::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (event->spontaneous())
        return;
    FormShow();
    if (!shownOnce_) {
        shownOnce_ = true;
        // Centred on the screen the first time only, at the height the
        // settings just gave the window.
        if (const QScreen* s = screen())
            move(s->availableGeometry().center() - frameGeometry().center() + pos());
    }
    ScheduleProblemMessage();
}

void TSelectPatient::ClearSearchFields() {
    // The search page's "Clear" empties every criterion and unlocks it.
    if (TabSheet1->SBClear)
        TabSheet1->SBClear->click();
}

void TSelectPatient::Exit1Click() {
    close();
}

void TSelectPatient::Button5Click() {
    close();
}

void TSelectPatient::DeviceSettings1Click() {
    if (!DicomOptionsForm_)
        return;
    DicomOptionsForm_->exec();
    // Whichever button closed it: "Cancel" may follow changes that the
    // dialog already made to its lists.
    UpdateDicomSettings();
    UpdateGUIWithSettings();
    ScheduleProblemMessage();
}

void TSelectPatient::About1Click() {
    auto* box = new TAboutBox(this);
    box->show();
}

void TSelectPatient::ReportSettingsProblem(const QString& text) {
    LOG_ERROR("{}", text.toStdString());
    if (!pendingProblems_.contains(text))
        pendingProblems_.append(text);
    if (!settingsProblems_.contains(text))
        settingsProblems_.append(text);
    // Told once the event loop turns: every problem of one application of
    // the settings in one message, and none twice.
    ScheduleProblemMessage();
}

void TSelectPatient::ScheduleProblemMessage() {
    if (pendingProblems_.isEmpty() || problemMessageScheduled_)
        return;
    problemMessageScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        problemMessageScheduled_ = false;
        const QString text = pendingProblems_.join(QStringLiteral("\n\n"));
        pendingProblems_.clear();
        if (!text.isEmpty())
            ShowMessage(text);
    });
}

void TSelectPatient::ShowMessage(const QString& text) {
    // The program ends without waiting for anyone: the log has it.
    if (endRequested_) {
        LOG_ERROR("{}", text.toStdString());
        return;
    }
    if (MessageHook()) {
        MessageHook()(text);
        return;
    }
    QMessageBox::warning(this, ProgramName, text);
}

void TSelectPatient::closeEvent(QCloseEvent* event) {
    const QString busy = BusyReason();
    if (!busy.isEmpty()) {
        ShowMessage(busy);
        event->ignore();
        return;
    }
    if (!MayDiscardStripPages()) {
        event->ignore();
        return;
    }
    if (JvFormStorage1)
        JvFormStorage1->FormClosing();
    if (!ShutDownSendPipeline(true)) {
        stripDiscarded_ = false;
        event->ignore();
        return;
    }
    event->accept();
}

bool TSelectPatient::MayDiscardStripPages() {
    const int pages = Job ? Job->Pages.Count() : 0;
    if (pages <= 0)
        return true;
    const QString text =
        pages == 1 ? QStringLiteral("Discard the 1 unstored page of %1?").arg(Job->UTF8PatientName)
                   : QStringLiteral("Discard the %1 unstored pages of %2?")
                         .arg(pages)
                         .arg(Job->UTF8PatientName);
    QMessageBox::StandardButton answer = QMessageBox::No;
    if (DiscardQuestionHook()) {
        answer = DiscardQuestionHook()(text);
    } else {
        QMessageBox box(QMessageBox::Warning, ProgramName, text, QMessageBox::Yes | QMessageBox::No,
                        this);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        answer = QMessageBox::StandardButton(box.exec());
    }
    if (answer != QMessageBox::Yes)
        return false;
    LOG_ERROR("Closing: the operator discarded {} unstored pages of {}", pages,
              Job->UTF8PatientName.toStdString());
    stripDiscarded_ = true;
    return true;
}

bool TSelectPatient::ShutDownSendPipeline(bool mayStayOpen) {
    if (shutDownDone_ || !ProcessThread_ || !SendQueue_)
        return true;
    shutDownDone_ = true;

    // Ending the worker waits for the page it is sending, up to the
    // network's time-outs: the window, still drawn, says why it stays.
    StatusText->setText(kFinishingPageText);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    bool waitShown = true;
    const auto endWait = [this, &waitShown] {
        if (!waitShown)
            return;
        waitShown = false;
        QApplication::restoreOverrideCursor();
        StatusText->clear();
    };

    std::unique_ptr<TEmptyQueueForm> progress;
    TSendShutDownHooks hooks;
    hooks.workerEnded = [this, &endWait] {
        // What the worker's last page reported is told while the window
        // still shows why it waited, before anything is asked.
        if (!endRequested_)
            FlushSendFailureReports();
        endWait();
    };
    hooks.askWait = [](int32_t, const QString& details) {
        lastShutDownQuestionDetails = details;
        if (QuestionHook())
            return QuestionHook()(kPendingPagesQuestion) == QMessageBox::Yes;
        return PendingPagesQuestionBox(details)->exec() == QMessageBox::Yes;
    };
    hooks.endNow = [this] { return endRequested_; };
    hooks.progressStart = [&progress](int32_t total) {
        progress = std::make_unique<TEmptyQueueForm>();
        progress->ProgressBar1->setMinimum(0);
        progress->ProgressBar1->setMaximum(total);
        progress->ProgressBar1->setValue(0);
        lastProgressMaximum = total;
        lastProgressValue = 0;
        progress->show();
        ShowNow(progress.get(), 500);
    };
    hooks.progressStep = [&progress] {
        progress->ProgressBar1->setValue(progress->ProgressBar1->value() + 1);
        lastProgressValue = progress->ProgressBar1->value();
        ShowNow(progress.get(), 0);
    };
    hooks.progressEnd = [&progress] {
        progress->close();
        progress.reset();
    };
    // The pages are written off this thread; the dialog says which one and
    // the window keeps painting meanwhile.
    int32_t keepTotal = 0;
    hooks.keepStart = [&progress, &keepTotal](int32_t total) {
        keepTotal = total;
        progress = std::make_unique<TEmptyQueueForm>();
        progress->ProgressBar1->setRange(0, total);
        progress->ProgressBar1->setValue(0);
        progress->SetKeeping(1, total);
        lastProgressMaximum = total;
        lastProgressValue = 0;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        progress->show();
        ShowNow(progress.get(), 500);
    };
    hooks.keepProgress = [&progress, &keepTotal](int32_t done) {
        progress->ProgressBar1->setValue(done);
        progress->SetKeeping(std::min(done + 1, keepTotal), keepTotal);
        lastProgressValue = done;
    };
    hooks.keepEnd = [&progress] {
        QApplication::restoreOverrideCursor();
        progress->close();
        progress.reset();
    };
    hooks.endReason = [this] {
        return QStringLiteral("not sent: the program was ended (%1)").arg(endCause_);
    };
    if (endRequested_) {
        // The job's unstored pages go with the queued ones, unless the
        // operator discarded them in this close.
        if (Job && !Job->Pages.Empty() && !stripDiscarded_) {
            hooks.alsoKeepCount = Job->Pages.Count();
            hooks.alsoKeep = [this](TGeneralQueue& into, const std::function<void()>& tick) {
                KeepStripPages(into, tick);
            };
        }
    }
    TSendShutDownResult result =
        ::ShutDownSendPipeline(*SendQueue_, *ProcessThread_, std::move(heldPages_), hooks);
    heldPages_.clear();
    endWait();
    // The drain's failures, all in one dialog.
    if (!endRequested_)
        FlushSendFailureReports();
    return SettleShutDownResult(result, mayStayOpen);
}

void TSelectPatient::KeepStripPages(TGeneralQueue& into, const std::function<void()>& tick) {
    LOG_METHOD();
    // The store job's own path, Instance Numbers going on from the pages
    // it queued before; no destination, as a kept page carries none.
    TStoreJob job(*Job, into, {});
    if (job.Start())
        ServeEventsUntil([&job] { return !job.Running(); }, tick);
    if (!Job->Pages.Empty()) {
        const QString failure = job.Failure().isEmpty()
                                    ? QStringLiteral("the job's header file could not be used")
                                    : job.Failure();
        pagesLost_ += size_t(Job->Pages.Count());
        TellStandardError(
            QStringLiteral("%1 of %2 could not be kept as files: %3")
                .arg(PagesText(size_t(Job->Pages.Count())), Job->UTF8PatientName, failure));
    }
}

bool TSelectPatient::SettleShutDownResult(TSendShutDownResult& result, bool mayStayOpen) {
    const size_t notKept = result.notKept.size();
    if (notKept > 0) {
        const QString text = NotKeptPagesText(result.kept, result.notKept);
        if (endRequested_ || !mayStayOpen) {
            pagesLost_ += notKept;
            TellStandardError(QStringLiteral("Ended without them: %1").arg(text));
            return true;
        }
        const QString question =
            text + QStringLiteral("\n\nThey are still waiting to be sent, and the program stays "
                                  "open: make room in that folder, or make it writable, then "
                                  "close the program again.");
        bool end = false;
        if (LossQuestionHook()) {
            end = LossQuestionHook()(question) == QMessageBox::Yes;
        } else {
            QMessageBox box(QMessageBox::Warning, ProgramName, question, QMessageBox::NoButton,
                            this);
            QPushButton* stay =
                box.addButton(QStringLiteral("Keep the program open"), QMessageBox::RejectRole);
            QPushButton* lose = box.addButton(
                QStringLiteral("End and lose %1").arg(PagesText(notKept)), QMessageBox::AcceptRole);
            box.setDefaultButton(stay);
            box.setEscapeButton(stay);
            box.exec();
            end = box.clickedButton() == lose;
        }
        // A signal that came meanwhile ends the program all the same.
        if (!end && !endRequested_) {
            LOG_ERROR("Closing stopped: {} pages could be neither sent nor kept", notKept);
            heldPages_ = std::move(result.notKept);
            // Jobs to come are sent as before; the pages held wait for the
            // next close, which asks about them again.
            ProcessThread_.reset();
            SendQueue_.reset();
            StartSendPipeline();
            shutDownDone_ = false;
            return false;
        }
        pagesLost_ += notKept;
        TellStandardError(
            QStringLiteral("The operator ended the program without them: %1").arg(text));
        return true;
    }
    const bool anyKept = std::any_of(result.kept.begin(), result.kept.end(),
                                     [](const TFailedPage& page) { return page.Kept(); });
    if (anyKept) {
        const QString notice = KeptPagesNotice(result.kept);
        if (endRequested_) {
            TellStandardError(notice);
        } else {
            LOG_MESSAGE("{}", notice.toStdString());
            if (MessageHook())
                MessageHook()(notice);
            else
                QMessageBox(QMessageBox::Information, ProgramName, notice, QMessageBox::Ok, this)
                    .exec();
        }
    }
    return true;
}

void TSelectPatient::RequestEnd(const QString& cause) {
    if (endRequested_) {
        LOG_ERROR("{} while the program ends: the pages are still being kept", cause.toStdString());
        return;
    }
    endRequested_ = true;
    endCause_ = cause;
    LOG_ERROR("Ending now: {}", cause.toStdString());
    // Nothing more waits for the operator, and nothing new is told.
    endReportsHeld_ = std::make_unique<TSendFailureReportsHeld>();
    // No page after the one on the wire; a store job waiting for room in
    // the queue stops at once, its pages staying in the strip.
    if (!shutDownDone_ && ProcessThread_ && SendQueue_) {
        ProcessThread_->Terminate();
        SendQueue_->UnBlockAccess();
    }
    QCoreApplication::exit(0);
}

int TSelectPatient::EndNow() {
    LOG_METHOD();
    if (!endRequested_)
        return 0;
    // The header file's warnings would wait for the operator.
    SetHeaderFileMessageHook([](const QString& text, const QString&) { TellStandardError(text); });
    StopJobWork(QStringLiteral("The program was ended (%1).").arg(endCause_));
    ShutDownSendPipeline(false);
    SetHeaderFileMessageHook({});
    return pagesLost_ > 0 ? 1 : 0;
}

void TSelectPatient::FormDestroy() {
    LOG_METHOD();
    if (JvFormStorage1)
        JvFormStorage1->FormDestroying();
    // A window released without its close event still settles its pages.
    ShutDownSendPipeline(false);
    try {
        DicomOptionsForm_.reset();
    } catch (...) {
        // Releasing the dialog must not stop the shut-down.
    }
}
