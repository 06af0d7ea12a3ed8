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
#include "qv_app_lib/app.hpp"
#include "qv_app_lib/args.hpp"
#include "qv_app_lib/app_handle.hpp"
#include "qv_app_lib/state.hpp"

namespace qv_app_lib {

// A body's answer: the result as JSON text, or the error text.
using BodyResult = std::expected<std::string, std::string>;

struct CommandContext {
  std::shared_ptr<AppState> state;
  AppHandle& app;
};

using Body = std::function<BodyResult(CommandContext&, const Args&)>;

// Inline: only copies from memory, safe on the shell's main thread.
// Serial: one at a time in arrival order, on the command thread: the file
//   writes and session changes. Nothing that waits on the screen runs here,
//   so saving the user's work never waits behind a capture.
// Quick: short reads too large for the main thread (a list that grows with
//   the project), on threads of their own that slow work never occupies.
// Async: slow work (captures, locates, start-up) on the worker pool,
//   concurrently.
enum class Lane { Inline, Serial, Quick, Async };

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
  std::unique_ptr<WorkQueue> quick_;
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
