// The strategy chain: conversions of the captured images, each strategy's
// preparation, and the strategy that runs. The searches live beside it:
// staged_search.cpp (the pyramid), correlation.cpp with
// direct_kernel.simd.hpp (the maps and scores), copy_search.cpp (copies of
// the needle), confirmation.cpp (the grey picture's say on fallback hits).

#include "qv_match/strategies.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "guard.hpp"
#include "internal.hpp"

namespace qv_match::strategies {

using detail::guarded;
using do_zave::MatchStrategy;
using qv_runtime::MatchHit;

namespace {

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
    return std::unexpected(StrategyError{fmt::format("RGBA buffer holds {} bytes, expected {} for {}x{}",
                                                     image.data.size(), pixels * 4, image.width, image.height),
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

StepResult<cv::Mat> rgba_to_bgr_mat(const do_zave::RgbaImage& image) { return convert_rgba(image, cv::COLOR_RGBA2BGR); }

StepResult<cv::Mat> rgba_to_grey_mat(const do_zave::RgbaImage& image) {
  return convert_rgba(image, cv::COLOR_RGBA2GRAY);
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
    case MatchStrategy::GrayscaleNcc: return pyramid_match(haystack_grey, needle_grey, strategy, threshold);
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
    case MatchStrategy::OrbFeatures: return orb_strategy_grey(haystack_grey, needle_grey);
  }
  return std::unexpected(StrategyError{"unknown match strategy", cv::Error::StsBadArg});
}

}  // namespace qv_match::strategies
