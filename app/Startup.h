#pragma once
// The program's life from the first step to the last: logging, process-wide
// network settings, the data dictionary check, the application, the main
// window and the message loop.

// Runs the program; returns its exit code.
int RunTallowbrook(int argc, char** argv);
