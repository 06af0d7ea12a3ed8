// Correlation maps and scores: FFTW's transforms in bands, the direct kernel
// with exact integer sums (direct_kernel.hpp), the shared spectrum of small
// windows, single points, and the one rule for the best of them.

#include "correlation.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "direct_kernel.hpp"
#include "guard.hpp"
#include "transforms.hpp"

namespace qv_match::strategies {

using detail::guarded;
using kernel::kProductBlock;
using kernel::normed_score;

namespace {

// Result rows per band of a banded correlation (see correlation_map), and
// per band where the direct kernel maps it.
constexpr int kBandRows = 96;
constexpr int kDirectBandRows = 32;
// Rows of a band's transform in a map through FFTW's (see spectral_plans).
// Measured for 512 to 2048 columns: transforms of 64 and 128 rows take the
// same time per value, those of 256 rows 1.4 times as long (their values no
// longer fit the cache); 128 share fewer rows between two bands.
constexpr int kBandHeight = 128;

// Costs of a map on one core, measured for needles of 14 x 14 to 200 x 150
// pixels: the direct kernel takes about kDirectPerPair per position and pair
// of needle pixels, and kDirectPerPosition for a position's sums and score;
// a map through transforms about kTransformPerUnit per pixel of the
// transform and doubling of its size (n log2 n).
constexpr double kDirectPerPair = 0.09;
constexpr double kDirectPerPosition = 8.0;
constexpr double kTransformPerUnit = 2.0;
// The byte products take about this share of a pair's time per pair
// (measured 0.38: 0.0145 against 0.038 ns for needles of 31 x 31 to 198 x
// 148 pixels). Against the shared spectrum's transforms, which OpenCV makes
// at kTransformPerUnit, that share holds; FFTW's transforms of a whole map
// in bands cost less than kTransformPerUnit by about as much (62 x 20 in
// 958 x 538: 3.5 ms, against 7.1 ms on the byte products), and so keep the
// pairs' cost.
constexpr double kBytePairShare = 0.38;

// The direct kernel's sums stay within 32 bits up to this needle size.
constexpr int kMaxDirectArea = PointCorrelation::kMaxArea;

}  // namespace

bool direct_is_cheaper(cv::Size image, cv::Size needle, cv::Size transform, bool shared) {
  if (needle.area() > kMaxDirectArea || image.width < needle.width || image.height < needle.height) return false;
  const double positions = double(image.height - needle.height + 1);
  const double padded = std::ceil(double(image.width - needle.width + 1) / kProductBlock) * kProductBlock;
  const double pairs = double((needle.width + 1) / 2) * needle.height;
  const double per_pair = shared && kernel::byte_products() ? kBytePairShare * kDirectPerPair : kDirectPerPair;
  const double direct = per_pair * positions * padded * pairs + kDirectPerPosition * positions * padded;
  const double area = std::max(2.0, double(transform.area()));
  return direct < kTransformPerUnit * area * std::log2(area);
}

NeedleStats needle_stats(const cv::Mat& needle) {
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(needle, mean, deviation);
  const double variance = deviation[0] * deviation[0];
  // matchTemplate scores every spot 1 for a flat needle. Its test of the
  // variance alone misses some: meanStdDev's rounding leaves 7e-12 for 2900
  // pixels of grey 245, and such a needle's scores are rounding noise (a
  // place of 1.0 anywhere). A grey needle of one value is flat, whatever the
  // variance rounds to.
  bool flat = variance < DBL_EPSILON;
  if (!flat && needle.channels() == 1) {
    double lowest = 0;
    double highest = 0;
    cv::minMaxLoc(needle, &lowest, &highest);
    flat = lowest == highest;
  }
  return {cv::sum(needle)[0], flat ? 0.0 : std::sqrt(variance * double(needle.total())), flat};
}

// How far below `floor` a bound must fall before a position is passed over:
// far more than the rounding of the bound's and the score's arithmetic.
constexpr double kFloorMargin = 1e-4;

StepResult<DirectNeedle> direct_needle(const cv::Mat& needle) {
  return guarded([&]() -> StepResult<DirectNeedle> {
    DirectNeedle d;
    d.needle = needle;
    d.stats = needle_stats(needle);
    d.coefs = kernel::needle_coefs(needle);
    if (needle.rows >= 8) {
      d.lower = needle_stats(needle.rowRange(needle.rows / 2, needle.rows));
      needle.convertTo(d.needle16, CV_16S);
    }
    return d;
  });
}

StepResult<cv::Mat> direct_map(const cv::Mat& haystack, const cv::Mat& needle, std::optional<float> floor) {
  auto direct = direct_needle(needle);
  if (!direct) return std::unexpected(direct.error());
  return direct_map(haystack, *direct, floor);
}

// The map of a small 8-bit needle by the direct kernel. Every sum is of
// whole numbers, so the scores are as exact as the final division.
//
// With a `floor`, a position that cannot score it is given -1 instead of its
// score: the kernel takes only the needle's upper half, and the lower half's
// share of the correlation is bounded from above by the Cauchy-Schwarz
// inequality on the window's own sums there; only where that bound still
// reaches the floor is the lower half added.
StepResult<cv::Mat> direct_map(const cv::Mat& haystack, const DirectNeedle& direct, std::optional<float> floor) {
  return guarded([&]() -> StepResult<cv::Mat> {
    const cv::Mat& needle = direct.needle;
    const int rows = haystack.rows - needle.rows + 1;
    const int cols = haystack.cols - needle.cols + 1;
    cv::Mat result(rows, cols, CV_32FC1);
    const NeedleStats& stats = direct.stats;
    if (stats.flat) {
      result.setTo(1.0f);
      return result;
    }
    const int w = needle.cols;
    const int h = needle.rows;
    const bool pruned = floor && *floor > kFloorMargin && h >= 8;
    const int upper = pruned ? h / 2 : h;
    const int padded = kernel::padded_cols(cols);
    const kernel::LaidOutImage image = kernel::laid_out(haystack, padded, needle.cols);
    // The coefficients of the first `upper` rows lead those of every row.
    std::vector<std::int32_t> product(std::size_t(rows) * std::size_t(padded));
    kernel::products(image, direct.coefs, upper, needle.cols, rows, padded, product.data());

    const double inv_area = 1.0 / double(needle.total());
    const double mean = stats.sum * inv_area;
    kernel::WindowSums whole(haystack, 0, h, w, cols);
    if (!pruned) {
      for (int y = 0; y < rows; ++y) {
        whole.row(y);
        kernel::score_row(product.data() + std::size_t(y) * std::size_t(padded), whole.sums(), whole.squares(), cols,
                          mean, inv_area, stats.norm, result.ptr<float>(y));
      }
      return result;
    }
    // The lower half's needle: its mean and the norm of its deviations from it.
    const NeedleStats& lower_stats = direct.lower;
    const double lower_pixels = double(needle.rowRange(upper, h).total());
    const double lower_mean = lower_stats.sum / lower_pixels;
    const cv::Mat& needle16 = direct.needle16;
    const double reach = double(*floor) - kFloorMargin;
    kernel::WindowSums bottom(haystack, upper, h, w, cols);
    for (int y = 0; y < rows; ++y) {
      whole.row(y);
      bottom.row(y);
      const std::int32_t* p = product.data() + std::size_t(y) * std::size_t(padded);
      float* out = result.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        const double sum = whole.sums()[x];
        const double squares = whole.squares()[x];
        const double diff2 = std::max(squares - sum * sum * inv_area, 0.0);
        const double t = diff2 <= std::min(0.5, 10 * FLT_EPSILON * squares) ? 0.0 : std::sqrt(diff2) * stats.norm;
        // Of the correlation, the upper half's share exactly and the lower
        // half's at most: sum (n - m)(v - mean v) <= |n - m| |v - mean v|
        // over the lower half, m its needle mean, plus (m - mean n) * sum v.
        const double lower_sum = bottom.sums()[x];
        const double lower_spread = std::max(double(bottom.squares()[x]) - lower_sum * lower_sum / lower_pixels, 0.0);
        const double upper_num = double(p[x]) - mean * (sum - lower_sum);
        const double most = upper_num + lower_stats.norm * std::sqrt(lower_spread) + (lower_mean - mean) * lower_sum;
        if (t == 0.0 || most < reach * t) {
          out[x] = -1.0f;
          continue;
        }
        const double products = double(p[x]) + double(kernel::products_at(haystack, needle16, upper, {x, y}));
        out[x] = normed_score(products - mean * sum, sum, squares, inv_area, stats.norm);
      }
    }
    return result;
  });
}

