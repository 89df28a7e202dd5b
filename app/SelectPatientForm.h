#pragma once
// The main window: the four pages under their tabs, the menus, the status
// bar with the send lamp, and the objects that live as long as the program:
// the settings dialog, the send queue with its worker, and the scanner
// session. Closing it ends the sending pipeline before anything else goes.
#include "app/PageStrip.h"
#include "dicom/DicomTypes.h"
#include "platform/ScannerSession.h"
#include "query/ListViewData.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QStatusBar;
class QComboBox;
class QTreeWidgetItem;
class TDescriptionCompleter;
struct TSearchLocks;
struct TPickedFields;
class TAboutBox;
class TAddPatientPage;
class TDcmDataSet;
class TDicomOptions;
class TDicomThread;
class TGeneralQueue;
class TSendFailureReportsHeld;
struct TJobRecord;
class TOrvanePatientSelectorListView;
class TPageControl;
class TPrintPreviewPage;
class TScanPage;
class TSearchPage;
class TStatusLed;

namespace platform {
class TFormStorage;
} // namespace platform

// The status bar's text while the program, closing, waits for the send
// worker to finish the page it is sending.
inline const QString kFinishingPageText =
    QStringLiteral("Closing: finishing the page being sent...");

class TSelectPatient : public QMainWindow {
    Q_OBJECT

  public:
    // Without a session the program's SANE session is made.
    explicit TSelectPatient(std::unique_ptr<platform::ScannerSession> session = {},
                            QWidget* parent = nullptr);
    ~TSelectPatient() override;

    // ---- Menus ----
    QMenuBar* OptionsMenu;
    QMenu* File1;
    QAction* Open1;
    QAction* Exit1;
    QMenu* Options1;
    QAction* DeviceSettings1;
    QMenu* Help1;
    QAction* About1;

    // ---- Pages ----
    TPageControl* PageControl1;
    TSearchPage* TabSheet1;
    TAddPatientPage* TabSheet2;
    TPrintPreviewPage* TabSheet3;
    TScanPage* Scan;

    // ---- Status bar ----
    QStatusBar* StatusBar1;
    TStatusLed* JvLED1; // panel 0
    QLabel* StatusText; // panel 1

    // ---- What the pages share ----
    TDicomOptions* DicomOptionsForm() const { return DicomOptionsForm_.get(); }
    TGeneralQueue* SendQueue() const { return SendQueue_.get(); }
    TDicomThread* ProcessThread() const { return ProcessThread_.get(); }
    platform::ScannerSession* ScannerSession() const { return scanner_.get(); }
    TOrvanePatientSelectorListView* OrvanePatientSelectorListView1() const;
    TListTree& ListTree() { return fListTree; }
    platform::TFormStorage* FormStorage() const { return JvFormStorage1.get(); }
    bool DebugMode = false;
    // The job under way, from "Continue" until "&Store" or "&Cancel" ends
    // it; null between jobs.
    std::unique_ptr<TJobRecord> Job;
    // The display name of the patient selected on the search page; the
    // job takes it at "Continue".
    QString SelectedPatientName;

    // Closing is refused while any check names a reason (a running scan or
    // store job would lose pages); the pages add theirs.
    void AddBusyCheck(std::function<QString()> check);
    QString BusyReason() const;

    // What start-up found wrong in the settings (a missing destination, a
    // port that is not a number); shown once the window is up.
    const QStringList& SettingsProblems() const { return settingsProblems_; }

    // Replaces the shut-down question's message box (tests answer it). The
    // hook gets the question's text and returns the button chosen.
    using TQuestionHook = std::function<QMessageBox::StandardButton(const QString& text)>;
    static void SetShutDownQuestionHook(TQuestionHook hook);
    // How many pages the shut-down question was about, and whose: the
    // message box's informative text, kept for tests to read.
    static QString LastShutDownQuestionDetails();
    // Replaces the question asked before closing drops the pages still in
    // the strip (tests answer it).
    static void SetDiscardQuestionHook(TQuestionHook hook);
    // Replaces the message box of a settings problem or of a refused close
    // (tests record the text instead).
    using TMessageHook = std::function<void(const QString& text)>;
    static void SetMessageHook(TMessageHook hook);
    // The shut-down progress dialog's bar while it runs; for tests.
    static int LastShutDownProgressMaximum();
    static int LastShutDownProgressValue();
    // Replaces the question asked when closing could neither send nor keep
    // some pages (tests answer it): Yes ends the program without them, any
    // other answer keeps it open with them.
    static void SetLossQuestionHook(TQuestionHook hook);

