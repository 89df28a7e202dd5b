#include "tests/platform/PlatformTestMain.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tbtest {

namespace {
int gHangSeconds = 0;
constexpr const char* kChildVariable = "TB_PLATFORM_TEST_CHILD";

// Runs this program again as a child with the same arguments; its exit code,
// or -1 when it had to be killed.
int RunChild(char** argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv(kChildVariable, "1", 1);
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    if (pid < 0)
        return 126;
    for (int waited = 0; waited < gHangSeconds * 20; ++waited) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}
} // namespace

RetryHungRun::RetryHungRun(int hangSeconds) {
    gHangSeconds = hangSeconds;
}

} // namespace tbtest

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (tbtest::gHangSeconds > 0 && !listing && !std::getenv(tbtest::kChildVariable)) {
        int code = tbtest::RunChild(argv);
        if (code == -1) {
            std::fprintf(stderr, "\nThe run hung for %d s and was killed; running it once more.\n",
                         tbtest::gHangSeconds);
            std::fflush(stderr);
            code = tbtest::RunChild(argv);
        }
        if (code == -1)
            std::fprintf(stderr, "\nThe run hung again.\n");
        return code == -1 ? 1 : code;
    }
    tbtest::Application(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
