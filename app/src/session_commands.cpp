// The capture-session commands over the hotkey session code. The recording
// commands keep their placeholders until the recorder is wired in here.
#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/dispatcher.hpp"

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
}

}  // namespace qv_app_lib
