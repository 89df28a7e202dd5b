/*
 * Holds the fixed tables of stored properties for the settings dialog and the main window, and the
 * helpers that turn a table entry into a property of the form storage. Each TSettingKey names a
 * component and property, its stored type, the default the file writes and optional integer
 * bounds. DicomOptionsKeys and SavedQueriesKeys hand the tables out as spans in their fixed order.
 * AddStoredSetting copies one entry into a platform::StoredProperty bound to the caller's getter
 * and setter. SettingsFilePath resolves the file through platform::SettingsFile::Locate, using the
 * folder given to SetSettingsApplicationFolder when one is set and the application folder
 * otherwise.
 */
#include "app/SettingsKeys.h"

#include "dicom/DicomTypes.h"
#include "dicom/SupportFunctions.h"
#include "platform/SettingsFile.h"

#include <array>

namespace {

using platform::StoredType;

constexpr StoredType kText = StoredType::Text;
constexpr StoredType kBool = StoredType::Boolean;
constexpr StoredType kInt = StoredType::Integer;
constexpr StoredType kList = StoredType::StringList;

// The count in the type must match the rows: more rows fail to compile, and fewer leave trailing
// entries with null names. The grid rows pin FixedRows and FixedCols by giving min and max one
// value. RowCount is kept within [2, 500], so a stored 0 reads as 2 and 900 reads as 500.
const std::array<TSettingKey, 39> kDicomOptionsKeys{{
    {"LEStorageHost", "Text", kText, ""},
    {"LEStoragePort", "Text", kText, ""},
    {"LEStorageAET", "Text", kText, ""},
    {"StringGrid1", "FixedRows", kInt, "1", kGridFixedRows, kGridFixedRows},
    {"StringGrid1", "FixedCols", kInt, "0", kGridFixedCols, kGridFixedCols},
    {"StringGrid1", "RowCount", kInt, "3", kGridMinRows, kGridMaxRows},
    {"DOCBAddNewPatients", "Checked", kBool, "FALSE"},
    {"DOCBAllCaps", "Checked", kBool, "FALSE"},
    {"DOCBAppenStar", "Checked", kBool, "FALSE"},
    {"DOCBImportSourceDoc", "Checked", kBool, "FALSE"},
    {"DOCBSaveQueries", "Checked", kBool, "FALSE"},
    {"DOCBStoreText", "Checked", kBool, "FALSE"},
    {"DOCBUseStudyDate", "Checked", kBool, "FALSE"},
    {"DOCBUseSPSStartDate", "Checked", kBool, "FALSE"},
    {"DOCBUseCurrentData", "Checked", kBool, "TRUE"},
    {"LECallingAET", "Text", kText, ""},
    {"LEStationName", "Text", kText, ""},
    {"LEPort", "Text", kText, ""},
    {"LEInstitutionName", "Text", kText, ""},
    {"LEPollInterval", "Text", kText, "60"},
    {"LEHostname", "Text", kText, ""},
    {"LETimeout", "Text", kText, "5"},
    {"StorageTypeRB", "ItemIndex", kInt, "0"},
    {"LBDefaultSeriesDescription", "Items", kList, ""},
    {"LBDefaultStudyDescription", "Items", kList, ""},
    {"cbAutoBorderDetection", "Checked", kBool, "FALSE"},
    {"cbAutoBright", "Checked", kBool, "FALSE"},
    {"cbAutoDeskew", "Checked", kBool, "FALSE"},
    {"cbAutoFeed", "Checked", kBool, "FALSE"},
    {"cbAutoRotate", "Checked", kBool, "FALSE"},
    {"cbDuplex", "Checked", kBool, "FALSE"},
    {"cbFeederEnabled", "Checked", kBool, "FALSE"},
    {"OSourceName", "Text", kText, "OS Source"},
    {"RGSettingsSource", "ItemIndex", kInt, "1"},
    {"DocumentColor", "ItemIndex", kInt, "2"},
    {"DocumentType", "ItemIndex", kInt, "1"},
    {"DOCBInstitutionName", "Checked", kBool, "TRUE"},
    {"DOCBStationName", "Checked", kBool, "TRUE"},
    {"DOCBUseMWLModality", "Checked", kBool, "FALSE"},
}};

// The selectors' indexes are -1 when nothing is chosen.
const std::array<TSettingKey, 11> kSavedQueriesKeys{{
    {"ComboBox1", "Items", kList, ""},
    {"ComboBox1", "ItemIndex", kInt, "-1", -1},
    {"CBQueryDestinations", "ItemIndex", kInt, "-1", -1},
    {"CBQueryDestinations", "Text", kText, ""},
    {"OrvanePatientSelectorListView1", "InformationModel", StoredType::Enumeration,
     "INFORMATION_MODEL_PATIENT_ROOT"},
    {"OrvanePatientSelectorListView1", "PacsAET", StoredType::WideText, ""},
    {"OrvanePatientSelectorListView1", "PacsHostName", StoredType::WideText, ""},
    {"OrvanePatientSelectorListView1", "PacsPort", kInt, "0", 0, 65535},
    {"OrvanePatientSelectorListView1", "CallingAET", kText, ""},
    {"CBStorageDestinations", "ItemIndex", kInt, "-1", -1},
    {"CBStorageDestinations", "Text", kText, ""},
}};

// Held as a function-local static, so it is built on first use. It stays empty until a folder is
// set, and empty means the application folder.
QString& ApplicationFolderOverride() {
    static QString folder;
    return folder;
}

} // namespace

