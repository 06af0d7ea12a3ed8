#include "qv_match/strategies.hpp"

#include <algorithm>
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

StrategyResult pyramid_stages(const cv::Mat& haystack, const cv::Mat& needle, int levels, MatchStrategy strategy) {
  return guarded([&]() -> StrategyResult {
    cv::Mat small_hay = haystack;
    cv::Mat small_needle = needle;
    for (int i = 0; i < levels; ++i) {
      cv::Mat next_hay;
      cv::Mat next_needle;
      cv::pyrDown(small_hay, next_hay);
      cv::pyrDown(small_needle, next_needle);
      small_hay = next_hay;
      small_needle = next_needle;
    }
    auto coarse_map = correlation_map(small_hay, small_needle);
    if (!coarse_map) return std::unexpected(coarse_map.error());
    auto coarse = best_of_result(*coarse_map);
    if (!coarse) return std::unexpected(coarse.error());
    const int x0 = coarse->location.x * (1 << levels);
    const int y0 = coarse->location.y * (1 << levels);

    const cv::Rect window = refine_window(x0, y0, haystack.cols, haystack.rows, needle.cols, needle.rows);
    auto fine_map = correlation_map(haystack(window), needle);
    if (!fine_map) return std::unexpected(fine_map.error());
    auto fine = best_of_result(*fine_map);
    if (!fine) return std::unexpected(fine.error());
    return make_hit(window.x + fine->location.x, window.y + fine->location.y, needle, fine->score, strategy);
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

StepResult<cv::Mat> rgba_to_bgr_mat(const do_zave::RgbaImage& image) {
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
    // A read-only view of the caller's pixels; cvtColor writes a new matrix
    // that owns its data (blue, green, red; alpha dropped, nothing blended).
    const cv::Mat rgba(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC4,
                       const_cast<std::uint8_t*>(image.data.data()));
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    return bgr;
  });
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

cv::Rect refine_window(int x0, int y0, int haystack_cols, int haystack_rows, int needle_cols, int needle_rows) {
  const int left = std::max(x0 - kRefineMargin, 0);
  const int top = std::max(y0 - kRefineMargin, 0);
  const int right = std::min(haystack_cols, x0 + needle_cols + kRefineMargin);
  const int bottom = std::min(haystack_rows, y0 + needle_rows + kRefineMargin);
  return cv::Rect(left, top, right - left, bottom - top);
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
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat blurred;
    cv::GaussianBlur(*grey, blurred, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT);
    cv::Mat edges;
    cv::Canny(blurred, edges, 50, 150, 3, false);
    return edges;
  });
}

StrategyResult pyramid_match(const cv::Mat& haystack, const cv::Mat& needle, MatchStrategy strategy) {
  const PyramidPlan plan = pyramid_plan(haystack.cols, haystack.rows, needle.cols, needle.rows);
  if (plan.use) {
    auto hit = pyramid_stages(haystack, needle, plan.levels, strategy);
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
  switch (strategy) {
    case MatchStrategy::GrayscaleNcc:
      return ncc_strategy(haystack_bgr, needle_bgr, false, strategy);
    case MatchStrategy::EqualizedNcc:
      return ncc_strategy(haystack_bgr, needle_bgr, true, strategy);
    case MatchStrategy::EdgeBased: {
      auto hay = edge_prepare(haystack_bgr);
      if (!hay) return std::unexpected(hay.error());
      auto needle = edge_prepare(needle_bgr);
      if (!needle) return std::unexpected(needle.error());
      return pyramid_match(*hay, *needle, strategy);
    }
    case MatchStrategy::OrbFeatures:
      return orb_strategy(haystack_bgr, needle_bgr);
  }
  return std::unexpected(StrategyError{"unknown match strategy", cv::Error::StsBadArg});
}

}  // namespace qv_match::strategies
