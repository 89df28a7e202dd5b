#pragma once
// Helpers shared by the harness sources; not for use by tests.
#include <string>

namespace tbtest::detail {

// Quiets DCMTK's logger, turns off reverse DNS look-ups (the harness must not
// send traffic anywhere but loopback), ignores SIGPIPE (a peer that vanishes
// mid-write must not kill the test process) and checks that the data
// dictionary is loaded. Idempotent and thread-safe.
void EnsureDcmtkReady();

std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& text);

} // namespace tbtest::detail
