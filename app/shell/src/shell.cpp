#include "qv_shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge_script.hpp"
#include "qv_shell/color_scheme.hpp"
#include "qv_shell/dialogs.hpp"
#include "qv_shell/page_message.hpp"
#include "qv_shell/shell_ops.hpp"
#include "qv_shell/window_size.hpp"

namespace qv_shell {
namespace {

using nlohmann::json;

constexpr const char* kMessageHandler = "korvane";
constexpr const char* kEventSource = "korvane://app/__shell__/event.js";
constexpr const char* kDispatchBody = "const k = window.__KORVANE__; if (k) k.__dispatch(event, payload);";
// Closing the window first lets the page write what it still holds (edits
// waiting for their autosave); the window goes once that is done or after
// kCloseFlushMs, whichever comes first.
constexpr const char* kBeforeCloseBody =
    "const k = window.__KORVANE__; return k && k.__beforeClose ? k.__beforeClose() : null;";
constexpr const char* kCloseSource = "korvane://app/__shell__/close.js";
// Where the page fetches an answer too large to hand over in one piece.
constexpr const char* kAnswerPath = "/__shell__/answer/";
constexpr guint kCloseFlushMs = 2000;

#ifdef KORVANE_TEST_HOOKS
constexpr bool kTestHooks = true;
#else
constexpr bool kTestHooks = false;
#endif

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// True for korvane://app/… only.
bool is_own_uri(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool own = scheme && host && g_ascii_strcasecmp(scheme, kScheme) == 0 && std::string_view(host) == kHost &&
                   g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return own;
}

// Runs a heap-allocated std::function once on the default main context.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane: task on the main loop failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "korvane: task on the main loop failed\n");
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Queues `task` behind everything already waiting on the main loop.
void queue_on_main(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), delete_task);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// Runs `task` on the main loop: at once when already there, else queued.
void invoke_on_main(std::function<void()> task) {
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_task,
                             new std::function<void()>(std::move(task)), delete_task);
}

}  // namespace

struct Shell::Impl {
  Shell* self = nullptr;
  ShellContext context;
  ShellOptions options;
  std::thread::id main_thread = std::this_thread::get_id();

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GdkWindowState window_state = GdkWindowState(0);
  // The window's sizes when last configured floating and maximized or tiled
  // (zero: not yet seen). Leaving full screen goes back to the one of the
  // state it returns to: a window mapped straight into full screen is given
  // back by the window manager at the full-screen height (a maximized one) or
  // at the size it asked for (a floating one), taller than the work area.
  WindowSize normal_size{};
  WindowSize tiled_size{};
  // From a full-screen request until the size is restored: configures in
  // between are full-screen ones or the window manager's own restore.
  bool hold_last_sizes = false;
  guint restore_idle = 0;
  // A window shown again is a new window to a Wayland compositor, placed on
  // its first frame; one mapped straight into full screen is never placed and
  // comes back from it at the screen's top, its title bar under the desktop's
  // top bar. So full screen waits for that frame.
  bool placing = false;
  bool floating_when_shown = false;
  bool fullscreen_after_placing = false;
  gulong placed_handler = 0;
  GdkFrameClock* placed_clock = nullptr;
  int placed_frames = 0;
  guint placed_timeout = 0;
  bool automation_view_handed = false;

  CommandHandler handler;
  std::atomic<bool> loop_done{false};

  std::mutex events_mutex;
  std::deque<std::pair<std::string, std::string>> events;
  bool drain_scheduled = false;

  GDBusConnection* bus = nullptr;
  std::unique_ptr<ColorSchemeWatcher> colors;
  std::optional<DialogScript> dialog_script;
  std::vector<WebKitURISchemeRequest*> held_requests;
  bool hold_page = false;
  bool trace_startup = false;
  // Web process crashes in the last minute (see on_web_process_terminated).
  int web_crashes = 0;
  std::uint64_t last_web_crash_ns = 0;
  bool first_answer_traced = false;
  bool closing = false;
  std::function<void()> on_activate;
  std::function<void(std::function<void()>)> on_close;
  // The token of the second start being answered, used by the next raise.
  std::string activation_token;
  guint close_timeout = 0;

  // --- page replies ------------------------------------------------------

