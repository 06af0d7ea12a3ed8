#include "qv_shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "qv_shell/automation.hpp"
#include "qv_shell/close_sequence.hpp"
#include "qv_shell/color_scheme.hpp"
#include "qv_shell/dialogs.hpp"
#include "qv_shell/event_queue.hpp"
#include "qv_shell/main_loop.hpp"
#include "qv_shell/page_bridge.hpp"
#include "qv_shell/page_operations.hpp"
#include "qv_shell/script_dialogs.hpp"
#include "qv_shell/web_view.hpp"
#include "qv_shell/window_placement.hpp"
#include "qv_shell/window_size.hpp"
#include "startup_trace.hpp"
#include "test_hooks.hpp"

namespace qv_shell {
namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

}  // namespace

// The window "main" put together from its parts, each in a file of its own:
// the page bridge with the korvane:// scheme, the web view, the placement,
// the close sequence, WebDriver automation, the page's dialogs and shell
// operations, and the event queue.
struct Shell::Impl {
  ShellContext context;
  ShellOptions options;
  std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> loop_done{false};

  std::optional<DialogScript> dialog_script;
  std::unique_ptr<PageBridge> bridge;
  std::unique_ptr<Automation> automation;
  std::unique_ptr<WebView> web;
  std::unique_ptr<ScriptDialogs> script_dialogs;
  GtkWidget* window = nullptr;
  std::unique_ptr<WindowPlacement> placement;
  std::unique_ptr<CloseSequence> close;
  EventQueue events{[this] { return view(); }};

  GDBusConnection* bus = nullptr;
  std::unique_ptr<ColorSchemeWatcher> colors;
  std::function<void()> on_activate;
  // The token of the second start being answered, used by the next raise.
  std::string activation_token;

  WebKitWebView* view() const { return web ? web->view() : nullptr; }

  void build() {
    if constexpr (kTestHooks) dialog_script = DialogScript::from_env();
    bridge = std::make_unique<PageBridge>(context.assets, kTestHooks && env_set("QV_TEST_HOLD_PAGE"));
    bridge->set_shell_op_handler([this](ShellOp op, const std::string& name, const nlohmann::json& args,
                                        const CommandReply& reply) {
      run_page_operation(op, name, args, reply, page_target());
    });
    if (options.automation) {
      automation = std::make_unique<Automation>(webkit_web_context_get_default(), context, [this] {
        if (window) gtk_window_close(GTK_WINDOW(window));
      });
    }
    web = std::make_unique<WebView>(context, options, *bridge);
    if (automation) {
      automation->set_view(web->view());
    } else {
      script_dialogs = std::make_unique<ScriptDialogs>(web->view(), context.product_name,
                                                       [this] { return window ? GTK_WINDOW(window) : nullptr; });
    }
    build_window();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web->view()));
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
    placement = std::make_unique<WindowPlacement>(gtk_placed_window(GTK_WINDOW(window), cfg));
    connect_placement(window, *placement);
    close = std::make_unique<CloseSequence>(window, [this] { return view(); });
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
  }

  PageOperationTarget page_target() {
    return PageOperationTarget{
        .window = window,
        .placement = placement.get(),
        .focus = [this] { focus(); },
        .context = &context,
        .dialog_script = dialog_script ? &*dialog_script : nullptr,
        .emit = [this](std::string event, nlohmann::json payload) { events.emit(event, payload); },
    };
  }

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
    self->close->forget_window();
    self->web->forget_view();
    if (self->automation) self->automation->set_view(nullptr);
    gtk_main_quit();
  }

  void focus() {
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

  // A window call of the core from any thread, answered once done on the
  // main loop; `f` runs only while the window exists.
  template <typename F>
  std::expected<void, std::string> on_window(F f) {
    const std::expected<void, std::string> closed = std::unexpected(std::string("the window is closed"));
    return call_on_main(
        main_thread, loop_done.load(),
        [this, f, closed]() -> std::expected<void, std::string> {
          if (!window) return closed;
          f();
          return {};
        },
        closed);
  }
};

Shell::Shell(ShellContext context, ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->context = std::move(context);
  impl_->options = options;
  impl_->build();
}

Shell::~Shell() {
  impl_->colors.reset();
  // Its idle and its wait for the placement end with it, before the window.
  if (impl_->window) g_signal_handlers_disconnect_by_data(impl_->window, impl_->placement.get());
  impl_->placement.reset();
  if (impl_->window) gtk_widget_destroy(impl_->window);
  impl_->script_dialogs.reset();
  impl_->web.reset();
  impl_->bridge.reset();
  if (impl_->bus) g_object_unref(impl_->bus);
}

void Shell::set_command_handler(CommandHandler handler) { impl_->bridge->set_command_handler(std::move(handler)); }

void Shell::set_activation_handler(std::function<void()> handler) { impl_->on_activate = std::move(handler); }

void Shell::set_close_handler(std::function<void(std::function<void()>)> handler) {
  impl_->close->set_handler(std::move(handler));
}

bool Shell::activate(const std::string& token) {
  if (!impl_->window || impl_->close->closing() || impl_->loop_done.load()) return false;
  impl_->activation_token = token;
  if (impl_->on_activate) {
    try {
      impl_->on_activate();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "korvane: showing the window for a second start failed: %s\n", e.what());
    }
  }
  // Shown and raised in any case: that is what the second start was told.
  impl_->placement->show();
  impl_->focus();
  return true;
}

int Shell::run() {
  if (!impl_->window) return 1;
  fit_to_work_area(GTK_WINDOW(impl_->window), impl_->context.window);
  gtk_widget_show_all(impl_->window);
  trace_startup("window-shown");
  std::string uri = std::string(kOrigin) + impl_->context.window.page;
  webkit_web_view_load_uri(impl_->view(), uri.c_str());
  gtk_main();
  impl_->loop_done = true;
  return 0;
}

void Shell::emit(std::string_view event, const nlohmann::json& payload) { impl_->events.emit(event, payload); }

std::expected<void, std::string> Shell::window_show() {
  return impl_->on_window([impl = impl_.get()] { impl->placement->show(); });
}

std::expected<void, std::string> Shell::window_hide() {
  return impl_->on_window([impl = impl_.get()] { impl->placement->hide(); });
}

std::expected<void, std::string> Shell::window_set_focus() {
  return impl_->on_window([impl = impl_.get()] { impl->focus(); });
}

std::expected<void, std::string> Shell::window_set_fullscreen(bool on) {
  return impl_->on_window([impl = impl_.get(), on] { impl->placement->set_fullscreen(on); });
}

bool Shell::window_has_keyboard_focus() {
  return call_on_main(
      impl_->main_thread, impl_->loop_done.load(),
      [impl = impl_.get()]() -> bool {
        return impl->window && gtk_window_has_toplevel_focus(GTK_WINDOW(impl->window));
      },
      false);
}

std::optional<std::pair<std::int32_t, std::int32_t>> Shell::cursor_position() {
  using Position = std::optional<std::pair<std::int32_t, std::int32_t>>;
  return call_on_main(
      impl_->main_thread, impl_->loop_done.load(),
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
