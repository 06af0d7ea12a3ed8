#pragma once
// The program around the window: arguments, GTK start-up, the shell context,
// the application core, the main loop and the end of the process.

#include <functional>

#include "qv_app_lib/app_handle.hpp"
#include "qv_shell/shell.hpp"

namespace qv_shell {

// Starts the application core against the shell and returns the handler for
// the page's commands. Runs on the main thread before the main loop starts.
using AppStarter = std::function<CommandHandler(qv_app_lib::AppHandle& handle)>;

// Runs the program: `--automation` lets WebKitWebDriver drive the window.
// Does not return: the process ends when the window is closed, without
// waiting for threads the core started.
[[noreturn]] void run_program(int argc, char** argv, const AppStarter& start);

}  // namespace qv_shell
