#include "qv_shell/automation.hpp"

#include <utility>

namespace qv_shell {

Automation::Automation(WebKitWebContext* context, const ShellContext& shell, std::function<void()> close_window)
    : shell_(shell), close_window_(std::move(close_window)) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(&Automation::on_started), this);
}

void Automation::set_view(WebKitWebView* view) {
  // A WebDriver session that ends closes its browsing context: the program
  // ends as when the user closes the window (it would hold the session's
  // bus name otherwise, and the next start would only show it).
  if (view && !view_) g_signal_connect(view, "close", G_CALLBACK(&Automation::on_view_close), this);
  view_ = view;
}

void Automation::on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<Automation*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->shell_.product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(self->shell_.version.major),
                                      static_cast<guint64>(self->shell_.version.minor),
                                      static_cast<guint64>(self->shell_.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Automation::on_create_view), self);
}

// The automation session drives our one window; it gets no others.
WebKitWebView* Automation::on_create_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<Automation*>(data);
  if (self->view_handed_ || !self->view_) return nullptr;
  self->view_handed_ = true;
  return self->view_;
}

void Automation::on_view_close(WebKitWebView*, gpointer data) { static_cast<Automation*>(data)->close_window_(); }

}  // namespace qv_shell