// For example, {"LEPort", "Text"} gives "LEPort_Text".
QString TSettingKey::Key() const {
    return QString::fromLatin1(component) + QLatin1Char('_') + QString::fromLatin1(property);
}

std::span<const TSettingKey> DicomOptionsKeys() {
    return kDicomOptionsKeys;
}

std::span<const TSettingKey> SavedQueriesKeys() {
    return kSavedQueriesKeys;
}

// For example, CellKey(2, 4) gives "Cell_2_4".
QString CellKey(int row, int column) {
    return QStringLiteral("Cell_%1_%2").arg(row).arg(column);
}

QStringList InformationModelNames() {
    QStringList names;
    // The loop's order fixes each name's index: patient root at 0, study root at 1 and worklist at
    // 2.
    for (INFORMATION_MODEL m : {INFORMATION_MODEL_PATIENT_ROOT, INFORMATION_MODEL_STUDY_ROOT,
                                INFORMATION_MODEL_MODALITY_WORKLIST}) {
        const std::string_view name = InformationModelName(m);
        // The explicit size is needed because a string_view's data need not end in a terminating
        // null.
        names.append(QString::fromLatin1(name.data(), qsizetype(name.size())));
    }
    return names;
}

QString SettingsFilePath() {
    const QString& folder = ApplicationFolderOverride();
    // An empty override falls back to GetApplicationFolder().
    return platform::SettingsFile::Locate(ProgramName,
                                          folder.isEmpty() ? GetApplicationFolder() : folder);
}

void SetSettingsApplicationFolder(const QString& folder) {
    ApplicationFolderOverride() = folder;
}

// The bounds are copied for every type, not only integers. Any Enumeration key is given the
// information model names, whatever its component.
void AddStoredSetting(platform::TFormStorage& storage, const TSettingKey& key,
                      std::function<QVariant()> get, std::function<void(const QVariant&)> set) {
    platform::StoredProperty p;
    p.component = QString::fromLatin1(key.component);
    p.property = QString::fromLatin1(key.property);
    p.type = key.type;
    p.get = std::move(get);
    p.set = std::move(set);
    p.min = key.min;
    p.max = key.max;
    if (key.type == StoredType::Enumeration)
        p.enumNames = InformationModelNames();
    storage.Add(std::move(p));
}
