#pragma once
// Drawing of the recorder benchmarks' synthetic desktops: plain boxes and a
// 12 x 19 arrow pointer (white, black outline, its tip at the point).

#include <algorithm>
#include <cstdint>

#include "do_zave/types.hpp"

namespace recorder_bench {

inline void fill(do_zave::RgbaImage& img, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h,
                 std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (std::int64_t y = std::max<std::int64_t>(y0, 0); y < std::min<std::int64_t>(y0 + h, img.height); ++y) {
    for (std::int64_t x = std::max<std::int64_t>(x0, 0); x < std::min<std::int64_t>(x0 + w, img.width); ++x) {
      std::uint8_t* p = img.pixel(std::uint32_t(x), std::uint32_t(y));
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
}

inline void paste_pointer(do_zave::RgbaImage& img, std::int32_t x, std::int32_t y) {
  for (std::int32_t row = 0; row < 19; ++row) {
    const std::int32_t width = std::min(12, row * 12 / 18 + 1);
    fill(img, x, y + row, width, 1, 255, 255, 255);
    fill(img, x, y + row, 1, 1, 0, 0, 0);
    fill(img, x + width - 1, y + row, 1, 1, 0, 0, 0);
  }
}

}  // namespace recorder_bench
