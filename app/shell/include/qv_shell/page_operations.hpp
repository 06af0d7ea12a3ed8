#pragma once
// The shell operations the page may call (shell_ops.hpp names them): the
// window's show, hide, focus, full screen and size, what the page may read of
// the window, and the file and message dialogs, each answered once.

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_shell/context.hpp"
#include "qv_shell/dialogs.hpp"
#include "qv_shell/shell.hpp"
#include "qv_shell/shell_ops.hpp"
#include "qv_shell/window_placement.hpp"

namespace qv_shell {

// What the operations act on; main thread.
struct PageOperationTarget {
  GtkWidget* window = nullptr;  // null once the window is closed
  WindowPlacement* placement = nullptr;
  std::function<void()> focus;
  const ShellContext* context = nullptr;
  // Test seam: scripted answers and a log instead of the dialogs.
  DialogScript* dialog_script = nullptr;
  // Emits an event from another thread (the test operation that checks it).
  std::function<void(std::string event, nlohmann::json payload)> emit;
};

void run_page_operation(ShellOp op, const std::string& name, const nlohmann::json& args, const CommandReply& reply,
                        const PageOperationTarget& target);

}  // namespace qv_shell
