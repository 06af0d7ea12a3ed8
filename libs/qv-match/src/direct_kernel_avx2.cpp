// The direct kernel's loops on AVX2, compiled for AVX2 and called only where
// the CPU has it (direct_kernel.cpp decides).

#include <immintrin.h>

#include <cfloat>

#include "direct_kernel_loops.hpp"

namespace qv_match::strategies::kernel {

namespace {

struct Avx2 {
  using Vector = __m256i;
  static constexpr int kLanes = 8;
  static Vector zero() { return _mm256_setzero_si256(); }
  static Vector broadcast(std::int32_t v) { return _mm256_set1_epi32(v); }
  static Vector load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::int32_t* p, Vector v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static Vector multiply_add(Vector sum, Vector pairs, Vector coef) {
    return _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, coef));
  }
};

}  // namespace

void products_avx2(const ProductJob& job) { products_rows<Avx2>(job); }

namespace {

// normed_score four positions at a time, the same operations in the same
// order (no fused multiply-add), so the scores are the same to the bit.
int score_products(const RowScores& r) {
  const __m256d mean = _mm256_set1_pd(r.mean);
  const __m256d inv_area = _mm256_set1_pd(r.inv_area);
  const __m256d norm = _mm256_set1_pd(r.norm);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d epsilons = _mm256_set1_pd(double(10 * FLT_EPSILON));
  const __m256d wide = _mm256_set1_pd(1.125);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d minus_one = _mm256_set1_pd(-1.0);
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  const auto load = [](const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  int x = 0;
  for (; x + 4 <= r.cols; x += 4) {
    const __m256d products = _mm256_cvtepi32_pd(load(r.products + x));
    const __m256d sums = _mm256_cvtepi32_pd(load(r.sums + x));
    const __m256d squares = _mm256_cvtepi32_pd(load(r.squares + x));
    const __m256d num = _mm256_sub_pd(products, _mm256_mul_pd(mean, sums));
    const __m256d diff2 = _mm256_max_pd(_mm256_sub_pd(squares, _mm256_mul_pd(_mm256_mul_pd(sums, sums), inv_area)),
                                        zero);
    const __m256d flat = _mm256_cmp_pd(diff2, _mm256_min_pd(half, _mm256_mul_pd(epsilons, squares)), _CMP_LE_OQ);
    const __m256d t = _mm256_andnot_pd(flat, _mm256_mul_pd(_mm256_sqrt_pd(diff2), norm));
    const __m256d magnitude = _mm256_andnot_pd(sign_bit, num);
    const __m256d inside = _mm256_cmp_pd(magnitude, t, _CMP_LT_OQ);
    const __m256d rounded = _mm256_cmp_pd(magnitude, _mm256_mul_pd(t, wide), _CMP_LT_OQ);
    const __m256d sign = _mm256_blendv_pd(minus_one, one, _mm256_cmp_pd(num, zero, _CMP_GT_OQ));
    const __m256d ratio = _mm256_div_pd(num, _mm256_blendv_pd(one, t, inside));
    const __m256d score = _mm256_blendv_pd(_mm256_and_pd(rounded, sign), ratio, inside);
    _mm_storeu_ps(r.out + x, _mm256_cvtpd_ps(score));
  }
  return x;
}

// correlation_score eight positions at a time, the same operations in the
// same order: the window's spread in double, the root and the quotient in
// float.
int score_correlations(const RowScores& r) {
  const __m256d mean = _mm256_set1_pd(r.mean);
  const __m256d inv_area = _mm256_set1_pd(r.inv_area);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d epsilons = _mm256_set1_pd(double(10 * FLT_EPSILON));
  const __m256d zero_d = _mm256_setzero_pd();
  const __m256 norm = _mm256_set1_ps(float(r.norm));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 wide = _mm256_set1_ps(1.125f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 minus_one = _mm256_set1_ps(-1.0f);
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const auto load = [](const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  // Four positions' numerators and spreads, and whether each window is flat.
  struct Quarter {
    __m128 num;
    __m128 spread;
    __m128 flat;
  };
  const auto quarter = [&](int x) {
    const __m256d sums = _mm256_cvtepi32_pd(load(r.sums + x));
    const __m256d squares = _mm256_cvtepi32_pd(load(r.squares + x));
    const __m256d num = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(r.correlations + x)), _mm256_mul_pd(mean, sums));
    const __m256d diff2 = _mm256_max_pd(_mm256_sub_pd(squares, _mm256_mul_pd(_mm256_mul_pd(sums, sums), inv_area)),
                                        zero_d);
    const __m256d flat = _mm256_cmp_pd(diff2, _mm256_min_pd(half, _mm256_mul_pd(epsilons, squares)), _CMP_LE_OQ);
    // A lane of all ones stays a NaN of all ones through the conversion.
    return Quarter{_mm256_cvtpd_ps(num), _mm256_cvtpd_ps(diff2), _mm256_cvtpd_ps(flat)};
  };
  int x = 0;
  for (; x + 8 <= r.cols; x += 8) {
    const Quarter low = quarter(x);
    const Quarter high = quarter(x + 4);
    const __m256 num = _mm256_set_m128(high.num, low.num);
    const __m256 spread = _mm256_set_m128(high.spread, low.spread);
    const __m256 flat = _mm256_set_m128(high.flat, low.flat);
    const __m256 t = _mm256_andnot_ps(flat, _mm256_mul_ps(_mm256_sqrt_ps(spread), norm));
    const __m256 magnitude = _mm256_andnot_ps(sign_bit, num);
    const __m256 inside = _mm256_cmp_ps(magnitude, t, _CMP_LT_OQ);
    const __m256 rounded = _mm256_cmp_ps(magnitude, _mm256_mul_ps(t, wide), _CMP_LT_OQ);
    const __m256 sign = _mm256_blendv_ps(minus_one, one, _mm256_cmp_ps(num, zero, _CMP_GT_OQ));
    const __m256 ratio = _mm256_div_ps(num, _mm256_blendv_ps(one, t, inside));
    _mm256_storeu_ps(r.out + x, _mm256_blendv_ps(_mm256_and_ps(rounded, sign), ratio, inside));
  }
  return x;
}

}  // namespace

int score_row_avx2(const RowScores& r) { return r.correlations ? score_correlations(r) : score_products(r); }

}  // namespace qv_match::strategies::kernel
