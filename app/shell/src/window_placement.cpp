#include "qv_shell/window_placement.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <utility>

namespace qv_shell {
namespace {

constexpr int kTiled = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_TILED;
constexpr int kUnsized = GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN;

class GtkPlacedWindow final : public PlacedWindow {
 public:
  GtkPlacedWindow(GtkWindow* window, const WindowConfig& config) : window_(window), config_(config) {
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }
  ~GtkPlacedWindow() override {
    cancel_frames();
    if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }
  GtkPlacedWindow(const GtkPlacedWindow&) = delete;
  GtkPlacedWindow& operator=(const GtkPlacedWindow&) = delete;

  bool alive() const override { return window_ != nullptr; }
  bool visible() const override { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  bool mapped() const override { return window_ && gtk_widget_get_mapped(GTK_WIDGET(window_)); }
  bool placed_when_shown() const override {
#ifdef GDK_WINDOWING_WAYLAND
    return window_ && GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_)));
#else
    return false;
#endif
  }
  WindowSize size() const override {
    WindowSize size{};
    if (window_) gtk_window_get_size(window_, &size.width, &size.height);
    return size;
  }
  WindowSize fitted(WindowSize size) const override {
    return window_ ? fitted_to_work_area(window_, size, config_) : size;
  }
  void show() override {
    if (window_) gtk_widget_show(GTK_WIDGET(window_));
  }
  void hide() override {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  }
  void fullscreen() override {
    if (window_) gtk_window_fullscreen(window_);
  }
  void unfullscreen() override {
    if (window_) gtk_window_unfullscreen(window_);
  }
  void resize(WindowSize size) override {
    if (window_) gtk_window_resize(window_, size.width, size.height);
  }
  void remaximize() override {
    if (!window_) return;
    gtk_window_unmaximize(window_);
    gtk_window_maximize(window_);
  }

  // Counted on the window's frame clock: a frame is drawn once the
  // compositor has shown the one before.
  bool after_frames(int frames, std::function<void()> drawn) override {
    cancel_frames();
    GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    clock_ = gdk ? gdk_window_get_frame_clock(gdk) : nullptr;
    if (!clock_) return false;
    g_object_ref(clock_);
    frames_left_ = frames;
    drawn_ = std::move(drawn);
    handler_ = g_signal_connect_swapped(clock_, "after-paint", G_CALLBACK(&GtkPlacedWindow::on_after_paint), this);
    gdk_frame_clock_request_phase(clock_, GDK_FRAME_CLOCK_PHASE_PAINT);
    return true;
  }
  void cancel_frames() override {
    if (handler_) g_signal_handler_disconnect(clock_, handler_);
    if (clock_) g_object_unref(clock_);
    handler_ = 0;
    clock_ = nullptr;
    drawn_ = nullptr;
  }

 private:
  static void on_after_paint(gpointer data) {
    auto* self = static_cast<GtkPlacedWindow*>(data);
    if (--self->frames_left_ > 0) return gdk_frame_clock_request_phase(self->clock_, GDK_FRAME_CLOCK_PHASE_PAINT);
    auto drawn = std::move(self->drawn_);
    self->cancel_frames();
    if (drawn) drawn();
  }

  GtkWindow* window_;
  WindowConfig config_;
  GdkFrameClock* clock_ = nullptr;
  gulong handler_ = 0;
  int frames_left_ = 0;
  std::function<void()> drawn_;
};

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<WindowPlacement*>(data)->state_changed(event->new_window_state, event->changed_mask);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  static_cast<WindowPlacement*>(data)->configured();
  return FALSE;
}

}  // namespace

std::unique_ptr<PlacedWindow> gtk_placed_window(GtkWindow* window, const WindowConfig& config) {
  return std::make_unique<GtkPlacedWindow>(window, config);
}

void connect_placement(GtkWidget* window, WindowPlacement& placement) {
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), &placement);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &placement);
}

WindowPlacement::WindowPlacement(std::unique_ptr<PlacedWindow> window) : window_(std::move(window)) {}

WindowPlacement::~WindowPlacement() {
  if (restore_idle_) g_source_remove(restore_idle_);
  stop_placing();
}

void WindowPlacement::state_changed(GdkWindowState state, GdkWindowState changed) {
  state_ = state;
  if (state & GDK_WINDOW_STATE_FULLSCREEN) {
    hold_last_sizes_ = true;
  } else if ((changed & GDK_WINDOW_STATE_FULLSCREEN) && !restore_idle_) {
    // After the window manager's own restore has been handled.
    restore_idle_ = g_idle_add(&WindowPlacement::on_restore_idle, this);
  }
}

