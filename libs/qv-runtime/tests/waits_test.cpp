#include <set>

#include "support/runtime_fixture.hpp"

namespace qv_runtime::testing {
namespace {

class WaitsTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    rt.emplace(make_runtime());
    add_anchor(*rt, "ok", {patch});
  }
  RgbaImage empty_frame() const { return noise_image(640, 360, 1); }
  RgbaImage patch = noise_image(40, 40, 2);
  std::optional<Runtime> rt;
};

TEST(HitToScriptMap, EntriesAndCentreArithmetic) {
  const MatchHit hit{-5, 10, 7, 4, 0, 0.75f, MatchStrategy::EdgeBased};
  const ScriptMap m = hit_to_script_map(hit);
  const ScriptMap want = {
      {"x", std::int64_t{-5}},
      {"y", std::int64_t{10}},
      {"w", std::int64_t{7}},
      {"h", std::int64_t{4}},
      {"center_x", std::int64_t{-2}},
      {"center_y", std::int64_t{12}},
      {"score", 0.75},
      {"strategy", std::string("EdgeBased")},
  };
  EXPECT_EQ(m, want);
  // The centre is formed in wrapping 32-bit arithmetic.
  const MatchHit edge{2147483647, 0, 4, 0, 0, 1.0f, MatchStrategy::GrayscaleNcc};
  EXPECT_EQ(std::get<std::int64_t>(hit_to_script_map(edge)[4].value), std::int64_t{-2147483647});
}