    // The program must end now, without asking anything (SIGTERM, SIGHUP,
    // the end of the desktop session; `cause` names it): the worker sends
    // no page after the one on the wire and every event loop is told to
    // end. Asked again while that goes on, nothing more happens.
    void RequestEnd(const QString& cause);
    bool EndRequested() const { return endRequested_; }
    // Once the event loop has ended after RequestEnd: stops what is under
    // way, keeps every page still queued and every unstored page of the
    // strip as a file, and logs each. The program's exit code: 0, or 1
    // when some pages could not be kept.
    int EndNow();
    // Pages that a close could neither send nor keep; they wait for the
    // next close.
    int HeldPages() const { return int(heldPages_.size()); }

  public slots:
    void FormCreate();
    void FormShow();
    void FormDestroy();
    void Exit1Click();
    void Button5Click();
    void DeviceSettings1Click();
    void About1Click();

    // ---- Applying the settings ----
    void UpdateDicomSettings();
    void UpdateGUIWithSettings();
    void CBQueryDestinationsChange();
    void CBStorageDestinationsChange();

    // ---- Search page ----
    void SBSearchClick();
    void SBClearClick();
    void OrvanePatientSelectorListView1SearchCompleted();
    void OrvanePatientSelectorListView1PatientSelected(TPatientData& PatientData);
    void ListView1SelectItem(QTreeWidgetItem* Item, bool Selected);
    void SLEStudyIDChange();
    // The five description boxes of the window share one completion.
    void DescriptionKeyDown(QComboBox* Sender, int Key);
    void DescriptionChange(QComboBox* Sender);
    // Saved queries: "Save", and every choice or typed text of the slot box.
    void Button3Click();
    void ComboBox1Change();
    // Replaces the message box "Select a correct slot" (tests record it).
    static void SetSearchMessageHook(TMessageHook hook);
    // What the page's fields and buttons are: free or locked.
    const TSearchLocks& SearchLocks() const;

    // ---- Job preparation ----
    // "Continue" on the search page and on the Add Patient page: a new job
    // with its header, then the Scan page. A refusal says why and leaves no
    // job.
    void SaveClick();
    void Button7Click();
    // Both "Import File" buttons: the file goes with the next job.
    void SBImportFileClick();
    void Image2Click();
    void TabSheet2Show();
    void GoToScanPage();

  public:
    // The file "Import File" chose for the next job; empty when none.
    const QString& PendingImportFile() const { return pendingImportFile_; }
    // Tests answer the "Import File" dialog (the path chosen, empty for
    // "Cancel") and record what "Continue" tells the operator.
    using TImportFileHook = std::function<QString()>;
    static void SetImportFileDialogHook(TImportFileHook hook);
    using TJobMessageHook = std::function<void(QMessageBox::Icon icon, const QString& text)>;
    static void SetJobMessageHook(TJobMessageHook hook);

  public slots:

    // ---- Scan page, review and store ----
    void ScanShow();
    // Shows one header attribute in a label, an edit or a combo box.
    void SetPatientDemographicsLabels(int Group, int Element, QWidget* Control);
    void TFliphClick();
    void SFlipvClick();
    void SDeleteClick();
    void SDeleteAllClick();
    void SCancelClick();
    void SThumbnailviewImageSelect(TPageId page);
    void SThumbnailviewMouseDown(TPageId page);
    void SThumbnailviewDragDrop(TPageId page, int insertPosition);
    void Open1Click();
    void SnpatientClick();
    // Writes the storage destination current now into a page; false (with
    // the reason) when the settings name no usable storage destination.
    bool AddDicomDestination(TDcmDataSet& DataSet, QString* problem = nullptr);

  public:
    // True while a store job or a file load is under way.
    bool StoreJobRunning() const;
    bool LoadRunning() const;
    // True while a large page is being flipped off the window's thread.
    bool FlipRunning() const;
    // The file chosen in File > "Open" (tests answer it); empty: cancelled.
    using TOpenFileHook = std::function<QString()>;
    static void SetOpenFileHook(TOpenFileHook hook);
    // Answers a yes/no question of the Scan page (tests answer it).
    using TScanQuestionHook = std::function<bool(const QString& text)>;
    static void SetScanQuestionHook(TScanQuestionHook hook);

