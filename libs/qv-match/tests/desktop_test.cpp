// Near-identical widgets: every needle cut from the desktop must be found at
// its own spot, not at a neighbour that differs in one character. At half or
// quarter size such neighbours score as high as the real spot.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "desktop.hpp"
#include "frames.hpp"
#include "qv_match/matcher.hpp"
#include "qv_log/log.hpp"
#include "qv_match/strategies.hpp"

namespace {

using do_zave::MatchStrategy;
using qv_match::TemplateMatcher;
using namespace qv_match::testing;

constexpr MatchStrategy kCorrelation[] = {MatchStrategy::GrayscaleNcc, MatchStrategy::EqualizedNcc,
                                          MatchStrategy::EdgeBased};

RgbaImage cut_at(const RgbaImage& image, const cv::Rect& r) {
  return cut(image, std::uint32_t(r.x), std::uint32_t(r.y), std::uint32_t(r.width), std::uint32_t(r.height));
}

struct Spot {
  const char* name;
  cv::Rect needle;
};

// Every widget with a little of the flat panel around it, as samples are
// usually cut, plus cuts that straddle two neighbours or take part of one.
std::vector<Spot> spots_of(const Desktop& d, double scale) {
  const auto px = [scale](int v) { return int(std::lround(v * scale)); };
  const auto with_margin = [&](const cv::Rect& r) {
    return cv::Rect(r.x - px(4), r.y - px(4), r.width + px(8), r.height + px(8));
  };
  std::vector<Spot> spots;
  for (const cv::Rect& r : d.icons) spots.push_back({"icon", with_margin(r)});
  for (const cv::Rect& r : d.buttons) spots.push_back({"button", with_margin(r)});
  for (const cv::Rect& r : d.cards) spots.push_back({"card", with_margin(r)});
  // Right half of "Option G", the gap and the left half of "Option H".
  spots.push_back({"two buttons", cv::Rect(d.buttons[6].x + px(64), d.buttons[6].y - px(4), px(144), px(52))});
  // Label and bottom frame of "Option S", without its top and sides.
  spots.push_back({"button part", cv::Rect(d.buttons[18].x + px(8), d.buttons[18].y + px(10), px(112), px(38))});
  // Header and emblem of card 5.
  spots.push_back({"card part", cv::Rect(d.cards[4].x - px(4), d.cards[4].y - px(4), px(120), px(110))});
  // Icons "N" and "O" side by side.
  spots.push_back({"two icons", cv::Rect(d.icons[9].x - px(4), d.icons[9].y - px(4), px(144), px(72))});
  return spots;
}

class NearDuplicates : public ::testing::TestWithParam<double> {};

TEST_P(NearDuplicates, EveryCutIsFoundAtItsOwnSpotByEveryCorrelationStrategy) {
  const double scale = GetParam();
  const Desktop d = synthetic_desktop(scale);
  const CapturedFrame frame = frame_of(d.image);
  TemplateMatcher matcher;
  for (const Spot& spot : spots_of(d, scale)) {
    const RgbaImage needle = cut(d.image, std::uint32_t(spot.needle.x), std::uint32_t(spot.needle.y),
                                 std::uint32_t(spot.needle.width), std::uint32_t(spot.needle.height));
    for (MatchStrategy s : kCorrelation) {
      SCOPED_TRACE(::testing::Message() << "scale " << scale << ", " << spot.name << " " << spot.needle << ", "
                                        << do_zave::strategy_name(s));
      const MatchStrategy only[] = {s};
      // Equalised needles score a little lower than the others, hence 0.8.
      auto hit = matcher.match_template(frame, needle, only, 0.8f);
      ASSERT_TRUE(hit.has_value()) << hit.error().message();
      EXPECT_EQ(cv::Point(hit->x, hit->y), spot.needle.tl()) << "score " << hit->score;
      if (s == MatchStrategy::GrayscaleNcc) {
        EXPECT_GE(hit->score, 0.999f);
      }
    }
  }
}

TEST_P(NearDuplicates, EverySmallNeedleIsFoundAtItsOwnSpot) {
  // Toolbar icons of 16 to 24 pixels and one-line menu entries, cut exactly,
  // located as an anchor with the default strategies is.
  const double scale = GetParam();
  const Desktop d = synthetic_desktop(scale);
  const CapturedFrame frame = frame_of(d.image);
  TemplateMatcher matcher;
  const std::vector<MatchStrategy> strategies = do_zave::default_strategies();
  std::vector<cv::Rect> needles = d.small_icons;
  needles.insert(needles.end(), d.strips.begin(), d.strips.end());
  for (const cv::Rect& r : needles) {
    SCOPED_TRACE(::testing::Message() << "scale " << scale << ", " << r);
    ASSERT_TRUE(r.width < 32 || r.height < 32);
    auto hit = matcher.match_template(frame, cut_at(d.image, r), strategies, 0.85f);
    ASSERT_TRUE(hit.has_value()) << hit.error().message();
    EXPECT_EQ(cv::Point(hit->x, hit->y), r.tl()) << "score " << hit->score;
    EXPECT_GE(hit->score, 0.999f);
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, NearDuplicates, ::testing::Values(1.0, 1.25));

TEST(NearDuplicatesMiss, ScoreBelowTheThresholdIsTheFullSizeScoreOfTheSpotReturned) {
  // A button of the scaled desktop sought on the unscaled one: nothing
  // reaches the threshold, so few candidates are followed, but the score
  // reported is still a real full-size score at the spot returned.
  const Desktop one = synthetic_desktop(1.0);
  const Desktop scaled = synthetic_desktop(1.25);
  const cv::Mat hay = qv_match::strategies::rgba_to_grey_mat(one.image).value();
  const cv::Mat scaled_grey = qv_match::strategies::rgba_to_grey_mat(scaled.image).value();
  for (const cv::Rect& r : {scaled.buttons[7], scaled.cards[2], scaled.icons[4]}) {
    SCOPED_TRACE(::testing::Message() << r);
    const cv::Mat needle = scaled_grey(r).clone();
    auto hit = qv_match::strategies::pyramid_match(hay, needle, MatchStrategy::GrayscaleNcc, 0.85f);
    ASSERT_TRUE(hit.has_value()) << hit.error().text();
    EXPECT_LT(hit->score, 0.85f);
    cv::Mat at_spot;
    cv::matchTemplate(hay(cv::Rect(hit->x, hit->y, needle.cols, needle.rows)), needle, at_spot, cv::TM_CCOEFF_NORMED);
    EXPECT_NEAR(hit->score, at_spot.at<float>(0, 0), 1e-4);
  }
}

// The plain full-size search: the best spot of the whole correlation map.
struct Plain {
  cv::Mat map;
  float score;
};
Plain plain_best(const cv::Mat& hay, const cv::Mat& needle) {
  cv::Mat map;
  cv::matchTemplate(hay, needle, map, cv::TM_CCOEFF_NORMED);
  cv::patchNaNs(map, -1);
  double best = 0;
  cv::minMaxLoc(map, nullptr, &best);
  return {map, float(best)};
}

// Strategy-prepared grey images, as run_strategy_grey makes them.
cv::Mat prepared(const cv::Mat& grey, MatchStrategy s) {
  if (s == MatchStrategy::EqualizedNcc) {
    cv::Mat out;
    cv::equalizeHist(grey, out);
    return out;
  }
  if (s == MatchStrategy::EdgeBased) return qv_match::strategies::edge_prepare_grey(grey).value();
  return grey;
}

TEST(ExactCopy, EveryLowTextureTopEdgeFindsItsOwnButton) {
  // At half size a look-alike scores higher than the exact copy on some of
  // these; the full-size score decides.
  const ButtonWall wall = button_wall();
  const CapturedFrame frame = frame_of(wall.image);
  TemplateMatcher matcher;
  const MatchStrategy grey[] = {MatchStrategy::GrayscaleNcc};
  for (const int dx : {60, 90}) {
    for (const cv::Rect& b : wall.buttons) {
      const cv::Rect r = top_edge(b, dx, dx == 60 ? -5 : -4);
      SCOPED_TRACE(::testing::Message() << r);
      auto hit = matcher.match_template(frame, cut_at(wall.image, r), grey, 0.85f);
      ASSERT_TRUE(hit.has_value()) << hit.error().message();
      EXPECT_EQ(cv::Point(hit->x, hit->y), r.tl()) << "score " << hit->score;
      EXPECT_GE(hit->score, 0.9999f);
    }
  }
}

TEST(ExactCopy, AtTheThresholdTheResultIsThePlainFullSizeBestForEveryStrategy) {
  const ButtonWall wall = button_wall();
  const cv::Mat grey = qv_match::strategies::rgba_to_grey_mat(wall.image).value();
  for (const MatchStrategy s : kCorrelation) {
    const cv::Mat hay = prepared(grey, s);
    std::vector<cv::Rect> cuts;
    for (std::size_t i = 7; i < wall.buttons.size(); i += 12) {
      // The top edge, and the thinner cuts of it that are scored position by position.
      const cv::Rect edge = top_edge(wall.buttons[i]);
      cuts.push_back(edge);
      if (i % 24 == 7) cuts.insert(cuts.end(), {{edge.x + 8, edge.y, 16, 16}, {edge.x - 8, edge.y + 2, 48, 20}});
    }
    for (const cv::Rect& r : cuts) {
      const cv::Mat needle = prepared(grey(r).clone(), s);
      const Plain plain = plain_best(hay, needle);
      for (const float threshold : {0.8f, 0.9f}) {
        SCOPED_TRACE(::testing::Message() << do_zave::strategy_name(s) << " " << r << " at " << threshold);
        auto hit = qv_match::strategies::pyramid_match(hay, needle, s, threshold);
        ASSERT_TRUE(hit.has_value()) << hit.error().text();
        if (plain.score < threshold) continue;
        // The spot returned is a full-size best: exact copies may tie
        // within float rounding.
        EXPECT_NEAR(hit->score, plain.score, 1e-4f);
        EXPECT_GE(plain.map.at<float>(hit->y, hit->x), plain.score - 1e-4f);
      }
    }
  }
}

TEST(NearDuplicatesMiss, AtAThresholdEveryScoreReachesTheReportedScoreIsThePlainBest) {
  // Threshold -1 (the anchor test's): every spot reaches it, so the result,
  // and the score of the debug record, is the plain full-size best.
  const Desktop one = synthetic_desktop(1.0);
  const Desktop scaled = synthetic_desktop(1.25);
  const CapturedFrame frame = frame_of(one.image);
  const cv::Mat hay = qv_match::strategies::rgba_to_grey_mat(one.image).value();
  const cv::Mat scaled_grey = qv_match::strategies::rgba_to_grey_mat(scaled.image).value();
  TemplateMatcher matcher;
  const MatchStrategy grey[] = {MatchStrategy::GrayscaleNcc};
  // Needles of another desktop: the scaled one and the button wall.
  const ButtonWall wall = button_wall();
  const cv::Mat wall_grey = qv_match::strategies::rgba_to_grey_mat(wall.image).value();
  struct Foreign {
    const RgbaImage* image;
    const cv::Mat* grey;
    cv::Rect r;
  };
  std::vector<Foreign> needles;
  for (const cv::Rect& r : {scaled.buttons[7], scaled.buttons[18], scaled.icons[4], scaled.cards[2]}) {
    needles.push_back({&scaled.image, &scaled_grey, r});
  }
  for (std::size_t i = 5; i < wall.buttons.size(); i += 23) {
    needles.push_back({&wall.image, &wall_grey, top_edge(wall.buttons[i])});
    needles.push_back({&wall.image, &wall_grey, wall.buttons[i]});
  }
  for (const Foreign& n : needles) {
    const cv::Rect& r = n.r;
    SCOPED_TRACE(::testing::Message() << r);
    const Plain plain = plain_best(hay, (*n.grey)(r).clone());
    qv_log::ScopedCapture capture;
    auto hit = matcher.match_template(frame, cut_at(*n.image, r), grey, -1.0f);
    ASSERT_TRUE(hit.has_value()) << hit.error().message();
    EXPECT_NEAR(hit->score, plain.score, 1e-4f);
    const auto records = capture.sink().find("ergebnis", "qv_match");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NEAR(std::stof(records[0].fields[1].value), plain.score, 1e-4f);
  }
}

TEST(NearDuplicatesThreads, CallsFromSeveralThreadsAtOnceFindTheirOwnButtons) {
  const Desktop d = synthetic_desktop(1.0);
  const CapturedFrame frame = frame_of(d.image);
  TemplateMatcher matcher;
  const std::vector<MatchStrategy> strategies = do_zave::default_strategies();
  std::vector<cv::Point> found(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < found.size(); ++i) {
    threads.emplace_back([&, i] {
      const cv::Rect& r = d.buttons[i * 3];
      auto hit = matcher.match_template(frame, cut_at(d.image, r), strategies, 0.85f);
      found[i] = hit ? cv::Point(hit->x, hit->y) : cv::Point(-1, -1);
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], d.buttons[i * 3].tl()) << "button " << i * 3;
}

}  // namespace
