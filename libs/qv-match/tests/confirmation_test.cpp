// A fallback strategy's hit counts only where the plain grey picture tells its
// place from every other: a hit that cannot be told from another place is
// not found, and a needle of one plain tone is found only where it is an
// identical copy.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "confirmation.hpp"
#include "copy_search.hpp"
#include "frames.hpp"
#include "qv_log/log.hpp"
#include "qv_match/matcher.hpp"
#include "qv_match/strategies.hpp"

namespace {

using do_zave::MatchStrategy;
using qv_match::TemplateMatcher;
using namespace qv_match::testing;
namespace st = qv_match::strategies;

// A grey map of `size` at `level` everywhere, with `places` set.
struct Place {
  cv::Point at;
  float score;
};
cv::Mat map_of(cv::Size size, float level, const std::vector<Place>& places) {
  cv::Mat map(size, CV_32FC1, cv::Scalar(level));
  for (const Place& p : places) map.at<float>(p.at) = p.score;
  return map;
}

TEST(Confirmation, AHitCountsOnlyWhereNoOtherPlaceIsAboutAsGood) {
  const cv::Size needle(40, 20);  // its zone: 12 x 7 positions to each side
  const cv::Point hit(100, 60);
  struct Case {
    const char* name;
    cv::Mat map;
    bool inverted;
    bool counts;
  };
  const Case cases[] = {
      {"inverted, every other place far from -1", map_of({300, 200}, 0.1f, {{hit, -0.99f}, {{250, 150}, -0.5f}}), true,
       true},
      {"inverted, the zone covers the whole map: nothing to tell it from", map_of({9, 9}, 0.0f, {{{4, 4}, -0.99f}}),
       true, false},
      {"inverted at -0.55, a -0.99 11 px away: the copy lies beside the hit",
       map_of({300, 200}, 0.0f, {{hit, -0.55f}, {{111, 60}, -0.99f}}), true, false},
      {"two inverted copies of one word, -1.0 and -0.99995",
       map_of({300, 200}, 0.0f, {{hit, -1.0f}, {{250, 20}, -0.99995f}}), true, false},
      {"inverted, another place -0.97: short of -1 only 1.5 times more",
       map_of({300, 200}, 0.0f, {{hit, -0.98f}, {{250, 20}, -0.97f}}), true, false},
      {"same tones, every other place far below", map_of({300, 200}, 0.2f, {{hit, 0.95f}, {{10, 10}, 0.6f}}), false,
       true},
      {"an icon's look-alike: 0.803 here, 0.79 at another icon",
       map_of({300, 200}, 0.1f, {{hit, 0.803f}, {{200, 60}, 0.79f}}), false, false},
      {"same tones, the zone covers the whole map", map_of({9, 9}, 0.0f, {{{4, 4}, 0.99f}}), false, false},
      {"same tones below 0.8 with no rival", map_of({300, 200}, 0.0f, {{hit, 0.7f}}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Point at = c.map.cols < 20 ? cv::Point(4, 4) : hit;
    const bool counts = c.inverted ? st::inverted_stands_out(c.map, at, needle) : st::stands_out(c.map, at, needle);
    EXPECT_EQ(counts, c.counts);
  }
}

TEST(Confirmation, TheGreyScoreAHitNeedsDoesNotFollowTheThreshold) {
  // An anchor at threshold 0.6 was confirmed by a grey score of 0.6.
  EXPECT_FALSE(st::grey_confirms(0.6f, 0.6f));
  EXPECT_FALSE(st::grey_confirms(0.79f, 0.5f));
  EXPECT_TRUE(st::grey_confirms(0.8f, 0.6f));
  EXPECT_TRUE(st::grey_confirms(-0.6f, 0.6f));
}

TEST(Confirmation, ANeedleOfOnePlainColourIsFoundOnlyAtAnIdenticalCopy) {
  // A square cut after a screencast ended, searched on an empty desktop (a
  // plain wallpaper with a panel) and on one that shows the square. The light
  // one's grey variance does not round to 0 (2900 pixels of grey 245).
  struct Square {
    int w;
    int h;
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
  };
  for (const Square& s : {Square{48, 48, 30, 90, 220}, Square{100, 29, 250, 244, 240}}) {
    SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h);
    RgbaImage desktop = uniform(1280, 720, 40, 60, 90);
    fill_rect(desktop, 0, 0, 1280, 28, 20, 20, 20);
    const RgbaImage square = uniform(std::uint32_t(s.w), std::uint32_t(s.h), s.r, s.g, s.b);
    RgbaImage with_square = desktop;
    fill_rect(with_square, 700, 300, std::uint32_t(s.w) + 12, std::uint32_t(s.h) + 2, s.r, s.g, s.b);
    // Another colour of the same grey tone is no copy.
    RgbaImage same_grey = desktop;
    const cv::Mat grey_square = st::rgba_to_grey_mat(square).value();
    const int tone = grey_square.at<uchar>(0, 0);
    fill_rect(same_grey, 200, 200, 150, 100, std::uint8_t(tone), std::uint8_t(tone), std::uint8_t(tone));
    ASSERT_EQ(st::rgba_to_grey_mat(same_grey).value().at<uchar>(250, 250), tone);

    TemplateMatcher matcher;
    for (const auto& strategies :
         {do_zave::default_strategies(),
          std::vector<MatchStrategy>{MatchStrategy::GrayscaleNcc, MatchStrategy::OrbFeatures}}) {
      for (const float threshold : {0.5f, 0.85f}) {
        SCOPED_TRACE(::testing::Message() << "threshold " << threshold);
        EXPECT_FALSE(matcher.match_template(frame_of(desktop), square, strategies, threshold).has_value());
        EXPECT_FALSE(matcher.match_template(frame_of(same_grey), square, strategies, threshold).has_value());
        auto hit = matcher.match_template(frame_of(with_square), square, strategies, threshold);
        ASSERT_TRUE(hit.has_value()) << hit.error().message();
        EXPECT_EQ(cv::Point(hit->x, hit->y), cv::Point(700, 300));
        EXPECT_EQ(hit->score, 1.0f);
        EXPECT_EQ(hit->strategy, strategies.front());
      }
    }
  }
}

TEST(Confirmation, FirstIdenticalCopyIsTheFirstInRowOrder) {
  RgbaImage screen = uniform(200, 100, 10, 10, 10);
  RgbaImage pattern = uniform(6, 4, 50, 60, 70);
  fill_rect(pattern, 2, 1, 2, 2, 90, 60, 70);
  paste(screen, pattern, 150, 20);
  paste(screen, pattern, 30, 60);
  paste(screen, pattern, 120, 20);
  EXPECT_EQ(st::first_identical_copy(screen, pattern), cv::Point(120, 20));
  const RgbaImage plain = uniform(5, 3, 50, 60, 70);
  EXPECT_FALSE(st::first_identical_copy(screen, uniform(5, 3, 1, 2, 3)).has_value());
  fill_rect(screen, 10, 10, 5, 3, 50, 60, 70);
  EXPECT_EQ(st::first_identical_copy(screen, plain), cv::Point(10, 10));
}

// A combo of gtk4-widget-factory ("Right" and its arrow in a frame) and
// page 2 of the program, which holds the word "Right" as a plain label: the
// edge map scores 0.913 there and the grey picture 0.829, above the 0.8 a
// copy in other tones keeps. What the grey score misses there is the arrow
// and the frame, which no tone curve puts back.
cv::Mat programs_shot(const char* name) {
  return cv::imread(std::string(KORVANE_SOURCE_DIR) + "/libs/qv-match/tests/fixtures/programs/" + name + ".png",
                    cv::IMREAD_COLOR);
}

cv::Mat through_curve(const cv::Mat& bgr, double (*curve)(double)) {
  cv::Mat lut(1, 256, CV_8U);
  for (int i = 0; i < 256; ++i) lut.at<uchar>(i) = cv::saturate_cast<uchar>(curve(double(i)));
  cv::Mat out;
  cv::LUT(bgr, lut, out);
  return out;
}

TEST(Confirmation, ASameToneHitCountsOnlyWhereATonesCurveExplainsItsSpot) {
  const cv::Mat light = programs_shot("gtk4-light");
  const cv::Mat page2 = programs_shot("gtk4-light-page2");
  ASSERT_FALSE(light.empty() || page2.empty());
  const cv::Rect combo(284, 326, 134, 32);
  const RgbaImage needle = rgba_of(light(combo).clone());
  const cv::Mat needle_grey = st::rgba_to_grey_mat(needle).value();
  struct Case {
    const char* name;
    cv::Mat screen;
    std::optional<cv::Point> found;
  };
  const Case cases[] = {
      {"the label that holds the combo's word, on page 2", page2, std::nullopt},
      {"its own screen under gamma 0.5", through_curve(light, [](double v) { return 255 * std::pow(v / 255, 0.5); }),
       combo.tl()},
      {"its own screen under gamma 0.7", through_curve(light, [](double v) { return 255 * std::pow(v / 255, 0.7); }),
       combo.tl()},
      {"its own screen brighter by 10, clipped", through_curve(light, [](double v) { return v + 10; }), combo.tl()},
  };
  TemplateMatcher matcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaImage screen = rgba_of(c.screen);
    const cv::Mat screen_grey = st::rgba_to_grey_mat(screen).value();
    const cv::Point spot = c.found.value_or(cv::Point(521, 623));
    const float retoned = st::retoned_score(needle_grey, screen_grey(cv::Rect(spot, combo.size())));
    // The fallbacks alone, as an anchor may ask: only their hits are judged.
    auto hit = matcher.match_template(frame_of(screen), needle,
                                      std::vector{MatchStrategy::EqualizedNcc, MatchStrategy::EdgeBased}, 0.85f);
    if (c.found) {
      EXPECT_GT(retoned, 0.99f);
      ASSERT_TRUE(hit.has_value()) << hit.error().message();
      EXPECT_EQ(cv::Point(hit->x, hit->y), *c.found);
    } else {
      EXPECT_LT(retoned, 0.9f);
      EXPECT_FALSE(hit.has_value()) << "found at " << hit->x << "," << hit->y << ", score " << hit->score;
    }
  }
  // A screen scaled a little moves single pixels, not parts: a Tk entry on
  // its form scaled to 0.98 (grey 0.839, re-toned 0.867 at full detail) is
  // found at its own place through EqualizedNcc.
  {
    const cv::Mat form = programs_shot("tk-light");
    ASSERT_FALSE(form.empty());
    cv::Mat scaled;
    cv::resize(form, scaled, cv::Size(), 0.98, 0.98, cv::INTER_AREA);
    auto hit = matcher.match_template(frame_of(rgba_of(scaled)), rgba_of(form(cv::Rect(78, 42, 256, 20)).clone()),
                                      do_zave::default_strategies(), 0.85f);
    ASSERT_TRUE(hit.has_value()) << hit.error().message();
    EXPECT_EQ(cv::Point(hit->x, hit->y), cv::Point(76, 41));
    EXPECT_EQ(hit->strategy, MatchStrategy::EqualizedNcc);
  }
  // Nothing to explain on a flat spot.
  EXPECT_EQ(st::retoned_score(needle_grey, cv::Mat(combo.size(), CV_8UC1, cv::Scalar(200))), 0.0f);
}

// A Swing form's enabled "Save" beside its disabled twin, the same picture
// at about half the contrast: cut at rest and searched with "Save" focused
// or hovered, the twin scores up to 1.000 in grey (and so it does for a
// plain search), the focused or hovered "Save" less.
TEST(Confirmation, ADisabledTwinIsPassedOverForThePlaceThatShowsTheCutsContrast) {
  struct Case {
    const char* cut_from;
    const char* screen;
    cv::Rect cut;
    std::optional<cv::Point> found;  // none: only the twin reaches the threshold
  };
  const cv::Rect whole(16, 104, 69, 24);
  const cv::Rect label(19, 107, 63, 18);
  const cv::Point twin_offset(76, 0);
  const Case cases[] = {
      {"swing-metal", "swing-metal-focus", label, label.tl()},
      {"swing-steel", "swing-steel-focus", label, label.tl()},
      {"swing-metal", "swing-metal-focus", whole, whole.tl()},
      {"swing-metal", "swing-metal-hover", whole, std::nullopt},
  };
  TemplateMatcher matcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cut_from << " " << c.cut << " in " << c.screen);
    const cv::Mat cut_from = programs_shot(c.cut_from);
    const cv::Mat screen = programs_shot(c.screen);
    ASSERT_FALSE(cut_from.empty() || screen.empty());
    qv_log::ScopedCapture capture;
    auto hit = matcher.match_template(frame_of(rgba_of(screen)), rgba_of(cut_from(c.cut).clone()),
                                      do_zave::default_strategies(), 0.85f);
    ASSERT_TRUE(hit.has_value()) << hit.error().message();
    const auto warned = capture.sink().find("treffer mit abweichendem kontrast (ausgegrauter zwilling?)", "qv_match");
    if (c.found) {
      EXPECT_EQ(cv::Point(hit->x, hit->y), *c.found) << "score " << hit->score;
      EXPECT_TRUE(warned.empty());
    } else {
      // Found, not silently.
      EXPECT_EQ(cv::Point(hit->x, hit->y), c.cut.tl() + twin_offset);
      EXPECT_EQ(warned.size(), 1u);
      // At the anchor test's threshold every place reaches it: the place
      // that scores best is still the answer, and what it scores.
      auto best = matcher.match_template(frame_of(rgba_of(screen)), rgba_of(cut_from(c.cut).clone()),
                                         std::vector{MatchStrategy::GrayscaleNcc}, -1.0f);
      ASSERT_TRUE(best.has_value()) << best.error().message();
      EXPECT_EQ(cv::Point(best->x, best->y), c.cut.tl() + twin_offset);
      EXPECT_NEAR(best->score, hit->score, 1e-4f);
    }
  }
}

}  // namespace
