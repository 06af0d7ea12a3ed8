#include "qv_match/strategies.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "guard.hpp"
#include "qv_log/log.hpp"

namespace qv_match::strategies {

using detail::guarded;
using do_zave::MatchStrategy;
using qv_runtime::MatchHit;

namespace {

constexpr std::string_view kTarget = "qv_match::strategies";
constexpr int kRefineMargin = 16;
// Result rows per band of a banded correlation (see correlation_map).
constexpr int kBandRows = 96;
// Candidate proposal: the coarse search goes at most this deep, keeps the
// shrunk needle at least this many pixels a side, proposes the local maxima
// within this margin of its best score, and at most this many of them.
constexpr int kMaxProposalLevels = 3;
constexpr int kMinCoarseSide = 10;
constexpr float kCandidateMargin = 0.25f;
constexpr std::size_t kMaxCandidates = 256;
// After a deep proposal, the half-size check keeps the candidates within this
// margin of its best score for the full-size search; at most this many spots
// are searched at full size.
constexpr float kCheckMargin = 0.15f;
constexpr std::size_t kMaxVerified = 64;
// How far below the threshold a spot that reaches it at full size may score
// at the coarse and at the half-size stage.
constexpr float kCoarseSlack = 0.3f;
constexpr float kCheckSlack = 0.2f;

MatchHit make_hit(int x, int y, const cv::Mat& needle, float score, MatchStrategy strategy) {
  MatchHit hit;
  hit.x = x;
  hit.y = y;
  hit.w = static_cast<std::uint32_t>(needle.cols);
  hit.h = static_cast<std::uint32_t>(needle.rows);
  hit.matched_index = 0;
  hit.score = score;
  hit.strategy = strategy;
  return hit;
}

StrategyResult full_size_match(const cv::Mat& haystack, const cv::Mat& needle, MatchStrategy strategy) {
  return guarded([&]() -> StrategyResult {
    auto result = correlation_map(haystack, needle);
    if (!result) return std::unexpected(result.error());
    auto best = best_of_result(*result);
    if (!best) return std::unexpected(best.error());
    return make_hit(best->location.x, best->location.y, needle, best->score, strategy);
  });
}

// The needle's box at (x, y) with `margin` pixels around it, clipped to the image.
cv::Rect window_around(int x, int y, int margin, const cv::Mat& image, const cv::Mat& needle) {
  const int left = std::max(x - margin, 0);
  const int top = std::max(y - margin, 0);
  const int right = std::min(image.cols, x + needle.cols + margin);
  const int bottom = std::min(image.rows, y + needle.rows + margin);
  return cv::Rect(left, top, right - left, bottom - top);
}

// The best spot of the needle in each window, in image coordinates; the
// windows are searched side by side on OpenCV's thread pool.
StepResult<std::vector<BestLocation>> best_in_windows(const cv::Mat& image, const cv::Mat& needle,
                                                      const std::vector<cv::Rect>& windows, int margin) {
  auto correlation = WindowCorrelation::make(needle, cv::Size(std::min(image.cols, needle.cols + 2 * margin),
                                                              std::min(image.rows, needle.rows + 2 * margin)));
  if (!correlation) return std::unexpected(correlation.error());
  std::vector<BestLocation> found(windows.size());
  std::vector<std::optional<StrategyError>> errors(windows.size());
  const auto search = [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const std::size_t k = std::size_t(i);
      auto map = correlation->map(image(windows[k]));
      auto best = map ? best_of_result(*map) : std::unexpected(map.error());
      if (!best) {
        errors[k] = best.error();
        continue;
      }
      found[k] = {best->location + windows[k].tl(), best->score};
    }
  };
  if (windows.size() > 1) {
    cv::parallel_for_(cv::Range(0, int(windows.size())), search);
  } else {
    search(cv::Range(0, int(windows.size())));
  }
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  return found;
}

StrategyResult pyramid_stages(const cv::Mat& haystack, const cv::Mat& needle, int levels, MatchStrategy strategy,
                              float threshold) {
  return guarded([&]() -> StrategyResult {
    std::vector<cv::Mat> hays{haystack};
    std::vector<cv::Mat> needles{needle};
    for (int i = 0; i < levels; ++i) {
      cv::Mat next_hay;
      cv::Mat next_needle;
      cv::pyrDown(hays.back(), next_hay);
      cv::pyrDown(needles.back(), next_needle);
      hays.push_back(next_hay);
      needles.push_back(next_needle);
    }
    auto coarse_map = correlation_map(hays.back(), needles.back());
    if (!coarse_map) return std::unexpected(coarse_map.error());
    // best_of_result clears the map of non-finite values before it is scanned.
    auto coarse = best_of_result(*coarse_map);
    if (!coarse) return std::unexpected(coarse.error());
    // A spot that scores the threshold at full size scores at least this much
    // coarsely; below the threshold any spot is as good as a miss.
    const std::vector<Candidate> candidates =
        coarse_candidates(*coarse_map, std::max(1, (kRefineMargin / 2) >> levels), threshold - kCoarseSlack);
    if (candidates.empty()) {
      return std::unexpected(StrategyError{"coarse search found no candidate", cv::Error::StsError});
    }

    // Full-size spots to verify, roughly placed.
    std::vector<cv::Point> spots;
    if (levels < 2) {
      for (const Candidate& c : candidates) {
        if (spots.size() == kMaxVerified) break;
        spots.push_back(c.location * (1 << levels));
      }
    } else {
      // A deep coarse search proposes much clutter along with the real spot:
      // a search at half size around each candidate sorts it out cheaply.
      // Only clearly worse ones are dropped, since neighbours that differ in
      // one character score alike here as well.
      const int margin = (1 << (levels - 1)) + 2;
      std::vector<cv::Rect> windows;
      for (const Candidate& c : candidates) {
        windows.push_back(window_around(c.location.x << (levels - 1), c.location.y << (levels - 1), margin, hays[1],
                                        needles[1]));
      }
      auto checked = best_in_windows(hays[1], needles[1], windows, margin);
      if (!checked) return std::unexpected(checked.error());
      std::vector<BestLocation> order = *checked;
      std::stable_sort(order.begin(), order.end(),
                       [](const BestLocation& a, const BestLocation& b) { return a.score > b.score; });
      const float cutoff = std::max(order.front().score - kCheckMargin, threshold - kCheckSlack);
      for (const BestLocation& b : order) {
        if (!spots.empty() && (b.score < cutoff || spots.size() == kMaxVerified)) break;
        const cv::Point spot = b.location * 2;
        if (std::find(spots.begin(), spots.end(), spot) == spots.end()) spots.push_back(spot);
      }
    }

    // The full-size scores decide between the spots.
    std::vector<cv::Rect> windows;
    for (const cv::Point& spot : spots) {
      windows.push_back(refine_window(spot.x, spot.y, haystack.cols, haystack.rows, needle.cols, needle.rows));
    }
    auto refined = best_in_windows(haystack, needle, windows, kRefineMargin);
    if (!refined) return std::unexpected(refined.error());
    std::optional<BestLocation> winner;
    for (const BestLocation& b : *refined) {
      // Best score wins; on a tie the spot that comes first in row order.
      const cv::Point at = b.location;
      const bool better = !winner || b.score > winner->score ||
                          (b.score == winner->score &&
                           (at.y < winner->location.y || (at.y == winner->location.y && at.x < winner->location.x)));
      if (better) winner = b;
    }
    if (!winner) return std::unexpected(StrategyError{"no candidate was verified", cv::Error::StsError});
    return make_hit(winner->location.x, winner->location.y, needle, winner->score, strategy);
  });
}

StepResult<cv::Mat> equalized(const cv::Mat& grey) {
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat out;
    cv::equalizeHist(grey, out);
    return out;
  });
}

