// Configuration, log ring, runtime status and capture capability: bodies
// that only copy from memory.
#include <fmt/format.h>

#include "do_zave/json.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/log_layer.hpp"
#include "qv_app_lib/pending_input.hpp"
#include "qv_input_linux/unavailable.hpp"

namespace qv_app_lib {

namespace {

std::string log_lines_json(const std::vector<LogLine>& lines) {
  std::string out = "[";
  bool first = true;
  for (const auto& l : lines) {
    if (!first) out += ',';
    first = false;
    out += "{\"seq\":";
    do_zave::json_append_u64(out, l.seq);
    out += ",\"level\":";
    do_zave::json_append_string(out, l.level);
    out += ",\"message\":";
    do_zave::json_append_string(out, l.message);
    out += ",\"timestamp_ms\":";
    do_zave::json_append_u64(out, l.timestamp_ms);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

void add_state_commands(std::vector<CommandSpec>& t) {
  t.push_back({"get_config", Lane::Inline,
               [](CommandContext& c, const Args&) -> BodyResult { return json_of(c.state->config.get()); }});
  t.push_back({"set_config", Lane::Inline, [](CommandContext& c, const Args& a) -> BodyResult {
                 auto config = a.config("config");
                 if (!config) return std::unexpected(config.error());
                 c.state->config.set(*config);
                 return json_null();
               }});
  t.push_back({"runtime_status", Lane::Inline, [](CommandContext& c, const Args&) -> BodyResult {
                 do_zave::RuntimeStatus st;
                 st.keyboard_layout = c.state->foreign_keyboard_layout.get();
                 st.project_lost = project_lost(*c.state);
                 std::lock_guard lock(c.state->runtime.mutex);
                 if (c.state->runtime.value) {
                   st.ready = true;
                   st.anchor_count = c.state->runtime.value->anchor_count();
                   const qv_runtime::InputHandle input = current_input(c.state->runtime.value->input());
                   if (!input) st.input_waiting = kInputWaiting;
                   if (auto* none = dynamic_cast<qv_input_linux::UnavailableInput*>(input.get())) {
                     st.input_unavailable = none->reason();
                   }
                   if (input) {
                     if (auto geometry = input->geometry(); !geometry.text.empty()) {
                       st.input_geometry = std::move(geometry.text);
                       if (!geometry.unreachable.empty()) st.input_unreachable = std::move(geometry.unreachable);
                     }
                   }
                 }
                 return json_of(st);
               }});
  t.push_back({"get_capture_capability", Lane::Inline, [](CommandContext& c, const Args&) -> BodyResult {
                 return json_of(c.state->capture_capability.get());
               }});
  // Serial: it opens the input devices, which the inline lane must not wait for.
  t.push_back({"get_hotkey_keys", Lane::Serial, [](CommandContext& c, const Args&) -> BodyResult {
                 const auto& readable = c.state->services.f8_device_readable;
                 return std::string(readable && readable() ? R"({"f8":true})" : R"({"f8":false})");
               }});
  t.push_back({"get_log_lines", Lane::Inline, [](CommandContext& c, const Args& a) -> BodyResult {
                 auto since = a.u64("since");
                 if (!since) return std::unexpected(since.error());
                 return log_lines_json(get_log_lines(*c.state, *since));
               }});
  t.push_back({"clear_logs", Lane::Inline, [](CommandContext& c, const Args&) -> BodyResult {
                 clear_logs(*c.state);
                 return json_null();
               }});
}

}  // namespace qv_app_lib
