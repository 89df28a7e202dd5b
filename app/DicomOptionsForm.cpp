/*
 * Builds and runs a three-page options dialog (Dicom, General, Scanner) that edits DICOM
 * destinations, default description lists, conversion switches and scanner settings, and keeps
 * them in a settings file through a form storage. The constructor builds the widgets, connects the
 * handlers and then binds each settings key to a getter and a setter on one control before
 * restoring the stored values. Each non-spontaneous showing rereads the file and takes a snapshot,
 * which "Cancel" puts back. "Ok" validates the fields and then writes the grid cells and the
 * stored properties in one batch. "Verify" hands the grid rows to detached worker threads, which
 * post each result back to the UI thread, where an unreachable row is drawn red.
 */
#include "app/DicomOptionsForm.h"

#include "app/DestinationGrid.h"
#include "app/DestinationTable.h"
#include "app/OptionsCheck.h"
#include "app/RadioGroup.h"
#include "app/SettingsKeys.h"
#include "dicom/DicomTypes.h"
#include "dicom/SupportFunctions.h"
#include "platform/FormStorage.h"
#include "platform/Log.h"
#include "platform/ScannerSession.h"
#include "platform/WindowRoom.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Rows checked side by side by one "Verify".
constexpr int kVerifyWorkers = 4;
// How long the end of the process waits for checks still running. Each check
// is bounded by its time-out; waiting keeps a check from running into the
// DICOM library's teardown.
constexpr auto kVerifyExitWait = std::chrono::seconds(5);

// Starting client size, applied at the end of BuildWindow; the constructor then resizes again from
// the pages' size hints and the room on the screen.
constexpr int kClientWidth = 459;
constexpr int kClientHeight = 555;
// Starting widths of the five grid columns. FormCreate only widens a column from here to fit its
// default texts and never narrows it.
const int kColumnWidths[kDestinationColumns] = {93, 64, 63, 103, 106};

// Every check thread of the process, whichever dialog started it.
struct VerifyThreads {
    // Guards `live`; both Start and each finishing thread change it only while holding this lock.
    std::mutex mutex;
    // Notified by each thread as it finishes, so WaitAtExit can return as soon as `live` reaches
    // zero.
    std::condition_variable idle;
    // Threads started and not yet finished, across every dialog and every run.
    int live = 0;

    // The one instance for the whole process, created the first time it is used.
    static VerifyThreads& Get() {
        // Never destroyed: threads may still leave after static destruction
        // has begun.
        static VerifyThreads* threads = new VerifyThreads;
        return *threads;
    }
    // Registered with atexit. It waits until no check is running or kVerifyExitWait has passed,
    // whichever comes first, so exit is held back by at most five seconds.
    static void WaitAtExit() {
        VerifyThreads& t = Get();
        std::unique_lock lock(t.mutex);
        t.idle.wait_for(lock, kVerifyExitWait, [&t] { return t.live == 0; });
    }
    // Counts the thread before creating it, so WaitAtExit can never see zero while a thread is
    // about to start. The thread is detached and removes itself from the count when `work`
    // returns.
    static void Start(std::function<void()> work) {
        static std::once_flag registered;
        // The exit wait is registered by the first Start only, so a process that never verifies
        // anything never waits at exit.
        std::call_once(registered, [] { std::atexit(&VerifyThreads::WaitAtExit); });
        {
            std::lock_guard lock(Get().mutex);
            ++Get().live;
        }
        std::thread([work = std::move(work)] {
            // The decrement and the notify come after `work`, so the count covers the whole check,
            // including its posting of results.
            work();
            VerifyThreads& t = Get();
            std::lock_guard lock(t.mutex);
            --t.live;
            // Wakes WaitAtExit, which tests its predicate again and returns once `live` is zero.
            t.idle.notify_all();
        }).detach();
    }
};

// Guards the process-wide message hook, so SetMessageHook on one thread and ShowMessage on another
// never touch the slot at the same moment.
std::mutex& HookMutex() {
    static std::mutex m;
    return m;
}

// One hook shared by every dialog. It stays empty until SetMessageHook is called, and while it is
// empty ShowMessage shows its own message box.
TDicomOptions::MessageHook& HookSlot() {
    static TDicomOptions::MessageHook hook;
    return hook;
}

// 8-bit text for the DICOM library: the default code page is ISO 8859-1,
// and "Ok" refuses anything outside it.
std::string ToAnsi(const QString& text) {
    // QString::toLatin1 turns each character outside Latin-1 into '?', so host, port and AET are
    // always single-byte text.
    return text.toLatin1().toStdString();
}

// A labelled edit: its caption above it, as the operator knows the field.
QLineEdit* AddLabelledEdit(QWidget* parent, QGridLayout* layout, int row, int col,
                           const QString& caption) {
    // Takes two layout rows: the caption at `row` and the edit at `row + 1`. This is why callers
    // place their second row of edits at row 2.
    auto* label = new QLabel(caption, parent);
    auto* edit = new QLineEdit(parent);
    // With the edit as its buddy, the caption's mnemonic moves focus to the edit.
    label->setBuddy(edit);
    layout->addWidget(label, row, col);
    layout->addWidget(edit, row + 1, col);
    return edit;
}

// Accepts digits only, and also the empty text, because of `*`. So an edit using it can be empty
// but can never hold a sign, spaces or a decimal point.
QValidator* DigitsOnly(QObject* parent) {
    return new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), parent);
}

// A page of the dialog that scrolls up and down inside it on a screen too low
// for the whole page, so that "Ok" and "Cancel" stay in reach. It is always
// as wide as its content and room for the scroll bar, so nothing on it ever
// needs scrolling sideways; at its full height no scroll bar shows.
class TScrollingPage : public QScrollArea {
  public:
    // widgetResizable lets the content follow the viewport. The horizontal bar can stay off
    // because the size hints already add room for the vertical bar.
    explicit TScrollingPage(const QString& name) {
        setObjectName(name);
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The page looks as a tab page does, not as a list.
        viewport()->setAutoFillBackground(false);
        // The scroll area owns the content widget. The page builders reach it through widget() and
        // give it their layout.
        auto* content = new QWidget;
        content->setObjectName(name + QStringLiteral("Content"));
        content->setAutoFillBackground(false);
        setWidget(content);
    }

    // Width is the content's minimum plus bar room, and height is the content's minimum capped at
    // kMinPageHeight. For example, content needing 600 pixels of height gives a minimum of 240 and
    // scrolls; content needing 180 gives 180.
    QSize minimumSizeHint() const override {
        const QSize content = widget()->minimumSizeHint();
        return {content.width() + ScrollBarRoom(), std::min(content.height(), kMinPageHeight)};
    }

    // Asks for the content's full height, so at its size hint the page shows no scroll bar.
    // expandedTo keeps the hint from falling below the content's minimum.
    QSize sizeHint() const override {
        const QSize content = widget()->sizeHint().expandedTo(widget()->minimumSizeHint());
        return {content.width() + ScrollBarRoom(), content.height()};
    }

  private:
    // Low enough for a dialog on a 1024x768 screen, high enough that a page
    // still shows a few rows at a time.
    static constexpr int kMinPageHeight = 240;

    // The vertical bar's width plus the frame on both sides; both size hints add this to the
    // content width.
    int ScrollBarRoom() const { return verticalScrollBar()->sizeHint().width() + 2 * frameWidth(); }
};

} // namespace

// ---- the parts behind the window ------------------------------------------------

struct TDicomOptions::Persistence {
    // All keys of this dialog live in one section of the settings file, named by
    // kDicomOptionsSection.
    platform::TFormStorage storage{QString::fromLatin1(kDicomOptionsSection)};
};