  // One message of the page waiting for its answer. Lives on the main thread.
  struct PageReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    Impl* impl;
  };

  void finish(PageReply* pending, const std::string& text) {
    JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    delete pending;
    if (!first_answer_traced) {
      first_answer_traced = true;
      trace("first-answer");
    }
  }

  // Start-up milestones for the shell benchmark (QV_SHELL_TRACE_STARTUP=1).
  void trace(const char* what) const {
    if (!trace_startup) return;
    std::fprintf(stderr, "korvane-trace %s monotonic_ns=%llu\n", what, static_cast<unsigned long long>(monotonic_ns()));
    std::fflush(stderr);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The page that would have fetched them is gone.
    if (event == WEBKIT_LOAD_COMMITTED) self->parked_answers.clear();
    if (event == WEBKIT_LOAD_COMMITTED) self->trace("page-committed");
    if (event == WEBKIT_LOAD_FINISHED) self->trace("page-loaded");
  }

  // Shared by every copy of the reply handed out for one message: the first
  // call answers, later calls are ignored, and dropping every copy without a
  // call answers with an error so the page's promise never hangs.
  class ReplyOnce final : public CommandReply::Channel {
   public:
    ReplyOnce(PageReply* pending, std::string what) : pending_(pending), what_(std::move(what)) {}
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    ~ReplyOnce() override {
      if (!sent_.exchange(true)) post(encode(std::unexpected(what_ + " ended without an answer")));
    }
    void send(CommandResult result) override {
      if (sent_.exchange(true)) return;
      post(encode(std::move(result)));
    }
    void send_text(CommandTextResult result) override {
      if (sent_.exchange(true)) return;
      if (!result) return post(encode(std::unexpected(std::move(result.error()))));
      if (result->size() <= kDirectAnswerBytes) return post("{\"ok\":" + *result + "}");
      // Made into a JS string and copied to the web process in one piece, a
      // list of 10 000 anchors held the main loop for a third of a second:
      // the page fetches it instead, in pieces the loop serves between its
      // other work.
      PageReply* pending = pending_;
      invoke_on_main([pending, text = std::move(*result)]() mutable {
        pending->impl->finish(pending, pending->impl->park_answer(std::move(text)));
      });
    }

   private:
    static std::string encode(CommandResult result) {
      if (result) return dump(json{{"ok", std::move(*result)}});
      return dump(json{{"err", std::move(result.error())}});
    }
    void post(std::string text) {
      PageReply* pending = pending_;
      invoke_on_main([pending, text = std::move(text)] { pending->impl->finish(pending, text); });
    }
    PageReply* pending_;
    std::string what_;
    std::atomic<bool> sent_{false};
  };

  static CommandReply make_reply(PageReply* pending, std::string what) {
    return CommandReply(std::make_shared<ReplyOnce>(pending, std::move(what)));
  }

  // Answers larger than this wait under kAnswerPath for the page to fetch
  // them (main thread only); each is served once.
  static constexpr std::size_t kDirectAnswerBytes = 64 * 1024;
  std::map<std::uint64_t, std::string> parked_answers;
  std::uint64_t last_parked = 0;

  std::string park_answer(std::string text) {
    const std::uint64_t id = ++last_parked;
    parked_answers.emplace(id, std::move(text));
    return dump(json{{"at", std::string(kOrigin) + kAnswerPath + std::to_string(id)}});
  }

  // Serves a parked answer once, from the memory it already has.
  void serve_parked_answer(WebKitURISchemeRequest* request, std::string_view id_text) {
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    auto it = ec == std::errc() && end == id_text.data() + id_text.size() ? parked_answers.find(id)
                                                                          : parked_answers.end();
    if (it == parked_answers.end()) return finish_status(request, 404, "Not Found");
    auto* text = new std::string(std::move(it->second));
    parked_answers.erase(it);
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream,
                                                                       static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/json; charset=utf-8");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- set-up ------------------------------------------------------------

  void build() {
    hold_page = kTestHooks && env_set("QV_TEST_HOLD_PAGE");
    trace_startup = env_set("QV_SHELL_TRACE_STARTUP");
    if constexpr (kTestHooks) dialog_script = DialogScript::from_env();

    web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context, kScheme, &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }

    content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::korvane", G_CALLBACK(&Impl::on_script_message),
                     this);
    const gchar* allow[] = {"korvane://app/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    if constexpr (kTestHooks) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    const auto& bg = context.window.background;
    const GdkRGBA rgba{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    // A WebDriver session that ends closes its browsing context: the program
    // ends as when the user closes the window (it would hold the session's
    // bus name otherwise, and the next start would only show it).
    if (options.automation) g_signal_connect(view, "close", G_CALLBACK(&Impl::on_view_close), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(&Impl::on_script_dialog), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    if (!context.window.file_drop) {
      g_signal_connect(view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), this);
      g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
    }

    build_window();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Impl::on_bus_ready, this);
  }

  void build_window() {
    const auto& cfg = context.window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "korvane-main");
    gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), cfg.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
    gtk_widget_set_size_request(window, cfg.min_width, cfg.min_height);
    gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), cfg.decorated);
    if (context.icon_rgba.size() == static_cast<std::size_t>(kIconSize) * kIconSize * 4) {
      GBytes* bytes = g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                                  kIconSize * 4);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
      g_bytes_unref(bytes);
    }
    char css[96];
    std::snprintf(css, sizeof css, "#korvane-main { background-color: #%02x%02x%02x; }", cfg.background[0],
                  cfg.background[1], cfg.background[2]);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete_event), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
  }

  // --- closing ------------------------------------------------------------

  // The close button asks the page to write its pending saves; the window is
  // destroyed (ending the main loop) once the page answers or the time is up.
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->closing) return TRUE;  // already on its way out
    if (!self->view || !is_own_uri(webkit_web_view_get_uri(self->view))) {
      if (!self->on_close) return FALSE;
      // The core ends what runs (a script) first, then the window goes.
      self->closing = true;
      self->on_close([self] { invoke_on_main([self] { self->finish_close(); }); });
      return TRUE;
    }
    self->closing = true;
    if (self->on_close) {
      self->on_close([self] { invoke_on_main([self] { self->flush_page_then_close(); }); });
    } else {
      self->flush_page_then_close();
    }
    return TRUE;
  }

  void flush_page_then_close() {
    if (!view) return finish_close();
    close_timeout = g_timeout_add(kCloseFlushMs, &Impl::on_close_timeout, this);
    webkit_web_view_call_async_javascript_function(view, kBeforeCloseBody, -1, nullptr, nullptr, kCloseSource, nullptr,
                                                   &Impl::on_page_flushed, this);
  }

  static void on_page_flushed(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) {
      std::fprintf(stderr, "korvane: the page did not finish its saves: %s\n", error->message);
      g_error_free(error);
    }
    static_cast<Impl*>(data)->finish_close();
  }

  static gboolean on_close_timeout(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->close_timeout = 0;
    std::fprintf(stderr, "korvane: the page's saves took longer than %u ms; closing anyway\n", kCloseFlushMs);
    self->finish_close();
    return G_SOURCE_REMOVE;
  }

  void finish_close() {
    if (close_timeout) {
      g_source_remove(close_timeout);
      close_timeout = 0;
    }
    if (window) gtk_widget_destroy(window);
  }

  // --- GTK and WebKit callbacks -------------------------------------------

  static void on_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* error = nullptr;
    self->bus = g_bus_get_finish(result, &error);
    if (!self->bus) {
      g_clear_error(&error);
      return;
    }
    self->colors = std::make_unique<ColorSchemeWatcher>(self->bus, apply_color_scheme);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    gtk_main_quit();
  }

  static constexpr guint kPlacedTimeoutMs = 1000;
  static constexpr int kTiled = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_TILED;
  static constexpr int kUnsized = GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN;

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window_state = event->new_window_state;
    if (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) {
      self->hold_last_sizes = true;
    } else if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) && !self->restore_idle) {
      // After the window manager's own restore has been handled.
      self->restore_idle = g_idle_add(&Impl::on_restore_idle, self);
    }
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->placing && !self->placed_handler) self->await_placed();
    if (!self->hold_last_sizes && gtk_widget_get_mapped(widget) && !(self->window_state & kUnsized)) {
      WindowSize& seen = (self->window_state & kTiled) ? self->tiled_size : self->normal_size;
      gtk_window_get_size(GTK_WINDOW(widget), &seen.width, &seen.height);
    }
    return FALSE;
  }

  // Two frames after the first configure: the second is drawn once the
  // compositor has shown the first, and so has placed the window.
  void await_placed() {
    GdkWindow* gdk = gtk_widget_get_window(window);
    placed_clock = gdk ? gdk_window_get_frame_clock(gdk) : nullptr;
    if (!placed_clock) return placed();
    g_object_ref(placed_clock);
    placed_frames = 0;
    placed_handler = g_signal_connect_swapped(placed_clock, "after-paint", G_CALLBACK(&Impl::on_placing_frame), this);
    gdk_frame_clock_request_phase(placed_clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    // A compositor that draws no frames for the window still gets the request.
    placed_timeout = g_timeout_add(kPlacedTimeoutMs, &Impl::on_placed_timeout, this);
  }

  static gboolean on_placed_timeout(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->placed_timeout = 0;
    self->placed();
    return G_SOURCE_REMOVE;
  }

  static void on_placing_frame(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (++self->placed_frames < 2)
      return gdk_frame_clock_request_phase(self->placed_clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    self->placed();
  }

  void stop_placing() {
    if (placed_timeout) g_source_remove(placed_timeout);
    placed_timeout = 0;
    if (placed_handler) g_signal_handler_disconnect(placed_clock, placed_handler);
    if (placed_clock) g_object_unref(placed_clock);
    placed_handler = 0;
    placed_clock = nullptr;
    placing = false;
    fullscreen_after_placing = false;
  }

  // Once placed: the full screen asked for meanwhile, or the floating size.
  // A floating window about as big as the work area is maximized by the
  // compositor when placed (GNOME's auto-maximize); that is left to it: the
  // desktop gives it back floating only shrunk, and not always on the screen.
  void placed() {
    const bool fullscreen = fullscreen_after_placing;
    stop_placing();
    if (!window) return;
    if (fullscreen) return gtk_window_fullscreen(GTK_WINDOW(window));
    if (floating_when_shown) {
      hold_last_sizes = false;
      restore_last_size();
    }
  }

  void do_hide() {
    stop_placing();
    gtk_widget_hide(window);
  }

  static gboolean on_restore_idle(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->restore_idle = 0;
    self->hold_last_sizes = false;
    self->restore_last_size();
    return G_SOURCE_REMOVE;
  }

  // Sizes the window to its last size in the state it is in, a floating one
  // fitted to the work area.
  void restore_last_size() {
    if (!window || (window_state & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED))) return;
    const bool tiled = window_state & kTiled;
    const WindowSize last = tiled ? tiled_size : normal_size;
    if (last.width <= 0) return;
    WindowSize size = last;
    if (!tiled) {
      // Only ever smaller: a size the window manager gave below the minimum stays.
      const WindowSize fitted = fitted_to_work_area(GTK_WINDOW(window), last, context.window);
      size = {std::min(fitted.width, last.width), std::min(fitted.height, last.height)};
    }
    WindowSize now{};
    gtk_window_get_size(GTK_WINDOW(window), &now.width, &now.height);
    if (size == now) return;
    if (!tiled) {
      gtk_window_resize(GTK_WINDOW(window), size.width, size.height);
    } else if (window_state & GDK_WINDOW_STATE_MAXIMIZED) {
      // A maximized window takes no size from its client; maximizing it anew
      // makes the window manager hand out the work area again.
      gtk_window_unmaximize(GTK_WINDOW(window));
      gtk_window_maximize(GTK_WINDOW(window));
    }
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(self->context.version.major),
                                        static_cast<guint64>(self->context.version.minor),
                                        static_cast<guint64>(self->context.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view), self);
  }

  // The automation session drives our one window; it gets no others.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->automation_view_handed || !self->view) return nullptr;
    self->automation_view_handed = true;
    return self->view;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window) gtk_window_close(GTK_WINDOW(self->window));
  }

  // The page's alert, confirm and prompt in a dialog of our own: WebKit's
  // would be titled "JavaScript - korvane://app/index.html".
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Under WebDriver the automation session answers the page's dialogs.
    if (self->options.automation) return FALSE;
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* box = gtk_message_dialog_new(
        self->window ? GTK_WINDOW(self->window) : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), self->context.product_name.c_str());
    GtkWidget* entry = nullptr;
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      entry = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(box))), entry, FALSE, FALSE, 6);
      gtk_widget_show(entry);
    }
    const bool ok = gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_OK;
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      webkit_script_dialog_confirm_set_confirmed(dialog, ok);
    } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      // Cancel answers null to the page; the text is set only for OK.
      if (ok) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
    }
    gtk_widget_destroy(box);
    return TRUE;
  }

  // A crashed web process would leave a blank window: load the page again,
  // a few times in a row at most.
  static void on_web_process_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::uint64_t now = monotonic_ns();
    if (now - self->last_web_crash_ns > 60'000'000'000ULL) self->web_crashes = 0;
    self->last_web_crash_ns = now;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was terminated";
    if (++self->web_crashes > 3) {
      g_critical("web process %s again; the page is not reloaded (%d times within a minute)", why, self->web_crashes);
      return;
    }
    g_warning("web process %s; reloading the page", why);
    webkit_web_view_reload(v);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
    if (gtk_drag_get_source_widget(drag)) return FALSE;
    gdk_drag_status(drag, GdkDragAction(0), time);
    return TRUE;
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
    if (gtk_drag_get_source_widget(drag)) return FALSE;
    gtk_drag_finish(drag, FALSE, FALSE, time);
    return TRUE;
  }

  static void finish_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!is_own_uri(webkit_uri_scheme_request_get_uri(request))) {
      finish_status(request, 404, "Not Found");
      return;
    }
    char* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
    const std::string request_path = path ? path : "";
    g_free(path);
    if (request_path.starts_with(kAnswerPath)) {
      return self->serve_parked_answer(request, std::string_view(request_path).substr(std::strlen(kAnswerPath)));
    }
    auto asset = self->context.assets.find(request_path);
    if (!asset) {
      finish_status(request, 404, "Not Found");
      return;
    }
    if (self->hold_page && asset->mime == "text/html") {
      // Test seam: the page never arrives, so the window shows only its own
      // background.
      self->held_requests.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(asset->bytes.get());
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(
        stream, static_cast<gint64>(g_bytes_get_size(asset->bytes.get())));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
    // Headers replace what set_content_type said, so they carry the type too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* pending = new PageReply{webkit_script_message_reply_ref(reply),
                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), self};
    // Only our own page may talk to the back end.
    if (!self->view || !is_own_uri(webkit_web_view_get_uri(self->view))) {
      self->finish(pending, dump(json{{"err", "message refused: the page is not Korvane's own"}}));
      return TRUE;
    }
    // Anything but a string (the bridge posts JSON text) is malformed.
    std::string text;
    if (jsc_value_is_string(value)) {
      char* chars = jsc_value_to_string(value);
      if (chars) text = chars;
      g_free(chars);
    }
    auto message = decode_page_message(text);
    if (!message) {
      self->finish(pending, dump(json{{"err", std::move(message.error())}}));
      return TRUE;
    }
    if (message->kind == PageMessage::Kind::Command) {
      self->dispatch_command(std::move(message->name), std::move(message->args), pending);
    } else {
      self->dispatch_shell_op(message->name, message->args, pending);
    }
    return TRUE;
  }

  // --- commands and shell operations ------------------------------------

  void dispatch_command(std::string cmd, json args, PageReply* pending) {
    CommandReply reply = make_reply(pending, "command " + cmd);
    if (!handler) {
      reply(std::unexpected("Command " + cmd + " not found"));
      return;
    }
    try {
      handler(cmd, std::move(args), reply);
    } catch (const std::exception& e) {
      reply(std::unexpected("command " + cmd + " failed: " + e.what()));
    } catch (...) {
      reply(std::unexpected("command " + cmd + " failed"));
    }
  }

  void dispatch_shell_op(const std::string& name, const json& args, PageReply* pending) {
    CommandReply reply = make_reply(pending, "shell operation " + name);
    const auto op = allowed_shell_op(name, kTestHooks);
    if (!op) {
      reply(std::unexpected(refused_shell_op_text(name)));
      return;
    }
    try {
      run_shell_op(*op, name, args, reply);
    } catch (const std::exception& e) {
      reply(std::unexpected("shell operation " + name + " failed: " + e.what()));
    }
  }

  static std::unexpected<std::string> bad_arg(const std::string& op, const char* arg, const char* expected) {
    return std::unexpected("invalid args `" + std::string(arg) + "` for shell operation `" + op + "`: expected " +
                           expected);
  }

  json size_of(int w, int h) const { return json{{"width", w}, {"height", h}}; }

  void run_shell_op(ShellOp op, const std::string& name, const json& args, const CommandReply& reply) {
    GtkWindow* win = window ? GTK_WINDOW(window) : nullptr;
    if (!win && op != ShellOp::AppName && op != ShellOp::AppVersion && op != ShellOp::AppIdentifier) {
      reply(std::unexpected(std::string("the window is closed")));
      return;
    }
    switch (op) {
      case ShellOp::AppName: return reply(json(context.product_name));
      case ShellOp::AppVersion: return reply(json(context.version.text));
      case ShellOp::AppIdentifier: return reply(json(context.identifier));
      case ShellOp::WindowShow: do_show(); return reply(json(nullptr));
      case ShellOp::WindowHide: do_hide(); return reply(json(nullptr));
      case ShellOp::WindowSetFocus: do_focus(); return reply(json(nullptr));
      case ShellOp::WindowSetFullscreen: {
        const auto it = args.find("fullscreen");
        if (it == args.end() || !it->is_boolean()) return reply(bad_arg(name, "fullscreen", "a boolean"));
        do_fullscreen(it->get<bool>());
        return reply(json(nullptr));
      }
      case ShellOp::WindowSetSize: {
        const auto w = args.find("width");
        const auto h = args.find("height");
        if (w == args.end() || !w->is_number() || w->get<double>() < 1 || w->get<double>() > 100000)
          return reply(bad_arg(name, "width", "a positive number"));
        if (h == args.end() || !h->is_number() || h->get<double>() < 1 || h->get<double>() > 100000)
          return reply(bad_arg(name, "height", "a positive number"));
        gtk_window_resize(win, static_cast<int>(w->get<double>()), static_cast<int>(h->get<double>()));
        return reply(json(nullptr));
      }
      case ShellOp::WindowMinimize: gtk_window_iconify(win); return reply(json(nullptr));
      case ShellOp::WindowUnminimize: gtk_window_deiconify(win); return reply(json(nullptr));
      case ShellOp::WindowMaximize: gtk_window_maximize(win); return reply(json(nullptr));
      case ShellOp::WindowUnmaximize: gtk_window_unmaximize(win); return reply(json(nullptr));
      case ShellOp::WindowToggleMaximize:
        if (gtk_window_is_maximized(win)) {
          gtk_window_unmaximize(win);
        } else {
          gtk_window_maximize(win);
        }
        return reply(json(nullptr));
      case ShellOp::WindowIsVisible: return reply(json(static_cast<bool>(gtk_widget_get_visible(window))));
      case ShellOp::WindowIsFullscreen: return reply(json((window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
      case ShellOp::WindowIsMaximized: return reply(json(static_cast<bool>(gtk_window_is_maximized(win))));
      case ShellOp::WindowIsMinimized: return reply(json((window_state & GDK_WINDOW_STATE_ICONIFIED) != 0));
      case ShellOp::WindowIsFocused: return reply(json(static_cast<bool>(gtk_window_is_active(win))));
      case ShellOp::WindowInnerSize: {
        int w = 0, h = 0;
        gtk_window_get_size(win, &w, &h);
        return reply(size_of(w, h));
      }
      case ShellOp::WindowOuterSize: {
        GdkWindow* gdk = gtk_widget_get_window(window);
        if (!gdk) return reply(size_of(0, 0));
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return reply(size_of(frame.width, frame.height));
      }
      case ShellOp::WindowScaleFactor: return reply(json(gtk_widget_get_scale_factor(window)));
      case ShellOp::WindowTitle:
        return reply(json(std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : "")));
      case ShellOp::DialogOpen: {
        auto request = parse_open_request(args);
        if (!request) return reply(std::unexpected(request.error()));
        if (dialog_script) {
          dialog_script->record(json{{"kind", "open"},
                                     {"title", request->title},
                                     {"directory", request->directory},
                                     {"multiple", request->multiple},
                                     {"defaultPath", request->default_path},
                                     {"filters", filters_json(request->filters)}});
          auto answer = dialog_script->next_answer();
          if (!answer) return reply(json(nullptr));
          return reply(request->multiple ? json::array({*answer}) : json(*answer));
        }
        show_open_dialog(win, *request, [reply](json answer) { reply(std::move(answer)); });
        return;
      }
      case ShellOp::DialogSave: {
        auto request = parse_save_request(args);
        if (!request) return reply(std::unexpected(request.error()));
        if (dialog_script) {
          dialog_script->record(json{{"kind", "save"},
                                     {"title", request->title},
                                     {"defaultPath", request->default_path},
                                     {"filters", filters_json(request->filters)}});
          auto answer = dialog_script->next_answer();
          return reply(answer ? json(*answer) : json(nullptr));
        }
        show_save_dialog(win, *request, [reply](json answer) { reply(std::move(answer)); });
        return;
      }
      case ShellOp::DialogMessage: {
        auto request = parse_message_request(args);
        if (!request) return reply(std::unexpected(request.error()));
        if (dialog_script) {
          dialog_script->record(json{
              {"kind", "message"}, {"title", request->title}, {"message", request->text}, {"level", request->kind}});
          return reply(json(nullptr));
        }
        show_message_dialog(win, *request, [reply](json answer) { reply(std::move(answer)); });
        return;
      }
      case ShellOp::TestEmitFromThread: {
        const auto ev = args.find("event");
        if (ev == args.end() || !ev->is_string()) return reply(bad_arg(name, "event", "a string"));
        json payload = args.contains("payload") ? args["payload"] : json(nullptr);
        std::thread([this, event = ev->get<std::string>(), payload = std::move(payload)] {
          self->emit(event, payload);
        }).detach();
        return reply(json(nullptr));
      }
    }
    reply(std::unexpected(refused_shell_op_text(name)));
  }

  static json filters_json(const std::vector<FileFilter>& filters) {
    json out = json::array();
    for (const auto& f : filters) out.push_back(json{{"name", f.name}, {"extensions", f.extensions}});
    return out;
  }

  void do_show() {
    if (!window) return;
    const bool hidden = !gtk_widget_get_visible(window);
    if (hidden && !hold_last_sizes && !(window_state & kTiled)) restore_last_size();
#ifdef GDK_WINDOWING_WAYLAND
    if (hidden && !(window_state & GDK_WINDOW_STATE_FULLSCREEN) &&
        GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window))) {
      placing = true;
      floating_when_shown = !(window_state & kTiled);
      // Configures until then are of the window shown anew, not the user's.
      if (floating_when_shown) hold_last_sizes = true;
    }
#endif
    gtk_widget_show(window);
  }

  void do_focus() {
    if (!window) return;
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // Window managers refuse focus requests that carry no timestamp.
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#endif
    if (!activation_token.empty()) {
      // Lets the desktop give the focus to a window raised for another
      // process's start (xdg-activation on Wayland, startup-id on X11).
      gtk_window_set_startup_id(GTK_WINDOW(window), activation_token.c_str());
      activation_token.clear();
    }
    gtk_window_present_with_time(GTK_WINDOW(window), time);
  }

  void do_fullscreen(bool on) {
    if (!window) return;
    if (on) {
      hold_last_sizes = true;
      if (placing) {
        fullscreen_after_placing = true;
      } else {
        gtk_window_fullscreen(GTK_WINDOW(window));
      }
    } else {
      fullscreen_after_placing = false;
      // A full screen the window manager never granted holds nothing back.
      if (!(window_state & GDK_WINDOW_STATE_FULLSCREEN)) hold_last_sizes = false;
      gtk_window_unfullscreen(GTK_WINDOW(window));
    }
  }

  // --- events -------------------------------------------------------------

  void drain_events() {
    std::deque<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lock(events_mutex);
      batch.swap(events);
      drain_scheduled = false;
    }
    for (auto& [event, payload] : batch) deliver_event(event, payload);
  }

  void deliver_event(const std::string& event, const std::string& payload) {
    if (!view) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(view, kDispatchBody, -1, g_variant_builder_end(&builder), nullptr,
                                                   kEventSource, nullptr, nullptr, nullptr);
  }

  // --- main-thread calls from other threads -------------------------------

  template <typename F, typename R = std::invoke_result_t<F>>
  R on_main(F f, R when_closed) {
    if (std::this_thread::get_id() == main_thread) return f();
    if (loop_done.load()) return when_closed;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    invoke_on_main([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
    return future.get();
  }
};

Shell::Shell(ShellContext context, ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->context = std::move(context);
  impl_->options = options;
  impl_->build();
}

Shell::~Shell() {
  impl_->colors.reset();
  if (impl_->restore_idle) g_source_remove(impl_->restore_idle);
  impl_->stop_placing();
  for (auto* request : impl_->held_requests) g_object_unref(request);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->bus) g_object_unref(impl_->bus);
}

