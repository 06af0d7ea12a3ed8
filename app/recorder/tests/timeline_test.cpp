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

// A recording kept on disk reads back as it was stopped: its timeline (every
// kind of event, nulls and negative numbers), its prefix and what its result
// said of it; a timeline that is not one is refused with what is wrong.
TEST_F(TimelineTest, AKeptRecordingReadsBackAsItWasStopped) {
  auto s = make();
  s.anchor_prefix = "mein präfix";
  s.events = {ClickEvent{10, MouseButton::Right, "click_1.png", std::nullopt, -5, 7},
              DragEvent{20, MouseButton::Left, "click_2.png", "click_2_late.png", 1, 2, -3, 4},
              ScrollEvent{30, 0, -2, 9, 8, std::nullopt},
              ScrollEvent{40, 1, 0, 9, 8, "scroll_1.png"},
              KeyDownEvent{50, 42},
              KeyUpEvent{60, 42}};
  s.pointer_gaps = {PointerGap{5, 15}, PointerGap{70, std::nullopt}};
  s.share_ended = "Stream 0: Verbindung getrennt";
  s.f8_lost = true;
  s.click_notes["click_1.png"] = ClickNote{true, false};
  s.click_notes["click_2.png"] = ClickNote{false, true};
  s.notification_clicks = {12};
  ASSERT_TRUE(write_timeline_json(s).has_value());
  ASSERT_TRUE(write_session_notes(s).has_value());
  auto back = load_kept_recording(s.dir);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->session_id, s.session_id);
  EXPECT_EQ(back->events, s.events);
  EXPECT_EQ(back->anchor_prefix, s.anchor_prefix);
  EXPECT_EQ(back->pointer_gaps, s.pointer_gaps);
  EXPECT_EQ(back->share_ended, s.share_ended);
  EXPECT_TRUE(back->f8_lost);
  EXPECT_EQ(back->click_notes, s.click_notes);
  EXPECT_EQ(back->notification_clicks, s.notification_clicks);

  for (const auto& [text, says] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "timeline.json: keine Liste"},
           {R"([{"kind": "tap", "offset_ms": 1}])", "timeline.json: Eintrag 0: kind tap"},
           {R"([{"kind": "key_up", "offset_ms": 1, "code": 70000}])", "timeline.json: Eintrag 0: "},
           {"[", "timeline.json: "}}) {
    auto r = timeline_from_json_text(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().starts_with(says)) << r.error();
  }
}

TEST(RecordingSummaryJson, HasTheSevenKeys) {
  RecordingSummary sum{3, {"a", "b"}, "// x\n", "17", 0, 2, 1};
  const auto j = recording_summary_to_json(sum);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"event_count":3,"anchor_names":["a","b"],"script":"// x\n",
    "session_id":"17","dedup_groups":0,"clicks_with_cursor_free_crop":2,"clicks_with_cursor_in_crop":1})"));
}

}  // namespace
}  // namespace qv_app_lib::recorder
