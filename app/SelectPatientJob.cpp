// The main window's job preparation: "Continue", the Add Patient page and the imported file.
#include "app/AddPatientPage.h"
#include "app/DestinationGrid.h"
#include "app/DestinationTable.h"
#include "app/DicomOptionsForm.h"
#include "app/JobPreparation.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeader.h"
#include "dicom/VisibleText.h"
#include "platform/Log.h"
#include "query/OrvanePatientSelectorListView.h"
#include "query/StudyLookup.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <optional>

namespace {

// Holds a function-local static hook that starts empty. Once set, SBImportFileClick takes the
// import path from it instead of opening a file dialog.
TSelectPatient::TImportFileHook& ImportFileHook() {
    static TSelectPatient::TImportFileHook hook;
    return hook;
}
// Holds a second function-local static hook. Once set, ShowJobMessage hands every job message to
// it instead of showing a message box.
TSelectPatient::TJobMessageHook& JobMessageHook() {
    static TSelectPatient::TJobMessageHook hook;
    return hook;
}

// A date counts only when its picker's box is ticked. An unticked picker gives nullopt, whatever
// date it shows.
std::optional<QDate> TickedDate(const TCheckedDatePicker* picker) {
    if (!picker->Checked())
        return std::nullopt;
    return picker->Date();
}

// The study list's selected line, -1 when none is selected.
int SelectedStudyIndex(const QTreeWidget* studies) {
    const auto selected = studies->selectedItems();
    if (selected.isEmpty())
        return -1;
    // When several lines are selected, only the first is mapped to a study index by the list view.
    return TOrvanePatientSelectorListView::StudyIndexOf(studies, selected.front());
}

} // namespace

// The hook applies to every later import click from either page, because both import buttons share
// SBImportFileClick.
void TSelectPatient::SetImportFileDialogHook(TImportFileHook hook) {
    ImportFileHook() = std::move(hook);
}
void TSelectPatient::SetJobMessageHook(TJobMessageHook hook) {
    JobMessageHook() = std::move(hook);
}

// The Search page's Save button and the Add Patient page's Button7 each start a job. Both import
// buttons feed the same pending import file.
void TSelectPatient::ConnectJobPreparation() {
    connect(TabSheet1->Save, &QPushButton::clicked, this, &TSelectPatient::SaveClick);
    connect(TabSheet2->Button7, &QPushButton::clicked, this, &TSelectPatient::Button7Click);
    connect(TabSheet1->SBImportFile, &QPushButton::clicked, this,
            &TSelectPatient::SBImportFileClick);
    connect(TabSheet2->Button1, &QPushButton::clicked, this, &TSelectPatient::SBImportFileClick);
    connect(TabSheet2->Image2, &TClickablePicture::Clicked, this, &TSelectPatient::Image2Click);
    connect(TabSheet2, &TAddPatientPage::Shown, this, &TSelectPatient::TabSheet2Show);
}

// A set hook takes the message instead of the modal box, and the box is then never shown.
void TSelectPatient::ShowJobMessage(QMessageBox::Icon icon, const QString& text) {
    if (JobMessageHook()) {
        JobMessageHook()(icon, text);
        return;
    }
    QMessageBox box(icon, ProgramName, text, QMessageBox::Ok, this);
    box.exec();
}

// Reads the dialogs as they stand at this call. Without the options form, only the information
// model and the pending import file are filled in. Institution and station names are filled in
// only when their boxes are ticked.
TJobSettings TSelectPatient::JobSettings() const {
    TJobSettings settings;
    settings.InformationModel = OrvanePatientSelectorListView1()->InformationModel();
    settings.ImportFile = pendingImportFile_;
    if (const TDicomOptions* dialog = DicomOptionsForm_.get()) {
        settings.CallingAET = dialog->LECallingAET->text();
        settings.TimeOut = dialog->LETimeout->text();
        if (dialog->DOCBInstitutionName->isChecked())
            settings.InstitutionName = dialog->LEInstitutionName->text();
        if (dialog->DOCBStationName->isChecked())
            settings.StationName = dialog->LEStationName->text();
        settings.UseMwlModality = dialog->DOCBUseMWLModality->isChecked();
        settings.SyncDates = dialog->DOCBUseStudyDate->isChecked();
    }
    return settings;
}

