#pragma once
// The web view of the window "main" and what it may do: navigation stays
// inside korvane://, no other window opens, nothing is downloaded, files
// dragged in from other programs are not taken, and a web process that
// crashes gets its page loaded again (a few times in a row at most).

#include <webkit2/webkit2.h>

#include <cstdint>

#include "qv_shell/context.hpp"
#include "qv_shell/page_bridge.hpp"
#include "qv_shell/shell.hpp"

namespace qv_shell {

class WebView {
 public:
  // The view on the default web context, with `bridge` attached to both.
  WebView(const ShellContext& context, ShellOptions options, PageBridge& bridge);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // The view; null once its window is destroyed.
  WebKitWebView* view() const { return view_; }
  void forget_view();
  WebKitWebContext* web_context() const { return web_context_; }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer);

  PageBridge& bridge_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Web process crashes in the last minute (see on_web_process_terminated).
  int web_crashes_ = 0;
  std::uint64_t last_web_crash_ns_ = 0;
};

}  // namespace qv_shell
