#include "dicom/SupportFunctionsHeaderFile.h"

#include "platform/DicomNesting.h"
#include "platform/Log.h"

#include <dcmtk/dcmdata/dcdatset.h>

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Save and load settings of the header file, in DCMTK's numbering.
constexpr int kWriteXfer = kXferLittleEndianImplicit;
constexpr int kEncodingExplicitLength = 0;
constexpr int kGroupLengthRecalc = 3;
constexpr int kPaddingNoChange = 0;
constexpr int kReadXferAutoDetect = kXferUnknown;
constexpr int kGroupLengthNoChange = 0;
constexpr uint32_t kMaxReadLength = 4096;
constexpr int kReadModeAutoDetect = 0;

const QString kCaption = QStringLiteral("Warning");

std::mutex& HookMutex() {
    static std::mutex m;
    return m;
}

THeaderFileMessage& HookSlot() {
    static THeaderFileMessage hook;
    return hook;
}

void ShowMessageBox(const QString& text, const QString& caption) {
    // A box needs a widget application and its thread; elsewhere the log
    // is all there is.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        LOG_ERROR("{}", text.toStdString());
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void Warn(const char* prefix, const std::string& reason) {
    // Condition texts are 8-bit text in the default code page.
    const QString text = QString::fromLatin1(prefix) + QString::fromLatin1(reason);
    THeaderFileMessage hook;
    {
        std::lock_guard lock(HookMutex());
        hook = HookSlot();
    }
    if (hook)
        hook(text, kCaption);
    else
        ShowMessageBox(text, kCaption);
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// DCMTK does not pass on every failed write (a full disk, a file size
// limit): the save can report success for a cut-off file. Reading it back
// catches that; a cut inside an element fails the load, a cut between
// elements loses some of them.
bool WrittenCompletely(const std::string& path, const TDcmDataSet& dataSet) {
    TDcmFileFormat file;
    if (file.LoadFile(path.c_str(), kReadXferAutoDetect, kGroupLengthNoChange, kMaxReadLength,
                      kReadModeAutoDetect)
            .Bad())
        return false;
    return file.GetDataSet()->DataSet().card() == dataSet.DataSet().card();
}

} // namespace

std::string HeaderFilePath(const std::string& name) {
    return name + ".hdr";
}

void SetHeaderFileMessageHook(THeaderFileMessage hook) {
    std::lock_guard lock(HookMutex());
    HookSlot() = std::move(hook);
}

bool WriteHeaderFile(const TDcmDataSet& dataSet, const std::string& name) {
    LOG_METHOD();
    const std::string path = HeaderFilePath(name);
    LOG_VALUE("File", path);
    constexpr const char* kPrefix = "Error storing spool file :";

    // An earlier job's header must not survive a failed write: the pages of
    // this job would otherwise be filed under that job's patient.
    const int removed = std::remove(path.c_str());
    const int removeError = errno;
    if (removed != 0 && Exists(path)) {
        const std::string reason = std::strerror(removeError);
        // Emptied, it still cannot pass for a header.
        if (::truncate(path.c_str(), 0) != 0)
            LOG_ERROR("Cannot empty {}: {}", path, std::strerror(errno));
        Warn(kPrefix, "Cannot replace the earlier " + path + ": " + reason);
        return false;
    }

    TOFCondition cond;
    {
        auto file = TDcmFileFormat::Create(&dataSet);
        cond = file->SaveFile(path.c_str(), kWriteXfer, kEncodingExplicitLength, kGroupLengthRecalc,
                              kPaddingNoChange, 0, 0, false);
    }
    std::string reason;
    if (cond.Bad())
        reason = cond.Text();
    else if (!WrittenCompletely(path, dataSet))
        reason = path + " was not written completely";
    if (cond.Bad() || !reason.empty()) {
        std::remove(path.c_str()); // a partial file is no header
        Warn(kPrefix, reason);
        return false;
    }
    return true;
}

std::unique_ptr<TDcmDataSet> ReadHeaderFile(const std::string& name) {
    LOG_METHOD();
    const std::string path = HeaderFilePath(name);
    LOG_VALUE("File", path);

    // DCMTK would recurse once per nested sequence and overflow the stack.
    if (!FileSequenceNestingWithin(path)) {
        Warn("Error retrieving spool file :", path + " nests sequences deeper than " +
                                                  std::to_string(kMaxSequenceNesting) + " levels");
        return nullptr;
    }
    TDcmFileFormat file;
    TOFCondition cond = file.LoadFile(path.c_str(), kReadXferAutoDetect, kGroupLengthNoChange,
                                      kMaxReadLength, kReadModeAutoDetect);
    if (cond.Bad()) {
        Warn("Error retrieving spool file :", cond.Text());
        return nullptr;
    }
    auto dataSet = file.GetDataSet();
    // DCMTK reads almost any bytes as a data set (a file of zeros parses
    // fine). Every header carries its study and series UIDs; without them
    // this is not a header, and a page built from it would belong to no one.
    std::string studyUID, seriesUID;
    dataSet->FindAndGetString(TDcmTagKey(0x0020, 0x000D), studyUID, 64, 0, false);
    dataSet->FindAndGetString(TDcmTagKey(0x0020, 0x000E), seriesUID, 64, 0, false);
    if (studyUID.empty() || seriesUID.empty()) {
        Warn("Error retrieving spool file :", path + " is not a header file");
        return nullptr;
    }
    return dataSet;
}