void Shell::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

void Shell::set_activation_handler(std::function<void()> handler) { impl_->on_activate = std::move(handler); }

void Shell::set_close_handler(std::function<void(std::function<void()>)> handler) {
  impl_->on_close = std::move(handler);
}

bool Shell::activate(const std::string& token) {
  if (!impl_->window || impl_->closing || impl_->loop_done.load()) return false;
  impl_->activation_token = token;
  if (impl_->on_activate) {
    try {
      impl_->on_activate();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "korvane: showing the window for a second start failed: %s\n", e.what());
    }
  }
  // Shown and raised in any case: that is what the second start was told.
  impl_->do_show();
  impl_->do_focus();
  return true;
}

int Shell::run() {
  if (!impl_->window) return 1;
  fit_to_work_area(GTK_WINDOW(impl_->window), impl_->context.window);
  gtk_widget_show_all(impl_->window);
  impl_->trace("window-shown");
  std::string uri = std::string(kOrigin) + impl_->context.window.page;
  webkit_web_view_load_uri(impl_->view, uri.c_str());
  gtk_main();
  impl_->loop_done = true;
  return 0;
}

namespace {
const std::unexpected<std::string> kClosed{std::string("the window is closed")};
}

void Shell::emit(std::string_view event, const nlohmann::json& payload) {
  // Event names and payloads travel as bound arguments; both must be UTF-8.
  char* valid = g_utf8_make_valid(event.data(), static_cast<gssize>(event.size()));
  std::string name(valid);
  g_free(valid);
  std::string text = dump(payload);
  bool schedule = false;
  {
    std::lock_guard lock(impl_->events_mutex);
    impl_->events.emplace_back(std::move(name), std::move(text));
    schedule = !impl_->drain_scheduled;
    impl_->drain_scheduled = true;
  }
  if (schedule) {
    Impl* impl = impl_.get();
    queue_on_main([impl] { impl->drain_events(); });
  }
}

