#pragma once
// The window "main" with its web view, the korvane:// scheme, the command
// bridge of the page and the AppHandle the application core talks through.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_app_lib/app_handle.hpp"
#include "qv_shell/context.hpp"

namespace qv_shell {

inline constexpr const char* kScheme = "korvane";
inline constexpr const char* kHost = "app";
inline constexpr const char* kOrigin = "korvane://app";

// What the page may load and connect to: its own origin only. Inline styles
// stay allowed (the block and code editors inject style sheets); inline
// scripts do not, and no view starts a worker.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "media-src 'self' data: blob:; worker-src 'none'; object-src 'none'; "
    "frame-src 'none'; base-uri 'self'; form-action 'none'";

using CommandResult = std::expected<nlohmann::json, std::string>;
// A success already written as JSON text, or the error text.
using CommandTextResult = std::expected<std::string, std::string>;

// The answer channel of one call of the page. It may be used from any thread;
// its copies share it and only the first answer counts.
class CommandReply {
 public:
  struct Channel {
    virtual ~Channel() = default;
    virtual void send(CommandResult result) = 0;
    virtual void send_text(CommandTextResult result) = 0;
  };
  explicit CommandReply(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  void operator()(CommandResult result) const { channel_->send(std::move(result)); }
  // The text goes to the page as it is: it is not parsed again, and a large
  // one is not handed over on the main loop in one piece.
  void text(CommandTextResult result) const { channel_->send_text(std::move(result)); }

 private:
  std::shared_ptr<Channel> channel_;
};

// Receives every application command of the page on the GTK main thread; must
// not block. `reply` may be called from any thread, exactly once.
using CommandHandler = std::function<void(std::string cmd, nlohmann::json args, CommandReply reply)>;

struct ShellOptions {
  bool automation = false;  // let WebKitWebDriver control the window
};

class Shell final : public qv_app_lib::AppHandle {
 public:
  // Call on the main thread after gtk_init. Creates the window and the view;
  // nothing is shown before run().
  Shell(ShellContext context, ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_command_handler(CommandHandler handler);

  // What a second start of the program does to this window (main thread):
  // by default it is shown and raised. The core replaces it to bring back a
  // run the window was hidden for; the replacement shows the window through
  // window_show and window_set_focus, which then use the launcher's token.
  void set_activation_handler(std::function<void()> handler);
  // Runs when the user closes the window, before the page writes its pending
  // saves; the window goes once `proceed` has been called (from any thread).
  void set_close_handler(std::function<void(std::function<void()> proceed)> handler);

  // A second start asked for the window, with the launcher's activation
  // token (may be empty). Main thread; false once the window is closing.
  bool activate(const std::string& token);

  // Shows the window, loads the page and runs the main loop until the window
  // is closed. Returns the exit status.
  int run();

  // AppHandle
  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::expected<void, std::string> window_show() override;
  std::expected<void, std::string> window_hide() override;
  std::expected<void, std::string> window_set_focus() override;
  std::expected<void, std::string> window_set_fullscreen(bool on) override;
  bool window_has_keyboard_focus() override;
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override;
  void run_on_main_thread(std::function<void()> task) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv_shell