TEST_F(WaitsTest, WaitForZeroMakesExactlyOneAttempt) {
  capture->set_frame(empty_frame());
  auto r = rt->wait_for("ok", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(capture->captures(), 1);
  EXPECT_EQ(r.error().message().rfind("other: timeout after 0 ms while waiting for anchor 'ok' (last: ", 0), 0u)
      << r.error().message();
  EXPECT_TRUE(clock->sleeps().empty());
}

// A Stop given before a wait ends it at once, without a look at the screen.
TEST_F(WaitsTest, StoppedWaitsEndAtOnce) {
  capture->set_frame(frame_with(patch, 50, 60));
  rt->request_abort();
  const std::vector<std::string> names = {"ok"};
  EXPECT_EQ(rt->wait_for("ok", 60'000).error().message(), "other: wait_for: abgebrochen (Stopp)");
  EXPECT_EQ(rt->wait_for_any(names, 60'000).error().message(), "other: wait_for_any: abgebrochen (Stopp)");
  EXPECT_EQ(capture->captures(), 0);
  capture->set_frame(empty_frame());
  EXPECT_EQ(rt->scroll_until("ok", 1000, -2).error().message(), "other: scroll_until: abgebrochen (Stopp)");
  EXPECT_TRUE(input->calls().empty());
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(WaitsTest, WaitForPollsEvery100msUntilTheDeadline) {
  // A capture failure is remembered like a miss and polling goes on.
  capture->fail_with(CoreError::capture("busy"));
  auto r = rt->wait_for("ok", 250);
  ASSERT_FALSE(r);
  EXPECT_EQ(capture->captures(), 4);  // at 0, 100, 200 and 300 ms
  EXPECT_EQ(clock->total_sleep(), std::chrono::milliseconds(300));
  EXPECT_EQ(r.error().message(),
            "other: timeout after 250 ms while waiting for anchor 'ok' (last: screen capture failed: busy)");

  capture->fail_with(std::nullopt);
  capture->set_frames({empty_frame(), empty_frame(), frame_with(patch, 50, 60)});
  auto hit = rt->wait_for("ok", std::numeric_limits<std::uint64_t>::max());  // deadline saturates
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->x, 50);
  EXPECT_EQ(capture->captures(), 7);

  auto unknown = rt->wait_for("nope", 1000);
  EXPECT_EQ(unknown.error().kind(), CoreError::Kind::UnknownAnchor);
  EXPECT_EQ(capture->captures(), 7);
}

TEST_F(WaitsTest, WaitForAnyPrefersTheEarlierNameAndResolvesAllFirst) {
  const RgbaImage other = noise_image(30, 30, 5);
  add_anchor(*rt, "other", {other});
  RgbaImage f = frame_with(patch, 50, 60);
  paste(f, other, 300, 100);
  capture->set_frame(f);
  qv_log::ScopedCapture logs("debug");
  const std::vector<std::string> names = {"other", "ok"};
  auto r = rt->wait_for_any(names, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "other");
  ASSERT_EQ(logs.sink().find("wait_for_any: anchor gefunden", "qv_runtime").size(), 1u);
  EXPECT_EQ(logs.sink().find("wait_for_any: anchor gefunden")[0].fields[0].value, "other");

  const int before = capture->captures();
  const std::vector<std::string> with_unknown = {"ok", "missing"};
  auto u = rt->wait_for_any(with_unknown, 1000);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "anchor `missing` not found in asset library");
  EXPECT_EQ(capture->captures(), before);

  auto empty = rt->wait_for_any(std::span<const std::string>{}, 1000);
  EXPECT_EQ(empty.error().message(),
            "other: wait_for_any: Die Anchor-Liste ist leer — gib mindestens einen Anchor-Namen an.");
}

TEST_F(WaitsTest, WaitForAnyTimesOutNamingTheLastError) {
  capture->set_frame(empty_frame());
  const std::vector<std::string> names = {"ok", "ok"};
  auto r = rt->wait_for_any(names, 150);
  ASSERT_FALSE(r);
  EXPECT_EQ(capture->captures(), 3);
  EXPECT_EQ(r.error().message().rfind("other: timeout after 150 ms while waiting for any of [ok, ok] (last: ", 0), 0u)
      << r.error().message();
}

// Frame of the anchor at (50, 60) with `count` pixels of its box raised by `delta`.
RgbaImage with_changed_pixels(const RgbaImage& patch, int count, int delta) {
  RgbaImage p = patch;
  for (int i = 0; i < count; ++i) {
    std::uint8_t* px = p.pixel(static_cast<std::uint32_t>(i % 40), static_cast<std::uint32_t>(i / 40));
    px[1] = static_cast<std::uint8_t>(px[1] > 127 ? px[1] - delta : px[1] + delta);
  }
  RgbaImage f = noise_image(640, 360, 1);
  paste(f, p, 50, 60);
  return f;
}

TEST_F(WaitsTest, WaitForChangeCountsPixelsChangedByMoreThan30) {
  const RgbaImage base = frame_with(patch, 50, 60);
  struct Case {
    int count, delta;
    bool changed;
  };
  // The box holds 1600 pixels; 5 % are 80.
  for (const Case c : {Case{80, 31, true}, Case{80, 30, false}, Case{79, 31, false}, Case{1600, 30, false}}) {
    capture->set_frames({base, base, with_changed_pixels(patch, c.count, c.delta)});
    auto r = rt->wait_for_change("ok", 0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.changed) << c.count << " by " << c.delta;
  }
}

TEST_F(WaitsTest, WaitForChangeSeesAMoveAndPollsUntilTheDeadline) {
  const RgbaImage base = frame_with(patch, 50, 60);
  capture->set_frames({base, base, base, base, frame_with(patch, 51, 60)});
  auto moved = rt->wait_for_change("ok", 10'000);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(200))));

  capture->set_frame(base);
  const auto t0 = clock->elapsed_ms();
  auto still = rt->wait_for_change("ok", 500);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  EXPECT_EQ(clock->elapsed_ms() - t0, 600);  // comparisons at 200, 400, 600 ms

  // The anchor vanishing is ignored; the area comparison decides.
  capture->set_frames({base, base, empty_frame()});
  auto gone = rt->wait_for_change("ok", 0);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);

  capture->set_frames({empty_frame()});
  auto start = rt->wait_for_change("ok", 0);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind(), CoreError::Kind::Match);
}

TEST_F(WaitsTest, WaitForChangeSeesADifferentSizedSampleAtTheSamePlace) {
  // The larger sample starts with the smaller one's pixels, so both match at (50, 60).
  RgbaImage big = noise_image(60, 50, 8);
  paste(big, patch, 0, 0);
  Anchor a = add_anchor(*rt, "grow", {patch, big});
  const RgbaImage small_frame = frame_with(patch, 50, 60);
  const RgbaImage big_frame = frame_with(big, 50, 60);
  // The big sample is tried first: it misses on the start frame and matches
  // once shown. The first 40 x 40 pixels are unchanged, so only the size differs.
  std::swap(a.samples[0], a.samples[1]);
  rt->upsert_anchor(a);
  capture->set_frames({small_frame, small_frame, big_frame});
  auto r = rt->wait_for_change("grow", 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(WaitsTest, ScrollUntilScrollsRoundByRound) {
  capture->set_frames({empty_frame(), frame_with(patch, 50, 60)});
  qv_log::ScopedCapture logs("debug");
  ASSERT_TRUE(rt->scroll_until("ok", 5, -3));
  const auto scrolls = input->calls_of("scroll");
  ASSERT_EQ(scrolls.size(), 1u);
  EXPECT_EQ(std::make_pair(scrolls[0].a, scrolls[0].b), std::make_pair(0, -3));
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(150)}));
  const auto found = logs.sink().find("scroll_until: anchor gefunden", "qv_runtime");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].fields[1].name, "iter");
  EXPECT_EQ(found[0].fields[1].value, "0");

  // Visible at once: no scrolling and no record, even with max_iter 0.
  logs.sink().clear();
  ASSERT_TRUE(rt->scroll_until("ok", 0, -3));
  EXPECT_EQ(input->calls_of("scroll").size(), 1u);
  EXPECT_TRUE(logs.sink().find("scroll_until: anchor gefunden").empty());
}