  public slots:

    // ---- Scanning ----
    void AddPageBtnClick();
    void SScanClick();
    // Starts a scan into the job's strip; false when none was started.
    bool HandleScanning(bool rescan);
    void ImageAcquired(const QImage& page);
    // The end of the scan: the rescan's replacement, the failure message.
    void ScanFinished(bool success, const QString& error);
    // Ends a running scan at once; the pages it delivered go again, and a
    // rescan's page stays.
    void CancelScanning();

  public:
    bool Scanning() const { return scanning_; }
    // The "Cancel" shown with "Busy Scanning" while a scan runs.
    QPushButton* ScanCancelButton = nullptr;

  public slots:

    // ---- Debug mode ----
    // A click on the search page's logo; with Ctrl held it switches the
    // debug mode on and lists the data folder's page files for preview.
    void Image1Click(Qt::KeyboardModifiers modifiers);
    // The operator chose entry idx of the preview list: its file is shown.
    void ImageEnMView1ImageSelect(int idx);
    // In the debug mode, "Continue" offers a zip of the program's files for
    // diagnosis once the header is built.
    void OfferDiagnosticZip();

  public:
    // Replaces the zip's save dialog (tests give the name; empty text is a
    // cancelled dialog).
    using TSaveNameHook = std::function<QString()>;
    static void SetDiagnosticZipNameHook(TSaveNameHook hook);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void BuildMenus();
    void BuildPages();
    void BuildStatusBar();
    void StartSendPipeline();
    // Settles the pages still pending; false when the program is to stay
    // open (pages could be neither sent nor kept, and the operator chose to
    // keep them). Without mayStayOpen it always ends.
    bool ShutDownSendPipeline(bool mayStayOpen);
    bool SettleShutDownResult(struct TSendShutDownResult& result, bool mayStayOpen);
    // Stops the scan, the file load and the store job under way; what they
    // brought into the strip stays there.
    void StopJobWork(const QString& why);
    // The strip's pages made into pages as "&Store" makes them, into the
    // keeper's queue instead of the send queue.
    void KeepStripPages(TGeneralQueue& into, const std::function<void()>& tick);
    // True when closing may go on: no page in the strip, or the operator
    // chose to discard them.
    bool MayDiscardStripPages();
    void RegisterStoredProperties();
    void ReportSettingsProblem(const QString& text);
    void ScheduleProblemMessage();
    void ShowMessage(const QString& text);
    void ApplyQueryTarget(const struct TQueryTarget& target);
    void ApplyStorageTarget(const struct TStorageTarget& target);
    void ClearSearchFields();
    // Each area of the window wires its own controls, in its own file.
    void ConnectSearchPage();
    void ConnectJobPreparation();
    void ConnectScanPage();
    void ConnectDebugMode();

    // ---- State of the search page ----
    void ApplySearchLocks(const TSearchLocks& locks);
    void ConnectDescriptionBox(QComboBox* box);
    void SearchSelectionLost();
    // The search page's state with no pick alive: no row or study
    // selected, the pick's fields emptied and free, "Continue" off.
    void EndSearchPick();
    void ApplyPickedFields(const TPickedFields& fields, bool worklist);
    // A job ended: after "&Store" the search page has no pick alive; after
    // "&Store" or "&Cancel" the Add Patient page holds no patient.
    void JobEndedResetPages(bool stored);
    void EndSearchBusy();
    // Shared, so the frame's destructor needs neither type.
    std::shared_ptr<TSearchLocks> fSearchLocks;
    // What the last patient pick put into the search page's fields.
    std::shared_ptr<TPickedFields> fPatientPick;
    std::shared_ptr<TDescriptionCompleter> fDescriptionCompleter;
    bool fSearchBusy = false;
    // Where the destinations in use stood in the grid when the settings
    // were last applied, so a rename in place is told from a removal.
    void RememberDestinationRows();
    int fQueryRow = -1;
    int fStorageRow = -1;
    int fGridRowCount = -1;

