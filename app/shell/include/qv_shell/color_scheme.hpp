#pragma once
// Follows the desktop's colour scheme through the Settings portal
// (org.freedesktop.appearance color-scheme: 0 no preference, 1 dark, 2 light).

#include <cstdint>
#include <functional>

#include <gio/gio.h>

namespace qv_shell {

class ColorSchemeWatcher {
 public:
  using Callback = std::function<void(std::uint32_t scheme)>;

  // Reads the value once and then watches SettingChanged, all asynchronously
  // on the caller's thread-default main context; `callback` runs there with
  // every value read or announced. Without a portal nothing is reported.
  ColorSchemeWatcher(GDBusConnection* connection, Callback callback);
  ~ColorSchemeWatcher();
  ColorSchemeWatcher(const ColorSchemeWatcher&) = delete;
  ColorSchemeWatcher& operator=(const ColorSchemeWatcher&) = delete;

  struct State;

 private:
  State* state_;
};

// Applies a colour scheme to GTK (and through it to the page's
// prefers-color-scheme): dark for 1, light otherwise.
void apply_color_scheme(std::uint32_t scheme);

}  // namespace qv_shell