StepResult<cv::Mat> to_grey(const cv::Mat& bgr, bool equalize) {
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY, 0);
    if (equalize) {
      cv::Mat equalized;
      cv::equalizeHist(grey, equalized);
      return equalized;
    }
    return grey;
  });
}

}  // namespace

std::string StrategyError::text() const { return fmt::format("{} ({})", message, code); }

namespace {

// A read-only view of an RGBA image's pixels, after checking that the buffer
// matches its size and that OpenCV's int sizes can hold it.
StepResult<cv::Mat> rgba_view(const do_zave::RgbaImage& image) {
  const std::size_t pixels = std::size_t(image.width) * image.height;
  if (image.data.size() != pixels * 4) {
    return std::unexpected(StrategyError{
        fmt::format("RGBA buffer holds {} bytes, expected {} for {}x{}", image.data.size(), pixels * 4,
                    image.width, image.height),
        cv::Error::StsBadArg});
  }
  if (pixels * 3 > std::size_t(INT_MAX) || image.width > std::uint32_t(INT_MAX / 3) ||
      image.height > std::uint32_t(INT_MAX)) {
    return std::unexpected(
        StrategyError{fmt::format("image of {}x{} pixels is too large for OpenCV", image.width, image.height),
                      cv::Error::StsOutOfRange});
  }
  return guarded([&]() -> StepResult<cv::Mat> {
    return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC4,
                   const_cast<std::uint8_t*>(image.data.data()));
  });
}

