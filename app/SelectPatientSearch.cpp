// The main window's search page: criteria, selection and saved queries.
// The rules live in SearchCriteria and SavedQueries; the handlers here only
// copy values between the controls and those rules.
#include "app/AddPatientPage.h"
#include "app/DicomOptionsForm.h"
#include "app/SavedQueries.h"
#include "app/ScanPage.h"
#include "app/SearchCriteria.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "dicom/DicomCharacterSets.h"
#include "dicom/SupportFunctions.h"
#include "dicom/VisibleText.h"
#include "platform/FormStorage.h"
#include "platform/Log.h"
#include "query/OrvanePatientSelectorListView.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>

namespace {

TSelectPatient::TMessageHook& SearchMessageHook() {
    static TSelectPatient::TMessageHook hook;
    return hook;
}

// Reports every key pressed in a description box's edit before the edit
// acts on it, so a Backspace is known when the text change comes.
class TKeyDownWatcher : public QObject {
  public:
    TKeyDownWatcher(QObject* watched, std::function<void(int)> keyDown)
        : QObject(watched), fKeyDown(std::move(keyDown)) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress)
            fKeyDown(static_cast<QKeyEvent*>(event)->key());
        return false;
    }

  private:
    std::function<void(int)> fKeyDown;
};

// Enter that a selector leaves over after taking its choice stops at the
// page: it picks a destination or a slot, and must not also start a search.
class TEnterStopper : public QObject {
  public:
    TEnterStopper(QWidget* page, std::vector<QWidget*> selectors)
        : QObject(page), fSelectors(std::move(selectors)) {
        page->installEventFilter(this);
    }
    bool eventFilter(QObject* page, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter)
            return false;
        const QWidget* focus = static_cast<QWidget*>(page)->focusWidget();
        for (const QWidget* selector : fSelectors)
            if (focus && (focus == selector || selector->isAncestorOf(focus)))
                return true;
        return false;
    }

  private:
    std::vector<QWidget*> fSelectors;
};

QStringList ItemsOf(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// A program's own choice in a box: no handler of the operator's runs.
void SetBoxIndex(QComboBox* box, int index) {
    const QSignalBlocker quiet(box);
    box->setCurrentIndex(index >= -1 && index < box->count() ? index : -1);
}

void SetBoxText(QComboBox* box, const QString& text) {
    const QSignalBlocker quiet(box);
    box->setEditText(text);
}

// The page's warnings: no title, the warning icon, on top of every window.
void Warn(const QString& text, QWidget* owner = nullptr) {
    if (SearchMessageHook()) {
        SearchMessageHook()(text);
        return;
    }
    QMessageBox warning(QMessageBox::Warning, QString(), text, QMessageBox::Ok, owner);
    warning.setWindowFlag(Qt::WindowStaysOnTopHint);
    warning.raise();
    warning.activateWindow();
    warning.exec();
}

// The selected patient's labels and the study and series fields, as with
// no pick: empty, the series description at its first item if it has one.
void EmptyPickOnlyFields(TSearchPage* p) {
    for (QLabel* value : {p->SLVisiblePatientLabel, p->SLVisiblePatientIdLabel,
                          p->SLVisibleBirthdateLabel, p->SLVisibleSexLabel})
        value->clear();
    p->SLEStudyID->clear();
    SetBoxIndex(p->SCBStudyDescription, -1);
    SetBoxText(p->SCBStudyDescription, QString());
    p->SLESeriesNumber->clear();
    p->SLERefPhysician->clear();
    if (p->SCBSeriesDescription->count() > 0) {
        SetBoxIndex(p->SCBSeriesDescription, 0);
    } else {
        SetBoxIndex(p->SCBSeriesDescription, -1);
        SetBoxText(p->SCBSeriesDescription, QString());
    }
}

QString Widen(const std::string& bytes, const TPatientData& p) {
    return DecodeDicomText(bytes, p.CharacterSet_0008_0005);
}

} // namespace

void TSelectPatient::SetSearchMessageHook(TMessageHook hook) {
    SearchMessageHook() = std::move(hook);
}

const TSearchLocks& TSelectPatient::SearchLocks() const {
    return *fSearchLocks;
}

