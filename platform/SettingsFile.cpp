#include "platform/SettingsFile.h"

#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string Bytes(const QString& s) {
    return s.toStdString();
}

// Whether the process may write the path. Root passes every access check,
// so for root only the mode bits say whether the owner meant it writable.
bool Writable(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return false;
    if (::access(native.constData(), W_OK) != 0)
        return false;
    if (::geteuid() == 0)
        return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    return true;
}

std::mutex warningMutex;
TSettingsWarningHandler warningHandler; // guarded by warningMutex

void Warn(const QString& text) {
    LOG_ERROR("Settings file: {}", text.toStdString());
    TSettingsWarningHandler handler;
    {
        std::lock_guard lock(warningMutex);
        handler = warningHandler;
    }
    if (handler)
        handler(text);
}

bool IsLink(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsItemKey(std::string_view key, int* index) {
    if (key.size() < 5 || !IniNamesEqual(key.substr(0, 4), "Item"))
        return false;
    int n = 0;
    auto [p, ec] = std::from_chars(key.data() + 4, key.data() + key.size(), n);
    if (ec != std::errc() || p != key.data() + key.size() || n < 0)
        return false;
    *index = n;
    return true;
}

// The date and time formats of the user's locale, with the year always in
// four digits and without a time zone. Rendered with the C locale's names,
// so the text stays within the file's code page.
QString DateFormat() {
    QString f = QLocale::system().dateFormat(QLocale::ShortFormat);
    static const QRegularExpression years(QStringLiteral("y+"));
    f.replace(years, QStringLiteral("yyyy"));
    return f;
}

QString TimeFormat() {
    QString f = QLocale::system().timeFormat(QLocale::LongFormat);
    static const QRegularExpression zone(QStringLiteral("\\s*t+\\s*"));
    f.replace(zone, QStringLiteral(" "));
    return f.trimmed();
}

constexpr const char* kIsoDateTime = "yyyy-MM-dd HH:mm:ss";
constexpr const char* kIsoDate = "yyyy-MM-dd";

// Rewrites an existing file where it is. The room for the new text is taken
// first, so a full disk fails before a byte of the old text is overwritten.
// False, with the file unchanged, when it cannot be opened for writing or
// the room cannot be had.
bool WriteInPlace(const QByteArray& target, const std::string& bytes) {
    const int fd = ::open(target.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st {};
    const off_t size = off_t(bytes.size());
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (size > st.st_size) {
        const int err = ::posix_fallocate(fd, 0, size);
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
            ::close(fd);
            return false;
        }
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    ok = ok && ::ftruncate(fd, size) == 0 && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Writes the whole file through a temporary file in the same folder and a
// rename, so the file is either the old one or the new one, whatever
// happens. Every write is checked: a short write (a full disk, a file size
// limit) must not pass for success. The new file keeps the old one's mode
// and owner. The rename replaces the name itself: a link put in the file's
// place meanwhile is replaced, never written through.
bool WriteWhole(const QString& path, const std::string& bytes, QString* error) {
    const QByteArray target = QFile::encodeName(path);
    static std::atomic<unsigned> counter{0};
    const QByteArray temp = target + ".tmp-" + QByteArray::number(::getpid()) + '-' +
                            QByteArray::number(counter.fetch_add(1));
    auto fail = [&](const char* what, int err, int fd) {
        *error =
            QStringLiteral("Cannot write %1 (%2): %3")
                .arg(path, QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(err)));
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.constData());
        return false;
    };
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        // An installed program's folder that only its settings file may be
        // written in: the file itself is the only place for the values.
        if ((err == EACCES || err == EPERM) && WriteInPlace(target, bytes))
            return true;
        *error = QStringLiteral("Cannot create a file beside %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(err)));
        return false;
    }
    struct stat old {};
    if (::lstat(target.constData(), &old) == 0 && S_ISREG(old.st_mode)) {
        (void)::fchown(fd, old.st_uid, old.st_gid);
        (void)::fchmod(fd, old.st_mode & 07777);
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("write", n < 0 ? errno : ENOSPC, fd);
        done += size_t(n);
    }
    if (::fsync(fd) != 0)
        return fail("sync", errno, fd);
    if (::close(fd) != 0)
        return fail("close", errno, -1);
    if (::rename(temp.constData(), target.constData()) != 0)
        return fail("rename", errno, -1);
    return true;
}

std::mutex sharedMutex;
std::map<QString, std::weak_ptr<SettingsFile>> sharedFiles; // guarded by sharedMutex

} // namespace

