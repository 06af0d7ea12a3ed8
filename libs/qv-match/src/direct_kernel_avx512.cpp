// The direct kernel's products on AVX-512 with its multiply-adds of 16-bit
// pairs into 32-bit sums in one step (VNNI), compiled for them and called
// only where the CPU has them (direct_kernel.cpp decides).

#include <immintrin.h>

#include "direct_kernel_loops.hpp"

namespace qv_match::strategies::kernel {

namespace {

struct Avx512 {
  using Vector = __m512i;
  static constexpr int kLanes = 16;
  static Vector zero() { return _mm512_setzero_si512(); }
  static Vector broadcast(std::int32_t v) { return _mm512_set1_epi32(v); }
  static Vector load(const std::int32_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::int32_t* p, Vector v) { _mm512_storeu_si512(p, v); }
  // The sum and the pairs' products wrap in 32 bits as madd and add do.
  static Vector multiply_add(Vector sum, Vector pairs, Vector coef) { return _mm512_dpwssd_epi32(sum, pairs, coef); }
};

}  // namespace

void products_avx512(const ProductJob& job) { products_rows<Avx512>(job); }

}  // namespace qv_match::strategies::kernel
