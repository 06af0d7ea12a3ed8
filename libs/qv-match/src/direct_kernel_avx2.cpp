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
  static constexpr int kPixels = 2;
  static Vector broadcast(std::int32_t v) { return _mm256_set1_epi32(v); }
  static Vector load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::int32_t* p, Vector v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static Vector multiply_add(Vector sum, Vector pairs, Vector coef) {
    return _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, coef));
  }
};

}  // namespace

void products_avx2(const ProductJob& job) { products_rows<Avx2>(job); }

void window_sums_avx2(const SumsRow& r) {
  // Locals, so that the stores need not reload the row's pointers.
  const std::size_t n = r.n;
  const std::uint8_t* __restrict come_row = r.come;
  const std::uint8_t* __restrict gone_row = r.gone;
  std::int32_t* __restrict column = r.column;
  std::int32_t* __restrict column_squares = r.column_squares;
  std::uint32_t* __restrict runs = r.runs;
  std::uint32_t* __restrict run_squares = r.run_squares;
  // Eight columns a step: brought down a row ((come - gone)(come + gone) is
  // what the squares gain), then their running sums: each vector's own (in
  // its two halves, then the lower half's last added to the upper) plus the
  // sum of all before it, the last lane of the vector before.
  const auto own = [](__m256i v) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    const __m256i last_of_lower = _mm256_permute2x128_si256(_mm256_shuffle_epi32(v, 0xFF), v, 0x08);
    return _mm256_add_epi32(v, last_of_lower);
  };
  const __m256i last = _mm256_set1_epi32(7);
  __m256i carry = _mm256_setzero_si256();
  __m256i carry_squares = _mm256_setzero_si256();
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    __m256i* at_column = reinterpret_cast<__m256i*>(column + x);
    __m256i* at_squares = reinterpret_cast<__m256i*>(column_squares + x);
    __m256i sums = _mm256_loadu_si256(at_column);
    __m256i squares = _mm256_loadu_si256(at_squares);
    if (come_row) {
      const __m256i come = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(come_row + x)));
      const __m256i gone = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(gone_row + x)));
      sums = _mm256_add_epi32(sums, _mm256_sub_epi32(come, gone));
      squares = _mm256_add_epi32(squares,
                                 _mm256_mullo_epi32(_mm256_sub_epi32(come, gone), _mm256_add_epi32(come, gone)));
      _mm256_storeu_si256(at_column, sums);
      _mm256_storeu_si256(at_squares, squares);
    }
    sums = _mm256_add_epi32(own(sums), carry);
    squares = _mm256_add_epi32(own(squares), carry_squares);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(runs + x + 1), sums);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(run_squares + x + 1), squares);
    carry = _mm256_permutevar8x32_epi32(sums, last);
    carry_squares = _mm256_permutevar8x32_epi32(squares, last);
  }
  std::uint32_t run = std::uint32_t(_mm256_cvtsi256_si32(carry));
  std::uint32_t run_square = std::uint32_t(_mm256_cvtsi256_si32(carry_squares));
  for (; x < n; ++x) {
    if (come_row) {
      const std::int32_t come = come_row[x];
      const std::int32_t gone = gone_row[x];
      column[x] += come - gone;
      column_squares[x] += come * come - gone * gone;
    }
    run += std::uint32_t(column[x]);
    run_square += std::uint32_t(column_squares[x]);
    runs[x + 1] = run;
    run_squares[x + 1] = run_square;
  }
  // The windows' sums: differences of running sums a window apart.
  const std::size_t width = r.width;
  const std::size_t cols = r.cols;
  std::int32_t* __restrict out_sums = r.sums;
  std::int32_t* __restrict out_squares = r.squares;
  const auto at = [](const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
  x = 0;
  for (; x + 8 <= cols; x += 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_sums + x), _mm256_sub_epi32(at(runs + x + width), at(runs + x)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_squares + x),
                        _mm256_sub_epi32(at(run_squares + x + width), at(run_squares + x)));
  }
  for (; x < cols; ++x) {
    out_sums[x] = std::int32_t(runs[x + width] - runs[x]);
    out_squares[x] = std::int32_t(run_squares[x + width] - run_squares[x]);
  }
}