namespace {

// One search of correlation_map, direct or through matchTemplate.
StepResult<cv::Mat> single_map(const cv::Mat& haystack, const cv::Mat& needle, std::optional<float> floor) {
  if (needle.type() == CV_8UC1 && haystack.type() == CV_8UC1 &&
      direct_is_cheaper(haystack.size(), needle.size(), haystack.size())) {
    return direct_map(haystack, needle, floor);
  }
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat result;
    // A needle of one grey value scores 1 everywhere, as the other maps give
    // it: matchTemplate's own test of the variance may take it for texture.
    if (needle.channels() == 1 && needle_stats(needle).flat) {
      result.create(haystack.rows - needle.rows + 1, haystack.cols - needle.cols + 1, CV_32FC1);
      result.setTo(1.0f);
      return result;
    }
    cv::matchTemplate(haystack, needle, result, cv::TM_CCOEFF_NORMED);
    return result;
  });
}


// The highest value of a row, in four vectors of lanes side by side (the
// maximum keeps a lane's value where the new one is NaN): -infinity for a
// row of NaN alone.
float row_highest(const float* row, int cols) {
  int x = 0;
  float highest = -std::numeric_limits<float>::infinity();
#if CV_SIMD128
  cv::v_float32x4 lanes[4];
  for (auto& l : lanes) l = cv::v_setall_f32(highest);
  for (; x + 16 <= cols; x += 16) {
    for (int k = 0; k < 4; ++k) lanes[k] = cv::v_max(cv::v_load(row + x + 4 * k), lanes[k]);
  }
  for (; x + 4 <= cols; x += 4) lanes[0] = cv::v_max(cv::v_load(row + x), lanes[0]);
  for (const auto& l : lanes) {
    float each[4];
    cv::v_store(each, l);
    for (const float v : each) {
      if (v > highest) highest = v;
    }
  }
#endif
  for (; x < cols; ++x) {
    if (row[x] > highest) highest = row[x];
  }
  return highest;
}

