// The direct kernel's products on AVX-512 with its multiply-adds of bytes
// into 32-bit sums in one step (VNNI), compiled for them and called only
// where the CPU has them (direct_kernel.cpp decides).

#include <immintrin.h>

#include "direct_kernel_loops.hpp"

namespace qv_match::strategies::kernel {

namespace {

// Four pixels a lane: one multiply-add takes four needle pixels at 16
// positions.
struct Avx512Bytes {
  using Vector = __m512i;
  static constexpr int kLanes = 16;
  static constexpr int kPixels = 4;
  static Vector broadcast(std::int32_t v) { return _mm512_set1_epi32(v); }
  static Vector load(const std::int32_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::int32_t* p, Vector v) { _mm512_storeu_si512(p, v); }
  // The needle's unsigned bytes times the image's signed ones, the four
  // products and the sum wrapping in 32 bits.
  static Vector multiply_add(Vector sum, Vector bytes, Vector coef) { return _mm512_dpbusd_epi32(sum, coef, bytes); }
};

}  // namespace

void byte_products_avx512(const ProductJob& job) { products_rows<Avx512Bytes>(job); }

void byte_quads_avx512(const std::uint8_t* row, int row_cols, std::int32_t* out, int cols) {
  const __m512i less_128 = _mm512_set1_epi32(0x80808080);
  int x = 0;
  // 16 values from 19 pixels: the pixels from x + i on, widened and shifted
  // into byte i. (The masked forms of the widening and the shift: the
  // unmasked ones start from an undefined vector, which GCC 12 takes for an
  // uninitialised one.)
  constexpr __mmask16 all = 0xffff;
  for (; x + 19 <= row_cols && x + 16 <= cols; x += 16) {
    const auto at = [&](int i) {
      const __m512i pixels = _mm512_maskz_cvtepu8_epi32(all,
                                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + i)));
      return i == 0 ? pixels : _mm512_maskz_slli_epi32(all, pixels, unsigned(8 * i));
    };
    const __m512i low = _mm512_or_si512(at(0), at(1));
    const __m512i high = _mm512_or_si512(at(2), at(3));
    _mm512_storeu_si512(out + x, _mm512_xor_si512(_mm512_or_si512(low, high), less_128));
  }
  for (; x < cols; ++x) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (x + i < row_cols) v |= std::uint32_t(row[x + i] ^ 0x80) << (8 * i);
    }
    out[x] = std::int32_t(v);
  }
}

}  // namespace qv_match::strategies::kernel
