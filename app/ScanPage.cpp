/*
 * Builds the Scan page's controls and layout, giving each control its designed name. The
 * demographics box is a grid: the patient's name runs across the first row, followed by three rows
 * of caption and value pairs. Below it sit the page view with a column of buttons and the logo,
 * and at the bottom the page strip beside Store and Cancel. PressOnEnter is the only behaviour
 * wired here, making Enter press "Add page"; the constructor connects no signal.
 */
#include "app/ScanPage.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace pagebuild;

TScanPage::TScanPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Scan"));

    GroupBox3 = Named(new QGroupBox(tr("Demographics"), this), "GroupBox3");
    ScanLPatientName = NewValueLabel(QString(), GroupBox3, "ScanLPatientName");
    ScanLPatientName->setFont(PatientNameFont());
    ScanLPatientId = NewLabel(tr("Patientid :"), GroupBox3, "ScanLPatientId");
    ScanLPatientIdText = NewValueLabel(QString(), GroupBox3, "ScanLPatientIdText");
    ScanLBirthdate = NewLabel(tr("Birthdate :"), GroupBox3, "ScanLBirthdate");
    ScanLBDateEdit = NewValueLabel(QString(), GroupBox3, "ScanLBDateEdit");
    ScanLSex = NewLabel(tr("Sex :"), GroupBox3, "ScanLSex");
    ScanLSexEdit = NewValueLabel(QString(), GroupBox3, "ScanLSexEdit");
    ScanLStudyId = NewLabel(tr("Study Id :"), GroupBox3, "ScanLStudyId");
    ScanLStudyIdEdit = NewValueLabel(QString(), GroupBox3, "ScanLStudyIdEdit");
    ScanLStudyDescription = NewLabel(tr("Study Description:"), GroupBox3, "ScanLStudyDescription");
    ScanLStudyDescriptionEdit = NewValueLabel(QString(), GroupBox3, "ScanLStudyDescriptionEdit");
    ScanLSeriesNumber = NewLabel(tr("Series number:"), GroupBox3, "ScanLSeriesNumber");
    ScanESeriesNumber = NewValueLabel(QString(), GroupBox3, "ScanESeriesNumber");
    ScanLSeriesDescription =
        NewLabel(tr("Series Description:"), GroupBox3, "ScanLSeriesDescription");
    ScanCBSeriesDescription = NewValueLabel(QString(), GroupBox3, "ScanCBSeriesDescription");

    auto* demographics = new QGridLayout(GroupBox3);
    demographics->setContentsMargins(6, 4, 6, 6);
    demographics->setHorizontalSpacing(6);
    demographics->setVerticalSpacing(3);
    // The name spans all six columns, which hold up to three caption and value pairs.
    demographics->addWidget(ScanLPatientName, 0, 0, 1, 6);
    // Each row holds up to three pairs. A null pair marks the end of its row, and its columns go
    // to the value before it.
    const std::pair<QLabel*, QLabel*> rows[3][3] = {
        {{ScanLPatientId, ScanLPatientIdText},
         {ScanLBirthdate, ScanLBDateEdit},
         {ScanLSex, ScanLSexEdit}},
        {{ScanLStudyId, ScanLStudyIdEdit},
         {ScanLStudyDescription, ScanLStudyDescriptionEdit},
         {nullptr, nullptr}},
        {{ScanLSeriesNumber, ScanESeriesNumber},
         {ScanLSeriesDescription, ScanCBSeriesDescription},
         {nullptr, nullptr}}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            if (!rows[r][c].first)
                continue;
            // Pair c takes column 2c for its caption and column 2c + 1 for its value.
            demographics->addWidget(rows[r][c].first, r + 1, 2 * c);
            // A value shown last in its row takes the rest of the row.
            const bool last = c == 2 || !rows[r][c + 1].first;
            demographics->addWidget(rows[r][c].second, r + 1, 2 * c + 1, 1, last ? 5 - 2 * c : 1);
        }
    // Only the value columns 1, 3 and 5 stretch. The captions keep their width, and spare room is
    // split evenly among the values.
    for (int c = 0; c < 3; ++c)
        demographics->setColumnStretch(2 * c + 1, 1);

    SImageEnView = Named(new TPageView(this), "SImageEnView");
    AddPageBtn = NewButton(tr("&Add page"), this, "AddPageBtn");
    PressOnEnter(this, AddPageBtn);
    SScan = NewButton(tr("&Rescan"), this, "SScan");
    TFliph = NewButton(tr("Flip hori&zontal"), this, "TFliph");
    SFlipv = NewButton(tr("Flip &vertical"), this, "SFlipv");
    ScanImage = NewLogo(this, "ScanImage");
    SDelete = NewButton(tr("&Delete"), this, "SDelete");
    // Alt+A is "&Add page"'s: a shared letter would only move the focus
    // between the two, and the next Space would delete every page.
    SDeleteAll = NewButton(tr("Delete a&ll"), this, "SDeleteAll");

    // One row of pages with a horizontal scroll bar; the selected page is
    // framed in red, 3 pixels wide.
    SThumbnailview = Named(new TThumbnailView(this), "SThumbnailview");
    // The strip keeps 120 pixels whatever the window's size. The middle row, added with stretch 1
    // below, gives every extra pixel of height to the page view.
    SThumbnailview->setFixedHeight(120);
    Snpatient = NewButton(tr("&Store"), this, "Snpatient");
    SCancel = NewButton(tr("&Cancel"), this, "SCancel");

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(AddPageBtn);
    buttons->addWidget(SScan);
    buttons->addWidget(TFliph);
    buttons->addWidget(SFlipv);
    // Equal stretches above and below the logo centre it between the scan buttons and the delete
    // buttons.
    buttons->addStretch(1);
    buttons->addWidget(ScanImage, 0, Qt::AlignHCenter);
    buttons->addStretch(1);
    buttons->addWidget(SDelete);
    buttons->addWidget(SDeleteAll);

    auto* middle = new QHBoxLayout;
    middle->addWidget(SImageEnView, 1);
    middle->addLayout(buttons);

    auto* jobButtons = new QVBoxLayout;
    jobButtons->addWidget(Snpatient);
    jobButtons->addWidget(SCancel);
    jobButtons->addStretch(1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(SThumbnailview, 1);
    bottom->addLayout(jobButtons);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(6, 6, 6, 6);
    page->addWidget(GroupBox3);
    page->addLayout(middle, 1);
    page->addLayout(bottom);
}
