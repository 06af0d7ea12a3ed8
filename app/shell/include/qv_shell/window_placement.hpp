#pragma once
// Where the window "main" is and how big, across hiding, showing and full
// screen. Two things the window system does shape it:
// - Leaving full screen goes back to the size of the state the window returns
//   to (floating, or maximized or tiled): a window mapped straight into full
//   screen is given back by the window manager at the full-screen height (a
//   maximized one) or at the size it asked for (a floating one), taller than
//   the work area.
// - A window shown again is a new window to a Wayland compositor, placed on
//   its first frame; one mapped straight into full screen is never placed and
//   comes back from it at the screen's top, its title bar under the desktop's
//   top bar. So full screen waits until the window has been placed (two
//   frames after its first configure), or for kPlacedWithin at most, counted
//   from the show (a compositor may never configure the window shown again)
//   and once more from its configure.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>

#include "qv_shell/context.hpp"
#include "qv_shell/window_size.hpp"

namespace qv_shell {

// The window as the placement drives it: the GTK window in the program, a
// stand-in that records the calls in tests. Every call is on the main thread;
// once the window is destroyed (`alive` false) the others do nothing.
class PlacedWindow {
 public:
  virtual ~PlacedWindow() = default;
  virtual bool alive() const = 0;
  virtual bool visible() const = 0;
  virtual bool mapped() const = 0;
  // Whether a window shown again is placed anew by the window system (Wayland).
  virtual bool placed_when_shown() const = 0;
  virtual WindowSize size() const = 0;
  // `size` fitted to the work area of the window's monitor.
  virtual WindowSize fitted(WindowSize size) const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void fullscreen() = 0;
  virtual void unfullscreen() = 0;
  virtual void resize(WindowSize size) = 0;
  // A maximized window takes no size from its client; maximizing it anew
  // makes the window manager hand out the work area again.
  virtual void remaximize() = 0;
  // Calls `drawn` once the window has drawn `frames` more frames; false when
  // it draws none (no frame clock). A later call or cancel_frames drops it.
  virtual bool after_frames(int frames, std::function<void()> drawn) = 0;
  virtual void cancel_frames() = 0;
};

class WindowPlacement {
 public:
  static constexpr std::chrono::milliseconds kPlacedWithin{1000};

  explicit WindowPlacement(std::unique_ptr<PlacedWindow> window);
  ~WindowPlacement();
  WindowPlacement(const WindowPlacement&) = delete;
  WindowPlacement& operator=(const WindowPlacement&) = delete;

  // What the window system reports: its window-state and configure events.
  void state_changed(GdkWindowState state, GdkWindowState changed);
  void configured();

  // Requests of the page and of the core.
  void show();
  void hide();
  void set_fullscreen(bool on);

  GdkWindowState state() const { return state_; }

 private:
  static gboolean on_placed_timeout(gpointer data);
  static gboolean on_restore_idle(gpointer data);
  void arm_placed_timeout();
  void await_placed();
  void stop_placing();
  void placed();
  void restore_last_size();

  std::unique_ptr<PlacedWindow> window_;
  GdkWindowState state_ = GdkWindowState(0);
  // The window's sizes when last configured floating and maximized or tiled
  // (zero: not yet seen).
  WindowSize normal_size_{};
  WindowSize tiled_size_{};
  // From a full-screen request until the size is restored: configures in
  // between are full-screen ones or the window manager's own restore.
  bool hold_last_sizes_ = false;
  guint restore_idle_ = 0;
  // Shown anew on Wayland and not yet placed.
  bool placing_ = false;
  bool floating_when_shown_ = false;
  bool fullscreen_after_placing_ = false;
  bool awaiting_frames_ = false;
  guint placed_timeout_ = 0;
};

// The PlacedWindow of a GTK window; it follows the window's destruction.
std::unique_ptr<PlacedWindow> gtk_placed_window(GtkWindow* window, const WindowConfig& config);

// Feeds `placement` the window-state and configure events of `window`.
void connect_placement(GtkWidget* window, WindowPlacement& placement);

}  // namespace qv_shell
