#pragma once
// Shared by the platform tests: the test program's main, which makes the
// application of the harness (queued signals, image plugins, widgets on the
// offscreen platform) before the tests run.
#include "tests/support/QtTestSupport.h"
