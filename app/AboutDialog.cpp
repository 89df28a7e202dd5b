/*
 * Builds a non-modal about box that deletes itself when closed: a sunken panel holding the logo,
 * the program name and a version line, with an Ok button below. FormShow fills the three panel
 * labels. It runs once in the constructor and again in showEvent, so the texts are current each
 * time the box appears. showEvent then fixes the dialog to the size its contents need and centres
 * it on the owner's frame or, without an owner, on the screen's available area, before passing the
 * event on.
 */
#include "app/AboutDialog.h"

#include "app/ProgramLogo.h"
#include "dicom/DicomTypes.h"
#include "dicom/SupportFunctions.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

TAboutBox::TAboutBox(QWidget* owner, const QString& executable)
    : QDialog(owner, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      executable_(executable) {
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About"));
    setModal(false);
    // With WA_DeleteOnClose, the close() of Button1Click also destroys the dialog, so a caller
    // must not use its pointer after the box is closed.
    setAttribute(Qt::WA_DeleteOnClose);
    StandardizeFormFont(this);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameShape(QFrame::StyledPanel);
    Panel1->setFrameShadow(QFrame::Sunken);
    Panel1->setMinimumSize(281, 225);

    ProgramIcon = new QLabel(Panel1);
    ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
    ProgramIcon->setAttribute(Qt::WA_TranslucentBackground);
    Label1 = new QLabel(Panel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setAlignment(Qt::AlignCenter);
    Label2 = new QLabel(Panel1);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setAlignment(Qt::AlignCenter);

    auto* panelLayout = new QVBoxLayout(Panel1);
    panelLayout->setContentsMargins(8, 13, 8, 8);
    panelLayout->addWidget(ProgramIcon, 0, Qt::AlignHCenter);
    panelLayout->addSpacing(6);
    panelLayout->addWidget(Label1);
    panelLayout->addWidget(Label2);
    panelLayout->addStretch(1);

    Button1 = new QPushButton(QStringLiteral("Ok"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setMinimumSize(75, 25);
    // As the default button, Ok is pressed by Enter.
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &TAboutBox::Button1Click);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 8, 6, 8);
    layout->addWidget(Panel1);
    layout->addSpacing(5);
    layout->addWidget(Button1, 0, Qt::AlignHCenter);
    setMinimumSize(298, 279);
    // Filled before adjustSize so the first size already takes the real texts and the logo's fixed
    // size into account.
    FormShow();
    adjustSize();
}

void TAboutBox::FormShow() {
    Label1->setText(ProgramName);
    const QString exe =
        executable_.isEmpty() ? QCoreApplication::applicationFilePath() : executable_;
    Label2->setText(QStringLiteral("Version ") +
                    GetFileVersionText(exe, QStringLiteral("%d.%d.%d buildnumber: %d")));
    ProgramIcon->setPixmap(ProgramLogo());
    // Fixed at 150 by 77 whatever the pixmap's own size, so the panel layout does not change with
    // the picture.
    ProgramIcon->setFixedSize(150, 77);
}

void TAboutBox::Button1Click() {
    close();
}

void TAboutBox::showEvent(QShowEvent* event) {
    FormShow();
    // A fixed dialog border: the box keeps the size its contents need.
    setMinimumSize(298, 279);
    // The maximum from an earlier show's setFixedSize is lifted first; otherwise adjustSize stays
    // held to the old fixed size, and setFixedSize below pins the new one.
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    adjustSize();
    setFixedSize(size());
    // Centred on the main window, or on the screen without one.
    if (QWidget* owner = parentWidget()) {
        const QRect area = owner->frameGeometry();
        // Subtracting the dialog's local centre from the target centre gives the top-left corner
        // that makes the two centres meet, e.g. an owner centred at (500,400) and a rect centre of
        // (150,140) give (350,260).
        move(area.center() - rect().center());
    } else if (const QScreen* s = screen()) {
        move(s->availableGeometry().center() - rect().center());
    }
    QDialog::showEvent(event);
}
