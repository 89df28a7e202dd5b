#pragma once
// The destination list of the settings dialog without its window: the cells
// of the grid (row 0 is the header row), the rules that the dialog, the main
// window and the store job share (finding a row by description, which rows
// are storage destinations), the default rows, and the removal of a row.
#include <QString>
#include <QStringList>

#include <array>
#include <set>
#include <vector>

// Columns of a destination row.
enum TDestinationColumn : int {
    kColDescription = 0,
    kColHost = 1,
    kColPort = 2,
    kColAET = 3,
    kColType = 4,
};
inline constexpr int kDestinationColumns = 5;
// Rows the grid starts with: the header and two destinations.
inline constexpr int kInitialDestinationRows = 3;
// "-" removes a row only from a grid of at least this many rows, so the
// header and two destinations always stay.
inline constexpr int kMinRowsForRemove = 4;

// Type texts of column 4, in the order of the dialog's type choice.
inline const QString kTypeMWL = QStringLiteral("Query - MWL");
inline const QString kTypeStudyRoot = QStringLiteral("Query - StudyRoot");
inline const QString kTypePatientRoot = QStringLiteral("Query - PatientRoot");
inline const QString kTypeStorage = QStringLiteral("Storage");

// The type text written for a choice (0 to 3); empty for any other.
QString TypeTextOfItem(int item);
// The choice that shows a type text: 0 to 2 for the three query types, 3 for
// any other text (so an unknown text is shown, and then written, as storage).
int ItemOfTypeText(const QString& typeText);

class TDestinationTable {
  public:
    using Row = std::array<QString, kDestinationColumns>;

    TDestinationTable(); // kInitialDestinationRows empty rows

    int RowCount() const { return static_cast<int>(rows_.size()); }
    // Grows with empty rows or drops the last ones; never below one row (the
    // header).
    void SetRowCount(int count);

    // Empty text for a cell outside the grid.
    QString Cell(int col, int row) const;
    // Ignored outside the grid.
    void SetCell(int col, int row, const QString& text);
    const Row& RowAt(int row) const { return rows_.at(static_cast<size_t>(row)); }

    // The first row, counting from row 0 (the header takes part), whose
    // description equals `description` without regard to letter case; -1
    // when there is none.
    int FindRow(const QString& description) const;

    // A row whose type text is exactly "Storage" is a storage destination;
    // any other text, an empty one included, makes a query destination.
    bool IsStorage(int row) const;

    // Descriptions of the query and of the storage destinations, in grid
    // order.
    QStringList QueryDescriptions() const;
    QStringList StorageDescriptions() const;

    // The default rows set only these cells; the row count stays.
    void ApplyCreationDefaults();
    void ApplyLoadingDefaults();

    // Appends the row "+" makes; returns its number.
    int AddDestination();

    // Removes `row` as "-" does: nothing for the header row, for a row outside
    // the grid, or when fewer than kMinRowsForRemove rows are left. True when
    // a row went.
    bool CanRemove(int row) const;
    bool RemoveDestination(int row);

  private:
    void SetRow(int row, const Row& values);
    std::vector<Row> rows_;
};

// Marks that belong to rows: after `removedRow` is deleted its mark goes and
// the marks below it move up with their rows.
void MoveMarksAfterRemoval(std::set<int>& marks, int removedRow);
