// The recording session record and its timeline.json.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "qv_app_lib/recorder/timeline.hpp"
#include "recorder_support.hpp"
#include "support/runtime_fakes.hpp"

namespace qv_app_lib::recorder {
namespace {

using namespace std::chrono_literals;
using recorder_test::slurp;
using recorder_test::TempDir;

struct TimelineTest : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<qv_runtime::testing::FakeClock> clock = std::make_shared<qv_runtime::testing::FakeClock>();

  RecordingSession make(std::int64_t secs = 1700000000) {
    auto s = RecordingSession::create(tmp.path / "recordings", "recorded", clock, secs);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  std::string written(const RecordingSession& s) {
    auto path = write_timeline_json(s);
    EXPECT_TRUE(path.has_value());
    EXPECT_EQ(*path, s.dir / "timeline.json");
    return slurp(s.dir / "timeline.json");
  }
};

TEST_F(TimelineTest, GoldenFiles) {
  {
    auto s = make(1);
    EXPECT_EQ(written(s), slurp(RECORDER_GOLDEN_DIR "/timeline_empty.json"));
    EXPECT_EQ(written(s), "[]");
  }
  {
    auto s = make(2);
    clock->advance(1999600us);  // 1999.6 ms: the remainder is dropped
    s.push_event(ClickEvent{123456, MouseButton::Left, "click_1.png", std::nullopt, 120, 80});
    clock->advance(101ms);
    s.push_event(KeyDownEvent{0, 35});
    clock->advance(50ms);
    s.push_event(KeyUpEvent{0, 35});
    EXPECT_EQ(written(s), slurp(RECORDER_GOLDEN_DIR "/timeline_click.json"));
  }
  {
    auto s = make(3);
    clock->advance(40ms);
    s.push_event(DragEvent{0, MouseButton::Right, "click_2.png", "click_2_late.png", -5, -12, 300, -1});
    EXPECT_EQ(written(s), slurp(RECORDER_GOLDEN_DIR "/timeline_drag_neg.json"));
  }
  {
    auto s = make(4);
    s.push_event(ScrollEvent{0, 0, -3, 10, 20, "scroll_1.png"});
    clock->advance(300ms);
    s.push_event(ScrollEvent{0, 2, 0, 10, 20, std::nullopt});
    EXPECT_EQ(written(s), slurp(RECORDER_GOLDEN_DIR "/timeline_scroll_null.json"));
  }
}

TEST_F(TimelineTest, CreateNamesTheDirectoryBySecondsAndNeverSharesIt) {
  auto a = make(1700000000);
  EXPECT_EQ(a.session_id, "1700000000");
  EXPECT_EQ(a.dir, tmp.path / "recordings" / "1700000000");
  EXPECT_TRUE(std::filesystem::is_directory(a.dir));
  EXPECT_EQ(a.frame_counter, 0u);
  EXPECT_EQ(a.scroll_counter, 0u);
  EXPECT_TRUE(a.events.empty());
  EXPECT_EQ(a.anchor_prefix, "recorded");

  // A second recording in the same second must not overwrite the first's frames.
  std::ofstream(a.dir / "click_1.png") << "first";
  auto b = make(1700000000);
  auto c = make(1700000000);
  EXPECT_EQ(b.session_id, "1700000000_2");
  EXPECT_EQ(c.session_id, "1700000000_3");
  EXPECT_EQ(b.dir, tmp.path / "recordings" / "1700000000_2");
  EXPECT_EQ(slurp(a.dir / "click_1.png"), "first");

  EXPECT_EQ(make(-5).session_id, "0");
}

TEST_F(TimelineTest, CreateFailsWhenTheDirectoryCannotBeMade) {
  std::ofstream(tmp.path / "recordings") << "a file in the way";
  auto s = RecordingSession::create(tmp.path / "recordings", "p", clock, 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_FALSE(s.error().message().empty());
}

TEST_F(TimelineTest, PushReplacesTheOffsetAndWriteReportsFailure) {
  auto s = make();
  clock->advance(5ms);
  s.push_event(KeyDownEvent{99999, 30});
  EXPECT_EQ(event_offset_ms(s.events[0]), 5u);
  std::filesystem::remove_all(s.dir);
  EXPECT_FALSE(write_timeline_json(s).has_value());
}

TEST(RecordingSummaryJson, HasTheSevenKeys) {
  RecordingSummary sum{3, {"a", "b"}, "// x\n", "17", 0, 2, 1};
  const auto j = recording_summary_to_json(sum);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"event_count":3,"anchor_names":["a","b"],"script":"// x\n",
    "session_id":"17","dedup_groups":0,"clicks_with_cursor_free_crop":2,"clicks_with_cursor_in_crop":1})"));
}

}  // namespace
}  // namespace qv_app_lib::recorder