std::expected<void, std::string> Shell::window_show() {
  return impl_->on_main(
      [impl = impl_.get()]() -> std::expected<void, std::string> {
        if (!impl->window) return kClosed;
        impl->do_show();
        return {};
      },
      std::expected<void, std::string>(kClosed));
}

std::expected<void, std::string> Shell::window_hide() {
  return impl_->on_main(
      [impl = impl_.get()]() -> std::expected<void, std::string> {
        if (!impl->window) return kClosed;
        impl->do_hide();
        return {};
      },
      std::expected<void, std::string>(kClosed));
}

std::expected<void, std::string> Shell::window_set_focus() {
  return impl_->on_main(
      [impl = impl_.get()]() -> std::expected<void, std::string> {
        if (!impl->window) return kClosed;
        impl->do_focus();
        return {};
      },
      std::expected<void, std::string>(kClosed));
}

std::expected<void, std::string> Shell::window_set_fullscreen(bool on) {
  return impl_->on_main(
      [impl = impl_.get(), on]() -> std::expected<void, std::string> {
        if (!impl->window) return kClosed;
        impl->do_fullscreen(on);
        return {};
      },
      std::expected<void, std::string>(kClosed));
}

bool Shell::window_has_keyboard_focus() {
  return impl_->on_main([impl = impl_.get()]()
                            -> bool { return impl->window && gtk_window_has_toplevel_focus(GTK_WINDOW(impl->window)); },
                        false);
}

std::optional<std::pair<std::int32_t, std::int32_t>> Shell::cursor_position() {
  using Position = std::optional<std::pair<std::int32_t, std::int32_t>>;
  return impl_->on_main(
      [impl = impl_.get()]() -> Position {
        GdkDisplay* display = impl->window ? gtk_widget_get_display(impl->window) : gdk_display_get_default();
        if (!display) return std::nullopt;
#ifdef GDK_WINDOWING_X11
        if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::nullopt;
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        const int scale = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
        return std::pair{static_cast<std::int32_t>(x * scale), static_cast<std::int32_t>(y * scale)};
#else
        return std::nullopt;
#endif
      },
      Position{});
}

void Shell::run_on_main_thread(std::function<void()> task) { queue_on_main(std::move(task)); }

}  // namespace qv_shell
