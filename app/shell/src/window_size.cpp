#include "qv_shell/window_size.hpp"

#include <algorithm>

namespace qv_shell {

namespace {

// A title bar the window manager draws is only known once the window is
// mapped; this is a common one (24 to 40 px) with its borders.
constexpr WindowSize kServerFrame{0, 40};

int fit_one(int preferred, int minimum, int work, int frame) {
  if (work <= 0) return preferred;
  return std::max(minimum, std::min(preferred, work - frame));
}

GdkMonitor* monitor_for(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

}  // namespace

WindowSize fit_window_size(WindowSize preferred, WindowSize minimum, WindowSize work_area, WindowSize frame) {
  return {fit_one(preferred.width, minimum.width, work_area.width, frame.width),
          fit_one(preferred.height, minimum.height, work_area.height, frame.height)};
}

WindowSize fitted_to_work_area(GtkWindow* window, WindowSize preferred, const WindowConfig& config) {
  gtk_widget_realize(GTK_WIDGET(window));
  GdkMonitor* monitor = monitor_for(window);
  if (!monitor) return preferred;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);

  // A client-side decorated window is realized with its shadow on every side
  // and its title bar on top; of that only the title bar takes screen room.
  WindowSize frame{};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  int content_w = 0;
  int content_h = 0;
  gtk_window_get_size(window, &content_w, &content_h);
  const int extra_w = gdk ? gdk_window_get_width(gdk) - content_w : 0;
  const int extra_h = gdk ? gdk_window_get_height(gdk) - content_h : 0;
  if (extra_w > 0 || extra_h > 0) {
    frame = {0, std::max(0, extra_h - extra_w)};
  } else if (config.decorated) {
    frame = kServerFrame;
  }
  return fit_window_size(preferred, {config.min_width, config.min_height}, {area.width, area.height}, frame);
}

void fit_to_work_area(GtkWindow* window, const WindowConfig& config) {
  const WindowSize size = fitted_to_work_area(window, {config.width, config.height}, config);
  if (size != WindowSize{config.width, config.height}) gtk_window_resize(window, size.width, size.height);
}

}  // namespace qv_shell
