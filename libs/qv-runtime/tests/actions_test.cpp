#include <cmath>
#include <limits>

#include "support/runtime_fixture.hpp"

namespace qv_runtime::testing {
namespace {

using Call = RecordingInput::Call;

class ActionsTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    rt.emplace(make_runtime());
    add_anchor(*rt, "ok", {patch});
    capture->set_frame(frame_with(patch, 100, 200));
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : input->calls()) out.push_back(c.op);
    return out;
  }
  RgbaImage patch = noise_image(41, 20, 2);
  std::optional<Runtime> rt;
};

TEST(ClickPoint, OffsetTimesBoxRoundedHalfAwayAndSaturated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float fx, fy;
    std::size_t index;
    std::pair<std::int32_t, std::int32_t> want;
  };
  const std::vector<Case> cases = {
      {0.5f, 0.5f, 0, {121, 210}},                     // 20.5 rounds away from zero
      {0.0f, 0.0f, 0, {100, 200}},                     // top-left pixel
      {1.0f, 1.0f, 0, {141, 220}},                     // just outside the bottom-right corner
      {nan, 0.25f, 0, {100, 205}},                     // NaN contributes 0
      {0.0f, 0.0f, 7, {121, 210}},                     // index outside the samples: box centre
      {-0.5f, 2.0f, 0, {79, 240}},                     // fractions are not checked; -20.5 -> -21
      {1e30f, -1e30f, 0, {-2147483549, -2147483448}},  // saturated, then added with wrapping
  };
  for (const auto& c : cases) {
    Anchor a = do_zave::new_anchor("a", "a.png");
    a.samples[0].click_offset = {c.fx, c.fy};
    MatchHit hit{100, 200, 41, 20, c.index, 0.9f, MatchStrategy::GrayscaleNcc};
    EXPECT_EQ(click_point(hit, a), c.want) << c.fx << "," << c.fy;
  }
}

TEST(RoundSaturate, HalvesAwayFromZeroAndLimits) {
  EXPECT_EQ(round_saturate_i32(2.5), 3);
  EXPECT_EQ(round_saturate_i32(-2.5), -3);
  EXPECT_EQ(round_saturate_i32(2147483647.4), 2147483647);
  EXPECT_EQ(round_saturate_i32(2147483648.0), 2147483647);
  EXPECT_EQ(round_saturate_i32(-2147483649.0), -2147483647 - 1);
  EXPECT_EQ(round_saturate_i32(std::nan("")), 0);
  EXPECT_EQ(round_saturate_i32(-INFINITY), -2147483647 - 1);
}

TEST_F(ActionsTest, ClickMovesWaitsThenClicksAndLogsTheDiagnosis) {
  input->set_calibration(std::make_pair(1920u, 1080u));
  qv_log::ScopedCapture logs("info");
  ASSERT_TRUE(rt->click("ok"));
  const auto calls = input->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "move");
  EXPECT_EQ(std::make_pair(calls[0].a, calls[0].b), std::make_pair(121, 210));
  EXPECT_EQ(calls[1].op, "click");
  EXPECT_EQ(calls[1].detail, "Left");
  EXPECT_EQ(calls[1].at_ms - calls[0].at_ms, 80);

  const auto diag = logs.sink().find("klick-diagnose: fundstelle + klickpunkt vs. kalibrierung", "qv_runtime");
  ASSERT_EQ(diag.size(), 1u);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : diag[0].fields) fields.emplace_back(f.name, f.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"ctx", "click"},
                        {"anchor", "ok"},
                        {"bounds", "Rect { origin: Point { x: 100, y: 200 }, size: Size { w: 41, h: 20 } }"},
                        {"matched_index", "0"},
                        {"click_x", "121"},
                        {"click_y", "210"},
                        {"screenshot_w", "640"},
                        {"screenshot_h", "360"},
                        {"calibration", "Some((1920, 1080))"},
                    }));
}