// A map through FFTW's transforms of `plans`' size, in bands of the result's
// rows side by side on OpenCV's thread pool. Each band of the screenshot,
// less its mean (so that the float sums are those of its texture, not of its
// brightness), is transformed, multiplied by the needle's conjugate spectrum
// (the needle less its mean, made once for every band) and transformed back:
// the correlation of each position, scored from the direct kernel's running
// window sums with matchTemplate's rules (kernel::score_row).
StepResult<cv::Mat> spectral_map(const cv::Mat& haystack, const cv::Mat& needle, const transforms::Plans& plans,
                                 std::vector<float>* row_max) {
  return guarded([&]() -> StepResult<cv::Mat> {
    const int rows = haystack.rows - needle.rows + 1;
    const int cols = haystack.cols - needle.cols + 1;
    cv::Mat result(rows, cols, CV_32FC1);
    const NeedleStats stats = needle_stats(needle);
    if (row_max) row_max->assign(std::size_t(rows), stats.flat ? 1.0f : 0.0f);
    if (stats.flat) {
      result.setTo(1.0f);
      return result;
    }
    const cv::Size size = plans.size();
    const std::size_t stride = std::size_t(size.width);
    const std::size_t values = plans.real_values();
    const std::size_t spectrum_values = plans.spectrum_values();
    // The needle's spectrum, with the inverse transform's factor.
    const transforms::Spectrum needle_spectrum = plans.spectrum();
    {
      const transforms::Reals padded = plans.reals();
      std::fill(padded.get(), padded.get() + values, 0.0f);
      const double mean = stats.sum / double(needle.total());
      const double scale = 1.0 / double(values);
      for (int y = 0; y < needle.rows; ++y) {
        const uchar* row = needle.ptr<uchar>(y);
        float* out = padded.get() + std::size_t(y) * stride;
        for (int x = 0; x < needle.cols; ++x) out[x] = float((double(row[x]) - mean) * scale);
      }
      plans.forward(padded.get(), needle_spectrum.get());
    }
    const int band = size.height - needle.rows + 1;
    const int bands = (rows + band - 1) / band;
    const double inv_area = 1.0 / double(needle.total());
    // A buffer that cannot be had throws std::bad_alloc, which parallel_for_
    // passes on to the caller.
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
      const transforms::Reals image = plans.reals();
      const transforms::Spectrum spectrum = plans.spectrum();
      for (int i = range.start; i < range.end; ++i) {
        const int first = i * band;
        const int last = std::min(rows, first + band);
        const cv::Mat part = haystack.rowRange(first, last + needle.rows - 1);
        // In float, four pixels a step: the mean's rounding is one offset
        // for the whole band, which the needle's zero mean cancels.
        const float mean = float(cv::mean(part)[0]);
        for (int y = 0; y < size.height; ++y) {
          float* __restrict out = image.get() + std::size_t(y) * stride;
          int x = 0;
          if (y < part.rows) {
            const uchar* __restrict row = part.ptr<uchar>(y);
            for (; x < part.cols; ++x) out[x] = float(row[x]) - mean;
          }
          std::fill(out + x, out + stride, 0.0f);
        }
        plans.forward(image.get(), spectrum.get());
        fftwf_complex* __restrict product = spectrum.get();
        const fftwf_complex* __restrict other = needle_spectrum.get();
        for (std::size_t k = 0; k < spectrum_values; ++k) {
          // (a + bi)(c - di): the correlation's, not the convolution's.
          const float a = product[k][0];
          const float b = product[k][1];
          product[k][0] = a * other[k][0] + b * other[k][1];
          product[k][1] = b * other[k][0] - a * other[k][1];
        }
        plans.inverse(spectrum.get(), image.get());
        kernel::WindowSums sums(part, 0, needle.rows, needle.cols, cols);
        for (int y = 0; y < last - first; ++y) {
          sums.row(y);
          float* out = result.ptr<float>(first + y);
          kernel::score_row(image.get() + std::size_t(y) * stride, sums.sums(), sums.squares(), cols, 0.0, inv_area,
                            stats.norm, out);
          // The row is still in the cache: its highest costs little here.
          if (row_max) (*row_max)[std::size_t(first + y)] = row_highest(out, cols);
        }
      }
    });
    return result;
  });
}