// The values at the start of a showing, which "Cancel" brings back.
struct TDicomOptions::Snapshot {
    // RestoreSnapshot pairs these values with the storage properties by index, up to whichever
    // list is shorter.
    std::vector<QVariant> values; // in the storage's property order
    TDestinationTable table;
    // The grid row that is current when the snapshot is taken. The default of 1 is the first row
    // below the header.
    int row = 1;
    // Which scanner switches the source of the showing allowed.
    std::vector<std::pair<QCheckBox*, bool>> switches;
};

// One "Verify": the rows still to be checked, taken by the workers in order.
// The workers hold this and never the dialog; they reach the dialog only
// through a queued call made while `owner` is set, and the dialog clears it
// before it goes.
struct TDicomOptions::Verification {
    // Host, port and AETs are copied as 8-bit strings on the UI thread, so the workers never read
    // a widget.
    struct Job {
        int row;
        std::string host, port, calledAET;
    };
    // Guards owner, next and generation; workers lock it both to take a job and to post a result.
    std::mutex mutex;
    // The dialog that receives results. Once it is null, workers take no more jobs and post
    // nothing.
    TDicomOptions* owner = nullptr;
    std::vector<Job> jobs;
    // Index of the next job to hand out. Because it advances under the mutex, each row is checked
    // by exactly one worker.
    size_t next = 0;
    std::string callingAET;
    int timeoutSeconds = 0;
    // Set from rowsGeneration_ when the run starts and sent with every result, so VerifyResult can
    // tell whether the rows have changed since.
    unsigned generation = 0;
    int pending = 0; // results not yet taken in by the dialog (UI thread only)

    // Each worker loops: it takes a job under the lock, checks it without the lock, then locks
    // again to post the result. It stops when the jobs are used up or the owner is cleared.
    static void Work(std::shared_ptr<Verification> run) {
        for (;;) {
            Job job;
            {
                std::lock_guard lock(run->mutex);
                if (run->owner == nullptr || run->next >= run->jobs.size())
                    break;
                job = run->jobs[run->next++];
            }
            // The check runs without the lock, so workers check rows side by side, and clearing
            // `owner` never waits for a network check to time out.
            const bool online =
                IsOnLine(job.host, job.port, job.calledAET, run->callingAET, run->timeoutSeconds);
            // The owner is read and the call is posted under one lock, so FormDestroy's clearing
            // comes either before the post (nothing is sent) or after it.
            std::lock_guard lock(run->mutex);
            if (TDicomOptions* owner = run->owner) {
                const unsigned generation = run->generation;
                // The queued call makes VerifyResult run later on the dialog's thread, never on
                // the worker's thread.
                QMetaObject::invokeMethod(
                    owner,
                    [owner, row = job.row, online, generation] {
                        owner->VerifyResult(row, online, generation);
                    },
                    Qt::QueuedConnection);
            }
        }
    }
};

// Returns false for a null grid or when the grid refuses the removal. The caller then leaves the
// marks and the generation as they were.
bool DeleteRow(TStringGrid* grid, int row) {
    return grid && grid->RemoveDestination(row);
}

// Replaces the hook for every dialog in the process. Passing an empty hook brings back the message
// box.
void TDicomOptions::SetMessageHook(MessageHook hook) {
    std::lock_guard lock(HookMutex());
    HookSlot() = std::move(hook);
}

// ---- creation -------------------------------------------------------------------

TDicomOptions::TDicomOptions(platform::ScannerSession* scanner, QWidget* parent)
    : QDialog(parent), scanner_(scanner), persistence_(std::make_unique<Persistence>()) {
    // The order matters: ConnectHandlers needs the widgets BuildWindow creates, and FormCreate's
    // restore relies on those handlers firing.
    setObjectName(QStringLiteral("DicomOptions"));
    setWindowTitle(QStringLiteral("Options"));
    BuildWindow();
    ConnectHandlers();
    FormCreate();
    // Opens with its pages whole where the screen has room for them; on a
    // lower screen the pages scroll and the buttons stay in sight.
    resize(sizeHint()
               .boundedTo(platform::WindowRoom(this))
               .expandedTo(minimumSizeHint())
               .expandedTo(size()));
}

TDicomOptions::~TDicomOptions() {
    // Detaches any checks still running from the dialog before it goes.
    FormDestroy();
}

void TDicomOptions::BuildWindow() {
    auto* layout = new QVBoxLayout(this);
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    layout->addWidget(PageControl1);

    // The pages are TScrollingPage objects; each page builder casts its page back to QScrollArea
    // to reach the content widget.
    TabSheet1 = new TScrollingPage(QStringLiteral("TabSheet1"));
    TabSheet2 = new TScrollingPage(QStringLiteral("TabSheet2"));
    tsScanner = new TScrollingPage(QStringLiteral("tsScanner"));
    PageControl1->addTab(TabSheet1, QStringLiteral("Dicom"));
    PageControl1->addTab(TabSheet2, QStringLiteral("General"));
    PageControl1->addTab(tsScanner, QStringLiteral("Scanner"));
    BuildDicomPage();
    BuildGeneralPage();
    BuildScannerPage();
    // The first showing opens on "Scanner"; after that the dialog opens on
    // the page shown last, as nothing changes the page but the operator.
    PageControl1->setCurrentWidget(tsScanner);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    DOBSave = new QPushButton(QStringLiteral("Ok"), this);
    DOBSave->setObjectName(QStringLiteral("DOBSave"));
    DOBClose = new QPushButton(QStringLiteral("Cancel"), this);
    DOBClose->setObjectName(QStringLiteral("DOBClose"));
    buttons->addWidget(DOBSave);
    buttons->addWidget(DOBClose);
    layout->addLayout(buttons);

    // The current storage destination: values of the dialog, never shown.
    LEStorageHost = new QLineEdit(this);
    LEStoragePort = new QLineEdit(this);
    LEStorageAET = new QLineEdit(this);
    for (QLineEdit* hidden : {LEStorageHost, LEStoragePort, LEStorageAET})
        hidden->hide();

    // Enter in an edit does not press a button: typing a description and
    // pressing Enter must not save the dialog.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setAutoDefault(false);
    // This fixed size is later replaced by the constructor's resize from the size hints.
    resize(kClientWidth, kClientHeight);
}

