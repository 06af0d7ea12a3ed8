// Recording of clicks, drags, scrolls and keys with their frames.

#include <gtest/gtest.h>

#include <array>

#include <sys/stat.h>

#include "fake_host.hpp"
#include "qv_app_lib/recorder/events.hpp"
#include "qv_log/log.hpp"
#include "recorder_support.hpp"

namespace qv_app_lib::recorder {
namespace {

using namespace recorder_test;
using namespace std::chrono_literals;

TEST(XdotoolOutput, ParseTable) {
  struct Case {
    const char* out;
    std::optional<Position> want;
  };
  const Case cases[] = {
      {"X=5\nY=7\nSCREEN=0\nWINDOW=1\n", Position{5, 7}},
      {"X=5\r\nY=7\r\n", Position{5, 7}},
      {"X=+3\nY=-4", Position{3, -4}},
      {"X= 12 \nY=3\n", Position{12, 3}},
      {"X=5a\nY=7\n", std::nullopt},
      {"X=5\n", std::nullopt},
      {"X=1\nY=2\nX=zz\n", std::nullopt},  // a later unreadable line unsets x
      {"X=1\nY=2\nX=9\n", Position{9, 2}},
      {" X=1\nY=2\n", std::nullopt},
      {"X=2147483648\nY=0\n", std::nullopt},
      {"X=-\nY=0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(parse_xdotool_location(c.out), c.want);
  }
}

struct EventsTest : ::testing::Test {
  TempDir tmp;
  FakeHost host;
  RgbaImage screen = textured(64, 48, 3);
  std::optional<ScopedEnv> session_env;
  std::optional<ScopedEnv> path_env;

  void SetUp() override {
    host.screens.push_back(screen);
    // Positions come from the tracker unless a test says otherwise.
    session_env.emplace("XDG_SESSION_TYPE", "wayland");
  }
  void start() { host.start_recording(tmp.path / "recordings"); }
  std::filesystem::path dir() { return tmp.path / "recordings" / "1700000000"; }
  void fake_xdotool(const std::string& body) {
    const auto bin = tmp.path / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdotool") << "#!/bin/sh\n" << body << "\n";
    ::chmod((bin / "xdotool").c_str(), 0755);
    path_env.emplace("PATH", bin.string());
  }
};

TEST_F(EventsTest, CursorPositionSources) {
  host.tracker = std::pair{11, 22};
  host.shell.shell_cursor = std::pair{7, 8};
  {
    ScopedEnv env("XDG_SESSION_TYPE", "WayLand");
    EXPECT_EQ(current_cursor_position(host), (Position{11, 22}));
  }
  ScopedEnv env("XDG_SESSION_TYPE", "x11");
  fake_xdotool("printf 'X=5\\r\\nY=6\\r\\nSCREEN=0\\r\\n'");
  EXPECT_EQ(current_cursor_position(host), (Position{5, 6}));
  fake_xdotool("echo X=5");
  EXPECT_EQ(current_cursor_position(host), (Position{7, 8}));
  fake_xdotool("echo X=5; echo Y=6; exit 1");
  EXPECT_EQ(current_cursor_position(host), (Position{7, 8}));
  fake_xdotool("printf 'X=5\\nY=\\377\\n'");  // not UTF-8
  EXPECT_EQ(current_cursor_position(host), (Position{7, 8}));
  fake_xdotool("echo noise >&2; echo X=1; echo Y=2");
  EXPECT_EQ(current_cursor_position(host), (Position{1, 2}));

  path_env.emplace("PATH", (tmp.path / "empty").string());
  EXPECT_EQ(current_cursor_position(host), (Position{7, 8}));
  host.shell.shell_cursor.reset();
  qv_log::ScopedCapture logs;
  EXPECT_EQ(current_cursor_position(host), (Position{-1, -1}));
  EXPECT_EQ(logs.sink().find("keine Cursor-Position-Quelle hat funktioniert — fallback (-1, -1)").size(), 1u);
}

// Under Xvfb with the real xdotool.
TEST_F(EventsTest, RealXdotoolUnderX11) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test environment's X display";
  ASSERT_EQ(std::system("xdotool mousemove 123 456"), 0);
  ScopedEnv env("XDG_SESSION_TYPE", "x11");
  EXPECT_EQ(current_cursor_position(host), (Position{123, 456}));
}

TEST_F(EventsTest, GestureRule) {
  start();
  struct Case {
    Position press, release;
    bool drag;
  };
  for (const Case& c : {Case{{100, 100}, {105, 100}, false}, Case{{100, 100}, {103, 103}, true},
                        Case{{100, 100}, {100, 94}, true}, Case{{0, 0}, {-2, 3}, false}}) {
    SCOPED_TRACE(testing::Message() << c.release.first << "," << c.release.second);
    EXPECT_EQ(is_drag(c.press, c.release), c.drag);
  }
  GestureState g;
  host.tracker = std::pair{10, 10};
  record_button_press(host, g, MouseButton::Left);
  host.tracker = std::pair{15, 10};
  record_button_release(host, g, MouseButton::Left);  // 5 px: a click at the release point
  record_button_press(host, g, MouseButton::Left);
  host.tracker = std::pair{18, 13};
  record_button_release(host, g, MouseButton::Left);    // 6 px: a drag
  record_button_release(host, g, MouseButton::Middle);  // no press seen: a click
  record_button_press(host, g, MouseButton::Left);
  record_button_release(host, g, MouseButton::Right);  // another button: a click of the released one
  const auto ev = host.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(std::get<ClickEvent>(ev[0]).x, 15);
  const auto& d = std::get<DragEvent>(ev[1]);
  EXPECT_EQ((std::array{d.from_x, d.from_y, d.to_x, d.to_y}), (std::array{15, 10, 18, 13}));
  EXPECT_EQ(std::get<ClickEvent>(ev[2]).button, MouseButton::Middle);
  EXPECT_EQ(std::get<ClickEvent>(ev[3]).button, MouseButton::Right);
  // Clicks and drags share one numbering.
  EXPECT_EQ(std::get<ClickEvent>(ev[0]).screenshot, "click_1.png");
  EXPECT_EQ(d.screenshot, "click_2.png");
  EXPECT_EQ(std::get<ClickEvent>(ev[2]).screenshot, "click_3.png");
  EXPECT_EQ(read_png(dir() / "click_1.png"), screen);
}

TEST_F(EventsTest, ScreenshotClickGetsItsLateFrameFromAThread) {
  start();
  RgbaImage later = textured(64, 48, 4);
  host.screens.push_back(later);
  record_click(host, MouseButton::Left);
  auto ev = host.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<ClickEvent>(ev[0]).late_screenshot, std::nullopt);
  host.run_spawned();
  EXPECT_EQ(host.fake_clock->sleeps(), std::vector<std::chrono::milliseconds>{200ms});
  EXPECT_EQ(std::get<ClickEvent>(host.events()[0]).late_screenshot, "click_1_late.png");
  EXPECT_EQ(read_png(dir() / "click_1_late.png"), later);

