// The grey picture's say on a fallback strategy's hit: whether it shows the
// needle at its spot and tells that spot from every other place.

#include "confirmation.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "correlation.hpp"
#include "guard.hpp"
#include "staged_search.hpp"

namespace qv_match::strategies {

using detail::guarded;

namespace {
// Measured on light-theme cuts of gtk3-widget-factory and gtk3-demo in their
// dark theme: an inverted hit on a neighbouring widget (the enabled twin of a
// disabled check button, the next toggle button) falls short of -1 at most
// 1.6 times less than the best place away from it; at a widget's own place the
// next best place falls short 2.5 times more and beyond, or the two are
// level with the inverted picture and cannot be told apart.
constexpr float kLead = 2.5f;
// A hit counts as the inverted copy's place where its own score is this
// close to the best of its zone.
constexpr float kInvertedNear = 0.02f;
// Two places this close are about as good a copy, whatever the ratio of what
// they fall short of a perfect one (two inverted copies of one word, -1.0 and
// -0.99995).
constexpr float kAboutAsGood = 0.02f;
// A same-tone hit's grey shortfall must be a tone curve's doing: re-toned,
// the needle explains its spot at least this well, both seen at the detail
// a screen scaled a little keeps (blurred by kRetoneBlur pixels: resampling
// moves single pixels, a missing part stays missing). Measured: cuts of the
// GNOME screenshots under gamma 0.6 and 1.8, contrast 0.6 and +40
// brightness, each blurred by 0.5 px on top, re-tone to 0.976 and more
// unblurred; a Tk entry on its form scaled to 0.98 (grey 0.839) 0.867
// unblurred, 0.965 blurred; the label that holds an absent combo's word (its
// arrow and frame missing, grey 0.829) 0.866 and 0.878.
constexpr float kRetoned = 0.95f;
constexpr double kRetoneBlur = 1.2;
// Measured on the fixtures' finds at their own places: the light themes'
// changed places (hovered, focused, moved) keep 0.8 to 1.2 of the cut's
// contrast, the dark themes' 0.4 to 1.35; the disabled twins found instead
// 0.15 to 0.56 of it, a cut of a disabled widget found on its enabled twin
// 1.84.
constexpr float kThemeContrast = 1.45f;
}  // namespace

StepResult<float> grey_score_at(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at) {
  return guarded([&]() -> StepResult<float> {
    cv::Mat map;
    cv::matchTemplate(haystack(cv::Rect(at, needle.size())), needle, map, cv::TM_CCOEFF_NORMED);
    const float score = map.at<float>(0, 0);
    return std::isfinite(score) ? std::clamp(score, -1.0f, 1.0f) : 0.0f;
  });
}

float rival_limit(float own) { return std::min(1.0f - kLead * (1.0f - own), own - kAboutAsGood); }

float score_to_stand_out(float other) { return std::max(1.0f - (1.0f - other) / kLead, other + kAboutAsGood); }

bool leads(float own, float best_rival) { return best_rival <= rival_limit(own); }

bool at_zone_best(float own, float zone_best) { return own >= zone_best - kInvertedNear; }

bool grey_confirms(float grey_score, float /*threshold*/) {
  // Measured on cuts of real desktop screenshots: changed copies (brighter,
  // lower contrast, gamma, slightly blurred) keep 0.8 and more in grey, while
  // the fallbacks' hits on unrelated spots sit below it; inverted copies
  // score -0.65 to -1. The threshold plays no part: a low one lets through
  // more of the fallbacks' hits, not weaker pictures.
  return grey_score >= kSamePicture || grey_score <= kInverted;
}

bool inverted_copy(float grey_score) { return grey_score <= kInverted; }

namespace {

// The best score of `map` outside the zone around `at`; none where the zone
// covers the whole map.
std::optional<float> best_elsewhere(const cv::Mat& map, cv::Point at, cv::Size needle) {
  const cv::Rect zone = own_zone(map.size(), at, needle);
  std::optional<float> best;
  for (int y = 0; y < map.rows; ++y) {
    const float* row = map.ptr<float>(y);
    for (int x = 0; x < map.cols; ++x) {
      if (zone.contains({x, y}) || !std::isfinite(row[x])) continue;
      if (!best || row[x] > *best) best = row[x];
    }
  }
  return best;
}

}  // namespace

bool stands_out(const cv::Mat& grey_map, cv::Point at, cv::Size needle) {
  if (grey_map.type() != CV_32FC1 || !cv::Rect(cv::Point(0, 0), grey_map.size()).contains(at)) return false;
  const float own = grey_map.at<float>(at);
  if (!std::isfinite(own) || !(own >= kSamePicture)) return false;
  const auto rival = best_elsewhere(grey_map, at, needle);
  return rival && leads(own, *rival);
}

bool inverted_stands_out(const cv::Mat& grey_map, cv::Point at, cv::Size needle) {
  if (grey_map.type() != CV_32FC1 || !cv::Rect(cv::Point(0, 0), grey_map.size()).contains(at)) return false;
  // The hit's own score, not the best of its zone: a hit a few pixels off a
  // good inverted copy is not at the copy's place.
  const float own = grey_map.at<float>(at);
  if (!std::isfinite(own) || !inverted_copy(own)) return false;
  const cv::Mat flipped = -grey_map;
  double zone_best = 0;
  cv::minMaxLoc(flipped(own_zone(grey_map.size(), at, needle)), nullptr, &zone_best);
  if (!at_zone_best(-own, float(zone_best))) return false;
  const auto rival = best_elsewhere(flipped, at, needle);
  return rival && leads(-own, *rival);
}

float retoned_score(const cv::Mat& needle, const cv::Mat& spot) {
  if (needle.type() != CV_8UC1 || spot.type() != CV_8UC1 || needle.size() != spot.size()) return 0.0f;
  // Per needle tone, its pixels and the sum of the spot's pixels under them.
  std::array<double, 256> count{};
  std::array<double, 256> sum{};
  double total = 0;
  double squares = 0;
  for (int y = 0; y < needle.rows; ++y) {
    const uchar* n = needle.ptr<uchar>(y);
    const uchar* h = spot.ptr<uchar>(y);
    for (int x = 0; x < needle.cols; ++x) {
      count[n[x]] += 1;
      sum[n[x]] += h[x];
      total += h[x];
      squares += double(h[x]) * h[x];
    }
  }
  // The rising map that fits best in least squares: adjacent tones whose
  // means fall are pooled until the means rise (pool adjacent violators).
  struct Pool {
    double count;
    double sum;
  };
  std::vector<Pool> pools;
  for (int tone = 0; tone < 256; ++tone) {
    if (count[std::size_t(tone)] == 0) continue;
    Pool pool{count[std::size_t(tone)], sum[std::size_t(tone)]};
    while (!pools.empty() && pools.back().sum * pool.count >= pool.sum * pools.back().count) {
      pool.count += pools.back().count;
      pool.sum += pools.back().sum;
      pools.pop_back();
    }
    pools.push_back(pool);
  }
  // Each pool's pixels take its mean: what the map explains is the spread of
  // those means, the rest of the spot's variance is left unexplained.
  const double pixels = double(needle.total());
  const double variance = squares - total * total / pixels;
  if (!(variance > 0)) return 0.0f;
  double explained = 0;
  for (const Pool& pool : pools) explained += pool.sum * pool.sum / pool.count;
  explained -= total * total / pixels;
  return float(std::sqrt(std::clamp(explained / variance, 0.0, 1.0)));
}

bool retone_explains(const cv::Mat& needle, const cv::Mat& spot) {
  cv::Mat needle_seen;
  cv::Mat spot_seen;
  cv::GaussianBlur(needle, needle_seen, cv::Size(0, 0), kRetoneBlur);
  cv::GaussianBlur(spot, spot_seen, cv::Size(0, 0), kRetoneBlur);
  return retoned_score(needle_seen, spot_seen) >= kRetoned;
}

float contrast_ratio(const cv::Mat& needle, const cv::Mat& spot) {
  cv::Scalar needle_mean;
  cv::Scalar needle_deviation;
  cv::Scalar spot_mean;
  cv::Scalar spot_deviation;
  cv::meanStdDev(needle, needle_mean, needle_deviation);
  cv::meanStdDev(spot, spot_mean, spot_deviation);
  if (!(needle_deviation[0] > 0)) return std::numeric_limits<float>::infinity();
  return float(spot_deviation[0] / needle_deviation[0]);
}

bool contrast_of_a_theme(float ratio) { return ratio >= 1.0f / kThemeContrast && ratio <= kThemeContrast; }

bool without_texture(const cv::Mat& needle_grey) { return needle_stats(needle_grey).flat; }

}  // namespace qv_match::strategies
