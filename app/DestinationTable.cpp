/*
 * Holds the destination grid as a vector of fixed five-column rows, with row 0 kept for the
 * header, and maps the dialog's type choice to and from the column-4 text. Cell access checks its
 * bounds, so callers may pass any coordinates. The description lists skip row 0 and split the
 * remaining rows with IsStorage. The default routines overwrite rows 0 to 2 through SetRow, which
 * ignores rows outside the grid, so they fill only the rows that already exist. Adding and
 * removing keep the header and at least two destinations, and MoveMarksAfterRemoval keeps
 * row-numbered marks in step with a removal.
 */
#include "app/DestinationTable.h"

#include <algorithm>

namespace {

const QString kNewDestination = QStringLiteral("new destination");
const QString kDefaultHost = QStringLiteral("127.0.0.1");
const QString kDefaultPort = QStringLiteral("1121");
const QString kDefaultAET = QStringLiteral("PACS");

const TDestinationTable::Row kHeaderRow = {QStringLiteral("Description"), QStringLiteral("Host"),
                                           QStringLiteral("Port"), QStringLiteral("AET"),
                                           QStringLiteral("Type")};

} // namespace

// Item 2 gives kTypePatientRoot; 4 or -1 falls to the default and gives an empty text.
QString TypeTextOfItem(int item) {
    switch (item) {
    case 0:
        return kTypeMWL;
    case 1:
        return kTypeStudyRoot;
    case 2:
        return kTypePatientRoot;
    case 3:
        return kTypeStorage;
    default:
        return {};
    }
}

// The comparisons are exact and case-sensitive, so "query - mwl" does not match and gives 3.
int ItemOfTypeText(const QString& typeText) {
    if (typeText == kTypeMWL)
        return 0;
    if (typeText == kTypeStudyRoot)
        return 1;
    if (typeText == kTypePatientRoot)
        return 2;
    return 3;
}

// Each of the three rows is a Row of five empty QStrings.
TDestinationTable::TDestinationTable() : rows_(kInitialDestinationRows) {}

void TDestinationTable::SetRowCount(int count) {
    // std::max turns 0 or a negative count into 1, so the header row always survives; growing
    // appends empty rows.
    rows_.resize(static_cast<size_t>(std::max(count, 1)));
}

QString TDestinationTable::Cell(int col, int row) const {
    // Negative values are rejected before the size_t casts, so a negative index never becomes a
    // huge one.
    if (col < 0 || col >= kDestinationColumns || row < 0 || row >= RowCount())
        return {};
    return rows_[static_cast<size_t>(row)][static_cast<size_t>(col)];
}

void TDestinationTable::SetCell(int col, int row, const QString& text) {
    if (col < 0 || col >= kDestinationColumns || row < 0 || row >= RowCount())
        return;
    rows_[static_cast<size_t>(row)][static_cast<size_t>(col)] = text;
}

void TDestinationTable::SetRow(int row, const Row& values) {
    // A row outside the grid is silently ignored, so on a grid of one row the default routines set
    // only the header.
    if (row >= 0 && row < RowCount())
        rows_[static_cast<size_t>(row)] = values;
}

int TDestinationTable::FindRow(const QString& description) const {
    // Counting from 0 means a search for "description" finds the header and returns 0.
    for (int r = 0; r < RowCount(); ++r)
        if (rows_[static_cast<size_t>(r)][kColDescription].compare(description,
                                                                   Qt::CaseInsensitive) == 0)
            return r;
    return -1;
}

bool TDestinationTable::IsStorage(int row) const {
    return Cell(kColType, row) == kTypeStorage;
}

QStringList TDestinationTable::QueryDescriptions() const {
    QStringList list;
    // r starts at 1, so the header's "Type" cell never decides a list entry.
    for (int r = 1; r < RowCount(); ++r)
        if (!IsStorage(r))
            list << Cell(kColDescription, r);
    return list;
}

QStringList TDestinationTable::StorageDescriptions() const {
    QStringList list;
    for (int r = 1; r < RowCount(); ++r)
        if (IsStorage(r))
            list << Cell(kColDescription, r);
    return list;
}

void TDestinationTable::ApplyCreationDefaults() {
    // The creation and loading defaults differ only in descriptions: "query" and "storage" here,
    // kNewDestination for both in ApplyLoadingDefaults.
    SetRow(0, kHeaderRow);
    SetRow(1, {QStringLiteral("query"), kDefaultHost, kDefaultPort, kDefaultAET, kTypeMWL});
    SetRow(2, {QStringLiteral("storage"), kDefaultHost, kDefaultPort, kDefaultAET, kTypeStorage});
}

void TDestinationTable::ApplyLoadingDefaults() {
    SetRow(0, kHeaderRow);
    SetRow(1, {kNewDestination, kDefaultHost, kDefaultPort, kDefaultAET, kTypeMWL});
    SetRow(2, {kNewDestination, kDefaultHost, kDefaultPort, kDefaultAET, kTypeStorage});
}

int TDestinationTable::AddDestination() {
    // A new row is an MWL query destination with the default host, port and AET; as the last row,
    // its number is RowCount() - 1.
    rows_.push_back({kNewDestination, kDefaultHost, kDefaultPort, kDefaultAET, kTypeMWL});
    return RowCount() - 1;
}

bool TDestinationTable::CanRemove(int row) const {
    // With kMinRowsForRemove at 4, a grid of 3 rows refuses every removal, and a grid of 4 lets
    // rows 1 to 3 go, leaving 3.
    return row >= 1 && row < RowCount() && RowCount() >= kMinRowsForRemove;
}

bool TDestinationTable::RemoveDestination(int row) {
    if (!CanRemove(row))
        return false;
    // Later rows move up by one, so anything keyed on row numbers must be moved too, as
    // MoveMarksAfterRemoval does.
    rows_.erase(rows_.begin() + row);
    return true;
}

void MoveMarksAfterRemoval(std::set<int>& marks, int removedRow) {
    // A new set is built rather than the old one changed while it is iterated. With marks {1, 3,
    // 5} and row 3 removed, the result is {1, 4}.
    std::set<int> moved;
    for (int r : marks) {
        if (r < removedRow)
            moved.insert(r);
        else if (r > removedRow)
            moved.insert(r - 1);
    }
    marks.swap(moved);
}
