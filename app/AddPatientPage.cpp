/*
 * Lays out the Add Patient page. On the left are three group boxes of captioned fields (patient,
 * study, series); on the right is a side column with a logo, three buttons and an import file name
 * label, sharing the width 3 to 1. The pagebuild helpers create and name the widgets. NewForm and
 * AddRow put each group into a form layout where every caption is the buddy of its field. After
 * construction the main window fills the description lists, shows or hides the import button, and
 * clears the patient and study fields when a job ends; it hears Shown when the page becomes
 * visible.
 */
#include "app/AddPatientPage.h"

#include "app/SearchPage.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

using namespace pagebuild;

namespace {

// Fields grow to the group's full width; captions sit left-aligned and vertically centred on their
// field.
QFormLayout* NewForm(QGroupBox* group) {
    auto* form = new QFormLayout(group);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return form;
}

// The buddy lets a caption's shortcut move focus to its field; CaptionFollowsField is then called
// with the same pair.
void AddRow(QFormLayout* form, QLabel* caption, QWidget* field) {
    form->addRow(caption, field);
    caption->setBuddy(field);
    CaptionFollowsField(field, caption);
}

} // namespace

TAddPatientPage::TAddPatientPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("TabSheet2"));

    AGBPatient = Named(new QGroupBox(tr("Patient parameters"), this), "AGBPatient");
    ALPatientName = NewLabel(tr("Name:"), AGBPatient, "ALPatientName", true);
    AEPatientName = Named(new QLineEdit(AGBPatient), "AEPatientName");
    ALPatientId = NewLabel(tr("Patientid:"), AGBPatient, "ALPatientId", true);
    AEPatientId = Named(new QLineEdit(AGBPatient), "AEPatientId");
    ALBirthDate = NewLabel(tr("Birthdate:"), AGBPatient, "ALBirthDate");
    ADTPickBirthDate = Named(new TCheckedDatePicker(AGBPatient), "ADTPickBirthDate");
    ALSex = NewLabel(tr("Sex:"), AGBPatient, "ALSex");
    ACBSex = Named(new QComboBox(AGBPatient), "ACBSex");
    ACBSex->addItems(TSearchPage::SexItems());
    // Index 3 of TSearchPage::SexItems() is the starting choice, and ClearPatientAndStudy goes
    // back to the same index.
    ACBSex->setCurrentIndex(3);
    QFormLayout* patient = NewForm(AGBPatient);
    AddRow(patient, ALPatientName, AEPatientName);
    AddRow(patient, ALPatientId, AEPatientId);
    AddRow(patient, ALBirthDate, ADTPickBirthDate);
    AddRow(patient, ALSex, ACBSex);

    AGBStudy = Named(new QGroupBox(tr("Study parameters"), this), "AGBStudy");
    ALEStudyId = NewCaptionedEdit(tr("Study ID:"), AGBStudy, "ALEStudyId", true);
    ALStudyDescription = NewLabel(tr("Study Description"), AGBStudy, "ALStudyDescription");
    ACBStudyDescription = NewTextBox(AGBStudy, "ACBStudyDescription", true);
    QFormLayout* study = NewForm(AGBStudy);
    // A TCaptionedEdit carries its own label, so its row takes EditLabel() directly instead of
    // going through AddRow.
    study->addRow(ALEStudyId->EditLabel(), ALEStudyId);
    AddRow(study, ALStudyDescription, ACBStudyDescription);

    AGBSeries = Named(new QGroupBox(tr("Series parameters"), this), "AGBSeries");
    ALESeriesNumber = NewCaptionedEdit(tr("Series number:"), AGBSeries, "ALESeriesNumber");
    // The series number starts at 1; ClearPatientAndStudy resets it to the same text.
    ALESeriesNumber->setText(QStringLiteral("1"));
    ALSeriesDescription = NewLabel(tr("Series Description"), AGBSeries, "ALSeriesDescription");
    CBSeriesDescription = NewTextBox(AGBSeries, "CBSeriesDescription", true);
    ALERefPhysician = NewCaptionedEdit(tr("Ref.Physician:"), AGBSeries, "ALERefPhysician");
    ALERefPhysician->setToolTip(tr("Referring Physician"));
    ALEOperatorname = NewCaptionedEdit(tr("Operator name:"), AGBSeries, "ALEOperatorname");
    QFormLayout* series = NewForm(AGBSeries);
    series->addRow(ALESeriesNumber->EditLabel(), ALESeriesNumber);
    AddRow(series, ALSeriesDescription, CBSeriesDescription);
    series->addRow(ALERefPhysician->EditLabel(), ALERefPhysician);
    series->addRow(ALEOperatorname->EditLabel(), ALEOperatorname);

    // One caption width for the three groups, so their fields line up.
    QLabel* captions[] = {ALPatientName,
                          ALPatientId,
                          ALBirthDate,
                          ALSex,
                          ALEStudyId->EditLabel(),
                          ALStudyDescription,
                          ALESeriesNumber->EditLabel(),
                          ALSeriesDescription,
                          ALERefPhysician->EditLabel(),
                          ALEOperatorname->EditLabel()};
    // The widest sizeHint among the ten captions becomes every caption's minimum, e.g. captions of
    // 60, 95 and 80 pixels all get 95, so the three forms start their fields at the same x.
    int captionWidth = 0;
    for (const QLabel* caption : captions)
        captionWidth = std::max(captionWidth, caption->sizeHint().width());
    for (QLabel* caption : captions)
        caption->setMinimumWidth(captionWidth);

    Button7 = NewButton(tr("Continue"), this, "Button7");
    Button6 = NewButton(tr("Don't print"), this, "Button6");
    Button1 = NewButton(tr("Import File"), this, "Button1");
    APLImportFileName = NewLabel(QString(), this, "APLImportFileName");
    APLImportFileName->setWordWrap(true);
    // The imported file's name and " imported" take two lines.
    APLImportFileName->setMinimumHeight(2 * APLImportFileName->fontMetrics().lineSpacing());
    // A long name must not widen the side column and squeeze the groups.
    APLImportFileName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    Image2 = NewLogo(this, "Image2");

    auto* groups = new QVBoxLayout;
    groups->addWidget(AGBPatient);
    groups->addWidget(AGBStudy);
    groups->addWidget(AGBSeries);
    groups->addStretch(1);

    auto* side = new QVBoxLayout;
    side->addWidget(Image2, 0, Qt::AlignHCenter);
    side->addSpacing(12);
    side->addWidget(Button7);
    side->addWidget(Button6);
    side->addWidget(Button1);
    side->addWidget(APLImportFileName);
    side->addStretch(1);

    auto* page = new QHBoxLayout(this);
    page->setContentsMargins(8, 8, 8, 8);
    page->setSpacing(16);
    // Stretch factors 3 and 1: the groups take three quarters of the spare width and the side
    // column one quarter.
    page->addLayout(groups, 3);
    page->addLayout(side, 1);
}

