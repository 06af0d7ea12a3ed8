#pragma once
// A recorder host over plain members: the recording state, tracker,
// ScreenCast slot, screenshots served from a list of images, a project and
// runtime, notifications and a shell that records what it was asked.

#include <deque>
#include <mutex>

#include "do_zave/anchors_file.hpp"
#include "do_zave/files.hpp"
#include "qv_app_lib/recorder/host.hpp"
#include "qv_app_lib/recorder/image_io.hpp"
#include "support/runtime_fakes.hpp"

namespace recorder_test {

using namespace qv_app_lib::recorder;

class FakeAppHandle : public qv_app_lib::AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard l(m);
    events.emplace_back(std::string(event), payload);
    calls.push_back("emit " + std::string(event));
  }
  std::expected<void, std::string> window_show() override { return note("show"); }
  std::expected<void, std::string> window_hide() override { return note("hide"); }
  std::expected<void, std::string> window_set_focus() override { return note("focus"); }
  std::expected<void, std::string> window_set_fullscreen(bool) override { return note("fullscreen"); }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override { return shell_cursor; }
  bool window_has_keyboard_focus() override { return focused.load(); }
  void run_on_main_thread(std::function<void()> task) override { task(); }

  std::expected<void, std::string> note(std::string c) {
    std::lock_guard l(m);
    calls.push_back(std::move(c));
    return {};
  }
  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> calls;
  std::optional<std::pair<std::int32_t, std::int32_t>> shell_cursor;
  std::atomic<bool> focused{false};
};

class FakeHost : public RecorderHost {
 public:
  enum class Phase { Idle, Armed, Recording };

  bool with_recording(const std::function<void(RecordingSession&)>& f) override {
    std::lock_guard l(m);
    if (phase != Phase::Recording || !session) return false;
    f(*session);
    return true;
  }
  std::optional<RecordingSession> take_recording() override {
    std::lock_guard l(m);
    if (phase != Phase::Recording) return std::nullopt;
    phase = Phase::Idle;
    auto s = std::move(session);
    session.reset();
    return s;
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_tracker() override { return tracker; }
  std::optional<DeviceMotion> device_motion_after(qv_runtime::Clock::time_point since) override {
    std::lock_guard l(m);
    return trail.after(since);
  }
  // The devices moved the pointer to (x, y) now: tracker and trail follow.
  void device_move(std::int32_t x, std::int32_t y) {
    std::lock_guard l(m);
    tracker = std::pair{x, y};
    trail.note(fake_clock->now(), {x, y});
  }
  std::optional<CursorSample> screencast_latest_cursor() override {
    std::lock_guard l(m);
    if (!screencast) return std::nullopt;
    return cursor;
  }
  std::optional<do_zave::CoreResult<ScreencastFrame>> screencast_frame(std::size_t monitor) override {
    std::lock_guard l(m);
    if (!screencast) return std::nullopt;
    if (monitor >= frames.size()) {
      return do_zave::CoreResult<ScreencastFrame>(
          std::unexpected(do_zave::CoreError::capture("Monitor-Index existiert nicht")));
    }
    return frames[monitor];
  }
  std::optional<std::string> screencast_ended() override {
    std::lock_guard l(m);
    return screencast ? ended : std::nullopt;
  }
  void drop_screencast() override {
    std::lock_guard l(m);
    if (screencast) ++screencast_stops;
    screencast = false;
  }
  std::expected<void, std::string> capture_primary_screen(const std::filesystem::path& path) override {
    std::lock_guard l(m);
    ++screenshots;
    if (screenshot_error) return std::unexpected(*screenshot_error);
    if (screens.empty()) return std::unexpected(std::string("no frame"));
    const auto img = screens.front();
    if (screens.size() > 1) screens.pop_front();
    return write_png_rgba(path, img);
  }
  std::optional<do_zave::Project> project() override { return proj; }
  std::optional<qv_runtime::Runtime> runtime() override { return rt; }
  std::uint32_t recorder_crop_radius() override { return radius; }
  std::expected<void, std::string> write_anchors_toml(const std::filesystem::path& path,
                                                      std::vector<do_zave::Anchor> anchors) override {
    std::sort(anchors.begin(), anchors.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    do_zave::AnchorFile file{do_zave::anchors_to_defs(std::move(anchors))};
    auto text = do_zave::anchor_file_to_toml_string(file);
    if (!text) return std::unexpected(std::string("toml serialize"));
    if (auto r = do_zave::create_dir_all(path.parent_path()); !r) return std::unexpected(r.error().message());
    if (auto r = do_zave::write_file_atomic(path, *text); !r)
      return std::unexpected("toml write: " + r.error().message());
    return {};
  }
  void notify_desktop(const std::string& summary, const std::string& body) override {
    std::lock_guard l(m);
    notifications.emplace_back(summary, body);
    shell.calls.push_back("notify " + summary);
  }
  qv_app_lib::AppHandle& app() override { return shell; }
  qv_runtime::Clock& clock() override { return *fake_clock; }
  void spawn(std::function<void()> task) override {
    std::lock_guard l(m);
    spawned.push_back(std::move(task));
  }

  // Runs the threads started so far, in order.
  void run_spawned() {
    for (;;) {
      std::function<void()> t;
      {
        std::lock_guard l(m);
        if (spawned.empty()) return;
        t = std::move(spawned.front());
        spawned.pop_front();
      }
      t();
    }
  }
  void start_recording(const std::filesystem::path& recordings, std::int64_t secs = 1700000000,
                       std::string prefix = "recorded") {
    auto s = RecordingSession::create(recordings, std::move(prefix), fake_clock, secs);
    ASSERT_TRUE(s.has_value());
    std::lock_guard l(m);
    session = std::move(*s);
    phase = Phase::Recording;
  }
  std::vector<TimelineEvent> events() {
    std::lock_guard l(m);
    return session ? session->events : std::vector<TimelineEvent>{};
  }

  std::mutex m;
  Phase phase = Phase::Idle;
  std::optional<RecordingSession> session;
  std::optional<std::pair<std::int32_t, std::int32_t>> tracker = std::pair{960, 540};
  PointerTrail trail;
  bool screencast = false;
  std::optional<std::string> ended;  // the share ended on the desktop
  std::optional<CursorSample> cursor;
  std::vector<do_zave::CoreResult<ScreencastFrame>> frames;
  int screencast_stops = 0;
  std::deque<do_zave::RgbaImage> screens;
  std::optional<std::string> screenshot_error;
  int screenshots = 0;
  std::optional<do_zave::Project> proj;
  std::optional<qv_runtime::Runtime> rt;
  std::uint32_t radius = 40;
  std::vector<std::pair<std::string, std::string>> notifications;
  FakeAppHandle shell;
  std::shared_ptr<qv_runtime::testing::FakeClock> fake_clock = std::make_shared<qv_runtime::testing::FakeClock>();
  std::deque<std::function<void()>> spawned;
};

inline ScreencastFrame to_screencast_frame(const do_zave::RgbaImage& img) {
  return ScreencastFrame{img.width, img.height, img.data};
}

}  // namespace recorder_test
