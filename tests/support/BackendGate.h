#pragma once
// A scanner call that does not return until the test lets it: handed to a
// session as its test hold, it keeps the scanner program inside every call of
// that kind, as a device that never answers would. The program marks each
// call it holds with a file in the gate's folder and waits for the file
// "release"; the gate releases when it goes, so a program it holds can end.
// It also marks each cancel of a running scan that reached it.
#include "platform/IsolatedScannerSession.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <QDir>
#include <QString>
#include <fstream>

namespace tbtest {

class BackendGate {
  public:
    BackendGate() = default;
    ~BackendGate() { Release(); }
    BackendGate(const BackendGate&) = delete;
    BackendGate& operator=(const BackendGate&) = delete;

    // Holds every call of that kind ("read", "list", "open") until Release.
    platform::scanner_protocol::TestHold Hook(const char* kind) const {
        return {QString::fromLatin1(kind), QString::fromStdString(dir_.Path())};
    }

    // Whether a call is held (or was); serves events while it waits.
    bool WaitHeld(int timeoutMs = 30000) const {
        return WaitUntil([&] { return Entered() > 0; }, timeoutMs);
    }
    int Entered() const {
        return int(QDir(QString::fromStdString(dir_.Path()))
                       .entryList({QStringLiteral("entered-*")}, QDir::Files)
                       .size());
    }
    void Release() { std::ofstream(dir_.File("release")) << "go\n"; }
    // Cancels of a running scan that have reached the scanner program.
    int Cancelled() const {
        return int(QDir(QString::fromStdString(dir_.Path()))
                       .entryList({QStringLiteral("cancelled-*")}, QDir::Files)
                       .size());
    }

  private:
    TempDir dir_;
};

} // namespace tbtest
