#pragma once
// Closing the window "main": the core ends what runs (a script) first, then
// the page writes what it still holds (edits waiting for their autosave), and
// the window goes once that is done or after kFlushWithin, whichever comes
// first. Destroying the window ends the main loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>

namespace qv_shell {

class CloseSequence {
 public:
  static constexpr std::chrono::milliseconds kFlushWithin{2000};
  // The core's part: runs when the user closes the window; the sequence goes
  // on once `proceed` has been called (from any thread).
  using Handler = std::function<void(std::function<void()> proceed)>;

  // Takes the close button of `window`; `view` gives the page's view (null
  // once it is gone).
  CloseSequence(GtkWidget* window, std::function<WebKitWebView*()> view);
  ~CloseSequence();
  CloseSequence(const CloseSequence&) = delete;
  CloseSequence& operator=(const CloseSequence&) = delete;

  void set_handler(Handler handler) { handler_ = std::move(handler); }
  bool closing() const { return closing_; }
  // The window is destroyed: nothing is left to close.
  void forget_window() { window_ = nullptr; }

 private:
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_page_flushed(GObject* view, GAsyncResult* result, gpointer data);
  static gboolean on_flush_timeout(gpointer data);
  void flush_page_then_close();
  void finish();

  GtkWidget* window_;
  std::function<WebKitWebView*()> view_;
  Handler handler_;
  bool closing_ = false;
  guint flush_timeout_ = 0;
};

}  // namespace qv_shell
