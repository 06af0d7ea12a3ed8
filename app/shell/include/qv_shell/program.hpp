#pragma once
// The program around the window: arguments, GTK start-up, the shell context,
// the application core, the main loop and the end of the process.

#include <functional>

#include "qv_app_lib/app_handle.hpp"
#include "qv_shell/shell.hpp"

namespace qv_shell {

// Starts the application core against the shell and returns the handler for
// the page's commands. Runs on the main thread before the main loop starts.
using AppStarter = std::function<CommandHandler(Shell& shell)>;

// Runs the program: `--automation` lets WebKitWebDriver drive the window.
// When another Korvane runs in the session, it shows its window and this
// process ends with status 0 before any window or project is opened.
// Does not return: the process ends when the window is closed, without
// waiting for threads the core started.
[[noreturn]] void run_program(int argc, char** argv, const AppStarter& start);

}  // namespace qv_shell
