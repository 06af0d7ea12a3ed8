// The round trip recording -> anchors and script -> replay: the generated
// script runs in the Rhai interpreter with the script API on a runtime whose
// screen shows the recorded desktop, and the input it sends is what the user
// did.

#include <gtest/gtest.h>

#include <functional>

#include "fake_host.hpp"
#include "qv_app_lib/recorder/events.hpp"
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

// The screen of a replay that follows its input: what `screen` makes of
// the calls the input got so far.
class FollowingScreen final : public qv_runtime::CaptureBackend {
 public:
  using Screen = std::function<RgbaImage(const RecordingInput&)>;
  FollowingScreen(std::shared_ptr<RecordingInput> input, Screen screen)
      : input_(std::move(input)), screen_(std::move(screen)) {}
  do_zave::CoreResult<std::vector<qv_runtime::ScreenInfo>> list_screens() override {
    return std::vector<qv_runtime::ScreenInfo>{};
  }
  do_zave::CoreResult<do_zave::CapturedFrame> capture_screen(std::uint32_t id) override {
    return do_zave::new_captured_frame(screen_(*input_), id, 96.0f);
  }
  do_zave::CoreResult<do_zave::CapturedFrame> capture_region(std::uint32_t, const do_zave::Rect&) override {
    return std::unexpected(do_zave::CoreError::unsupported());
  }

 private:
  std::shared_ptr<RecordingInput> input_;
  Screen screen_;
};

// A list of rows "Eintrag N" (an icon, the text, every other row shaded)
// whose first visible row is `first`, beside a textured window frame; the
// row `selected` drawn as chosen (blue).
RgbaImage list_screen(int first, int selected = 0) {
  cv::Mat img(240, 320, CV_8UC3, cv::Scalar(50, 60, 70));
  cv::rectangle(img, cv::Rect(20, 20, 200, 216), cv::Scalar(255, 255, 255), cv::FILLED);
  for (int i = 0; i < 9; ++i) {
    const int y = 20 + i * 24, n = first + i;
    if (n % 2) cv::rectangle(img, cv::Rect(20, y, 200, 24), cv::Scalar(236, 236, 236), cv::FILLED);
    if (n == selected) cv::rectangle(img, cv::Rect(20, y, 200, 24), cv::Scalar(60, 130, 220), cv::FILLED);
    cv::rectangle(img, cv::Rect(26, y + 4, 16, 16), cv::Scalar(40, 120, 200), cv::FILLED);
    cv::rectangle(img, cv::Rect(30, y + 8, 8, 8), cv::Scalar(255, 255, 255), cv::FILLED);
    cv::putText(img, "Eintrag " + std::to_string(n), cv::Point(48, y + 17), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                cv::Scalar(30, 30, 30), 1, cv::LINE_AA);
  }
  RgbaImage out(320, 240);
  cv::Mat rgba(240, 320, CV_8UC4, out.data.data());
  cv::cvtColor(img, rgba, cv::COLOR_RGB2RGBA);
  // A textured panel right of the list.
  const RgbaImage panel = textured(80, 200, 5);
  for (std::uint32_t y = 0; y < 200; ++y) std::memcpy(out.pixel(232, 20 + y), panel.pixel(0, y), 80 * 4);
  return out;
}

