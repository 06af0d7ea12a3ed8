#pragma once
// The direct kernel's inner loops, written once for any vector width: each
// instruction set instantiates them with its own operations, the AVX2 ones in
// a file of their own that is compiled for AVX2 (direct_kernel_avx2.cpp).
// That file includes nothing but this and the intrinsics, so that no inline
// function compiled for AVX2 can stand in for the baseline's.

#include <cstddef>
#include <cstdint>

namespace qv_match::strategies::kernel {

struct ProductJob {
  const std::int32_t* pairs;  // the image's rows as pairs of 16-bit pixels
  std::size_t stride;         // of `pairs`, per image row
  const std::int32_t* coefs;  // the needle's pixels in pairs, per needle row
  int needle_rows;
  int pairs_per_row;
  int rows;
  int padded_cols;    // a multiple of the widest vector's lanes
  std::int32_t* out;  // rows x padded_cols
};

// Blocks of four vectors of results, then single vectors for the rest of the
// padded row: the needle's pairs are loaded once per block. `Ops` gives the
// vector type, its lanes of 32 bits, and zero, broadcast, load, store and a
// multiply-add of 16-bit pairs into 32-bit sums.
template <class Ops>
void products_rows(const ProductJob& job) {
  using Vector = typename Ops::Vector;
  constexpr int lanes = Ops::kLanes;
  for (int y = 0; y < job.rows; ++y) {
    std::int32_t* out = job.out + std::size_t(y) * std::size_t(job.padded_cols);
    int x = 0;
    for (; x + 4 * lanes <= job.padded_cols; x += 4 * lanes) {
      Vector a0 = Ops::zero(), a1 = Ops::zero(), a2 = Ops::zero(), a3 = Ops::zero();
      for (int j = 0; j < job.needle_rows; ++j) {
        const std::int32_t* p = job.pairs + job.stride * std::size_t(y + j) + x;
        const std::int32_t* c = job.coefs + std::size_t(j) * std::size_t(job.pairs_per_row);
        for (int k = 0; k < job.pairs_per_row; ++k, p += 2) {
          const Vector coef = Ops::broadcast(c[k]);
          a0 = Ops::multiply_add(a0, Ops::load(p), coef);
          a1 = Ops::multiply_add(a1, Ops::load(p + lanes), coef);
          a2 = Ops::multiply_add(a2, Ops::load(p + 2 * lanes), coef);
          a3 = Ops::multiply_add(a3, Ops::load(p + 3 * lanes), coef);
        }
      }
      Ops::store(out + x, a0);
      Ops::store(out + x + lanes, a1);
      Ops::store(out + x + 2 * lanes, a2);
      Ops::store(out + x + 3 * lanes, a3);
    }
    for (; x < job.padded_cols; x += lanes) {
      Vector a0 = Ops::zero();
      for (int j = 0; j < job.needle_rows; ++j) {
        const std::int32_t* p = job.pairs + job.stride * std::size_t(y + j) + x;
        const std::int32_t* c = job.coefs + std::size_t(j) * std::size_t(job.pairs_per_row);
        for (int k = 0; k < job.pairs_per_row; ++k, p += 2) {
          a0 = Ops::multiply_add(a0, Ops::load(p), Ops::broadcast(c[k]));
        }
      }
      Ops::store(out + x, a0);
    }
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
void products_avx2(const ProductJob& job);
// Scores the row four positions at a time and returns how many it scored
// (the rest, fewer than four, are the caller's).
int score_row_avx2(const RowScores& r);
#endif

}  // namespace qv_match::strategies::kernel
