#include "qv_shell/shell_ops.hpp"

#include <array>
#include <utility>

namespace qv_shell {
namespace {

constexpr std::array<std::pair<std::string_view, ShellOp>, 25> kAllowed{{
    {"app.name", ShellOp::AppName},
    {"app.version", ShellOp::AppVersion},
    {"app.identifier", ShellOp::AppIdentifier},
    {"window.show", ShellOp::WindowShow},
    {"window.hide", ShellOp::WindowHide},
    {"window.setFocus", ShellOp::WindowSetFocus},
    {"window.setFullscreen", ShellOp::WindowSetFullscreen},
    {"window.setSize", ShellOp::WindowSetSize},
    {"window.minimize", ShellOp::WindowMinimize},
    {"window.unminimize", ShellOp::WindowUnminimize},
    {"window.maximize", ShellOp::WindowMaximize},
    {"window.unmaximize", ShellOp::WindowUnmaximize},
    {"window.toggleMaximize", ShellOp::WindowToggleMaximize},
    {"window.isVisible", ShellOp::WindowIsVisible},
    {"window.isFullscreen", ShellOp::WindowIsFullscreen},
    {"window.isMaximized", ShellOp::WindowIsMaximized},
    {"window.isMinimized", ShellOp::WindowIsMinimized},
    {"window.isFocused", ShellOp::WindowIsFocused},
    {"window.innerSize", ShellOp::WindowInnerSize},
    {"window.outerSize", ShellOp::WindowOuterSize},
    {"window.scaleFactor", ShellOp::WindowScaleFactor},
    {"window.title", ShellOp::WindowTitle},
    {"dialog.open", ShellOp::DialogOpen},
    {"dialog.save", ShellOp::DialogSave},
    {"dialog.message", ShellOp::DialogMessage},
}};

}  // namespace

std::optional<ShellOp> allowed_shell_op(std::string_view name, bool test_hooks) {
  for (const auto& [allowed, op] : kAllowed) {
    if (allowed == name) return op;
  }
  if (test_hooks && name == "test.emitFromThread") return ShellOp::TestEmitFromThread;
  return std::nullopt;
}

std::string refused_shell_op_text(std::string_view name) {
  return "shell operation `" + std::string(name) + "` is not allowed";
}

}  // namespace qv_shell
