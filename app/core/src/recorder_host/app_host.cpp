#include "qv_app_lib/recorder_host.hpp"

#include <thread>

#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/recorder/image_io.hpp"
#include "qv_capture_linux/screencast.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib::recorder {

AppStateRecorderHost::AppStateRecorderHost(std::shared_ptr<AppState> state, AppHandle& app,
                                           std::shared_ptr<RecordingSessions> sessions, qv_runtime::ClockHandle clock)
    : state_(std::move(state)), app_(app), sessions_(std::move(sessions)), clock_(std::move(clock)) {}

bool AppStateRecorderHost::with_recording(const std::function<void(RecordingSession&)>& f) {
  return sessions_ && sessions_->with_recording(f);
}

std::optional<RecordingSession> AppStateRecorderHost::take_recording() {
  return sessions_ ? sessions_->take_recording() : std::nullopt;
}

std::optional<std::pair<std::int32_t, std::int32_t>> AppStateRecorderHost::cursor_tracker() {
  return state_->cursor_tracker.get();
}

std::optional<DeviceMotion> AppStateRecorderHost::device_motion_after(qv_runtime::Clock::time_point since) {
  std::lock_guard lock(state_->pointer_trail.mutex);
  return state_->pointer_trail.value.after(since);
}

std::optional<CursorSample> AppStateRecorderHost::screencast_latest_cursor() {
  std::lock_guard lock(state_->screencast.mutex);
  if (!state_->screencast.value) return std::nullopt;
  return state_->screencast.value->latest_cursor();
}

std::optional<do_zave::CoreResult<ScreencastFrame>> AppStateRecorderHost::screencast_frame(std::size_t monitor) {
  std::lock_guard lock(state_->screencast.mutex);
  if (!state_->screencast.value) return std::nullopt;
  return state_->screencast.value->frame(monitor);
}

std::optional<std::string> AppStateRecorderHost::screencast_ended() {
  std::lock_guard lock(state_->screencast.mutex);
  return state_->screencast.value ? state_->screencast.value->ended() : std::nullopt;
}

void AppStateRecorderHost::drop_screencast() {
  // Stopped under the slot's lock: the PipeWire thread is joined before
  // anyone can see the slot empty.
  std::lock_guard lock(state_->screencast.mutex);
  if (auto capture = std::exchange(state_->screencast.value, nullptr)) capture->stop();
}

std::expected<void, std::string> AppStateRecorderHost::capture_primary_screen(const std::filesystem::path& path) {
  if (!state_->services.screenshot_once) return std::unexpected(std::string("no screenshot service"));
  auto frame = state_->services.screenshot_once();
  if (!frame) return std::unexpected(frame.error().message());
  return write_png_rgba(path, frame->image);
}

std::optional<do_zave::Project> AppStateRecorderHost::project() { return state_->project.get(); }

std::optional<qv_runtime::Runtime> AppStateRecorderHost::runtime() { return state_->runtime.get(); }

std::uint32_t AppStateRecorderHost::recorder_crop_radius() { return state_->config.get().recorder_crop_radius; }

std::expected<void, std::string> AppStateRecorderHost::write_anchors_toml(const std::filesystem::path& path,
                                                                          std::vector<do_zave::Anchor> anchors) {
  return qv_app_lib::write_anchors_toml(path, std::move(anchors));
}

void AppStateRecorderHost::notify_desktop(const std::string& summary, const std::string& body) {
  if (state_->services.notify) state_->services.notify(summary, body);
}

void AppStateRecorderHost::spawn(std::function<void()> task) {
  std::thread([self = weak_from_this().lock(), task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      qv_log::error("qv_app_lib::capture_hotkey", "recorder thread failed", {qv_log::field("error", e.what())});
    }
  }).detach();
}

void install_recorder(Services& services) {
  services.recorder_host = [](const std::shared_ptr<AppState>& state, AppHandle& app) -> std::shared_ptr<RecorderHost> {
    return std::make_shared<AppStateRecorderHost>(state, app, std::make_shared<StateRecordingSessions>(state));
  };
}

}  // namespace qv_app_lib::recorder