// The input hears the size of every captured frame (it maps positions of
// that frame onto its monitors), and the diagnosis carries what it reaches.
TEST_F(ActionsTest, InputLearnsTheScreenAndTheDiagnosisShowsItsGeometry) {
  input->set_geometry({"Bildschirm 640×360; Monitor 1: 320×360 bei (0, 0)",
                       "x 320–639 liegt auf keinem freigegebenen Monitor"});
  qv_log::ScopedCapture logs("info");
  EXPECT_FALSE(input->told_screen());
  ASSERT_TRUE(rt->click("ok"));
  EXPECT_EQ(input->told_screen(), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
  const auto diag = logs.sink().find("klick-diagnose: fundstelle + klickpunkt vs. kalibrierung", "qv_runtime");
  ASSERT_EQ(diag.size(), 1u);
  std::vector<std::pair<std::string, std::string>> tail;
  for (std::size_t i = diag[0].fields.size() - 2; i < diag[0].fields.size(); ++i)
    tail.emplace_back(diag[0].fields[i].name, diag[0].fields[i].value);
  EXPECT_EQ(tail, (std::vector<std::pair<std::string, std::string>>{
                      {"geometry", "Bildschirm 640×360; Monitor 1: 320×360 bei (0, 0)"},
                      {"unreachable", "x 320–639 liegt auf keinem freigegebenen Monitor"}}));
}

TEST_F(ActionsTest, DiagnosisOnlyForClickAndDoubleClickAndOnlyWhenInfoIsOn) {
  {
    qv_log::ScopedCapture logs("info");
    ASSERT_TRUE(rt->double_click("ok"));
    ASSERT_TRUE(rt->right_click("ok"));
    ASSERT_TRUE(rt->middle_click("ok"));
    ASSERT_TRUE(rt->move_to_anchor("ok"));
    const auto diag = logs.sink().find("klick-diagnose: fundstelle + klickpunkt vs. kalibrierung");
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_EQ(diag[0].fields[0].value, "double_click");
    EXPECT_EQ(diag[0].fields.back().value, "None");
    EXPECT_EQ(input->calibration_calls(), 1);
  }
  {
    qv_log::ScopedCapture logs("warn,qv_runtime=warn");
    ASSERT_TRUE(rt->click("ok"));
    EXPECT_EQ(input->calibration_calls(), 1);  // not asked when nothing would be logged
  }
  const auto calls = input->calls();
  // double click: move, click, click; right; middle; move only; click: move, click.
  EXPECT_EQ(ops(), (std::vector<std::string>{"move", "click", "click", "move", "click", "move", "click", "move", "move",
                                             "click"}));
  EXPECT_EQ(calls[2].at_ms - calls[1].at_ms, 80);
  EXPECT_EQ(calls[4].detail, "Right");
  EXPECT_EQ(calls[6].detail, "Middle");
  EXPECT_EQ(calls[8].at_ms, calls[7].at_ms);  // move_to_anchor has no pause after it
}

TEST_F(ActionsTest, AbortFailsEveryActionWithoutInput) {
  rt->request_abort();
  auto r = rt->click("ok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image matching failed: anchor-suche 'ok' abgebrochen (F9)");
  EXPECT_FALSE(rt->drag_to_xy("ok", 5, 5));
  EXPECT_FALSE(rt->scroll_at_anchor("ok", 0, 3));
  EXPECT_TRUE(input->calls().empty());
  EXPECT_EQ(rt->locate_stats(), LocateStats{});
}

TEST_F(ActionsTest, FailuresComeFromTheFirstFailingStep) {
  auto unknown = rt->click("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), CoreError::Kind::UnknownAnchor);
  EXPECT_EQ(capture->captures(), 0);

  capture->fail_with(CoreError::capture("portal gone"));
  auto cap = rt->click("ok");
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message(), "screen capture failed: portal gone");
  // drag_to captures before it looks the names up.
  const int before = capture->captures();
  auto d = rt->drag_to("ok", "nope");
  EXPECT_EQ(capture->captures(), before + 1);
  EXPECT_EQ(d.error().message(), "screen capture failed: portal gone");
  capture->fail_with(std::nullopt);
  d = rt->drag_to("ok", "nope");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "anchor `nope` not found in asset library");
  EXPECT_TRUE(input->calls().empty());

  input->fail_on("click");
  auto c = rt->click("ok");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "input synthesis failed: device gone");
}

TEST_F(ActionsTest, DragToXyInterpolatesTwentyStepsWithAllPauses) {
  ASSERT_TRUE(rt->drag_to_xy("ok", 121, 210));  // to the click point itself
  const auto calls = input->calls();
  ASSERT_EQ(calls.size(), 24u);
  EXPECT_EQ(calls.front().op, "move");
  EXPECT_EQ(calls[1].op, "down");
  EXPECT_EQ(calls.back().op, "up");
  EXPECT_EQ(input->calls_of("move").size(), 22u);
  EXPECT_EQ(clock->total_sleep(), std::chrono::milliseconds(440));
  EXPECT_EQ(calls.back().at_ms - calls.front().at_ms, 440);
}