void TDicomOptions::BuildDicomPage() {
    // The cast holds because BuildWindow creates TabSheet1 as a TScrollingPage.
    QWidget* sheet = static_cast<QScrollArea*>(TabSheet1)->widget();
    auto* page = new QVBoxLayout(sheet);

    GBDestinations = new QGroupBox(QStringLiteral("Destinations"), sheet);
    auto* dest = new QGridLayout(GBDestinations);
    StringGrid1 = new TStringGrid(GBDestinations);
    StringGrid1->setObjectName(QStringLiteral("StringGrid1"));
    // Five destinations and the header row show without scrolling, in the
    // row height the fonts in use give.
    StringGrid1->setMinimumHeight(std::max(
        110, 2 * StringGrid1->frameWidth() + StringGrid1->horizontalHeader()->sizeHint().height() +
                 kGridRowsShown * StringGrid1->verticalHeader()->defaultSectionSize()));
    // The grid spans all three columns of the group, above the edits, the radio group and the row
    // buttons.
    dest->addWidget(StringGrid1, 0, 0, 1, 3);

    auto* edits = new QGridLayout;
    // Edits sit at rows 0 and 2 because each labelled edit takes two rows.
    LEDescription = AddLabelledEdit(GBDestinations, edits, 0, 0, QStringLiteral("Description"));
    LEHostname = AddLabelledEdit(GBDestinations, edits, 0, 1, QStringLiteral("Host"));
    LEPort = AddLabelledEdit(GBDestinations, edits, 2, 0, QStringLiteral("Port"));
    LEAET = AddLabelledEdit(GBDestinations, edits, 2, 1, QStringLiteral("AET"));
    // Stretching the row below the edits keeps them together at the top of their cell.
    edits->setRowStretch(4, 1);
    // Room for a whole address in the host field.
    const int hostWidth =
        LEHostname->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255")) + 12;
    LEHostname->setMinimumWidth(hostWidth);
    // The description edit gets the same width as the host edit, so both columns line up.
    LEDescription->setMinimumWidth(hostWidth);
    dest->addLayout(edits, 1, 0);
    dest->setColumnStretch(0, 1);

    // The item order matters: ItemOfTypeText and TypeTextOfItem convert between an item index and
    // the type text stored in the grid, and the storage type is the last item.
    RadioGroup1 = new TRadioGroup(QStringLiteral("Destination type"),
                                  {QStringLiteral("Query - Modality Worklist"),
                                   QStringLiteral("Query - Study Root"),
                                   QStringLiteral("Query - Patient Root"), kTypeStorage},
                                  GBDestinations);
    dest->addWidget(RadioGroup1, 1, 1);

    auto* rowButtons = new QVBoxLayout;
    BAddDestination = new QPushButton(QStringLiteral("+"), GBDestinations);
    BRemoveDestination = new QPushButton(QStringLiteral("-"), GBDestinations);
    // Stays off until StringGrid1Click finds enough rows for a removal.
    BRemoveDestination->setEnabled(false);
    BVerifyDestination = new QPushButton(QStringLiteral("Verify"), GBDestinations);
    BVerifyDestination->setToolTip(QStringLiteral("Red = Unreachable\nBlack = Ok"));
    rowButtons->addWidget(BAddDestination);
    rowButtons->addWidget(BRemoveDestination);
    rowButtons->addWidget(BVerifyDestination);
    rowButtons->addStretch();
    dest->addLayout(rowButtons, 1, 2);
    // Stretch 1 gives the destinations group the page's spare height, so the grid grows with the
    // dialog.
    page->addWidget(GBDestinations, 1);

    auto* general = new QGroupBox(QStringLiteral("General DICOM "), sheet);
    auto* generalLayout = new QGridLayout(general);
    LECallingAET = AddLabelledEdit(general, generalLayout, 0, 0, QStringLiteral("Calling AET"));
    LETimeout = AddLabelledEdit(general, generalLayout, 0, 1, QStringLiteral("Timeout (s)"));
    // Used only when the settings file holds no value; the restore in FormCreate overwrites it.
    LETimeout->setText(QStringLiteral("5"));
    LETimeout->setValidator(DigitsOnly(LETimeout));
    LEPollInterval =
        AddLabelledEdit(general, generalLayout, 0, 2, QStringLiteral("Poll Interval (s)"));
    LEPollInterval->setText(QStringLiteral("60"));
    LEPollInterval->setValidator(DigitsOnly(LEPollInterval));
    page->addWidget(general);

    auto* defaults = new QGroupBox(QStringLiteral("Default values"), sheet);
    auto* defaultsLayout = new QGridLayout(defaults);
    DOCBInstitutionName = new QCheckBox(defaults);
    // Checked by default, which leaves the institution edit enabled until toggled() turns it off.
    DOCBInstitutionName->setChecked(true);
    DOCBStationName = new QCheckBox(defaults);
    DOCBStationName->setChecked(true);
    LEInstitutionName =
        AddLabelledEdit(defaults, defaultsLayout, 0, 1, QStringLiteral("Institution Name:"));
    LEStationName =
        AddLabelledEdit(defaults, defaultsLayout, 0, 2, QStringLiteral("Station Name:"));
    // Each switch sits beside the field it governs.
    auto* institution = new QHBoxLayout;
    institution->addWidget(DOCBInstitutionName);
    institution->addWidget(LEInstitutionName);
    defaultsLayout->addLayout(institution, 1, 1);
    auto* station = new QHBoxLayout;
    station->addWidget(DOCBStationName);
    station->addWidget(LEStationName);
    defaultsLayout->addLayout(station, 1, 2);
    // Tab goes from each switch to its field, not from switch to switch.
    QWidget::setTabOrder(DOCBInstitutionName, LEInstitutionName);
    QWidget::setTabOrder(LEInstitutionName, DOCBStationName);
    QWidget::setTabOrder(DOCBStationName, LEStationName);
    page->addWidget(defaults);

    auto* conversion = new QGroupBox(QStringLiteral("Conversion options"), sheet);
    auto* conversionLayout = new QVBoxLayout(conversion);
    DOCBUseStudyDate =
        new QCheckBox(QStringLiteral("Use study date for series and image date"), conversion);
    DOCBUseSPSStartDate =
        new QCheckBox(QStringLiteral("Use SPS start date as study date"), conversion);
    DOCBUseCurrentData =
        new QCheckBox(QStringLiteral("Use current date as MWL query parameter"), conversion);
    DOCBUseCurrentData->setChecked(true);
    DOCBUseMWLModality = new QCheckBox(QStringLiteral("Use MWL modality "), conversion);
    for (QCheckBox* box :
         {DOCBUseStudyDate, DOCBUseSPSStartDate, DOCBUseCurrentData, DOCBUseMWLModality})
        conversionLayout->addWidget(box);
    page->addWidget(conversion);
}

void TDicomOptions::BuildGeneralPage() {
    QWidget* sheet = static_cast<QScrollArea*>(TabSheet2)->widget();
    auto* page = new QVBoxLayout(sheet);

    // The lambda fills the caller's member pointers through its reference parameters. Each group
    // stretches by 1 and shares the page's spare height with the other list.
    auto makeList = [page, sheet](const QString& caption, QListWidget*& list, QLineEdit*& edit,
                                  QPushButton*& add, QPushButton*& remove) {
        auto* group = new QGroupBox(caption, sheet);
        auto* layout = new QGridLayout(group);
        list = new QListWidget(group);
        // With sorting on, added and renamed items move to their sorted place, so an item's
        // position is never stable across edits.
        list->setSortingEnabled(true);
        edit = new QLineEdit(group);
        add = new QPushButton(QStringLiteral("+"), group);
        remove = new QPushButton(QStringLiteral("-"), group);
        layout->addWidget(list, 0, 0, 1, 3);
        layout->addWidget(edit, 1, 0);
        layout->addWidget(add, 1, 1);
        layout->addWidget(remove, 1, 2);
        page->addWidget(group, 1);
    };
    // Button1 adds and BDelDefaultStudyDescription removes study descriptions; Button3 and Button4
    // do the same for series descriptions.
    makeList(QStringLiteral("Default Study Descriptions"), LBDefaultStudyDescription,
             EDefStudyDescription, Button1, BDelDefaultStudyDescription);
    makeList(QStringLiteral("Default Series Description"), LBDefaultSeriesDescription,
             EDefSeriesDescription, Button3, Button4);

    auto* ui = new QGroupBox(QStringLiteral("Userinterface Options"), sheet);
    auto* uiLayout = new QVBoxLayout(ui);
    DOCBAddNewPatients = new QCheckBox(QStringLiteral("Allow adding new patients"), ui);
    DOCBSaveQueries = new QCheckBox(QStringLiteral("Allow saving of queries"), ui);
    uiLayout->addWidget(DOCBAddNewPatients);
    uiLayout->addWidget(DOCBSaveQueries);
    page->addWidget(ui);

    auto* query = new QGroupBox(QStringLiteral("Query Options"), sheet);
    auto* queryLayout = new QVBoxLayout(query);
    DOCBAppenStar = new QCheckBox(QStringLiteral("Append * to queries"), query);
    DOCBAllCaps = new QCheckBox(QStringLiteral("All CAPS Search"), query);
    queryLayout->addWidget(DOCBAppenStar);
    queryLayout->addWidget(DOCBAllCaps);
    page->addWidget(query);

    // Kept in the settings file, never shown: only the file can turn the
    // import of source documents on.
    GBStorageOptions = new QGroupBox(QStringLiteral("Storage Options"), sheet);
    auto* storageLayout = new QVBoxLayout(GBStorageOptions);
    DOCBStoreText = new QCheckBox(QStringLiteral("Store text of PDF"), GBStorageOptions);
    DOCBImportSourceDoc = new QCheckBox(QStringLiteral("Import source document"), GBStorageOptions);
    StorageTypeRB =
        new TRadioGroup(QStringLiteral("Storage Type"),
                        {QStringLiteral("Encapsulated PDF"), QStringLiteral("Secondary Capture")},
                        GBStorageOptions);
    // Index 0 is "Encapsulated PDF", the value used while the file holds none.
    StorageTypeRB->SetItemIndex(0);
    storageLayout->addWidget(DOCBStoreText);
    storageLayout->addWidget(DOCBImportSourceDoc);
    storageLayout->addWidget(StorageTypeRB);
    page->addWidget(GBStorageOptions);
    GBStorageOptions->hide();
}

