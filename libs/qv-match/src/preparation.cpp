// The images a strategy searches: the captured images converted, and each
// strategy's preparation of them from colour (ncc_strategy, run_strategy).

#include "qv_match/strategies.hpp"

#include <climits>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "grey.hpp"
#include "guard.hpp"

namespace qv_match::strategies {

using detail::guarded;
using do_zave::MatchStrategy;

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

StepResult<cv::Mat> rgba_to_bgr_mat(const do_zave::RgbaImage& image) { return convert_rgba(image, cv::COLOR_RGBA2BGR); }

StepResult<cv::Mat> rgba_to_grey_mat(const do_zave::RgbaImage& image) {
#if defined(__x86_64__)
  // Every locate converts a whole screenshot: on AVX2 in half of
  // cvtColor's time, to the same bits. (An empty image goes to cvtColor for
  // its error.)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && !image.data.empty()) {
    auto rgba = rgba_view(image);
    if (!rgba) return rgba;
    return guarded([&]() -> StepResult<cv::Mat> {
      cv::Mat out(rgba->rows, rgba->cols, CV_8UC1);
      // In stripes of rows on OpenCV's threads, as cvtColor's own.
      const std::size_t cols = std::size_t(out.cols);
      cv::parallel_for_(
          cv::Range(0, out.rows),
          [&](const cv::Range& rows) {
            detail::rgba_to_grey_avx2(image.data.data() + 4 * cols * std::size_t(rows.start),
                                      out.ptr<uchar>(rows.start), cols * std::size_t(rows.end - rows.start));
          },
          double(out.total()) / double(1 << 16));
      return out;
    });
  }
#endif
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

}  // namespace qv_match::strategies
