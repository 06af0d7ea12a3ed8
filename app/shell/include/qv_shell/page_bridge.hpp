#pragma once
// The page's side of the back end: the korvane:// scheme that serves the
// embedded front end, and the script messages through which the page calls
// commands and shell operations. Every answer reaches the page exactly once,
// from whichever thread gives it; one too large to hand over in one piece
// waits under kAnswerPath for the page to fetch it.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_shell/context.hpp"
#include "qv_shell/shell.hpp"
#include "qv_shell/shell_ops.hpp"

namespace qv_shell {

// True for korvane://app/… only.
bool is_own_uri(const char* uri);

class PageBridge {
 public:
  // Commands of the core; a shell operation the page may call, with its
  // decoded name. Both run on the main thread and must not block.
  using OnCommand = std::function<void(std::string cmd, nlohmann::json args, CommandReply reply)>;
  using OnShellOp =
      std::function<void(ShellOp op, const std::string& name, const nlohmann::json& args, const CommandReply& reply)>;

  // Serves `assets`. With `hold_page` (a test seam) the page itself is never
  // answered, so the window shows only its background.
  PageBridge(const AssetTable& assets, bool hold_page);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Registers the scheme on `context` and the message handler with its
  // injected bridge script on `content`.
  void attach(WebKitWebContext* context, WebKitUserContentManager* content);
  // The view whose page may talk to the back end (null once it is gone).
  void set_view(WebKitWebView* view) { view_ = view; }
  void set_command_handler(OnCommand handler) { on_command_ = std::move(handler); }
  void set_shell_op_handler(OnShellOp handler) { on_shell_op_ = std::move(handler); }
  // A new page replaced the old one: answers parked for that one go.
  void page_committed() { parked_answers_.clear(); }

  // One message of the page waiting for its answer. Lives on the main thread.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    PageBridge* bridge;
  };
  void finish(PendingReply* pending, const std::string& text);
  // Parks `text` and returns the answer that tells the page where it is.
  std::string park_answer(std::string text);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  void serve_parked_answer(WebKitURISchemeRequest* request, std::string_view id_text);
  void dispatch_command(std::string cmd, nlohmann::json args, PendingReply* pending);
  void dispatch_shell_op(const std::string& name, const nlohmann::json& args, PendingReply* pending);

  const AssetTable& assets_;
  bool hold_page_;
  WebKitWebView* view_ = nullptr;
  OnCommand on_command_;
  OnShellOp on_shell_op_;
  std::vector<WebKitURISchemeRequest*> held_requests_;
  std::map<std::uint64_t, std::string> parked_answers_;
  std::uint64_t last_parked_ = 0;
  bool first_answer_traced_ = false;
};

}  // namespace qv_shell