bool TSelectPatient::StartJob(const TJobPreparation& prepared, const QString& displayName) {
    // Whatever happens next, the previous job's header is never used again:
    // a refused "Continue" leaves no job at all, so nothing can be stored.
    Job.reset();
    if (!prepared.Ok()) {
        // Only an exact match with the add-patient validation text is shown as Critical. Every
        // other failure is shown as a Warning.
        const bool validation = prepared.Failure == kAddPatientValidationMessage;
        ShowJobMessage(validation ? QMessageBox::Critical : QMessageBox::Warning, prepared.Failure);
        return false;
    }
    std::string failure;
    // A null header comes with the reason written into failure, which is both logged and shown.
    std::unique_ptr<TDcmDataSet> header = PrepareHeader(prepared.SendParameters, &failure);
    if (!header) {
        LOG_ERROR("The job's header was not built: {}", failure);
        ShowJobMessage(QMessageBox::Warning,
                       QStringLiteral("The job cannot start: %1.")
                           .arg(QString::fromLatin1(failure.data(), qsizetype(failure.size()))));
        return false;
    }
    auto job = std::make_unique<TJobRecord>();
    job->DataSetHeader = std::move(header);
    job->UTF8PatientName = displayName;
    // Copied before the pending file is cleared below. Swapping the two steps would start the job
    // with no import file.
    job->ImportFile = pendingImportFile_;
    Job = std::move(job);
    // The imported file now belongs to this job alone.
    pendingImportFile_.clear();
    // Both pages' captions are cleared, so neither still names a file that now belongs to the
    // running job.
    TabSheet1->SLFileName->clear();
    TabSheet2->APLImportFileName->clear();
    return true;
}

void TSelectPatient::SaveClick() {
    LOG_METHOD();
    // A null answer means a fresh "Continue"; only the look-up's answer handler passes one in.
    ContinueFromSearchPage(nullptr);
}

