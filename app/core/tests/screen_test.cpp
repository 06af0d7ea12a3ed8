#include "app_fixture.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"

namespace qv_app_test {
namespace {

using namespace std::chrono_literals;
using ScreenTest = AppTest;

std::vector<std::chrono::milliseconds> sleeps(Recorder& r) {
  std::lock_guard lock(r.mutex);
  return r.sleeps;
}

TEST_F(ScreenTest, TestAnchorHidesWaitsAndShowsAgain) {
  EXPECT_EQ(err("test_anchor", R"({"name":"nope"})"), "runtime not initialized");
  EXPECT_TRUE(shell_.window_calls().empty());
  open_new_project();
  EXPECT_EQ(err("test_anchor", R"({"name":"nope"})"), "anchor `nope` not found in asset library");
  EXPECT_EQ(shell_.window_calls(), (std::vector<std::string>{"hide", "show", "focus"}));
  EXPECT_EQ(sleeps(*recorder_), (std::vector<std::chrono::milliseconds>{1500ms}));
}

TEST_F(ScreenTest, MoveTestWaitsAfterEvenWhenItFails) {
  open_new_project();
  EXPECT_EQ(err("move_to_anchor", R"({"name":"nope"})"), "anchor `nope` not found in asset library");
  EXPECT_EQ(sleeps(*recorder_), (std::vector<std::chrono::milliseconds>{1500ms, 2500ms}));
  EXPECT_EQ(shell_.window_calls(), (std::vector<std::string>{"hide", "show", "focus"}));
}

TEST_F(ScreenTest, HiddenCapture) {
  EXPECT_EQ(err("capture_screen_hidden"), "kein Projekt geöffnet");
  EXPECT_EQ(shell_.window_calls(), (std::vector<std::string>{"hide", "show", "focus"}));
  fs::path root = open_new_project();
  std::string rel = nlohmann::json::parse(ok("capture_screen_hidden")).get<std::string>();
  EXPECT_EQ(rel.rfind("captures/capture_", 0), 0u);
  auto img = qv_capture_linux::decode_image_by_extension(root / "anchors" / rel);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(*img, screen_->image);
  std::string second = nlohmann::json::parse(ok("capture_screen_hidden")).get<std::string>();
  EXPECT_NE(second, rel);
  EXPECT_TRUE(fs::exists(root / "anchors" / rel));
}

TEST_F(ScreenTest, AFailureInsideTheWorkStillShowsTheWindow) {
  open_new_project();
  screen_->explode = true;
  EXPECT_EQ(err("capture_screen_hidden"), "capture-thread: boom");
  EXPECT_EQ(shell_.window_calls(), (std::vector<std::string>{"hide", "show", "focus"}));
}

TEST_F(ScreenTest, Telemetry) {
  EXPECT_EQ(err("get_match_telemetry"), "runtime not initialized");
  EXPECT_EQ(err("get_match_events"), "runtime not initialized");
  EXPECT_EQ(ok("reset_match_telemetry"), "null");
  open_new_project();
  EXPECT_EQ(
      ok("get_match_telemetry"),
      R"({"cache_hits":0,"region_hits":0,"fullscreen_hits":0,"misses":0,"cache_us":0,"region_us":0,"fullscreen_us":0})");
  EXPECT_EQ(ok("get_match_events"), "[]");
  EXPECT_EQ(ok("reset_match_telemetry"), "null");
}

}  // namespace
}  // namespace qv_app_test
