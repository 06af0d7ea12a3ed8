#include "qv_app_lib/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/dispatcher.hpp"
#include "qv_app_lib/log_layer.hpp"
#include "qv_app_lib/state.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {

const std::vector<std::string>& canonical_names() {
  static const std::vector<std::string> names = {"bootstrap",
                                                 "list_recent_projects",
                                                 "current_project",
                                                 "open_project",
                                                 "create_project",
                                                 "reinit_runtime",
                                                 "get_config",
                                                 "set_config",
                                                 "runtime_status",
                                                 "get_capture_capability",
                                                 "get_hotkey_keys",
                                                 "list_anchors",
                                                 "save_anchor",
                                                 "delete_anchor",
                                                 "rename_anchor",
                                                 "restore_anchor",
                                                 "merge_anchor_into",
                                                 "add_anchor_image",
                                                 "remove_anchor_image",
                                                 "delete_anchor_sample",
                                                 "extract_sample_as_anchor",
                                                 "crop_sample_in_place",
                                                 "crop_capture_to_anchor",
                                                 "import_capture",
                                                 "get_anchor_reference_full",
                                                 "read_image_data_url",
                                                 "test_anchor",
                                                 "move_to_anchor",
                                                 "capture_screen_hidden",
                                                 "get_match_telemetry",
                                                 "get_match_events",
                                                 "reset_match_telemetry",
                                                 "capture_screen",
                                                 "start_capture_session",
                                                 "cancel_capture_session",
                                                 "start_recording_session",
                                                 "cancel_recording_session",
                                                 "cleanup_recording_screenshots",
                                                 "reprocess_recording",
                                                 "list_scripts",
                                                 "read_script",
                                                 "save_script",
                                                 "delete_script",
                                                 "export_script",
                                                 "read_text_from_path",
                                                 "run_script",
                                                 "stop_script",
                                                 "get_script_run",
                                                 "get_log_lines",
                                                 "clear_logs"};
  return names;
}

// The capture and recorder commands until their code is linked: they decode
// their arguments like the real bodies and then refuse.
void add_session_placeholders(std::vector<CommandSpec>& t) {
  auto missing = [](CommandContext&, const Args&) -> BodyResult {
    return std::unexpected(std::string(kSessionCommandsMissing));
  };
  // With the slow work: a capture may wait out the portal's limit, and the
  // file writes of the serial lane must not wait with it.
  t.push_back({"capture_screen", Lane::Async, missing});
  t.push_back({"start_capture_session", Lane::Serial, [](CommandContext&, const Args& a) -> BodyResult {
                 auto name = a.str("anchorName");
                 if (!name) return std::unexpected(name.error());
                 auto countdown = a.opt_u32("countdownSeconds");
                 if (!countdown) return std::unexpected(countdown.error());
                 return std::unexpected(std::string(kSessionCommandsMissing));
               }});
  t.push_back({"cancel_capture_session", Lane::Serial, missing});
  t.push_back({"start_recording_session", Lane::Serial, [](CommandContext&, const Args& a) -> BodyResult {
                 auto prefix = a.str("anchorPrefix");
                 if (!prefix) return std::unexpected(prefix.error());
                 return std::unexpected(std::string(kSessionCommandsMissing));
               }});
  t.push_back({"cancel_recording_session", Lane::Serial, missing});
  t.push_back({"cleanup_recording_screenshots", Lane::Serial, [](CommandContext&, const Args& a) -> BodyResult {
                 auto id = a.str("sessionId");
                 if (!id) return std::unexpected(id.error());
                 return std::unexpected(std::string(kSessionCommandsMissing));
               }});
  t.push_back({"reprocess_recording", Lane::Serial, [](CommandContext&, const Args& a) -> BodyResult {
                 auto id = a.str("sessionId");
                 if (!id) return std::unexpected(id.error());
                 return std::unexpected(std::string(kSessionCommandsMissing));
               }});
}

