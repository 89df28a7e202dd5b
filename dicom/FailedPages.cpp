#include "dicom/FailedPages.h"

#include "dicom/DicomCharacterSets.h"
#include "dicom/SupportFunctions.h"
#include "dicom/VisibleText.h"
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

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

std::string AllValues(const TDcmDataSet& page, int group, int element) {
    std::string value;
    DcmFindAndGetStringArray(page, group, element, false, value);
    return value;
}

// A value without its padding: spaces, or the NULs some systems use, at
// either end. Anything else, a line break above all, is part of the value.
QString WithoutPadding(const QString& text) {
    qsizetype first = 0, last = text.size();
    const auto padding = [](QChar c) { return c == QLatin1Char(' ') || c.unicode() == 0; };
    while (first < last && padding(text[first]))
        ++first;
    while (last > first && padding(text[last - 1]))
        --last;
    return text.mid(first, last - first);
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

namespace {

// The page described; `patientId` gets its Patient ID as decoded, before
// it is made fit to be shown, which names the page's file.
TFailedPage Describe(const TDcmDataSet& page, QString& patientId) {
    TFailedPage failed;
    // The texts are decoded from the character sets that the page's
    // (0008,0005) names, all of them, as the patient list reads them.
    const std::string characterSet = AllValues(page, 0x0008, 0x0005);
    const auto text = [&](int group, int element) {
        return WithoutPadding(DecodeDicomText(Element(page, group, element), characterSet));
    };
    patientId = text(0x0010, 0x0020);
    // Shown as the patient list shows them: a name or ID holding a line
    // break or another hidden character must not forge lines of the
    // dialog or of the log, nor pass for another patient.
    failed.patientName = ShownIdentity(
        WithoutPadding(DecodePersonName(AllValues(page, 0x0010, 0x0010), characterSet)));
    failed.patientId = ShownIdentity(patientId);
    failed.studyId = ShownIdentity(text(0x0020, 0x0010));
    bool ok = false;
    const int number = QString::fromStdString(Element(page, 0x0020, 0x0013)).trimmed().toInt(&ok);
    failed.instanceNumber = ok && number > 0 ? number : 0;
    failed.sopInstanceUid = Element(page, 0x0008, 0x0018);
    failed.jobKey = Element(page, 0x0010, 0x0020) + '|' + Element(page, 0x0020, 0x000D) + '|' +
                    Element(page, 0x0020, 0x000E);
    return failed;
}

} // namespace

TFailedPage DescribeFailedPage(const TDcmDataSet& page) {
    QString patientId;
    return Describe(page, patientId);
}

TFailedPage KeepFailedPage(const TDcmDataSet& page, const QDateTime& when) {
    QString patientId;
    TFailedPage failed = Describe(page, patientId);
    const QString folder = FailedPagesFolder();
    if (QString why; !MakeFolder(folder, why)) {
        failed.problem = QStringLiteral("the folder %1 could not be made: %2").arg(folder, why);
        return failed;
    }
    // Named after the ID itself, not after its shown form.
    const QString name = FailedPageFileName(when, patientId, failed.instanceNumber);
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

namespace {

// Opens the log for appending, or says why it may not be written: the log
// is only ever a regular file of its own. A symbolic link, or a second name
// of another file, would have every line appended to whatever it names.
int OpenLogForAppend(const QString& path, QString& problem) {
    // Not blocking: a FIFO put in its place must not stop the sender.
    const int fd =
        ::open(QFile::encodeName(path).constData(),
               O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        problem = error == ELOOP
                      ? QStringLiteral("%1 is a symbolic link; nothing is written to it").arg(path)
                      : QStringLiteral("%1 could not be opened: %2")
                            .arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        problem =
            S_ISREG(st.st_mode)
                ? QStringLiteral("%1 is a second name of another file; nothing is written "
                                 "to it")
                      .arg(path)
                : QStringLiteral("%1 is not a regular file; nothing is written to it").arg(path);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

QString LogFailedPage(const TFailedPage& page, const QString& why, const QDateTime& when) {
    const std::string text = FailedPageLogText(page) + " (" + why.simplified().toStdString() + ")";
    LOG_ERROR("{}", text);
    // Exactly one line per page, whatever the names, the reason or the
    // paths hold: a line break becomes a visible token.
    const std::string line =
        VisibleText(when.toString(Qt::ISODate) + QLatin1Char(' ') + QString::fromStdString(text))
            .toStdString() +
        '\n';
    // Appends of one write each, so that lines of two programs never mix.
    QDir().mkpath(FailedPagesFolder());
    QString problem;
    const int fd = OpenLogForAppend(FailedPagesLogPath(), problem);
    if (fd >= 0) {
        const ssize_t written = ::write(fd, line.data(), line.size());
        if (written != ssize_t(line.size()))
            problem = QStringLiteral("%1 could not be written: %2")
                          .arg(FailedPagesLogPath(),
                               written < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                           : QStringLiteral("the disk is full"));
        ::close(fd);
    }
    if (!problem.isEmpty()) {
        // The line is not lost: the standard error has it, and the caller
        // tells the operator why the log does not.
        LOG_ERROR("Failed pages log: {}", problem.toStdString());
        std::fprintf(stderr, "%s%s\n", line.c_str(),
                     VisibleText(QStringLiteral("(not in the log: ") + problem + QLatin1Char(')'))
                         .toStdString()
                         .c_str());
    }
    return problem;
}

QStringList FailedPagesLines(const std::vector<TFailedPage>& pages) {
    QStringList lines;
    const TFailedPage* group = nullptr;
    QStringList logProblems;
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
        if (!page.logProblem.isEmpty() && !logProblems.contains(page.logProblem))
            logProblems << page.logProblem;
    }
    for (const QString& problem : logProblems)
        lines << QString()
              << QStringLiteral("Not written to the failed pages log: %1").arg(problem);
    // One line is one line on the screen too.
    for (QString& line : lines)
        line = VisibleText(line);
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
