#pragma once
// The form storage of a window: the list of its stored properties and the
// moments they reach the settings file.
//
// A window names its section ("DicomOptions", "SavedQueries"), registers its
// stored properties in order as (component, property) pairs with a getter
// and a setter, attaches the file and restores. Each property goes under the
// key Component_Property of the window's section. A setter must take the
// same road as the operator's edit (set the widget's value so that its
// change signal fires), because restoring relies on the change handlers.
//
// Typical use in a window:
//   storage_.AddBoolean("DOCBAllCaps", "Checked", [this] { return ui->DOCBAllCaps->isChecked(); },
//                       [this](bool v) { ui->DOCBAllCaps->setChecked(v); });
//   storage_.AttachFile(path);
//   storage_.RestoreFormPlacement();
//   ... closeEvent / done():  storage_.FormClosing();
//   ... destructor, first line: storage_.FormDestroying();
// The storage's own destructor saves nothing: by then the window's widgets
// may be gone.
//
// Every single write (WriteString, ...) writes the whole file at once; many
// values in a row (the grid cells, a saved query) go inside one
//   platform::SettingsFile::Batch batch(*storage_.File());
// so the file is written once, when the batch ends. A write result's
// `unrepresentable` names the keys whose text the file cannot hold (worth a
// warning); `readOnly` and `error` say why the file was not written.
#include "platform/SettingsFile.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <climits>
#include <functional>
#include <memory>
#include <vector>

class QWidget;
class QLineEdit;
class QAbstractButton;
class QComboBox;
class QListWidget;

namespace platform {

enum class StoredType { Text, WideText, Boolean, Integer, Enumeration, StringList };

// One stored property. The getter gives, and the setter takes, a QVariant
// holding a QString (text, wide text), bool, int (integer, enumeration
// index) or QStringList.
struct StoredProperty {
    QString component;
    QString property;
    StoredType type = StoredType::Text;
    std::function<QVariant()> get;
    std::function<void(const QVariant&)> set;
    QStringList enumNames; // enumeration: the value names, index = value
    int min = INT_MIN;     // integer: a value read outside is brought
    int max = INT_MAX;     // to the nearer bound

    QString Key() const { return component + QLatin1Char('_') + property; }
};

class TFormStorage {
  public:
    // storagePath: the window's section ("DicomOptions"); trailing
    // backslashes are dropped (a path "SavedQueries" + backslash is "SavedQueries").
    explicit TFormStorage(QString storagePath);
    TFormStorage(const TFormStorage&) = delete;
    TFormStorage& operator=(const TFormStorage&) = delete;

    const QString& Section() const { return section_; }

    // Attaches the settings file at path: a new path is read; the same path
    // again only checks whether the file has become read-only.
    void AttachFile(const QString& path);
    SettingsFile* File() const { return file_.get(); }
    bool ReadOnly() const { return file_ && file_->ReadOnly(); }

    // ---- the list of stored properties, in the order they are kept -------
    void Add(StoredProperty property);
    void AddText(const QString& component, const QString& property, std::function<QString()> get,
                 std::function<void(const QString&)> set);
    void AddWideText(const QString& component, const QString& property,
                     std::function<QString()> get, std::function<void(const QString&)> set);
    void AddBoolean(const QString& component, const QString& property, std::function<bool()> get,
                    std::function<void(bool)> set);
    void AddInteger(const QString& component, const QString& property, std::function<int()> get,
                    std::function<void(int)> set, int min = INT_MIN, int max = INT_MAX);
    void AddEnumeration(const QString& component, const QString& property, const QStringList& names,
                        std::function<int()> get, std::function<void(int)> set);
    void AddStringList(const QString& component, const QString& property,
                       std::function<QStringList()> get,
                       std::function<void(const QStringList&)> set);
    const std::vector<StoredProperty>& Properties() const { return properties_; }

    // The main window keeps its size: Flags, PixelsPerInch, MinMaxPos and
    // NormPos, the last two also under the key followed by "(WxH)" of the
    // screen. Only width and height are restored.
    void SetPlacementWindow(QWidget* window) { placementWindow_ = window; }

    // ---- restore and save --------------------------------------------------
    // FormVersion (0 when missing) below 0 stops the restore: false then, and
    // when no file is attached. A missing key or a value that cannot be
    // converted leaves its control unchanged.
    bool RestoreFormPlacement();
    // FormVersion=0, the placement keys, every stored property in order; one
    // write of the file. Does nothing in read-only mode (result readOnly).
    SettingsWriteResult SaveFormPlacement();

    bool Restored() const { return restored_; }
    bool SavedSinceRestore() const { return saved_; }

    // The automatic saves. Call FormClosing when a close of the window goes
    // ahead (every "Ok", "Cancel" or close box of a dialog); it saves.
    // Call FormDestroying first thing in the window's destructor; it saves
    // unless saved since the last restore. Both save only after a restore,
    // so a window that never read its values never overwrites them.
    SettingsWriteResult FormClosing();
    SettingsWriteResult FormDestroying();

    // ---- single values of the window's section ------------------------------
    // A read gives the default when the key is missing; when the text cannot
    // be converted it also gives the default and sets *converted to false
    // (true otherwise). A write is written to the file at once, unless a
    // SettingsFile::Batch on File() is open.
    QString ReadString(const QString& key, const QString& defaultValue = {});
    SettingsWriteResult WriteString(const QString& key, const QString& value);
    bool ReadBoolean(const QString& key, bool defaultValue, bool* converted = nullptr);
    SettingsWriteResult WriteBoolean(const QString& key, bool value);
    int ReadInteger(const QString& key, int defaultValue, bool* converted = nullptr);
    SettingsWriteResult WriteInteger(const QString& key, int value);
    QDateTime ReadDateTime(const QString& key, const QDateTime& defaultValue,
                           bool* converted = nullptr);
    SettingsWriteResult WriteDateTime(const QString& key, const QDateTime& value);

  private:
    void RestorePlacement();
    bool WritePlacement();
    bool RestoreProperty(const StoredProperty& property);
    bool SaveProperty(const StoredProperty& property);
    SettingsWriteResult Finish(bool stored, const QString& key);

    QString section_;
    std::shared_ptr<SettingsFile> file_;
    std::vector<StoredProperty> properties_;
    QWidget* placementWindow_ = nullptr;
    bool restored_ = false;
    bool saved_ = false;
};

// Binders for the common widgets; component is the name written to the file.
// Each setter sets the widget's value so its change signal fires.
void StoreLineEditText(TFormStorage& storage, const QString& component, QLineEdit* edit);
void StoreButtonChecked(TFormStorage& storage, const QString& component, QAbstractButton* button);
void StoreComboBoxItemIndex(TFormStorage& storage, const QString& component, QComboBox* combo);
void StoreComboBoxText(TFormStorage& storage, const QString& component, QComboBox* combo);
void StoreComboBoxItems(TFormStorage& storage, const QString& component, QComboBox* combo);
void StoreListWidgetItems(TFormStorage& storage, const QString& component, QListWidget* list);

} // namespace platform