StepResult<cv::Mat> convert_rgba(const do_zave::RgbaImage& image, int code) {
  auto rgba = rgba_view(image);
  if (!rgba) return rgba;
  // cvtColor writes a new matrix that owns its data; alpha is dropped, nothing blended.
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat out;
    cv::cvtColor(*rgba, out, code);
    return out;
  });
}

}  // namespace

StepResult<cv::Mat> rgba_to_bgr_mat(const do_zave::RgbaImage& image) {
  return convert_rgba(image, cv::COLOR_RGBA2BGR);
}

StepResult<cv::Mat> rgba_to_grey_mat(const do_zave::RgbaImage& image) {
  return convert_rgba(image, cv::COLOR_RGBA2GRAY);
}

StepResult<cv::Mat> correlation_map(const cv::Mat& haystack, const cv::Mat& needle) {
  const int result_rows = haystack.rows - needle.rows + 1;
  const int result_cols = haystack.cols - needle.cols + 1;
  const int band = std::max(kBandRows, 2 * needle.rows);
  const bool banded = haystack.type() == needle.type() && haystack.depth() == CV_8U && haystack.dims == 2 &&
                      needle.dims == 2 && result_cols > 0 && result_rows >= 2 * band;
  if (!banded) {
    return guarded([&]() -> StepResult<cv::Mat> {
      cv::Mat result;
      cv::matchTemplate(haystack, needle, result, cv::TM_CCOEFF_NORMED);
      return result;
    });
  }
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat result(result_rows, result_cols, CV_32FC1);
    const int bands = (result_rows + band - 1) / band;
    std::vector<std::optional<StrategyError>> errors(static_cast<std::size_t>(bands));
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) {
        const int first = i * band;
        const int last = std::min(result_rows, first + band);
        auto part = guarded([&]() -> StepResult<cv::Mat> {
          cv::Mat map;
          cv::matchTemplate(haystack.rowRange(first, last + needle.rows - 1), needle, map, cv::TM_CCOEFF_NORMED);
          map.copyTo(result.rowRange(first, last));
          return map;
        });
        if (!part) errors[std::size_t(i)] = part.error();
      }
    });
    for (auto& error : errors) {
      if (error) return std::unexpected(std::move(*error));
    }
    return result;
  });
}

PyramidPlan pyramid_plan(int haystack_cols, int haystack_rows, int needle_cols, int needle_rows) {
  if (haystack_cols < 800 || haystack_rows < 400 || needle_cols < 32 || needle_rows < 32) return {false, 0};
  return {true, (needle_cols >= 128 && needle_rows >= 128) ? 2 : 1};
}

int proposal_levels(const PyramidPlan& plan, int needle_cols, int needle_rows) {
  if (!plan.use) return 0;
  // pyrDown halves a side, rounding up; the shrunk side after `levels` halvings.
  const auto side_after = [](int side, int levels) {
    for (int i = 0; i < levels; ++i) side = (side + 1) / 2;
    return side;
  };
  int levels = plan.levels;
  while (levels < kMaxProposalLevels && side_after(std::min(needle_cols, needle_rows), levels + 1) >= kMinCoarseSide) {
    ++levels;
  }
  return levels;
}

std::vector<Candidate> coarse_candidates(const cv::Mat& map, int radius, float floor) {
  std::vector<Candidate> found;
  if (map.type() != CV_32FC1 || map.empty()) return found;
  double best = 0;
  cv::minMaxLoc(map, nullptr, &best);
  if (!std::isfinite(best)) return found;
  const float cutoff = std::max(static_cast<float>(best) - kCandidateMargin, std::min(floor, static_cast<float>(best)));
  // A local maximum beats its neighbours before it in row order and is not
  // beaten by those after it: a plateau gives one maximum, its first point.
  for (int y = 0; y < map.rows; ++y) {
    const float* row = map.ptr<float>(y);
    for (int x = 0; x < map.cols; ++x) {
      const float v = row[x];
      if (!(v >= cutoff)) continue;
      bool is_max = true;
      for (int dy = -1; dy <= 1 && is_max; ++dy) {
        const int yy = y + dy;
        if (yy < 0 || yy >= map.rows) continue;
        const float* other = map.ptr<float>(yy);
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx;
          if ((dx == 0 && dy == 0) || xx < 0 || xx >= map.cols) continue;
          const bool before = dy < 0 || (dy == 0 && dx < 0);
          if (before ? !(other[xx] < v) : other[xx] > v) {
            is_max = false;
            break;
          }
        }
      }
      if (is_max) found.push_back({cv::Point(x, y), v});
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<Candidate> kept;
  for (const Candidate& c : found) {
    if (kept.size() == kMaxCandidates) break;
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) {
      return std::abs(k.location.x - c.location.x) <= radius && std::abs(k.location.y - c.location.y) <= radius;
    });
    if (!covered) kept.push_back(c);
  }
  return kept;
}

