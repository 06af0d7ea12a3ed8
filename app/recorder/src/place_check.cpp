#include "place_check.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace qv_app_lib::recorder::detail {

namespace {

// Places whose half-size score reaches this are scored at full size. The
// half-size score of a textured place runs above its full-size one, so a
// look-alike that would be found is never passed over.
constexpr float kHalfCandidate = 0.6f;
constexpr int kMaxCandidates = 8;
// Closer than this to its own place, a find is its own place.
constexpr int kOwnTolerance = 4;
constexpr float kGreyConfirm = 0.8f;
constexpr float kExactCopy = 0.99f;

// The best full-size score within `reach` pixels of `at`; -1 where the
// sample does not fit.
float best_near(const cv::Mat& frame, const cv::Mat& sample, cv::Point at, int reach, cv::Point* where) {
  const int x0 = std::max(at.x - reach, 0), y0 = std::max(at.y - reach, 0);
  const int x1 = std::min(at.x + reach, frame.cols - sample.cols),
            y1 = std::min(at.y + reach, frame.rows - sample.rows);
  if (x1 < x0 || y1 < y0) return -1.0f;
  cv::Mat map;
  cv::matchTemplate(frame(cv::Rect(x0, y0, x1 - x0 + sample.cols, y1 - y0 + sample.rows)), sample, map,
                    cv::TM_CCOEFF_NORMED);
  cv::patchNaNs(map, -1.0);
  double best = -1;
  cv::Point loc;
  cv::minMaxLoc(map, nullptr, &best, nullptr, &loc);
  if (where) *where = cv::Point(x0 + loc.x, y0 + loc.y);
  return static_cast<float>(best);
}

}  // namespace

cv::Mat grey_of(const do_zave::RgbaImage& image) {
  cv::Mat rgba(int(image.height), int(image.width), CV_8UC4, const_cast<std::uint8_t*>(image.data.data()));
  cv::Mat grey;
  cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
  return grey;
}

GreyFrame grey_frame(const do_zave::RgbaImage& image) {
  GreyFrame g;
  g.full = grey_of(image);
  cv::pyrDown(g.full, g.half);
  return g;
}

bool found_elsewhere(const GreyFrame& frame, const cv::Mat& sample, cv::Point own, float threshold) {
  if (sample.empty() || sample.cols > frame.full.cols || sample.rows > frame.full.rows) return false;
  const float needed = std::min(threshold, kGreyConfirm);
  std::vector<cv::Point> candidates;
  if (sample.cols >= 16 && sample.rows >= 16) {
    cv::Mat half;
    cv::pyrDown(sample, half);
    if (half.cols > frame.half.cols || half.rows > frame.half.rows) return false;
    cv::Mat map;
    cv::matchTemplate(frame.half, half, map, cv::TM_CCOEFF_NORMED);
    cv::patchNaNs(map, -1.0);
    // Each candidate takes the places around it out, so a textured
    // neighbourhood gives one candidate, not many.
    const int sx = std::max(half.cols / 4, 2), sy = std::max(half.rows / 4, 2);
    auto suppress = [&](cv::Point p) {
      const cv::Rect box(p.x - sx, p.y - sy, 2 * sx + 1, 2 * sy + 1);
      map(box & cv::Rect(0, 0, map.cols, map.rows)).setTo(-1.0);
    };
    suppress(cv::Point(own.x / 2, own.y / 2));
    while (int(candidates.size()) < kMaxCandidates) {
      double best = 0;
      cv::Point loc;
      cv::minMaxLoc(map, nullptr, &best, nullptr, &loc);
      if (best < kHalfCandidate) break;
      candidates.push_back(cv::Point(loc.x * 2, loc.y * 2));
      suppress(loc);
    }
  } else {
    cv::Mat map;
    cv::matchTemplate(frame.full, sample, map, cv::TM_CCOEFF_NORMED);
    cv::patchNaNs(map, -1.0);
    for (int y = 0; y < map.rows && int(candidates.size()) < kMaxCandidates * 8; ++y) {
      for (int x = 0; x < map.cols; ++x) {
        if (map.at<float>(y, x) >= needed) candidates.push_back(cv::Point(x, y));
      }
    }
  }
  if (candidates.empty()) return false;
  const float own_score = best_near(frame.full, sample, own, 1, nullptr);
  for (const cv::Point c : candidates) {
    cv::Point at;
    const float s = best_near(frame.full, sample, c, 2, &at);
    if (s < needed || s >= kExactCopy || s <= own_score) continue;
    if (std::abs(at.x - own.x) <= kOwnTolerance && std::abs(at.y - own.y) <= kOwnTolerance) continue;
    return true;
  }
  return false;
}

bool found_at_own_place(const GreyFrame& frame, const cv::Mat& sample, cv::Point own, float threshold) {
  if (sample.empty() || sample.cols > frame.full.cols || sample.rows > frame.full.rows) return false;
  return best_near(frame.full, sample, own, 1, nullptr) >= std::min(threshold, kGreyConfirm);
}

}  // namespace qv_app_lib::recorder::detail
