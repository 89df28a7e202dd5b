#include "dicom/SendPageErrorForm.h"

#include "platform/Log.h"
#include "platform/WindowRoom.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>
#include <QThread>

#include <algorithm>
#include <mutex>

namespace {

// The design geometry, drawn for Tahoma. Fonts elsewhere are wider: the
// controls and the dialog grow from here as their texts need (FitToText).
constexpr QSize kDesignSize(485, 238);
constexpr QRect kMemoRect(8, 8, 469, 137);
constexpr QRect kLabelRect(75, 165, 334, 16);
constexpr QRect kButtonRect(205, 205, 75, 25);
constexpr int kMargin = 8;
// The list of failed pages under the label, when there is one.
constexpr int kPagesHeight = 120;

// The dialog's own font: Tahoma where installed, the system family
// otherwise.
QFont FormFont(int pointSize, bool bold) {
    QFont font = QApplication::font();
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma")))
        font.setFamily(QStringLiteral("Tahoma"));
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

// The size a push button needs for its text. Not its size hint: styles put a
// floor under any button with text that has nothing to do with the text.
QSize ButtonTextNeeds(const QPushButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    if (button->autoDefault())
        option.features |= QStyleOptionButton::AutoDefaultButton;
    if (button->isDefault())
        option.features |= QStyleOptionButton::DefaultButton;
    const QSize text = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
    return button->style()->sizeFromContents(QStyle::CT_PushButton, &option, text, button);
}

std::mutex presenterMutex;
TSendPageErrorPresenter presenterHook;
TSendFailurePresenter failurePresenterHook;

constexpr const char* kErrorLabelText =
    "The document might not have been stored or only partially!";

void ExecSendPageError(const QStringList& memoLines) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        // No widgets can exist in this process: the log is all there is.
        for (const QString& line : memoLines)
            LOG_ERROR("Send error: {}", line.toStdString());
        return;
    }
    TSendPageError dialog;
    for (const QString& line : memoLines)
        dialog.ErrorMemo->appendPlainText(line);
    dialog.ErrorLabel->setText(QString::fromLatin1(kErrorLabelText));
    dialog.exec();
}

void Present(const QStringList& memoLines) {
    TSendPageErrorPresenter presenter;
    {
        std::lock_guard lock(presenterMutex);
        presenter = presenterHook;
    }
    if (presenter)
        presenter(memoLines);
    else
        ExecSendPageError(memoLines);
}

} // namespace

TSendPageError::TSendPageError(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Error"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint |
                   Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(kDesignSize);
    setFont(FormFont(8, false));

    ErrorMemo = new QPlainTextEdit(this);
    ErrorMemo->setObjectName(QStringLiteral("ErrorMemo"));
    ErrorMemo->setGeometry(kMemoRect);

    ErrorLabel =
        new QLabel(QStringLiteral("The document might not be stored or only partially."), this);
    ErrorLabel->setObjectName(QStringLiteral("ErrorLabel"));
    ErrorLabel->setGeometry(kLabelRect);
    ErrorLabel->setFont(FormFont(10, true));
    QPalette palette = ErrorLabel->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    ErrorLabel->setPalette(palette);

    CloseButton = new QPushButton(QStringLiteral("Close"), this);
    CloseButton->setObjectName(QStringLiteral("CloseButton"));
    CloseButton->setGeometry(kButtonRect);
    CloseButton->setDefault(true);
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::accept);

    PagesMemo = new QPlainTextEdit(this);
    PagesMemo->setObjectName(QStringLiteral("PagesMemo"));
    PagesMemo->setReadOnly(true);
    // A path longer than the screen is wide still shows whole.
    PagesMemo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    PagesMemo->hide();

    setTabOrder(CloseButton, ErrorMemo);
    setTabOrder(ErrorMemo, PagesMemo);
    CloseButton->setFocus();
}

void TSendPageError::SetPagesLines(const QStringList& lines) {
    PagesMemo->setPlainText(lines.join(QLatin1Char('\n')));
    PagesMemo->setVisible(!lines.isEmpty());
    if (isVisible())
        FitToText();
}

