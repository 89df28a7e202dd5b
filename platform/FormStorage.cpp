/*
 * Stores a window's size and a list of bound control properties in one section of a shared
 * settings file. Each Add method wraps typed getter and setter functions into a StoredProperty
 * with QVariant conversions; RestoreFormPlacement reads them back in the order they were added,
 * and SaveFormPlacement writes the placement and every property in one batch. AttachFile must come
 * first, since every list read and write goes through the attached file. FormClosing and
 * FormDestroying save only after a restore, and FormDestroying skips one when the last save
 * succeeded. The single-value Read and Write methods work outside the list, each write committed
 * at once.
 */
#include "platform/FormStorage.h"

#include "platform/Log.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace platform {
namespace {

const QString kFormVersion = QStringLiteral("FormVersion");
const QString kFlags = QStringLiteral("Flags");
const QString kPixelsPerInch = QStringLiteral("PixelsPerInch");
const QString kMinMaxPos = QStringLiteral("MinMaxPos");
const QString kNormPos = QStringLiteral("NormPos");

// Falls back to the primary screen for a window not yet placed on one; both can be null.
QScreen* ScreenOf(QWidget* window) {
    QScreen* screen = window->screen();
    return screen ? screen : QGuiApplication::primaryScreen();
}

// Gives "(1920x1080)" for a screen of that size; a null screen gives the invalid QSize, "(-1x-1)".
// Appended to placement keys so each screen resolution keeps its own entry.
QString ResolutionSuffix(QScreen* screen) {
    const QSize size = screen ? screen->size() : QSize();
    return QStringLiteral("(%1x%2)").arg(size.width()).arg(size.height());
}

QString FourNumbers(int a, int b, int c, int d) {
    return QStringLiteral("%1,%2,%3,%4").arg(a).arg(b).arg(c).arg(d);
}

// "left,top,right,bottom" -> the width and height; nullopt unless four
// numbers giving a positive size.
std::optional<QSize> SizeOfRect(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].trimmed().toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    // Computed in 64 bits, so that subtracting extreme ints cannot overflow. For example
    // "10,20,810,620" gives 800 by 600.
    const qint64 w = qint64(v[2]) - v[0];
    const qint64 h = qint64(v[3]) - v[1];
    if (w <= 0 || h <= 0 || w > INT_MAX || h > INT_MAX)
        return std::nullopt;
    return QSize(int(w), int(h));
}

StoredProperty Make(const QString& component, const QString& property, StoredType type,
                    std::function<QVariant()> get, std::function<void(const QVariant&)> set) {
    StoredProperty p;
    p.component = component;
    p.property = property;
    p.type = type;
    p.get = std::move(get);
    p.set = std::move(set);
    return p;
}

} // namespace

// Trailing backslashes are dropped, so "Forms\Main\" and "Forms\Main" name the same section.
TFormStorage::TFormStorage(QString storagePath) : section_(std::move(storagePath)) {
    while (section_.endsWith(QLatin1Char('\\')))
        section_.chop(1);
}

void TFormStorage::AttachFile(const QString& path) {
    // The same file under another spelling of its path keeps the current object and calls Attach
    // on it, instead of asking SettingsFile::Shared for one.
    if (file_ && file_->Path() == QFileInfo(path).absoluteFilePath()) {
        file_->Attach();
        return;
    }
    file_ = SettingsFile::Shared(path);
}

// ---- the list -------------------------------------------------------------------

void TFormStorage::Add(StoredProperty property) {
    properties_.push_back(std::move(property));
}

void TFormStorage::AddText(const QString& component, const QString& property,
                           std::function<QString()> get, std::function<void(const QString&)> set) {
    Add(Make(
        component, property, StoredType::Text, [get] { return QVariant(get()); },
        [set](const QVariant& v) { set(v.toString()); }));
}

void TFormStorage::AddWideText(const QString& component, const QString& property,
                               std::function<QString()> get,
                               std::function<void(const QString&)> set) {
    Add(Make(
        component, property, StoredType::WideText, [get] { return QVariant(get()); },
        [set](const QVariant& v) { set(v.toString()); }));
}

void TFormStorage::AddBoolean(const QString& component, const QString& property,
                              std::function<bool()> get, std::function<void(bool)> set) {
    Add(Make(
        component, property, StoredType::Boolean, [get] { return QVariant(get()); },
        [set](const QVariant& v) { set(v.toBool()); }));
}

