#include "qv_shell/close_sequence.hpp"

#include <cstdio>
#include <utility>

#include "qv_shell/main_loop.hpp"
#include "qv_shell/page_bridge.hpp"

namespace qv_shell {
namespace {

constexpr const char* kBeforeCloseBody =
    "const k = window.__KORVANE__; return k && k.__beforeClose ? k.__beforeClose() : null;";
constexpr const char* kCloseSource = "korvane://app/__shell__/close.js";

}  // namespace

CloseSequence::CloseSequence(GtkWidget* window, std::function<WebKitWebView*()> view)
    : window_(window), view_(std::move(view)) {
  g_signal_connect(window, "delete-event", G_CALLBACK(&CloseSequence::on_delete_event), this);
}

CloseSequence::~CloseSequence() {
  if (flush_timeout_) g_source_remove(flush_timeout_);
}

// The close button asks the page to write its pending saves; the window is
// destroyed (ending the main loop) once the page answers or the time is up.
gboolean CloseSequence::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<CloseSequence*>(data);
  if (self->closing_) return TRUE;  // already on its way out
  WebKitWebView* view = self->view_();
  if (!view || !is_own_uri(webkit_web_view_get_uri(view))) {
    if (!self->handler_) return FALSE;
    // The core ends what runs (a script) first, then the window goes.
    self->closing_ = true;
    self->handler_([self] { invoke_on_main([self] { self->finish(); }); });
    return TRUE;
  }
  self->closing_ = true;
  if (self->handler_) {
    self->handler_([self] { invoke_on_main([self] { self->flush_page_then_close(); }); });
  } else {
    self->flush_page_then_close();
  }
  return TRUE;
}

void CloseSequence::flush_page_then_close() {
  WebKitWebView* view = view_();
  if (!view) return finish();
  flush_timeout_ = g_timeout_add(static_cast<guint>(kFlushWithin.count()), &CloseSequence::on_flush_timeout, this);
  webkit_web_view_call_async_javascript_function(view, kBeforeCloseBody, -1, nullptr, nullptr, kCloseSource, nullptr,
                                                 &CloseSequence::on_page_flushed, this);
}

void CloseSequence::on_page_flushed(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    std::fprintf(stderr, "korvane: the page did not finish its saves: %s\n", error->message);
    g_error_free(error);
  }
  static_cast<CloseSequence*>(data)->finish();
}

gboolean CloseSequence::on_flush_timeout(gpointer data) {
  auto* self = static_cast<CloseSequence*>(data);
  self->flush_timeout_ = 0;
  std::fprintf(stderr, "korvane: the page's saves took longer than %lld ms; closing anyway\n",
               static_cast<long long>(kFlushWithin.count()));
  self->finish();
  return G_SOURCE_REMOVE;
}

void CloseSequence::finish() {
  if (flush_timeout_) {
    g_source_remove(flush_timeout_);
    flush_timeout_ = 0;
  }
  if (window_) gtk_widget_destroy(window_);
}

}  // namespace qv_shell