void TDicomOptions::BuildScannerPage() {
    QWidget* sheet = static_cast<QScrollArea*>(tsScanner)->widget();
    auto* page = new QVBoxLayout(sheet);

    auto* scannerGroup = new QGroupBox(QStringLiteral("Scanner"), sheet);
    auto* scannerLayout = new QHBoxLayout(scannerGroup);
    // Read-only: the text changes only through SelectSourceButtonClick or a restore of stored
    // values.
    OSourceName = new QLineEdit(QStringLiteral("OS Source"), scannerGroup);
    OSourceName->setReadOnly(true);
    SelectSourceButton = new QPushButton(QStringLiteral("Select Source..."), scannerGroup);
    scannerLayout->addWidget(OSourceName, 1);
    scannerLayout->addWidget(SelectSourceButton);
    page->addWidget(scannerGroup);

    auto* choices = new QHBoxLayout;
    DocumentType = new TRadioGroup(
        QStringLiteral("&Document Type"),
        {QStringLiteral("Text"), QStringLiteral("Combined"), QStringLiteral("Graphics")}, sheet);
    DocumentType->SetItemIndex(1);
    DocumentColor = new TRadioGroup(QStringLiteral("D&ocument color"),
                                    {QStringLiteral("Black and White  "),
                                     QStringLiteral("Grayscale  "), QStringLiteral("Color  ")},
                                    sheet);
    DocumentColor->SetItemIndex(2);
    RGSettingsSource = new TRadioGroup(QStringLiteral("Driver selection"),
                                       {QStringLiteral("Native driver"), ProgramName}, sheet);
    RGSettingsSource->setToolTip(QStringLiteral("Select Native driver in case of problems"));
    // Item 1 is selected by default, so without a stored value the parameter switches start
    // enabled.
    RGSettingsSource->SetItemIndex(1);
    choices->addWidget(DocumentType);
    choices->addWidget(DocumentColor);
    choices->addWidget(RGSettingsSource);
    page->addLayout(choices);

    gbScannerParameters = new QGroupBox(QStringLiteral("Scanner parameters"), sheet);
    auto* params = new QGridLayout(gbScannerParameters);
    cbAutoDeskew = new QCheckBox(QStringLiteral("Auto Deskew"), gbScannerParameters);
    cbAutoBorderDetection =
        new QCheckBox(QStringLiteral("Auto Border Detection"), gbScannerParameters);
    cbAutoBright = new QCheckBox(QStringLiteral("Auto Bright"), gbScannerParameters);
    cbAutoRotate = new QCheckBox(QStringLiteral("Auto Rotate"), gbScannerParameters);
    cbFeederEnabled = new QCheckBox(QStringLiteral("Sheetfeeder"), gbScannerParameters);
    cbAutoFeed = new QCheckBox(QStringLiteral("Autofeed"), gbScannerParameters);
    cbDuplex = new QCheckBox(QStringLiteral("Double sided "), gbScannerParameters);
    params->addWidget(cbAutoDeskew, 0, 0);
    params->addWidget(cbAutoBorderDetection, 1, 0);
    params->addWidget(cbAutoBright, 2, 0);
    params->addWidget(cbAutoRotate, 3, 0);
    params->addWidget(cbFeederEnabled, 0, 1);
    params->addWidget(cbAutoFeed, 1, 1);
    params->addWidget(cbDuplex, 2, 1);
    page->addWidget(gbScannerParameters);
    // The room left over stays below the groups instead of stretching the
    // radio groups into empty boxes.
    page->addStretch(1);
}

void TDicomOptions::ConnectHandlers() {
    connect(DOBSave, &QPushButton::clicked, this, &TDicomOptions::DOBSaveClick);
    connect(DOBClose, &QPushButton::clicked, this, &TDicomOptions::DOBCloseClick);

    // Changes made in code raise the same handlers as the operator's: the
    // grid, the editor and the restore from the settings file rely on it.
    connect(StringGrid1, &TStringGrid::Click, this, &TDicomOptions::StringGrid1Click);
    // Cells are painted through this callback rather than through a signal, so StringGrid1DrawCell
    // runs inside the grid's own painting.
    StringGrid1->SetDrawCell(
        [this](QPainter* painter, const QStyleOptionViewItem& option, int col, int row,
               const QString& text) { StringGrid1DrawCell(painter, option, col, row, text); });
    connect(LEDescription, &QLineEdit::textChanged, this, &TDicomOptions::LEDescriptionChange);
    connect(LEHostname, &QLineEdit::textChanged, this, &TDicomOptions::LEHostnameChange);
    connect(LEPort, &QLineEdit::textChanged, this, &TDicomOptions::LEPortChange);
    connect(LEAET, &QLineEdit::textChanged, this, &TDicomOptions::LEAETChange);
    connect(RadioGroup1, &TRadioGroup::Click, this, &TDicomOptions::RadioGroup1Click);
    connect(BAddDestination, &QPushButton::clicked, this, &TDicomOptions::BAddDestinationClick);
    connect(BRemoveDestination, &QPushButton::clicked, this,
            &TDicomOptions::BRemoveDestinationClick);
    connect(BVerifyDestination, &QPushButton::clicked, this,
            &TDicomOptions::BVerifyDestinationClick);

    // toggled() also fires for setChecked calls made in code, so restoring a stored unchecked
    // state disables the edit as well.
    connect(DOCBInstitutionName, &QCheckBox::toggled, this,
            &TDicomOptions::DOCBInstitutionNameClick);
    connect(DOCBStationName, &QCheckBox::toggled, this, &TDicomOptions::DOCBStationNameClick);
    connect(Button1, &QPushButton::clicked, this, &TDicomOptions::Button1Click);
    connect(Button3, &QPushButton::clicked, this, &TDicomOptions::Button3Click);
    connect(BDelDefaultStudyDescription, &QPushButton::clicked, this,
            &TDicomOptions::BDelDefaultStudyDescriptionClick);
    connect(Button4, &QPushButton::clicked, this, &TDicomOptions::Button4Click);
    // Selection changes made in code also copy the item's text into the edit.
    connect(LBDefaultStudyDescription, &QListWidget::itemSelectionChanged, this,
            &TDicomOptions::LBDefaultStudyDescriptionClick);
    connect(LBDefaultSeriesDescription, &QListWidget::itemSelectionChanged, this,
            &TDicomOptions::LBDefaultSeriesDescriptionClick);
    // Fires on every keystroke, so the selected list item is renamed as the operator types.
    connect(EDefStudyDescription, &QLineEdit::textChanged, this,
            &TDicomOptions::EDefStudyDescriptionChange);
    connect(EDefSeriesDescription, &QLineEdit::textChanged, this,
            &TDicomOptions::EDefSeriesDescriptionChange);
    connect(RGSettingsSource, &TRadioGroup::Click, this, &TDicomOptions::RGSettingsSourceClick);
    connect(SelectSourceButton, &QPushButton::clicked, this,
            &TDicomOptions::SelectSourceButtonClick);
    connect(StorageTypeRB, &TRadioGroup::Click, this, &TDicomOptions::StorageTypeRBClick);
}

