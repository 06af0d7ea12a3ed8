#pragma once
// The command table: name matching, camelCase argument decoding with its
// error texts, and where each body runs.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "do_zave/json.hpp"
#include "do_zave/project.hpp"
#include "do_zave/types.hpp"
#include "qv_app_lib/app.hpp"
#include "qv_app_lib/app_handle.hpp"
#include "qv_app_lib/state.hpp"

namespace qv_app_lib {

// A body's answer: the result as JSON text, or the error text.
using BodyResult = std::expected<std::string, std::string>;

template <typename T>
using Decoded = std::expected<T, std::string>;

// The arguments of one call. Each accessor decodes one argument and answers
// the wrapped decoding text on failure.
class Args {
 public:
  Args(std::string command, nlohmann::json payload, std::map<std::string, std::string> duplicates = {},
       bool bytes = false);

  Decoded<std::string> str(std::string_view key) const;
  Decoded<std::uint32_t> u32(std::string_view key) const;
  Decoded<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Decoded<std::uint64_t> u64(std::string_view key) const;
  Decoded<do_zave::AppConfig> config(std::string_view key) const;
  Decoded<do_zave::Anchor> anchor(std::string_view key) const;

 private:
  std::string wrap(std::string_view key, const std::string& inner) const;
  Decoded<const nlohmann::json*> member(std::string_view key, bool optional) const;
  Decoded<std::uint64_t> unsigned_value(std::string_view key, std::uint64_t max, std::string_view expected) const;

  std::string command_;
  nlohmann::json payload_;
  std::map<std::string, std::string> duplicates_;  // argument key -> first field given twice inside it
  bool bytes_ = false;
};

// Parses argument text, noting inside each top-level member the first object
// key that occurs twice. Text that does not parse gives a payload without members.
struct ParsedArgs {
  nlohmann::json value;
  std::map<std::string, std::string> duplicates;
};
ParsedArgs parse_args_text(std::string_view text);

struct CommandContext {
  std::shared_ptr<AppState> state;
  AppHandle& app;
};

using Body = std::function<BodyResult(CommandContext&, const Args&)>;

// Inline: only copies from memory, safe on the shell's main thread.
// Serial: one at a time in arrival order, on the command thread.
// Async: on the worker pool, concurrently.
enum class Lane { Inline, Serial, Async };

struct CommandSpec {
  std::string name;
  Lane lane;
  Body body;
};

class WorkQueue;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, AppHandle& app);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False for a name that is none of the commands (nothing is answered then).
  bool invoke_handler(std::string_view name, Args args, TextReply reply);

  // Swaps in the body of a command of the table (the session commands).
  bool set_body(std::string_view name, Body body);

  const std::vector<CommandSpec>& table() const { return table_; }
  // The state and shell the bodies get (the session code sets its services,
  // e.g. the hotkey listener, here at start-up).
  const std::shared_ptr<AppState>& state() const { return state_; }
  AppHandle& app() const { return app_; }

 private:
  std::shared_ptr<AppState> state_;
  AppHandle& app_;
  std::vector<CommandSpec> table_;
  std::unique_ptr<WorkQueue> serial_;
  std::unique_ptr<WorkQueue> pool_;
};

// The 46 command names in table order.
std::vector<std::string> command_names();

// The full table with the built-in bodies.
std::vector<CommandSpec> build_command_table();

// Fills in the capture-session and recorder commands (capture_screen,
// start/cancel_capture_session, start/cancel_recording_session,
// cleanup_recording_screenshots). Until that code exists they decode their
// arguments and answer kSessionCommandsMissing.
void install_session_commands(Dispatcher& dispatcher);
inline constexpr const char* kSessionCommandsMissing = "not available yet";

// JSON helpers for bodies.
BodyResult json_null();
BodyResult json_string(std::string_view text);
template <typename T>
BodyResult json_of(const T& value) {
  auto r = do_zave::to_json_string(value);
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

}  // namespace qv_app_lib
