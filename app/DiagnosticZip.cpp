#include "app/DiagnosticZip.h"

#include "platform/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryFile>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace diagnosticzip {
namespace {

constexpr zip_uint32_t kDeflateLevel = 6;
// A file this large tells nothing a diagnosis needs and would only strain
// the memory; it is left out.
constexpr qint64 kLargestFile = 512ll * 1024 * 1024;

// An archive with no member: the end-of-central-directory record alone.
QByteArray EmptyArchive() {
    QByteArray bytes(22, '\0');
    const char signature[] = {'P', 'K', 5, 6};
    std::memcpy(bytes.data(), signature, 4);
    return bytes;
}

QString ZipErrorText(zip_t* archive) {
    return QString::fromLocal8Bit(zip_strerror(archive));
}

QString ZipOpenErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// The archive being written, in a file of its own beside the one asked for;
// it takes the asked name only once complete.
class TArchiveWriter {
  public:
    // Read files wait in memory until the archive is written; past
    // pendingLimit the members gathered so far are written out, so a spool
    // folder full of pages never has to fit in memory at once.
    TArchiveWriter(QString workPath, qint64 pendingLimit)
        : workPath_(std::move(workPath)), pendingLimit_(pendingLimit) {}
    ~TArchiveWriter() {
        if (archive_)
            zip_discard(archive_);
    }

    bool Add(const QString& name, const QByteArray& data, const QDateTime& modified) {
        if (!archive_ && !Open())
            return false;
        // libzip frees the copy once it has written it.
        void* copy = std::malloc(size_t(std::max<qsizetype>(data.size(), 1)));
        if (!copy) {
            error_ = QStringLiteral("Out of memory");
            return false;
        }
        std::memcpy(copy, data.constData(), size_t(data.size()));
        zip_source_t* source = zip_source_buffer(archive_, copy, zip_uint64_t(data.size()), 1);
        if (!source) {
            std::free(copy);
            error_ = ZipErrorText(archive_);
            return false;
        }
        const QByteArray utf8 = name.toUtf8();
        const zip_int64_t index =
            zip_file_add(archive_, utf8.constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            error_ = ZipErrorText(archive_);
            return false;
        }
        // zlib's own default level: libzip's default is the best compression,
        // which on page data is several times slower for a few per cent.
        if (zip_set_file_compression(archive_, zip_uint64_t(index), ZIP_CM_DEFLATE,
                                     kDeflateLevel) != 0) {
            error_ = ZipErrorText(archive_);
            return false;
        }
        if (modified.isValid())
            zip_file_set_mtime(archive_, zip_uint64_t(index), time_t(modified.toSecsSinceEpoch()),
                               0);
        pending_ += data.size();
        ++members_;
        return pending_ < pendingLimit_ || Commit();
    }

    // Writes what has been added so far; the next Add opens the archive again.
    bool Commit() {
        if (!archive_)
            return true;
        zip_t* archive = archive_;
        archive_ = nullptr;
        pending_ = 0;
        if (zip_close(archive) != 0) {
            error_ = ZipErrorText(archive);
            zip_discard(archive);
            return false;
        }
        return true;
    }

    // Completes the work file: the archive written, or an empty one when no
    // member was added (libzip writes no file for an empty archive).
    bool Finish() {
        if (!Commit())
            return false;
        if (members_ > 0)
            return true;
        QFile file(workPath_);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(EmptyArchive()) != 22 || !file.flush()) {
            error_ = file.errorString();
            return false;
        }
        return true;
    }

    const QString& Error() const { return error_; }

  private:
    bool Open() {
        const QByteArray path = QFile::encodeName(workPath_);
        // The first time the (empty) work file is truncated; later the
        // members already written are kept.
        int code = 0;
        archive_ = zip_open(path.constData(), opened_ ? 0 : ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (!archive_) {
            error_ = ZipOpenErrorText(code);
            return false;
        }
        opened_ = true;
        return true;
    }

    QString workPath_;
    qint64 pendingLimit_;
    zip_t* archive_ = nullptr;
    bool opened_ = false;
    qint64 pending_ = 0;
    int members_ = 0;
    QString error_;
};

} // namespace

