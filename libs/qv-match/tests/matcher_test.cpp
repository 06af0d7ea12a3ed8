#include "qv_match/matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.hpp"
#include "qv_log/log.hpp"

namespace {

using do_zave::CoreError;
using do_zave::MatchStrategy;
using qv_match::TemplateMatcher;
using namespace qv_match::testing;

constexpr MatchStrategy kNccStrategies[] = {MatchStrategy::GrayscaleNcc, MatchStrategy::EqualizedNcc,
                                            MatchStrategy::EdgeBased};

struct PastedPatch {
  CapturedFrame frame;
  RgbaImage patch;
};

PastedPatch screen_with_patch(std::uint32_t x, std::uint32_t y, std::uint32_t w = 64, std::uint32_t h = 48) {
  RgbaImage screen = textured_noise(1920, 1080, 7);
  RgbaImage patch = textured_noise(w, h, 99);
  paste(screen, patch, x, y);
  return {frame_of(std::move(screen)), std::move(patch)};
}

class PastedPatchTest : public ::testing::TestWithParam<std::pair<std::uint32_t, std::uint32_t>> {};

TEST_P(PastedPatchTest, EveryCorrelationStrategyFindsTheExactSpot) {
  const auto [x, y] = GetParam();
  const PastedPatch scene = screen_with_patch(x, y);
  TemplateMatcher matcher;
  for (MatchStrategy s : kNccStrategies) {
    SCOPED_TRACE(std::string(do_zave::strategy_name(s)));
    const MatchStrategy only[] = {s};
    auto hit = matcher.match_template(scene.frame, scene.patch, only, 0.9f);
    ASSERT_TRUE(hit.has_value()) << hit.error().message();
    EXPECT_EQ(hit->x, std::int32_t(x));
    EXPECT_EQ(hit->y, std::int32_t(y));
    EXPECT_EQ(hit->w, 64u);
    EXPECT_EQ(hit->h, 48u);
    // Canny sees the needle's border without its surroundings, so the edge
    // images differ in a thin ring and the edge score stays below 1.
    EXPECT_GE(hit->score, s == MatchStrategy::EdgeBased ? 0.9f : 0.99f);
    EXPECT_EQ(hit->strategy, s);
    EXPECT_EQ(hit->matched_index, 0u);
  }
}

// (0, y) puts the refine window against the left edge, the last one against
// the right and bottom edges.
INSTANTIATE_TEST_SUITE_P(Positions, PastedPatchTest,
                         ::testing::Values(std::pair{733u, 411u}, std::pair{0u, 411u}, std::pair{0u, 0u},
                                           std::pair{1856u, 1032u}));

TEST(MatcherInput, ChecksComeInOrderWithTheirTexts) {
  TemplateMatcher matcher;
  const CapturedFrame hay = frame_of(textured_noise(64, 48, 1));
  const std::vector<MatchStrategy> some = {MatchStrategy::GrayscaleNcc};
  const std::vector<MatchStrategy> none;
  struct Case {
    const char* name;
    RgbaImage templ;
    const std::vector<MatchStrategy>* strategies;
    std::string text;
  };
  const Case cases[] = {
      {"no strategies beats empty template", RgbaImage(0, 0), &none, "no strategies given"},
      {"zero width", RgbaImage(0, 5), &some, "template is empty"},
      {"zero height", RgbaImage(5, 0), &some, "template is empty"},
      {"one wider", textured_noise(65, 48, 2), &some, "template (65×48) bigger than haystack (64×48)"},
      {"one taller", textured_noise(10, 49, 2), &some, "template (10×49) bigger than haystack (64×48)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = matcher.match_template(hay, c.templ, *c.strategies, 0.5f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::match(c.text));
  }
}

TEST(MatcherInput, TemplateAsLargeAsTheHaystackIsAllowed) {
  TemplateMatcher matcher;
  const RgbaImage img = textured_noise(64, 48, 3);
  const MatchStrategy gray[] = {MatchStrategy::GrayscaleNcc};
  auto hit = matcher.match_template(frame_of(img), img, gray, 0.9f);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->x, 0);
  EXPECT_EQ(hit->y, 0);
  EXPECT_GE(hit->score, 0.99f);
}

TEST(MatcherInput, BrokenPixelBuffersFailTheirConversion) {
  TemplateMatcher matcher;
  const MatchStrategy gray[] = {MatchStrategy::GrayscaleNcc};
  RgbaImage short_hay = textured_noise(64, 48, 1);
  short_hay.data.resize(10);
  auto r = matcher.match_template(frame_of(short_hay), textured_noise(8, 8, 2), gray, 0.5f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Match);
  EXPECT_TRUE(r.error().text().starts_with("haystack convert: ")) << r.error().text();

  RgbaImage short_templ = textured_noise(8, 8, 2);
  short_templ.data.pop_back();
  r = matcher.match_template(frame_of(textured_noise(64, 48, 1)), short_templ, gray, 0.5f);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("template convert: ")) << r.error().text();
}

