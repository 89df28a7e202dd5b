#pragma once
// The program's life from the first step to the last: logging, process-wide
// network settings, the data dictionary check, the application, the main
// window and the message loop.

// Keeps large blocks (pages, frames, thumbnails) in memory of their own that
// goes back to the system when they are freed. Called before any thread
// starts, by the program and by the benches that drive its window.
void ConfigureProcessMemory();

// Runs the program; returns its exit code.
int RunTallowbrook(int argc, char** argv);