const std::vector<TSource>& Sources() {
    static const std::vector<TSource> sources = {
        {QStringLiteral("Quillharbor/Config/"), QStringLiteral("*")},
        {QStringLiteral("Quillharbor/Spool/"), QStringLiteral("*")},
        {QStringLiteral("Quillharbor/"), QStringLiteral("*.emf")},
        {QStringLiteral("Quillharbor/"), QStringLiteral("*.hdr")},
        {QStringLiteral("Quillharbor/"), QStringLiteral("*.pdf")},
    };
    return sources;
}

void RetrieveFileNames(const QString& base, const QString& folder, const QString& mask,
                       QStringList& names) {
    if (base.isEmpty())
        return;
    const QDir dir(QDir(base).filePath(folder));
    if (!dir.exists())
        return;
    const QStringList found =
        dir.entryList(QStringList{mask}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : found)
        names.append(dir.filePath(name));
}

QStringList DiagnosticFileNames(const QString& base) {
    QStringList names;
    for (const TSource& source : Sources())
        RetrieveFileNames(base, source.folder, source.mask, names);
    names.removeDuplicates();
    return names;
}

QString MemberName(const QString& base, const QString& path) {
    const QFileInfo info(path);
    if (!base.isEmpty()) {
        const QString relative = QDir(base).relativeFilePath(info.absoluteFilePath());
        if (!relative.startsWith(QStringLiteral("../")) && !QDir::isAbsolutePath(relative))
            return relative;
    }
    return info.absoluteDir().dirName() + QLatin1Char('/') + info.fileName();
}

TOutcome WriteDiagnosticZip(const QString& zipPath, const QString& base, const QStringList& files,
                            qint64 pendingBytesLimit) {
    TOutcome outcome;
    const QFileInfo target(zipPath);
    // A unique name beside the target: renamed over it only when complete.
    QTemporaryFile reserve(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                           QStringLiteral(".XXXXXX"));
    reserve.setAutoRemove(false);
    if (!reserve.open()) {
        outcome.error = reserve.errorString();
        return outcome;
    }
    // Readable as any file the operator saves; libzip keeps the mode.
    reserve.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                           QFileDevice::ReadGroup | QFileDevice::ReadOther);
    const QString workPath = reserve.fileName();
    reserve.close();

    bool ok = true;
    QSet<QString> names;
    {
        TArchiveWriter writer(workPath, pendingBytesLimit);
        for (const QString& path : files) {
            if (path.isEmpty())
                continue;
            const QString name = MemberName(base, path);
            if (names.contains(name))
                continue;
            QFile file(path);
            if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
                LOG_MESSAGE("Diagnostic zip: {} left out: {}", path.toStdString(),
                            file.errorString().toStdString());
                outcome.skipped.append(path);
                continue;
            }
            if (file.size() > kLargestFile) {
                LOG_MESSAGE("Diagnostic zip: {} left out: {} bytes", path.toStdString(),
                            file.size());
                outcome.skipped.append(path);
                continue;
            }
            const QByteArray data = file.readAll();
            if (file.error() != QFileDevice::NoError) {
                LOG_MESSAGE("Diagnostic zip: {} left out: {}", path.toStdString(),
                            file.errorString().toStdString());
                outcome.skipped.append(path);
                continue;
            }
            if (!writer.Add(name, data, QFileInfo(file).lastModified())) {
                ok = false;
                break;
            }
            names.insert(name);
            outcome.members.append(name);
        }
        ok = ok && writer.Finish();
        if (!ok)
            outcome.error = writer.Error();
    }
    if (ok && std::rename(QFile::encodeName(workPath).constData(),
                          QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
        ok = false;
        outcome.error = QString::fromLocal8Bit(std::strerror(errno));
    }
    if (!ok) {
        QFile::remove(workPath);
        outcome.members.clear();
        LOG_ERROR("Diagnostic zip {} not written: {}", zipPath.toStdString(),
                  outcome.error.toStdString());
        return outcome;
    }
    outcome.written = true;
    return outcome;
}

} // namespace diagnosticzip