void WindowPlacement::configured() {
  if (placing_ && !awaiting_frames_) await_placed();
  if (!hold_last_sizes_ && window_->mapped() && !(state_ & kUnsized)) {
    ((state_ & kTiled) ? tiled_size_ : normal_size_) = window_->size();
  }
}

void WindowPlacement::arm_placed_timeout() {
  if (placed_timeout_) g_source_remove(placed_timeout_);
  placed_timeout_ = g_timeout_add(static_cast<guint>(kPlacedWithin.count()), &WindowPlacement::on_placed_timeout, this);
}

// Two frames after the first configure: the second is drawn once the
// compositor has shown the first, and so has placed the window.
void WindowPlacement::await_placed() {
  awaiting_frames_ = window_->after_frames(2, [this] { placed(); });
  if (!awaiting_frames_) return placed();
  // A compositor that draws no frames for the window still gets the request.
  arm_placed_timeout();
}

gboolean WindowPlacement::on_placed_timeout(gpointer data) {
  auto* self = static_cast<WindowPlacement*>(data);
  self->placed_timeout_ = 0;
  self->placed();
  return G_SOURCE_REMOVE;
}

void WindowPlacement::stop_placing() {
  if (placed_timeout_) g_source_remove(placed_timeout_);
  placed_timeout_ = 0;
  window_->cancel_frames();
  awaiting_frames_ = false;
  placing_ = false;
  fullscreen_after_placing_ = false;
}

// Once placed: the full screen asked for meanwhile, or the floating size.
// A floating window about as big as the work area is maximized by the
// compositor when placed (GNOME's auto-maximize); that is left to it: the
// desktop gives it back floating only shrunk, and not always on the screen.
void WindowPlacement::placed() {
  const bool fullscreen = fullscreen_after_placing_;
  stop_placing();
  if (!window_->alive()) return;
  if (fullscreen) return window_->fullscreen();
  if (floating_when_shown_) {
    hold_last_sizes_ = false;
    restore_last_size();
  }
}

void WindowPlacement::hide() {
  stop_placing();
  window_->hide();
}

gboolean WindowPlacement::on_restore_idle(gpointer data) {
  auto* self = static_cast<WindowPlacement*>(data);
  self->restore_idle_ = 0;
  self->hold_last_sizes_ = false;
  self->restore_last_size();
  return G_SOURCE_REMOVE;
}

// Sizes the window to its last size in the state it is in, a floating one
// fitted to the work area.
void WindowPlacement::restore_last_size() {
  if (!window_->alive() || (state_ & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED))) return;
  const bool tiled = state_ & kTiled;
  const WindowSize last = tiled ? tiled_size_ : normal_size_;
  if (last.width <= 0) return;
  WindowSize size = last;
  if (!tiled) {
    // Only ever smaller: a size the window manager gave below the minimum stays.
    const WindowSize fitted = window_->fitted(last);
    size = {std::min(fitted.width, last.width), std::min(fitted.height, last.height)};
  }
  if (size == window_->size()) return;
  if (!tiled) {
    window_->resize(size);
  } else if (state_ & GDK_WINDOW_STATE_MAXIMIZED) {
    window_->remaximize();
  }
}

void WindowPlacement::show() {
  if (!window_->alive()) return;
  const bool hidden = !window_->visible();
  if (hidden && !hold_last_sizes_ && !(state_ & kTiled)) restore_last_size();
  if (hidden && !(state_ & GDK_WINDOW_STATE_FULLSCREEN) && window_->placed_when_shown()) {
    placing_ = true;
    floating_when_shown_ = !(state_ & kTiled);
    // Configures until then are of the window shown anew, not the user's.
    if (floating_when_shown_) hold_last_sizes_ = true;
    // Armed now, not only at the first configure: a compositor that never
    // configures the window shown again must not hold a full screen back.
    arm_placed_timeout();
  }
  window_->show();
}

void WindowPlacement::set_fullscreen(bool on) {
  if (!window_->alive()) return;
  if (on) {
    hold_last_sizes_ = true;
    if (placing_) {
      fullscreen_after_placing_ = true;
    } else {
      window_->fullscreen();
    }
  } else {
    fullscreen_after_placing_ = false;
    // A full screen the window manager never granted holds nothing back.
    if (!(state_ & GDK_WINDOW_STATE_FULLSCREEN)) hold_last_sizes_ = false;
    window_->unfullscreen();
  }
}

}  // namespace qv_shell
