#include "dicom/FailedPages.h"

#include "dicom/DicomTextEncoding.h"
#include "dicom/SupportFunctions.h"
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <unicode/ucnv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Element(const TDcmDataSet& page, int group, int element) {
    std::string value;
    DcmFindAndGetString(page, group, element, false, value);
    return value;
}

// Text of the page in the character set its (0008,0005) names first.
QString PageText(const TDcmDataSet& page, const std::string& bytes) {
    if (bytes.empty())
        return {};
    const std::vector<std::string_view> sets =
        SplitCharacterSetValues(Element(page, 0x0008, 0x0005));
    const uint32_t codePage =
        sets.empty() ? kDefaultCodePage : CodePageForCharacterSet(std::string(sets.front()));
    if (UConverter* converter = ThreadIcuConverter(codePage)) {
        std::u16string text(bytes.size() * 2 + 2, u'\0');
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length =
            ucnv_toUChars(converter, reinterpret_cast<UChar*>(text.data()), int32_t(text.size()),
                          bytes.data(), int32_t(bytes.size()), &status);
        if (U_SUCCESS(status))
            return QString::fromUtf16(text.data(), length);
    }
    return QString::fromLatin1(bytes);
}

// Reserves the name: created empty here, so no other writer can take it.
bool Reserve(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Makes the folder and those above it; why not, when it cannot.
bool MakeFolder(const QString& folder, QString& why) {
    if (QDir().mkpath(folder) && QFileInfo(folder).isDir())
        return true;
    QString path;
    for (const QString& part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(path);
        struct stat st {};
        if (::stat(name.constData(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            why = QStringLiteral("%1 is a file, not a folder").arg(path);
            return false;
        }
        if (::mkdir(name.constData(), 0755) != 0 && errno != EEXIST) {
            why = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
    }
    why = QStringLiteral("it is not a folder that can be used");
    return false;
}

QString PageName(const TFailedPage& page) {
    return page.instanceNumber > 0 ? QStringLiteral("Page %1").arg(page.instanceNumber)
                                   : QStringLiteral("A page without a number");
}

} // namespace

QString FailedPagesFolder() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // The base directory rules: a relative path is not to be used.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/tallowbrook/failed");
}

QString FileNameSafe(const QString& text) {
    QString safe;
    for (const QChar c : text.trimmed()) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                           c == QLatin1Char('.') || c == QLatin1Char('-');
        safe += plain ? c : QLatin1Char('-');
    }
    while (safe.startsWith(QLatin1Char('.')))
        safe[0] = QLatin1Char('-');
    // Patient IDs are at most 64 characters; anything longer is not one.
    safe.truncate(64);
    return safe.isEmpty() ? QStringLiteral("no-ID") : safe;
}

QString FailedPageFileName(const QDateTime& when, const QString& patientId, int instanceNumber) {
    return QStringLiteral("%1_%2_%3.dcm")
        .arg(when.toString(QStringLiteral("yyyyMMdd-HHmmss")), FileNameSafe(patientId))
        .arg(instanceNumber < 0 ? 0 : instanceNumber, 4, 10, QLatin1Char('0'));
}

TFailedPage DescribeFailedPage(const TDcmDataSet& page) {
    TFailedPage failed;
    failed.patientName = PageText(page, Element(page, 0x0010, 0x0010)).trimmed();
    failed.patientId = PageText(page, Element(page, 0x0010, 0x0020)).trimmed();
    failed.studyId = PageText(page, Element(page, 0x0020, 0x0010)).trimmed();
    bool ok = false;
    const int number = QString::fromStdString(Element(page, 0x0020, 0x0013)).trimmed().toInt(&ok);
    failed.instanceNumber = ok && number > 0 ? number : 0;
    failed.sopInstanceUid = Element(page, 0x0008, 0x0018);
    failed.jobKey = Element(page, 0x0010, 0x0020) + '|' + Element(page, 0x0020, 0x000D) + '|' +
                    Element(page, 0x0020, 0x000E);
    return failed;
}

TFailedPage KeepFailedPage(const TDcmDataSet& page, const QDateTime& when) {
    TFailedPage failed = DescribeFailedPage(page);
    const QString folder = FailedPagesFolder();
    if (QString why; !MakeFolder(folder, why)) {
        failed.problem = QStringLiteral("the folder %1 could not be made: %2").arg(folder, why);
        return failed;
    }
    const QString name = FailedPageFileName(when, failed.patientId, failed.instanceNumber);
    const QString stem = folder + QLatin1Char('/') + name.chopped(4);
    QString path = stem + QStringLiteral(".dcm");
    for (int n = 2; !Reserve(path); ++n) {
        if (errno != EEXIST || n > 9999) {
            failed.problem = QStringLiteral("%1 could not be created: %2")
                                 .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return failed;
        }
        path = stem + QStringLiteral("-%1.dcm").arg(n);
    }

    // A copy: the caller's page stays as it is.
    DcmFileFormat file(&page.DataSet());
    E_TransferSyntax xfer = page.DataSet().getOriginalXfer();
    if (xfer == EXS_Unknown || !file.getDataset()->canWriteXfer(xfer))
        xfer = EXS_LittleEndianExplicit;
    const QByteArray fileName = QFile::encodeName(path);
    errno = 0;
    const OFCondition saved = file.saveFile(fileName.constData(), xfer);
    const int writeError = errno;
    QString problem;
    if (saved.bad()) {
        // The toolkit says only that the stream ended; the system says why.
        const bool said = writeError == ENOSPC || writeError == EDQUOT || writeError == EFBIG ||
                          writeError == EIO || writeError == EROFS;
        problem = said ? QString::fromLocal8Bit(std::strerror(writeError))
                       : QString::fromLatin1(saved.text());
    }
    if (problem.isEmpty()) {
        // The last of the file goes out as it is closed, where a full disk
        // is not reported: the size tells.
        const Uint32 expected = file.calcElementLength(xfer, EET_UndefinedLength);
        struct stat st {};
        if (::stat(fileName.constData(), &st) != 0 ||
            (expected != DCM_UndefinedLength && st.st_size != off_t(expected)))
            problem =
                QStringLiteral("only part of it reached the disk (%1)")
                    .arg(QString::fromLocal8Bit(std::strerror(writeError ? writeError : EIO)));
    }
    if (!problem.isEmpty()) {
        QFile::remove(path);
        failed.problem = QStringLiteral("%1 could not be written: %2").arg(path, problem);
        return failed;
    }
    failed.path = path;
    return failed;
}

QString FailedPagesLogPath() {
    return FailedPagesFolder() + QStringLiteral("/failed.log");
}

void LogFailedPage(const TFailedPage& page, const QString& why, const QDateTime& when) {
    const std::string text = FailedPageLogText(page) + " (" + why.simplified().toStdString() + ")";
    LOG_ERROR("{}", text);
    const std::string line = when.toString(Qt::ISODate).toStdString() + ' ' + text + '\n';
    // Appends of one write each, so that lines of two programs never mix.
    QDir().mkpath(FailedPagesFolder());
    const int fd = ::open(QFile::encodeName(FailedPagesLogPath()).constData(),
                          O_WRONLY | O_CREAT | O_APPEND, 0644);
    bool written = false;
    if (fd >= 0) {
        written = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
        ::close(fd);
    }
    if (!written)
        std::fprintf(stderr, "%s", line.c_str());
}

QStringList FailedPagesLines(const std::vector<TFailedPage>& pages) {
    QStringList lines;
    const TFailedPage* group = nullptr;
    for (const TFailedPage& page : pages) {
        if (group == nullptr || group->patientId != page.patientId ||
            group->patientName != page.patientName || group->studyId != page.studyId) {
            if (group != nullptr)
                lines << QString();
            group = &page;
            lines << QStringLiteral("Patient: %1, ID: %2").arg(page.patientName, page.patientId)
                  << QStringLiteral("Study ID: %1").arg(page.studyId);
        }
        if (page.Kept())
            lines << QStringLiteral("%1 kept as: %2").arg(PageName(page), page.path);
        else
            lines << QStringLiteral("%1 could not be kept as a file: %2")
                         .arg(PageName(page), page.problem);
    }
    return lines;
}

std::string FailedPageLogText(const TFailedPage& page) {
    const QString who = QStringLiteral("%1 of patient %2 (ID %3), study ID %4, SOP Instance UID %5")
                            .arg(PageName(page), page.patientName, page.patientId, page.studyId,
                                 QString::fromStdString(page.sopInstanceUid));
    if (page.Kept())
        return (who + QStringLiteral(" not stored; kept as ") + page.path).toStdString();
    return (who + QStringLiteral(" not stored, and NOT kept: ") + page.problem).toStdString();
}