void SetSettingsWarningHandler(TSettingsWarningHandler handler) {
    std::lock_guard lock(warningMutex);
    warningHandler = std::move(handler);
}

void SettingsWriteResult::Merge(const SettingsWriteResult& later) {
    fileWritten = later.fileWritten;
    deferred = later.deferred;
    readOnly = readOnly || later.readOnly;
    if (!later.error.isEmpty())
        error = later.error;
    for (const QString& key : later.unrepresentable)
        if (!unrepresentable.contains(key))
            unrepresentable.append(key);
}

// ---- place ----------------------------------------------------------------

QString SettingsFile::Locate(const QString& programName, const QString& executableFolder) {
    QString folder = executableFolder;
    if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    const QString fileName = programName + QStringLiteral(".ini");
    const QString beside = folder + fileName;
    if (QFileInfo::exists(beside) || Writable(folder.isEmpty() ? QStringLiteral(".") : folder))
        return beside;
    QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (config.isEmpty())
        config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                 QLatin1Char('/') + programName;
    return config + QLatin1Char('/') + fileName;
}

std::shared_ptr<SettingsFile> SettingsFile::Shared(const QString& path) {
    const QString key = QFileInfo(path).absoluteFilePath();
    std::shared_ptr<SettingsFile> file;
    {
        std::lock_guard lock(sharedMutex);
        file = sharedFiles[key].lock();
        if (!file) {
            std::erase_if(sharedFiles, [](const auto& entry) { return entry.second.expired(); });
            file = std::make_shared<SettingsFile>(key);
            sharedFiles[key] = file;
            return file;
        }
    }
    file->Attach();
    return file;
}

SettingsFile::SettingsFile(QString path) : path_(std::move(path)) {
    Load();
    CheckMode();
}

// ---- reading the file --------------------------------------------------------

SettingsFile::DiskState SettingsFile::StatFile(const QString& path) {
    DiskState d;
    d.link = IsLink(path);
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return d;
    d.exists = true;
    d.regular = S_ISREG(st.st_mode);
    d.size = st.st_size;
    d.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    d.inode = st.st_ino;
    return d;
}

void SettingsFile::Load() {
    QFile f(path_);
    const DiskState before = StatFile(path_);
    // A link is read, but never written: writing it would replace whatever
    // it points to (as root, any file of the system).
    if (before.link && !readOnly_) {
        readOnly_ = true;
        LOG_ERROR("Settings file {} is a symbolic link; it is read, never written", Bytes(path_));
    }
    // Only a plain file of a sane size is read: opening a pipe or a device
    // placed under the file's name would wait for ever, and a huge file
    // would be read whole. Such a file is never written over either.
    if (before.exists && (!before.regular || before.size > kMaxSettingsFileBytes)) {
        document_ = IniDocument();
        readOnly_ = true;
        LOG_ERROR("Settings file {} is not a plain file of at most {} bytes; not used",
                  Bytes(path_), kMaxSettingsFileBytes);
        disk_ = before;
        return;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        document_ = IniDocument();
        // A file that exists but cannot be read is never written over: what
        // it holds would be lost.
        if (before.exists) {
            readOnly_ = true;
            LOG_ERROR("Settings file {} cannot be read: {}", Bytes(path_), Bytes(f.errorString()));
        }
        disk_ = before;
        return;
    }
    const QByteArray bytes = f.read(kMaxSettingsFileBytes + 1);
    IniParseOptions options;
    options.maxItems = kMaxSettingsItems;
    options.maxValueBytes = kMaxSettingsValueBytes;
    IniParseReport report;
    document_ = IniDocument::Parse(std::string_view(bytes.constData(), size_t(bytes.size())),
                                   options, &report);
    dirty_ = false;
    if (report.tooManyItems || bytes.size() > kMaxSettingsFileBytes) {
        document_ = IniDocument();
        readOnly_ = true;
        LOG_ERROR("Settings file {} holds more than {} sections and values; not used", Bytes(path_),
                  kMaxSettingsItems);
    }
    for (const IniParseReport::LongValue& v : report.longValues)
        Warn(QStringLiteral("The value of %1 in section [%2] of the settings file is %3 "
                            "characters long, more than the %4 a value may have, and is not used: "
                            "\"%5...\"")
                 .arg(QString::fromLatin1(v.key.data(), qsizetype(v.key.size())),
                      QString::fromLatin1(v.section.data(), qsizetype(v.section.size())))
                 .arg(v.length)
                 .arg(kMaxSettingsValueBytes)
                 .arg(QString::fromLatin1(v.start.data(), qsizetype(v.start.size()))));
    // What the file was before it was read: when it changes while being
    // read, the next access sees a change and reads it again.
    disk_ = before;
}

