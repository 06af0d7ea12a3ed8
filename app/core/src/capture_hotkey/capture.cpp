// The single capture: armed by a command, taken by F8 or its countdown.
#include <chrono>
#include <thread>
#include <utility>

#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {
namespace {
constexpr const char* kHotkeyTarget = "qv_app_lib::capture_hotkey";
constexpr const char* kCommandsTarget = "qv_app_lib::commands";
}  // namespace

std::uint32_t clamp_countdown(std::uint32_t seconds) { return seconds < 1 ? 1 : seconds > 60 ? 60 : seconds; }

void hotkey_capture_thread(HotkeyApp app, std::string anchor_name) {
  auto r = capture_to_captures_dir(*app.state);
  if (r) {
    qv_log::info(kHotkeyTarget, "hotkey-capture gespeichert",
                 {qv_log::field("path", *r), qv_log::field("anchor", anchor_name)});
    app.shell.emit("capture-taken", nlohmann::json{{"anchor_name", anchor_name}, {"capture_path", *r}});
  } else {
    qv_log::error(kHotkeyTarget, "hotkey-capture fehlgeschlagen", {qv_log::field("error", r.error())});
    app.shell.emit("capture-error", nlohmann::json{{"error", r.error()}});
  }
}

void start_hotkey_capture(HotkeyApp& app) {
  std::shared_ptr<PendingCapture> taken;
  {
    std::lock_guard lock(app.state->pending.mutex);
    taken = std::exchange(app.state->pending.value, nullptr);
  }
  if (!taken) return;
  stop_stored_listener(*app.state);
  std::thread([app, name = taken->anchor_name]() mutable {
    try {
      hotkey_capture_thread(std::move(app), std::move(name));
    } catch (const std::exception& e) {
      qv_log::error(kHotkeyTarget, "hotkey-capture fehlgeschlagen", {qv_log::field("error", std::string(e.what()))});
    }
  }).detach();
}

std::expected<void, std::string> start_capture_session(HotkeyApp& app, const std::string& anchor_name,
                                                       std::optional<std::uint32_t> countdown_seconds) {
  if (auto n = check_name(anchor_name); !n) return std::unexpected(n.error());
  if (trim_ws(anchor_name).empty()) return std::unexpected(std::string("anchor_name darf nicht leer sein"));
  AppState& st = *app.state;
  st.pending.set(std::make_shared<PendingCapture>(PendingCapture{anchor_name}));
  {
    std::optional<ListenerHandle> old;
    {
      std::lock_guard lock(st.listener.mutex);
      old = std::exchange(st.listener.value, std::nullopt);
    }
    if (old && *old) (*old)->store(true);
    HotkeyListener fresh = st.services.start_hotkey_listener
                               ? st.services.start_hotkey_listener(app)
                               : HotkeyListener{.stop = std::make_shared<qv_app_lib::ListenerStop>()};
    // Without a countdown only F8 takes the capture and brings the window
    // back; with no device for it the window would stay hidden.
    if (!countdown_seconds && !fresh.f8) {
      if (fresh.stop) fresh.stop->store(true);
      st.pending.set(nullptr);
      return std::unexpected(std::string(kNoF8ForCapture));
    }
    std::lock_guard lock(st.listener.mutex);
    st.listener.value = std::move(fresh.stop);
  }
  // A result notification still shown must not end up in the capture.
  if (st.services.withdraw_notifications) st.services.withdraw_notifications();
  if (auto hidden = app.shell.window_hide(); !hidden) {
    return std::unexpected("hide window: " + hidden.error());
  }
  if (countdown_seconds) {
    std::uint32_t secs = clamp_countdown(*countdown_seconds);
    std::thread([app, secs]() mutable {
      try {
        auto sleep = app.state->services.sleep;
        if (sleep) {
          sleep(std::chrono::seconds(secs));
        } else {
          std::this_thread::sleep_for(std::chrono::seconds(secs));
        }
        start_hotkey_capture(app);
      } catch (...) {
      }
    }).detach();
    qv_log::info(kCommandsTarget, "capture-session armed (Countdown + Hotkey)", {qv_log::field("seconds", secs)});
  } else {
    qv_log::info(kCommandsTarget, "capture-session armed (nur Hotkey)");
  }
  return {};
}

void cancel_capture_session(HotkeyApp& app) {
  app.state->pending.set(nullptr);
  stop_stored_listener(*app.state);
  show_main_window(app.shell);
}

}  // namespace qv_app_lib
