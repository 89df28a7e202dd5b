// A system without any scanner: SANE configured with no backend at all.
#include "platform/IsolatedScannerSession.h"
#include "tests/platform/PlatformTestMain.h"

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace platform;

namespace {

// Points SANE at a new temporary folder whose dll.conf names no backend, so SANE finds no device.
// It is built as a namespace-scope constant, so it runs during static initialization, before any
// test creates a session and before SANE reads its configuration.
struct EmptySaneConfig {
    std::string path;
    EmptySaneConfig() {
        // TMPDIR is used only when it is set and non-empty; otherwise the folder goes under /tmp.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tb-sane-XXXXXX";
        // mkdtemp fills in the six X characters in place, so on success pattern holds the created
        // folder's name; on failure path is left empty, which the test asserts against first.
        path = mkdtemp(pattern.data()) ? pattern : std::string();
        std::ofstream(path + "/dll.conf") << "# no backend\n";
        // The last argument 1 makes this replace any SANE_CONFIG_DIR inherited from the
        // environment.
        setenv("SANE_CONFIG_DIR", path.c_str(), 1);
    }
    ~EmptySaneConfig() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing during static destruction.
        std::filesystem::remove_all(path, ignored);
    }
};
const EmptySaneConfig gConfig;

TEST(SaneWithoutScanner, OffersNothingAndScansNothing) {
    ASSERT_FALSE(gConfig.path.empty());
    IsolatedScannerSession session;
    EXPECT_EQ(session.SourceCount(), 0);
    EXPECT_TRUE(session.SelectedSourceName().isEmpty());
    EXPECT_FALSE(session.SelectSourceByName(QStringLiteral("test:0")));
    EXPECT_FALSE(session.GetFromScanner());
    EXPECT_FALSE(session.DuplexSupported());
    EXPECT_FALSE(session.FeederEnabled());

    bool dialogShown = false;
    // If this dialog were shown it would pick test:0; with an empty device list the session must
    // refuse before ever calling it.
    session.SetSourceDialog([&](QWidget*, const std::vector<ScannerSource>&, const QString&) {
        dialogShown = true;
        return QStringLiteral("test:0");
    });
    EXPECT_FALSE(session.SelectAcquireSource(nullptr));
    EXPECT_FALSE(dialogShown);

    bool finished = false;
    // Connected before the start, so that the 50 ms wait below can show that a refused start sends
    // no AcquisitionFinished, not even a late one.
    QObject::connect(&session, &ScannerSession::AcquisitionFinished, [&] { finished = true; });
    EXPECT_FALSE(session.StartAcquire(nullptr));
    // A refused start still leaves a reason in LastError.
    EXPECT_FALSE(session.LastError().isEmpty());
    EXPECT_FALSE(session.IsAcquiring());
    EXPECT_FALSE(tbtest::WaitUntil([&] { return finished; }, std::chrono::milliseconds(50)));
}

// The chooser opens before the list is known; with no scanner in it, it goes
// again by itself and nothing is chosen.
TEST(SaneWithoutScanner, TheSourceChooserClosesWhenTheListIsEmpty) {
    IsolatedScannerSession session;
    // The 20 s bound is set well above the 10 s checked below, so a pass shows the empty list
    // closed the chooser, not the timeout.
    session.SetCallTimeout(std::chrono::seconds(20));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.SelectAcquireSource(nullptr));
    // Closed by the empty list, not by the call's bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // No modal widget may remain once the call returns.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(session.SelectedSourceName().isEmpty());
}

} // namespace
