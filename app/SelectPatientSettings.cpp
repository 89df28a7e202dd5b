// The main window's share of the settings: applying the settings dialog's
// values to the window, the two destination selectors, and the values the
// window keeps in the settings file.
#include "app/AddPatientPage.h"
#include "app/DestinationChoice.h"
#include "app/DestinationGrid.h"
#include "app/DicomOptionsForm.h"
#include "app/PageControl.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "platform/FormStorage.h"
#include "query/OrvanePatientSelectorListView.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>

namespace {

QStringList ItemsOf(const QListWidget* list) {
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->item(i)->text();
    return items;
}

// Refills a selector without raising its change handler: the handler is for
// the operator's choice.
void SetItems(QComboBox* combo, const QStringList& items) {
    QSignalBlocker block(combo);
    combo->clear();
    combo->addItems(items);
}

void SelectItem(QComboBox* combo, int index) {
    QSignalBlocker block(combo);
    combo->setCurrentIndex(index);
}

} // namespace

void TSelectPatient::ApplyQueryTarget(const TQueryTarget& target) {
    auto* listView = OrvanePatientSelectorListView1();
    listView->SetPacsHostName(target.host);
    listView->SetPacsPort(target.port);
    listView->SetPacsAET(target.aet);
    if (target.model)
        listView->SetInformationModel(*target.model);
}

void TSelectPatient::ApplyStorageTarget(const TStorageTarget& target) {
    TDicomOptions* dialog = DicomOptionsForm_.get();
    dialog->LEStorageHost->setText(target.host);
    dialog->LEStoragePort->setText(target.port);
    dialog->LEStorageAET->setText(target.aet);
}

void TSelectPatient::UpdateDicomSettings() {
    TDicomOptions* dialog = DicomOptionsForm_.get();
    if (!dialog)
        return;
    auto* listView = OrvanePatientSelectorListView1();
    listView->SetCallingAET(dialog->LECallingAET->text());
    listView->SetTimeout(QueryTimeoutMilliseconds(dialog->LETimeout->text()));
    const TDestinationTable& table = dialog->StringGrid1->Table();

    // The remembered choices are looked up again each time, since the dialog
    // may have renamed, edited or removed their rows.
    const auto refill = [this, &table](QComboBox* selector, const QStringList& descriptions,
                                       QString& remembered, int rememberedRow, const QString& kind,
                                       const QString& noneMessage) -> QString {
        SetItems(selector, descriptions);
        if (descriptions.isEmpty()) {
            ReportSettingsProblem(noneMessage);
            return {};
        }
        // The rows edited in place only: the remembered row's description
        // now, when that row is still a destination of this kind.
        QString renamedTo;
        if (rememberedRow >= 1 && table.RowCount() == fGridRowCount &&
            rememberedRow < table.RowCount()) {
            const QString now = table.Cell(kColDescription, rememberedRow);
            if (descriptions.contains(now, Qt::CaseInsensitive))
                renamedTo = now;
        }
        const TDestinationPick pick = PickDestination(descriptions, remembered, renamedTo);
        if (pick.gone)
            ReportSettingsProblem(DestinationGoneMessage(kind, remembered, pick.description));
        SelectItem(selector, pick.index);
        remembered = pick.description;
        return pick.description;
    };

    TabSheet1->SetQuerySelectorShown(dialog->Q_destinations.size() >= 2);
    const QString query =
        refill(TabSheet1->CBQueryDestinations, dialog->Q_destinations, rememberedQuery_, fQueryRow,
               QStringLiteral("query"), NoQueryDestinationMessage());
    QString problem;
    if (!query.isEmpty()) {
        if (const auto target = QueryTargetFor(table, query, &problem))
            ApplyQueryTarget(*target);
        else
            ReportSettingsProblem(problem);
    }

    // The storage destination: the three hidden fields of the dialog.
    TabSheet1->SetStorageSelectorShown(dialog->S_destinations.size() >= 2);
    const QString storage =
        refill(TabSheet1->CBStorageDestinations, dialog->S_destinations, rememberedStorage_,
               fStorageRow, QStringLiteral("storage"), NoStorageDestinationMessage());
    if (!storage.isEmpty()) {
        if (const auto target = StorageTargetFor(table, storage, &problem))
            ApplyStorageTarget(*target);
        else
            ReportSettingsProblem(problem);
    }
    RememberDestinationRows();
}