void TFormStorage::AddInteger(const QString& component, const QString& property,
                              std::function<int()> get, std::function<void(int)> set, int min,
                              int max) {
    StoredProperty p = Make(
        component, property, StoredType::Integer, [get] { return QVariant(get()); },
        [set](const QVariant& v) { set(v.toInt()); });
    p.min = min;
    p.max = max;
    Add(std::move(p));
}

void TFormStorage::AddEnumeration(const QString& component, const QString& property,
                                  const QStringList& names, std::function<int()> get,
                                  std::function<void(int)> set) {
    StoredProperty p = Make(
        component, property, StoredType::Enumeration, [get] { return QVariant(get()); },
        [set](const QVariant& v) { set(v.toInt()); });
    p.enumNames = names;
    Add(std::move(p));
}

void TFormStorage::AddStringList(const QString& component, const QString& property,
                                 std::function<QStringList()> get,
                                 std::function<void(const QStringList&)> set) {
    Add(Make(
        component, property, StoredType::StringList, [get] { return QVariant(get()); },
        [set](const QVariant& v) { set(v.toStringList()); }));
}

// ---- restore ----------------------------------------------------------------------

bool TFormStorage::RestoreFormPlacement() {
    LOG_METHOD();
    if (!file_)
        return false;
    // A negative FormVersion disables the whole restore; a missing one does not.
    if (auto version = file_->ReadInteger(section_, kFormVersion); version && *version < 0)
        return false;
    if (placementWindow_)
        RestorePlacement();
    for (const StoredProperty& p : properties_)
        RestoreProperty(p);
    restored_ = true;
    // The restored state has not been saved yet, so FormDestroying will save it unless a save
    // succeeds first.
    saved_ = false;
    return true;
}

// A key that is missing or cannot be read as its type leaves value invalid, and the control then
// keeps what it had. Integers are read within the property's min and max, enumerations by their
// names.
bool TFormStorage::RestoreProperty(const StoredProperty& p) {
    const QString key = p.Key();
    QVariant value;
    switch (p.type) {
    case StoredType::Text:
        if (auto v = file_->ReadText(section_, key))
            value = *v;
        break;
    case StoredType::WideText:
        if (auto v = file_->ReadWideText(section_, key))
            value = *v;
        break;
    case StoredType::Boolean:
        if (auto v = file_->ReadBoolean(section_, key))
            value = *v;
        break;
    case StoredType::Integer:
        if (auto v = file_->ReadInteger(section_, key, p.min, p.max))
            value = *v;
        break;
    case StoredType::Enumeration:
        if (auto v = file_->ReadEnumeration(section_, key, p.enumNames))
            value = *v;
        break;
    case StoredType::StringList:
        if (auto v = file_->ReadStringList(section_, key))
            value = *v;
        break;
    }
    if (!value.isValid() || !p.set)
        return false;
    p.set(value);
    return true;
}

// Only the size is restored, never the position. The entry for the current screen's resolution is
// tried before the plain one.
void TFormStorage::RestorePlacement() {
    QScreen* screen = ScreenOf(placementWindow_);
    std::optional<QString> norm = file_->ReadText(section_, kNormPos + ResolutionSuffix(screen));
    if (!norm)
        norm = file_->ReadText(section_, kNormPos);
    if (!norm)
        return;
    auto size = SizeOfRect(*norm);
    if (!size)
        return;
    // A hand-edited size larger than every screen would put the window's
    // controls out of reach.
    if (screen) {
        const QSize most = screen->availableVirtualSize();
        if (most.isValid() && !most.isEmpty())
            size = size->boundedTo(most);
    }
    // An empty available size leaves the stored size unbounded.
    placementWindow_->resize(*size);
}

// ---- save --------------------------------------------------------------------