  // A late frame that arrives after the stop stays on disk only.
  record_click(host, MouseButton::Left);
  auto session = host.take_recording();
  host.run_spawned();
  EXPECT_TRUE(std::filesystem::exists(dir() / "click_2_late.png"));
  EXPECT_EQ(std::get<ClickEvent>(session->events[1]).late_screenshot, std::nullopt);
}

TEST_F(EventsTest, NothingIsStoredWithoutARecording) {
  qv_log::ScopedCapture logs;
  GestureState g;
  record_button_press(host, g, MouseButton::Left);
  record_button_release(host, g, MouseButton::Left);
  record_scroll(host, 0, 1);
  push_recording_event(host, KeyDownEvent{0, 30});
  EXPECT_EQ(logs.sink().find("click recorded — cursor position (fallback path)").size(), 1u);
  EXPECT_EQ(host.screenshots, 0);
  EXPECT_TRUE(host.spawned.empty());
}

// The compositor sends cursor metadata only when the pointer moves: while the
// stream lives, the last sample is where the pointer rests, however old.
// Only once the share has ended does a sample grow stale after 600 ms.
TEST_F(EventsTest, ScreencastSampleIsThePositionWhileTheStreamLives) {
  start();
  host.screencast = true;
  RgbaImage monitor0 = textured(64, 48, 8);
  host.frames = {to_screencast_frame(monitor0)};
  host.tracker = std::pair{3, 4};
  struct Case {
    std::chrono::milliseconds age;
    bool ended;
    Position expected;
  };
  const Case cases[] = {
      {600ms, false, {30, 20}}, {2000ms, false, {30, 20}}, {600ms, true, {30, 20}}, {601ms, true, {3, 4}}};
  for (const auto& c : cases) {
    host.ended = c.ended ? std::optional<std::string>("Stream 0: Verbindung getrennt") : std::nullopt;
    host.cursor = CursorSample{host.fake_clock->now(), 0, 30, 20};
    host.fake_clock->advance(c.age);
    record_click(host, MouseButton::Left);
  }
  const auto ev = host.events();
  ASSERT_EQ(ev.size(), std::size(cases));
  for (std::size_t i = 0; i < ev.size(); ++i) {
    const auto& click = std::get<ClickEvent>(ev[i]);
    EXPECT_EQ((Position{click.x, click.y}), cases[i].expected) << "case " << i;  // else stage (b): the tracker
  }
  const auto& fresh = std::get<ClickEvent>(ev[0]);
  EXPECT_EQ(fresh.late_screenshot, "click_1_late.png");
  EXPECT_EQ(read_png(dir() / "click_1.png"), monitor0);
  EXPECT_EQ(read_png(dir() / "click_1_late.png"), monitor0);
  EXPECT_EQ(host.screenshots, 0);
  EXPECT_TRUE(host.spawned.empty());
}

// A stream whose cursor metadata lags behind the devices: the pointer goes
// to "Beta" (218, 156) in six moves, the stream reports only the first four
// (the last at (540, 260)), and the click comes after the pointer rested on
// the button. The devices' motion after the sample is the newer source: the
// click is at the button and its point is named as uncertain. A stream that
// caught up, or a move of a pixel, leaves the sample as it is.
TEST_F(EventsTest, AStaleCursorSampleGivesWayToTheDevicesNewerMotion) {
  struct Case {
    const char* name;
    int reported;       // moves the stream reports (of six)
    bool trail_before;  // the trail knows where the pointer was at the sample
    int jitter;         // a last device move of this many pixels after the stream caught up
    Position expected;
    bool uncertain;
  };
  const Case cases[] = {
      {"metadata lags two moves", 4, true, 0, {218, 156}, true},
      {"stream caught up", 6, true, 0, {218, 156}, false},
      {"a pixel of jitter at the press", 6, true, 1, {219, 156}, false},
      // Where the pointer stood at the sample is no longer known: the tracker, as stage (b) does.
      {"trail begins after the sample", 4, false, 0, {218, 156}, true},
  };
  const Position start_at{1184, 468}, button{218, 156};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.start_recording(tmp.path / c.name);
    h.screencast = true;
    h.frames = {to_screencast_frame(textured(1280, 720, 8))};
    if (c.trail_before) h.device_move(start_at.first, start_at.second);
    for (int k = 1; k <= 6; ++k) {
      h.fake_clock->advance(20ms);
      const Position p{start_at.first + k * (button.first - start_at.first) / 6,
                       start_at.second + k * (button.second - start_at.second) / 6};
      if (c.trail_before || k > c.reported) h.device_move(p.first, p.second);
      h.fake_clock->advance(5ms);
      if (k <= c.reported) h.cursor = CursorSample{h.fake_clock->now(), 0, p.first, p.second};
    }
    const Position reported_at = c.reported == 4 ? Position{540, 260} : button;
    EXPECT_EQ((Position{h.cursor->x, h.cursor->y}), reported_at);
    if (c.jitter) {
      h.fake_clock->advance(30ms);
      h.device_move(button.first + c.jitter, button.second);
    }
    h.fake_clock->advance(150ms);  // the pointer rests on the button
    record_click(h, MouseButton::Left);
    const auto ev = h.events();
    ASSERT_EQ(ev.size(), 1u);
    const auto& click = std::get<ClickEvent>(ev[0]);
    EXPECT_EQ((Position{click.x, click.y}), c.expected);
    std::optional<RecordingSession> s = h.take_recording();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->click_notes[click.screenshot].uncertain_point, c.uncertain);
    EXPECT_EQ(h.screenshots, 0) << "the stream's frame serves the click";
  }
}

