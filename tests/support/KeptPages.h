#pragma once
// The folder where pages that were not stored are kept, pointed at a fresh
// temporary folder for one scope, and what it holds.
#include "dicom/FailedPages.h"
#include "tests/support/Peers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <string>
#include <vector>

namespace tbtest {

// Full paths of the kept files in `folder`, sorted by name (and so by time).
inline std::vector<std::string> KeptFilesIn(const QString& folder) {
    std::vector<std::string> files;
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("*.dcm")}, QDir::Files, QDir::Name))
        files.push_back(dir.filePath(name).toStdString());
    return files;
}

class ScopedDataHome {
  public:
    ScopedDataHome()
        : had_(qEnvironmentVariableIsSet("XDG_DATA_HOME")), old_(qgetenv("XDG_DATA_HOME")) {
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir_.Path()));
    }
    ~ScopedDataHome() {
        if (had_)
            qputenv("XDG_DATA_HOME", old_);
        else
            qunsetenv("XDG_DATA_HOME");
    }
    ScopedDataHome(const ScopedDataHome&) = delete;
    ScopedDataHome& operator=(const ScopedDataHome&) = delete;

    const std::string& Path() const { return dir_.Path(); }
    // Full paths of the kept files, sorted by name (and so by time).
    std::vector<std::string> KeptFiles() const { return KeptFilesIn(FailedPagesFolder()); }

    // The lines of the failed pages' own log.
    QStringList LogLines() const {
        QFile log(FailedPagesLogPath());
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

  private:
    TempDir dir_;
    bool had_;
    QByteArray old_;
};

} // namespace tbtest
