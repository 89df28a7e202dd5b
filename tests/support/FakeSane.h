#pragma once
// The tests' own SANE back-end (tests/fake_sane/sane_tbfake.c), whose devices
// misbehave as real drivers do, one mode each ("tbfake:slow-cancel",
// "tbfake:short-page", ...). Switched on beside SANE's test back-end in the
// given configuration folder while this lives; a scanner program reads the
// configuration when it starts, so make this before the session's program
// runs. The back-end's marks and its log of calls go to a folder of its own.
// Needs TALLOWBROOK_FAKE_SANE_DIR, which tests/CMakeLists.txt gives the
// scanner tests.
#include "tests/support/Peers.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tbtest {

class FakeSane {
  public:
    explicit FakeSane(const TempDir& config) : config_(config) {
        std::ofstream(config_.File("dll.conf")) << "test\ntbfake\n";
        const char* old = std::getenv("LD_LIBRARY_PATH");
        const std::string dir = TALLOWBROOK_FAKE_SANE_DIR;
        if (!old || std::string(old).find(dir) == std::string::npos) {
            const std::string path = dir + (old && *old ? ":" + std::string(old) : "");
            setenv("LD_LIBRARY_PATH", path.c_str(), 1);
        }
        setenv("TBFAKE_MARK", files_.File("hung").c_str(), 1);
        setenv("TBFAKE_LOG", files_.File("calls").c_str(), 1);
    }
    ~FakeSane() {
        std::ofstream(config_.File("dll.conf")) << "test\n";
        unsetenv("TBFAKE_MARK");
        unsetenv("TBFAKE_LOG");
    }
    FakeSane(const FakeSane&) = delete;
    FakeSane& operator=(const FakeSane&) = delete;

    // The "hang" device's read has gone silent.
    bool Hung() const { return std::filesystem::exists(files_.File("hung")); }

    // The calls that open, start, cancel and close a device and end the
    // back-end, in the order made ("open mute", "start", "close", "exit").
    QStringList Calls() const {
        QFile log(QString::fromStdString(files_.File("calls")));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLatin1(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    int Count(const QString& call) const { return int(Calls().count(call)); }

  private:
    const TempDir& config_;
    TempDir files_;
};

} // namespace tbtest