TEST_F(EventsTest, FailedScreencastWriteFallsBackUnderTheNextNumber) {
  start();
  host.screencast = true;
  host.frames = {to_screencast_frame(textured(64, 48, 8))};
  std::filesystem::create_directories(dir() / "click_1.png");  // EISDIR for the early write
  record_click(host, MouseButton::Left);
  const auto ev = host.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<ClickEvent>(ev[0]).screenshot, "click_2.png");
  EXPECT_EQ(read_png(dir() / "click_2.png"), screen);
  EXPECT_EQ(host.spawned.size(), 1u);

  // A monitor without a frame passes to the screenshot as well.
  host.frames = {std::unexpected(do_zave::CoreError::capture("Monitor 0 hat noch keinen Frame geliefert"))};
  host.cursor = CursorSample{host.fake_clock->now(), 0, 1, 1};
  record_click(host, MouseButton::Left);
  EXPECT_EQ(std::get<ClickEvent>(host.events()[1]).screenshot, "click_3.png");

  // A frame that holds fewer bytes than its size says is not written either.
  host.frames = {ScreencastFrame{64, 48, std::vector<std::uint8_t>(10, 0)}};
  record_click(host, MouseButton::Left);
  EXPECT_EQ(std::get<ClickEvent>(host.events()[2]).screenshot, "click_5.png");
  EXPECT_FALSE(std::filesystem::exists(dir() / "click_4.png"));
}