// The plans a map through FFTW's transforms takes, or none where it takes
// matchTemplate: an 8-bit needle whose window sums fit the direct kernel's 32
// bits. The map is searched in bands of result rows, each as high as a
// transform of kBandHeight rows holds (or of four times the needle's, so that
// the rows two bands share are at most a quarter of each); a map that fits
// one such transform takes one of the least height that holds it.
const transforms::Plans* spectral_plans(const cv::Mat& haystack, const cv::Mat& needle) {
  const int rows = haystack.rows - needle.rows + 1;
  const int cols = haystack.cols - needle.cols + 1;
  if (haystack.type() != CV_8UC1 || needle.type() != CV_8UC1 || rows <= 0 || cols <= 0 ||
      needle.total() > std::size_t(kMaxDirectArea)) {
    return nullptr;
  }
  const int banded = transforms::transform_rows(std::max(kBandHeight, 4 * (needle.rows - 1)));
  const int height = std::min(banded, transforms::transform_rows(haystack.rows));
  return transforms::Plans::of({transforms::transform_side(haystack.cols), height});
}

}  // namespace

void allow_vectors(Vectors allowed) { kernel::set_vectors(allowed); }

StepResult<cv::Mat> correlation_map(const cv::Mat& haystack, const cv::Mat& needle, std::optional<float> floor,
                                    std::vector<float>* row_max) {
  if (row_max) row_max->clear();
  const int result_rows = haystack.rows - needle.rows + 1;
  const int result_cols = haystack.cols - needle.cols + 1;
  // The direct kernel works row by row and needs no cache of sums: its bands
  // may be narrower, so that a coarse stage's map runs side by side too.
  const bool direct = haystack.type() == CV_8UC1 && needle.type() == CV_8UC1 &&
                      direct_is_cheaper(haystack.size(), needle.size(), haystack.size());
  if (!direct) {
    if (const transforms::Plans* plans = spectral_plans(haystack, needle))
      return spectral_map(haystack, needle, *plans, row_max);
  }
  const int band = direct ? std::max(kDirectBandRows, 2 * needle.rows) : std::max(kBandRows, 2 * needle.rows);
  const bool banded = haystack.type() == needle.type() && haystack.depth() == CV_8U && haystack.dims == 2 &&
                      needle.dims == 2 && result_cols > 0 && result_rows >= 2 * band;
  if (!banded) return single_map(haystack, needle, floor);
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat result(result_rows, result_cols, CV_32FC1);
    const int bands = (result_rows + band - 1) / band;
    std::vector<std::optional<StrategyError>> errors(static_cast<std::size_t>(bands));
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) {
        const int first = i * band;
        const int last = std::min(result_rows, first + band);
        auto part = single_map(haystack.rowRange(first, last + needle.rows - 1), needle, floor);
        if (part) {
          part->copyTo(result.rowRange(first, last));
        } else {
          errors[std::size_t(i)] = part.error();
        }
      }
    });
    for (auto& error : errors) {
      if (error) return std::unexpected(std::move(*error));
    }
    return result;
  });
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
    const NeedleStats stats = needle_stats(needle);
    c.flat_ = stats.flat;
    c.norm_ = stats.norm;
    cv::Mat padded = cv::Mat::zeros(c.dft_size_, CV_32FC1);
    needle.convertTo(padded(cv::Rect(cv::Point(0, 0), needle.size())), CV_32F, 1.0,
                     -stats.sum / double(needle.total()));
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
    // window's own mean drops out; it is taken off before the transform all
    // the same, since on a bright, low-texture window the float rounding of
    // the large sums would otherwise show in the scores.
    cv::Mat padded = cv::Mat::zeros(dft_size_, CV_32FC1);
    window.convertTo(padded(cv::Rect(cv::Point(0, 0), window.size())), CV_32F, 1.0, -cv::mean(window)[0]);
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
        out[x] = normed_score(num_row[x], wsum, wsum2, inv_area, norm_);
      }
    }
    return result;
  });
}