void TSendPageError::FitToText() {
    // The label and the button sit centred under the memo in the design; they
    // stay centred as they grow. A label wider than the room a window has on
    // the screen wraps.
    // Measured on one line each time: a wrapped label hints a width of its own.
    ErrorLabel->setWordWrap(false);
    QSize label = ErrorLabel->sizeHint().expandedTo(kLabelRect.size());
    const int widestDialog = platform::WindowRoom(this).width();
    ErrorLabel->setWordWrap(widestDialog > 0 && label.width() + 2 * kMargin > widestDialog);
    if (ErrorLabel->wordWrap()) {
        label.setWidth(widestDialog - 2 * kMargin);
        label.setHeight(std::max(kLabelRect.height(), ErrorLabel->heightForWidth(label.width())));
    }
    const QSize button = ButtonTextNeeds(CloseButton).expandedTo(kButtonRect.size());
    int pagesWidth = 0;
    if (!PagesMemo->isHidden()) {
        // Wide enough for the longest line (a kept file's path), as far as
        // the screen allows; beyond that the lines wrap.
        const QFontMetrics metrics(PagesMemo->font());
        const QStringList lines = PagesMemo->toPlainText().split(QLatin1Char('\n'));
        for (const QString& line : lines)
            pagesWidth = std::max(pagesWidth, metrics.horizontalAdvance(line));
        pagesWidth += 2 * PagesMemo->frameWidth() +
                      2 * int(PagesMemo->document()->documentMargin()) +
                      PagesMemo->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2 * kMargin + 4;
        if (widestDialog > 0)
            pagesWidth = std::min(pagesWidth, widestDialog);
    }
    const int width = std::max({kDesignSize.width(), label.width() + 2 * kMargin,
                                button.width() + 2 * kMargin, pagesWidth});
    const int labelGrowth = label.height() - kLabelRect.height();
    const bool pagesShown = !PagesMemo->isHidden();
    const int pagesGrowth = pagesShown ? kPagesHeight + kMargin : 0;
    const int height =
        kDesignSize.height() + labelGrowth + pagesGrowth + button.height() - kButtonRect.height();

    setFixedSize(width, height);
    ErrorMemo->setGeometry(kMemoRect.adjusted(0, 0, width - kDesignSize.width(), 0));
    ErrorLabel->setGeometry(QRect(QPoint((width - label.width()) / 2, kLabelRect.top()), label));
    if (pagesShown)
        PagesMemo->setGeometry(kMargin, kLabelRect.top() + label.height() + kMargin,
                               width - 2 * kMargin, kPagesHeight);
    CloseButton->setGeometry(
        QRect(QPoint((width - button.width()) / 2, kButtonRect.top() + labelGrowth + pagesGrowth),
              button));
}

void TSendPageError::showEvent(QShowEvent* event) {
    FitToText();
    if (QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    QDialog::showEvent(event);
}

void SetSendPageErrorPresenter(TSendPageErrorPresenter presenter) {
    std::lock_guard lock(presenterMutex);
    presenterHook = std::move(presenter);
}

void ShowSendPageError(const QStringList& memoLines) {
    LOG_METHOD();
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        Present(memoLines);
        return;
    }
    // Sending waits for the operator: the dialog runs on the user-interface
    // thread and this thread blocks until it has been closed.
    QMetaObject::invokeMethod(
        app, [&memoLines] { Present(memoLines); }, Qt::BlockingQueuedConnection);
}

