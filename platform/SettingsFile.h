#pragma once
// The program's settings file: one ini document per file for the whole
// process, so every window reads and writes the same copy and a window's
// stale copy can never undo another window's values.
//
// Text forms of the values (what the file holds):
//   text        the bytes in ISO 8859-1; a text with a character outside it
//               is not written and the write says so (never turned into "?")
//   wide text   UTF-8
//   Boolean     "TRUE" / "FALSE"; reads also "YES", "Y", "NO", "N" in any
//               case, and else an integer, non-zero meaning true
//   integer     decimal
//   enumeration the value's name; reads the name or the value's number
//   date-time   the locale's short date with a four-digit year, a blank and
//               the long time; the time is left out at midnight
//   string list its own section "<section>\<key>" holding Count and Item0,
//               Item1, ...; items beyond a shorter new Count are deleted
// A read gives nullopt when the key is missing or its text cannot be
// converted. Counts read from the file are bounded.
//
// The file is read when first attached. In normal mode a change of the file
// on disk (another program, an editor) is read again before the next access;
// every commit writes the whole file through a temporary file and a rename,
// so a crash or a full disk never leaves half a file, and a failed write
// keeps the earlier file and is reported. In a folder where only the file
// itself may be written (an installed program), the file is rewritten where
// it is, after the room for the new text has been taken. A file without write permission
// (by its mode bits, as root passes every access check) puts the document
// into read-only mode: it is never written again in this process. So does a
// file that is a symbolic link: it is read, but neither it nor the file it
// points to is ever written.
#include "platform/IniDocument.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The most items a string list reads from the file.
constexpr int kMaxStoredListCount = 1000;

// What the file may hold. A larger file, or one of more sections and values,
// is not read (it would be read whole into memory at every change) and
// never written over; a save that would make one is refused, the earlier
// file kept. A value longer than kMaxSettingsValueBytes is left out when the
// file is read, with a warning naming its key, and is never written.
constexpr qint64 kMaxSettingsFileBytes = qint64(16) << 20;
constexpr size_t kMaxSettingsItems = 16384;
constexpr size_t kMaxSettingsValueBytes = 4096;

// Where the warnings about values left out of the file go (on the thread
// that reads the file); without a handler they are only logged.
using TSettingsWarningHandler = std::function<void(const QString& text)>;
void SetSettingsWarningHandler(TSettingsWarningHandler handler);

struct SettingsWriteResult {
    bool fileWritten = false; // the file on disk now holds the values
    bool deferred = false;    // inside a batch: written when the batch ends
    bool readOnly = false;    // the file is read-only: nothing was written
    QString error;            // why writing the file failed
    // Keys whose text the file's 8-bit code page cannot hold; they keep
    // their earlier value in the file.
    QStringList unrepresentable;

    bool ok() const { return (fileWritten || deferred) && unrepresentable.isEmpty(); }
    // Takes another write's outcome into this one (file state from the later).
    void Merge(const SettingsWriteResult& later);
};

class SettingsFile {
  public:
    // Where the settings of a program live: executableFolder/programName.ini.
    // When that folder cannot be written and holds no such file (an
    // installed program) the file is in the user's configuration folder
    // (QStandardPaths::AppConfigLocation).
    static QString Locate(const QString& programName, const QString& executableFolder);

    // The one document of this file in the process; attached (read, its
    // mode checked) on every call. Kept while anyone holds it. It has no
    // lock: like the windows that bind to it, it is used on the
    // user-interface thread only.
    static std::shared_ptr<SettingsFile> Shared(const QString& path);

    explicit SettingsFile(QString path);
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    const QString& Path() const { return path_; }

    // Checks the mode again (a file that has become read-only switches the
    // document into read-only mode; nothing switches it back) and reads the
    // file when it changed on disk.
    void Attach();
    bool ReadOnly() const { return readOnly_; }

    // The document as it stands (read again first when the file changed).
    const IniDocument& Document();

    // ---- reading --------------------------------------------------------
    std::optional<std::string> ReadRaw(const QString& section, const QString& key);
    std::optional<QString> ReadText(const QString& section, const QString& key);
    std::optional<QString> ReadWideText(const QString& section, const QString& key);
    std::optional<bool> ReadBoolean(const QString& section, const QString& key);
    // A number outside [min, max] is brought to the nearer bound.
    std::optional<int> ReadInteger(const QString& section, const QString& key, int min = INT_MIN,
                                   int max = INT_MAX);
    // The index of the name (any letter case) in names, or a number within
    // the list.
    std::optional<int> ReadEnumeration(const QString& section, const QString& key,
                                       const QStringList& names);
    std::optional<QDateTime> ReadDateTime(const QString& section, const QString& key);
    // nullopt when the list's section is missing; at most kMaxStoredListCount
    // items; a missing item reads as empty text.
    std::optional<QStringList> ReadStringList(const QString& section, const QString& key);

    // ---- writing into the document ----------------------------------------
    // These change the copy in memory only (nothing in read-only mode);
    // Commit writes the file. False when the text cannot be held in the
    // file's 8-bit code page: nothing is changed then.
    bool WriteRaw(const QString& section, const QString& key, const std::string& bytes);
    bool WriteText(const QString& section, const QString& key, const QString& value);
    bool WriteWideText(const QString& section, const QString& key, const QString& value);
    bool WriteBoolean(const QString& section, const QString& key, bool value);
    bool WriteInteger(const QString& section, const QString& key, qint64 value);
    // value outside the names writes its number.
    bool WriteEnumeration(const QString& section, const QString& key, int value,
                          const QStringList& names);
    bool WriteDateTime(const QString& section, const QString& key, const QDateTime& value);
    bool WriteStringList(const QString& section, const QString& key, const QStringList& items);
    bool RemoveSection(const QString& section);

    // Writes the file now, unless a batch is open (then at its end).
    SettingsWriteResult Commit();
    // Writes the file now when the document holds changes not yet written.
    SettingsWriteResult Flush();
    bool Dirty() const { return dirty_; }

    // Defers every Commit until the outermost batch ends, so a save of many
    // values writes the file once.
    class Batch {
      public:
        explicit Batch(SettingsFile& file);
        ~Batch();
        // Ends the batch early and writes the file; the outcome of that write.
        SettingsWriteResult End();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        SettingsFile* file_;
    };

    // ---- text forms (shared with tests) ------------------------------------
    static std::optional<bool> ParseBoolean(std::string_view text);
    static std::optional<qint64> ParseInteger(std::string_view text);
    static std::string FormatDateTime(const QDateTime& value);
    static std::optional<QDateTime> ParseDateTime(std::string_view text);
    // ISO 8859-1 bytes; nullopt when a character lies outside it.
    static std::optional<std::string> ToLatin1(const QString& text);
    // The sub-section of a string list.
    static QString ListSection(const QString& section, const QString& key);

  private:
    // What a stat of the file says.
    struct DiskState {
        bool exists = false;
        bool link = false; // the name is a symbolic link (exists: its target does)
        bool regular = false;
        qint64 size = -1;
        qint64 modified = 0; // nanoseconds since the epoch
        quint64 inode = 0;
    };
    static DiskState StatFile(const QString& path);

    void Load();
    bool ChangedOnDisk() const;
    void CheckMode();

    QString path_;
    IniDocument document_;
    bool readOnly_ = false;
    bool dirty_ = false;
    int batchDepth_ = 0;
    SettingsWriteResult batchResult_;
    // What the file on disk looked like when last read or written.
    DiskState disk_;
};

} // namespace platform