bool TFormStorage::WritePlacement() {
    QWidget* w = placementWindow_;
    QScreen* screen = ScreenOf(w);
    // normalGeometry is the size before maximizing or minimizing; when Qt has none, the current
    // geometry is stored instead.
    QRect normal = w->normalGeometry();
    if (!normal.isValid() || normal.isEmpty())
        normal = w->geometry();
    // 2 records a window that was maximized when it was minimized; every other state stores 0.
    const int flags = (w->isMinimized() && w->windowState().testFlag(Qt::WindowMaximized)) ? 2 : 0;
    const int dpi = screen ? int(std::lround(screen->logicalDotsPerInch())) : 96;
    // The minimized and maximized positions are always stored as -1 in all four places.
    const QString minMax = FourNumbers(-1, -1, -1, -1);
    // Right and bottom are left plus width and top plus height, the form SizeOfRect reads back.
    const QString norm = FourNumbers(normal.left(), normal.top(), normal.left() + normal.width(),
                                     normal.top() + normal.height());
    const QString resolution = ResolutionSuffix(screen);
    file_->WriteInteger(section_, kFlags, flags);
    file_->WriteInteger(section_, kPixelsPerInch, dpi);
    file_->WriteText(section_, kMinMaxPos, minMax);
    file_->WriteText(section_, kMinMaxPos + resolution, minMax);
    // Written both under the plain key and under the resolution key, which RestorePlacement tries
    // first.
    file_->WriteText(section_, kNormPos, norm);
    file_->WriteText(section_, kNormPos + resolution, norm);
    return true;
}

bool TFormStorage::SaveProperty(const StoredProperty& p) {
    const QString key = p.Key();
    // A property without a getter writes an empty QVariant, converted to the type's empty value.
    const QVariant value = p.get ? p.get() : QVariant();
    switch (p.type) {
    case StoredType::Text:
        return file_->WriteText(section_, key, value.toString());
    case StoredType::WideText:
        return file_->WriteWideText(section_, key, value.toString());
    case StoredType::Boolean:
        return file_->WriteBoolean(section_, key, value.toBool());
    case StoredType::Integer:
        return file_->WriteInteger(section_, key, value.toInt());
    case StoredType::Enumeration:
        return file_->WriteEnumeration(section_, key, value.toInt(), p.enumNames);
    case StoredType::StringList:
        return file_->WriteStringList(section_, key, value.toStringList());
    }
    return false;
}

SettingsWriteResult TFormStorage::SaveFormPlacement() {
    LOG_METHOD();
    SettingsWriteResult result;
    if (!file_) {
        result.error = QStringLiteral("No settings file is attached");
        return result;
    }
    QStringList rejected;
    {
        // Every write until batch.End belongs to one batch, whose End gives the result of the
        // whole save.
        SettingsFile::Batch batch(*file_);
        file_->WriteInteger(section_, kFormVersion, 0);
        if (placementWindow_)
            WritePlacement();
        for (const StoredProperty& p : properties_)
            if (!SaveProperty(p))
                rejected.append(p.Key());
        result = batch.End();
    }
    result.unrepresentable = rejected;
    // A failed write is tried again by the save at destruction.
    saved_ = result.fileWritten || result.deferred || result.readOnly;
    return result;
}

SettingsWriteResult TFormStorage::FormClosing() {
    if (!restored_)
        return {};
    return SaveFormPlacement();
}

// Only a restored form that has not been saved since its last restore is saved here.
SettingsWriteResult TFormStorage::FormDestroying() {
    if (!restored_ || saved_)
        return {};
    return SaveFormPlacement();
}

// ---- single values -------------------------------------------------------------

SettingsWriteResult TFormStorage::Finish(bool stored, const QString& key) {
    SettingsWriteResult r;
    if (!file_) {
        r.error = QStringLiteral("No settings file is attached");
        return r;
    }
    r = file_->Commit();
    if (!stored)
        r.unrepresentable.append(key);
    return r;
}

QString TFormStorage::ReadString(const QString& key, const QString& defaultValue) {
    if (!file_)
        return defaultValue;
    return file_->ReadText(section_, key).value_or(defaultValue);
}

SettingsWriteResult TFormStorage::WriteString(const QString& key, const QString& value) {
    // Without an attached file, Finish returns the no-file error.
    return Finish(file_ && file_->WriteText(section_, key, value), key);
}

// A single read: the default for a missing key; for text that is not a
// value also the default, and *converted tells the caller.
template <class T, class Parse>
T ReadSingle(SettingsFile* file, const QString& section, const QString& key, T defaultValue,
             bool* converted, Parse parse) {
    // A missing key leaves *converted true; only text present but unparsable sets it false.
    if (converted)
        *converted = true;
    auto raw = file ? file->ReadRaw(section, key) : std::nullopt;
    if (!raw)
        return defaultValue;
    std::optional<T> v = parse(*raw);
    if (converted)
        *converted = v.has_value();
    return v.value_or(defaultValue);
}

