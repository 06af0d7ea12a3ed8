#pragma once
// The window's first size on a screen smaller than the configured size: a
// 1280 × 800 window on a 1366 × 768 laptop or a 1280 × 720 screen would open
// with its bottom (the log, the views' lower controls) below the screen.

#include <gtk/gtk.h>

#include "qv_shell/context.hpp"

namespace qv_shell {

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The content size to open with: the preferred size where it fits the work
// area together with the frame the window system adds (title bar, borders),
// else what the work area leaves, never below the minimum. An unknown work
// area (zero) keeps the preferred size.
WindowSize fit_window_size(WindowSize preferred, WindowSize minimum, WindowSize work_area, WindowSize frame);

// The size to give the window for `preferred` on the work area of its
// monitor (realizing it first), as fit_window_size reckons it.
WindowSize fitted_to_work_area(GtkWindow* window, WindowSize preferred, const WindowConfig& config);

// Realizes the window and sizes it for the work area of the monitor it will
// open on (before it is shown; the user may resize it afterwards).
void fit_to_work_area(GtkWindow* window, const WindowConfig& config);

}  // namespace qv_shell
