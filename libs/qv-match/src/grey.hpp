#pragma once
// The grey of an RGBA pixel as OpenCV's cvtColor(COLOR_RGBA2GRAY) takes it,
// to the bit: weights of 15 bits, rounded to the nearest; alpha plays no
// part.

#include <cstddef>
#include <cstdint>

namespace qv_match::strategies::detail {

inline constexpr int kGreyRed = 9798;
inline constexpr int kGreyGreen = 19235;
inline constexpr int kGreyBlue = 3735;
inline constexpr int kGreyShift = 15;

inline std::uint8_t grey_of(const std::uint8_t* rgba) {
  return std::uint8_t((rgba[0] * kGreyRed + rgba[1] * kGreyGreen + rgba[2] * kGreyBlue + (1 << (kGreyShift - 1))) >>
                      kGreyShift);
}

#if defined(__x86_64__)
// `pixels` RGBA pixels to grey, 32 a step.
void rgba_to_grey_avx2(const std::uint8_t* rgba, std::uint8_t* grey, std::size_t pixels);
#endif

}  // namespace qv_match::strategies::detail
