#include "query/OrvanePatientSelectorListView.h"

#include <algorithm>

#include "dicom/DicomCharacterSets.h"
#include "dicom/VisibleText.h"
#include "platform/Log.h"

#include <QColor>
#include <QEvent>
#include <QFontDatabase>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeWidget>

namespace {

// The size of an item whose text wraps within `width` pixels of `view`: the
// plain one-line size, as tall as the wrapped text needs.
QSize WrappedSize(const QStyleOptionViewItem& opt, QSize plain, const QWidget* view, int width) {
    // The style's own margins around the text, on both sides.
    const int margin =
        2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, &opt, view) + 1);
    const int textWidth = std::max(40, width - margin - 4);
    const QRect text = opt.fontMetrics.boundingRect(
        QRect(0, 0, textWidth, 1 << 20), Qt::AlignLeft | Qt::TextWordWrap | Qt::TextWrapAnywhere,
        opt.text);
    return {plain.width(),
            std::max(plain.height(), text.height() + plain.height() - opt.fontMetrics.height())};
}

// The lines of a failed search take the height their wrapped text needs in
// the column's width; rows keep the ordinary one line.
class TErrorLineDelegate : public QStyledItemDelegate {
  public:
    TErrorLineDelegate(TOrvanePatientSelectorListView* view, const TPatientSelectorModel* model)
        : QStyledItemDelegate(view), fView(view), fModel(model) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QSize plain = QStyledItemDelegate::sizeHint(option, index);
        if (fModel->ColumnMode() != TPatientSelectorModel::COLUMNS_ERROR)
            return plain;
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        return WrappedSize(opt, plain, fView, fView->columnWidth(index.column()));
    }

  private:
    TOrvanePatientSelectorListView* fView;
    const TPatientSelectorModel* fModel;
};

// Marks the study list's note line.
constexpr int kNoteRole = Qt::UserRole + 1;

// The study list's note ("The list is incomplete: ...") is its first line,
// seen without scrolling however many studies follow; it spans the whole row
// and wraps within the list's width, so that its reason is read in full.
class TStudyNoteDelegate : public QStyledItemDelegate {
  public:
    explicit TStudyNoteDelegate(QTreeWidget* list) : QStyledItemDelegate(list), fList(list) {
        list->viewport()->installEventFilter(this);
    }

    // Another width needs other heights for a wrapped note.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && watched == fList->viewport() && HasNote())
            fList->doItemsLayout();
        return QStyledItemDelegate::eventFilter(watched, event);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QSize plain = QStyledItemDelegate::sizeHint(option, index);
        if (!index.data(kNoteRole).toBool())
            return plain;
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        return WrappedSize(opt, plain, fList, fList->viewport()->width());
    }

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.data(kNoteRole).toBool()) {
            option->features |= QStyleOptionViewItem::WrapText;
            option->textElideMode = Qt::ElideNone;
        }
    }

  private:
    bool HasNote() const {
        return fList->topLevelItemCount() > 0 &&
               fList->topLevelItem(0)->data(0, kNoteRole).toBool();
    }

    QTreeWidget* fList;
};

} // namespace

TOrvanePatientSelectorListView::TOrvanePatientSelectorListView(QWidget* parent)
    : QTreeView(parent), fModel(new TPatientSelectorModel(this)) {
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true); // keeps large result sets cheap to lay out
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    header()->setStretchLastSection(false);
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(false);
    setModel(fModel);
    setItemDelegate(new TErrorLineDelegate(this, fModel));

    connect(fModel, &TPatientSelectorModel::ColumnsRebuilt, this,
            &TOrvanePatientSelectorListView::ApplyColumnWidths);
    connect(fModel, &TPatientSelectorModel::StudiesListed, this,
            &TOrvanePatientSelectorListView::FillStudyList);
    connect(fModel, &TPatientSelectorModel::StudyNoteChanged, this,
            &TOrvanePatientSelectorListView::ShowStudyNote);
    connect(fModel, &TPatientSelectorModel::OnPatientSelected, this,
            &TOrvanePatientSelectorListView::OnPatientSelected);
    connect(fModel, &TPatientSelectorModel::OnStudySelected, this,
            &TOrvanePatientSelectorListView::OnStudySelected);
    connect(fModel, &TPatientSelectorModel::OnSeriesSelected, this,
            &TOrvanePatientSelectorListView::OnSeriesSelected);
    connect(fModel, &TPatientSelectorModel::OnSearchCompleted, this,
            &TOrvanePatientSelectorListView::OnSearchCompleted);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TOrvanePatientSelectorListView::SelectionChanged);
    connect(header(), &QHeaderView::sectionClicked, fModel, &TPatientSelectorModel::ColumnClicked);
    // The line of an incomplete list takes the whole width, so its reason
    // is not cut off at the name column.
    connect(fModel, &QAbstractItemModel::modelReset, this, [this] {
        if (fModel->HasIncompleteLine())
            setFirstColumnSpanned(fModel->DisplayedCount(), QModelIndex(), true);
    });
    ApplyColumnWidths();
}

TOrvanePatientSelectorListView::~TOrvanePatientSelectorListView() {
    // Stop the queries and release the rows while the view can still let go
    // of the model cleanly.
    setModel(nullptr);
    delete fModel;
}

void TOrvanePatientSelectorListView::SetStudiesListView(QTreeWidget* list) {
    if (fStudiesListView)
        disconnect(fStudiesListView, nullptr, this, nullptr);
    fStudiesListView = list;
    fModel->SetStudyListAttached(list != nullptr);
    if (list) {
        list->setUniformRowHeights(false);
        list->setItemDelegate(new TStudyNoteDelegate(list));
    }
    if (list)
        connect(list, &QObject::destroyed, this, [this] { fModel->SetStudyListAttached(false); });
}

