/*
 * Shows a TDestinationTable in a QTableView. The model maps view row r to table row r+1 and uses
 * table row 0 as the horizontal header, so the view holds RowCount()-1 rows. TStringGrid owns the
 * model and keeps its own current row in table numbering. syncing_ is set around model changes and
 * around ShowCurrentRow, so the selection changes they cause raise no Click, while operator moves
 * and SetRow do. An optional draw hook lets the owner paint cell text after the delegate has drawn
 * background, selection and focus.
 */
#include "app/DestinationGrid.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>

class TDestinationGridModel : public QAbstractTableModel {
  public:
    TDestinationTable table;

    int rowCount(const QModelIndex& parent = {}) const override {
        // Table row 0 is the header, so a table of 4 rows gives 3 view rows.
        return parent.isValid() ? 0 : table.RowCount() - 1;
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : kDestinationColumns;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
            return {};
        // Display and tooltip show the same cell text; view row 0 reads table row 1.
        return table.Cell(index.column(), index.row() + 1);
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        return table.Cell(section, 0);
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // Cells can be selected but never edited in place; changes come through SetCell.
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

    void Reset(const std::function<void()>& change) {
        beginResetModel();
        change();
        endResetModel();
    }
    // The new row's table number is the old RowCount and its view number one less, e.g. a table of
    // 3 rows inserts view row 2 and returns 3.
    int Append() {
        const int row = table.RowCount();
        beginInsertRows({}, row - 1, row - 1);
        table.AddDestination();
        endInsertRows();
        return row;
    }
    // When CanRemove refuses, no model signal goes out and false is returned; otherwise table row
    // `row` leaves as view row row-1.
    bool Remove(int row) {
        if (!table.CanRemove(row))
            return false;
        beginRemoveRows({}, row - 1, row - 1);
        table.RemoveDestination(row);
        endRemoveRows();
        return true;
    }
    // Unchanged text emits nothing. Row 0 refreshes the header section, and other rows within the
    // table refresh their one view cell.
    void SetCell(int col, int row, const QString& text) {
        if (table.Cell(col, row) == text)
            return;
        table.SetCell(col, row, text);
        if (row == 0)
            emit headerDataChanged(Qt::Horizontal, col, col);
        else if (row < table.RowCount())
            emit dataChanged(index(row - 1, col), index(row - 1, col));
    }
};

namespace {

// The grid draws the cell (background, selection, focus) without its text;
// the owner's hook draws the text.
class CellDelegate : public QStyledItemDelegate {
  public:
    explicit CellDelegate(TStringGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        if (!grid_->DrawCellHook()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // A copy of the option receives the index's text through initStyleOption and then loses
        // it, so drawControl paints everything but the text.
        QStyleOptionViewItem bare = option;
        initStyleOption(&bare, index);
        const QString text = bare.text;
        bare.text.clear();
        const QWidget* widget = option.widget;
        // Without a widget there is no style to draw with, and only the hook's text is painted.
        QStyle* style = widget ? widget->style() : nullptr;
        if (style)
            style->drawControl(QStyle::CE_ItemViewItem, &bare, painter, widget);
        // The hook gets the unmodified option and the table row number, view row + 1.
        grid_->DrawCellHook()(painter, option, index.column(), index.row() + 1, text);
    }

  private:
    TStringGrid* grid_;
};

} // namespace

TStringGrid::TStringGrid(QWidget* parent)
    : QTableView(parent), model_(std::make_unique<TDestinationGridModel>()) {
    setModel(model_.get());
    setItemDelegate(new CellDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setWordWrap(false);
    verticalHeader()->hide();
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(true);
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) {
                // Moves caused by the grid itself (syncing_) and moves to the row already held are
                // ignored; others store the row in table numbering and raise Click.
                if (syncing_ || !current.isValid())
                    return;
                const int row = current.row() + 1;
                if (row == row_)
                    return;
                row_ = row;
                emit Click();
            });
    // A click on the current row shows it again, as any click does.
    connect(this, &QTableView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid() && index.row() + 1 == row_)
            emit Click();
    });
    ShowCurrentRow();
}

TStringGrid::~TStringGrid() {
    // The view lets go of the model before the model goes.
    setModel(nullptr);
}

int TStringGrid::RowCount() const {
    return model_->table.RowCount();
}

void TStringGrid::SetRowCount(int count) {
    if (count == RowCount())
        return;
    syncing_ = true;
    // The model reset drops the view's selection; syncing_ keeps that from raising Click, and
    // ClampRow with ShowCurrentRow then select again.
    model_->Reset([&] { model_->table.SetRowCount(count); });
    syncing_ = false;
    row_ = ClampRow(row_);
    ShowCurrentRow();
}

QString TStringGrid::Cells(int col, int row) const {
    return model_->table.Cell(col, row);
}

void TStringGrid::SetCell(int col, int row, const QString& text) {
    model_->SetCell(col, row, text);
}

const TDestinationTable& TStringGrid::Table() const {
    return model_->table;
}

void TStringGrid::SetTable(const TDestinationTable& table) {
    syncing_ = true;
    model_->Reset([&] { model_->table = table; });
    syncing_ = false;
    row_ = ClampRow(row_);
    ShowCurrentRow();
}

int TStringGrid::AddDestination() {
    syncing_ = true;
    // No clamp or reselect follows: the current row keeps its number and the appended row is not
    // made current.
    const int row = model_->Append();
    syncing_ = false;
    return row;
}

bool TStringGrid::RemoveDestination(int row) {
    syncing_ = true;
    const bool removed = model_->Remove(row);
    syncing_ = false;
    if (!removed)
        return false;
    // E.g. rows 1 to 3 with row 3 current: removing row 3 leaves rows 1 and 2, and ClampRow moves
    // the current row to 2.
    row_ = ClampRow(row_);
    ShowCurrentRow();
    return true;
}

void TStringGrid::SetRow(int row) {
    row_ = ClampRow(row);
    ShowCurrentRow();
    // Click is raised even when the row is unchanged, unlike a selection move onto the row already
    // held.
    emit Click();
}

void TStringGrid::SetDrawCell(DrawCell draw) {
    drawCell_ = std::move(draw);
    Repaint();
}

void TStringGrid::Repaint() {
    // Updating the viewport redraws the cells only; the header row is left as it is.
    viewport()->update();
}

// With only the header, or no rows, the current row is 0; otherwise it is held within 1 to
// RowCount()-1, e.g. 7 in a table of 5 rows becomes 4.
int TStringGrid::ClampRow(int row) const {
    if (RowCount() <= 1)
        return 0;
    return std::clamp(row, 1, RowCount() - 1);
}

// The selection set here is marked syncing_, so the currentRowChanged handler raises no Click; a
// row_ of 0 clears the current index instead.
void TStringGrid::ShowCurrentRow() {
    syncing_ = true;
    if (row_ >= 1) {
        const QModelIndex index = model_->index(row_ - 1, 0);
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                     QItemSelectionModel::Rows);
        scrollTo(index);
    } else {
        selectionModel()->clearCurrentIndex();
    }
    syncing_ = false;
}