void TSelectPatient::ContinueFromSearchPage(const TStudyLookupAnswer* looked) {
    // A look-up still under way is for an earlier "Continue".
    EndStudyLookup();
    TOrvanePatientSelectorListView* selector = OrvanePatientSelectorListView1();
    // Null when no patient row is selected. Any job left over is then dropped and the operator is
    // warned.
    const TListViewData* row = SelectedPatientRow(selector->ListTree(), selector->SelectedItem());
    if (!row) {
        Job.reset();
        ShowJobMessage(QMessageBox::Warning, kNoPatientSelectedMessage);
        return;
    }
    const TJobSettings settings = JobSettings();
    QTreeWidget* studies = TabSheet1->ListView1;
    bool outOfStep = false;
    const TStudyData* study =
        SelectedStudy(*row, settings.InformationModel, SelectedStudyIndex(studies),
                      TOrvanePatientSelectorListView::StudyItemCount(studies), &outOfStep);
    // SelectedStudy sets outOfStep when the study list and the patient row disagree, and the job
    // is refused instead of guessing a study.
    if (outOfStep) {
        Job.reset();
        ShowJobMessage(QMessageBox::Warning, kStudyListOutOfStepMessage);
        return;
    }

    TSearchPageValues page;
    const TSearchPage* search = TabSheet1;
    page.AccessionNumber = search->SEAccessNr->text();
    page.StudyDate = TickedDate(search->SDTPickStudyDate);
    page.StudyID = search->SLEStudyID->text();
    page.StudyDescription = search->SCBStudyDescription->currentText();
    page.RefPhysician = search->SLERefPhysician->text();
    page.SeriesNumber = search->SLESeriesNumber->text();
    page.SeriesDescription = search->SCBSeriesDescription->currentText();
    page.OperatorName = search->SLEOperatorName->text();
    if (const TDicomOptions* dialog = DicomOptionsForm_.get()) {
        const TDestinationTable& table = dialog->StringGrid1->Table();
        // FindRow returns a negative index for a destination name that is not in the table. The
        // storage host, port and AE title then stay empty.
        const int storage = table.FindRow(search->CBStorageDestinations->currentText());
        if (storage >= 0) {
            page.StorageHost = table.Cell(kColHost, storage);
            page.StoragePort = table.Cell(kColPort, storage);
            page.StorageAet = table.Cell(kColAET, storage);
        }
    }

    TJobPreparation prepared = PrepareFromSearchPage(row->fPatientData, study, page, settings);
    // The Study ID as the header carries it: what the archive is asked for.
    const std::string typedId = prepared.SendParameters.DataSetParameters.StudyID_0020_0010;
    // An answer for another ID than the one typed now, or come after a
    // study line was picked, answers nothing.
    if (looked && (looked->StudyId != typedId || study))
        looked = nullptr;
    // A found study replaces the typed values. The job is prepared again exactly as if that
    // study's line had been selected.
    if (looked && looked->Outcome == TStudyLookupAnswer::STUDY_FOUND) {
        // The archive's own study of that ID: as if its line had been
        // picked in the list.
        prepared = PrepareFromSearchPage(row->fPatientData, &looked->Study, page, settings);
    } else if (prepared.Ok() &&
               StudyIdNeedsLookUp(*row, settings.InformationModel, study, typedId) &&
               !(fUncheckedStudyRow == row && fUncheckedStudyId == typedId)) {
        if (!looked) {
            // This call returns at once. The answer handler set up in StartStudyLookup calls this
            // method again with the answer.
            StartStudyLookup(*row, typedId);
            return;
        }
        if (looked->Outcome == TStudyLookupAnswer::LOOKUP_FAILED) {
            // Remembers which row and ID went unchecked, so that the operator's next "Continue"
            // with them proceeds.
            fUncheckedStudyRow = row;
            fUncheckedStudyId = typedId;
            ShowJobMessage(QMessageBox::Warning,
                           StudyIdNotCheckedMessage(ShownIdentity(page.StudyID), looked->Reason));
            return;
        }
        // Not found: a new study, as for any ID the archive does not have.
    }
    // Any path that gets this far clears the remembered unchecked ID. A later failure must then
    // warn again.
    ForgetUncheckedStudyId();

    // The name as every later window shows it, hidden characters visible.
    const QString name = ShownIdentity(
        SelectedPatientName.isEmpty() ? row->fPatientData.UTF8DisplayName : SelectedPatientName);
    if (!StartJob(prepared, name))
        return;
    if (DebugMode)
        OfferDiagnosticZip();
    // Reached only when StartJob has built the job, so the Scan page never opens without one.
    GoToScanPage();
}

void TSelectPatient::StartStudyLookup(const TListViewData& row, const std::string& studyId) {
    TOrvanePatientSelectorListView* selector = OrvanePatientSelectorListView1();
    auto* lookup = new TStudyLookup(selector->Model()->StudyLookupJob(row.fPatientData, studyId),
                                    row.fPatientData, studyId, this);
    // fStudyLookup identifies the one current look-up. The answer handler compares against it to
    // drop answers from look-ups that were ended or replaced.
    fStudyLookup = lookup;
    // The window goes on; "Continue" waits for the answer, for at most the
    // destination's time-out.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    TabSheet1->Save->setEnabled(false);
    const int selected = selector->SelectedItem();
    connect(lookup, &TStudyLookup::Answered, this,
            [this, lookup, rowSeen = &row, selected](const TStudyLookupAnswer& answer) {
                if (fStudyLookup != lookup)
                    return;
                // The answer is copied because EndStudyLookup, called next, schedules the lookup
                // that sent it for deletion.
                const TStudyLookupAnswer kept = answer;
                EndStudyLookup();
                ApplySearchLocks(*fSearchLocks);
                // The operator may have moved on meanwhile: to another
                // patient, a study line, another page. The answer is then
                // for nothing "Continue" would do now.
                TOrvanePatientSelectorListView* now = OrvanePatientSelectorListView1();
                // Each check drops the answer if the operator has moved on. That covers another
                // list item or patient row, another page, a job already started, or a study line
                // now selected.
                if (now->SelectedItem() != selected ||
                    SelectedPatientRow(now->ListTree(), selected) != rowSeen ||
                    PageControl1->ActivePage() != TabSheet1 || Job ||
                    SelectedStudyIndex(TabSheet1->ListView1) >= 0)
                    return;
                ContinueFromSearchPage(&kept);
            });
}