void TOrvanePatientSelectorListView::Reset() {
    if (selectionModel())
        selectionModel()->clearSelection();
    fModel->Reset();
}

void TOrvanePatientSelectorListView::Clear() {
    fModel->ClearDisplay();
}

void TOrvanePatientSelectorListView::AutoSetFont() {
    QMetaObject::invokeMethod(this, "WMAutoSetFont", Qt::QueuedConnection);
}

void TOrvanePatientSelectorListView::WMAutoSetFont() {
    LOG_METHOD();
    const QStringList families = QFontDatabase::families();
    QString family = QStringLiteral("Arial");
    bool unicode = false;
    for (const QString& candidate :
         {QStringLiteral("Arial Unicode MS"), QStringLiteral("Lucida Sans Unicode")}) {
        if (families.contains(candidate, Qt::CaseInsensitive)) {
            family = candidate;
            unicode = true;
            break;
        }
    }
    fModel->SetUnicode(unicode);
    QFont f = font();
    f.setFamily(family);
    f.setBold(false);
    f.setItalic(false);
    f.setUnderline(false);
    f.setStrikeOut(false);
    setFont(f);
}

void TOrvanePatientSelectorListView::resizeEvent(QResizeEvent* event) {
    QTreeView::resizeEvent(event);
    // Wrapped lines need other heights in another width.
    if (fModel->ColumnMode() == TPatientSelectorModel::COLUMNS_ERROR)
        scheduleDelayedItemsLayout();
}

void TOrvanePatientSelectorListView::ApplyColumnWidths() {
    // The lines of a failed search fill the list's width and wrap, so that
    // none is cut off; rows keep their own widths and one line each.
    const bool error = fModel->ColumnMode() == TPatientSelectorModel::COLUMNS_ERROR;
    setWordWrap(error);
    setUniformRowHeights(!error);
    setTextElideMode(error ? Qt::ElideNone : Qt::ElideRight);
    for (int column = 0; column < fModel->columnCount(); ++column) {
        header()->setSectionResizeMode(column, error && column == 0 ? QHeaderView::Stretch
                                                                    : QHeaderView::Interactive);
        if (!error)
            setColumnWidth(column, fModel->ColumnWidth(column));
    }
    // Row heights follow the new wrapping.
    scheduleDelayedItemsLayout();
}

bool TOrvanePatientSelectorListView::IsStudyItem(const QTreeWidgetItem* item) {
    return item && !item->data(0, kNoteRole).toBool();
}

int TOrvanePatientSelectorListView::StudyItemCount(const QTreeWidget* list) {
    int count = 0;
    for (int i = 0; list && i < list->topLevelItemCount(); ++i)
        count += IsStudyItem(list->topLevelItem(i)) ? 1 : 0;
    return count;
}

int TOrvanePatientSelectorListView::StudyIndexOf(const QTreeWidget* list,
                                                 const QTreeWidgetItem* item) {
    if (!list || !IsStudyItem(item))
        return -1;
    const int line = list->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item));
    if (line < 0)
        return -1;
    int index = 0;
    for (int i = 0; i < line; ++i)
        index += IsStudyItem(list->topLevelItem(i)) ? 1 : 0;
    return index;
}

void TOrvanePatientSelectorListView::ShowStudyNote() {
    if (!fStudiesListView)
        return;
    // Only the note changes: the study lines and their selection stay.
    for (int i = fStudiesListView->topLevelItemCount() - 1; i >= 0; --i)
        if (!IsStudyItem(fStudiesListView->topLevelItem(i)))
            delete fStudiesListView->takeTopLevelItem(i);
    const QString note = fModel->StudyListNote();
    if (note.isEmpty())
        return;
    auto* item = new QTreeWidgetItem(QStringList{note});
    item->setData(0, kNoteRole, true);
    item->setToolTip(0, note);
    item->setForeground(0, QColor(Qt::darkRed));
    // Text only: it cannot be selected as a study.
    item->setFlags(Qt::ItemIsEnabled);
    fStudiesListView->insertTopLevelItem(0, item);
    // Only an item in its tree can span the row.
    item->setFirstColumnSpanned(true);
}

void TOrvanePatientSelectorListView::FillStudyList() {
    if (!fStudiesListView)
        return;
    fStudiesListView->clear();
    // The studies are read in the patient's character set: the study
    // responses carry the same archive's texts.
    const TListViewData* row = fModel->RowAt(fModel->SelectedItem());
    const std::string characterSet = row ? row->fPatientData.CharacterSet_0008_0005 : std::string();
    // What would not show, or would pass for other letters, made visible
    // as in the patient list.
    const auto text = [&characterSet](const std::string& value) {
        return VisibleText(DecodeDicomText(value, characterSet));
    };
    QList<QTreeWidgetItem*> items;
    for (const TStudyNodeData& node : fModel->ListedStudies()) {
        const TStudyData& s = node.Study;
        items.append(new QTreeWidgetItem(
            QStringList{ShownIdentity(DecodeDicomText(s.ID_0020_0010, characterSet)),
                        text(s.Description_0008_1030), text(s.Date_0008_0020),
                        text(s.AccessionNumber_0008_0050)}));
    }
    fStudiesListView->addTopLevelItems(items);
    ShowStudyNote();
}

void TOrvanePatientSelectorListView::SelectionChanged(const QItemSelection& selected,
                                                      const QItemSelection&) {
    const QModelIndexList indexes = selected.indexes();
    if (!indexes.isEmpty())
        fModel->SelectItem(indexes.first().row());
}
