/*
 * Collects diagnostic files below a base folder and packs them into a zip through libzip.
 * DiagnosticFiles lists matching entries per source folder through RetrieveFileNames, which walks
 * each folder one component at a time without following links. WriteDiagnosticZip then reopens
 * every folder and file, records device, inode, size and time in TPrepared, and settles
 * member-name clashes. It hands the files to WriteArchive, whose TMemberSource callbacks reopen
 * and stream each file while zip_close runs. A file that fails during that write is dropped and
 * the archive written again into a temporary file beside the target, which is renamed over the
 * target only on success.
 */
#include "app/DiagnosticZip.h"

#include "platform/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace diagnosticzip {
namespace {

constexpr zip_uint32_t kDeflateLevel = 6;
// A file this large tells nothing a diagnosis needs and would only make
// the zip too large to send; it is left out.
constexpr qint64 kLargestFile = 512ll * 1024 * 1024;
// A file that changes between its check and its packing fails the write;
// it is then left out and the zip written again without it, a few times.
constexpr int kWriteAttempts = 4;

// The code is taken as a parameter so callers can save errno before later calls change it.
QString ErrnoText(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// An open file descriptor, closed when it goes.
class TFd {
  public:
    TFd() = default;
    explicit TFd(int fd) : fd_(fd) {}
    // The moved-from object is left at -1, so only one object ever closes the descriptor.
    TFd(TFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TFd& operator=(TFd&& other) noexcept {
        // The old descriptor goes to other, which closes it when destroyed; in OpenFolder, fd =
        // std::move(next) closes the parent folder as next leaves scope.
        std::swap(fd_, other.fd_);
        return *this;
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The length of the valid UTF-8 sequence at bytes[i], or 0 when the bytes
// there are no UTF-8 (overlong forms and surrogates included); its code
// point in *codePoint.
int Utf8Sequence(const QByteArray& bytes, qsizetype i, char32_t* codePoint) {
    const auto lead = uchar(bytes[i]);
    int length = 0;
    char32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0x80 to 0xBF are
    // continuation bytes; these and 0xF5 upward fall to the final else and give 0.
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the buffer gives 0, so each remaining byte is reported as
    // bad on its own.
    if (i + length > bytes.size())
        return 0;
    for (int k = 1; k < length; ++k) {
        const auto next = uchar(bytes[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // For bytes E2 82 AC: cp starts at 0x2, becomes 0x82, then 0x20AC, with length 3.
        cp = (cp << 6) | (next & 0x3F);
    }
    // This rejects three-byte forms below 0x800 (overlong) and surrogates. It also rejects
    // four-byte forms below 0x10000 or above 0x10FFFF, which lead 0xF4 can still produce.
    if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    *codePoint = cp;
    return length;
}

bool IsControl(char32_t cp) {
    // C0 controls, DEL and the C1 controls.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Calls text(code point) for each valid character and bad(byte) for each
// byte that is no UTF-8.
template <typename Text, typename Bad>
void ForEachCharacter(const QByteArray& bytes, Text text, Bad bad) {
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const int length = Utf8Sequence(bytes, i, &cp);
        // A bad byte advances by one only, so the next byte gets a fresh chance to start a valid
        // sequence.
        if (length == 0) {
            bad(uchar(bytes[i]));
            ++i;
        } else {
            text(cp);
            i += length;
        }
    }
}

// A file's place for people to read: base, folder and name.
QString ShownPath(const QString& base, const QByteArray& folder, const QByteArray& name = {}) {
    QString shown = base;
    // Exactly one slash joins base and the relative part when base lacks its own.
    if (!shown.endsWith(QLatin1Char('/')))
        shown += QLatin1Char('/');
    QByteArray relative = folder + name;
    // A folder shown alone loses its trailing slash: base "/data" with folder "A/B/" shows
    // "/data/A/B".
    if (name.isEmpty() && relative.endsWith('/'))
        relative.chop(1);
    return shown + DisplayPath(relative);
}

QString LinkReason(int dirFd, const QByteArray& name) {
    char target[4096];
    // readlinkat writes no terminating NUL, so the returned length bounds the QByteArray; on
    // failure the target shows as "?".
    const ssize_t length = ::readlinkat(dirFd, name.constData(), target, sizeof target);
    const QString shown =
        length >= 0 ? DisplayPath(QByteArray(target, length)) : QStringLiteral("?");
    return QStringLiteral("a symbolic link (to %1); links are not followed").arg(shown);
}

void AddSkipped(std::vector<TSkipped>& skipped, QString path, QString reason) {
    // The first reason given for a path is kept, and later reasons for the same path are dropped.
    const bool known = std::any_of(skipped.begin(), skipped.end(),
                                   [&path](const TSkipped& s) { return s.path == path; });
    if (!known)
        skipped.push_back({std::move(path), std::move(reason)});
}

// base/folder opened as a folder without following a link on the way below
// base (base itself is the system's to choose). An invalid result with an
// empty *why is a folder that is not there, which adds nothing.
TFd OpenFolder(const QString& base, const QByteArray& folder, QByteArray* reached, QString* why) {
    // base is opened without O_NOFOLLOW; only the components below it are refused as links.
    TFd fd(::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
        // ENOENT leaves *why empty, so a missing base is left out without a report.
        if (errno != ENOENT)
            *why = ErrnoText(errno);
        return {};
    }
    // reached collects each part tried, the failing one included, so the skipped path ends at the
    // component that failed: "A/B/" failing at B gives "A/B/".
    reached->clear();
    for (const QByteArray& part : folder.split('/')) {
        // Empty parts come from the trailing slash or a doubled slash.
        if (part.isEmpty())
            continue;
        *reached += part + '/';
        TFd next(
            ::openat(fd.Get(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) {
            const int code = errno;
            struct stat st {};
            // openat with O_NOFOLLOW fails on a link, so fstatat tells a link apart from other
            // errors and gives it the link reason.
            if (::fstatat(fd.Get(), part.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                *why = LinkReason(fd.Get(), part);
            else if (code != ENOENT)
                *why = ErrnoText(code);
            return {};
        }
        fd = std::move(next);
    }
    return fd;
}

// A file checked for the zip, with what it was when checked: the file read
// at packing time must be that one.
struct TPrepared {
    QByteArray folder;
    QByteArray name;
    // The name inside the zip; WriteDiagnosticZip may change it to settle a clash.
    QString member;
    // The readable path, used as the key of the skipped and renamed entries.
    QString shown;
    // device and inode identify the file that was checked; TMemberSource refuses a file with a
    // different identity.
    dev_t device = 0;
    ino_t inode = 0;
    // The most bytes ever read from the file, even if it has grown since.
    qint64 size = 0;
    time_t modified = 0;
};

// One member's bytes, read from its file by libzip while it writes the
// archive, a buffer at a time. The file is opened only while libzip reads
// it, so a large folder never holds many files open.
class TMemberSource {
  public:
    // folderFd is not owned: it belongs to the folders map of WriteDiagnosticZip, which outlives
    // the archive.
    TMemberSource(int folderFd, const TPrepared& file) : folderFd_(folderFd), file_(file) {
        zip_error_init(&error_);
    }
    ~TMemberSource() { zip_error_fini(&error_); }
    TMemberSource(const TMemberSource&) = delete;
    TMemberSource& operator=(const TMemberSource&) = delete;

    // libzip passes back the pointer given to zip_source_function as state, which makes this a
    // trampoline to the object.
    static zip_int64_t Callback(void* state, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        return static_cast<TMemberSource*>(state)->Serve(data, length, command);
    }

    // Why the file could not be packed, when it could not.
    const QString& Failure() const { return failure_; }
    const TPrepared& File() const { return file_; }

  private:
    zip_int64_t Fail(int code, QString why) {
        // ZIP_ER_READ carries the system code for zip_strerror. A non-empty failure_ marks this
        // source as the one to blame in WriteArchive.
        zip_error_set(&error_, ZIP_ER_READ, code);
        failure_ = std::move(why);
        return -1;
    }
    // The failed call's errno, read before anything else can change it.
    zip_int64_t FailErrno() {
        const int code = errno;
        return Fail(code, ErrnoText(code));
    }

    zip_int64_t Serve(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN: {
            // The file is reopened by name relative to its folder's descriptor. O_NOFOLLOW refuses
            // a link put in its place, and O_NONBLOCK keeps an open from hanging on a pipe.
            fd_ = TFd(::openat(folderFd_, file_.name.constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!fd_.Valid())
                return FailErrno();
            struct stat st {};
            if (::fstat(fd_.Get(), &st) != 0)
                return FailErrno();
            // A file with another device or inode than the one checked fails, so content swapped
            // in between check and packing is never packed.
            if (!S_ISREG(st.st_mode) || st.st_dev != file_.device || st.st_ino != file_.inode)
                return Fail(0, QStringLiteral("replaced by another file while being packed"));
            // done_ is reset so a reopened source starts counting from zero.
            done_ = 0;
            return 0;
        }
        case ZIP_SOURCE_READ: {
            // Reads stop at the checked size: with size 10000, done_ 8192 and a buffer of 8192,
            // wanted is 1808, and then 0 ends the data.
            const qint64 wanted = std::min<qint64>(qint64(length), file_.size - done_);
            if (wanted <= 0)
                return 0; // what was there when it was checked; later growth is not taken
            ssize_t got;
            do
                got = ::read(fd_.Get(), data, size_t(wanted));
            while (got < 0 && errno == EINTR);
            if (got < 0)
                return FailErrno();
            // End of file before the checked size means the file shrank; the failure makes
            // WriteArchive drop it.
            if (got == 0)
                return Fail(0, QStringLiteral("became shorter while being packed"));
            done_ += got;
            return got;
        }
        case ZIP_SOURCE_CLOSE:
            fd_ = TFd();
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t))
                return Fail(0, QStringLiteral("libzip asked for too small a record"));
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            // The size and time reported are those from the check, not from the file as it is now.
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            st->size = zip_uint64_t(file_.size);
            st->mtime = file_.modified;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            // Copies error_ into the buffer libzip supplies.
            return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // The bitmap lists exactly the commands handled above; -1 ends the list.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            // Any other command is refused with ZIP_ER_OPNOTSUPP.
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    int folderFd_;
    TPrepared file_;
    TFd fd_;
    // Bytes delivered since the last OPEN.
    qint64 done_ = 0;
    zip_error_t error_;
    // Stays empty unless the file failed while being packed.
    QString failure_;
};

// An archive with no member: the end-of-central-directory record alone.
QByteArray EmptyArchive() {
    // After the signature, the zero bytes give zero entries, a zero directory size and offset, and
    // no comment.
    QByteArray bytes(22, '\0');
    const char signature[] = {'P', 'K', 5, 6};
    std::memcpy(bytes.data(), signature, 4);
    return bytes;
}

// zip_open reports an error code that is not tied to an archive, so the text is built from the
// code.
QString ZipOpenErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// Writes files as the archive at workPath in one pass. On failure: false,
// with *failed the entry whose file failed (or -1) and *error the reason.
bool WriteArchive(const QString& workPath, const std::vector<TPrepared>& files,
                  const std::map<QByteArray, TFd>& folders, qsizetype* failed, QString* error) {
    *failed = -1;
    if (files.empty()) {
        // libzip writes no file for an archive without members.
        QFile file(workPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(EmptyArchive()) != 22 || !file.flush()) {
            *error = file.errorString();
            return false;
        }
        return true;
    }
    int code = 0;
    zip_t* archive =
        zip_open(QFile::encodeName(workPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        *error = ZipOpenErrorText(code);
        return false;
    }
    // The sources outlive the archive's close, which reads them.
    std::vector<std::unique_ptr<TMemberSource>> sources;
    // zip_discard frees the archive without writing it; returning false lets callers return the
    // lambda's result directly.
    const auto abandon = [archive, error](const QString& why) {
        *error = why;
        zip_discard(archive);
        return false;
    };
    for (const TPrepared& file : files) {
        // Each entry of files was added only after its folder was found valid in the map, so at()
        // finds it. unique_ptr keeps each source's address fixed while the vector grows.
        sources.push_back(std::make_unique<TMemberSource>(folders.at(file.folder).Get(), file));
        zip_source_t* source =
            zip_source_function(archive, &TMemberSource::Callback, sources.back().get());
        if (!source)
            return abandon(QString::fromLocal8Bit(zip_strerror(archive)));
        const zip_int64_t index =
            zip_file_add(archive, file.member.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // A source that zip_file_add did not accept still belongs to this code and is freed
            // here.
            zip_source_free(source);
            return abandon(QString::fromLocal8Bit(zip_strerror(archive)));
        }
        // zlib's own default level: libzip's default is the best compression,
        // which on page data is several times slower for a few per cent.
        if (zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, kDeflateLevel) !=
            0)
            return abandon(QString::fromLocal8Bit(zip_strerror(archive)));
        zip_file_set_mtime(archive, zip_uint64_t(index), file.modified, 0);
    }
    // zip_close is where the sources are opened and read, so a failure here can come from any
    // file.
    if (zip_close(archive) == 0)
        return true;
    const QString why = QString::fromLocal8Bit(zip_strerror(archive));
    // Sources follow the order of files, so the first one holding a failure gives the index to
    // drop. When none holds one, *failed stays -1 and the caller stops trying.
    for (qsizetype i = 0; i < qsizetype(sources.size()); ++i)
        if (!sources[size_t(i)]->Failure().isEmpty()) {
            *failed = i;
            return abandon(sources[size_t(i)]->Failure());
        }
    return abandon(why);
}

} // namespace

const std::vector<TSource>& Sources() {
    // Members appear in this order of folders. Files matched by more than one entry are removed
    // again in DiagnosticFiles.
    static const std::vector<TSource> sources = {
        {QStringLiteral("Quillharbor/Config/"), QStringLiteral("*")},
        {QStringLiteral("Quillharbor/Spool/"), QStringLiteral("*")},
        {QStringLiteral("Quillharbor/"), QStringLiteral("*.emf")},
        {QStringLiteral("Quillharbor/"), QStringLiteral("*.hdr")},
        {QStringLiteral("Quillharbor/"), QStringLiteral("*.pdf")},
    };
    return sources;
}

QString DisplayPath(const QByteArray& path) {
    QString shown;
    ForEachCharacter(
        path,
        [&shown](char32_t cp) {
            if (IsControl(cp))
                shown += QStringLiteral("\\x%1").arg(uint(cp), 2, 16, QLatin1Char('0'));
            else
                shown += QString::fromUcs4(&cp, 1);
        },
        [&shown](uchar byte) {
            shown += QStringLiteral("\\x%1").arg(uint(byte), 2, 16, QLatin1Char('0'));
        });
    return shown;
}

QString MemberName(const QByteArray& folder, const QByteArray& name) {
    // Only the name is cleaned; folder comes from the fixed source list and is taken as UTF-8 as
    // it stands.
    QString safe;
    ForEachCharacter(
        name,
        [&safe](char32_t cp) {
            if (IsControl(cp) || cp == U'\\')
                safe += QLatin1Char('_');
            else
                safe += QString::fromUcs4(&cp, 1);
        },
        [&safe](uchar) { safe += QLatin1Char('_'); });
    // Replacing pairs left to right leaves no two dots together.
    safe.replace(QStringLiteral(".."), QStringLiteral("._"));
    return QString::fromUtf8(folder) + safe;
}

void RetrieveFileNames(const QString& base, const QString& folder, const QString& mask,
                       TListing& listing) {
    // An empty base stops here, before any open, so nothing is looked up relative to the working
    // folder or the root.
    if (base.isEmpty())
        return;
    const QByteArray folderBytes = folder.toUtf8();
    QByteArray reached;
    QString why;
    const TFd dirFd = OpenFolder(base, folderBytes, &reached, &why);
    if (!dirFd.Valid()) {
        if (!why.isEmpty())
            AddSkipped(listing.skipped, ShownPath(base, reached), why);
        return;
    }
    std::vector<QByteArray> names;
    {
        // dup gives the stream its own descriptor, which closedir closes, while dirFd stays open
        // for fstatat below. A failed dup makes fdopendir fail, which is reported with errno.
        DIR* dir = ::fdopendir(::dup(dirFd.Get()));
        if (!dir) {
            AddSkipped(listing.skipped, ShownPath(base, folderBytes), ErrnoText(errno));
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir returns names in no fixed order; sorting bytewise gives the name order the listing
    // promises.
    std::sort(names.begin(), names.end());
    const QByteArray pattern = mask.toUtf8();
    for (const QByteArray& name : names) {
        // FNM_CASEFOLD lets "*.pdf" match "A.PDF". Without FNM_PERIOD, "*" also matches names
        // starting with a dot.
        if (::fnmatch(pattern.constData(), name.constData(), FNM_CASEFOLD) != 0)
            continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW describes a link itself, so it is reported as a link, not as its
        // target.
        if (::fstatat(dirFd.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            AddSkipped(listing.skipped, ShownPath(base, folderBytes, name), ErrnoText(errno));
        } else if (S_ISDIR(st.st_mode)) {
            // Subfolders are neither searched nor reported.
            continue;
        } else if (S_ISLNK(st.st_mode)) {
            AddSkipped(listing.skipped, ShownPath(base, folderBytes, name),
                       LinkReason(dirFd.Get(), name));
        } else if (!S_ISREG(st.st_mode)) {
            AddSkipped(listing.skipped, ShownPath(base, folderBytes, name),
                       QStringLiteral("not a regular file"));
        } else {
            // Only folder and name are kept; the file is checked again when the zip is written.
            listing.files.push_back({folderBytes, name});
        }
    }
}

TListing DiagnosticFiles(const QString& base) {
    TListing listing;
    for (const TSource& source : Sources())
        RetrieveFileNames(base, source.folder, source.mask, listing);
    QSet<QByteArray> seen;
    std::vector<TFound> unique;
    // The key is folder plus name; the first occurrence is kept and the order is preserved.
    for (TFound& found : listing.files)
        if (!seen.contains(found.folder + found.name)) {
            seen.insert(found.folder + found.name);
            unique.push_back(std::move(found));
        }
    listing.files = std::move(unique);
    return listing;
}

TOutcome WriteDiagnosticZip(const QString& zipPath, const QString& base, const TListing& listing) {
    TOutcome outcome;
    outcome.skipped = listing.skipped;
    const QFileInfo target(zipPath);
    // A unique name beside the target: renamed over it only when complete.
    QTemporaryFile reserve(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                           QStringLiteral(".XXXXXX"));
    // The file must outlive close() so libzip can write it; on failure it is removed explicitly.
    reserve.setAutoRemove(false);
    if (!reserve.open()) {
        outcome.error = reserve.errorString();
        return outcome;
    }
    // Readable as any file the operator saves; libzip keeps the mode.
    reserve.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                           QFileDevice::ReadGroup | QFileDevice::ReadOther);
    const QString workPath = reserve.fileName();
    // Closed so that libzip opens the file by its path.
    reserve.close();

    // Each file is checked now and read when libzip writes it, through the
    // folder opened here, so a folder swapped for a link meanwhile is not
    // followed either.
    std::map<QByteArray, TFd> folders;
    std::vector<TPrepared> files;
    for (const TFound& found : listing.files) {
        const QString shown = ShownPath(base, found.folder, found.name);
        // Each folder is opened once and cached, failures included as invalid TFd, so a folder
        // that fails is not retried for each of its files.
        auto folder = folders.find(found.folder);
        if (folder == folders.end()) {
            QByteArray reached;
            QString why;
            folder =
                folders.emplace(found.folder, OpenFolder(base, found.folder, &reached, &why)).first;
        }
        if (!folder->second.Valid()) {
            AddSkipped(outcome.skipped, shown, QStringLiteral("its folder cannot be opened"));
            continue;
        }
        // The file's check runs on a descriptor opened through the cached folder, with the same
        // flags TMemberSource uses later.
        const TFd fd(::openat(folder->second.Get(), found.name.constData(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd.Valid()) {
            const int code = errno;
            struct stat link {};
            if (::fstatat(folder->second.Get(), found.name.constData(), &link,
                          AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode))
                AddSkipped(outcome.skipped, shown, LinkReason(folder->second.Get(), found.name));
            else
                AddSkipped(outcome.skipped, shown, ErrnoText(code));
            continue;
        }
        if (::fstat(fd.Get(), &st) != 0) {
            AddSkipped(outcome.skipped, shown, ErrnoText(errno));
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            AddSkipped(outcome.skipped, shown, QStringLiteral("not a regular file"));
            continue;
        }
        // A file of 600 MB is left out with a message naming its size and the 512 MB limit.
        if (st.st_size > kLargestFile) {
            AddSkipped(outcome.skipped, shown,
                       QStringLiteral("%1 bytes, more than the %2 MB a file may have here")
                           .arg(qint64(st.st_size))
                           .arg(kLargestFile / (1024 * 1024)));
            continue;
        }
        char probe;
        // Reading one byte catches a file that opens but cannot be read, so it is left out here
        // instead of failing the archive; empty files skip the probe.
        if (st.st_size > 0 && ::pread(fd.Get(), &probe, 1, 0) < 0) {
            AddSkipped(outcome.skipped, shown, ErrnoText(errno));
            continue;
        }
        files.push_back({found.folder, found.name, MemberName(found.folder, found.name), shown,
                         st.st_dev, st.st_ino, qint64(st.st_size), st.st_mtime});
    }
    // A file whose own name is safe keeps it; one renamed gives way to it.
    QSet<QString> members;
    // Every unchanged name is reserved first, so a cleaned name never takes one that an untouched
    // file keeps.
    for (const TPrepared& file : files)
        if (file.member.toUtf8() == file.folder + file.name)
            members.insert(file.member);
    for (TPrepared& file : files) {
        if (file.member.toUtf8() == file.folder + file.name)
            continue;
        const QString wanted = file.member;
        // If "Config/a._b.ini" is taken, "Config/a._b~2.ini", then "~3", and so on are tried. A
        // leading dot is no suffix: "Config/.x" becomes "Config/.x~2".
        for (int n = 2; members.contains(file.member); ++n) {
            const int dot = int(wanted.lastIndexOf(QLatin1Char('.')));
            const bool hasSuffix = dot > wanted.lastIndexOf(QLatin1Char('/')) + 1;
            file.member = hasSuffix
                              ? wanted.left(dot) + QStringLiteral("~%1").arg(n) + wanted.mid(dot)
                              : wanted + QStringLiteral("~%1").arg(n);
        }
        members.insert(file.member);
        outcome.renamed.push_back({file.shown, file.member});
    }

    bool ok = false;
    // Each failed attempt removes one file, so at most kWriteAttempts writes happen. A failure on
    // the last attempt leaves ok false with the prefixed error.
    for (int attempt = 0; attempt < kWriteAttempts && !ok; ++attempt) {
        qsizetype failed = -1;
        ok = WriteArchive(workPath, files, folders, &failed, &outcome.error);
        // A failure not tied to one file would happen again, so retrying stops.
        if (ok || failed < 0)
            break;
        const TPrepared& gone = files[size_t(failed)];
        AddSkipped(outcome.skipped, gone.shown, outcome.error);
        // A file that was dropped is no longer reported as renamed.
        outcome.renamed.erase(
            std::remove_if(outcome.renamed.begin(), outcome.renamed.end(),
                           [&gone](const TRenamed& r) { return r.path == gone.shown; }),
            outcome.renamed.end());
        // The path is prefixed so that, if the attempts run out, the error names the file
        // involved.
        outcome.error = QStringLiteral("%1: %2").arg(gone.shown, outcome.error);
        files.erase(files.begin() + failed);
    }
    // rename replaces an existing target in one step, as POSIX rename does.
    if (ok && std::rename(QFile::encodeName(workPath).constData(),
                          QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
        ok = false;
        outcome.error = ErrnoText(errno);
    }
    if (!ok) {
        // The work file goes on any failure, and an older file at zipPath is left as it was.
        QFile::remove(workPath);
        LOG_ERROR("Diagnostic zip {} not written: {}", zipPath.toStdString(),
                  outcome.error.toStdString());
        return outcome;
    }
    // Earlier failed attempts may have left text in error.
    outcome.error.clear();
    // members follows files, which is the order the archive was written in.
    for (const TPrepared& file : files)
        outcome.members.append(file.member);
    for (const TSkipped& skipped : outcome.skipped)
        LOG_MESSAGE("Diagnostic zip: {} left out: {}", skipped.path.toStdString(),
                    skipped.reason.toStdString());
    for (const TRenamed& renamed : outcome.renamed)
        LOG_MESSAGE("Diagnostic zip: {} packed as {}", renamed.path.toStdString(),
                    renamed.member.toStdString());
    outcome.written = true;
    return outcome;
}

} // namespace diagnosticzip