bool SettingsFile::ChangedOnDisk() const {
    const DiskState d = StatFile(path_);
    return d.exists != disk_.exists || d.size != disk_.size || d.modified != disk_.modified ||
           d.inode != disk_.inode;
}

void SettingsFile::CheckMode() {
    if (readOnly_)
        return;
    if (IsLink(path_)) {
        readOnly_ = true;
        LOG_ERROR("Settings file {} is a symbolic link; it is never written", Bytes(path_));
    } else if (QFileInfo::exists(path_) && !Writable(path_)) {
        readOnly_ = true;
    }
}

void SettingsFile::Attach() {
    CheckMode();
    Document();
}

const IniDocument& SettingsFile::Document() {
    // Read-only mode keeps the copy read at attachment; changes not yet
    // written (a failed write, an open batch) are not thrown away.
    if (!readOnly_ && !dirty_ && batchDepth_ == 0 && ChangedOnDisk())
        Load();
    return document_;
}

std::optional<std::string> SettingsFile::ReadRaw(const QString& section, const QString& key) {
    return Document().Value(Bytes(section), Bytes(key));
}

std::optional<QString> SettingsFile::ReadText(const QString& section, const QString& key) {
    auto raw = ReadRaw(section, key);
    if (!raw)
        return std::nullopt;
    return QString::fromLatin1(raw->data(), qsizetype(raw->size()));
}

std::optional<QString> SettingsFile::ReadWideText(const QString& section, const QString& key) {
    auto raw = ReadRaw(section, key);
    if (!raw)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(QByteArrayView(raw->data(), qsizetype(raw->size())));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<bool> SettingsFile::ReadBoolean(const QString& section, const QString& key) {
    auto raw = ReadRaw(section, key);
    return raw ? ParseBoolean(*raw) : std::nullopt;
}

std::optional<int> SettingsFile::ReadInteger(const QString& section, const QString& key, int min,
                                             int max) {
    auto raw = ReadRaw(section, key);
    if (!raw)
        return std::nullopt;
    auto value = ParseInteger(*raw);
    if (!value)
        return std::nullopt;
    return int(std::clamp<qint64>(*value, min, max));
}

std::optional<int> SettingsFile::ReadEnumeration(const QString& section, const QString& key,
                                                 const QStringList& names) {
    auto raw = ReadRaw(section, key);
    if (!raw)
        return std::nullopt;
    for (int i = 0; i < names.size(); ++i)
        if (IniNamesEqual(*raw, Bytes(names[i])))
            return i;
    auto number = ParseInteger(*raw);
    if (number && *number >= 0 && *number < names.size())
        return int(*number);
    return std::nullopt;
}

std::optional<QDateTime> SettingsFile::ReadDateTime(const QString& section, const QString& key) {
    auto raw = ReadRaw(section, key);
    return raw ? ParseDateTime(*raw) : std::nullopt;
}

std::optional<QStringList> SettingsFile::ReadStringList(const QString& section,
                                                        const QString& key) {
    const std::string listSection = Bytes(ListSection(section, key));
    const IniDocument& doc = Document();
    if (!doc.HasSection(listSection))
        return std::nullopt;
    auto countText = doc.Value(listSection, "Count");
    auto count = countText ? ParseInteger(*countText) : std::nullopt;
    if (!count)
        return std::nullopt;
    const int n = int(std::clamp<qint64>(*count, 0, kMaxStoredListCount));
    QStringList items;
    items.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto item = doc.Value(listSection, "Item" + std::to_string(i));
        items.append(item ? QString::fromLatin1(item->data(), qsizetype(item->size())) : QString());
    }
    return items;
}

