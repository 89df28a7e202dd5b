/*
 * Builds the shut-down progress dialog and the question box shown when pages are still pending at
 * close. The bar's range of 0 to 0 makes it a busy indicator with no fixed end. SetKeeping only
 * rewrites the label text.
 */
#include "app/CloseForm.h"

#include "app/SendShutDown.h"
#include "dicom/SupportFunctions.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

TEmptyQueueForm::TEmptyQueueForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("EmptyQueueForm"));
    StandardizeFormFont(this);
    Label1 = new QLabel(QStringLiteral("Transmitting images"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setMinimumSize(281, 17);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setRange(0, 0);
    ProgressBar1->setValue(0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(Label1);
    layout->addWidget(ProgressBar1);
    // Room for the label's own font, never less than the form's 312 by 94.
    setMinimumSize(312, 94);
    resize(312, 94);
    adjustSize();
}

void TEmptyQueueForm::SetKeeping(int page, int total) {
    Label1->setText(QStringLiteral("Keeping page %1 of %2 as a file...").arg(page).arg(total));
}

std::unique_ptr<QMessageBox> PendingPagesQuestionBox(const QString& details) {
    QString shown = kPendingPagesQuestion;
    // Windows line ends in the stored question become single newlines so the box does not show
    // doubled breaks.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // The box has no parent; the caller owns it through the returned unique_ptr.
    auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, QString(), shown,
                                             QMessageBox::Yes | QMessageBox::No);
    box->setInformativeText(details);
    return box;
}