TEST(MatcherSelection, BelowThresholdCarriesTheBestScoreOfTheRealSearch) {
  TemplateMatcher matcher;
  const CapturedFrame hay = frame_of(textured_noise(400, 300, 11));
  const RgbaImage unrelated = textured_noise(40, 40, 12);
  const MatchStrategy gray[] = {MatchStrategy::GrayscaleNcc};
  auto single = matcher.match_template(hay, unrelated, gray, 2.0f);
  ASSERT_FALSE(single.has_value());
  ASSERT_EQ(single.error().kind(), CoreError::Kind::BelowThreshold);
  EXPECT_FLOAT_EQ(single.error().required(), 2.0f);
  EXPECT_GT(single.error().score(), 0.0f);
  EXPECT_LT(single.error().score(), 0.9f);

  // A strategy that fails does not spoil the score of one that ran.
  const MatchStrategy mixed[] = {MatchStrategy::OrbFeatures, MatchStrategy::GrayscaleNcc};
  auto r = matcher.match_template(hay, uniform(40, 40, 9, 9, 9), mixed, 2.0f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::BelowThreshold);
}

TEST(MatcherSelection, UniformNeedleWithOnlyOrbFailsEveryStrategy) {
  qv_log::ScopedCapture capture;
  TemplateMatcher matcher;
  const MatchStrategy orb[] = {MatchStrategy::OrbFeatures};
  auto r = matcher.match_template(frame_of(rectangles(640, 480, 5, 60)), uniform(64, 64, 200, 30, 30), orb, 0.1f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::match("all strategies failed"));
  const auto failed = capture.sink().find("strategie fehlgeschlagen", "qv_match");
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed[0].fields.size(), 2u);
  EXPECT_EQ(failed[0].fields[0].name, "strategy");
  EXPECT_EQ(failed[0].fields[0].value, "OrbFeatures");
  EXPECT_EQ(failed[0].fields[1].name, "error");
  EXPECT_NE(failed[0].fields[1].value.find(", needle=0). Bild zu texturarm"), std::string::npos);
  EXPECT_TRUE(failed[0].fields[1].value.ends_with(" (-2)")) << failed[0].fields[1].value;
}

TEST(MatcherSelection, LogsEachAttemptAndRunsDuplicatesAgain) {
  qv_log::ScopedCapture capture;
  TemplateMatcher matcher;
  const RgbaImage img = textured_noise(200, 100, 4);
  const MatchStrategy twice[] = {MatchStrategy::EqualizedNcc, MatchStrategy::EqualizedNcc};
  auto r = matcher.match_template(frame_of(img), cut(img, 50, 20, 30, 30), twice, 1.5f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::BelowThreshold);
  // Equalised on its own histogram, the needle is close to but not exactly the haystack.
  EXPECT_GT(r.error().score(), 0.95f);

  const auto tries = capture.sink().find("→ probiere", "qv_match");
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[0].level, qv_log::Level::Debug);
  ASSERT_EQ(tries[0].fields.size(), 1u);
  EXPECT_EQ(tries[0].fields[0].name, "strategy");
  EXPECT_EQ(tries[0].fields[0].value, "EqualizedNcc");
  const auto results = capture.sink().find("ergebnis", "qv_match");
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[0].fields.size(), 2u);
  EXPECT_EQ(results[0].fields[0].name, "strategy");
  EXPECT_EQ(results[0].fields[1].name, "score");
}

TEST(MatcherColour, AlphaPlaysNoPart) {
  TemplateMatcher matcher;
  RgbaImage screen = textured_noise(300, 200, 21);
  RgbaImage patch = cut(screen, 120, 70, 40, 30);
  for (std::size_t i = 3; i < patch.data.size(); i += 4) patch.data[i] = 0;
  for (std::size_t i = 3; i < screen.data.size(); i += 4) screen.data[i] = std::uint8_t(i * 31);
  const MatchStrategy gray[] = {MatchStrategy::GrayscaleNcc};
  auto hit = matcher.match_template(frame_of(screen), patch, gray, 0.9f);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->x, 120);
  EXPECT_EQ(hit->y, 70);
  EXPECT_GE(hit->score, 0.99f);
}

TEST(MatcherInterface, SupportsAllFourStrategiesBehindASharedHandle) {
  std::shared_ptr<qv_runtime::AnchorMatcher> matcher = qv_match::make_matcher();
  ASSERT_NE(matcher, nullptr);
  for (MatchStrategy s : {MatchStrategy::GrayscaleNcc, MatchStrategy::EqualizedNcc, MatchStrategy::EdgeBased,
                          MatchStrategy::OrbFeatures}) {
    EXPECT_TRUE(matcher->supports_strategy(s));
  }
}

}  // namespace
