#pragma once
// The built-in operations of the window shell that the page may call. The
// application's own commands are not on this list; everything else the shell
// could do (close the window, set its title, open windows…) is refused.

#include <optional>
#include <string>
#include <string_view>

namespace qv_shell {

enum class ShellOp {
  AppName,
  AppVersion,
  AppIdentifier,
  WindowShow,
  WindowHide,
  WindowSetFocus,
  WindowSetFullscreen,
  WindowSetSize,
  WindowMinimize,
  WindowUnminimize,
  WindowMaximize,
  WindowUnmaximize,
  WindowToggleMaximize,
  WindowIsVisible,
  WindowIsFullscreen,
  WindowIsMaximized,
  WindowIsMinimized,
  WindowIsFocused,
  WindowInnerSize,
  WindowOuterSize,
  WindowScaleFactor,
  WindowTitle,
  DialogOpen,
  DialogSave,
  DialogMessage,
  // Only in builds with test hooks: emits an event from a worker thread.
  TestEmitFromThread,
};

// The operation behind a name such as "window.show"; nullopt when the page
// may not call it.
std::optional<ShellOp> allowed_shell_op(std::string_view name, bool test_hooks);

// The answer to a refused operation.
std::string refused_shell_op_text(std::string_view name);

}  // namespace qv_shell