// ---- writing ----------------------------------------------------------------

bool SettingsFile::WriteRaw(const QString& section, const QString& key, const std::string& bytes) {
    // The next read would leave such a value out.
    if (bytes.size() > kMaxSettingsValueBytes)
        return false;
    if (readOnly_)
        return true;
    Document();
    document_.SetValue(Bytes(section), Bytes(key), bytes);
    dirty_ = true;
    return true;
}

bool SettingsFile::WriteText(const QString& section, const QString& key, const QString& value) {
    auto bytes = ToLatin1(value);
    if (!bytes)
        return false;
    return WriteRaw(section, key, *bytes);
}

bool SettingsFile::WriteWideText(const QString& section, const QString& key, const QString& value) {
    return WriteRaw(section, key, value.toStdString());
}

bool SettingsFile::WriteBoolean(const QString& section, const QString& key, bool value) {
    return WriteRaw(section, key, value ? "TRUE" : "FALSE");
}

bool SettingsFile::WriteInteger(const QString& section, const QString& key, qint64 value) {
    return WriteRaw(section, key, std::to_string(value));
}

bool SettingsFile::WriteEnumeration(const QString& section, const QString& key, int value,
                                    const QStringList& names) {
    if (value >= 0 && value < names.size())
        return WriteText(section, key, names[value]);
    return WriteInteger(section, key, value);
}

bool SettingsFile::WriteDateTime(const QString& section, const QString& key,
                                 const QDateTime& value) {
    return WriteRaw(section, key, FormatDateTime(value));
}

