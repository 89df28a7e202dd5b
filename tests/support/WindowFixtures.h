#pragma once
// What tests of the main window set up before one is made (a scanner
// configuration, the destination grid of the settings file as the settings
// dialog writes it), and how they end one.
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tbtest {

// SANE configured with no back-end at all, so the window's scanner session
// finds none and never reaches the machine's real devices. Make it before
// anything in the process starts SANE.
struct NoScannerConfig {
    TempDir dir;
    NoScannerConfig() {
        std::ofstream(dir.File("dll.conf")) << "# no backend\n";
        setenv("SANE_CONFIG_DIR", dir.Path().c_str(), 1);
    }
};

// SANE configured with its test back-end alone, offering that many virtual
// devices. SANE reads its configuration once, at sane_init: make it before
// anything in the process can start SANE.
struct SaneTestDevices {
    TempDir dir;
    explicit SaneTestDevices(int devices) {
        std::ofstream(dir.File("dll.conf")) << "test\n";
        std::ofstream(dir.File("test.conf")) << "number_of_devices " << devices << "\n";
        setenv("SANE_CONFIG_DIR", dir.Path().c_str(), 1);
    }
};

struct GridRow {
    std::string description, host, port, aet, type;
};

// The grid's keys: its row count, the header row, then the rows.
inline void WriteGrid(std::ostream& ini, const std::vector<GridRow>& rows) {
    ini << "StringGrid1_RowCount=" << rows.size() + 1 << "\r\n";
    const GridRow header{"Description", "Host", "Port", "AE Title", "Type"};
    for (size_t r = 0; r <= rows.size(); ++r) {
        const GridRow& row = r == 0 ? header : rows[r - 1];
        const std::string cells[] = {row.description, row.host, row.port, row.aet, row.type};
        for (int c = 0; c < 5; ++c)
            ini << "Cell_" << r << "_" << c << "=" << cells[c] << "\r\n";
    }
}

// Where a window under test keeps its files, for one scope: the settings
// file in a folder of its own, and the current folder (where a store job
// writes its header file) another one.
class ScopedWindowFolders {
  public:
    ScopedWindowFolders() : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(work_.Path());
        SetSettingsApplicationFolder(QString::fromStdString(settings_.Path()));
    }
    ~ScopedWindowFolders() {
        SetSettingsApplicationFolder({});
        std::filesystem::current_path(previous_);
    }
    ScopedWindowFolders(const ScopedWindowFolders&) = delete;
    ScopedWindowFolders& operator=(const ScopedWindowFolders&) = delete;
    const TempDir& Work() const { return work_; }
    const TempDir& Settings() const { return settings_; }

  private:
    TempDir work_;
    TempDir settings_;
    std::filesystem::path previous_;
};

// Closes and destroys the window, first ending a scan it may still run, so no
// page arrives into a window that is gone.
inline void CloseWindow(std::unique_ptr<TSelectPatient>& window) {
    if (!window)
        return;
    if (window->Scanning()) {
        window->CancelScanning();
        WaitUntil([&] { return !window->Scanning(); });
    }
    // The pages still in the strip go with the window: the test's operator
    // agrees to discard them.
    TSelectPatient::SetDiscardQuestionHook([](const QString&) { return QMessageBox::Yes; });
    window->close();
    TSelectPatient::SetDiscardQuestionHook({});
    window.reset();
}

} // namespace tbtest
