// The screenshot's conversion to grey on AVX2, compiled for it and called
// only where the CPU has it (preparation.cpp decides).

#include "grey.hpp"

#include <immintrin.h>

namespace qv_match::strategies::detail {

void rgba_to_grey_avx2(const std::uint8_t* rgba, std::uint8_t* grey, std::size_t pixels) {
  // Of each pixel's 32 bits, red and blue as one pair of 16-bit halves and
  // green and alpha as another, each pair times its weights in one step.
  const __m256i low_bytes = _mm256_set1_epi32(0x00ff00ff);
  const __m256i red_blue = _mm256_set1_epi32(kGreyRed | (kGreyBlue << 16));
  const __m256i green_alpha = _mm256_set1_epi32(kGreyGreen);
  const __m256i half = _mm256_set1_epi32(1 << (kGreyShift - 1));
  const auto eight = [&](const std::uint8_t* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(v, low_bytes), red_blue),
                                         _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi32(v, 8), low_bytes),
                                                           green_alpha));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, half), kGreyShift);
  };
  // The packs work within 128-bit lanes: the last step puts the four
  // groups of four bytes in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= pixels; i += 32) {
    const std::uint8_t* p = rgba + 4 * i;
    const __m256i low = _mm256_packus_epi32(eight(p), eight(p + 32));
    const __m256i high = _mm256_packus_epi32(eight(p + 64), eight(p + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + i),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order));
  }
  for (; i < pixels; ++i) grey[i] = grey_of(rgba + 4 * i);
}

}  // namespace qv_match::strategies::detail