StepResult<PointCorrelation> PointCorrelation::make(const cv::Mat& needle) {
  return guarded([&]() -> StepResult<PointCorrelation> {
    if (needle.type() != CV_8UC1 || needle.empty() || needle.total() > std::size_t(kMaxArea)) {
      return std::unexpected(
          StrategyError{fmt::format("point correlation needs an 8-bit grey needle of at most {} pixels", kMaxArea),
                        cv::Error::StsBadArg});
    }
    const NeedleStats stats = needle_stats(needle);
    PointCorrelation c;
    // Each row padded with zeros to whole vectors of eight pixels.
    c.width_ = needle.cols;
    c.needle_ = cv::Mat::zeros(needle.rows, (needle.cols + 7) / 8 * 8, CV_16S);
    needle.convertTo(c.needle_.colRange(0, needle.cols), CV_16S);
    for (int i = 0; i < needle.cols % 8; ++i) c.last_lanes_[std::size_t(i)] = -1;
    c.sum_ = stats.sum;
    c.norm_ = stats.norm;
    c.flat_ = stats.flat;
    return c;
  });
}

float PointCorrelation::score(const cv::Mat& haystack, cv::Point at) const {
  if (flat_) return 1.0f;
  // 255 * 255 * kMaxArea stays below 2^31.
  std::int32_t sum = 0;
  std::int32_t squares = 0;
  std::int32_t products = 0;
  const int width = width_;
#if CV_SIMD128
  const int vector_width = width - width % 8;
  // Where the row goes on past the needle's last pixels, they are loaded as
  // a whole vector too, the pixels beyond the needle masked out.
  const bool last_whole = vector_width < width && at.x + needle_.cols <= haystack.cols;
  const cv::v_int16x8 last_mask = cv::v_load(last_lanes_.data());
  const cv::v_int16x8 ones = cv::v_setall_s16(1);
  cv::v_int32x4 sums = cv::v_setzero_s32();
  cv::v_int32x4 square_sums = cv::v_setzero_s32();
  cv::v_int32x4 product_sums = cv::v_setzero_s32();
#endif
  for (int y = 0; y < needle_.rows; ++y) {
    const std::uint8_t* h = haystack.ptr<std::uint8_t>(at.y + y) + at.x;
    const std::int16_t* t = needle_.ptr<std::int16_t>(y);
    int x = 0;
#if CV_SIMD128
    for (; x < vector_width; x += 8) {
      const cv::v_int16x8 v = cv::v_reinterpret_as_s16(cv::v_load_expand(h + x));
      sums = cv::v_dotprod(v, ones, sums);
      square_sums = cv::v_dotprod(v, v, square_sums);
      product_sums = cv::v_dotprod(v, cv::v_load(t + x), product_sums);
    }
    if (last_whole) {
      const cv::v_int16x8 v = cv::v_reinterpret_as_s16(cv::v_load_expand(h + x)) & last_mask;
      sums = cv::v_dotprod(v, ones, sums);
      square_sums = cv::v_dotprod(v, v, square_sums);
      product_sums = cv::v_dotprod(v, cv::v_load(t + x), product_sums);
      x = width;
    }
#endif
    for (; x < width; ++x) {
      const std::int32_t v = h[x];
      sum += v;
      squares += v * v;
      products += v * t[x];
    }
  }
#if CV_SIMD128
  sum += cv::v_reduce_sum(sums);
  squares += cv::v_reduce_sum(square_sums);
  products += cv::v_reduce_sum(product_sums);
#endif
  const double inv_area = 1.0 / (double(width) * double(needle_.rows));
  return normed_score(double(products) - sum_ * double(sum) * inv_area, double(sum), double(squares), inv_area, norm_);
}