namespace {

struct TPendingFailure {
    QStringList memoLines;
    TFailedPage page;
};

// Failures reported and not yet in a report; any thread adds, the
// user-interface thread takes.
std::mutex pendingMutex;
std::vector<TPendingFailure> pendingFailures;

// User-interface thread only: the report shown now, and how many holds
// keep new reports from being shown.
TSendFailureReport* openReport = nullptr;
int holds = 0;

// Moves the failures of the open report's job into it.
void JoinOpenReport() {
    std::vector<TFailedPage> joined;
    {
        std::lock_guard lock(pendingMutex);
        for (auto it = pendingFailures.begin(); it != pendingFailures.end();) {
            if (it->page.jobKey != openReport->jobKey) {
                ++it;
                continue;
            }
            joined.push_back(std::move(it->page));
            it = pendingFailures.erase(it);
        }
    }
    if (joined.empty())
        return;
    for (TFailedPage& page : joined)
        openReport->pages.push_back(std::move(page));
    if (openReport->changed)
        openReport->changed();
}

// Starts the next report in one step under the lock: the first failure
// waiting, every other failure of its job (of any job when `everyJob`), and
// the report marked open before the lock is left, so that a failure of its
// job arriving from then on joins it and never gets a report of its own.
bool OpenNextReport(TSendFailureReport& report, bool everyJob) {
    std::lock_guard lock(pendingMutex);
    if (pendingFailures.empty())
        return false;
    report.memoLines = std::move(pendingFailures.front().memoLines);
    report.jobKey = pendingFailures.front().page.jobKey;
    for (auto it = pendingFailures.begin(); it != pendingFailures.end();) {
        if (!everyJob && it->page.jobKey != report.jobKey) {
            ++it;
            continue;
        }
        report.pages.push_back(std::move(it->page));
        it = pendingFailures.erase(it);
    }
    openReport = &report;
    return true;
}

void PresentReport(TSendFailureReport& report) {
    TSendFailurePresenter failurePresenter;
    TSendPageErrorPresenter presenter;
    {
        std::lock_guard lock(presenterMutex);
        failurePresenter = failurePresenterHook;
        presenter = presenterHook;
    }
    if (failurePresenter) {
        failurePresenter(report);
        return;
    }
    if (presenter) {
        presenter(report.memoLines + QStringList{QString()} + FailedPagesLines(report.pages));
        return;
    }
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
        return; // the log has it all
    TSendPageError dialog;
    for (const QString& line : report.memoLines)
        dialog.ErrorMemo->appendPlainText(line);
    dialog.ErrorLabel->setText(QString::fromLatin1(kErrorLabelText));
    dialog.SetPagesLines(FailedPagesLines(report.pages));
    report.changed = [&dialog, &report] { dialog.SetPagesLines(FailedPagesLines(report.pages)); };
    dialog.exec();
    report.changed = {};
}

// Shows the failures waiting, one report at a time. Called again from the
// open report's own event loop (another thread's failure arrives as a
// queued call), it only joins that report: a second dialog never opens
// over the first.
void ShowWaitingReports(bool everyJob) {
    if (openReport != nullptr) {
        JoinOpenReport();
        return;
    }
    if (holds > 0)
        return;
    for (;;) {
        TSendFailureReport report;
        if (!OpenNextReport(report, everyJob))
            return;
        PresentReport(report);
        // Whatever of its job came in after it was closed gets a report
        // of its own: those pages were never shown.
        openReport = nullptr;
        if (holds > 0)
            return;
    }
}

void ShowWaitingReportsOfEachJob() {
    ShowWaitingReports(false);
}

} // namespace

TSendFailureReportsHeld::TSendFailureReportsHeld() {
    ++holds;
}

TSendFailureReportsHeld::~TSendFailureReportsHeld() {
    --holds;
}

void ReportSendFailure(const QStringList& memoLines, const TFailedPage& page) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        for (const QString& line : memoLines)
            LOG_ERROR("Send error: {}", line.toStdString());
        return;
    }
    {
        std::lock_guard lock(pendingMutex);
        pendingFailures.push_back({memoLines, page});
    }
    if (QThread::currentThread() == app->thread()) {
        ShowWaitingReports(false);
        return;
    }
    // Sending goes on meanwhile: a page of the same job that fails while
    // the dialog is open joins its list instead of a dialog of its own.
    QMetaObject::invokeMethod(app, &ShowWaitingReportsOfEachJob, Qt::QueuedConnection);
}

void FlushSendFailureReports() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() == app->thread())
        ShowWaitingReports(true);
}

void SetSendFailurePresenter(TSendFailurePresenter presenter) {
    std::lock_guard lock(presenterMutex);
    failurePresenterHook = std::move(presenter);
}