bool TFormStorage::ReadBoolean(const QString& key, bool defaultValue, bool* converted) {
    return ReadSingle(file_.get(), section_, key, defaultValue, converted,
                      &SettingsFile::ParseBoolean);
}

SettingsWriteResult TFormStorage::WriteBoolean(const QString& key, bool value) {
    return Finish(file_ && file_->WriteBoolean(section_, key, value), key);
}

int TFormStorage::ReadInteger(const QString& key, int defaultValue, bool* converted) {
    return ReadSingle(file_.get(), section_, key, defaultValue, converted,
                      [](std::string_view text) -> std::optional<int> {
                          auto v = SettingsFile::ParseInteger(text);
                          // A parsed number beyond the range of int counts as unparsable: the
                          // default is returned and *converted is false.
                          if (!v || *v < INT_MIN || *v > INT_MAX)
                              return std::nullopt;
                          return int(*v);
                      });
}

SettingsWriteResult TFormStorage::WriteInteger(const QString& key, int value) {
    return Finish(file_ && file_->WriteInteger(section_, key, value), key);
}

QDateTime TFormStorage::ReadDateTime(const QString& key, const QDateTime& defaultValue,
                                     bool* converted) {
    return ReadSingle(file_.get(), section_, key, defaultValue, converted,
                      &SettingsFile::ParseDateTime);
}

SettingsWriteResult TFormStorage::WriteDateTime(const QString& key, const QDateTime& value) {
    return Finish(file_ && file_->WriteDateTime(section_, key, value), key);
}

// ---- binders -----------------------------------------------------------------------

void StoreLineEditText(TFormStorage& storage, const QString& component, QLineEdit* edit) {
    storage.AddText(
        component, QStringLiteral("Text"), [edit] { return edit->text(); },
        [edit](const QString& v) { edit->setText(v); });
}

void StoreButtonChecked(TFormStorage& storage, const QString& component, QAbstractButton* button) {
    storage.AddBoolean(
        component, QStringLiteral("Checked"), [button] { return button->isChecked(); },
        [button](bool v) { button->setChecked(v); });
}

void StoreComboBoxItemIndex(TFormStorage& storage, const QString& component, QComboBox* combo) {
    // The lower bound -1 allows "nothing selected". An index past the current items, such as 5 in
    // a combo of three, also selects nothing.
    storage.AddInteger(
        component, QStringLiteral("ItemIndex"), [combo] { return combo->currentIndex(); },
        [combo](int v) { combo->setCurrentIndex(v >= 0 && v < combo->count() ? v : -1); }, -1);
}

void StoreComboBoxText(TFormStorage& storage, const QString& component, QComboBox* combo) {
    storage.AddText(
        component, QStringLiteral("Text"), [combo] { return combo->currentText(); },
        [combo](const QString& v) {
            if (combo->isEditable())
                combo->setEditText(v);
            else
                combo->setCurrentIndex(combo->findText(v));
        });
}

void StoreComboBoxItems(TFormStorage& storage, const QString& component, QComboBox* combo) {
    storage.AddStringList(
        component, QStringLiteral("Items"),
        [combo] {
            QStringList items;
            for (int i = 0; i < combo->count(); ++i)
                items.append(combo->itemText(i));
            return items;
        },
        [combo](const QStringList& items) {
            // Properties are restored in the order they were added, and clearing resets the
            // current index, so an ItemIndex binding for the same combo must be added after this
            // one to keep its restored value.
            combo->clear();
            combo->addItems(items);
        });
}

void StoreListWidgetItems(TFormStorage& storage, const QString& component, QListWidget* list) {
    storage.AddStringList(
        component, QStringLiteral("Items"),
        [list] {
            QStringList items;
            for (int i = 0; i < list->count(); ++i)
                items.append(list->item(i)->text());
            return items;
        },
        [list](const QStringList& items) {
            // All items are replaced by the stored texts; their other item data is not kept.
            list->clear();
            list->addItems(items);
        });
}

} // namespace platform