TEST_F(EventsTest, FailedScreenshotDropsTheClickButKeepsItsNumber) {
  start();
  host.screenshot_error = "portal: cancelled";
  record_click(host, MouseButton::Left);
  host.screenshot_error.reset();
  record_click(host, MouseButton::Left);
  const auto ev = host.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<ClickEvent>(ev[0]).screenshot, "click_2.png");
}

// With a ScreenCast a drag's or click's frame is the screen at its press
// (what it drags is still where the drag begins, what it presses looks as
// before); the press and release go through the gesture rule. Without one
// a drag's frame is a screenshot at the release, its late frame one 200 ms
// later.
TEST_F(EventsTest, ADragOrClickTakesTheScreenAtItsPress) {
  start();
  host.screencast = true;
  const RgbaImage at_press = textured(64, 48, 9), at_release = textured(64, 48, 10);
  host.frames = {to_screencast_frame(at_press)};
  GestureState g;
  host.tracker = std::pair{1, 2};
  record_button_press(host, g, MouseButton::Left);
  host.frames = {to_screencast_frame(at_release)};
  host.tracker = std::pair{30, 40};
  record_button_release(host, g, MouseButton::Left);
  host.screencast = false;
  record_drag(host, MouseButton::Left, {1, 2}, {30, 40});
  auto ev = host.events();
  ASSERT_EQ(ev.size(), 2u);
  const auto& d = std::get<DragEvent>(ev[0]);
  EXPECT_EQ((std::array{d.from_x, d.from_y, d.to_x, d.to_y}), (std::array{1, 2, 30, 40}));
  EXPECT_EQ(d.late_screenshot, "click_1_late.png");
  EXPECT_EQ(read_png(dir() / "click_1.png"), at_press);
  EXPECT_EQ(read_png(dir() / "click_1_late.png"), at_press);
  EXPECT_EQ(std::get<DragEvent>(ev[1]).late_screenshot, std::nullopt);
  host.run_spawned();
  EXPECT_EQ(std::get<DragEvent>(host.events()[1]).late_screenshot, "click_2_late.png");

  // A click too: its point is the stream's at the release, its frame the press's.
  host.screencast = true;
  host.frames = {to_screencast_frame(at_press)};
  record_button_press(host, g, MouseButton::Left);
  host.frames = {to_screencast_frame(at_release)};
  host.cursor = CursorSample{host.fake_clock->now(), 0, 31, 41};
  record_button_release(host, g, MouseButton::Left);
  ev = host.events();
  ASSERT_EQ(ev.size(), 3u);
  const auto& c = std::get<ClickEvent>(ev[2]);
  EXPECT_EQ((Position{c.x, c.y}), (Position{31, 41}));
  EXPECT_EQ(read_png(dir() / c.screenshot), at_press);
}

TEST_F(EventsTest, ScrollGestures) {
  start();
  host.tracker = std::pair{100, 100};
  record_scroll(host, 0, 1);
  host.fake_clock->advance(300ms);
  record_scroll(host, 0, 1);
  host.fake_clock->advance(500ms);
  record_scroll(host, 0, 1);  // 500 ms after the previous notch
  host.fake_clock->advance(100ms);
  push_recording_event(host, KeyDownEvent{0, 30});
  record_scroll(host, 0, 1);  // after a key
  host.tracker = std::pair{104, 104};
  record_scroll(host, 0, -1);  // 8 px away: continues
  host.tracker = std::pair{109, 104};
  record_scroll(host, 1, 0);  // 5 px from the previous one: continues
  host.tracker = std::pair{100, 109};
  record_scroll(host, 0, 1);  // 14 px: a new gesture
  std::vector<std::optional<std::string>> shots;
  for (const auto& e : host.events()) {
    if (const auto* s = std::get_if<ScrollEvent>(&e)) shots.push_back(s->screenshot);
  }
  const std::vector<std::optional<std::string>> want = {"scroll_1.png", std::nullopt, "scroll_2.png", "scroll_3.png",
                                                        std::nullopt,   std::nullopt, "scroll_4.png"};
  EXPECT_EQ(shots, want);
  EXPECT_EQ(std::get<ScrollEvent>(host.events()[6]).dx, 1);

  // A failed screenshot keeps the event without a frame.
  host.screenshot_error = "gone";
  host.tracker = std::pair{0, 0};
  record_scroll(host, 0, 1);
  EXPECT_EQ(std::get<ScrollEvent>(host.events().back()).screenshot, std::nullopt);
}

}  // namespace
}  // namespace qv_app_lib::recorder
