// The X server's own idea of the screen size.
#include <X11/Xlib.h>

#include "qv_app_lib/state.hpp"

namespace qv_app_lib {

std::optional<std::pair<std::uint32_t, std::uint32_t>> x11_screen_size(const char* display) {
  // A connection of its own: Xlib connections must not be shared across
  // threads, and this runs on a pool thread beside the window's.
  Display* d = XOpenDisplay(display);
  if (!d) return std::nullopt;
  int screen = DefaultScreen(d);
  int w = DisplayWidth(d, screen);
  int h = DisplayHeight(d, screen);
  XCloseDisplay(d);
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
}

}  // namespace qv_app_lib
