// The recorder on the real application state: screenshots through the
// state's screenshot service, the anchors file through the core's writer,
// notifications through the state's notify service, a late thread of its own.

#include <gtest/gtest.h>

#include <thread>

#include "do_zave/anchors_file.hpp"
#include "qv_app_lib/recorder/events.hpp"
#include "qv_app_lib/recorder/stop.hpp"
#include "qv_app_lib/recorder_host.hpp"
#include "qv_capture_linux/screencast.hpp"
#include "qv_match/matcher.hpp"
#include "recorder_support.hpp"
#include "fake_host.hpp"
#include "korvane_wait.hpp"

namespace qv_app_lib::recorder {
namespace {

using namespace recorder_test;
using namespace std::chrono_literals;

class FakeSessions : public RecordingSessions {
 public:
  bool with_recording(const std::function<void(RecordingSession&)>& f) override {
    std::lock_guard l(m);
    if (!session) return false;
    f(*session);
    return true;
  }
  std::optional<RecordingSession> take_recording() override {
    std::lock_guard l(m);
    return std::exchange(session, std::nullopt);
  }
  std::mutex m;
  std::optional<RecordingSession> session;
};

TEST(AppStateRecorderHost, RecordsAndStopsThroughTheApplicationState) {
  TempDir tmp;
  const auto root = tmp.path / "project";
  std::filesystem::create_directories(root / "anchors");
  const RgbaImage screen = textured(320, 240, 31);
  RgbaImage with_pointer = screen;
  paste_cursor(with_pointer, 80, 70);

  std::mutex m;
  std::deque<RgbaImage> shots = {with_pointer, screen};
  std::vector<std::string> notified;
  Services services;
  services.screenshot_once = [&]() -> do_zave::CoreResult<do_zave::CapturedFrame> {
    std::lock_guard l(m);
    RgbaImage img = shots.front();
    if (shots.size() > 1) shots.pop_front();
    return do_zave::new_captured_frame(img, 0, 96.0f);
  };
  services.notify = [&](std::string title, std::string) {
    std::lock_guard l(m);
    notified.push_back(title);
  };
  auto state = std::make_shared<AppState>(services);
  auto clock = std::make_shared<qv_runtime::testing::FakeClock>();
  state->project.set(do_zave::Project{root, {"Demo"}});
  state->runtime.set(qv_runtime::Runtime(std::make_shared<qv_runtime::testing::FakeCapture>(),
                                         std::make_shared<qv_runtime::testing::RecordingInput>(clock),
                                         qv_match::make_matcher(), root / "anchors", clock));
  state->config.set(do_zave::AppConfig{1920, 1080, 40});
  state->cursor_tracker.set({80, 70});
  // A ScreenCast source that never started: it has no frames, so clicks use screenshots.
  state->screencast.set(std::make_shared<qv_capture_linux::screencast::pipewire_capture::ScreencastCapture>());

  FakeAppHandle app;
  auto sessions = std::make_shared<FakeSessions>();
  auto created = RecordingSession::create(root / "recordings", "recorded", clock, 1700000000);
  ASSERT_TRUE(created.has_value());
  sessions->session = std::move(*created);
  AppStateRecorderHost host(state, app, sessions, clock);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);

  record_click(host, MouseButton::Left);
  // The late screenshot arrives from its own thread.
  for (korvane_test::Deadline limit; !limit.passed();) {
    bool late = false;
    host.with_recording([&](RecordingSession& s) {
      late = std::get<ClickEvent>(s.events[0]).late_screenshot.has_value();
    });
    if (late) break;
    std::this_thread::sleep_for(10ms);
  }
  push_recording_event(host, KeyDownEvent{0, 35});
  push_recording_event(host, KeyUpEvent{0, 35});

  std::atomic<bool> handled{false};
  stop_recording(host, handled);
  ::unsetenv("XDG_SESSION_TYPE");

  EXPECT_TRUE(handled.load());
  EXPECT_EQ(state->screencast.get(), nullptr);
  // The progress of the processing, then its result.
  ASSERT_FALSE(app.events.empty());
  for (std::size_t i = 0; i + 1 < app.events.size(); ++i) EXPECT_EQ(app.events[i].first, "recording-progress");
  const auto& done = app.events.back();
  EXPECT_EQ(done.first, "recording-done");
  EXPECT_EQ(done.second["script_filename"], "recording_1700000000.rhai");
  EXPECT_EQ(done.second["result"]["clicks_with_cursor_free_crop"], 1);
  EXPECT_EQ(notified, std::vector<std::string>{"Korvane — Aufnahme beendet"});
  auto file = do_zave::parse_anchor_file(root / "anchors" / "anchors.toml");
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->anchors.size(), 1u);
  EXPECT_EQ(file->anchors[0].name, "recorded_1");
  EXPECT_EQ(read_png(root / "anchors" / "recorded_1" / "sample_0.png"), cut(screen, 40, 30, 80, 80));
  EXPECT_NE(slurp(root / "scripts" / "recording_1700000000.rhai").find("type_text(\"h\");"), std::string::npos);
}

TEST(AppStateRecorderHost, LateScreenshotThreadsKeepTheirHost) {
  TempDir tmp;
  const RgbaImage screen = textured(64, 48, 5);
  Services services;
  services.screenshot_once = [&]() -> do_zave::CoreResult<do_zave::CapturedFrame> {
    return do_zave::new_captured_frame(screen, 0, 96.0f);
  };
  auto state = std::make_shared<AppState>(services);
  state->cursor_tracker.set({10, 10});
  FakeAppHandle app;
  auto sessions = std::make_shared<FakeSessions>();
  auto created = RecordingSession::create(tmp.path / "recordings", "recorded");
  ASSERT_TRUE(created.has_value());
  sessions->session = std::move(*created);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  {
    // A listener thread's host: gone right after the click, while the late
    // screenshot is still 200 ms away.
    auto host = std::make_shared<AppStateRecorderHost>(state, app, sessions);
    record_click(*host, MouseButton::Left);
  }
  ::unsetenv("XDG_SESSION_TYPE");
  bool late = false;
  for (korvane_test::Deadline limit; !limit.passed() && !late;) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard l(sessions->m);
    late = std::get<ClickEvent>(sessions->session->events.at(0)).late_screenshot.has_value();
  }
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace qv_app_lib::recorder