// The console sink of the application: every admitted record on standard
// output, coloured unless NO_COLOR is set to a non-empty text.
class StdoutConsoleSink final : public qv_log::Sink {
 public:
  StdoutConsoleSink() {
    const char* nc = std::getenv("NO_COLOR");
    color_ = !(nc != nullptr && *nc != '\0');
  }
  void write(const qv_log::Record& record) override {
    std::string_view name = qv_log::level_name(record.level);
    std::string text = render_record(record);
    std::string line;
    if (color_) {
      const char* code = "32";
      switch (record.level) {
        case qv_log::Level::Trace: code = "35"; break;
        case qv_log::Level::Debug: code = "34"; break;
        case qv_log::Level::Info: code = "32"; break;
        case qv_log::Level::Warn: code = "33"; break;
        case qv_log::Level::Error: code = "31"; break;
      }
      line = fmt::format("\x1b[{}m{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", code, name, record.target, text);
    } else {
      line = fmt::format("{:>5} {}: {}\n", name, record.target, text);
    }
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  bool color_ = true;
  std::mutex mutex_;
};

// Installed once per process; later starts reuse it.
void install_console_sink() {
  static std::once_flag once;
  std::call_once(once, [] { qv_log::add_sink(std::make_shared<StdoutConsoleSink>()); });
}

class AppImpl final : public App {
 public:
  AppImpl(AppHandle& handle, Services services)
      : state_(std::make_shared<AppState>(std::move(services))),
        layer_(std::make_shared<UiLogLayer>(state_->log_ring, state_->log_file)) {
    qv_log::set_filter(qv_log::Filter::from_env());
    install_console_sink();
    qv_log::add_sink(layer_);
    dispatcher_ = std::make_unique<Dispatcher>(state_, handle);
    install_session_commands(*dispatcher_);
  }

  ~AppImpl() override {
    dispatcher_.reset();
    qv_log::remove_sink(layer_);
  }

  void invoke(std::string cmd, nlohmann::json args, CommandReply reply) override {
    auto text_reply = [reply = std::move(reply)](TextResult r) {
      if (!r) {
        reply(std::unexpected(std::move(r.error())));
        return;
      }
      try {
        reply(nlohmann::json::parse(*r));
      } catch (const nlohmann::json::exception& e) {
        reply(std::unexpected(std::string(e.what())));
      }
    };
    Args decoded(cmd, std::move(args));
    dispatch(std::move(cmd), std::move(decoded), std::move(text_reply));
  }

  void invoke_text(std::string cmd, std::string args_json, TextReply reply) override {
    auto parsed = parse_args_text(args_json);
    Args args(cmd, std::move(parsed.value), std::move(parsed.duplicates));
    dispatch(std::move(cmd), std::move(args), std::move(reply));
  }

  void invoke_text_answer(std::string cmd, nlohmann::json args, TextReply reply) override {
    Args decoded(cmd, std::move(args));
    dispatch(std::move(cmd), std::move(decoded), std::move(reply));
  }

  AppState& state() override { return *state_; }

 private:
  void dispatch(std::string cmd, Args args, TextReply reply) {
    // The handler takes the reply only when it knows the name.
    auto shared_reply = std::make_shared<TextReply>(std::move(reply));
    bool known = dispatcher_->invoke_handler(cmd, std::move(args),
                                             [shared_reply](TextResult r) { (*shared_reply)(std::move(r)); });
    if (!known) (*shared_reply)(std::unexpected(fmt::format("Command {} not found", cmd)));
  }

  std::shared_ptr<AppState> state_;
  std::shared_ptr<UiLogLayer> layer_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace

std::vector<std::string> command_names() { return canonical_names(); }

std::vector<CommandSpec> build_command_table() {
  std::vector<CommandSpec> t;
  add_state_commands(t);
  add_project_commands(t);
  add_script_commands(t);
  add_anchor_commands(t);
  add_sample_commands(t);
  add_screen_commands(t);
  add_session_placeholders(t);
  const auto& names = canonical_names();
  auto rank = [&](const std::string& n) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), n) - names.begin());
  };
  std::stable_sort(t.begin(), t.end(),
                   [&](const CommandSpec& a, const CommandSpec& b) { return rank(a.name) < rank(b.name); });
  return t;
}

std::unique_ptr<App> start_app(AppHandle& handle) { return start_app(handle, default_services()); }

std::unique_ptr<App> start_app(AppHandle& handle, Services services) {
  return std::make_unique<AppImpl>(handle, std::move(services));
}

}  // namespace qv_app_lib
