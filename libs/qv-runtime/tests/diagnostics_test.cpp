#include "support/runtime_fixture.hpp"

namespace qv_runtime::testing {
namespace {

// `img` with seeded uniform noise of +-amount added to every channel.
RgbaImage degraded(const RgbaImage& img, int amount, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amount, amount);
  RgbaImage out = img;
  for (std::size_t i = 0; i < out.data.size(); ++i) {
    if (i % 4 == 3) continue;
    out.data[i] = static_cast<std::uint8_t>(std::clamp(int(out.data[i]) + d(rng), 0, 255));
  }
  return out;
}

class DiagnosticsTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    rt.emplace(make_runtime());
    capture->set_frame(frame_with(patch, 200, 100));
  }
  RgbaImage patch = noise_image(48, 40, 2);
  std::optional<Runtime> rt;
};

TEST_F(DiagnosticsTest, AnchorBelowItsThresholdIsMatchedButNotFound) {
  Anchor a = add_anchor(*rt, "weak", {degraded(patch, 90, 3)});
  a.search_region = Rect{{150, 50}, {200, 200}};
  rt->upsert_anchor(a);
  rt->request_abort();  // a run's Stop: the test neither reads nor clears it
  auto r = rt->test_anchor("weak");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->found);
  EXPECT_TRUE(r->matched);
  EXPECT_GT(r->score, 0.6f);
  EXPECT_LT(r->score, 0.85f);
  EXPECT_FLOAT_EQ(r->threshold, 0.85f);
  EXPECT_EQ(std::make_tuple(r->x, r->y, r->w, r->h), std::make_tuple(200, 100, 48u, 40u));
  EXPECT_EQ(r->strategy, "GrayscaleNcc");
  ASSERT_EQ(r->per_strategy.size(), 3u);
  EXPECT_EQ(r->per_strategy[0].strategy, "GrayscaleNcc");
  EXPECT_NEAR(r->per_strategy[0].score, r->score, 1e-4);  // the region search crops, the score agrees
  for (const auto& s : r->per_strategy) {
    EXPECT_TRUE(s.available);
    EXPECT_FALSE(s.found);
  }
  ASSERT_EQ(r->per_sample.size(), 1u);
  EXPECT_EQ(r->per_sample[0].name, "sample_0");
  EXPECT_FALSE(r->per_sample[0].found);
  EXPECT_TRUE(rt->is_abort_requested());
  // The failed test leaves no cached position behind; both locates counted.
  EXPECT_FALSE(rt->cached_position("weak"));
  EXPECT_EQ(rt->locate_stats().misses, 1u);
  EXPECT_EQ(rt->locate_stats().region_hits, 1u);
  EXPECT_EQ(rt->recent_events().size(), 2u);
}

TEST_F(DiagnosticsTest, FoundAnchorKeepsItsCachedPosition) {
  add_anchor(*rt, "ok", {noise_image(20, 20, 77), patch});
  auto r = rt->test_anchor("ok");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->found);
  EXPECT_TRUE(r->matched);
  EXPECT_GT(r->score, 0.99f);
  ASSERT_EQ(r->per_sample.size(), 2u);
  EXPECT_FALSE(r->per_sample[0].found);
  EXPECT_TRUE(r->per_sample[1].found);
  EXPECT_EQ(r->per_sample[1].name, "sample_1");
  ASSERT_TRUE(rt->cached_position("ok"));
  EXPECT_EQ(rt->cached_position("ok")->center_x, 224);
}

TEST_F(DiagnosticsTest, ZeroThresholdMarksEverythingFound) {
  Anchor a = add_anchor(*rt, "any", {noise_image(20, 20, 5)});
  a.threshold = 0.0f;
  rt->upsert_anchor(a);
  auto r = rt->test_anchor("any");
  ASSERT_TRUE(r);
  for (const auto& s : r->per_strategy) EXPECT_TRUE(s.found) << s.strategy << " " << s.score;
  EXPECT_TRUE(r->per_sample.at(0).found);
}

