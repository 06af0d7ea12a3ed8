// The capture-session and recording-session commands over the hotkey
// session code.
#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/dispatcher.hpp"
#include "qv_app_lib/recorder/stop.hpp"

namespace qv_app_lib {

void install_session_commands(Dispatcher& d) {
  d.set_body("capture_screen", [](CommandContext& c, const Args&) -> BodyResult {
    auto r = capture_to_captures_dir(*c.state);
    if (!r) return std::unexpected(r.error());
    return json_string(*r);
  });
  d.set_body("start_capture_session", [](CommandContext& c, const Args& a) -> BodyResult {
    auto name = a.str("anchorName");
    if (!name) return std::unexpected(name.error());
    auto secs = a.opt_u32("countdownSeconds");
    if (!secs) return std::unexpected(secs.error());
    HotkeyApp app{c.state, c.app, {}, {}};
    auto r = start_capture_session(app, *name, *secs);
    if (!r) return std::unexpected(r.error());
    return json_null();
  });
  d.set_body("cancel_capture_session", [](CommandContext& c, const Args&) -> BodyResult {
    HotkeyApp app{c.state, c.app, {}, {}};
    cancel_capture_session(app);
    return json_null();
  });
  d.set_body("start_recording_session", [](CommandContext& c, const Args& a) -> BodyResult {
    auto prefix = a.str("anchorPrefix");
    if (!prefix) return std::unexpected(prefix.error());
    // Optional: the page passes it after the user chose to record without clicks.
    bool without_clicks = false;
    if (auto flag = a.opt_bool("withoutClicks"); !flag) {
      return std::unexpected(flag.error());
    } else if (*flag) {
      without_clicks = **flag;
    }
    HotkeyApp app{c.state, c.app, {}, {}};
    auto r = start_recording_session(app, *prefix, without_clicks);
    if (!r) return std::unexpected(r.error());
    if (*r == RecordingArm::NoPointerDevice)
      return nlohmann::json{{"armed", false}, {"reason", "no_pointer_device"}}.dump();
    return json_null();
  });
  d.set_body("cancel_recording_session", [](CommandContext& c, const Args&) -> BodyResult {
    HotkeyApp app{c.state, c.app, {}, {}};
    auto r = cancel_recording_session(app);
    if (!r) return std::unexpected(r.error());
    return json_null();
  });
  // A recording whose processing failed and kept nothing, processed again;
  // the page hears its progress and "recording-done" as after a stop.
  d.set_body("reprocess_recording", [](CommandContext& c, const Args& a) -> BodyResult {
    auto id = a.str("sessionId");
    if (!id) return std::unexpected(id.error());
    const auto& make = c.state->services.recorder_host;
    if (!make) return std::unexpected(std::string("kein Recorder angebunden"));
    auto host = make(c.state, c.app);
    if (auto r = recorder::reprocess_recording(*host, *id); !r) return std::unexpected(r.error());
    return json_null();
  });
  d.set_body("cleanup_recording_screenshots", [](CommandContext& c, const Args& a) -> BodyResult {
    auto id = a.str("sessionId");
    if (!id) return std::unexpected(id.error());
    auto r = cleanup_recording_screenshots(*c.state, *id);
    if (!r) return std::unexpected(r.error());
    return std::to_string(*r);
  });
}

}  // namespace qv_app_lib