void TSelectPatient::ConnectSearchPage() {
    fSearchLocks = std::make_shared<TSearchLocks>(ClearedLocks());
    fPatientPick = std::make_shared<TPickedFields>();
    fDescriptionCompleter = std::make_shared<TDescriptionCompleter>();
    TSearchPage* page = TabSheet1;
    auto* listView = page->OrvanePatientSelectorListView1;

    connect(page->SBSearch, &QPushButton::clicked, this, &TSelectPatient::SBSearchClick);
    connect(page->SBClear, &QPushButton::clicked, this, &TSelectPatient::SBClearClick);
    connect(listView, &TOrvanePatientSelectorListView::OnSearchCompleted, this,
            &TSelectPatient::OrvanePatientSelectorListView1SearchCompleted);
    connect(listView, &TOrvanePatientSelectorListView::OnPatientSelected, this,
            &TSelectPatient::OrvanePatientSelectorListView1PatientSelected);
    // A sort leaves no row selected; the selector itself sorts first.
    connect(listView->header(), &QHeaderView::sectionClicked, this, [this] {
        if (OrvanePatientSelectorListView1()->SelectedItem() == -1)
            SearchSelectionLost();
    });
    connect(page->ListView1, &QTreeWidget::itemSelectionChanged, this, [this] {
        QTreeWidget* studies = TabSheet1->ListView1;
        const QList<QTreeWidgetItem*> selected = studies->selectedItems();
        if (!selected.isEmpty())
            ListView1SelectItem(selected.first(), true);
    });
    connect(page->SLEStudyID, &QLineEdit::textChanged, this, &TSelectPatient::SLEStudyIDChange);

    ConnectDescriptionBox(page->SCBStudyDescription);
    ConnectDescriptionBox(page->SCBSeriesDescription);
    ConnectDescriptionBox(TabSheet2->ACBStudyDescription);
    ConnectDescriptionBox(TabSheet2->CBSeriesDescription);

    // The slot box takes no new items; its choices and typing load a slot.
    page->ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    connect(page->Button3, &QPushButton::clicked, this, &TSelectPatient::Button3Click);
    connect(page->ComboBox1, &QComboBox::activated, this, &TSelectPatient::ComboBox1Change);
    connect(page->ComboBox1->lineEdit(), &QLineEdit::textEdited, this,
            &TSelectPatient::ComboBox1Change);

    // Installed after the page's own Enter, so it sees the key first.
    new TEnterStopper(page,
                      {page->CBQueryDestinations, page->CBStorageDestinations, page->ComboBox1});

    // A search still waiting for its answer leaves no busy pointer behind.
    connect(page, &QObject::destroyed, this, [this] {
        EndSearchBusy();
        EndStudyLookup();
    });
    ApplySearchLocks(*fSearchLocks);
}

void TSelectPatient::ConnectDescriptionBox(QComboBox* box) {
    if (!box || !box->lineEdit())
        return;
    new TKeyDownWatcher(box->lineEdit(), [this, box](int key) { DescriptionKeyDown(box, key); });
    // The operator's typing and the operator's choice from the list; the
    // program's own assignments raise neither.
    connect(box->lineEdit(), &QLineEdit::textEdited, this, [this, box] { DescriptionChange(box); });
    connect(box, &QComboBox::activated, this, [this, box] { DescriptionChange(box); });
}

// ---- Lock states ----

void TSelectPatient::ApplySearchLocks(const TSearchLocks& l) {
    *fSearchLocks = l;
    TSearchPage* p = TabSheet1;
    p->SEPName->setEnabled(l.PatientName);
    p->SEPid->setEnabled(l.PatientId);
    p->SDTPickBirthDate->setEnabled(l.BirthDate);
    p->SCBSex->setEnabled(l.Sex);
    p->SEAccessNr->setEnabled(l.AccessionNumber);
    p->SDTPickStudyDate->setEnabled(l.StudyDate);
    p->SEReqProcId->setEnabled(l.RequestedProcedureId);
    p->SESchedStatAET->setEnabled(l.ScheduledStationAET);
    p->SDTPickProcDate->setEnabled(l.ProcDate);
    p->SCBModality->setEnabled(l.Modality);
    p->SLEStudyID->setEnabled(l.StudyId);
    p->SCBStudyDescription->setEnabled(l.StudyDescription);
    p->SLESeriesNumber->setEnabled(l.SeriesNumber);
    p->SCBSeriesDescription->setEnabled(l.SeriesDescription);
    p->SLERefPhysician->setEnabled(l.RefPhysician);
    p->SLEOperatorName->setEnabled(l.OperatorName);
    p->ListView1->setEnabled(l.StudyList);
    for (QLabel* caption : {p->SLPatientId, p->SLBirthdate, p->SLSex})
        caption->setEnabled(l.PatientCaptions);
    p->Save->setEnabled(l.Continue);
}

