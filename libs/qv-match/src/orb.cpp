// Feature-point strategy: pairs ORB descriptors of needle and haystack and
// boxes the matched haystack points. Detector and matcher are built per call
// so that nothing is shared between threads.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "guard.hpp"
#include "qv_match/strategies.hpp"

namespace qv_match::strategies {

using detail::guarded;
using do_zave::MatchStrategy;
using qv_runtime::MatchHit;

namespace {

constexpr std::size_t kMinGoodMatches = 8;
constexpr float kLoweRatio = 0.75f;

// Nearest integer, halves away from zero, saturated to i32 (NaN gives 0).
std::int32_t round_saturating(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (r < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::uint32_t span_at_least_one(std::int32_t low, std::int32_t high) {
  const std::int64_t span = std::int64_t(high) - std::int64_t(low);
  return static_cast<std::uint32_t>(std::max<std::int64_t>(span, 1));
}

}  // namespace

std::vector<cv::DMatch> lowe_filter(const std::vector<std::vector<cv::DMatch>>& knn) {
  std::vector<cv::DMatch> good;
  for (const auto& neighbours : knn) {
    if (neighbours.size() < 2) continue;
    if (neighbours[0].distance < kLoweRatio * neighbours[1].distance) good.push_back(neighbours[0]);
  }
  return good;
}

StrategyResult orb_hit_from_matches(const std::vector<cv::DMatch>& good,
                                    const std::vector<cv::KeyPoint>& haystack_keypoints,
                                    std::size_t needle_keypoint_count) {
  if (good.size() < kMinGoodMatches) {
    return std::unexpected(StrategyError{
        fmt::format("ORB: nur {} gute Matches nach Lowe-Filter (Mindestens {} nötig). Template evtl. zu klein "
                    "oder unverwandt zum Bild.",
                    good.size(), kMinGoodMatches),
        cv::Error::StsError});
  }
  std::int32_t min_x = std::numeric_limits<std::int32_t>::max();
  std::int32_t min_y = std::numeric_limits<std::int32_t>::max();
  std::int32_t max_x = std::numeric_limits<std::int32_t>::min();
  std::int32_t max_y = std::numeric_limits<std::int32_t>::min();
  for (const cv::DMatch& m : good) {
    if (m.trainIdx < 0 || std::size_t(m.trainIdx) >= haystack_keypoints.size()) {
      return std::unexpected(StrategyError{fmt::format("ORB: train index {} out of range", m.trainIdx),
                                           cv::Error::StsOutOfRange});
    }
    const cv::Point2f& pt = haystack_keypoints[std::size_t(m.trainIdx)].pt;
    const std::int32_t x = round_saturating(pt.x);
    const std::int32_t y = round_saturating(pt.y);
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, x);
    max_y = std::max(max_y, y);
  }
  MatchHit hit;
  hit.x = min_x;
  hit.y = min_y;
  hit.w = span_at_least_one(min_x, max_x);
  hit.h = span_at_least_one(min_y, max_y);
  hit.matched_index = 0;
  hit.score = needle_keypoint_count == 0 ? 0.0f
                                         : static_cast<float>(good.size()) / static_cast<float>(needle_keypoint_count);
  hit.strategy = MatchStrategy::OrbFeatures;
  return hit;
}

StrategyResult orb_strategy(const cv::Mat& haystack_bgr, const cv::Mat& needle_bgr) {
  auto greys = guarded([&]() -> StepResult<std::pair<cv::Mat, cv::Mat>> {
    cv::Mat hay_grey;
    cv::Mat needle_grey;
    cv::cvtColor(haystack_bgr, hay_grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(needle_bgr, needle_grey, cv::COLOR_BGR2GRAY);
    return std::pair{hay_grey, needle_grey};
  });
  if (!greys) return std::unexpected(greys.error());
  return orb_strategy_grey(greys->first, greys->second);
}

StrategyResult orb_strategy_grey(const cv::Mat& hay_grey, const cv::Mat& needle_grey) {
  return guarded([&]() -> StrategyResult {
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::vector<cv::KeyPoint> hay_keypoints;
    std::vector<cv::KeyPoint> needle_keypoints;
    cv::Mat hay_descriptors;
    cv::Mat needle_descriptors;
    orb->detectAndCompute(hay_grey, cv::noArray(), hay_keypoints, hay_descriptors);
    orb->detectAndCompute(needle_grey, cv::noArray(), needle_keypoints, needle_descriptors);

    if (hay_keypoints.empty() || needle_keypoints.empty()) {
      return std::unexpected(StrategyError{
          fmt::format("ORB: keine Keypoints (haystack={}, needle={}). Bild zu texturarm oder zu klein für "
                      "ORB-Patch-Größe (31×31).",
                      hay_keypoints.size(), needle_keypoints.size()),
          cv::Error::StsError});
    }
    if (hay_descriptors.rows == 0 || needle_descriptors.rows == 0) {
      return std::unexpected(StrategyError{"ORB: leere Descriptor-Matrix nach detect_and_compute",
                                           cv::Error::StsError});
    }

    cv::BFMatcher matcher(cv::NORM_HAMMING, false);
    std::vector<std::vector<cv::DMatch>> knn;
    matcher.knnMatch(needle_descriptors, hay_descriptors, knn, 2);
    return orb_hit_from_matches(lowe_filter(knn), hay_keypoints, needle_keypoints.size());
  });
}

}  // namespace qv_match::strategies