TEST_F(DiagnosticsTest, UnloadableSamplesAndEmptyStrategyLists) {
  Anchor broken = do_zave::new_anchor("broken", "broken/none.png");
  rt->upsert_anchor(broken);
  qv_log::ScopedCapture logs("warn");
  auto r = rt->test_anchor("broken");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->found);
  EXPECT_FALSE(r->matched);
  EXPECT_EQ(r->strategy, "");
  EXPECT_TRUE(r->per_sample.empty());
  ASSERT_EQ(r->per_strategy.size(), 3u);
  for (const auto& s : r->per_strategy) EXPECT_EQ(s.score, 0.0f);
  const auto w = logs.sink().find("asset load failed (test)", "qv_runtime");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].fields[0].name, "path");
  EXPECT_EQ(w[0].fields[0].value, (anchors_dir / "broken/none.png").string());
  EXPECT_EQ(w[0].fields[1].value, "No such file or directory (os error 2)");

  Anchor bare = add_anchor(*rt, "bare", {patch});
  bare.strategies.clear();
  rt->upsert_anchor(bare);
  auto b = rt->test_anchor("bare");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->per_strategy.empty());
  ASSERT_EQ(b->per_sample.size(), 1u);
  EXPECT_EQ(b->per_sample[0].score, 0.0f);
  EXPECT_FALSE(b->matched);

  EXPECT_EQ(rt->test_anchor("nope").error().kind(), CoreError::Kind::UnknownAnchor);
  capture->fail_with(CoreError::capture("x"));
  EXPECT_EQ(rt->test_anchor("bare").error().message(), "screen capture failed: x");
}

// The real matcher, counting the single-strategy matches at threshold -1
// that the anchor test makes for its tables.
class CountingMatcher : public AnchorMatcher {
 public:
  explicit CountingMatcher(MatcherHandle inner) : inner_(std::move(inner)) {}
  CoreResult<MatchHit> match_template(const CapturedFrame& haystack, const RgbaImage& templ,
                                      std::span<const MatchStrategy> strategies, float threshold) override {
    if (strategies.size() == 1 && threshold == -1.0f) ++table_matches;
    return inner_->match_template(haystack, templ, strategies, threshold);
  }
  bool supports_strategy(MatchStrategy strategy) override { return inner_->supports_strategy(strategy); }
  std::atomic<int> table_matches{0};

 private:
  MatcherHandle inner_;
};

TEST_F(DiagnosticsTest, EachStrategyAndSampleIsMatchedOnceForBothTables) {
  auto counting = std::make_shared<CountingMatcher>(matcher);
  matcher = counting;
  rt.emplace(make_runtime());
  add_anchor(*rt, "two", {noise_image(20, 20, 8), degraded(patch, 40, 9)});
  auto r = rt->test_anchor("two");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->per_strategy.size(), 3u);
  ASSERT_EQ(r->per_sample.size(), 2u);
  EXPECT_EQ(counting->table_matches.load(), 6);
  // Both tables read the same scores: their best entries agree.
  float by_strategy = 0;
  for (const auto& s : r->per_strategy) by_strategy = std::max(by_strategy, s.score);
  EXPECT_FLOAT_EQ(std::max(r->per_sample[0].score, r->per_sample[1].score), by_strategy);
  EXPECT_GT(r->per_sample[1].score, r->per_sample[0].score);
}

TEST_F(DiagnosticsTest, MoveTestPointsAtTheClickPointWithoutClicking) {
  Anchor a = add_anchor(*rt, "ok", {patch});
  a.samples[0].click_offset = {0.25f, 1.0f};
  rt->upsert_anchor(a);
  rt->request_abort();
  qv_log::ScopedCapture logs("info");
  auto r = rt->move_test("ok");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->found);
  EXPECT_EQ(std::make_pair(r->click_x, r->click_y), std::make_pair(212, 140));
  EXPECT_GT(r->score, 0.99f);
  EXPECT_FLOAT_EQ(r->threshold, 0.85f);
  const auto calls = input->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "move");
  EXPECT_EQ(std::make_pair(calls[0].a, calls[0].b), std::make_pair(212, 140));
  const auto diag = logs.sink().find("klick-diagnose: fundstelle + klickpunkt vs. kalibrierung");
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0].fields[0].value, "move-test");

  input->fail_on("move");
  EXPECT_EQ(rt->move_test("ok").error().message(), "input synthesis failed: device gone");
}

TEST_F(DiagnosticsTest, MoveTestOnAnInvisibleAnchorDoesNotMove) {
  Anchor a = add_anchor(*rt, "hidden", {noise_image(48, 40, 99)});
  a.threshold = 0.9f;
  rt->upsert_anchor(a);
  auto r = rt->move_test("hidden");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (MoveTestResult{false, 0, 0, 0.0f, 0.9f}));
  EXPECT_TRUE(input->calls().empty());
}

// A Stop given to a run survives every test, also of a name that is not there.
TEST_F(DiagnosticsTest, TestsLeaveARunsStopStanding) {
  add_anchor(*rt, "ok", {patch});
  rt->request_abort();
  EXPECT_TRUE(rt->test_anchor("ok"));
  EXPECT_FALSE(rt->test_anchor("nope"));
  EXPECT_TRUE(rt->move_test("ok"));
  EXPECT_FALSE(rt->move_test("nope"));
  EXPECT_TRUE(rt->is_abort_requested());
  EXPECT_TRUE(rt->move_test("ok")->found);
}

}  // namespace
}  // namespace qv_runtime::testing