void TSelectPatient::SearchSelectionLost() {
    ApplySearchLocks(SelectionLostLocks(*fSearchLocks));
}

// ---- Search ----

void TSelectPatient::SBSearchClick() {
    LOG_METHOD();
    TSearchPage* p = TabSheet1;
    auto* listView = OrvanePatientSelectorListView1();
    TDicomOptions* dialog = DicomOptionsForm();
    if (!fSearchBusy) {
        fSearchBusy = true;
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    p->LNoData->hide();
    // From here no pick is alive: "Continue" cannot build a job from the
    // fields of a row the new answer replaces. The values the pick put into
    // the criteria are the archive's display of one patient, not what the
    // operator searches for: they go before the criteria are read.
    EndSearchPick();

    TSearchFields f;
    f.PatientName = p->SEPName->text();
    f.PatientId = p->SEPid->text();
    f.BirthDateChecked = p->SDTPickBirthDate->Checked();
    f.BirthDate = p->SDTPickBirthDate->Date();
    f.SexIndex = p->SCBSex->currentIndex();
    f.AccessionNumber = p->SEAccessNr->text();
    f.StudyDateChecked = p->SDTPickStudyDate->Checked();
    f.StudyDate = p->SDTPickStudyDate->Date();
    f.RequestedProcedureId = p->SEReqProcId->text();
    f.ScheduledStationAET = p->SESchedStatAET->text();
    f.ProcDateChecked = p->SDTPickProcDate->Checked();
    f.ProcDate = p->SDTPickProcDate->Date();
    f.ModalityText = p->SCBModality->currentText();
    const bool allCaps = dialog && dialog->DOCBAllCaps->isChecked();
    const bool appendStar = dialog && dialog->DOCBAppenStar->isChecked();
    const TSelectorCriteria c = MapSearchCriteria(f, allCaps, appendStar, listView->PatientSex());

    listView->SetPatientSex(c.PatientSex);
    listView->SetPatientName(c.PatientName);
    listView->SetPatientID(c.PatientID);
    listView->SetPatientBirthDate(c.PatientBirthDate);
    listView->SetStudyDate(c.StudyDate);
    listView->SetSPSStartDate(c.SPSStartDate);
    listView->SetAccessionNumber(c.AccessionNumber);
    listView->SetScheduledStationAET(c.ScheduledStationAET);
    listView->SetModality(c.Modality);
    listView->SetRequestedProcedureId(c.RequestedProcedureId);
    listView->SetAppendAsterixToQuery(c.AppendAsterixToQuery);

    listView->Search();
}

void TSelectPatient::EndSearchBusy() {
    if (!fSearchBusy)
        return;
    fSearchBusy = false;
    QApplication::restoreOverrideCursor();
}

void TSelectPatient::OrvanePatientSelectorListView1SearchCompleted() {
    EndSearchBusy();
    auto* listView = OrvanePatientSelectorListView1();
    // "No match" only for a query that ended without error: a failed one
    // says so in the list, and is no sign that the patient is not there.
    TabSheet1->LNoData->setVisible(
        listView->NumberOfItems() <= 0 && !listView->Model()->LastQueryFailed() &&
        !listView->Model()->InErrorMode() && !listView->Model()->HasIncompleteLine());
    // New rows, or none: the patient the fields show is no longer a
    // selected row, and "Continue" would read a row that is not there.
    if (listView->SelectedItem() == -1)
        SearchSelectionLost();
}

// ---- Clear ----

void TSelectPatient::SBClearClick() {
    LOG_METHOD();
    EndStudyLookup();
    ForgetUncheckedStudyId();
    TSearchPage* p = TabSheet1;
    TDicomOptions* dialog = DicomOptionsForm();
    auto* listView = OrvanePatientSelectorListView1();
    const QDate today = QDate::currentDate();

    p->LNoData->hide();
    p->SEPName->clear();
    p->SEPid->clear();
    p->SDTPickBirthDate->SetDate(today);
    p->SDTPickBirthDate->SetChecked(false);
    SetBoxIndex(p->SCBSex, 3);
    p->SDTPickStudyDate->SetDate(today);
    p->SDTPickStudyDate->SetChecked(false);
    p->SEAccessNr->clear();
    p->SDTPickProcDate->SetDate(today);
    p->SDTPickProcDate->SetChecked(dialog && dialog->DOCBUseCurrentData->isChecked());
    SetBoxIndex(p->SCBModality, -1);
    p->SEReqProcId->clear();
    p->SESchedStatAET->clear();

    listView->Reset();
    listView->Clear();
    p->ListView1->clear();
    SelectedPatientName.clear();
    *fPatientPick = TPickedFields();
    EmptyPickOnlyFields(p);

    ApplySearchLocks(ClearedLocks());

    const QString user = GetCurrentUserName();
    p->SLEOperatorName->setText(user);
    TabSheet2->ALEOperatorname->setText(user);

    p->ListView1->setVisible(listView->InformationModel() != INFORMATION_MODEL_MODALITY_WORKLIST);
}

// ---- Patient selected ----

void TSelectPatient::ApplyPickedFields(const TPickedFields& f, bool worklist) {
    TSearchPage* p = TabSheet1;
    p->SEPName->setText(f.PatientName);
    p->SEPid->setText(f.PatientId);
    SetBoxIndex(p->SCBSex, f.SexItem);
    if (f.BirthDate)
        p->SDTPickBirthDate->SetDate(*f.BirthDate);
    p->SDTPickBirthDate->SetChecked(f.BirthDate.has_value());
    p->SEAccessNr->setText(f.AccessionNumber);
    if (f.StudyDate)
        p->SDTPickStudyDate->SetDate(*f.StudyDate);
    p->SDTPickStudyDate->SetChecked(f.StudyDate.has_value());
    SetBoxText(p->SCBStudyDescription, f.StudyDescription);
    p->SLERefPhysician->setText(f.RefPhysician);
    if (p->SCBSeriesDescription->count() > 0 &&
        p->SCBSeriesDescription->itemText(0) == f.SeriesDescription)
        SetBoxIndex(p->SCBSeriesDescription, 0);
    else
        SetBoxText(p->SCBSeriesDescription, f.SeriesDescription);
    if (worklist) {
        p->SEReqProcId->setText(f.RequestedProcedureId);
        p->SESchedStatAET->setText(f.ScheduledStationAET);
        if (f.ProcDate)
            p->SDTPickProcDate->SetDate(*f.ProcDate);
        p->SDTPickProcDate->SetChecked(f.ProcDate.has_value());
        SetBoxIndex(p->SCBModality, f.ModalityItem);
    }
    // Last: its change rule enables "Continue" when the pick gave an ID.
    p->SLEStudyID->setText(f.StudyId);
}

void TSelectPatient::OrvanePatientSelectorListView1PatientSelected(TPatientData& PatientData) {
    LOG_METHOD();
    // A look-up or an unchecked Study ID belongs to the pick before.
    EndStudyLookup();
    ForgetUncheckedStudyId();
    const TPatientData& d = PatientData;
    TSearchPage* p = TabSheet1;
    auto* listView = OrvanePatientSelectorListView1();
    TDicomOptions* dialog = DicomOptionsForm();
    const bool worklist = listView->InformationModel() == INFORMATION_MODEL_MODALITY_WORKLIST;
    const int modalityItem =
        ModalityItemOfCode(ItemsOf(p->SCBModality), d.MWL_SeqModality_0008_0060);

    // Every run starts from the same locks, so a second run for the same
    // selection ends where the first did; "Continue" waits for a study ID.
    listView->viewport()->update();
    ApplySearchLocks(PatientChosenLocks(*fSearchLocks, worklist, modalityItem >= 0));

    SelectedPatientName = d.UTF8DisplayName;

    // The labels, with what would not show, or would pass for other
    // letters, made visible.
    p->SLVisiblePatientLabel->setText(ShownIdentity(d.UTF8DisplayName));
    p->SLVisiblePatientIdLabel->setText(ShownIdentity(Widen(d.ID_0010_0020, d)));
    p->SLVisibleBirthdateLabel->setText(VisibleText(BirthDateLabelText(d.BirthDate_0010_0030)));
    p->SLVisibleSexLabel->setText(VisibleText(Widen(d.Sex_0010_0040, d)));
    p->SLVisiblePatientLabel->setEnabled(true);

    // Every field the pick fills is set from this patient or emptied.
    *fPatientPick =
        PatientPickFields(d, worklist, ItemsOf(p->SCBModality), ItemsOf(p->SCBSeriesDescription),
                          dialog && dialog->DOCBUseSPSStartDate->isChecked(), QDate::currentDate());
    ApplyPickedFields(*fPatientPick, worklist);
}

// ---- Study selected ----

void TSelectPatient::ListView1SelectItem(QTreeWidgetItem* Item, bool Selected) {
    if (!Selected || !TOrvanePatientSelectorListView::IsStudyItem(Item))
        return;
    TSearchPage* p = TabSheet1;
    auto* listView = OrvanePatientSelectorListView1();
    QTreeWidget* studies = p->ListView1;
    const bool worklist = listView->InformationModel() == INFORMATION_MODEL_MODALITY_WORKLIST;

    // The study's own record, from the selected patient's cache, and only
    // while the list still shows that patient's studies.
    const TListViewData* row = listView->SelectedItem() == -1
                                   ? nullptr
                                   : listView->Model()->RowAt(listView->SelectedItem());
    const int index = TOrvanePatientSelectorListView::StudyIndexOf(studies, Item);
    const bool cached =
        row && row->fStudies && index >= 0 && index < int(row->fStudies->size()) &&
        TOrvanePatientSelectorListView::StudyItemCount(studies) == int(row->fStudies->size());
    TPickedFields f = *fPatientPick;
    if (cached) {
        f = StudyPickFields(f, (*row->fStudies)[size_t(index)].Study,
                            row->fPatientData.CharacterSet_0008_0005);
    } else {
        // Nothing to read the study from: what the line shows, and no
        // physician of an earlier pick.
        f.StudyId = Item->text(0);
        f.StudyDescription = Item->text(1);
        f.StudyDate.reset();
        if (const auto date = DicomdateToTDate(Item->text(2).toStdString()))
            f.StudyDate = date->date();
        f.AccessionNumber = Item->text(3);
        f.RefPhysician.clear();
    }
    ApplyPickedFields(f, worklist);
    ApplySearchLocks(StudyChosenLocks(*fSearchLocks, cached));
    // A study ID set before the locks were taken counts now.
    SLEStudyIDChange();
}

// ---- No pick alive ----

void TSelectPatient::EndSearchPick() {
    EndStudyLookup();
    ForgetUncheckedStudyId();
    TSearchPage* p = TabSheet1;
    TDicomOptions* dialog = DicomOptionsForm();
    auto* listView = OrvanePatientSelectorListView1();
    const QDate today = QDate::currentDate();
    const bool worklist = listView->InformationModel() == INFORMATION_MODEL_MODALITY_WORKLIST;
    // A patient pick always sets the study date: the fields hold no pick
    // once they were reset.
    const bool pickAlive = !(*fPatientPick == TPickedFields());

    // The result list stays; no row, no study is selected.
    listView->Reset();
    {
        const QSignalBlocker quiet(p->ListView1);
        p->ListView1->clear();
    }
    SelectedPatientName.clear();
    *fPatientPick = TPickedFields();

    // The criteria a pick filled hold one patient's values as the archive
    // shows them, not what the operator searches for (sent again, they
    // often find nothing): they start over as after "Clear". With no pick
    // alive they are the operator's own and stay.
    if (pickAlive) {
        p->SEPName->clear();
        p->SEPid->clear();
        p->SDTPickBirthDate->SetDate(today);
        p->SDTPickBirthDate->SetChecked(false);
        SetBoxIndex(p->SCBSex, 3);
        p->SEAccessNr->clear();
        p->SDTPickStudyDate->SetDate(today);
        p->SDTPickStudyDate->SetChecked(false);
    }
    if (pickAlive && worklist) {
        p->SEReqProcId->clear();
        p->SESchedStatAET->clear();
        p->SDTPickProcDate->SetDate(today);
        p->SDTPickProcDate->SetChecked(dialog && dialog->DOCBUseCurrentData->isChecked());
        SetBoxIndex(p->SCBModality, -1);
    }

    // The study and series fields belong to a pick: emptied.
    EmptyPickOnlyFields(p);
    ApplySearchLocks(NoSelectionLocks());
}

void TSelectPatient::SLEStudyIDChange() {
    ApplySearchLocks(StudyIdChangedLocks(*fSearchLocks, TabSheet1->SLEStudyID->text(),
                                         OrvanePatientSelectorListView1()->SelectedItem() != -1));
}

// ---- Completion of the description boxes ----

void TSelectPatient::DescriptionKeyDown(QComboBox*, int Key) {
    fDescriptionCompleter->KeyDown(Key);
}

void TSelectPatient::DescriptionChange(QComboBox* Sender) {
    if (!Sender)
        return;
    const auto completion = fDescriptionCompleter->Changed(ItemsOf(Sender), Sender->currentText());
    if (!completion)
        return;
    SetBoxIndex(Sender, completion->Index);
    SetBoxText(Sender, completion->Text);
    Sender->lineEdit()->setSelection(completion->SelectionStart, completion->SelectionLength);
}

// ---- Saved queries ----

void TSelectPatient::Button3Click() {
    TSearchPage* p = TabSheet1;
    QComboBox* box = p->ComboBox1;
    const int slot = SlotOfBox(ItemsOf(box), box->currentIndex(), box->currentText());
    if (!IsSlot(slot)) {
        Warn(QStringLiteral("Select a correct slot"), this);
        return;
    }
    {
        const QSignalBlocker quiet(box);
        box->setItemText(slot, p->SLEQueryName->text());
        box->setCurrentIndex(slot);
    }
    if (!FormStorage())
        return;
    FormStorage()->SaveFormPlacement();

    TSavedQuery q;
    q.PatientName = p->SEPName->text();
    q.PatientId = p->SEPid->text();
    q.PatientDob = p->SDTPickBirthDate->DateTime();
    q.PatientDobEnabled = p->SDTPickBirthDate->Checked();
    q.PatientSex = p->SCBSex->currentIndex();
    q.AccesionNumber = p->SEAccessNr->text();
    q.StudyDate = p->SDTPickStudyDate->DateTime();
    q.StudyDateEnabled = p->SDTPickStudyDate->Checked();
    q.RequestedProcedureId = p->SEReqProcId->text();
    q.ScheduledStationAET = p->SESchedStatAET->text();
    q.ProcedureStartDate = p->SDTPickProcDate->DateTime();
    q.ProcedureStartDateEnabled = p->SDTPickProcDate->Checked();
    q.ProcedureModality = p->SCBModality->currentIndex();
    const platform::SettingsWriteResult written = WriteSavedQuery(*FormStorage(), slot, q);
    // A read-only file stores nothing, as the operator knows; any other
    // failure would leave the slot holding part of the old query.
    if (!written.readOnly && !written.ok()) {
        QString why = written.error;
        if (!written.unrepresentable.isEmpty())
            why = QStringLiteral("characters outside ISO 8859-1 in %1")
                      .arg(written.unrepresentable.join(QStringLiteral(", ")));
        LOG_ERROR("Saved query not written: {}", why.toStdString());
        Warn(QStringLiteral("The query could not be saved completely: %1").arg(why), this);
    }
    SetBoxIndex(box, slot);
    box->update();
}

void TSelectPatient::ComboBox1Change() {
    TSearchPage* p = TabSheet1;
    QComboBox* box = p->ComboBox1;
    // A typed text that names no slot loads nothing.
    const int slot = SlotOfBox(ItemsOf(box), box->currentIndex(), box->currentText());
    if (!IsSlot(slot) || !FormStorage())
        return;
    p->SLEQueryName->setText(box->currentText());
    const TSavedQuery q = ReadSavedQuery(*FormStorage(), slot);
    p->SEPName->setText(q.PatientName);
    p->SEPid->setText(q.PatientId);
    p->SDTPickBirthDate->SetDate(q.PatientDob.date());
    p->SDTPickBirthDate->SetChecked(q.PatientDobEnabled);
    SetBoxIndex(p->SCBSex, q.PatientSex);
    p->SEAccessNr->setText(q.AccesionNumber);
    p->SDTPickStudyDate->SetDate(q.StudyDate.date());
    p->SDTPickStudyDate->SetChecked(q.StudyDateEnabled);
    p->SEReqProcId->setText(q.RequestedProcedureId);
    p->SESchedStatAET->setText(q.ScheduledStationAET);
    p->SDTPickProcDate->SetDate(q.ProcedureStartDate.date());
    p->SDTPickProcDate->SetChecked(q.ProcedureStartDateEnabled);
    SetBoxIndex(p->SCBModality, q.ProcedureModality);
}
