#include "qv_shell/page_bridge.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "bridge_script.hpp"
#include "qv_shell/main_loop.hpp"
#include "qv_shell/page_message.hpp"
#include "startup_trace.hpp"
#include "test_hooks.hpp"

namespace qv_shell {
namespace {

using nlohmann::json;

constexpr const char* kMessageHandler = "korvane";
// Where the page fetches an answer too large to hand over in one piece.
constexpr const char* kAnswerPath = "/__shell__/answer/";
// Answers larger than this wait under kAnswerPath for the page to fetch them
// (main thread only); each is served once.
constexpr std::size_t kDirectAnswerBytes = 64 * 1024;

// Shared by every copy of the reply handed out for one message: the first
// call answers, later calls are ignored, and dropping every copy without a
// call answers with an error so the page's promise never hangs.
class ReplyOnce final : public CommandReply::Channel {
 public:
  using Pending = PageBridge::PendingReply;
  ReplyOnce(Pending* pending, std::string what) : pending_(pending), what_(std::move(what)) {}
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
    Pending* pending = pending_;
    invoke_on_main([pending, text = std::move(*result)]() mutable {
      pending->bridge->finish(pending, pending->bridge->park_answer(std::move(text)));
    });
  }

 private:
  static std::string encode(CommandResult result) {
    if (result) return page_text(json{{"ok", std::move(*result)}});
    return page_text(json{{"err", std::move(result.error())}});
  }
  void post(std::string text) {
    Pending* pending = pending_;
    invoke_on_main([pending, text = std::move(text)] { pending->bridge->finish(pending, text); });
  }
  Pending* pending_;
  std::string what_;
  std::atomic<bool> sent_{false};
};

CommandReply make_reply(PageBridge::PendingReply* pending, std::string what) {
  return CommandReply(std::make_shared<ReplyOnce>(pending, std::move(what)));
}

void finish_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

}  // namespace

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

PageBridge::PageBridge(const AssetTable& assets, bool hold_page) : assets_(assets), hold_page_(hold_page) {}

PageBridge::~PageBridge() {
  for (auto* request : held_requests_) g_object_unref(request);
}

void PageBridge::attach(WebKitWebContext* context, WebKitUserContentManager* content) {
  webkit_web_context_register_uri_scheme(context, kScheme, &PageBridge::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::korvane", G_CALLBACK(&PageBridge::on_script_message),
                   this);
  const gchar* allow[] = {"korvane://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void PageBridge::finish(PendingReply* pending, const std::string& text) {
  JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->js);
  delete pending;
  if (!first_answer_traced_) {
    first_answer_traced_ = true;
    trace_startup("first-answer");
  }
}

std::string PageBridge::park_answer(std::string text) {
  const std::uint64_t id = ++last_parked_;
  parked_answers_.emplace(id, std::move(text));
  return page_text(json{{"at", std::string(kOrigin) + kAnswerPath + std::to_string(id)}});
}

// Serves a parked answer once, from the memory it already has.
void PageBridge::serve_parked_answer(WebKitURISchemeRequest* request, std::string_view id_text) {
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  auto it = ec == std::errc() && end == id_text.data() + id_text.size() ? parked_answers_.find(id)
                                                                        : parked_answers_.end();
  if (it == parked_answers_.end()) return finish_status(request, 404, "Not Found");
  auto* text = new std::string(std::move(it->second));
  parked_answers_.erase(it);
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

void PageBridge::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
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
  auto asset = self->assets_.find(request_path);
  if (!asset) {
    finish_status(request, 404, "Not Found");
    return;
  }
  if (self->hold_page_ && asset->mime == "text/html") {
    // Test seam: the page never arrives, so the window shows only its own
    // background.
    self->held_requests_.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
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

gboolean PageBridge::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), self};
  // Only our own page may talk to the back end.
  if (!self->view_ || !is_own_uri(webkit_web_view_get_uri(self->view_))) {
    self->finish(pending, page_text(json{{"err", "message refused: the page is not Korvane's own"}}));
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
    self->finish(pending, page_text(json{{"err", std::move(message.error())}}));
    return TRUE;
  }
  if (message->kind == PageMessage::Kind::Command) {
    self->dispatch_command(std::move(message->name), std::move(message->args), pending);
  } else {
    self->dispatch_shell_op(message->name, message->args, pending);
  }
  return TRUE;
}

void PageBridge::dispatch_command(std::string cmd, json args, PendingReply* pending) {
  CommandReply reply = make_reply(pending, "command " + cmd);
  if (!on_command_) {
    reply(std::unexpected("Command " + cmd + " not found"));
    return;
  }
  try {
    on_command_(cmd, std::move(args), reply);
  } catch (const std::exception& e) {
    reply(std::unexpected("command " + cmd + " failed: " + e.what()));
  } catch (...) {
    reply(std::unexpected("command " + cmd + " failed"));
  }
}

void PageBridge::dispatch_shell_op(const std::string& name, const json& args, PendingReply* pending) {
  CommandReply reply = make_reply(pending, "shell operation " + name);
  const auto op = allowed_shell_op(name, kTestHooks);
  if (!op || !on_shell_op_) {
    reply(std::unexpected(refused_shell_op_text(name)));
    return;
  }
  try {
    on_shell_op_(*op, name, args, reply);
  } catch (const std::exception& e) {
    reply(std::unexpected("shell operation " + name + " failed: " + e.what()));
  }
}

}  // namespace qv_shell
