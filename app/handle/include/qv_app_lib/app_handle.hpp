#pragma once
// The one seam through which the application core reaches the window shell.
// The GTK shell (app/shell) implements it; tests use a recording fake.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qv_app_lib {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers an event with its JSON payload to the page. Callable from any
  // thread; the shell marshals it to its main loop.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Operations on the window "main". Callable from any thread; they return
  // once the shell's main loop has carried them out.
  virtual std::expected<void, std::string> window_show() = 0;
  virtual std::expected<void, std::string> window_hide() = 0;
  virtual std::expected<void, std::string> window_set_focus() = 0;
  virtual std::expected<void, std::string> window_set_fullscreen(bool on) = 0;

  // Whether the window "main" holds the keyboard focus, as the desktop last
  // told it (false when it cannot tell). Callable from any thread.
  virtual bool window_has_keyboard_focus() { return false; }

  // The pointer position as the shell sees it, in screen pixels; nullopt
  // when the shell cannot tell (for example under Wayland).
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() = 0;

  // Runs `task` on the shell's main loop (returns at once).
  virtual void run_on_main_thread(std::function<void()> task) = 0;
};

}  // namespace qv_app_lib