cv::Rect refine_window(int x0, int y0, int haystack_cols, int haystack_rows, int needle_cols, int needle_rows) {
  const int left = std::max(x0 - kRefineMargin, 0);
  const int top = std::max(y0 - kRefineMargin, 0);
  const int right = std::min(haystack_cols, x0 + needle_cols + kRefineMargin);
  const int bottom = std::min(haystack_rows, y0 + needle_rows + kRefineMargin);
  return cv::Rect(left, top, right - left, bottom - top);
}

StepResult<WindowCorrelation> WindowCorrelation::make(const cv::Mat& needle, cv::Size largest) {
  return guarded([&]() -> StepResult<WindowCorrelation> {
    if (needle.type() != CV_8UC1 || needle.empty() || largest.width < needle.cols || largest.height < needle.rows) {
      return std::unexpected(StrategyError{"window correlation needs an 8-bit grey needle inside its windows",
                                           cv::Error::StsBadArg});
    }
    WindowCorrelation c;
    c.needle_size_ = needle.size();
    c.dft_size_ = cv::Size(cv::getOptimalDFTSize(largest.width), cv::getOptimalDFTSize(largest.height));
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(needle, mean, deviation);
    const double variance = deviation[0] * deviation[0];
    // matchTemplate scores every spot 1 for a flat needle.
    c.flat_ = variance < DBL_EPSILON;
    c.norm_ = std::sqrt(variance * double(needle.total()));
    cv::Mat padded = cv::Mat::zeros(c.dft_size_, CV_32FC1);
    needle.convertTo(padded(cv::Rect(cv::Point(0, 0), needle.size())), CV_32F, 1.0, -mean[0]);
    cv::dft(padded, c.spectrum_, 0, needle.rows);
    return c;
  });
}

StepResult<cv::Mat> WindowCorrelation::map(const cv::Mat& window) const {
  return guarded([&]() -> StepResult<cv::Mat> {
    if (window.type() != CV_8UC1 || window.cols < needle_size_.width || window.rows < needle_size_.height ||
        window.cols > dft_size_.width || window.rows > dft_size_.height) {
      return std::unexpected(StrategyError{"window does not fit the window correlation", cv::Error::StsBadArg});
    }
    const int rows = window.rows - needle_size_.height + 1;
    const int cols = window.cols - needle_size_.width + 1;
    cv::Mat result(rows, cols, CV_32FC1);
    if (flat_) {
      result.setTo(1.0f);
      return result;
    }
    // Numerator: the window correlated with the zero-mean needle, so the
    // window's own mean drops out.
    cv::Mat padded = cv::Mat::zeros(dft_size_, CV_32FC1);
    window.convertTo(padded(cv::Rect(cv::Point(0, 0), window.size())), CV_32F);
    cv::Mat spectrum;
    cv::dft(padded, spectrum, 0, window.rows);
    cv::Mat product;
    cv::mulSpectrums(spectrum, spectrum_, product, 0, true);
    cv::Mat correlation;
    cv::idft(product, correlation, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT, rows);

    // Denominator from the window's sums, with matchTemplate's rules for
    // flat windows and rounding.
    cv::Mat sum;
    cv::Mat sqsum;
    cv::integral(window, sum, sqsum, CV_64F, CV_64F);
    const int w = needle_size_.width;
    const int h = needle_size_.height;
    const double inv_area = 1.0 / double(w * h);
    for (int y = 0; y < rows; ++y) {
      const double* s0 = sum.ptr<double>(y);
      const double* s1 = sum.ptr<double>(y + h);
      const double* q0 = sqsum.ptr<double>(y);
      const double* q1 = sqsum.ptr<double>(y + h);
      const float* num_row = correlation.ptr<float>(y);
      float* out = result.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        const double wsum = s0[x] - s0[x + w] - s1[x] + s1[x + w];
        const double wsum2 = q0[x] - q0[x + w] - q1[x] + q1[x + w];
        const double diff2 = std::max(wsum2 - wsum * wsum * inv_area, 0.0);
        const double t = diff2 <= std::min(0.5, 10 * FLT_EPSILON * wsum2) ? 0.0 : std::sqrt(diff2) * norm_;
        double num = num_row[x];
        if (std::fabs(num) < t) {
          num /= t;
        } else if (std::fabs(num) < t * 1.125) {
          num = num > 0 ? 1 : -1;
        } else {
          num = 0;
        }
        out[x] = static_cast<float>(num);
      }
    }
    return result;
  });
}