// The score at one place from exact sums of whole numbers, with
// matchTemplate's rules: an identical copy scores 1.0 to the last bit.
float exact_score_at(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at) {
  const NeedleStats stats = needle_stats(needle);
  if (stats.flat) return 1.0f;
  std::int64_t sum = 0;
  std::int64_t squares = 0;
  std::int64_t products = 0;
  for (int y = 0; y < needle.rows; ++y) {
    const uchar* h = haystack.ptr<uchar>(at.y + y) + at.x;
    const uchar* n = needle.ptr<uchar>(y);
    std::int32_t row_sum = 0;
    std::int32_t row_squares = 0;
    std::int32_t row_products = 0;
    for (int x = 0; x < needle.cols; ++x) {
      row_sum += h[x];
      row_squares += h[x] * h[x];
      row_products += h[x] * n[x];
    }
    sum += row_sum;
    squares += row_squares;
    products += row_products;
  }
  const double inv_area = 1.0 / double(needle.total());
  const float score = normed_score(double(products) - stats.sum * double(sum) * inv_area, double(sum), double(squares),
                                   inv_area, stats.norm);
  return std::clamp(score, -1.0f, 1.0f);
}

bool better(const BestLocation& a, const std::optional<BestLocation>& b) {
  return !b || a.score > b->score || (std::isnan(b->score) && !std::isnan(a.score)) ||
         (a.score == b->score &&
          (a.location.y < b->location.y || (a.location.y == b->location.y && a.location.x < b->location.x)));
}

