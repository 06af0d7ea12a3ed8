#pragma once
// WebKitWebDriver driving the real window (--automation): the session gets
// the one view of the window "main" and no other, and the session's end
// closes the window as the user would.

#include <webkit2/webkit2.h>

#include <functional>

#include "qv_shell/context.hpp"

namespace qv_shell {

class Automation {
 public:
  // Allows automation on `context` (before the view is made); `close_window`
  // runs when the session closes its browsing context.
  Automation(WebKitWebContext* context, const ShellContext& shell, std::function<void()> close_window);
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // The view the session gets; null once its window is destroyed.
  void set_view(WebKitWebView* view);

 private:
  static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);

  WebKitWebView* view_ = nullptr;
  const ShellContext& shell_;
  std::function<void()> close_window_;
  bool view_handed_ = false;
};

}  // namespace qv_shell
