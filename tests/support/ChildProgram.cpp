/*
 * Starts a child in a process group of its own, waits for it by polling, and stops the whole
 * group. StopProgram relies on the group that SpawnProgram sets up, so that grandchildren are
 * signalled as well.
 */
#include "tests/support/ChildProgram.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tbtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pid_t SpawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& workDir, const std::string& logFile, int keepFd) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The child gets SIGKILL when the parent dies. If the parent is already gone before this call,
    // the request has no effect, so checking getppid against the pid taken before fork catches
    // that case.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    // Being leader of a new group lets kill(-pid, ...) in StopProgram reach everything the program
    // starts.
    setpgid(0, 0);
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    // Closes inherited descriptors up to 1023, except keepFd, so that the child does not hold the
    // test's pipes or sockets open.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keepFd)
            close(fd);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0)
        _exit(127);
    for (const auto& e : env)
        putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

void StopProgram(pid_t pid) {
    if (pid <= 0)
        return;
    kill(-pid, SIGTERM);
    if (!WaitForExit(pid, 3s)) {
        kill(-pid, SIGKILL);
        WaitForExit(pid, 3s);
    }
}

} // namespace tbtest