// ---- stored properties ------------------------------------------------------------

namespace {

using Getter = std::function<QVariant()>;
using Setter = std::function<void(const QVariant&)>;

// Each overload stores a getter that reads the control's value as a QVariant and a setter that
// writes it back. Writing a key a second time replaces its first pair.
void Bind(std::map<QString, std::pair<Getter, Setter>>& binders, const QString& key,
          QLineEdit* edit) {
    binders[key] = {[edit] { return QVariant(edit->text()); },
                    [edit](const QVariant& v) { edit->setText(v.toString()); }};
}

void Bind(std::map<QString, std::pair<Getter, Setter>>& binders, const QString& key,
          QCheckBox* box) {
    // A QCheckBox setter goes through setChecked, which raises toggled() and with it the connected
    // handler.
    binders[key] = {[box] { return QVariant(box->isChecked()); },
                    [box](const QVariant& v) { box->setChecked(v.toBool()); }};
}

void Bind(std::map<QString, std::pair<Getter, Setter>>& binders, const QString& key,
          TRadioGroup* group) {
    // Stores the selected item's index, for example 1 for "Combined" in DocumentType.
    binders[key] = {[group] { return QVariant(group->ItemIndex()); },
                    [group](const QVariant& v) { group->SetItemIndex(v.toInt()); }};
}

void Bind(std::map<QString, std::pair<Getter, Setter>>& binders, const QString& key,
          QListWidget* list) {
    // Stored in list order; with sorting enabled, that is alphabetical order.
    binders[key] = {[list] {
                        QStringList items;
                        for (int i = 0; i < list->count(); ++i)
                            items << list->item(i)->text();
                        return QVariant(items);
                    },
                    [list](const QVariant& v) {
                        // The list is cleared first, so restored items replace the current ones
                        // instead of adding to them.
                        list->clear();
                        list->addItems(v.toStringList());
                    }};
}

} // namespace

void TDicomOptions::FormCreate() {
    // The font is set before any measuring, so the widths below are computed with the font the
    // dialog actually uses.
    StandardizeFormFont(this);
    // The column widths were drawn for a narrower font: a column grows until
    // the texts it shows by default fit.
    const QFontMetrics metrics = StringGrid1->fontMetrics();
    const QStringList widest[kDestinationColumns] = {
        {QStringLiteral("Description"), QStringLiteral("new destination")},
        {QStringLiteral("127.0.0.1")},
        {QStringLiteral("Port"), QStringLiteral("65535")},
        {QStringLiteral("ABCDEFGHIJKLMNOP")},
        {kTypePatientRoot, kTypeStudyRoot}};
    // Starts from the frame on both sides plus the vertical scroll bar, then adds each column's
    // width, so all five columns fit without scrolling sideways.
    int gridWidth = 2 * StringGrid1->frameWidth() +
                    StringGrid1->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    for (int c = 0; c < kDestinationColumns; ++c) {
        int width = kColumnWidths[c];
        for (const QString& text : widest[c])
            width = std::max(width, metrics.horizontalAdvance(text) + 12);
        StringGrid1->setColumnWidth(c, width);
        gridWidth += width;
    }
    StringGrid1->setMinimumWidth(gridWidth);

    std::map<QString, std::pair<Getter, Setter>> binders;
    for (auto [name, edit] : {std::pair{"LEStorageHost", LEStorageHost},
                              {"LEStoragePort", LEStoragePort},
                              {"LEStorageAET", LEStorageAET},
                              {"LECallingAET", LECallingAET},
                              {"LEStationName", LEStationName},
                              {"LEPort", LEPort},
                              {"LEInstitutionName", LEInstitutionName},
                              {"LEPollInterval", LEPollInterval},
                              {"LEHostname", LEHostname},
                              {"LETimeout", LETimeout},
                              {"OSourceName", OSourceName}})
        Bind(binders, QString::fromLatin1(name) + QStringLiteral("_Text"), edit);
    for (auto [name, box] : {std::pair{"DOCBAddNewPatients", DOCBAddNewPatients},
                             {"DOCBAllCaps", DOCBAllCaps},
                             {"DOCBAppenStar", DOCBAppenStar},
                             {"DOCBImportSourceDoc", DOCBImportSourceDoc},
                             {"DOCBSaveQueries", DOCBSaveQueries},
                             {"DOCBStoreText", DOCBStoreText},
                             {"DOCBUseStudyDate", DOCBUseStudyDate},
                             {"DOCBUseSPSStartDate", DOCBUseSPSStartDate},
                             {"DOCBUseCurrentData", DOCBUseCurrentData},
                             {"cbAutoBorderDetection", cbAutoBorderDetection},
                             {"cbAutoBright", cbAutoBright},
                             {"cbAutoDeskew", cbAutoDeskew},
                             {"cbAutoFeed", cbAutoFeed},
                             {"cbAutoRotate", cbAutoRotate},
                             {"cbDuplex", cbDuplex},
                             {"cbFeederEnabled", cbFeederEnabled},
                             {"DOCBInstitutionName", DOCBInstitutionName},
                             {"DOCBStationName", DOCBStationName},
                             {"DOCBUseMWLModality", DOCBUseMWLModality}})
        Bind(binders, QString::fromLatin1(name) + QStringLiteral("_Checked"), box);
    for (auto [name, group] : {std::pair{"StorageTypeRB", StorageTypeRB},
                               {"RGSettingsSource", RGSettingsSource},
                               {"DocumentColor", DocumentColor},
                               {"DocumentType", DocumentType}})
        Bind(binders, QString::fromLatin1(name) + QStringLiteral("_ItemIndex"), group);
    Bind(binders, QStringLiteral("LBDefaultSeriesDescription_Items"), LBDefaultSeriesDescription);
    Bind(binders, QStringLiteral("LBDefaultStudyDescription_Items"), LBDefaultStudyDescription);
    // The grid always has one fixed header row and no fixed column.
    binders[QStringLiteral("StringGrid1_FixedRows")] = {[] { return QVariant(kGridFixedRows); },
                                                        [](const QVariant&) {}};
    binders[QStringLiteral("StringGrid1_FixedCols")] = {[] { return QVariant(kGridFixedCols); },
                                                        [](const QVariant&) {}};
    // When restored, this sets the row count. ReadCells later reads cells for exactly that many
    // rows.
    binders[QStringLiteral("StringGrid1_RowCount")] = {
        [this] { return QVariant(StringGrid1->RowCount()); },
        [this](const QVariant& v) { StringGrid1->SetRowCount(v.toInt()); }};

    platform::TFormStorage& storage = persistence_->storage;
    // The keys are registered in DicomOptionsKeys order. A key without a control is logged and
    // skipped, and a control without a key is never stored.
    for (const TSettingKey& key : DicomOptionsKeys()) {
        auto binder = binders.find(key.Key());
        if (binder == binders.end()) {
            LOG_ERROR("settings key without a control: {}", key.Key().toStdString());
            continue;
        }
        AddStoredSetting(storage, key, binder->second.first, binder->second.second);
    }

    storage.AttachFile(SettingsFilePath());
    // The grid gets its starting row count before the restore, which can then replace it with the
    // stored count.
    StringGrid1->SetRowCount(kInitialDestinationRows);
    storage.RestoreFormPlacement();
    Q_destinations.clear();
    S_destinations.clear();
    ReadCells();
    // An empty description in header row 0 means the file held no cells, so the creation defaults
    // fill the table.
    if (StringGrid1->Cells(kColDescription, 0).isEmpty()) {
        TDestinationTable table = StringGrid1->Table();
        table.ApplyCreationDefaults();
        StringGrid1->SetTable(table);
    }
    // Loads the current row into the editor and sets the add and remove buttons for the current
    // row count.
    StringGrid1Click();
    RebuildDestinationLists();
    // An empty calling AET is replaced by ProgramName before the snapshot is taken.
    if (LECallingAET->text().isEmpty())
        LECallingAET->setText(ProgramName);
    TakeSnapshot();
}

