#pragma once
// The recorder's host over the application state: each call locks one slot
// of AppState, copies or does its one step, and releases it.

#include <functional>
#include <memory>
#include <optional>

#include "qv_app_lib/recorder/host.hpp"
#include "qv_app_lib/state.hpp"

namespace qv_app_lib::recorder {

// The recording part of the session state (idle, armed, recording) as the
// recorder needs it; the hotkey session code owns that state and provides it.
class RecordingSessions {
 public:
  virtual ~RecordingSessions() = default;
  // Runs `f` on the running recording under the state's lock; false when none runs.
  virtual bool with_recording(const std::function<void(RecordingSession&)>& f) = 0;
  // Sets the state to idle and hands out the session when it was recording;
  // any other state is left as it was.
  virtual std::optional<RecordingSession> take_recording() = 0;
};

// Owned by a shared_ptr, it keeps itself alive for the late screenshot
// threads it spawns (they outlive the listener thread that recorded the click).
class AppStateRecorderHost final : public RecorderHost, public std::enable_shared_from_this<AppStateRecorderHost> {
 public:
  AppStateRecorderHost(std::shared_ptr<AppState> state, AppHandle& app, std::shared_ptr<RecordingSessions> sessions,
                       qv_runtime::ClockHandle clock = qv_runtime::real_clock());

  bool with_recording(const std::function<void(RecordingSession&)>& f) override;
  std::optional<RecordingSession> take_recording() override;
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_tracker() override;
  std::optional<DeviceMotion> device_motion_after(qv_runtime::Clock::time_point since) override;
  std::optional<CursorSample> screencast_latest_cursor() override;
  std::optional<do_zave::CoreResult<ScreencastFrame>> screencast_frame(std::size_t monitor) override;
  std::optional<std::string> screencast_ended() override;
  void drop_screencast() override;
  std::expected<void, std::string> capture_primary_screen(const std::filesystem::path& path) override;
  std::optional<do_zave::Project> project() override;
  std::optional<qv_runtime::Runtime> runtime() override;
  std::uint32_t recorder_crop_radius() override;
  std::expected<void, std::string> write_anchors_toml(const std::filesystem::path& path,
                                                      std::vector<do_zave::Anchor> anchors) override;
  void notify_desktop(const std::string& summary, const std::string& body) override;
  AppHandle& app() override { return app_; }
  qv_runtime::Clock& clock() override { return *clock_; }
  void spawn(std::function<void()> task) override;

 private:
  std::shared_ptr<AppState> state_;
  AppHandle& app_;
  std::shared_ptr<RecordingSessions> sessions_;
  qv_runtime::ClockHandle clock_;
};

// Connects the recorder to the services: the listener threads record into
// the running session and the stopping F8 runs the post-processing.
void install_recorder(Services& services);

}  // namespace qv_app_lib::recorder