// Argument order is series first, then study; each list goes to its own description combo through
// ReplaceItemsKeepText.
void TAddPatientPage::SetDescriptionLists(const QStringList& seriesDescriptions,
                                          const QStringList& studyDescriptions) {
    ReplaceItemsKeepText(CBSeriesDescription, seriesDescriptions);
    ReplaceItemsKeepText(ACBStudyDescription, studyDescriptions);
}

void TAddPatientPage::ClearPatientAndStudy() {
    AEPatientName->clear();
    AEPatientId->clear();
    // The birth date is unticked and set back to today, so a later tick starts from the current
    // date rather than the last patient's.
    ADTPickBirthDate->SetChecked(false);
    ADTPickBirthDate->SetDate(QDate::currentDate());
    ACBSex->setCurrentIndex(3);
    ALEStudyId->clear();
    // Index -1 together with an empty edit text leaves the study description with no item chosen
    // and no text, while its list items stay.
    ACBStudyDescription->setCurrentIndex(-1);
    ACBStudyDescription->setEditText(QString());
    ALERefPhysician->clear();
    ALESeriesNumber->setText(QStringLiteral("1"));
}

void TAddPatientPage::SetImportFileShown(bool shown) {
    // Only the Import File button is hidden; the file name label below it keeps its place.
    Button1->setVisible(shown);
}

void TAddPatientPage::showEvent(QShowEvent* event) {
    // The base handler runs first, so receivers of Shown find the page already visible.
    QWidget::showEvent(event);
    // A window coming back from the task bar is not the page being shown.
    if (!event->spontaneous())
        emit Shown();
}
