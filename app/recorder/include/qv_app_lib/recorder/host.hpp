#pragma once
// What the recorder needs of the application state and the desktop: the
// parts of AppState it locks (recording state, cursor tracker, ScreenCast
// slot, project, runtime, config), the application's own screenshots, the
// notifications and the shell. The application core implements it over its
// state; each call takes and releases one lock, so no two are ever held.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "do_zave/error.hpp"
#include "do_zave/project.hpp"
#include "qv_app_lib/app_handle.hpp"
#include "qv_app_lib/recorder/pointer_trail.hpp"
#include "qv_app_lib/recorder/timeline.hpp"
#include "qv_capture_linux/screencast.hpp"
#include "qv_runtime/clock.hpp"
#include "qv_runtime/runtime.hpp"

namespace qv_app_lib::recorder {

using CursorSample = qv_capture_linux::screencast::pipewire_capture::CursorSample;
using ScreencastFrame = qv_capture_linux::screencast::pipewire_capture::ScreencastFrame;

class RecorderHost {
 public:
  virtual ~RecorderHost() = default;

  // recording_state: runs `f` on the session under the lock when the state
  // is Recording and returns true; false (and `f` not run) otherwise.
  virtual bool with_recording(const std::function<void(RecordingSession&)>& f) = 0;
  // recording_state: replaces the state by Idle and returns the session when
  // it was Recording; any other state is put back and nothing is returned.
  virtual std::optional<RecordingSession> take_recording() = 0;

  // cursor_tracker; none when it cannot be read.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor_tracker() = 0;
  // The pointer motion the input devices showed after `since` (the times of
  // the host's clock); none when they showed none.
  virtual std::optional<DeviceMotion> device_motion_after(qv_runtime::Clock::time_point /*since*/) {
    return std::nullopt;
  }

  // screencast slot. The newest cursor sample (none without a ScreenCast or
  // before the first sample); a frame of a monitor (none without a ScreenCast).
  virtual std::optional<CursorSample> screencast_latest_cursor() = 0;
  virtual std::optional<do_zave::CoreResult<ScreencastFrame>> screencast_frame(std::size_t monitor) = 0;
  // Why the ScreenCast in the slot has ended (the desktop stopped the share);
  // none while it is live or when there is none.
  virtual std::optional<std::string> screencast_ended() { return std::nullopt; }
  // Takes the ScreenCast out of its slot and stops it, under the slot's lock.
  virtual void drop_screencast() = 0;

  // A fresh portal screenshot of the primary screen written as PNG.
  virtual std::expected<void, std::string> capture_primary_screen(const std::filesystem::path& path) = 0;

  virtual std::optional<do_zave::Project> project() = 0;
  virtual std::optional<qv_runtime::Runtime> runtime() = 0;
  virtual std::uint32_t recorder_crop_radius() = 0;
  // Rewrites the anchors file with exactly these anchors (sorted by name).
  virtual std::expected<void, std::string> write_anchors_toml(const std::filesystem::path& path,
                                                              std::vector<do_zave::Anchor> anchors) = 0;

  // A desktop notification (returns at once).
  virtual void notify_desktop(const std::string& summary, const std::string& body) = 0;

  virtual AppHandle& app() = 0;
  virtual qv_runtime::Clock& clock() = 0;
  // Runs `task` on a detached thread of its own.
  virtual void spawn(std::function<void()> task) = 0;
};

}  // namespace qv_app_lib::recorder