void TSelectPatient::RememberDestinationRows() {
    TDicomOptions* dialog = DicomOptionsForm_.get();
    if (!dialog)
        return;
    const TDestinationTable& table = dialog->StringGrid1->Table();
    fQueryRow = rememberedQuery_.isEmpty() ? -1 : table.FindRow(rememberedQuery_);
    fStorageRow = rememberedStorage_.isEmpty() ? -1 : table.FindRow(rememberedStorage_);
    fGridRowCount = table.RowCount();
}

void TSelectPatient::UpdateGUIWithSettings() {
    TDicomOptions* dialog = DicomOptionsForm_.get();
    if (!dialog)
        return;
    const INFORMATION_MODEL model = OrvanePatientSelectorListView1()->InformationModel();
    const searchlayout::TSearchLayout layout = TabSheet1->ApplyInformationModelLayout(model);

    TabSheet1->ApplyStudyListForModel(model, dialog->DOCBUseCurrentData->isChecked());

    Open1->setEnabled(true);
    if (PageControl1->ActivePageIndex() < 2) {
        const bool addPatients = dialog->DOCBAddNewPatients->isChecked();
        PageControl1->SetTabVisible(1, addPatients);
        // In the debug mode the search page keeps its tab beside "Print
        // Preview": with it hidden there would be no tab row to go by.
        PageControl1->SetTabVisible(0, addPatients || DebugMode);
        PageControl1->SetActivePageIndex(0);
        Open1->setEnabled(false);
    }

    TabSheet1->SetSaveQueriesShown(dialog->DOCBSaveQueries->isChecked());
    TabSheet1->SetUpperCaseNames(dialog->DOCBAllCaps->isChecked());

    const QStringList series = ItemsOf(dialog->LBDefaultSeriesDescription);
    const QStringList studies = ItemsOf(dialog->LBDefaultStudyDescription);
    TabSheet1->SetDescriptionLists(series, studies);
    TabSheet2->SetDescriptionLists(series, studies);

    const bool importFile = dialog->DOCBImportSourceDoc->isChecked();
    TabSheet1->SetImportFileShown(importFile);
    TabSheet2->SetImportFileShown(importFile);

    // The designed height for the model, or more where the page's blocks
    // need it with the fonts in use: taken once the page shows what the
    // settings ask, so a block just hidden leaves no room behind. A window
    // not yet shown has no page height to measure its menu and status bar by.
    const int height = isVisible() ? TabSheet1->WindowHeight(this->height() - TabSheet1->height())
                                   : searchlayout::ClampWindowHeight(layout.WindowHeight);
    resize(width(), height);
}

void TSelectPatient::CBQueryDestinationsChange() {
    TDicomOptions* dialog = DicomOptionsForm_.get();
    if (!dialog)
        return;
    QComboBox* queries = TabSheet1->CBQueryDestinations;
    const QString text = queries->currentText();
    const TDestinationTable& table = dialog->StringGrid1->Table();
    QString problem;
    if (const auto target = QueryTargetFor(table, text, &problem)) {
        ApplyQueryTarget(*target);
        rememberedQuery_ = table.Cell(kColDescription, table.FindRow(text));
    } else if (table.FindRow(text) >= 0) {
        // A row whose port is no number: the destination in use stays.
        ReportSettingsProblem(problem);
    }
    FormShow();
    SelectItem(queries, queries->findText(text, Qt::MatchFixedString));
}

void TSelectPatient::CBStorageDestinationsChange() {
    TDicomOptions* dialog = DicomOptionsForm_.get();
    if (!dialog)
        return;
    const QString text = TabSheet1->CBStorageDestinations->currentText();
    const TDestinationTable& table = dialog->StringGrid1->Table();
    QString problem;
    if (const auto target = StorageTargetFor(table, text, &problem)) {
        ApplyStorageTarget(*target);
        rememberedStorage_ = table.Cell(kColDescription, table.FindRow(text));
    } else if (table.FindRow(text) >= 0) {
        ReportSettingsProblem(problem);
    }
    // The selector names the destination every page goes to, also after a
    // text that names none.
    QComboBox* storages = TabSheet1->CBStorageDestinations;
    const int inUse = storages->findText(rememberedStorage_, Qt::MatchFixedString);
    if (inUse >= 0)
        SelectItem(storages, inUse);
    RememberDestinationRows();
}

