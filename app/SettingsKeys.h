#pragma once
// What each window keeps in the settings file: its section and its stored
// properties in the order they are written and read. The windows bind these
// lists to their controls; the keys must not change, as files in the field
// hold them.
#include "app/DestinationTable.h"
#include "platform/FormStorage.h"

#include <QString>
#include <QStringList>

#include <climits>
#include <span>

// One stored property of a window.
struct TSettingKey {
    const char* component;
    const char* property;
    platform::StoredType type;
    // The control's value before anything is read, as the file writes it
    // ("" for no text or no entries).
    const char* formDefault;
    // Integers read from the file are brought within these bounds.
    int min = INT_MIN;
    int max = INT_MAX;

    QString Key() const; // Component_Property
};

// ---- The settings dialog ------------------------------------------------------

inline constexpr const char* kDicomOptionsSection = "DicomOptions";

// The 39 stored properties of the settings dialog, in order.
std::span<const TSettingKey> DicomOptionsKeys();

// The destination grid: five text columns, one fixed header row, no fixed
// column. A row count read from the file is kept within [2, 500], the fixed
// rows at 1 and the fixed columns at 0.
inline constexpr int kGridColumns = kDestinationColumns;
inline constexpr int kGridFixedRows = 1;
inline constexpr int kGridFixedCols = 0;
inline constexpr int kGridMinRows = 2;
inline constexpr int kGridMaxRows = 500;
inline constexpr int kGridDefaultRows = kInitialDestinationRows;

// The key of one grid cell: "Cell_" + row + "_" + column, in decimal.
QString CellKey(int row, int column);

// ---- The main window ----------------------------------------------------------

inline constexpr const char* kSavedQueriesSection = "SavedQueries";

// The 11 stored properties of the main window, in order. Its size keys come
// from the form storage's placement (TFormStorage::SetPlacementWindow).
std::span<const TSettingKey> SavedQueriesKeys();

// The names under which the information model is written, index = value.
QStringList InformationModelNames();

// ---- The file -----------------------------------------------------------------

// The program's settings file: ProgramName + ".ini" in the executable's
// folder, or in the user's configuration folder when that folder cannot be
// written (platform::SettingsFile::Locate).
QString SettingsFilePath();
// Tests put the executable's folder elsewhere; an empty folder restores it.
void SetSettingsApplicationFolder(const QString& folder);

// Adds one stored property of a list to the storage, with its type, bounds
// and enumeration names, bound to the given accessors (QVariant as in
// platform::StoredProperty).
void AddStoredSetting(platform::TFormStorage& storage, const TSettingKey& key,
                      std::function<QVariant()> get, std::function<void(const QVariant&)> set);
