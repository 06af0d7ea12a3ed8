#pragma once
// The application core as the window shell sees it: start-up of the state and
// logging, and one entry point for every named command of the page.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_app_lib/app_handle.hpp"

namespace qv_app_lib {

class AppState;
struct Services;

// A command's answer: the JSON result, or the error text the page receives.
using CommandResult = std::expected<nlohmann::json, std::string>;
using CommandReply = std::function<void(CommandResult)>;

// The same answer as JSON text, keys in the order the page expects.
using TextResult = std::expected<std::string, std::string>;
using TextReply = std::function<void(TextResult)>;

class App {
 public:
  virtual ~App() = default;

  // Runs the command `cmd` with its arguments (a JSON object with camelCase
  // keys). `reply` is called exactly once, possibly from another thread and
  // possibly before invoke returns. A body that can block never runs on the
  // calling thread; invoke itself returns promptly.
  // Note: nlohmann::json keeps object keys sorted, so records lose their
  // field order here; a shell that forwards text should use invoke_text.
  virtual void invoke(std::string cmd, nlohmann::json args, CommandReply reply) = 0;

  // As invoke, with the arguments as JSON text (as the page sent them) and
  // the result as JSON text in field order. An unknown name is answered
  // "Command {name} not found".
  virtual void invoke_text(std::string cmd, std::string args_json, TextReply reply) = 0;

  // As invoke, with the result as the body's own JSON text, never parsed
  // again (a list of thousands of anchors is handed on as it was written).
  virtual void invoke_text_answer(std::string cmd, nlohmann::json args, TextReply reply) = 0;

  // The managed state (for the session and recorder code, and for tests).
  virtual AppState& state() = 0;
};

// Start-up: builds the application state and installs the logging pipeline.
// `handle` must outlive the returned App.
std::unique_ptr<App> start_app(AppHandle& handle);
// The same with replaced services (tests, tools).
std::unique_ptr<App> start_app(AppHandle& handle, Services services);

// Routes GLib's log records (GTK, WebKitGTK, GIO) into the application's log
// pipeline. GLib allows one writer per process, so only the program's main()
// calls this, once, before the toolkit starts.
void install_glib_log_bridge();

}  // namespace qv_app_lib
