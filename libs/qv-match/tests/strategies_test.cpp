#include "qv_match/strategies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "correlation.hpp"
#include "desktop.hpp"
#include "frames.hpp"
#include "qv_match/matcher.hpp"
#include "qv_log/log.hpp"
#include "staged_search.hpp"

namespace {

using do_zave::CoreError;
using do_zave::MatchStrategy;
using qv_runtime::MatchHit;
using namespace qv_match::strategies;
using namespace qv_match::testing;

cv::Mat grey_of(const RgbaImage& img) {
  cv::Mat bgr = rgba_to_bgr_mat(img).value();
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

TEST(PyramidPlan, DecisionTable) {
  struct Case {
    int hw, hh, nw, nh;
    PyramidPlan plan;
  };
  const Case cases[] = {
      {799, 1080, 64, 64, {false, 0}},   {800, 399, 64, 64, {false, 0}},    {800, 400, 32, 32, {true, 1}},
      {800, 400, 31, 32, {true, 1}},     {800, 400, 32, 31, {true, 1}},     {1920, 1080, 16, 16, {true, 1}},
      {1920, 1080, 15, 40, {false, 0}},  {1920, 1080, 180, 15, {false, 0}}, {1920, 1080, 128, 127, {true, 1}},
      {1920, 1080, 127, 128, {true, 1}}, {1920, 1080, 128, 128, {true, 2}}, {1920, 1080, 64, 64, {true, 1}},
      {1920, 1080, 128, 44, {true, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hw << "x" << c.hh << " / " << c.nw << "x" << c.nh);
    EXPECT_EQ(pyramid_plan(c.hw, c.hh, c.nw, c.nh), c.plan);
  }
}

TEST(PyramidPlan, ProposalLevelsGoDeeperWhileTheNeedleKeepsTenPixels) {
  struct Case {
    int nw, nh;
    PyramidPlan plan;
    int levels;
  };
  const Case cases[] = {
      {64, 64, {false, 0}, 0},   {32, 32, {true, 1}, 1},   {16, 16, {true, 1}, 1},   {180, 20, {true, 1}, 1},
      {36, 80, {true, 1}, 1},    {37, 37, {true, 1}, 2},   {64, 64, {true, 1}, 2},   {128, 44, {true, 1}, 2},
      {300, 33, {true, 1}, 1},   {128, 127, {true, 1}, 3}, {200, 150, {true, 2}, 3}, {128, 128, {true, 2}, 3},
      {1000, 900, {true, 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nw << "x" << c.nh);
    EXPECT_EQ(proposal_levels(c.plan, c.nw, c.nh), c.levels);
  }
}

TEST(PassedWindows, GroupsOfPassedPositionsCoverTheirFinerPositions) {
  struct Run {
    int y, first, end;  // reached positions [first, end) of row y, on a 40 x 30 grid
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    cv::Size finer;
    std::vector<cv::Rect> expected;
  };
  const Case cases[] = {
      {"none", {}, {80, 60}, {}},
      {"one position: it and its neighbours", {{3, 5, 6}}, {80, 60}, {{8, 4, 6, 6}}},
      {"a filled group is one window", {{3, 5, 8}}, {80, 60}, {{8, 4, 10, 6}}},
      {"groups apart stay apart", {{3, 5, 6}, {3, 20, 21}}, {80, 60}, {{8, 4, 6, 6}, {38, 4, 6, 6}}},
      {"a straggling group goes run by run, a run repeated below in one",
       {{4, 4, 5}, {7, 7, 8}, {10, 10, 11}, {13, 13, 14}},
       {80, 60},
       {{6, 6, 6, 6}, {12, 12, 6, 6}, {18, 18, 6, 6}, {24, 24, 6, 6}}},
      {"the last column and row reach the finer result's edge", {{29, 39, 40}}, {83, 62}, {{76, 56, 7, 6}}},
      {"clipped where the finer result is shorter", {{29, 39, 40}}, {77, 59}, {{76, 56, 1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat reached = cv::Mat::zeros(30, 40, CV_8UC1);
    for (const Run& r : c.runs) reached(cv::Range(r.y, r.y + 1), cv::Range(r.first, r.end)).setTo(255);
    std::vector<cv::Rect> windows = passed_windows(reached, c.finer);
    std::sort(windows.begin(), windows.end(),
              [](const cv::Rect& a, const cv::Rect& b) { return std::pair(a.y, a.x) < std::pair(b.y, b.x); });
    EXPECT_EQ(windows, c.expected);
  }
}

TEST(PassedWindows, FewPositionsAreGroupedAsTheWholeGridGroupsThem) {
  // Masks from one scattered position to one in four, clusters and edges
  // among them, of sizes that leave squares cut off at the right and bottom.
  std::mt19937 rng(17);
  for (const cv::Size size : {cv::Size(40, 30), cv::Size(897, 519), cv::Size(61, 7)}) {
    for (const int per : {4, 64, 600, 5000}) {
      cv::Mat reached = cv::Mat::zeros(size, CV_8UC1);
      for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
          if (int(rng() % std::uint32_t(per)) == 0) reached.at<uchar>(y, x) = 255;
        }
      }
      reached.at<uchar>(size.height - 1, size.width - 1) = 255;
      SCOPED_TRACE(::testing::Message() << size << " one in " << per);
      // Each way numbers its groups in an order of its own: both are
      // renumbered in the row order of each group's first square.
      const auto renumbered = [](const SquareGroups& groups) {
        std::vector<int> order(groups.bounds.size(), 0);
        std::vector<cv::Rect> bounds(1);
        cv::Mat labels(groups.labels.size(), CV_32S);
        for (int y = 0; y < labels.rows; ++y) {
          for (int x = 0; x < labels.cols; ++x) {
            const int label = groups.labels.at<int>(y, x);
            if (label > 0 && order[std::size_t(label)] == 0) {
              order[std::size_t(label)] = int(bounds.size());
              bounds.push_back(groups.bounds[std::size_t(label)]);
            }
            labels.at<int>(y, x) = label > 0 ? order[std::size_t(label)] : 0;
          }
        }
        return SquareGroups{labels, bounds};
      };
      // The rows that hold marks, as a search that knows them passes them on.
      std::vector<int> rows;
      for (int y = 0; y < size.height; ++y) {
        if (cv::countNonZero(reached.row(y)) > 0) rows.push_back(y);
      }
      const SquareGroups whole = renumbered(group_squares(reached, false));
      for (const bool known_rows : {false, true}) {
        const SquareGroups few = renumbered(group_squares(reached, true, known_rows ? &rows : nullptr));
        EXPECT_EQ(few.bounds, whole.bounds);
        EXPECT_GT(few.bounds.size(), 1u);
        ASSERT_EQ(few.labels.size(), whole.labels.size());
        EXPECT_EQ(cv::countNonZero(few.labels != whole.labels), 0);
      }
      EXPECT_EQ(passed_windows(reached, size * 2, &rows), passed_windows(reached, size * 2));
    }
  }
}

TEST(StagedSearch, LaterSearchesAnswerAsFreshOnesDo) {
  // A search that maps a stage whole keeps that map for the later searches
  // of the same screenshot: the needle's again, its rivals' with its place
  // left out, the inverted needle's. Each must answer as a search of its own.
  // A needle of single-pixel noise vanishes at half size, so its full-size
  // stage is mapped whole; the block noise of the desktop's size keeps its
  // half-size stage whole.
  std::mt19937 rng(23);
  const auto pixel_noise = [&](int w, int h) {
    cv::Mat m(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) m.at<uchar>(y, x) = uchar(rng() % 256);
    }
    return m;
  };
  struct Case {
    const char* name;
    cv::Mat screen;
    cv::Mat needle;
  };
  std::vector<Case> cases;
  {
    cv::Mat screen = grey_of(textured_noise(1280, 720, 5));
    const cv::Mat needle = pixel_noise(64, 24);
    // A copy with a little noise of its own, and single-pixel noise around.
    cv::Mat copy = needle.clone();
    for (int y = 0; y < copy.rows; ++y) {
      for (int x = 0; x < copy.cols; ++x)
        copy.at<uchar>(y, x) = cv::saturate_cast<uchar>(copy.at<uchar>(y, x) + int(rng() % 61) - 30);
    }
    pixel_noise(400, 200).copyTo(screen(cv::Rect(600, 300, 400, 200)));
    copy.copyTo(screen(cv::Rect(700, 400, copy.cols, copy.rows)));
    cases.push_back({"single-pixel noise", screen, needle});
  }
  cases.push_back({"block noise on a desktop", grey_of(qv_match::testing::synthetic_desktop(1.0).image),
                   grey_of(textured_noise(128, 44, 3))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StagedSearch kept(c.screen, c.needle);
    const auto answer = [&](const StagedSearch& search, const SearchBounds& bounds) {
      const auto hit = search.search(MatchStrategy::GrayscaleNcc, bounds);
      EXPECT_TRUE(hit.has_value());
      return hit ? std::tuple(hit->x, hit->y, hit->score) : std::tuple(-1, -1, 0.0f);
    };
    SearchBounds plain;
    plain.threshold = 0.85f;
    const auto first = answer(kept, plain);
    const cv::Size result(c.screen.cols - c.needle.cols + 1, c.screen.rows - c.needle.rows + 1);
    SearchBounds rivals;
    rivals.threshold = 0.3f;
    rivals.excluded = {own_zone(result, {std::get<0>(first), std::get<1>(first)}, c.needle.size())};
    SearchBounds inverted;
    inverted.threshold = 0.3f;
    inverted.inverted = true;
    for (const SearchBounds* bounds : {&rivals, &plain, &inverted, &rivals, &plain}) {
      EXPECT_EQ(answer(kept, *bounds), answer(StagedSearch(c.screen, c.needle), *bounds));
    }
    EXPECT_EQ(answer(kept, plain), first);
  }
}

TEST(PyramidMatch, OfTwoExactCopiesTheFirstInRowOrderWins) {
  struct Case {
    cv::Point first, second;  // `first` comes first in row order
    bool unbounded = true;    // also without a threshold
  };
  // A large patch, and small ones whose full-size candidates are scored one
  // by one; with and without a threshold to cut the candidates down.
  const cv::Size sizes[] = {{96, 64}, {16, 16}, {40, 20}};
  // The first copy at odd positions too: shrunk, it scores below the second,
  // which the staged search then reaches first, on a row of its own or the
  // same row. (Without a threshold a small patch is searched in one full-size
  // map, whose rounding may set two copies apart.)
  for (const Case c :
       {Case{{1200, 300}, {400, 700}}, Case{{300, 500}, {900, 500}}, Case{{1201, 299}, {400, 700}, false},
        Case{{301, 501}, {900, 501}, false}, Case{{301, 500}, {900, 500}, false}}) {
    for (const cv::Size size : sizes) {
      for (const float threshold : {-std::numeric_limits<float>::infinity(), 0.9f}) {
        if (!c.unbounded && threshold < 0) continue;
        SCOPED_TRACE(::testing::Message() << c.first << " " << c.second << " " << size << " at " << threshold);
        RgbaImage screen = textured_noise(1920, 1080, 61);
        const RgbaImage patch = textured_noise(std::uint32_t(size.width), std::uint32_t(size.height), 62);
        paste(screen, patch, std::uint32_t(c.second.x), std::uint32_t(c.second.y));
        paste(screen, patch, std::uint32_t(c.first.x), std::uint32_t(c.first.y));
        auto hit = pyramid_match(grey_of(screen), grey_of(patch), MatchStrategy::GrayscaleNcc, threshold);
        ASSERT_TRUE(hit.has_value());
        EXPECT_EQ(cv::Point(hit->x, hit->y), c.first);
        EXPECT_NEAR(hit->score, 1.0f, 1e-6f);
      }
    }
  }
}

// A copy in other tones (every pixel brighter by the same amount) scores 1.0
// as the exact copy does, but the pixel-identical copy wins wherever it lies;
// with no identical copy on the screen the one in other tones is the answer,
// and a copy with a single pixel off is only a look-alike.
TEST(PyramidMatch, AnExactCopyBeatsACopyInOtherTonesAndOnePixelOffIsALookAlike) {
  const cv::Mat screen = grey_of(textured_noise(1920, 1080, 71));
  cv::Mat needle;
  cv::min(grey_of(textured_noise(96, 64, 72)), 215, needle);
  const cv::Point earlier(300, 200);
  const cv::Point exact(1200, 600);
  cv::Mat brighter = needle + 40;
  cv::Mat one_off = needle.clone();
  one_off.at<uchar>(30, 50) += 25;
  struct Case {
    const char* name;
    const cv::Mat* earlier;  // what lies before the exact copy in row order
    bool with_exact;
    cv::Point expected;
  };
  for (const float threshold : {0.85f, 0.99f}) {
    for (const Case& c :
         {Case{"brighter copy first", &brighter, true, exact}, Case{"brighter copy alone", &brighter, false, earlier},
          Case{"one pixel off first", &one_off, true, exact}}) {
      SCOPED_TRACE(::testing::Message() << c.name << " at " << threshold);
      cv::Mat hay = screen.clone();
      c.earlier->copyTo(hay(cv::Rect(earlier, needle.size())));
      if (c.with_exact) needle.copyTo(hay(cv::Rect(exact, needle.size())));
      auto hit = pyramid_match(hay, needle, MatchStrategy::GrayscaleNcc, threshold);
      ASSERT_TRUE(hit.has_value()) << hit.error().text();
      EXPECT_EQ(cv::Point(hit->x, hit->y), c.expected);
      EXPECT_NEAR(hit->score, 1.0f, 1e-5f);
    }
  }
}

// A two-tone widget and its twin in other tones (the enabled "-" of a spin
// button beside the greyed-out one the cut was taken of): the same picture up
// to a gain and an offset, first in row order. The cut must be found at its
// own place, with its true score (1.0: a map's float rounding may give a hair
// less), by the staged search (a needle of 34 x 32) and by the full-size one
// (12 x 12), alone and in the default chain.
TEST(PyramidMatch, ATwoToneCutIsFoundAtItsOwnPlaceNotAtItsTwinInOtherTones) {
  struct Case {
    cv::Size size;
    cv::Rect line;  // the picture's second tone
  };
  for (const Case& c : {Case{{34, 32}, {10, 15, 14, 2}}, Case{{12, 12}, {2, 5, 8, 2}}}) {
    RgbaImage screen = rectangles(1280, 720, 5, 40);
    const cv::Point enabled(170, 355);
    const cv::Point disabled(enabled.x + 136, enabled.y);
    for (const auto& [at, line] : {std::pair{enabled, std::uint8_t(46)}, std::pair{disabled, std::uint8_t(170)}}) {
      fill_rect(screen, std::uint32_t(at.x), std::uint32_t(at.y), std::uint32_t(c.size.width),
                std::uint32_t(c.size.height), 250, 250, 250);
      fill_rect(screen, std::uint32_t(at.x + c.line.x), std::uint32_t(at.y + c.line.y), std::uint32_t(c.line.width),
                std::uint32_t(c.line.height), line, line, line);
    }
    const RgbaImage cut_of_disabled = cut(screen, std::uint32_t(disabled.x), std::uint32_t(disabled.y),
                                          std::uint32_t(c.size.width), std::uint32_t(c.size.height));
    const cv::Mat hay = grey_of(screen);
    const cv::Mat needle = grey_of(cut_of_disabled);
    for (const float threshold : {0.85f, 0.99f}) {
      SCOPED_TRACE(::testing::Message() << c.size << " at " << threshold);
      auto hit = pyramid_match(hay, needle, MatchStrategy::GrayscaleNcc, threshold);
      ASSERT_TRUE(hit.has_value()) << hit.error().text();
      EXPECT_EQ(cv::Point(hit->x, hit->y), disabled);
      EXPECT_EQ(hit->score, 1.0f);
    }
    auto chain = qv_match::TemplateMatcher().match_template(frame_of(screen), cut_of_disabled,
                                                            do_zave::default_strategies(), 0.85f);
    ASSERT_TRUE(chain.has_value()) << chain.error().message();
    EXPECT_EQ(cv::Point(chain->x, chain->y), disabled) << c.size;
    EXPECT_EQ(chain->score, 1.0f) << c.size;
  }
}

TEST(PyramidMatch, SmallNeedleIsFoundThroughHalfSizeAndRefined) {
  qv_log::ScopedCapture capture;
  const RgbaImage screen = textured_noise(1920, 1080, 31);
  struct Case {
    int x, y, size;
  };
  for (const Case c : {Case{517, 263, 32}, Case{3, 1040, 32}, Case{900, 500, 128}, Case{1700, 20, 160}}) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " size " << c.size);
    const cv::Mat hay = grey_of(screen);
    const cv::Mat needle = hay(cv::Rect(c.x, c.y, c.size, c.size)).clone();
    auto hit = pyramid_match(hay, needle, MatchStrategy::GrayscaleNcc);
    ASSERT_TRUE(hit.has_value()) << hit.error().text();
    EXPECT_EQ(hit->x, c.x);
    EXPECT_EQ(hit->y, c.y);
    EXPECT_EQ(hit->w, std::uint32_t(c.size));
    EXPECT_GE(hit->score, 0.999f);
  }
  EXPECT_TRUE(capture.sink().find("pyramid match failed, falling back").empty());
}

TEST(PyramidMatch, SmallHaystackIsSearchedAtFullSize) {
  // 799 columns: no pyramid, the answer must still be exact.
  const RgbaImage screen = textured_noise(799, 1080, 32);
  const cv::Mat hay = grey_of(screen);
  const cv::Mat needle = hay(cv::Rect(401, 777, 40, 33)).clone();
  auto hit = pyramid_match(hay, needle, MatchStrategy::EqualizedNcc);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->x, 401);
  EXPECT_EQ(hit->y, 777);
  EXPECT_EQ(hit->w, 40u);
  EXPECT_EQ(hit->h, 33u);
  EXPECT_EQ(hit->strategy, MatchStrategy::EqualizedNcc);
}

TEST(PyramidMatch, MismatchedImagesAreAStrategyErrorAfterTheFallBack) {
  qv_log::ScopedCapture capture;
  // A colour needle against a grey haystack: OpenCV refuses every stage.
  const cv::Mat hay(1080, 1920, CV_8UC1, cv::Scalar(0));
  const cv::Mat needle(40, 40, CV_8UC3, cv::Scalar(0, 0, 0));
  auto hit = pyramid_match(hay, needle, MatchStrategy::GrayscaleNcc, 0.8f);
  ASSERT_FALSE(hit.has_value());
  EXPECT_NE(hit.error().code, 0);
  const auto fallback = capture.sink().find("pyramid match failed, falling back", "qv_match::strategies");
  ASSERT_EQ(fallback.size(), 1u);
  ASSERT_EQ(fallback[0].fields.size(), 1u);
  EXPECT_EQ(fallback[0].fields[0].name, "error");
  EXPECT_TRUE(fallback[0].fields[0].value.ends_with(")"));
}

TEST(CorrelationMap, BandsGiveTheSameMapAsOneSearch) {
  const cv::Mat hay = grey_of(textured_noise(1920, 1080, 51));
  for (const cv::Size size : {cv::Size(64, 64), cv::Size(128, 44), cv::Size(20, 300)}) {
    SCOPED_TRACE(::testing::Message() << size);
    const cv::Mat needle = hay(cv::Rect(cv::Point(700, 400), size)).clone();
    cv::Mat expected;
    cv::matchTemplate(hay, needle, expected, cv::TM_CCOEFF_NORMED);
    auto map = correlation_map(hay, needle);
    ASSERT_TRUE(map.has_value()) << map.error().text();
    ASSERT_EQ(map->size(), expected.size());
    ASSERT_EQ(map->type(), CV_32FC1);
    EXPECT_LT(cv::norm(*map, expected, cv::NORM_INF), 1e-4);
  }
}

// `body` with the kernels kept to each vector width in turn, the widest
// first; the widest are allowed again afterwards, however it ends.
template <class Body>
void at_every_width(const Body& body) {
  struct Widest {
    ~Widest() { allow_vectors(Vectors::widest); }
  } const restore;
  for (const Vectors vectors : {Vectors::widest, Vectors::avx2, Vectors::baseline}) {
    allow_vectors(vectors);
    body(vectors);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

const char* vectors_name(Vectors vectors) {
  switch (vectors) {
    case Vectors::widest: return "the CPU's widest vectors";
    case Vectors::avx2: return "AVX2 at most";
    case Vectors::baseline: return "baseline vectors";
  }
  return "";
}

// The first map of each case and view, by which the maps of every other
// vector width are checked: the same scores, to the bit.
class SameAtEveryWidth {
 public:
  void check(const std::string& name, int view, const cv::Mat& map) {
    cv::Mat& first = first_[{name, view}];
    if (first.empty()) {
      first = map;
      return;
    }
    ASSERT_EQ(first.size(), map.size());
    EXPECT_EQ(std::memcmp(first.data, map.data, map.total() * sizeof(float)), 0) << "other scores than the widest";
  }

 private:
  std::map<std::pair<std::string, int>, cv::Mat> first_;
};

struct NamedNeedle {
  const char* name;
  cv::Mat needle;
};

// A 1280 x 720 grey screen of noise with windows without variance (`flat`)
// and a light panel of low texture (`bright`), where a correlation's
// rounding shows.
cv::Mat noise_with_panels(std::uint32_t seed, cv::Rect flat, cv::Rect bright) {
  cv::Mat hay = grey_of(textured_noise(1280, 720, seed));
  hay(flat).setTo(77);
  cv::Mat panel(bright.size(), CV_8UC1);
  cv::randu(panel, cv::Scalar(236), cv::Scalar(241));
  panel.copyTo(hay(bright));
  return hay;
}

// TM_CCOEFF_NORMED at one position in double precision, with matchTemplate's
// rules for flat windows (score 0) and flat needles (score 1).
float exact_score(const cv::Mat& hay, const cv::Mat& needle, cv::Point at) {
  const double n = double(needle.total());
  double t_sum = 0, t_sq = 0, w_sum = 0, w_sq = 0, product = 0;
  for (int y = 0; y < needle.rows; ++y) {
    for (int x = 0; x < needle.cols; ++x) {
      const double t = needle.at<uchar>(y, x);
      const double w = hay.at<uchar>(at.y + y, at.x + x);
      t_sum += t;
      t_sq += t * t;
      w_sum += w;
      w_sq += w * w;
      product += t * w;
    }
  }
  const double t_var = t_sq - t_sum * t_sum / n;
  if (t_var / n < std::numeric_limits<double>::epsilon()) return 1.0f;
  const double w_var = w_sq - w_sum * w_sum / n;
  if (w_var <= 0.5) return 0.0f;
  return float((product - t_sum * w_sum / n) / std::sqrt(t_var * w_var));
}

TEST(CorrelationMap, MapsThroughTransformsAreAtLeastAsExactAsMatchTemplate) {
  // Needles up to the 32-bit window sums' size (through FFTW), one above it
  // and a flat one; maps of one band and of several. Every vector width
  // scores the correlations alike, to the bit.
  const cv::Mat hay = noise_with_panels(57, cv::Rect(600, 100, 300, 200), cv::Rect(100, 400, 300, 200));
  const NamedNeedle cases[] = {
      {"64x64", hay(cv::Rect(300, 300, 64, 64)).clone()},
      {"128x44 across the flat edge", hay(cv::Rect(550, 80, 128, 44)).clone()},
      {"low texture 150x120", hay(cv::Rect(150, 420, 150, 120)).clone()},
      {"200x150", hay(cv::Rect(900, 500, 200, 150)).clone()},
      {"190x190, beyond the window sums", hay(cv::Rect(1000, 20, 190, 190)).clone()},
      {"flat", cv::Mat(40, 40, CV_8UC1, cv::Scalar(9))},
      // Its variance rounds to 7e-12, which matchTemplate takes for texture.
      {"flat 630x90 of grey 173, beyond the window sums", cv::Mat(90, 630, CV_8UC1, cv::Scalar(173))},
  };
  SameAtEveryWidth widths;
  at_every_width([&](Vectors vectors) {
    for (const NamedNeedle& c : cases) {
      // The whole screen, one band of it, and a view cut on both sides (not
      // continuous).
      int view = 0;
      for (const cv::Mat& image :
           {hay, hay.rowRange(380, 380 + c.needle.rows + 150), hay(cv::Rect(37, 300, 1280 - 37 - 29, 420))}) {
        SCOPED_TRACE(::testing::Message() << c.name << " in " << image.size() << ", " << vectors_name(vectors));
        cv::Mat plain;
        cv::matchTemplate(image, c.needle, plain, cv::TM_CCOEFF_NORMED);
        std::vector<float> row_max;
        auto map = correlation_map(image, c.needle, std::nullopt, &row_max);
        ASSERT_TRUE(map.has_value()) << map.error().text();
        ASSERT_EQ(map->size(), plain.size());
        widths.check(c.name, view++, *map);
        // A map through transforms gives each row's highest score too.
        if (c.needle.total() <= std::size_t(PointCorrelation::kMaxArea)) {
          ASSERT_EQ(row_max.size(), std::size_t(map->rows));
          for (int y = 0; y < map->rows; ++y) {
            double highest = 0;
            cv::minMaxLoc(map->row(y), nullptr, &highest);
            ASSERT_EQ(row_max[std::size_t(y)], float(highest)) << "row " << y;
          }
        }
        if (needle_stats(c.needle).flat) {
          // A needle of one value scores 1 everywhere.
          EXPECT_EQ(cv::countNonZero(*map != 1.0f), 0);
          continue;
        }
        float worst = 0;
        float plain_worst = 0;
        const auto compare = [&](int x, int y) {
          const float exact = exact_score(image, c.needle, {x, y});
          worst = std::max(worst, std::fabs(map->at<float>(y, x) - exact));
          plain_worst = std::max(plain_worst, std::fabs(plain.at<float>(y, x) - exact));
        };
        for (int y = 0; y < map->rows; y += 17) {
          for (int x = 0; x < map->cols; x += 17) compare(x, y);
          compare(map->cols - 1, y);  // where a transform's width ends
        }
        for (int x = 0; x < map->cols; x += 13) compare(x, map->rows - 1);
        EXPECT_LE(worst, std::max(plain_worst, 1e-5f)) << "matchTemplate's worst " << plain_worst;
      }
    }
  });
}

TEST(CorrelationMap, SmallNeedlesKeepMatchTemplatesRules) {
  // Small needles are correlated directly, in bands or not, with the CPU's
  // widest vectors and with the baseline's.
  const cv::Mat hay = noise_with_panels(53, cv::Rect(600, 100, 200, 120), cv::Rect(100, 500, 120, 80));
  // Widths odd and even, results rows that do and do not fill the kernel's
  // blocks of columns (the 400-wide view leaves 387 to 395).
  const NamedNeedle cases[] = {
      {"6x6", hay(cv::Rect(300, 300, 6, 6)).clone()},
      {"11x11", hay(cv::Rect(41, 17, 11, 11)).clone()},
      {"9x13", hay(cv::Rect(1000, 600, 9, 13)).clone()},
      {"low texture", hay(cv::Rect(130, 520, 10, 10)).clone()},
      {"flat", cv::Mat(8, 8, CV_8UC1, cv::Scalar(9))},
      {"14x14", hay(cv::Rect(500, 200, 14, 14)).clone()},
      {"15x9", hay(cv::Rect(90, 400, 15, 9)).clone()},
      {"30x9", hay(cv::Rect(700, 650, 30, 9)).clone()},
      {"low texture 14x14", hay(cv::Rect(150, 530, 14, 14)).clone()},
  };
  // Exact scores rather than matchTemplate's: its transforms lose up to 0.01
  // on the low-texture panel. Every vector width gives the same scores, to
  // the bit (the views leave odd and even numbers of result rows).
  SameAtEveryWidth widths;
  at_every_width([&](Vectors vectors) {
    for (const NamedNeedle& c : cases) {
      int view = 0;
      for (const cv::Mat& image : {hay, hay(cv::Rect(0, 0, 400, 150))}) {
        SCOPED_TRACE(::testing::Message() << c.name << " in " << image.size() << ", " << vectors_name(vectors));
        auto map = correlation_map(image, c.needle);
        ASSERT_TRUE(map.has_value()) << map.error().text();
        ASSERT_EQ(map->size(), cv::Size(image.cols - c.needle.cols + 1, image.rows - c.needle.rows + 1));
        widths.check(c.name, view++, *map);
        float worst = 0;
        for (int y = 0; y < map->rows; y += 3) {
          for (int x = 0; x < map->cols; x += 3) {
            worst = std::max(worst, std::fabs(map->at<float>(y, x) - exact_score(image, c.needle, {x, y})));
          }
        }
        // The last column too, where a row's last block of the kernel ends.
        for (int y = 0; y < map->rows; y += 7) {
          const int x = map->cols - 1;
          worst = std::max(worst, std::fabs(map->at<float>(y, x) - exact_score(image, c.needle, {x, y})));
        }
        EXPECT_LT(worst, 1e-5f);
      }
    }
  });

  // A needle as large as the kernel's 32-bit sums allow, on white with a
  // little texture: the largest sums there are, which must not overflow.
  cv::Mat white(200, 210, CV_8UC1, cv::Scalar(255));
  for (int i = 0; i < 200; i += 9) white.row(i).setTo(250);
  const cv::Mat big = white(cv::Rect(7, 5, 181, 181)).clone();
  auto map = correlation_map(white, big);
  ASSERT_TRUE(map.has_value()) << map.error().text();
  for (const cv::Point at : {cv::Point(0, 0), cv::Point(7, 5), cv::Point(29, 19)}) {
    EXPECT_NEAR(map->at<float>(at), exact_score(white, big, at), 1e-5f) << at;
  }
  EXPECT_NEAR(map->at<float>(5, 7), 1.0f, 1e-6f);
}

TEST(CorrelationMap, AFloorOnlyPassesOverPositionsBelowIt) {
  // A screen of look-alikes: copies of a textured patch changed a little and
  // a lot, a brighter copy, an inverted one, a flat stretch and a light panel.
  cv::Mat hay = grey_of(textured_noise(320, 200, 55));
  const cv::Mat patch = hay(cv::Rect(20, 20, 32, 32)).clone();
  const auto paste = [&](const cv::Mat& m, cv::Point at) { m.copyTo(hay(cv::Rect(at, m.size()))); };
  cv::Mat one_pixel = patch.clone();
  one_pixel.at<uchar>(16, 16) = uchar(one_pixel.at<uchar>(16, 16) + 90);
  paste(one_pixel, {100, 20});
  cv::Mat lower_changed = patch.clone();
  cv::randu(lower_changed.rowRange(20, 32), cv::Scalar(0), cv::Scalar(256));
  paste(lower_changed, {160, 20});
  cv::Mat brighter;
  patch.convertTo(brighter, CV_8U, 0.8, 40);
  paste(brighter, {220, 20});
  paste(255 - patch, {20, 100});
  hay(cv::Rect(100, 100, 60, 60)).setTo(77);
  cv::Mat panel(40, 100, CV_8UC1);
  cv::randu(panel, cv::Scalar(236), cv::Scalar(241));
  paste(panel, {180, 120});
  const float one_pixel_score = exact_score(hay, patch, {100, 20});
  struct Case {
    const char* name;
    cv::Mat needle;
    float floor;
  };
  const Case cases[] = {
      {"patch, floor 0.9", patch, 0.9f},
      {"patch, floor at the one-pixel copy's score", patch, one_pixel_score},
      {"patch, floor 0.3", patch, 0.3f},
      {"odd 17x9, floor 0.8", hay(cv::Rect(30, 30, 17, 9)).clone(), 0.8f},
      {"low texture, floor 0.95", hay(cv::Rect(190, 125, 24, 24)).clone(), 0.95f},
  };
  // Windows around the copies, as the staged search maps them (the direct
  // kernel takes windows of this size).
  const cv::Rect windows[] = {{4, 4, 64, 64},  {84, 4, 64, 64},  {144, 4, 64, 64},   {204, 4, 64, 64},
                              {4, 84, 64, 64}, {90, 90, 80, 80}, {170, 110, 120, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int passed_over = 0;
    float worst = 0;
    for (const cv::Rect& window : windows) {
      const cv::Mat image = hay(window);
      auto map = correlation_map(image, c.needle, c.floor);
      ASSERT_TRUE(map.has_value()) << map.error().text();
      for (int y = 0; y < map->rows; ++y) {
        for (int x = 0; x < map->cols; ++x) {
          const float exact = exact_score(image, c.needle, {x, y});
          const float got = map->at<float>(y, x);
          if (got == -1.0f && exact != -1.0f) {
            ++passed_over;
            ASSERT_LT(exact, c.floor) << "at " << window.tl() + cv::Point(x, y);
          } else {
            worst = std::max(worst, std::fabs(got - exact));
          }
        }
      }
    }
    EXPECT_LT(worst, 1e-5f);
    EXPECT_GT(passed_over, 0);
  }
}

TEST(PointCorrelation, ScoresAreExactWithMatchTemplatesRules) {
  cv::Mat hay = grey_of(textured_noise(640, 480, 54));
  hay(cv::Rect(300, 0, 200, 120)).setTo(77);  // windows without variance
  cv::Mat panel(100, 160, CV_8UC1);
  cv::randu(panel, cv::Scalar(236), cv::Scalar(241));
  panel(cv::Rect(20, 50, 140, 1)).setTo(150);
  panel.copyTo(hay(cv::Rect(20, 360, 160, 100)));
  struct Case {
    const char* name;
    cv::Rect needle;  // cut from the haystack
    cv::Rect positions;
  };
  // Widths that are and are not multiples of eight; positions that take in
  // the flat stretch and its edge.
  const Case cases[] = {
      {"16x16", {100, 200, 16, 16}, {80, 180, 40, 40}},
      {"20x13", {37, 61, 20, 13}, {0, 40, 60, 50}},
      {"20x13 up to the right edge", {37, 61, 20, 13}, {600, 40, 21, 10}},
      {"88x20", {400, 300, 88, 20}, {260, 80, 60, 60}},
      {"31x31", {31, 31, 31, 31}, {280, 100, 40, 40}},
      {"edge on a light panel", {60, 395, 32, 32}, {40, 380, 40, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat needle = hay(c.needle).clone();
    auto points = PointCorrelation::make(needle);
    ASSERT_TRUE(points.has_value()) << points.error().text();
    float worst = 0;
    for (int y = c.positions.y; y < c.positions.br().y; ++y) {
      for (int x = c.positions.x; x < c.positions.br().x; ++x) {
        worst = std::max(worst, std::fabs(points->score(hay, {x, y}) - exact_score(hay, needle, {x, y})));
      }
    }
    EXPECT_LT(worst, 1e-5f);
    // The sums are exact: the copy scores 1 up to the last bit.
    EXPECT_NEAR(points->score(hay, c.needle.tl()), 1.0f, 1e-6f);
  }

  // A flat needle scores 1 everywhere, as in matchTemplate.
  auto flat = PointCorrelation::make(cv::Mat(12, 40, CV_8UC1, cv::Scalar(9)));
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->score(hay, {5, 5}), 1.0f);
  // Colour needles and needles beyond the integer sums' range are errors.
  EXPECT_FALSE(PointCorrelation::make(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(1))).has_value());
  EXPECT_FALSE(PointCorrelation::make(cv::Mat(200, 200, CV_8UC1, cv::Scalar(1))).has_value());
  EXPECT_TRUE(PointCorrelation::make(cv::Mat(128, 256, CV_8UC1, cv::Scalar(1))).has_value());
}

TEST(CorrelationMap, WindowCorrelationGivesTheMapOfMatchTemplate) {
  cv::Mat hay = grey_of(textured_noise(640, 480, 52));
  hay(cv::Rect(300, 0, 200, 120)).setTo(77);  // a flat stretch: windows without variance
  const cv::Mat needle = hay(cv::Rect(100, 200, 64, 40)).clone();
  auto correlation = WindowCorrelation::make(needle, cv::Size(96, 72));
  ASSERT_TRUE(correlation.has_value()) << correlation.error().text();
  struct Case {
    const char* name;
    cv::Rect window;
  };
  const Case cases[] = {
      {"full window around the spot", {84, 184, 96, 72}},
      {"clipped window", {0, 0, 70, 41}},
      {"needle-sized window", {100, 200, 64, 40}},
      {"flat window", {320, 10, 96, 72}},
      {"half flat", {260, 60, 96, 72}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat expected;
    cv::matchTemplate(hay(c.window), needle, expected, cv::TM_CCOEFF_NORMED);
    auto map = correlation->map(hay(c.window));
    ASSERT_TRUE(map.has_value()) << map.error().text();
    ASSERT_EQ(map->size(), expected.size());
    EXPECT_LT(cv::norm(*map, expected, cv::NORM_INF), 1e-4);
  }
  // A bright, low-texture window (a button's edge on a light panel): the
  // score of the exact copy stays 1 within float rounding.
  cv::Mat panel(120, 160, CV_8UC1, cv::Scalar(238));
  cv::randu(panel, cv::Scalar(236), cv::Scalar(241));
  panel(cv::Rect(40, 50, 120, 1)).setTo(150);
  panel(cv::Rect(40, 51, 120, 30)).setTo(248);
  const cv::Mat edge = panel(cv::Rect(70, 46, 32, 32)).clone();
  auto edge_correlation = WindowCorrelation::make(edge, cv::Size(64, 64));
  ASSERT_TRUE(edge_correlation.has_value());
  auto edge_map = edge_correlation->map(panel(cv::Rect(60, 36, 64, 64)));
  ASSERT_TRUE(edge_map.has_value());
  EXPECT_NEAR(edge_map->at<float>(10, 10), 1.0f, 2e-5f);

  // A window larger than announced, or of another type, is an error, not a crash.
  EXPECT_FALSE(correlation->map(hay(cv::Rect(0, 0, 200, 72))).has_value());
  EXPECT_FALSE(correlation->map(cv::Mat(72, 96, CV_8UC3, cv::Scalar::all(0))).has_value());

  // A flat needle scores 1 everywhere, as in matchTemplate.
  const cv::Mat flat(40, 40, CV_8UC1, cv::Scalar(9));
  auto flat_correlation = WindowCorrelation::make(flat, cv::Size(72, 72));
  ASSERT_TRUE(flat_correlation.has_value());
  auto map = flat_correlation->map(hay(cv::Rect(10, 10, 72, 72)));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(cv::countNonZero(*map != 1.0f), 0);
}

TEST(BestOfResult, NonFiniteValuesNeverWin) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> values;  // 2 rows x 3 columns
    cv::Point location;
    float score;
  };
  const Case cases[] = {
      {"plain", {0.1f, 0.7f, 0.3f, 0.2f, 0.5f, 0.6f}, {1, 0}, 0.7f},
      {"nan and inf", {nan, inf, 0.25f, -inf, nan, 0.1f}, {2, 0}, 0.25f},
      {"all nan", {nan, nan, nan, nan, nan, nan}, {0, 0}, -1.0f},
      {"above one", {0.2f, 1.0000004f, 0.3f, 0.2f, 0.5f, 0.6f}, {1, 0}, 1.0f},
      {"below minus one", {-1.5f, -1.5f, -1.5f, -1.5f, -1.5f, -1.5f}, {0, 0}, -1.0f},
      {"first maximum in row order", {0.4f, 0.9f, 0.2f, 0.9f, 0.9f, 0.1f}, {1, 0}, 0.9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat map = cv::Mat(c.values, true).reshape(1, 2);
    auto best = best_of_result(map);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->location, c.location);
    EXPECT_EQ(best->score, c.score);
    EXPECT_TRUE(std::isfinite(best->score));
  }
}

TEST(BestOfResult, TheBestOfAMapIsThePlainRowOrderScans) {
  // Maps of up to 11 columns (the vector lanes and the tail) of NaN, signed
  // zeros, infinities and ties: the same place and the same bits as a plain
  // scan where only a strictly higher value moves the best on.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {nan, 0.0f, -0.0f, inf, -inf, 0.5f, 0.25f, -1.0f};
  std::mt19937 rng(61);
  for (int round = 0; round < 3000; ++round) {
    cv::Mat map(1 + int(rng() % 4), 1 + int(rng() % 11), CV_32FC1);
    for (int y = 0; y < map.rows; ++y) {
      for (int x = 0; x < map.cols; ++x) map.at<float>(y, x) = values[rng() % std::size(values)];
    }
    float top = -inf;
    cv::Point at(0, 0);
    for (int y = 0; y < map.rows; ++y) {
      for (int x = 0; x < map.cols; ++x) {
        if (map.at<float>(y, x) > top) {
          top = map.at<float>(y, x);
          at = {x, y};
        }
      }
    }
    const auto best = arg_max(map, {3, 4});
    ASSERT_TRUE(best.has_value());
    ASSERT_EQ(best->location, at + cv::Point(3, 4)) << map;
    ASSERT_EQ(std::signbit(best->score), std::signbit(top)) << map;
    ASSERT_EQ(best->score, top) << map;
  }
}

TEST(BestOfResult, NonContinuousMapWithInfinityScoresZero) {
  cv::Mat big(4, 4, CV_32FC1, cv::Scalar(0.1f));
  big.at<float>(1, 1) = std::numeric_limits<float>::infinity();
  cv::Mat view = big(cv::Rect(0, 0, 2, 2));
  ASSERT_FALSE(view.isContinuous());
  auto best = best_of_result(view);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->score, 0.0f);
}

TEST(Conversion, RgbaBecomesOwnedBgrWithAlphaDropped) {
  RgbaImage img(2, 2, {1, 2, 3, 0, 10, 20, 30, 255, 40, 50, 60, 7, 70, 80, 90, 128});
  auto bgr = rgba_to_bgr_mat(img);
  ASSERT_TRUE(bgr.has_value());
  EXPECT_EQ(bgr->type(), CV_8UC3);
  EXPECT_EQ(bgr->cols, 2);
  EXPECT_EQ(bgr->rows, 2);
  img.data.assign(img.data.size(), 0);  // the matrix must not alias the image
  EXPECT_EQ(bgr->at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));
  EXPECT_EQ(bgr->at<cv::Vec3b>(0, 1), cv::Vec3b(30, 20, 10));
  EXPECT_EQ(bgr->at<cv::Vec3b>(1, 0), cv::Vec3b(60, 50, 40));
  EXPECT_EQ(bgr->at<cv::Vec3b>(1, 1), cv::Vec3b(90, 80, 70));
}

TEST(Conversion, GreyIsTheGreyOfTheBgrConversion) {
  const RgbaImage img = textured_noise(333, 77, 71);
  cv::Mat expected;
  cv::cvtColor(rgba_to_bgr_mat(img).value(), expected, cv::COLOR_BGR2GRAY, 0);
  auto grey = rgba_to_grey_mat(img);
  ASSERT_TRUE(grey.has_value());
  ASSERT_EQ(grey->type(), CV_8UC1);
  EXPECT_EQ(cv::norm(*grey, expected, cv::NORM_INF), 0.0);

  RgbaImage broken = img;
  broken.data.pop_back();
  EXPECT_EQ(rgba_to_grey_mat(broken).error().text(), rgba_to_bgr_mat(broken).error().text());

  // Every colour once, under alphas of every value: the same grey as
  // OpenCV's, whose weights and rounding the conversion's vectors take too.
  RgbaImage colours(4096, 4096);
  for (std::uint32_t c = 0; c < (1u << 24); ++c) {
    std::uint8_t* p = colours.data.data() + 4 * std::size_t(c);
    p[0] = std::uint8_t(c);
    p[1] = std::uint8_t(c >> 8);
    p[2] = std::uint8_t(c >> 16);
    p[3] = std::uint8_t(c * 7);
  }
  const cv::Mat view(4096, 4096, CV_8UC4, colours.data.data());
  cv::Mat opencv;
  cv::cvtColor(view, opencv, cv::COLOR_RGBA2GRAY);
  auto every = rgba_to_grey_mat(colours);
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(cv::countNonZero(*every != opencv), 0);
}

TEST(EdgeBased, FindsRenderedRectanglesByTheirOutlines) {
  RgbaImage screen = rectangles(1280, 720, 41, 300);
  // A busy patch, so that no other spot has nearly the same outlines.
  paste(screen, rectangles(80, 60, 8, 12), 600, 300);
  // Inverted colours: the grey values change, the outlines stay where they were.
  RgbaImage needle = cut(screen, 600, 300, 80, 60);
  for (std::size_t i = 0; i < needle.data.size(); ++i) {
    if (i % 4 != 3) needle.data[i] = std::uint8_t(255 - needle.data[i]);
  }
  const cv::Mat hay_bgr = rgba_to_bgr_mat(screen).value();
  const cv::Mat needle_bgr = rgba_to_bgr_mat(needle).value();
  auto edges = edge_prepare(hay_bgr);
  ASSERT_TRUE(edges.has_value());
  EXPECT_EQ(edges->type(), CV_8UC1);
  EXPECT_GT(cv::countNonZero(*edges), 0);
  auto hit = run_strategy(MatchStrategy::EdgeBased, hay_bgr, needle_bgr);
  ASSERT_TRUE(hit.has_value()) << hit.error().text();
  EXPECT_EQ(hit->x, 600);
  EXPECT_EQ(hit->y, 300);
  EXPECT_EQ(hit->strategy, MatchStrategy::EdgeBased);
}

// --- strategy selection, with scripted strategy outcomes -------------------

MatchHit scored(MatchStrategy s, float score) {
  MatchHit h;
  h.x = 10 + int(s);
  h.score = score;
  h.strategy = s;
  return h;
}

struct Script {
  std::map<MatchStrategy, StrategyResult> outcomes;
  std::vector<MatchStrategy> calls;
  StrategyRunner runner() {
    return [this](MatchStrategy s) {
      calls.push_back(s);
      return outcomes.at(s);
    };
  }
};

constexpr auto G = MatchStrategy::GrayscaleNcc;
constexpr auto E = MatchStrategy::EqualizedNcc;
constexpr auto B = MatchStrategy::EdgeBased;

TEST(SelectHit, FirstStrategyReachingTheThresholdWins) {
  Script script{{{E, scored(E, 0.80f)}, {G, scored(G, 0.90f)}, {B, scored(B, 0.99f)}}, {}};
  const MatchStrategy order[] = {E, G, B};
  auto hit = select_hit(order, 0.85f, script.runner());
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->strategy, G);
  EXPECT_EQ(hit->x, 10 + int(G));
  EXPECT_EQ(script.calls, (std::vector<MatchStrategy>{E, G}));  // B never runs
}

TEST(SelectHit, ScoreEqualToTheThresholdIsEnough) {
  Script script{{{G, scored(G, 0.85f)}}, {}};
  const MatchStrategy order[] = {G};
  EXPECT_TRUE(select_hit(order, 0.85f, script.runner()).has_value());
}

TEST(SelectHit, OutcomesWithoutAHit) {
  const StrategyError boom{"boom", -2};
  struct Case {
    const char* name;
    std::vector<std::pair<MatchStrategy, StrategyResult>> steps;
    CoreError expected;
  };
  const Case cases[] = {
      {"best of two below", {{E, scored(E, 0.80f)}, {G, scored(G, 0.70f)}}, CoreError::below_threshold(0.80f, 0.85f)},
      {"later better", {{E, scored(E, 0.30f)}, {G, scored(G, 0.70f)}}, CoreError::below_threshold(0.70f, 0.85f)},
      {"failure then score",
       {{E, std::unexpected(boom)}, {G, scored(G, -0.2f)}},
       CoreError::below_threshold(-0.2f, 0.85f)},
      {"all failed",
       {{E, std::unexpected(boom)}, {G, std::unexpected(boom)}},
       CoreError::match("all strategies failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    std::vector<MatchStrategy> order;
    for (const auto& [s, r] : c.steps) {
      script.outcomes.emplace(s, r);
      order.push_back(s);
    }
    auto r = select_hit(order, 0.85f, script.runner());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(script.calls, order);
  }
}

TEST(SelectHit, FailuresAreLoggedWithMessageAndCode) {
  qv_log::ScopedCapture capture;
  Script script{{{E, std::unexpected(StrategyError{"kaputt", -215})}}, {}};
  const MatchStrategy order[] = {E};
  (void)select_hit(order, 0.5f, script.runner());
  const auto failed = capture.sink().find("strategie fehlgeschlagen", "qv_match");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields[0].value, "EqualizedNcc");
  EXPECT_EQ(failed[0].fields[1].value, "kaputt (-215)");
  EXPECT_TRUE(capture.sink().find("ergebnis").empty());
}

}  // namespace
