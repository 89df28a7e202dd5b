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
#include "dicom/SupportFunctions.h"
#include "platform/FormStorage.h"
#include "platform/Log.h"
#include "query/DicomCharacterSets.h"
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
    ConnectDescriptionBox(Scan->ScanCBSeriesDescription);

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
    connect(page, &QObject::destroyed, this, [this] { EndSearchBusy(); });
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

    p->ListView1->clear();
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
    TabSheet1->LNoData->setVisible(listView->NumberOfItems() <= 0);
    // New rows, or none: the patient the fields show is no longer a
    // selected row, and "Continue" would read a row that is not there.
    if (listView->SelectedItem() == -1)
        SearchSelectionLost();
}

// ---- Clear ----

void TSelectPatient::SBClearClick() {
    LOG_METHOD();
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
    for (QLabel* value : {p->SLVisiblePatientLabel, p->SLVisiblePatientIdLabel,
                          p->SLVisibleBirthdateLabel, p->SLVisibleSexLabel})
        value->clear();
    SelectedPatientName.clear();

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

    ApplySearchLocks(ClearedLocks());

    const QString user = GetCurrentUserName();
    p->SLEOperatorName->setText(user);
    TabSheet2->ALEOperatorname->setText(user);

    p->ListView1->setVisible(listView->InformationModel() != INFORMATION_MODEL_MODALITY_WORKLIST);
}

// ---- Patient selected ----

void TSelectPatient::OrvanePatientSelectorListView1PatientSelected(TPatientData& PatientData) {
    LOG_METHOD();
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

    // Step 1: the study fields start over.
    p->SEAccessNr->clear();
    p->SDTPickStudyDate->SetDate(QDate::currentDate());
    p->SDTPickStudyDate->SetChecked(true);
    p->SLEStudyID->clear();
    SetBoxText(p->SCBSeriesDescription, QString());
    p->SLERefPhysician->clear();

    SelectedPatientName = d.UTF8DisplayName;

    // The labels.
    p->SLVisiblePatientLabel->setText(d.UTF8DisplayName);
    p->SLVisiblePatientIdLabel->setText(Widen(d.ID_0010_0020, d));
    p->SLVisibleBirthdateLabel->setText(BirthDateLabelText(d.BirthDate_0010_0030));
    p->SLVisibleSexLabel->setText(Widen(d.Sex_0010_0040, d));
    p->SLVisiblePatientLabel->setEnabled(true);

    // The patient fields.
    p->SEPName->setText(d.UTF8DisplayName);
    p->SEPid->setText(Widen(d.ID_0010_0020, d));
    if (const auto sex = SexItemOfCode(d.Sex_0010_0040))
        SetBoxIndex(p->SCBSex, *sex);
    if (const auto birth = DicomdateToTDate(d.BirthDate_0010_0030)) {
        p->SDTPickBirthDate->SetDate(birth->date());
        p->SDTPickBirthDate->SetChecked(true);
    } else {
        p->SDTPickBirthDate->SetChecked(false);
    }

    if (worklist) {
        p->SLERefPhysician->setText(Widen(d.MWL_ReferringPhysicianName_0008_0090, d));
        p->SEAccessNr->setText(Widen(d.MWL_AccessionNumber_0008_0050, d));
        p->SEReqProcId->setText(Widen(d.MWL_RequestedProcedureID_0040_1001, d));
        p->SESchedStatAET->setText(Widen(d.MWL_SeqSPSAET_0040_0001, d));
        const auto spsStart = DicomdateToTDate(d.MWL_SeqSPSStartDate_0040_0002);
        if (dialog && dialog->DOCBUseSPSStartDate->isChecked() && spsStart)
            p->SDTPickStudyDate->SetDate(spsStart->date());
        SetBoxText(p->SCBSeriesDescription, Widen(d.MWL_SeqSPSDescription_0040_0007, d));
        SetBoxIndex(p->SCBModality, modalityItem);
        if (spsStart) {
            p->SDTPickProcDate->SetDate(spsStart->date());
            p->SDTPickProcDate->SetChecked(true);
        }
        SetBoxText(p->SCBStudyDescription, Widen(d.MWL_StudyDescription_0008_1030, d));
        // Its change rule enables "Continue" when the worklist gave an ID.
        p->SLEStudyID->setText(Widen(d.MWL_StudyId_0020_0010, d));
        if (!d.MWL_SeriesDescription_0008_103E.empty())
            SetBoxText(p->SCBSeriesDescription, Widen(d.MWL_SeriesDescription_0008_103E, d));
    }

    // The default series description wins over what the worklist gave.
    if (p->SCBSeriesDescription->count() > 0)
        SetBoxIndex(p->SCBSeriesDescription, 0);
}

// ---- Study selected ----

void TSelectPatient::ListView1SelectItem(QTreeWidgetItem* Item, bool Selected) {
    if (!Selected || !Item)
        return;
    TSearchPage* p = TabSheet1;
    auto* listView = OrvanePatientSelectorListView1();
    QTreeWidget* studies = p->ListView1;

    p->SLEStudyID->setText(Item->text(0));
    SetBoxText(p->SCBStudyDescription, Item->text(1));
    if (const auto date = DicomdateToTDate(Item->text(2).toStdString())) {
        p->SDTPickStudyDate->SetDate(date->date());
        p->SDTPickStudyDate->SetChecked(true);
    } else {
        p->SDTPickStudyDate->SetChecked(false);
    }
    p->SEAccessNr->setText(Item->text(3));

    // The physician comes from the selected patient's own cache, and only
    // while the list still shows that patient's studies.
    const TListViewData* row = listView->SelectedItem() == -1
                                   ? nullptr
                                   : listView->Model()->RowAt(listView->SelectedItem());
    const int index = studies->indexOfTopLevelItem(Item);
    const bool cached = row && row->fStudies && index >= 0 && index < int(row->fStudies->size());
    if (cached)
        p->SLERefPhysician->setText(
            Widen((*row->fStudies)[size_t(index)].Study.ReferringPhysicianName_0008_0090,
                  row->fPatientData));
    ApplySearchLocks(StudyChosenLocks(*fSearchLocks, cached));
    // A study ID set before the locks were taken counts now.
    SLEStudyIDChange();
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
