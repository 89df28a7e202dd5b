#include "dicom/SendPageErrorForm.h"

#include "platform/Log.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>

#include <mutex>

namespace {

// The dialog's own font: Tahoma where installed, the system family
// otherwise, at a fixed size so the fixed layout below still fits.
QFont FormFont(int pointSize, bool bold) {
    QFont font = QApplication::font();
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma")))
        font.setFamily(QStringLiteral("Tahoma"));
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

std::mutex presenterMutex;
TSendPageErrorPresenter presenterHook;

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
    dialog.ErrorLabel->setText(
        QStringLiteral("The document might not have been stored or only partially!"));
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
    setFixedSize(485, 238);
    setFont(FormFont(8, false));

    ErrorMemo = new QPlainTextEdit(this);
    ErrorMemo->setObjectName(QStringLiteral("ErrorMemo"));
    ErrorMemo->setGeometry(8, 8, 469, 137);

    ErrorLabel =
        new QLabel(QStringLiteral("The document might not be stored or only partially."), this);
    ErrorLabel->setObjectName(QStringLiteral("ErrorLabel"));
    ErrorLabel->setGeometry(75, 165, 334, 16);
    ErrorLabel->setFont(FormFont(10, true));
    QPalette palette = ErrorLabel->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    ErrorLabel->setPalette(palette);

    CloseButton = new QPushButton(QStringLiteral("Close"), this);
    CloseButton->setObjectName(QStringLiteral("CloseButton"));
    CloseButton->setGeometry(205, 205, 75, 25);
    CloseButton->setDefault(true);
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::accept);

    setTabOrder(CloseButton, ErrorMemo);
    CloseButton->setFocus();
}

void TSendPageError::showEvent(QShowEvent* event) {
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
