#pragma once
// The destination grid of the settings dialog: a view of a TDestinationTable
// whose row 0 is shown as the fixed header row. Rows keep the table's
// numbering (the first destination is row 1), so callers use the same
// numbers as the settings file and the messages of the dialog.
#include "app/DestinationTable.h"

#include <QTableView>

#include <functional>
#include <memory>

class QPainter;
class QStyleOptionViewItem;
class TDestinationGridModel;

class TStringGrid : public QTableView {
    Q_OBJECT
  public:
    explicit TStringGrid(QWidget* parent = nullptr);
    ~TStringGrid() override;

    int RowCount() const;
    // The current row follows when it falls outside.
    void SetRowCount(int count);
    QString Cells(int col, int row) const;
    void SetCell(int col, int row, const QString& text);
    const TDestinationTable& Table() const;
    // Replaces every row; the current row follows when it falls outside.
    void SetTable(const TDestinationTable& table);
    // Appends the row of "+" (not made current); returns its number.
    int AddDestination();
    // Removes a row as "-" does; the current row stays at its number, or
    // moves to the new last row. Raises no Click.
    bool RemoveDestination(int row);

    // The current row: 1 to RowCount()-1, or 0 when the grid holds only the
    // header.
    int Row() const { return row_; }
    // Makes `row` current (clamped) and raises Click, as a click on it does.
    void SetRow(int row);

    // Draws the text of a destination cell after the grid has drawn the cell
    // without it; `row` counts from the header row.
    using DrawCell = std::function<void(QPainter* painter, const QStyleOptionViewItem& option,
                                        int col, int row, const QString& text)>;
    void SetDrawCell(DrawCell draw);
    const DrawCell& DrawCellHook() const { return drawCell_; }

    // Repaints every cell, for marks that changed outside the table.
    void Repaint();

  signals:
    // The current row changed, by the operator or by SetRow.
    void Click();

  private:
    int ClampRow(int row) const;
    void ShowCurrentRow();

    std::unique_ptr<TDestinationGridModel> model_;
    DrawCell drawCell_;
    int row_ = 1;
    bool syncing_ = false;
};