// Rereads placement and cells from the file at each showing. An empty host in row 0 brings in the
// loading defaults instead of the creation defaults.
void TDicomOptions::InitializeForm() {
    platform::TFormStorage& storage = persistence_->storage;
    storage.AttachFile(SettingsFilePath());
    storage.RestoreFormPlacement();
    ReadCells();
    if (StringGrid1->Cells(kColHost, 0).isEmpty()) {
        TDestinationTable table = StringGrid1->Table();
        table.ApplyLoadingDefaults();
        StringGrid1->SetTable(table);
    }
    StringGrid1Click();
    RebuildDestinationLists();
    TakeSnapshot();
}

void TDicomOptions::showEvent(QShowEvent* event) {
    // Spontaneous shows come from the window system, such as a restore from minimized, so edits in
    // progress are not overwritten by the file.
    if (!event->spontaneous())
        FormShow();
    QDialog::showEvent(event);
}

void TDicomOptions::FormShow() {
    InitializeForm();
}

void TDicomOptions::FormDestroy() {
    // The storage is told about the teardown before the checks are detached.
    persistence_->storage.FormDestroying();
    // Checks still running hold nothing of the dialog; they end on their
    // own, within their time-out, and report to nobody.
    if (verification_) {
        // Taking the lock waits for a worker that is in the middle of posting, so no result is
        // posted after the owner is cleared.
        std::lock_guard lock(verification_->mutex);
        verification_->owner = nullptr;
    }
}

// Reads every cell of the grid's current rows through CellKey; a missing key reads as an empty
// string.
void TDicomOptions::ReadCells() {
    platform::TFormStorage& storage = persistence_->storage;
    TDestinationTable table = StringGrid1->Table();
    for (int r = 0; r < table.RowCount(); ++r)
        for (int c = 0; c < kDestinationColumns; ++c)
            table.SetCell(c, r, storage.ReadString(CellKey(r, c), QString()));
    StringGrid1->SetTable(table);
    // After a reload with fewer rows, marks for rows that no longer exist are dropped.
    DropMarksBeyondGrid();
}

void TDicomOptions::DropMarksBeyondGrid() {
    // A row that is gone takes its mark along, so a row added later in its
    // place does not start red.
    offLineDestinations_.erase(offLineDestinations_.lower_bound(StringGrid1->RowCount()),
                               offLineDestinations_.end());
}

// Writes only the rows the grid has now, header row included.
void TDicomOptions::WriteCells() {
    platform::TFormStorage& storage = persistence_->storage;
    for (int r = 0; r < StringGrid1->RowCount(); ++r)
        for (int c = 0; c < kDestinationColumns; ++c)
            storage.WriteString(CellKey(r, c), StringGrid1->Cells(c, r));
}

// Lists the descriptions of the query and storage destinations. The hidden storage edits are
// filled only when exactly one storage destination exists; with none or several, they keep their
// earlier values.
void TDicomOptions::RebuildDestinationLists() {
    const TDestinationTable& table = StringGrid1->Table();
    Q_destinations = table.QueryDescriptions();
    S_destinations = table.StorageDescriptions();
    if (S_destinations.size() == 1) {
        const int row = table.FindRow(S_destinations.front());
        // FindRow gives a negative index when no row has that description, and then the hidden
        // edits are left as they were.
        if (row >= 0) {
            LEStorageHost->setText(table.Cell(kColHost, row));
            LEStoragePort->setText(table.Cell(kColPort, row));
            LEStorageAET->setText(table.Cell(kColAET, row));
        }
    }
}

// Records each stored property's current value, the table, the current row and the enabled state
// of each scanner switch, and replaces the earlier snapshot.
void TDicomOptions::TakeSnapshot() {
    auto snapshot = std::make_unique<Snapshot>();
    for (const platform::StoredProperty& p : persistence_->storage.Properties())
        snapshot->values.push_back(p.get());
    snapshot->table = StringGrid1->Table();
    snapshot->row = StringGrid1->Row();
    for (QCheckBox* box : gbScannerParameters->findChildren<QCheckBox*>())
        snapshot->switches.emplace_back(box, box->isEnabled());
    snapshot_ = std::move(snapshot);
}

void TDicomOptions::RestoreSnapshot() {
    if (!snapshot_)
        return;
    // Judged before the stored row count comes back, which already brings
    // the grid to the snapshot's rows.
    if (StringGrid1->RowCount() != snapshot_->table.RowCount())
        ++rowsGeneration_;
    const auto& properties = persistence_->storage.Properties();
    const QString discardedSource = OSourceName->text();
    // Each setter raises its control's handlers, just as an operator's change would.
    for (size_t i = 0; i < properties.size() && i < snapshot_->values.size(); ++i)
        properties[i].set(snapshot_->values[i]);
    // The source of the showing comes back, in the scanner session too,
    // and with it the switches its abilities allowed; the discarded
    // source's abilities must not govern them.
    if (OSourceName->text() != discardedSource) {
        // The scanner's abilities are read again only if the session finds the source by name.
        if (scanner_ && scanner_->SelectSourceByName(OSourceName->text()))
            scanner_->GetFromScanner();
        for (const auto& [box, enabled] : snapshot_->switches)
            box->setEnabled(enabled);
    }
    // The table comes back after the properties, because the restored row count alone would leave
    // the cells as they were edited.
    StringGrid1->SetTable(snapshot_->table);
    DropMarksBeyondGrid();
    StringGrid1->SetRow(snapshot_->row); // shows it in the editor
    RebuildDestinationLists();
}

// ---- "Ok" and "Cancel" --------------------------------------------------------------

void TDicomOptions::ShowMessage(const QString& text) {
    // The hook is copied under the lock and called outside it, so a hook that calls SetMessageHook
    // itself does not block on the non-recursive mutex.
    MessageHook hook;
    {
        std::lock_guard lock(HookMutex());
        hook = HookSlot();
    }
    if (hook) {
        hook(text);
        return;
    }
    // Without a hook, the message shows in a modal box over the dialog.
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, this);
    box.exec();
}

