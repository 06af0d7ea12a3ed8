#include "qv_shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace qv_shell {
namespace {

using nlohmann::json;

std::unexpected<std::string> bad_option(std::string_view key, std::string_view expected) {
  return std::unexpected("invalid dialog option `" + std::string(key) + "`: expected " + std::string(expected));
}

// Reads an optional member; absent and null leave `out` alone.
template <typename T>
std::expected<void, std::string> take(const json& args, const char* key, T& out) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return bad_option(key, "a boolean");
    out = it->get<bool>();
  } else {
    if (!it->is_string()) return bad_option(key, "a string");
    out = it->get<std::string>();
  }
  return {};
}

std::expected<std::vector<FileFilter>, std::string> take_filters(const json& args) {
  std::vector<FileFilter> filters;
  const auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return filters;
  if (!it->is_array()) return bad_option("filters", "an array");
  for (const auto& entry : *it) {
    if (!entry.is_object()) return bad_option("filters", "objects with `name` and `extensions`");
    FileFilter filter;
    if (auto r = take(entry, "name", filter.name); !r) return std::unexpected(r.error());
    const auto ext = entry.find("extensions");
    if (ext != entry.end() && !ext->is_null()) {
      if (!ext->is_array()) return bad_option("filters", "`extensions` as an array of strings");
      for (const auto& e : *ext) {
        if (!e.is_string()) return bad_option("filters", "`extensions` as an array of strings");
        filter.extensions.push_back(e.get<std::string>());
      }
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

std::expected<void, std::string> require_object(const json& args) {
  if (args.is_null() || args.is_object()) return {};
  return std::unexpected(std::string("dialog options must be an object"));
}

struct ChooserState {
  GtkFileChooserNative* native;
  bool multiple;
  DialogDone done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserState> state(static_cast<ChooserState*>(data));
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (state->multiple) {
      answer = json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) {
        answer.push_back(static_cast<const char*>(n->data));
      }
      g_slist_free_full(names, g_free);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      answer = name;
      g_free(name);
    }
  }
  auto done = std::move(state->done);
  g_object_unref(state->native);
  done(std::move(answer));
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    gtk_file_chooser_add_filter(chooser, make_gtk_filter(f));
  }
}

void run_chooser(GtkFileChooserNative* native, bool multiple, DialogDone done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto* state = new ChooserState{native, multiple, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

std::expected<OpenRequest, std::string> parse_open_request(const json& args) {
  if (auto r = require_object(args); !r) return std::unexpected(r.error());
  OpenRequest req;
  if (args.is_null()) return req;
  for (auto r : {take(args, "title", req.title), take(args, "directory", req.directory),
                 take(args, "multiple", req.multiple), take(args, "defaultPath", req.default_path)}) {
    if (!r) return std::unexpected(r.error());
  }
  auto filters = take_filters(args);
  if (!filters) return std::unexpected(filters.error());
  req.filters = std::move(*filters);
  return req;
}

std::expected<SaveRequest, std::string> parse_save_request(const json& args) {
  if (auto r = require_object(args); !r) return std::unexpected(r.error());
  SaveRequest req;
  if (args.is_null()) return req;
  for (auto r : {take(args, "title", req.title), take(args, "defaultPath", req.default_path)}) {
    if (!r) return std::unexpected(r.error());
  }
  auto filters = take_filters(args);
  if (!filters) return std::unexpected(filters.error());
  req.filters = std::move(*filters);
  return req;
}

std::expected<MessageRequest, std::string> parse_message_request(const json& args) {
  if (auto r = require_object(args); !r) return std::unexpected(r.error());
  MessageRequest req;
  req.kind = "info";
  if (args.is_null()) return req;
  for (auto r : {take(args, "message", req.text), take(args, "title", req.title), take(args, "kind", req.kind)}) {
    if (!r) return std::unexpected(r.error());
  }
  if (req.kind != "info" && req.kind != "warning" && req.kind != "error") {
    return bad_option("kind", "\"info\", \"warning\" or \"error\"");
  }
  return req;
}

std::string case_insensitive_pattern(std::string_view extension) {
  if (extension == "*" || extension.empty()) return "*";
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      const char lo = static_cast<char>(c | 0x20), up = static_cast<char>(c & ~0x20);
      pattern += '[';
      pattern += lo;
      pattern += up;
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Glob characters of an extension are matched literally.
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

GtkFileFilter* make_gtk_filter(const FileFilter& filter) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.name.c_str());
  if (filter.extensions.empty()) gtk_file_filter_add_pattern(f, "*");
  for (const auto& ext : filter.extensions) {
    gtk_file_filter_add_pattern(f, case_insensitive_pattern(ext).c_str());
  }
  return f;
}

std::optional<DialogScript> DialogScript::from_env() {
  const char* script = std::getenv("QV_TEST_DIALOG_SCRIPT");
  const char* log = std::getenv("QV_TEST_DIALOG_LOG");
  if ((!script || !*script) && (!log || !*log)) return std::nullopt;
  return DialogScript(script ? script : "", log ? log : "");
}

DialogScript::DialogScript(std::string script_path, std::string log_path)
    : script_path_(std::move(script_path)), log_path_(std::move(log_path)) {}

std::optional<std::string> DialogScript::next_answer() {
  const std::size_t index = taken_++;
  if (script_path_.empty()) return std::nullopt;
  std::ifstream in(script_path_);
  std::string line;
  for (std::size_t i = 0; i <= index; ++i) {
    if (!std::getline(in, line)) return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line == "-") return std::nullopt;
  return line;
}

void DialogScript::record(const json& entry) const {
  if (log_path_.empty()) return;
  std::ofstream out(log_path_, std::ios::app);
  out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

void show_open_dialog(GtkWindow* parent, const OpenRequest& request, DialogDone done) {
  const auto action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                             parent, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  if (!request.directory) add_filters(chooser, request.filters);
  if (!request.default_path.empty()) {
    if (g_file_test(request.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, request.default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, request.default_path.c_str());
    }
  }
  run_chooser(native, request.multiple, std::move(done));
}

void show_save_dialog(GtkWindow* parent, const SaveRequest& request, DialogDone done) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                             parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, request.filters);
  if (!request.default_path.empty()) {
    char* dir = g_path_get_dirname(request.default_path.c_str());
    char* base = g_path_get_basename(request.default_path.c_str());
    if (g_path_is_absolute(request.default_path.c_str()) && g_file_test(dir, G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, dir);
    }
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(dir);
    g_free(base);
  }
  run_chooser(native, false, std::move(done));
}

void show_message_dialog(GtkWindow* parent, const MessageRequest& request, DialogDone done) {
  const GtkMessageType type = request.kind == "error"     ? GTK_MESSAGE_ERROR
                              : request.kind == "warning" ? GTK_MESSAGE_WARNING
                                                          : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_OK, "%s", request.text.c_str());
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  auto* state = new DialogDone(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     std::unique_ptr<DialogDone> done(static_cast<DialogDone*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*done)(nullptr);
                   }),
                   state);
  gtk_widget_show(dialog);
}

}  // namespace qv_shell