namespace {

// arg_max, where `row_max` (if not empty) bounds each row's values from
// above: a row whose bound does not beat the best so far is not read. The
// rows read leave their highest there; an empty `row_max` is filled.
std::optional<BestLocation> bounded_arg_max(const cv::Mat& map, cv::Point origin, std::vector<float>& row_max) {
  if (map.empty()) return std::nullopt;
  // Plain compares in row order: only a strictly higher value moves the
  // best on, so a tie keeps the first, and NaN never wins. Only a row whose
  // highest beats the best so far is looked through for its first place of
  // it.
  const bool bounded = row_max.size() == std::size_t(map.rows);
  if (!bounded) row_max.assign(std::size_t(map.rows), 0.0f);
  float top = -std::numeric_limits<float>::infinity();
  cv::Point at(0, 0);
  for (int y = 0; y < map.rows; ++y) {
    if (bounded && !(row_max[std::size_t(y)] > top)) continue;
    const float* row = map.ptr<float>(y);
    const float highest = row_highest(row, map.cols);
    row_max[std::size_t(y)] = highest;
    if (!(highest > top)) continue;
    int x = 0;
    while (!(row[x] == highest)) ++x;
    top = row[x];
    at = {x, y};
  }
  return BestLocation{origin + at, top};
}

}  // namespace

std::optional<BestLocation> arg_max(const cv::Mat& map, cv::Point origin) {
  std::vector<float> row_max;
  return bounded_arg_max(map, origin, row_max);
}

std::optional<BestLocation> best_of(std::vector<Scored>& scored) {
  std::optional<BestLocation> best;
  for (Scored& s : scored) {
    const auto here = bounded_arg_max(s.map, s.at.tl(), s.row_max);
    if (here && better(*here, best)) best = here;
  }
  if (best) best->score = std::clamp(best->score, -1.0f, 1.0f);
  return best;
}

Scored bounded_scores(cv::Rect window, const cv::Mat& map, bool negated) {
  Scored scored(window, negated ? cv::Mat(map.size(), CV_32FC1) : map);
  scored.row_max.resize(std::size_t(map.rows));
  for (int y = 0; y < map.rows; ++y) {
    const float* in = map.ptr<float>(y);
    float* out = scored.map.ptr<float>(y);
    if (negated) {
      // As OpenCV negates: 0 stays +0.
      for (int x = 0; x < map.cols; ++x) out[x] = 0.0f - in[x];
    }
    // A negated row is still in the cache.
    scored.row_max[std::size_t(y)] = row_highest(out, map.cols);
  }
  return scored;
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
    cv::Mat map = result;
    if (map.type() != CV_32FC1) result.convertTo(map, CV_32F);
    const BestLocation best = arg_max(map).value_or(BestLocation{{0, 0}, 0.0f});
    const float score = std::isfinite(best.score) ? std::clamp(best.score, -1.0f, 1.0f) : 0.0f;
    return BestLocation{best.location, score};
  });
}

}  // namespace qv_match::strategies