TEST_F(ActionsTest, DragPointerPathAndOrder) {
  ASSERT_TRUE(drag_pointer(*input, *clock, 0, 0, 10, -7));
  const auto moves = input->calls_of("move");
  ASSERT_EQ(moves.size(), 22u);
  EXPECT_EQ(std::make_pair(moves[1].a, moves[1].b), std::make_pair(1, 0));   // 0.5 -> 1, -0.35 -> 0
  EXPECT_EQ(std::make_pair(moves[2].a, moves[2].b), std::make_pair(1, -1));  // 1.0, -0.7
  EXPECT_EQ(std::make_pair(moves[20].a, moves[20].b), std::make_pair(10, -7));
  EXPECT_EQ(std::make_pair(moves[21].a, moves[21].b), std::make_pair(10, -7));
  const auto s = clock->sleeps();
  ASSERT_EQ(s.size(), 23u);
  EXPECT_EQ(s[0].count(), 80);
  EXPECT_EQ(s[1].count(), 80);
  EXPECT_EQ(s[2].count(), 10);
  EXPECT_EQ(s[22].count(), 80);

  // A failing button press ends the drag there.
  input->fail_on("down");
  auto r = drag_pointer(*input, *clock, 0, 0, 10, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(input->calls_of("move").size(), 23u);
}

TEST_F(ActionsTest, DragRelRescalesEachAxisToTheFrame) {
  const std::int32_t cx = 1000 + 21, cy = 30 + 10;
  struct Case {
    std::int32_t dx, dy, ref_w, ref_h;
    std::pair<std::int32_t, std::int32_t> end;
  };
  const std::vector<Case> cases = {
      {100, 10, 1920, 100, {cx + 133, cy + 10}},  // 2560*100/1920 = 133.33; ref_h equals the frame
      {100, 10, 0, 50, {cx + 100, cy + 20}},      // ref_w 0: unchanged
      {-100, 10, -5, 200, {cx - 100, cy + 5}},    // negative ref: unchanged; 100*10/200 = 5
      {3, 1, 1024, 100, {cx + 8, cy + 1}},        // 7.5 rounds away from zero
  };
  for (const auto& c : cases) {
    RgbaImage f = noise_image(2560, 100, 1);
    paste(f, patch, 1000, 30);
    capture->set_frame(f);
    rt->forget_position("ok");
    const std::size_t before = input->calls_of("move").size();
    ASSERT_TRUE(rt->drag_rel("ok", c.dx, c.dy, c.ref_w, c.ref_h));
    const auto moves = input->calls_of("move");
    ASSERT_EQ(moves.size(), before + 22);
    EXPECT_EQ(std::make_pair(moves[before].a, moves[before].b), std::make_pair(cx, cy));
    EXPECT_EQ(std::make_pair(moves.back().a, moves.back().b), c.end) << c.dx << " ref " << c.ref_w;
  }
}

TEST_F(ActionsTest, DragToUsesOneFrameForBothAnchors) {
  const RgbaImage other = noise_image(30, 30, 7);
  RgbaImage f = frame_with(patch, 100, 200);
  paste(f, other, 400, 50);
  capture->set_frame(f);
  add_anchor(*rt, "target", {other});
  ASSERT_TRUE(rt->drag_to("ok", "target"));
  EXPECT_EQ(capture->captures(), 1);
  const auto moves = input->calls_of("move");
  EXPECT_EQ(std::make_pair(moves.front().a, moves.front().b), std::make_pair(121, 210));
  EXPECT_EQ(std::make_pair(moves.back().a, moves.back().b), std::make_pair(415, 65));
}

TEST_F(ActionsTest, ScrollAtAnchorMovesWaitsAndScrolls) {
  ASSERT_TRUE(rt->scroll_at_anchor("ok", 2, -3));
  const auto calls = input->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].op, "scroll");
  EXPECT_EQ(std::make_pair(calls[1].a, calls[1].b), std::make_pair(2, -3));
  EXPECT_EQ(calls[1].at_ms - calls[0].at_ms, 80);
}

TEST_F(ActionsTest, KeysAreParsedBeforeAnythingIsSent) {
  ASSERT_TRUE(rt->press_key("a"));
  auto calls = input->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "key_down");
  EXPECT_EQ(calls[1].op, "key_up");
  EXPECT_EQ(calls[1].at_ms - calls[0].at_ms, 10);

  auto bad = rt->press_key("enter");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "other: unknown key string: `enter`");
  const std::vector<std::string> mods = {"Foo"};
  auto both = rt->press_combo(mods, "Bar");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "other: unknown key string: `Bar`");
  auto mod = rt->press_combo(mods, "s");
  ASSERT_FALSE(mod);
  EXPECT_EQ(mod.error().message(), "other: unknown modifier string: `Foo`");
  EXPECT_EQ(input->calls().size(), 2u);

  ASSERT_TRUE(rt->press_combo(std::vector<std::string>{}, "s"));
  const std::vector<std::string> two = {"Ctrl", "Shift"};
  ASSERT_TRUE(rt->press_combo(two, "s"));
  const auto combos = input->calls_of("combo");
  ASSERT_EQ(combos.size(), 2u);
  EXPECT_EQ(combos[0].b, 0);  // an empty modifier list is passed on empty
  EXPECT_EQ(combos[1].detail, "1,0,");

  input->fail_on("key_down");
  EXPECT_FALSE(rt->press_key("a"));
  EXPECT_EQ(input->calls_of("key_up").size(), 1u);
}

}  // namespace
}  // namespace qv_runtime::testing