// What reached the devices: each button action with the pointer position then.
std::vector<std::string> button_actions(const RecordingInput& input) {
  std::vector<std::string> seen;
  std::int32_t px = -1, py = -1;
  for (const auto& c : input.calls()) {
    if (c.op == "move") {
      px = c.a, py = c.b;
    } else if (c.op == "click" || c.op == "down" || c.op == "up") {
      seen.push_back(fmt::format("{} {} {},{}", c.op, c.detail, px, py));
    }
  }
  return seen;
}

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
  // The same on another screen than the fixture's.
  void click_on(const RgbaImage& on, std::uint64_t t, std::int32_t x, std::int32_t y) {
    const RgbaImage keep = screen;
    screen = on;
    click(t, x, y, MouseButton::Left);
    screen = keep;
  }
  std::string scroll_frame(const RgbaImage& on) {
    const std::string name = "scroll_" + std::to_string(session.events.size()) + ".png";
    write_png(session.dir / name, on);
    return name;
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

// The demonstration clicks a row of a list (it turns blue, chosen), scrolls
// the list down by six rows and clicks "Eintrag 22". A square cut around
// that row also matches the unscrolled list elsewhere (0.88 in grey at 0.85):
// the script's scroll_until would stop at once and the click land on another
// row. The anchor is cut smaller, so the replay scrolls first and clicks the
// row. The scroll waits for the list as it is once the first row is chosen
// (that row's own anchor shows it as it was before its click).
TEST_F(ReplayTest, AScrolledListsRowIsClickedOnlyOnceTheListScrolled) {
  const RgbaImage before = list_screen(10), chosen = list_screen(10, 11), after = list_screen(16, 11);
  click_on(before, 0, 112, 20 + 1 * 24 + 12);  // "Eintrag 11"
  const std::string frame = scroll_frame(chosen);
  session.events.push_back(ScrollEvent{900, 0, -1, 112, 56, frame});
  session.events.push_back(ScrollEvent{1000, 0, -1, 112, 56, std::nullopt});
  session.events.push_back(ScrollEvent{1100, 0, -1, 112, 56, std::nullopt});
  const std::int32_t row22 = 20 + 6 * 24 + 12;
  click_on(after, 2000, 112, row22);

  auto result = process_session(session, anchors_dir, {}, 40);
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  ASSERT_EQ(result->summary.anchor_names, (std::vector<std::string>{"recorded_1", "recorded_2", "recorded_scroll_1"}));
  const auto& row = result->anchors[1];
  EXPECT_LT(read_png(anchors_dir / row.samples[0].path).width, 80u) << "cut as it was: 80 x 80";
  EXPECT_TRUE(result->notices.empty());
  const std::string& script = result->summary.script;
  ASSERT_NE(script.find("wait_for(\"recorded_scroll_1\", 5000);\ntry { move_to_anchor(\"recorded_scroll_1\"); "
                        "scroll_until(\"recorded_2\""),
            std::string::npos)
      << script;

  auto clock = std::make_shared<FakeClock>();
  auto input = std::make_shared<RecordingInput>(clock);
  auto screen_now = [&](const RecordingInput& in) {
    if (!in.calls_of("scroll").empty()) return after;
    return in.calls_of("click").empty() ? before : chosen;
  };
  qv_runtime::Runtime rt(std::make_shared<FollowingScreen>(input, screen_now), input, qv_match::make_matcher(),
                         anchors_dir, clock);
  for (const auto& a : result->anchors) rt.upsert_anchor(a);
  auto run = rt.run_script(script);
  ASSERT_TRUE(run.has_value()) << run.error().message() << "\n" << script;
  EXPECT_FALSE(input->calls_of("scroll").empty()) << script;
  EXPECT_EQ(button_actions(*input),
            (std::vector<std::string>{"click Left 112,56", fmt::format("click Left 112,{}", row22)}))
      << script;
  const auto scrolls = input->calls_of("scroll");
  ASSERT_FALSE(scrolls.empty());
  EXPECT_EQ(scrolls[0].b, -3) << "down, as recorded";
}

// A click on an area of one colour (the empty desktop): a cut of it matches
// wherever the screen has that colour, first in row order. No anchor is made
// of it; the step clicks at its recorded position, and the result says so.
TEST_F(ReplayTest, AClickOnOneColourIsReplayedAtItsPosition) {
  RgbaImage desktop = screen;
  for (std::uint32_t y = 60; y < 240; ++y) {
    for (std::uint32_t x = 0; x < 320; ++x) {
      std::uint8_t* p = desktop.pixel(x, y);
      p[0] = 46, p[1] = 52, p[2] = 64;
    }
  }
  click_on(desktop, 0, 80, 40);
  click_on(desktop, 800, 230, 170);

  auto result = process_session(session, anchors_dir, {}, 40);
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_EQ(result->summary.anchor_names, std::vector<std::string>{"recorded_1"});
  EXPECT_EQ(result->notices, (std::vector<StepNotice>{{StepNoticeKind::FlatAnchor, 1, std::nullopt}}));
  EXPECT_FALSE(std::filesystem::exists(anchors_dir / "recorded_2"));
  const std::string& script = result->summary.script;
  EXPECT_NE(script.find("move_to(230, 170);\nmouse_down(\"Left\");\nmouse_up(\"Left\");\n"), std::string::npos)
      << script;

  auto clock = std::make_shared<FakeClock>();
  auto capture = std::make_shared<FakeCapture>();
  capture->set_frame(desktop);
  auto input = std::make_shared<RecordingInput>(clock);
  qv_runtime::Runtime rt(capture, input, qv_match::make_matcher(), anchors_dir, clock);
  for (const auto& a : result->anchors) rt.upsert_anchor(a);
  auto run = rt.run_script(script);
  ASSERT_TRUE(run.has_value()) << run.error().message() << "\n" << script;
  EXPECT_EQ(button_actions(*input),
            (std::vector<std::string>{"click Left 80,40", "down Left 230,170", "up Left 230,170"}));
}

// A press at `from` on the screen `at_press` and a release at `to` on
// `at_release`, recorded from the ScreenCast as the listener records them;
// then the recording processed and its script replayed on `replay_on`. What
// reached the devices, or an empty list with the failure.
std::vector<std::string> press_release_replayed(ReplayTest& t, const RgbaImage& at_press, const RgbaImage& at_release,
                                                Position from, Position to, const RgbaImage& replay_on) {
  recorder_test::ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
  FakeHost host;
  host.start_recording(t.tmp.path / "rec");
  host.screencast = true;
  host.frames = {to_screencast_frame(at_press)};
  GestureState g;
  host.tracker = from;
  record_button_press(host, g, MouseButton::Left);
  host.frames = {to_screencast_frame(at_release)};
  host.tracker = to;
  host.cursor = CursorSample{host.fake_clock->now(), 0, to.first, to.second};
  record_button_release(host, g, MouseButton::Left);
  auto recorded = host.take_recording();
  EXPECT_TRUE(recorded.has_value());
  if (!recorded) return {};
  auto result = process_session(*recorded, t.anchors_dir, {}, 40);
  EXPECT_TRUE(result.has_value()) << result.error().chain();
  if (!result) return {};
  auto clock = std::make_shared<FakeClock>();
  auto capture = std::make_shared<FakeCapture>();
  capture->set_frame(replay_on);
  auto input = std::make_shared<RecordingInput>(clock);
  qv_runtime::Runtime rt(capture, input, qv_match::make_matcher(), t.anchors_dir, clock);
  for (const auto& a : result->anchors) rt.upsert_anchor(a);
  auto run = rt.run_script(result->summary.script);
  EXPECT_TRUE(run.has_value()) << run.error().message() << "\n" << result->summary.script;
  return run ? button_actions(*input) : std::vector<std::string>{};
}

// A card dragged from (60, 190) to (250, 200). The start anchor shows the
// card where the drag begins, so the replay finds it on the screen before
// the drag and drags it to the end; cut from the screen at the release, it
// showed the place the card had left.
TEST_F(ReplayTest, ADraggedCardIsFoundWhereTheDragBegins) {
  const RgbaImage knob = textured(56, 56, 77);
  auto with_knob_at = [&](std::uint32_t x, std::uint32_t y) {
    RgbaImage s = screen;
    for (std::uint32_t r = 0; r < 56; ++r) std::memcpy(s.pixel(x - 28, y - 28 + r), knob.pixel(0, r), 56 * 4);
    return s;
  };
  const RgbaImage before = with_knob_at(60, 190), after = with_knob_at(250, 200);
  EXPECT_EQ(press_release_replayed(*this, before, after, {60, 190}, {250, 200}, before),
            (std::vector<std::string>{"down Left 60,190", "up Left 250,200"}));
}

// A button that looks pressed (inverted) once it is pressed: its anchor
// shows it as it looked before the press, which is how the replay finds it
// before it clicks.
TEST_F(ReplayTest, AButtonIsFoundAsItLookedBeforeItsPress) {
  RgbaImage pressed = screen;
  for (std::uint32_t y = 105; y < 135; ++y) {
    for (std::uint32_t x = 130; x < 190; ++x) {
      std::uint8_t* p = pressed.pixel(x, y);
      p[0] = std::uint8_t(255 - p[0]), p[1] = std::uint8_t(255 - p[1]), p[2] = std::uint8_t(255 - p[2]);
    }
  }
  EXPECT_EQ(press_release_replayed(*this, screen, pressed, {160, 120}, {160, 120}, screen),
            std::vector<std::string>{"click Left 160,120"});
}

}  // namespace
}  // namespace qv_app_lib::recorder