bool SettingsFile::WriteStringList(const QString& section, const QString& key,
                                   const QStringList& items) {
    std::vector<std::string> bytes;
    bytes.reserve(size_t(items.size()));
    for (const QString& item : items) {
        auto b = ToLatin1(item);
        if (!b || b->size() > kMaxSettingsValueBytes)
            return false;
        bytes.push_back(std::move(*b));
    }
    if (readOnly_)
        return true;
    Document();
    const std::string listSection = Bytes(ListSection(section, key));
    document_.SetValue(listSection, "Count", std::to_string(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i)
        document_.SetValue(listSection, "Item" + std::to_string(i), bytes[i]);
    // Items of an earlier, longer list would be read back by nobody but
    // would stay in the file for ever.
    std::vector<std::string> stale;
    if (const IniDocument::Section* s = document_.FindSection(listSection))
        for (const IniDocument::Entry& e : s->entries)
            if (int index = 0; IsItemKey(e.key, &index) && size_t(index) >= bytes.size())
                stale.push_back(e.key);
    for (const std::string& k : stale)
        document_.RemoveKey(listSection, k);
    dirty_ = true;
    return true;
}

bool SettingsFile::RemoveSection(const QString& section) {
    if (readOnly_)
        return false;
    Document();
    if (!document_.RemoveSection(Bytes(section)))
        return false;
    dirty_ = true;
    return true;
}

SettingsWriteResult SettingsFile::Commit() {
    if (batchDepth_ > 0) {
        SettingsWriteResult r;
        r.deferred = !readOnly_;
        r.readOnly = readOnly_;
        return r;
    }
    return Flush();
}

SettingsWriteResult SettingsFile::Flush() {
    SettingsWriteResult r;
    CheckMode();
    if (readOnly_) {
        r.readOnly = true;
        return r;
    }
    if (!dirty_) {
        r.fileWritten = true;
        return r;
    }
    const QFileInfo info(path_);
    if (!QDir().mkpath(info.absolutePath())) {
        r.error = QStringLiteral("Cannot create the folder %1").arg(info.absolutePath());
        LOG_ERROR("Settings file: {}", Bytes(r.error));
        return r;
    }
    // A file that the next start would not read must not replace one it
    // reads: the save is refused and the earlier file kept.
    const std::string text = document_.Serialize();
    const size_t items = document_.ItemCount();
    if (qint64(text.size()) > kMaxSettingsFileBytes || items > kMaxSettingsItems) {
        r.error = QStringLiteral("The settings would take %1 bytes in %2 sections and values, more "
                                 "than the %3 bytes and %4 sections and values the settings file "
                                 "may hold; the earlier file is kept.")
                      .arg(text.size())
                      .arg(items)
                      .arg(kMaxSettingsFileBytes)
                      .arg(kMaxSettingsItems);
        LOG_ERROR("Settings file: {}", Bytes(r.error));
        return r;
    }
    if (!WriteWhole(path_, text, &r.error)) {
        LOG_ERROR("Settings file: {}", Bytes(r.error));
        return r;
    }
    dirty_ = false;
    disk_ = StatFile(path_);
    r.fileWritten = true;
    return r;
}

SettingsFile::Batch::Batch(SettingsFile& file) : file_(&file) {
    ++file_->batchDepth_;
}

SettingsFile::Batch::~Batch() {
    End();
}

SettingsWriteResult SettingsFile::Batch::End() {
    if (!file_)
        return {};
    SettingsFile* file = file_;
    file_ = nullptr;
    --file->batchDepth_;
    return file->Commit();
}

// ---- text forms ---------------------------------------------------------------

std::optional<bool> SettingsFile::ParseBoolean(std::string_view text) {
    for (const char* word : {"TRUE", "YES", "Y"})
        if (IniNamesEqual(text, word))
            return true;
    for (const char* word : {"FALSE", "NO", "N"})
        if (IniNamesEqual(text, word))
            return false;
    auto number = ParseInteger(text);
    if (!number)
        return std::nullopt;
    return *number != 0;
}

std::optional<qint64> SettingsFile::ParseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    qint64 value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string SettingsFile::FormatDateTime(const QDateTime& value) {
    const QLocale c = QLocale::c();
    QString text = c.toString(value.date(), DateFormat());
    if (value.time().msecsSinceStartOfDay() >= 1000)
        text += QLatin1Char(' ') + c.toString(value.time(), TimeFormat());
    // A locale whose formats hold letters outside the file's code page gets
    // the ISO form, which reads back everywhere.
    auto bytes = ToLatin1(text);
    if (!bytes || !ParseDateTime(*bytes))
        return c.toString(value, QString::fromLatin1(kIsoDateTime)).toStdString();
    return *bytes;
}

std::optional<QDateTime> SettingsFile::ParseDateTime(std::string_view text) {
    const QString s = QString::fromLatin1(text.data(), qsizetype(text.size())).trimmed();
    if (s.isEmpty())
        return std::nullopt;
    const QLocale c = QLocale::c();
    const QString date = DateFormat();
    for (const QString& format :
         {date + QLatin1Char(' ') + TimeFormat(), QString::fromLatin1(kIsoDateTime)}) {
        QDateTime dt = c.toDateTime(s, format);
        if (dt.isValid())
            return dt;
    }
    for (const QString& format : {date, QString::fromLatin1(kIsoDate)}) {
        QDate d = c.toDate(s, format);
        if (d.isValid())
            return QDateTime(d, QTime(0, 0));
    }
    return std::nullopt;
}

std::optional<std::string> SettingsFile::ToLatin1(const QString& text) {
    std::string out;
    out.reserve(size_t(text.size()));
    for (QChar ch : text) {
        if (ch.unicode() > 0xFF)
            return std::nullopt;
        out.push_back(static_cast<char>(ch.unicode()));
    }
    return out;
}

QString SettingsFile::ListSection(const QString& section, const QString& key) {
    return section + QLatin1Char('\\') + key;
}

} // namespace platform