void TSelectPatient::RegisterStoredProperties() {
    platform::TFormStorage& storage = *JvFormStorage1;
    storage.SetPlacementWindow(this);
    TSearchPage* page = TabSheet1;
    auto* listView = OrvanePatientSelectorListView1();
    for (const TSettingKey& key : SavedQueriesKeys()) {
        const QString name = key.Key();
        std::function<QVariant()> get;
        std::function<void(const QVariant&)> set;
        if (name == QLatin1String("ComboBox1_Items")) {
            get = [page] {
                QStringList items;
                for (int i = 0; i < page->ComboBox1->count(); ++i)
                    items << page->ComboBox1->itemText(i);
                return QVariant(items);
            };
            set = [page](const QVariant& v) {
                page->ComboBox1->clear();
                page->ComboBox1->addItems(v.toStringList());
            };
        } else if (name == QLatin1String("ComboBox1_ItemIndex")) {
            get = [page] { return QVariant(page->ComboBox1->currentIndex()); };
            set = [page](const QVariant& v) { page->ComboBox1->setCurrentIndex(v.toInt()); };
        } else if (name == QLatin1String("CBQueryDestinations_ItemIndex")) {
            get = [page] { return QVariant(page->CBQueryDestinations->currentIndex()); };
            set = [page](const QVariant& v) {
                page->CBQueryDestinations->setCurrentIndex(v.toInt());
            };
        } else if (name == QLatin1String("CBQueryDestinations_Text")) {
            // The destination in use, not what the selector shows: a typed
            // text that names no destination would otherwise change the
            // destination of the next run.
            get = [this] { return QVariant(rememberedQuery_); };
            set = [this](const QVariant& v) { rememberedQuery_ = v.toString(); };
        } else if (name == QLatin1String("OrvanePatientSelectorListView1_InformationModel")) {
            get = [listView] { return QVariant(static_cast<int>(listView->InformationModel())); };
            set = [listView](const QVariant& v) {
                const int model = v.toInt();
                if (model >= INFORMATION_MODEL_PATIENT_ROOT &&
                    model <= INFORMATION_MODEL_MODALITY_WORKLIST)
                    listView->SetInformationModel(static_cast<INFORMATION_MODEL>(model));
            };
        } else if (name == QLatin1String("OrvanePatientSelectorListView1_PacsAET")) {
            get = [listView] { return QVariant(listView->PacsAET()); };
            set = [listView](const QVariant& v) { listView->SetPacsAET(v.toString()); };
        } else if (name == QLatin1String("OrvanePatientSelectorListView1_PacsHostName")) {
            get = [listView] { return QVariant(listView->PacsHostName()); };
            set = [listView](const QVariant& v) { listView->SetPacsHostName(v.toString()); };
        } else if (name == QLatin1String("OrvanePatientSelectorListView1_PacsPort")) {
            get = [listView] { return QVariant(static_cast<int>(listView->PacsPort())); };
            set = [listView](const QVariant& v) {
                listView->SetPacsPort(static_cast<uint32_t>(v.toInt()));
            };
        } else if (name == QLatin1String("OrvanePatientSelectorListView1_CallingAET")) {
            get = [listView] { return QVariant(listView->CallingAET()); };
            set = [listView](const QVariant& v) { listView->SetCallingAET(v.toString()); };
        } else if (name == QLatin1String("CBStorageDestinations_ItemIndex")) {
            get = [page] { return QVariant(page->CBStorageDestinations->currentIndex()); };
            set = [page](const QVariant& v) {
                page->CBStorageDestinations->setCurrentIndex(v.toInt());
            };
        } else if (name == QLatin1String("CBStorageDestinations_Text")) {
            get = [this] { return QVariant(rememberedStorage_); };
            set = [this](const QVariant& v) { rememberedStorage_ = v.toString(); };
        } else {
            continue;
        }
        AddStoredSetting(storage, key, std::move(get), std::move(set));
    }
}
