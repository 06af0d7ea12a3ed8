#include "qv_app_lib/state.hpp"

#include <unistd.h>

#include <cstdlib>

#include <thread>

#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/hotkey_listener.hpp"
#include "qv_app_lib/pointer_watch.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"
#include "qv_capture_linux/screencast.hpp"
#include "qv_input_linux/portal.hpp"
#include "qv_input_linux/tablet.hpp"
#include "qv_input_linux/uinput_backend.hpp"
#include "qv_match/matcher.hpp"

namespace qv_app_lib {

LogFile::~LogFile() {
  if (fd >= 0) ::close(fd);
}

void LogFile::replace(int new_fd) {
  int old = -1;
  {
    std::lock_guard lock(mutex);
    old = fd;
    fd = new_fd;
    size = head_end = kept_end = tail_start = dropped_lines = dropped_bytes = 0;
    milestones.clear();
  }
  if (old >= 0) ::close(old);
}

namespace {

template <typename T>
do_zave::CoreResult<qv_runtime::InputHandle> shared_backend(do_zave::CoreResult<std::unique_ptr<T>> r) {
  if (!r) return std::unexpected(r.error());
  return qv_runtime::InputHandle(std::move(*r));
}

}  // namespace

Services default_services() {
  Services s;
  s.make_capture = [] { return std::make_shared<qv_capture_linux::PortalScreenshotCapture>(); };
  s.make_uinput = [](std::uint32_t w, std::uint32_t h) {
    return shared_backend(qv_input_linux::UinputBackend::create(w, h));
  };
  s.make_tablet = [](std::uint32_t w, std::uint32_t h) {
    return shared_backend(qv_input_linux::TabletBackend::create(w, h));
  };
  s.start_portal = [](std::optional<std::string> token, std::function<void(const std::string&)> on_token) {
    return shared_backend(qv_input_linux::PortalBackend::start(std::move(token), std::move(on_token), {},
                                                               stream_pointer_watch()));
  };
  s.make_matcher = [] { return qv_match::make_matcher(); };
  s.screenshot_once = [] {
    qv_capture_linux::PortalScreenshotCapture capture;
    return capture.capture_screen(0);
  };
  s.screen_size_fallback = []() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    // Under Wayland, Xwayland's root may be scaled or cover only some outputs.
    if (const char* wl = std::getenv("WAYLAND_DISPLAY"); wl && *wl) return std::nullopt;
    return x11_screen_size(nullptr);
  };
  s.probe_screencast = [] { return qv_capture_linux::screencast::pipewire_capture::probe_screencast_portal(); };
  s.start_hotkey_listener = [](const HotkeyApp& app) { return start_hotkey_listener(app); };
  s.f8_device_readable = [] { return readable_f8_device(); };
  s.start_screencast = [](std::optional<std::string> token, std::function<void(const std::string&)> on_token)
      -> std::expected<std::shared_ptr<qv_capture_linux::screencast::pipewire_capture::ScreencastCapture>,
                       std::string> {
    auto cast = std::make_shared<qv_capture_linux::screencast::pipewire_capture::ScreencastCapture>(
        std::move(token), std::move(on_token));
    if (auto started = cast->start(); !started) return std::unexpected(started.error().message());
    return cast;
  };
  s.notify = [](std::string title, std::string body) { notify_desktop(std::move(title), std::move(body)); };
  s.withdraw_notifications = [] { withdraw_desktop_notifications(); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.notification_actions = [] { return notifications_have_actions(); };
  s.run_beacon = [](std::string title, std::string body, RunBeaconCallbacks callbacks) {
    return start_run_beacon(std::move(title), std::move(body), std::move(callbacks));
  };
  s.runtime_clock = qv_runtime::real_clock();
  return s;
}

AppState::AppState(Services s) : services(std::move(s)) {
  log_ring->lines.clear();
  cursor_tracker.value = {960, 540};
}

std::expected<qv_runtime::Runtime, std::string> runtime_or_error(const AppState& state) {
  std::lock_guard lock(state.runtime.mutex);
  if (!state.runtime.value) return std::unexpected(std::string(kRuntimeNotInitialized));
  return *state.runtime.value;
}

std::expected<do_zave::Project, std::string> project_or_error(const AppState& state) {
  std::lock_guard lock(state.project.mutex);
  if (!state.project.value) return std::unexpected(std::string(kNoProject));
  return *state.project.value;
}

}  // namespace qv_app_lib
