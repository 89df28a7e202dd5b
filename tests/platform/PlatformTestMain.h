#pragma once
// Shared by the platform tests: the test program's main, which makes the
// application of the harness (queued signals, image plugins, widgets on the
// offscreen platform) before the tests run, and can rerun a hung run.
#include "tests/support/QtTestSupport.h"

namespace tbtest {

// Set (before main) by a test program whose run may hang for reasons outside
// the program: the run then happens in a child process, and a child that
// does not end within `hangSeconds` is killed and run once more.
struct RetryHungRun {
    explicit RetryHungRun(int hangSeconds);
};

} // namespace tbtest
