// The round trip recording -> anchors and script -> replay: the generated
// script runs in the Rhai interpreter with the script API on a runtime whose
// screen shows the recorded desktop, and the input it sends is what the user
// did.

#include <gtest/gtest.h>

#include "qv_app_lib/recorder/extract.hpp"
#include "qv_match/matcher.hpp"
#include "qv_runtime/runtime.hpp"
#include "recorder_support.hpp"
#include "support/runtime_fakes.hpp"

namespace qv_app_lib::recorder {
namespace {

using namespace recorder_test;
using qv_runtime::testing::FakeCapture;
using qv_runtime::testing::FakeClock;
using qv_runtime::testing::RecordingInput;

struct ReplayTest : ::testing::Test {
  TempDir tmp;
  RecordingSession session;
  std::filesystem::path anchors_dir = tmp.path / "anchors";
  RgbaImage screen = textured(320, 240, 11);
  int n = 0;

  void SetUp() override {
    session.session_id = "42";
    session.dir = tmp.path / "recordings" / "42";
    session.anchor_prefix = "recorded";
    std::filesystem::create_directories(session.dir);
    std::filesystem::create_directories(anchors_dir);
    // A flat, light area whose middle holds a distinct drop target.
    for (std::uint32_t y = 150; y < 240; ++y) {
      for (std::uint32_t x = 180; x < 320; ++x) {
        std::uint8_t* p = screen.pixel(x, y);
        p[0] = p[1] = p[2] = 230;
      }
    }
    const RgbaImage target = textured(40, 40, 12);
    for (std::uint32_t y = 0; y < 40; ++y) std::memcpy(screen.pixel(230, 180 + y), target.pixel(0, y), 40 * 4);
  }
  // The early frame shows the pointer, the late one (as a second screenshot would) not.
  std::pair<std::string, std::string> frames_at(std::int32_t x, std::int32_t y) {
    ++n;
    RgbaImage early = screen;
    paste_cursor(early, x, y);
    const std::string e = "click_" + std::to_string(n) + ".png", l = "click_" + std::to_string(n) + "_late.png";
    write_png(session.dir / e, early);
    write_png(session.dir / l, screen);
    return {e, l};
  }
  void click(std::uint64_t t, std::int32_t x, std::int32_t y, MouseButton b) {
    auto [e, l] = frames_at(x, y);
    session.events.push_back(ClickEvent{t, b, e, l, x, y});
  }
  void key(std::uint64_t t, std::uint16_t code) {
    session.events.push_back(KeyDownEvent{t, code});
    session.events.push_back(KeyUpEvent{t + 20, code});
  }
};

TEST_F(ReplayTest, GeneratedScriptReplaysTheRecordedInput) {
  click(0, 80, 70, MouseButton::Left);
  key(300, 35);  // h
  key(400, 23);  // i
  click(2700, 240, 60, MouseButton::Right);
  session.events.push_back(KeyDownEvent{2900, 29});
  key(2950, 31);  // Ctrl+s
  session.events.push_back(KeyUpEvent{3000, 29});
  {
    auto [e, l] = frames_at(60, 190);
    session.events.push_back(DragEvent{3500, MouseButton::Left, e, l, 60, 190, 250, 200});
  }
  session.events.push_back(ScrollEvent{3700, 0, -2, 70, 180, std::nullopt});

  auto result = process_session(session, anchors_dir, {}, 40);
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  const std::string& script = result->summary.script;
  EXPECT_EQ(script, slurp(RECORDER_GOLDEN_DIR "/recording_basic.rhai"));

  auto clock = std::make_shared<FakeClock>();
  auto capture = std::make_shared<FakeCapture>();
  capture->set_frame(screen);
  auto input = std::make_shared<RecordingInput>(clock);
  qv_runtime::Runtime rt(capture, input, qv_match::make_matcher(), anchors_dir, clock);
  for (const auto& a : result->anchors) rt.upsert_anchor(a);
  auto run = rt.run_script(script);
  ASSERT_TRUE(run.has_value()) << run.error().message() << "\n" << script;

  // What reaches the devices, with the pointer position at each button action.
  std::vector<std::string> seen;
  std::int32_t px = -1, py = -1;
  for (const auto& c : input->calls()) {
    if (c.op == "move") {
      px = c.a, py = c.b;
    } else if (c.op == "click" || c.op == "down" || c.op == "up") {
      seen.push_back(fmt::format("{} {} {},{}", c.op, c.detail, px, py));
    } else if (c.op == "scroll") {
      seen.push_back(fmt::format("scroll {},{} at {},{}", c.a, c.b, px, py));
    } else {
      seen.push_back(fmt::format("{} {} {}", c.op, c.a, c.detail));
    }
  }
  const std::vector<std::string> expected = {
      "click Left 80,70",      "type 0 hi",
      "click Right 240,60",    fmt::format("combo {} {},", int(U's'), int(qv_runtime::Modifier::Ctrl)),
      "down Left 60,190",      "up Left 250,200",
      "scroll 0,-2 at 60,190",  // at the anchor found near the recorded position
  };
  EXPECT_EQ(seen, expected) << script;
  EXPECT_NE(script.find("drag_to(\"recorded_3\", \"recorded_3_ziel\")"), std::string::npos) << script;
}

}  // namespace
}  // namespace qv_app_lib::recorder
