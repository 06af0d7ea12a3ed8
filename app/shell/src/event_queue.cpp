#include "qv_shell/event_queue.hpp"

#include "qv_shell/main_loop.hpp"
#include "qv_shell/page_message.hpp"

namespace qv_shell {
namespace {

constexpr const char* kEventSource = "korvane://app/__shell__/event.js";
constexpr const char* kDispatchBody = "const k = window.__KORVANE__; if (k) k.__dispatch(event, payload);";

}  // namespace

void EventQueue::emit(std::string_view event, const nlohmann::json& payload) {
  // Event names and payloads travel as bound arguments; both must be UTF-8.
  char* valid = g_utf8_make_valid(event.data(), static_cast<gssize>(event.size()));
  std::string name(valid);
  g_free(valid);
  std::string text = page_text(payload);
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(name), std::move(text));
    schedule = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  if (schedule) queue_on_main([this] { drain(); });
}

void EventQueue::drain() {
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(events_);
    drain_scheduled_ = false;
  }
  for (auto& [event, payload] : batch) deliver(event, payload);
}

void EventQueue::deliver(const std::string& event, const std::string& payload) {
  WebKitWebView* view = view_();
  if (!view) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(view, kDispatchBody, -1, g_variant_builder_end(&builder), nullptr,
                                                 kEventSource, nullptr, nullptr, nullptr);
}

}  // namespace qv_shell