StepResult<BestLocation> best_of_result(cv::Mat& result) {
  return guarded([&]() -> StepResult<BestLocation> {
    if (result.type() == CV_32FC1 && result.isContinuous()) {
      float* values = result.ptr<float>();
      const std::size_t count = result.total();
      for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) values[i] = -1.0f;
      }
    }
    double max_value = 0;
    cv::Point max_location;
    cv::minMaxLoc(result, nullptr, &max_value, nullptr, &max_location);
    const float as_f32 = static_cast<float>(max_value);
    const float score = std::isfinite(as_f32) ? std::clamp(as_f32, -1.0f, 1.0f) : 0.0f;
    return BestLocation{max_location, score};
  });
}

StepResult<cv::Mat> edge_prepare(const cv::Mat& bgr) {
  auto grey = to_grey(bgr, false);
  if (!grey) return grey;
  return edge_prepare_grey(*grey);
}

StepResult<cv::Mat> edge_prepare_grey(const cv::Mat& grey) {
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT);
    cv::Mat edges;
    cv::Canny(blurred, edges, 50, 150, 3, false);
    return edges;
  });
}

StrategyResult pyramid_match(const cv::Mat& haystack, const cv::Mat& needle, MatchStrategy strategy, float threshold) {
  const PyramidPlan plan = pyramid_plan(haystack.cols, haystack.rows, needle.cols, needle.rows);
  if (plan.use) {
    auto hit = pyramid_stages(haystack, needle, proposal_levels(plan, needle.cols, needle.rows), strategy, threshold);
    if (hit) return hit;
    // The full-size search below still gives an answer; the caller never sees this.
    qv_log::debug(kTarget, "pyramid match failed, falling back", {qv_log::field("error", hit.error().text())});
  }
  return full_size_match(haystack, needle, strategy);
}

StrategyResult ncc_strategy(const cv::Mat& haystack_bgr, const cv::Mat& needle_bgr, bool equalize,
                            MatchStrategy strategy) {
  auto hay = to_grey(haystack_bgr, equalize);
  if (!hay) return std::unexpected(hay.error());
  auto needle = to_grey(needle_bgr, equalize);
  if (!needle) return std::unexpected(needle.error());
  return pyramid_match(*hay, *needle, strategy);
}

StrategyResult run_strategy(MatchStrategy strategy, const cv::Mat& haystack_bgr, const cv::Mat& needle_bgr) {
  auto hay = to_grey(haystack_bgr, false);
  if (!hay) return std::unexpected(hay.error());
  auto needle = to_grey(needle_bgr, false);
  if (!needle) return std::unexpected(needle.error());
  return run_strategy_grey(strategy, *hay, *needle);
}

StrategyResult run_strategy_grey(MatchStrategy strategy, const cv::Mat& haystack_grey, const cv::Mat& needle_grey,
                                 float threshold) {
  switch (strategy) {
    case MatchStrategy::GrayscaleNcc:
      return pyramid_match(haystack_grey, needle_grey, strategy, threshold);
    case MatchStrategy::EqualizedNcc: {
      auto hay = equalized(haystack_grey);
      if (!hay) return std::unexpected(hay.error());
      auto needle = equalized(needle_grey);
      if (!needle) return std::unexpected(needle.error());
      return pyramid_match(*hay, *needle, strategy, threshold);
    }
    case MatchStrategy::EdgeBased: {
      auto hay = edge_prepare_grey(haystack_grey);
      if (!hay) return std::unexpected(hay.error());
      auto needle = edge_prepare_grey(needle_grey);
      if (!needle) return std::unexpected(needle.error());
      return pyramid_match(*hay, *needle, strategy, threshold);
    }
    case MatchStrategy::OrbFeatures:
      return orb_strategy_grey(haystack_grey, needle_grey);
  }
  return std::unexpected(StrategyError{"unknown match strategy", cv::Error::StsBadArg});
}

}  // namespace qv_match::strategies