void TDicomOptions::DOBSaveClick() {
    // Each field pairs the name the refusal message uses with the text to check.
    std::vector<TNamedText> fields;
    const QString onDicom = QStringLiteral(" on the DICOM options tab");
    const QString onGeneral = QStringLiteral(" on the General tab");
    const QString onScanner = QStringLiteral(" on the Scanner tab");
    fields.push_back({QStringLiteral("Calling AET") + onDicom, LECallingAET->text()});
    fields.push_back({QStringLiteral("Timeout (s)") + onDicom, LETimeout->text()});
    fields.push_back({QStringLiteral("Poll Interval (s)") + onDicom, LEPollInterval->text()});
    fields.push_back({QStringLiteral("Institution Name") + onDicom, LEInstitutionName->text()});
    fields.push_back({QStringLiteral("Station Name") + onDicom, LEStationName->text()});
    // Each list item becomes its own field, named for example Item "X" of Default Study
    // Descriptions on the General tab.
    for (auto [list, name] : {std::pair{LBDefaultStudyDescription, "Default Study Descriptions"},
                              {LBDefaultSeriesDescription, "Default Series Description"}})
        for (int i = 0; i < list->count(); ++i)
            fields.push_back({QStringLiteral("Item \"%1\" of %2")
                                      .arg(list->item(i)->text(), QString::fromLatin1(name)) +
                                  onGeneral,
                              list->item(i)->text()});
    fields.push_back({QStringLiteral("Source name") + onScanner, OSourceName->text()});
    // The hidden storage fields carry no tab name, because the operator never sees them.
    fields.push_back({QStringLiteral("Current storage host"), LEStorageHost->text()});
    fields.push_back({QStringLiteral("Current storage port"), LEStoragePort->text()});
    fields.push_back({QStringLiteral("Current storage AET"), LEStorageAET->text()});

    // An empty result means every check passed. Otherwise nothing is written and the dialog stays
    // open, showing the message.
    const QString refusal =
        CheckOptionsForSave(StringGrid1->Table(), LECallingAET->text(), LETimeout->text(), fields);
    if (!refusal.isEmpty()) {
        ShowMessage(refusal);
        return;
    }

    platform::TFormStorage& storage = persistence_->storage;
    platform::SettingsWriteResult result;
    // Every write inside the batch reaches the file together at batch.End(), which reports the
    // result. RebuildDestinationLists comes before SaveFormPlacement so the hidden storage edits
    // written are the current ones.
    if (platform::SettingsFile* file = storage.File()) {
        platform::SettingsFile::Batch batch(*file);
        WriteCells();
        RebuildDestinationLists();
        storage.SaveFormPlacement();
        result = batch.End();
    } else {
        RebuildDestinationLists();
        result.error = QStringLiteral("no settings file");
    }
    // A read-only result is not reported as a failure: the dialog closes as after a successful
    // save. The explicit error takes precedence over the list of keys with unrepresentable
    // characters.
    if (!result.readOnly && !result.ok()) {
        QString why = result.error;
        if (why.isEmpty() && !result.unrepresentable.isEmpty())
            why = QStringLiteral("characters outside ISO 8859-1 in ") +
                  result.unrepresentable.join(QStringLiteral(", "));
        ShowMessage(QStringLiteral("The settings could not be saved to %1: %2")
                        .arg(storage.File() ? storage.File()->Path() : QString(), why));
        // The cells now wait in the settings document for the next write
        // that works; a "Cancel" must take them back.
        cellsUnsaved_ = true;
        return;
    }
    // After a successful save, the new values become the snapshot, so a later "Cancel" returns to
    // them.
    cellsUnsaved_ = false;
    storage.FormClosing();
    TakeSnapshot();
    accept();
}

void TDicomOptions::DOBCloseClick() {
    reject();
}

// Reached through "Cancel", through Escape and through closing the window. The snapshot comes back
// before anything is written.
void TDicomOptions::reject() {
    // The main window applies the dialog's values after any close, so a
    // cancelled edit must not outlive the dialog.
    RestoreSnapshot();
    platform::TFormStorage& storage = persistence_->storage;
    if (cellsUnsaved_ && storage.File()) {
        // A failed "Ok" left the cancelled cells in the settings document;
        // the ones read at this showing go back in their place, so no later
        // write of the file carries the cancelled destinations.
        platform::SettingsFile::Batch batch(*storage.File());
        // Written after the restore, so these are the showing's cells and not the cancelled ones.
        WriteCells();
        storage.FormClosing();
    } else {
        storage.FormClosing();
    }
    // Reset on both paths, so the next showing starts with no unsaved cells.
    cellsUnsaved_ = false;
    QDialog::reject();
}

// ---- the destination list -------------------------------------------------------------

void TDicomOptions::StringGrid1Click() {
    // Setting the edits' text raises their change handlers, which write the same text back into
    // the current row and so change nothing.
    const int r = StringGrid1->Row();
    BRemoveDestination->setEnabled(StringGrid1->RowCount() >= kMinRowsForRemove);
    BAddDestination->setEnabled(StringGrid1->RowCount() < kGridMaxRows);
    LEHostname->setText(StringGrid1->Cells(kColHost, r));
    LEPort->setText(StringGrid1->Cells(kColPort, r));
    LEAET->setText(StringGrid1->Cells(kColAET, r));
    LEDescription->setText(StringGrid1->Cells(kColDescription, r));
    // ItemOfTypeText converts the type text stored in the grid into the radio group's item index.
    RadioGroup1->SetItemIndex(ItemOfTypeText(StringGrid1->Cells(kColType, r)));
}

// Each edit of the editor writes into the column of the row that is current at the moment of the
// change.
void TDicomOptions::CopyEditToCell(int col, const QLineEdit* edit) {
    // The header row is never edited.
    const int r = StringGrid1->Row();
    if (r >= 1)
        StringGrid1->SetCell(col, r, edit->text());
}

void TDicomOptions::LEDescriptionChange() {
    CopyEditToCell(kColDescription, LEDescription);
}
void TDicomOptions::LEHostnameChange() {
    CopyEditToCell(kColHost, LEHostname);
}
void TDicomOptions::LEPortChange() {
    CopyEditToCell(kColPort, LEPort);
}
void TDicomOptions::LEAETChange() {
    CopyEditToCell(kColAET, LEAET);
}

void TDicomOptions::RadioGroup1Click() {
    // An index of -1 means no item is selected, and then the cell is left alone.
    const int item = RadioGroup1->ItemIndex();
    const int r = StringGrid1->Row();
    if (item >= 0 && r >= 1)
        StringGrid1->SetCell(kColType, r, TypeTextOfItem(item));
}

// Checks the limit again even though the button is disabled at the limit.
void TDicomOptions::BAddDestinationClick() {
    if (StringGrid1->RowCount() >= kGridMaxRows)
        return;
    // AddDestination returns the new row's index; making that row current shows it in the editor.
    StringGrid1->SetRow(StringGrid1->AddDestination());
}

void TDicomOptions::BRemoveDestinationClick() {
    const int r = StringGrid1->Row();
    if (r < 1)
        return;
    // Below the minimum, the click only switches the button off.
    if (StringGrid1->RowCount() < kMinRowsForRemove) {
        BRemoveDestination->setEnabled(false);
        return;
    }
    if (!DeleteRow(StringGrid1, r))
        return;
    // The red marks go with their rows, and the editor shows the row now
    // current, so typing never changes another destination than the one shown.
    MoveMarksAfterRemoval(offLineDestinations_, r);
    ++rowsGeneration_;
    StringGrid1->Repaint();
    StringGrid1Click();
}

// Clicks while a check is running are ignored. Each run gets its own Verification, so workers of
// an earlier run never take its jobs.
void TDicomOptions::BVerifyDestinationClick() {
    if (VerifyRunning())
        return;
    auto run = std::make_shared<Verification>();
    run->owner = this;
    run->callingAET = ToAnsi(LECallingAET->text());
    const QString timeout = LETimeout->text();
    run->timeoutSeconds =
        IsNumberInRange(timeout, 1, kMaxTimeoutSeconds) ? timeout.trimmed().toInt() : 0;
    run->generation = rowsGeneration_;
    // Starts at row 1 to skip the header; every destination row is checked, empty ones included.
    for (int i = 1; i < StringGrid1->RowCount(); ++i)
        run->jobs.push_back({i, ToAnsi(StringGrid1->Cells(kColHost, i)),
                             ToAnsi(StringGrid1->Cells(kColPort, i)),
                             ToAnsi(StringGrid1->Cells(kColAET, i))});
    // A grid with only the header starts no check and leaves the button enabled.
    if (run->jobs.empty())
        return;
    // VerifyResult counts this down by one for each row reported.
    run->pending = static_cast<int>(run->jobs.size());
    // For example, 6 rows start 4 workers and 2 rows start 2.
    const int workers = std::min<int>(kVerifyWorkers, static_cast<int>(run->jobs.size()));
    // Here the earlier run has no results pending, but its workers may still be in their loop;
    // clearing its owner makes them stop without posting anything.
    if (verification_) {
        // An earlier run has ended; its workers may still be leaving.
        std::lock_guard lock(verification_->mutex);
        verification_->owner = nullptr;
    }
    verification_ = run;
    // The button is off while the check runs; its focus goes to the grid it
    // checks, never to an edit where the next keys would change a
    // destination, and comes back when the check ends.
    verifyHadFocus_ = BVerifyDestination->hasFocus();
    if (verifyHadFocus_)
        StringGrid1->setFocus(Qt::OtherFocusReason);
    BVerifyDestination->setEnabled(false);
    StringGrid1->setCursor(Qt::BusyCursor);
    // Each worker holds the shared run, which keeps it alive after the dialog drops it.
    for (int w = 0; w < workers; ++w)
        VerifyThreads::Start([run] { Verification::Work(run); });
}