void TSelectPatient::EndStudyLookup() {
    // Without a look-up this returns early, so the cursor is restored only once for each time it
    // was set.
    if (!fStudyLookup)
        return;
    // Disconnecting first stops an answer that is still queued from reaching this window before
    // deleteLater runs.
    fStudyLookup->disconnect(this);
    fStudyLookup->deleteLater();
    fStudyLookup = nullptr;
    QApplication::restoreOverrideCursor();
}

// Clears both halves together; the row and the ID are only meaningful as a pair.
void TSelectPatient::ForgetUncheckedStudyId() {
    fUncheckedStudyRow = nullptr;
    fUncheckedStudyId.clear();
}

void TSelectPatient::Button7Click() {
    LOG_METHOD();
    const TAddPatientPage* add = TabSheet2;
    TAddPatientValues page;
    page.PatientName = add->AEPatientName->text();
    page.PatientId = add->AEPatientId->text();
    page.BirthDate = TickedDate(add->ADTPickBirthDate);
    // The sex is passed as the combo box's index, not its text.
    page.SexItem = add->ACBSex->currentIndex();
    page.StudyId = add->ALEStudyId->text();
    page.StudyDescription = add->ACBStudyDescription->currentText();
    page.SeriesNumber = add->ALESeriesNumber->text();
    page.SeriesDescription = add->CBSeriesDescription->currentText();
    page.RefPhysician = add->ALERefPhysician->text();
    page.OperatorName = add->ALEOperatorname->text();
    // The display name comes from the typed patient name, with hidden characters made visible.
    if (!StartJob(PrepareFromAddPatientPage(page, JobSettings()), ShownIdentity(page.PatientName)))
        return;
    GoToScanPage();
}

void TSelectPatient::SBImportFileClick() {
    LOG_METHOD();
    QString path;
    if (ImportFileHook()) {
        path = ImportFileHook()();
    } else {
        QFileDialog OpenDialog1(this, QStringLiteral("Import File"));
        OpenDialog1.setFileMode(QFileDialog::ExistingFile);
        OpenDialog1.setNameFilter(QStringLiteral("All files (*)"));
        OpenDialog1.setSizeGripEnabled(true);
        // Only an accepted dialog that has a selected file gives a path.
        if (OpenDialog1.exec() == QDialog::Accepted && !OpenDialog1.selectedFiles().isEmpty())
            path = OpenDialog1.selectedFiles().front();
    }
    // An empty path, from a cancelled dialog or the hook, leaves any earlier pending import file
    // and its captions unchanged.
    if (path.isEmpty())
        return;
    pendingImportFile_ = path;
    // Shows only the file name, with " imported" on a second line.
    const QString caption = QFileInfo(path).fileName() + QStringLiteral("\r\n imported");
    TabSheet1->SLFileName->setText(caption);
    TabSheet2->APLImportFileName->setText(caption);
}

void TSelectPatient::Image2Click() {
    // Fills fixed test values into the name, patient ID and study ID fields.
    TabSheet2->AEPatientName->setText(QStringLiteral("DCM_TEST"));
    TabSheet2->AEPatientId->setText(QStringLiteral("DTM"));
    TabSheet2->ALEStudyId->setText(QStringLiteral("DTM"));
}

void TSelectPatient::TabSheet2Show() {
    // Today is where an unset birth date starts; a date the operator set
    // (its box ticked) is never replaced behind their back.
    if (!TabSheet2->ADTPickBirthDate->Checked())
        TabSheet2->ADTPickBirthDate->SetDate(QDate::currentDate());
}

void TSelectPatient::JobEndedResetPages(bool stored) {
    // The Search page's pick ends only after a successful store. The Add Patient page is cleared
    // whether or not the pages were stored.
    if (stored)
        EndSearchPick();
    TabSheet2->ClearPatientAndStudy();
}

void TSelectPatient::GoToScanPage() {
    // Hides the first two tabs while the job is on the Scan page, and enables File > "Open" for
    // the job.
    PageControl1->SetTabVisible(0, false);
    PageControl1->SetTabVisible(1, false);
    PageControl1->SetActivePage(Scan);
    Open1->setEnabled(true);
}
