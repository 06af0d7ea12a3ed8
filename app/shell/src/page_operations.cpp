#include "qv_shell/page_operations.hpp"

#include <thread>
#include <utility>

namespace qv_shell {
namespace {

using nlohmann::json;

std::unexpected<std::string> bad_arg(const std::string& op, const char* arg, const char* expected) {
  return std::unexpected("invalid args `" + std::string(arg) + "` for shell operation `" + op + "`: expected " +
                         expected);
}

json size_of(int w, int h) { return json{{"width", w}, {"height", h}}; }

json filters_json(const std::vector<FileFilter>& filters) {
  json out = json::array();
  for (const auto& f : filters) out.push_back(json{{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

}  // namespace

void run_page_operation(ShellOp op, const std::string& name, const json& args, const CommandReply& reply,
                        const PageOperationTarget& target) {
  GtkWidget* window = target.window;
  GtkWindow* win = window ? GTK_WINDOW(window) : nullptr;
  const ShellContext& context = *target.context;
  DialogScript* dialog_script = target.dialog_script;
  if (!win && op != ShellOp::AppName && op != ShellOp::AppVersion && op != ShellOp::AppIdentifier) {
    reply(std::unexpected(std::string("the window is closed")));
    return;
  }
  switch (op) {
    case ShellOp::AppName: return reply(json(context.product_name));
    case ShellOp::AppVersion: return reply(json(context.version.text));
    case ShellOp::AppIdentifier: return reply(json(context.identifier));
    case ShellOp::WindowShow: target.placement->show(); return reply(json(nullptr));
    case ShellOp::WindowHide: target.placement->hide(); return reply(json(nullptr));
    case ShellOp::WindowSetFocus: target.focus(); return reply(json(nullptr));
    case ShellOp::WindowSetFullscreen: {
      const auto it = args.find("fullscreen");
      if (it == args.end() || !it->is_boolean()) return reply(bad_arg(name, "fullscreen", "a boolean"));
      target.placement->set_fullscreen(it->get<bool>());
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
    case ShellOp::WindowIsFullscreen:
      return reply(json((target.placement->state() & GDK_WINDOW_STATE_FULLSCREEN) != 0));
    case ShellOp::WindowIsMaximized: return reply(json(static_cast<bool>(gtk_window_is_maximized(win))));
    case ShellOp::WindowIsMinimized: return reply(json((target.placement->state() & GDK_WINDOW_STATE_ICONIFIED) != 0));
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
        dialog_script->record(
            json{{"kind", "message"}, {"title", request->title}, {"message", request->text}, {"level", request->kind}});
        return reply(json(nullptr));
      }
      show_message_dialog(win, *request, [reply](json answer) { reply(std::move(answer)); });
      return;
    }
    case ShellOp::TestEmitFromThread: {
      const auto ev = args.find("event");
      if (ev == args.end() || !ev->is_string()) return reply(bad_arg(name, "event", "a string"));
      json payload = args.contains("payload") ? args["payload"] : json(nullptr);
      std::thread([emit = target.emit, event = ev->get<std::string>(), payload = std::move(payload)] {
        emit(event, payload);
      }).detach();
      return reply(json(nullptr));
    }
  }
  reply(std::unexpected(refused_shell_op_text(name)));
}

}  // namespace qv_shell