namespace {

// The vector operations matchTemplate's rules take, on four doubles or
// eight floats.
struct Doubles {
  using V = __m256d;
  static V set(double v) { return _mm256_set1_pd(v); }
  static V and_not(V a, V b) { return _mm256_andnot_pd(a, b); }
  static V both(V a, V b) { return _mm256_and_pd(a, b); }
  static V less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static V greater(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static V times(V a, V b) { return _mm256_mul_pd(a, b); }
  static V over(V a, V b) { return _mm256_div_pd(a, b); }
  static V pick(V if_not, V if_set, V mask) { return _mm256_blendv_pd(if_not, if_set, mask); }
};
struct Floats {
  using V = __m256;
  static V set(double v) { return _mm256_set1_ps(float(v)); }
  static V and_not(V a, V b) { return _mm256_andnot_ps(a, b); }
  static V both(V a, V b) { return _mm256_and_ps(a, b); }
  static V less(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static V greater(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static V times(V a, V b) { return _mm256_mul_ps(a, b); }
  static V over(V a, V b) { return _mm256_div_ps(a, b); }
  static V pick(V if_not, V if_set, V mask) { return _mm256_blendv_ps(if_not, if_set, mask); }
};

// matchTemplate's rules from a numerator and the product of the norms `t`
// (0 for a flat window), as normed_score has them: the quotient where the
// numerator is inside t, its sign where it is inside 1.125 t (rounding), 0
// beyond.
template <class Ops>
typename Ops::V ruled(typename Ops::V num, typename Ops::V t) {
  using V = typename Ops::V;
  const V one = Ops::set(1.0);
  const V magnitude = Ops::and_not(Ops::set(-0.0), num);
  const V inside = Ops::less(magnitude, t);
  const V rounded = Ops::less(magnitude, Ops::times(t, Ops::set(1.125)));
  const V sign = Ops::pick(Ops::set(-1.0), one, Ops::greater(num, Ops::set(0.0)));
  const V ratio = Ops::over(num, Ops::pick(one, t, inside));
  return Ops::pick(Ops::both(rounded, sign), ratio, inside);
}

// Of four positions, from their correlations with the zero-mean needle
// (`values`): the numerators, the windows' spreads from the exact sums, and
// whether each window is flat, all in double as normed_score has them.
struct Spreads {
  __m256d num;
  __m256d diff2;
  __m256d flat;
};
Spreads spreads(const RowScores& r, __m256d values, int x) {
  const auto load = [](const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m256d sums = _mm256_cvtepi32_pd(load(r.sums + x));
  const __m256d squares = _mm256_cvtepi32_pd(load(r.squares + x));
  const __m256d num = _mm256_sub_pd(values, _mm256_mul_pd(_mm256_set1_pd(r.mean), sums));
  const __m256d diff2 = _mm256_max_pd(
      _mm256_sub_pd(squares, _mm256_mul_pd(_mm256_mul_pd(sums, sums), _mm256_set1_pd(r.inv_area))),
      _mm256_setzero_pd());
  const __m256d limit = _mm256_min_pd(_mm256_set1_pd(0.5),
                                      _mm256_mul_pd(_mm256_set1_pd(double(10 * FLT_EPSILON)), squares));
  return {num, diff2, _mm256_cmp_pd(diff2, limit, _CMP_LE_OQ)};
}

// normed_score four positions at a time, the same operations in the same
// order (no fused multiply-add), so the scores are the same to the bit.
int score_products(const RowScores& r) {
  const __m256d norm = _mm256_set1_pd(r.norm);
  int x = 0;
  for (; x + 4 <= r.cols; x += 4) {
    const __m128i products = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.products + x));
    const Spreads s = spreads(r, _mm256_cvtepi32_pd(products), x);
    const __m256d t = _mm256_andnot_pd(s.flat, _mm256_mul_pd(_mm256_sqrt_pd(s.diff2), norm));
    _mm_storeu_ps(r.out + x, _mm256_cvtpd_ps(ruled<Doubles>(s.num, t)));
  }
  return x;
}

// correlation_score eight positions at a time, the same operations in the
// same order: the window's spread in double, the root and the quotient in
// float.
int score_correlations(const RowScores& r) {
  const __m256 norm = _mm256_set1_ps(float(r.norm));
  // The four positions' numerators, spreads and flat masks in float: a lane
  // of all ones stays a NaN of all ones through the conversion.
  struct Quarter {
    __m128 num;
    __m128 spread;
    __m128 flat;
  };
  const auto quarter = [&](int x) {
    const Spreads s = spreads(r, _mm256_cvtps_pd(_mm_loadu_ps(r.correlations + x)), x);
    return Quarter{_mm256_cvtpd_ps(s.num), _mm256_cvtpd_ps(s.diff2), _mm256_cvtpd_ps(s.flat)};
  };
  int x = 0;
  for (; x + 8 <= r.cols; x += 8) {
    const Quarter low = quarter(x);
    const Quarter high = quarter(x + 4);
    const __m256 num = _mm256_set_m128(high.num, low.num);
    const __m256 spread = _mm256_set_m128(high.spread, low.spread);
    const __m256 flat = _mm256_set_m128(high.flat, low.flat);
    const __m256 t = _mm256_andnot_ps(flat, _mm256_mul_ps(_mm256_sqrt_ps(spread), norm));
    _mm256_storeu_ps(r.out + x, ruled<Floats>(num, t));
  }
  return x;
}

}  // namespace

int score_row_avx2(const RowScores& r) { return r.correlations ? score_correlations(r) : score_products(r); }

}  // namespace qv_match::strategies::kernel
