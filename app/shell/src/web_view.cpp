#include "qv_shell/web_view.hpp"

#include "startup_trace.hpp"
#include "test_hooks.hpp"

namespace qv_shell {

WebView::WebView(const ShellContext& context, ShellOptions options, PageBridge& bridge) : bridge_(bridge) {
  web_context_ = webkit_web_context_get_default();
  content_ = webkit_user_content_manager_new();
  bridge_.attach(web_context_, content_);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if constexpr (kTestHooks) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  const auto& bg = context.window.background;
  const GdkRGBA rgba{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebView::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&WebView::on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebView::on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebView::on_load_changed), this);
  if (!context.window.file_drop) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(&WebView::on_drag_motion), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&WebView::on_drag_drop), this);
  }
  bridge_.set_view(view_);
}

WebView::~WebView() {
  forget_view();
  if (content_) g_object_unref(content_);
}

void WebView::forget_view() {
  view_ = nullptr;
  bridge_.set_view(nullptr);
}

void WebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebView*>(data);
  // The page that would have fetched them is gone.
  if (event == WEBKIT_LOAD_COMMITTED) self->bridge_.page_committed();
  if (event == WEBKIT_LOAD_COMMITTED) trace_startup("page-committed");
  if (event == WEBKIT_LOAD_FINISHED) trace_startup("page-loaded");
}

// A crashed web process would leave a blank window: load the page again,
// a few times in a row at most.
void WebView::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<WebView*>(data);
  const std::uint64_t now = monotonic_ns();
  if (now - self->last_web_crash_ns_ > 60'000'000'000ULL) self->web_crashes_ = 0;
  self->last_web_crash_ns_ = now;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was terminated";
  if (++self->web_crashes_ > 3) {
    g_critical("web process %s again; the page is not reloaded (%d times within a minute)", why, self->web_crashes_);
    return;
  }
  g_warning("web process %s; reloading the page", why);
  webkit_web_view_reload(view);
}

gboolean WebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      if (!is_own_uri(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Nothing is downloaded.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default: return FALSE;
  }
}

// Files dragged in from other programs are not taken; drags inside the
// page (which WebKit runs through GTK as well) go on as usual.
gboolean WebView::on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(drag)) return FALSE;
  gdk_drag_status(drag, GdkDragAction(0), time);
  return TRUE;
}

gboolean WebView::on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(drag)) return FALSE;
  gtk_drag_finish(drag, FALSE, FALSE, time);
  return TRUE;
}

}  // namespace qv_shell