// Only results not yet taken in count; workers of a finished run that are still leaving do not.
bool TDicomOptions::VerifyRunning() const {
    return verification_ && verification_->pending > 0;
}

// Runs on the UI thread through the queued call. Results that arrive when no run is pending are
// ignored.
void TDicomOptions::VerifyResult(int row, bool online, unsigned generation) {
    if (!verification_ || verification_->pending <= 0)
        return;
    // A row removed or reloaded since the check started is another row now.
    if (generation == rowsGeneration_) {
        if (online)
            offLineDestinations_.erase(row);
        else
            offLineDestinations_.insert(row);
        StringGrid1->Repaint();
    }
    // A result with an old generation is still counted, so the button comes back once every row
    // has reported.
    if (--verification_->pending == 0) {
        StringGrid1->unsetCursor();
        BVerifyDestination->setEnabled(true);
        // Focus goes back to the button only if it had focus before and the grid still holds it,
        // so focus the operator moved elsewhere stays where it is.
        if (verifyHadFocus_ && StringGrid1->hasFocus())
            BVerifyDestination->setFocus(Qt::OtherFocusReason);
        verifyHadFocus_ = false;
        emit VerifyFinished();
    }
}

// Draws the text of destination rows only; for the header row it draws nothing.
void TDicomOptions::StringGrid1DrawCell(QPainter* painter, const QStyleOptionViewItem& option,
                                        int ACol, int ARow, const QString& text) {
    if (ARow < 1)
        return;
    painter->save();
    // On the selection's dark ground a row marked red takes a light red,
    // and the other rows the selection's own text colour.
    const bool offLine = offLineDestinations_.count(ARow) > 0;
    // Red marks a row the last check found unreachable; the other rows are drawn black.
    QColor pen = offLine ? QColor(255, 0, 0) : QColor(0, 0, 0);
    if (option.state & QStyle::State_Selected)
        pen = offLine ? SelectedOffLineColor()
                      : option.palette.color(QPalette::Active, QPalette::HighlightedText);
    painter->setPen(pen);
    const QRect rect = option.rect.adjusted(2, 0, -2, 0);
    // Text that does not fit inside the 2-pixel margins is cut with an ellipsis at the right.
    painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter,
                      option.fontMetrics.elidedText(text, Qt::ElideRight, rect.width()));
    painter->restore();
}

// ---- options ------------------------------------------------------------------------------

void TDicomOptions::DOCBInstitutionNameClick() {
    // The edit stays enabled only while its switch is checked.
    LEInstitutionName->setEnabled(DOCBInstitutionName->isChecked());
}

void TDicomOptions::DOCBStationNameClick() {
    LEStationName->setEnabled(DOCBStationName->isChecked());
}

// Adds the edit's text as it is, including empty text or a text already in the list; sorting
// places it.
void TDicomOptions::Button1Click() {
    LBDefaultStudyDescription->addItem(EDefStudyDescription->text());
}

void TDicomOptions::Button3Click() {
    LBDefaultSeriesDescription->addItem(EDefSeriesDescription->text());
}

// Deleting a QListWidgetItem removes it from its list. Only the first selected item is removed.
void TDicomOptions::RemoveSelectedItem(QListWidget* list) {
    const QList<QListWidgetItem*> selected = list->selectedItems();
    if (selected.isEmpty())
        return;
    delete selected.front();
    // Nothing is selected afterwards, so the edit renames no neighbour.
    list->clearSelection();
    list->setCurrentItem(nullptr);
}

void TDicomOptions::BDelDefaultStudyDescriptionClick() {
    RemoveSelectedItem(LBDefaultStudyDescription);
}

void TDicomOptions::Button4Click() {
    RemoveSelectedItem(LBDefaultSeriesDescription);
}

// Setting the edit's text raises its change handler, which renames the selected item to the same
// text and so changes nothing.
void TDicomOptions::CopySelectedItem(QListWidget* list, QLineEdit* edit) {
    const QList<QListWidgetItem*> selected = list->selectedItems();
    if (!selected.isEmpty())
        edit->setText(selected.front()->text());
}

void TDicomOptions::LBDefaultStudyDescriptionClick() {
    CopySelectedItem(LBDefaultStudyDescription, EDefStudyDescription);
}

void TDicomOptions::LBDefaultSeriesDescriptionClick() {
    CopySelectedItem(LBDefaultSeriesDescription, EDefSeriesDescription);
}

void TDicomOptions::RenameSelectedItem(QListWidget* list, const QLineEdit* edit) {
    const QList<QListWidgetItem*> selected = list->selectedItems();
    if (selected.isEmpty())
        return;
    // The item is renamed in place, so it keeps its selection while the edit goes on typing into
    // it.
    selected.front()->setText(edit->text()); // the sorted list places it anew
    // Scrolls to the item's new sorted position, so it stays in view while it moves.
    list->scrollToItem(selected.front());
}

void TDicomOptions::EDefStudyDescriptionChange() {
    RenameSelectedItem(LBDefaultStudyDescription, EDefStudyDescription);
}

void TDicomOptions::EDefSeriesDescriptionChange() {
    RenameSelectedItem(LBDefaultSeriesDescription, EDefSeriesDescription);
}

void TDicomOptions::StorageTypeRBClick() {
    // Index 1 is "Secondary Capture", under which "Store text of PDF" is disabled.
    DOCBStoreText->setEnabled(StorageTypeRB->ItemIndex() != 1);
}

// ---- scanner --------------------------------------------------------------------------------

void TDicomOptions::SetVisibilityOfCheckboxes(bool Value) {
    // Enables or disables every switch in the scanner parameters group.
    for (QCheckBox* box : gbScannerParameters->findChildren<QCheckBox*>())
        box->setEnabled(Value);
}

void TDicomOptions::UpdateDialogWithScannerAbilities() {
    // Without a scanner session, duplex and autofeed are both disabled.
    cbDuplex->setEnabled(scanner_ && scanner_->DuplexSupported());
    cbAutoFeed->setEnabled(scanner_ && scanner_->FeederEnabled());
}

void TDicomOptions::RGSettingsSourceClick() {
    setCursor(Qt::WaitCursor);
    // Item 1 enables every switch and then narrows duplex and autofeed to what the scanner
    // supports; the native driver disables them all.
    if (RGSettingsSource->ItemIndex() == 1) {
        SetVisibilityOfCheckboxes(true);
        UpdateDialogWithScannerAbilities();
    } else {
        SetVisibilityOfCheckboxes(false);
    }
    unsetCursor();
}

void TDicomOptions::SelectSourceButtonClick() {
    if (!scanner_)
        return;
    // Listing the sources holds the window (up to the scanner's call
    // time-out, network scanners take seconds), so the hourglass shows from
    // the click on; the chooser, a window of its own, keeps its arrow.
    setCursor(Qt::WaitCursor);
    // If the chooser is cancelled or fails, the cursor comes back and the source name stays as it
    // was.
    if (!scanner_->SelectAcquireSource(this)) {
        unsetCursor();
        return;
    }
    OSourceName->setText(scanner_->SelectedSourceName());
    // A source that cannot be read keeps the abilities read before.
    scanner_->GetFromScanner();
    RGSettingsSourceClick(); // ends with the normal cursor
}