    // ---- State of the job ----
    struct TJobSettings JobSettings() const;
    // Makes the job from prepared parameters: its header, the patient's
    // name and the imported file; false (with the reason shown) when the
    // header cannot be built.
    bool StartJob(const struct TJobPreparation& prepared, const QString& displayName);
    void ShowJobMessage(QMessageBox::Icon icon, const QString& text);
    // "Continue" on the search page; `looked` is the answer of the look-up
    // of the typed Study ID, once it has come.
    void ContinueFromSearchPage(const struct TStudyLookupAnswer* looked);
    void StartStudyLookup(const class TListViewData& row, const std::string& studyId);
    // Drops the look-up under way, if any, and its busy pointer; touches no
    // control, so it may run while the window goes.
    void EndStudyLookup();
    // The look-up "Continue" waits for; null when none runs.
    QPointer<class TStudyLookup> fStudyLookup;
    // A typed Study ID that could not be checked, and the row it was typed
    // for: a second "Continue" with both unchanged makes a new study.
    const class TListViewData* fUncheckedStudyRow = nullptr;
    std::string fUncheckedStudyId;
    void ForgetUncheckedStudyId();
    // Chosen by "Import File", taken over by the next job.
    QString pendingImportFile_;

    // ---- State of the scan page and store job ----
    // The page view shows the strip's selected page, or nothing.
    void ShowSelectedPage();
    // Enables each control of the Scan page by what may run now.
    void UpdateScanPageControls();
    void OnPageChange();
    void OnFramesLoaded(TJobRecord* job, std::vector<QImage> frames,
                        std::vector<QImage> thumbnails);
    void OnLoadFinished(TJobRecord* job, bool aborted, const QString& detail, bool cancelled);
    void FlipSelectedPage(Qt::Orientation orientation);
    void OnPageFlipped(TJobRecord* job, TPageId page, QImage flipped, QImage thumbnail);
    void OnStoreFinished(bool completed, const QString& failure);
    // Ends the job: clears the Scan page and returns to the search page.
    void EndJob();
    // Shared pointers: their types are complete only in the Scan page's files.
    std::shared_ptr<class TStoreJob> storeJob_;
    std::shared_ptr<struct TFrameLoad> load_;
    std::shared_ptr<struct TPageFlip> flip_;

    // ---- State of scanning ----
    // The job that asked for the running scan: a page arriving late lands
    // in it or nowhere.
    TJobRecord* scanJob_ = nullptr;
    // New pages go in before this page (at the end when it is gone or none).
    TPageId scanAnchor_ = kNoPage;
    // The page a rescan replaces, by its identity.
    TPageId rescanPage_ = kNoPage;
    // The pages the running scan has added, by their identity.
    std::vector<TPageId> scanDelivered_;
    bool scanning_ = false;
    bool rescan_ = false;
    bool scanCancelled_ = false;
    QMetaObject::Connection scanPageConnection_;
    QMetaObject::Connection scanEndConnection_;

    // ---- State of the debug mode ----
    // Runs the debug mode's file work off this thread while the window
    // keeps painting; closing the window waits for it.
    void RunDebugWork(const std::function<void()>& work);
    bool debugWorkRunning_ = false;

    // Declared first, so that it outlives the dialog and the pages using it.
    std::unique_ptr<platform::ScannerSession> scanner_;
    TListTree fListTree;
    std::unique_ptr<platform::TFormStorage> JvFormStorage1;
    std::unique_ptr<TDicomOptions> DicomOptionsForm_;
    std::unique_ptr<TGeneralQueue> SendQueue_;
    // The queue outlives the worker reading it.
    std::unique_ptr<TDicomThread> ProcessThread_;
    std::vector<std::function<QString()>> busyChecks_;
    // The destinations chosen last, by their descriptions: looked up again
    // whenever the settings are applied, since the list may have changed.
    QString rememberedQuery_;
    QString rememberedStorage_;
    QStringList settingsProblems_;
    QStringList pendingProblems_;
    bool problemMessageScheduled_ = false;
    bool shownOnce_ = false;
    bool shutDownDone_ = false;

    // ---- State of the program's end ----
    std::vector<std::unique_ptr<TDcmDataSet>> heldPages_;
    bool endRequested_ = false;
    QString endCause_;
    // The operator chose to discard the strip's pages in this close.
    bool stripDiscarded_ = false;
    // Pages neither sent nor kept when the program ended.
    size_t pagesLost_ = 0;
    std::unique_ptr<TSendFailureReportsHeld> endReportsHeld_;
};
