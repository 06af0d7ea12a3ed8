#pragma once
// Synthetic screenshots for the matcher tests: seeded textured noise, flat
// rectangles, pasted patches.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

#include <opencv2/imgproc.hpp>

#include "do_zave/types.hpp"

namespace qv_match::testing {

using do_zave::CapturedFrame;
using do_zave::RgbaImage;

// Noise in 4x4 blocks plus a little per-pixel grain: enough structure to
// survive a pyrDown, enough detail to pin the exact position.
inline RgbaImage textured_noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::uint32_t bw = (w + 3) / 4, bh = (h + 3) / 4;
  std::vector<std::uint8_t> blocks(std::size_t(bw) * bh * 3);
  for (auto& b : blocks) b = std::uint8_t(rng() & 0xFF);
  RgbaImage img(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixel(x, y);
      const std::uint8_t* b = &blocks[(std::size_t(y / 4) * bw + x / 4) * 3];
      for (int c = 0; c < 3; ++c) {
        const int grain = int(rng() % 33) - 16;
        p[c] = std::uint8_t(std::clamp(int(b[c]) + grain, 0, 255));
      }
      p[3] = 255;
    }
  }
  return img;
}

// A screenshot read by OpenCV (BGR) as the capture backend delivers it.
inline RgbaImage rgba_of(const cv::Mat& bgr) {
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  RgbaImage image(std::uint32_t(rgba.cols), std::uint32_t(rgba.rows));
  for (int y = 0; y < rgba.rows; ++y) {
    std::memcpy(image.pixel(0, std::uint32_t(y)), rgba.ptr(y), std::size_t(rgba.cols) * 4);
  }
  return image;
}

inline RgbaImage uniform(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                         std::uint8_t a = 255) {
  RgbaImage img(w, h);
  for (std::size_t i = 0; i < img.data.size(); i += 4) {
    img.data[i] = r;
    img.data[i + 1] = g;
    img.data[i + 2] = b;
    img.data[i + 3] = a;
  }
  return img;
}

inline void fill_rect(RgbaImage& img, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                      std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (std::uint32_t yy = y; yy < std::min(img.height, y + h); ++yy) {
    for (std::uint32_t xx = x; xx < std::min(img.width, x + w); ++xx) {
      std::uint8_t* p = img.pixel(xx, yy);
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
}

// Flat rectangles of random colours and sizes on a grey background.
inline RgbaImage rectangles(std::uint32_t w, std::uint32_t h, std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  RgbaImage img = uniform(w, h, 128, 128, 128);
  for (int i = 0; i < count; ++i) {
    const std::uint32_t rw = 6 + rng() % 40, rh = 6 + rng() % 40;
    const std::uint32_t x = rng() % w, y = rng() % h;
    fill_rect(img, x, y, rw, rh, std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()));
  }
  return img;
}

inline void paste(RgbaImage& dst, const RgbaImage& src, std::uint32_t x, std::uint32_t y) {
  for (std::uint32_t yy = 0; yy < src.height; ++yy) {
    std::copy_n(src.pixel(0, yy), std::size_t(src.width) * 4, dst.pixel(x, y + yy));
  }
}

inline RgbaImage cut(const RgbaImage& src, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  RgbaImage out(w, h);
  for (std::uint32_t yy = 0; yy < h; ++yy) std::copy_n(src.pixel(x, y + yy), std::size_t(w) * 4, out.pixel(0, yy));
  return out;
}

inline CapturedFrame frame_of(RgbaImage img) { return do_zave::new_captured_frame(std::move(img), 0, 96.0f); }

}  // namespace qv_match::testing
