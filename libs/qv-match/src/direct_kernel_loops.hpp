#pragma once
// The direct kernel's inner loops, written once for any vector width: each
// instruction set instantiates them with its own operations, the AVX2 and
// AVX-512 ones in files of their own that are compiled for them
// (direct_kernel_avx2.cpp, direct_kernel_avx512.cpp). Those files include
// nothing but this and the intrinsics, so that no inline function compiled
// for them can stand in for the baseline's.

#include <cstddef>
#include <cstdint>

namespace qv_match::strategies::kernel {

struct ProductJob {
  const std::int32_t* image;  // the image's rows laid out for `Ops` (see LaidOutImage)
  std::size_t stride;         // of `image`, per image row
  const std::int32_t* coefs;  // the needle's pixels laid out alike, per needle row
  int needle_rows;
  int coefs_per_row;
  int rows;
  int padded_cols;      // a multiple of the widest vector's lanes
  std::int32_t offset;  // added to every sum
  std::int32_t* out;    // rows x padded_cols
};

// Two result rows at a time, in blocks of four vectors of results, then
// single vectors for the rest of the padded row: each image row is loaded
// once for both (needle row j of the upper, j - 1 of the lower), and the
// needle's coefficients once per block. `Ops` gives the vector type, its
// lanes of 32 bits, the pixels a lane's value holds (two 16-bit ones or four
// bytes), and broadcast, load, store and a multiply-add of those pixels into
// 32-bit sums.
template <class Ops>
void products_rows(const ProductJob& job) {
  using Vector = typename Ops::Vector;
  constexpr int lanes = Ops::kLanes;
  const auto coefs_of = [&](int j) { return job.coefs + std::size_t(j) * std::size_t(job.coefs_per_row); };
  // `count` result rows from `y` on (one or two), `width` vectors (four or
  // one) from column x.
  const auto block = [&]<int width>(int y, int count, int x) {
    Vector upper[width];
    Vector lower[width];
    const Vector start = Ops::broadcast(job.offset);
    for (int i = 0; i < width; ++i) upper[i] = lower[i] = start;
    for (int j = 0; j < job.needle_rows + count - 1; ++j) {
      const std::int32_t* p = job.image + job.stride * std::size_t(y + j) + x;
      const bool to_upper = j < job.needle_rows;
      const bool to_lower = count == 2 && j > 0;
      const std::int32_t* c_upper = to_upper ? coefs_of(j) : nullptr;
      const std::int32_t* c_lower = to_lower ? coefs_of(j - 1) : nullptr;
      for (int k = 0; k < job.coefs_per_row; ++k, p += Ops::kPixels) {
        Vector loaded[width];
        for (int i = 0; i < width; ++i) loaded[i] = Ops::load(p + i * lanes);
        if (to_upper) {
          const Vector coef = Ops::broadcast(c_upper[k]);
          for (int i = 0; i < width; ++i) upper[i] = Ops::multiply_add(upper[i], loaded[i], coef);
        }
        if (to_lower) {
          const Vector coef = Ops::broadcast(c_lower[k]);
          for (int i = 0; i < width; ++i) lower[i] = Ops::multiply_add(lower[i], loaded[i], coef);
        }
      }
    }
    std::int32_t* out = job.out + std::size_t(y) * std::size_t(job.padded_cols) + x;
    for (int i = 0; i < width; ++i) Ops::store(out + i * lanes, upper[i]);
    if (count == 2) {
      for (int i = 0; i < width; ++i) Ops::store(out + job.padded_cols + i * lanes, lower[i]);
    }
  };
  for (int y = 0; y < job.rows; y += 2) {
    const int count = job.rows - y < 2 ? 1 : 2;
    int x = 0;
    for (; x + 4 * lanes <= job.padded_cols; x += 4 * lanes) block.template operator()<4>(y, count, x);
    for (; x < job.padded_cols; x += lanes) block.template operator()<1>(y, count, x);
  }
}

// One row of scores from the exact sums (see normed_score), of the
// products or, where they come through transforms, of `correlations`.
struct RowScores {
  const std::int32_t* products;
  const float* correlations;
  const std::int32_t* sums;
  const std::int32_t* squares;
  int cols;
  double mean;
  double inv_area;
  double norm;
  float* out;
};

#if defined(__x86_64__)
// The products of bytes: the image's pixels less 128 as signed bytes, the
// needle's as unsigned ones (see LaidOutImage).
void byte_products_avx512(const ProductJob& job);
// Four bytes per 32-bit value of `out`, `cols` of them: the pixels from x to
// x + 3 of `row`, each less 128 (as signed bytes); past the row, zero.
void byte_quads_avx512(const std::uint8_t* row, int row_cols, std::int32_t* out, int cols);
void products_avx2(const ProductJob& job);
// One output row of WindowSums: the columns' sums brought down a row (the
// pixels of `come` added, those of `gone` taken off, where they are given),
// their running sums along the row (wrapping) and the windows' sums.
struct SumsRow {
  const std::uint8_t* come;
  const std::uint8_t* gone;
  std::int32_t* column;
  std::int32_t* column_squares;
  std::size_t n;               // the image's columns
  std::uint32_t* runs;         // n + 1 of them, the first 0
  std::uint32_t* run_squares;  // alike
  std::size_t width;           // of a window
  std::size_t cols;            // windows along the row
  std::int32_t* sums;
  std::int32_t* squares;
};
void window_sums_avx2(const SumsRow& r);
// Scores the row four (exact products) or eight (correlations through
// transforms) positions at a time and returns how many it scored (the rest,
// fewer than a step, are the caller's).
int score_row_avx2(const RowScores& r);
#endif

}  // namespace qv_match::strategies::kernel
