#pragma once
// The direct kernel: a small 8-bit needle slid over an image with exact
// integer sums. Its inner loops run on the CPU's widest vectors (AVX-512
// with VNNI for the products and AVX2 for the rest where it has them, SSE2 as
// the baseline, plain C++ elsewhere).

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace qv_match::strategies::kernel {

// Result rows are padded to a multiple of this many columns (an AVX2
// vector's), or of twice as many where the products run on AVX-512: see
// padded_cols. The cost of a map is judged by this one, on every CPU.
inline constexpr int kProductBlock = 8;
// `cols` result columns padded for the vectors the products run on.
int padded_cols(int cols);

// matchTemplate's TM_CCOEFF_NORMED score from the window correlated with the
// zero-mean needle (`num`), the window's sum and sum of squares, and the
// needle's norm: with its rules for flat windows and rounding.
inline float normed_score(double num, double wsum, double wsum2, double inv_area, double norm) {
  const double diff2 = std::max(wsum2 - wsum * wsum * inv_area, 0.0);
  const double t = diff2 <= std::min(0.5, 10 * FLT_EPSILON * wsum2) ? 0.0 : std::sqrt(diff2) * norm;
  if (std::fabs(num) < t) return static_cast<float>(num / t);
  if (std::fabs(num) < t * 1.125) return num > 0 ? 1.0f : -1.0f;
  return 0.0f;
}

// An image laid out for the products: each row as pairs of neighbouring
// pixels, one 16-bit half each, so that one multiply-add of 16-bit pairs
// takes two needle pixels at several positions; or where the products run on
// AVX-512, as fours, one byte each (the pixel less 128, signed), so that one
// multiply-add of bytes takes four.
struct LaidOutImage {
  std::unique_ptr<std::int32_t[]> values;
  std::size_t stride = 0;
  int pixels = 2;  // per value
};
LaidOutImage laid_out(const cv::Mat& image, int padded_cols, int needle_cols);

// The needle's pixels laid out for either form, per row: in pairs (i, i + 1)
// of 16-bit halves, an odd last one with zero, and in fours of bytes, zeros
// past the row.
struct NeedleCoefs {
  std::vector<std::int32_t> pairs;
  std::vector<std::int32_t> quads;
};
NeedleCoefs needle_coefs(const cv::Mat& needle);

// Products of the needle's first `needle_rows` rows with the image: out(y, x)
// = sum of needle(j, i) * image(y + j, x + i) for `rows` rows of
// `padded_cols` positions, exact in 32 bits for needles of up to
// PointCorrelation::kMaxArea pixels.
void products(const LaidOutImage& image, const NeedleCoefs& coefs, int needle_rows, int needle_cols, int rows,
              int padded_cols, std::int32_t* out);

// normed_score at every position of a row, from its products, window sums
// and sums of squares.
void score_row(const std::int32_t* products, const std::int32_t* sums, const std::int32_t* squares, int cols,
               double mean, double inv_area, double norm, float* out);
// The same from correlations through transforms (float, as matchTemplate's),
// the root and the quotient taken in float too.
void score_row(const float* correlations, const std::int32_t* sums, const std::int32_t* squares, int cols, double mean,
               double inv_area, double norm, float* out);

// The vectors the loops may use where the CPU has them (see allow_vectors).
enum class Vectors { widest, avx2, baseline };
void set_vectors(Vectors allowed);
// Whether the products multiply bytes, four needle pixels a step (AVX-512
// with VNNI), rather than pairs of 16-bit values.
bool byte_products();

// Sums and sums of squares of the image's windows of `width` columns and the
// needle rows [first, last) below each output row, kept running down the
// columns. 32 bits hold them: 255 * 255 * PointCorrelation::kMaxArea < 2^31.
class WindowSums {
 public:
  WindowSums(const cv::Mat& image, int first, int last, int width, int cols);
  // Output rows come in order 0, 1, 2, ...
  void row(int y);
  const std::int32_t* sums() const { return sums_.data(); }
  const std::int32_t* squares() const { return squares_.data(); }

 private:
  const cv::Mat& image_;
  int first_;
  int last_;
  int width_;
  int cols_;
  std::vector<std::int32_t> column_;
  std::vector<std::int32_t> column_squares_;
  std::vector<std::uint32_t> run_;
  std::vector<std::uint32_t> run_squares_;
  std::vector<std::int32_t> sums_;
  std::vector<std::int32_t> squares_;
};

// Products of the needle rows from `first` on (the needle as 16-bit
// integers) with the image at one position.
std::int32_t products_at(const cv::Mat& image, const cv::Mat& needle16, int first, cv::Point at);

}  // namespace qv_match::strategies::kernel