TEST_F(WaitsTest, ScrollUntilGivesUpAfterMaxIter) {
  capture->set_frame(empty_frame());
  auto zero = rt->scroll_until("ok", 0, 4);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "other: scroll_until: anchor 'ok' nicht gefunden nach 0 Iterationen (dy=4)");
  EXPECT_TRUE(input->calls().empty());

  capture->set_frame(empty_frame());
  auto r = rt->scroll_until("ok", 3, -2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "other: scroll_until: anchor 'ok' nicht gefunden nach 3 Iterationen (dy=-2)");
  EXPECT_EQ(input->calls_of("scroll").size(), 3u);

  input->fail_on("scroll");
  auto f = rt->scroll_until("ok", 3, -2);
  EXPECT_EQ(f.error().message(), "input synthesis failed: device gone");
}

TEST_F(WaitsTest, FindAllStopsAfter32Hits) {
  const RgbaImage small = noise_image(16, 16, 11);
  add_anchor(*rt, "dot", {small});
  RgbaImage f = solid_image(640, 360, 128, 128, 128);
  for (int i = 0; i < 40; ++i) paste(f, small, 10 + (i % 10) * 60, 10 + (i / 10) * 80);
  capture->set_frame(f);
  auto hits = rt->find_all("dot");
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(hits->size(), 32u);
  EXPECT_EQ(capture->captures(), 1);
  std::set<std::pair<int, int>> distinct;
  for (const auto& h : *hits) distinct.emplace(h.x, h.y);
  EXPECT_EQ(distinct.size(), 32u);
  EXPECT_EQ(rt->locate_stats().misses, 0u);

  // Three copies: three hits, then the round that ends the search is a miss.
  RgbaImage three = solid_image(640, 360, 128, 128, 128);
  for (int i = 0; i < 3; ++i) paste(three, small, 100 + i * 150, 100);
  capture->set_frame(three);
  auto some = rt->find_all("dot");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 3u);
  EXPECT_EQ(rt->locate_stats().misses, 1u);

  capture->set_frame(empty_frame());
  auto none = rt->find_all("dot");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "image matching failed: find_all: no occurrence of anchor 'dot'");
}

}  // namespace
}  // namespace qv_runtime::testing
