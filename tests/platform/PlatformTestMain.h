#pragma once
// Shared by the platform tests: a Qt application for the whole run (queued
// signals, image plugins, widgets on the offscreen platform) and a way to let
// it work until something has happened.
#include <chrono>
#include <functional>

namespace tbtest {

// Processes events until `done` holds or `timeout` has passed; returns `done`.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Set (before main) by a test program whose run may hang for reasons outside
// the program: the run then happens in a child process, and a child that
// does not end within `hangSeconds` is killed and run once more.
struct RetryHungRun {
    explicit RetryHungRun(int hangSeconds);
};

} // namespace tbtest
