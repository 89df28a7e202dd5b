#pragma once
// A program run as a child of the test, in a process group of its own that
// dies with the test process, with its output in a log file.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tbtest {

// Starts argv[0] (looked up in PATH) with `env` added to the test's own
// environment, in `workDir` when given; stdout and stderr go to `logFile`.
// keepFd stays open in the child (for example a pipe it writes to).
pid_t SpawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& workDir, const std::string& logFile, int keepFd = -1);

// Waits for the child to end: its exit status (128 + the signal when a
// signal ended it), or nothing once the limit has passed.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit);

// SIGTERM to the child's process group, SIGKILL when it has not ended after
// a few seconds.
void StopProgram(pid_t pid);

} // namespace tbtest
