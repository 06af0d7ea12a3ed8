#pragma once
// Shared pieces of the recorder tests: a temporary directory, synthetic
// frames (a textured background and a cursor sprite) and an independent PNG
// reader and writer built directly on OpenCV.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "do_zave/types.hpp"

namespace recorder_test {

using do_zave::RgbaImage;

// Environment changes of one test, undone afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/qv-recorder-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A background whose every 4x4 block has its own colour, so that any two
// squares of it differ.
inline RgbaImage textured(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  const std::uint32_t bw = (w + 3) / 4, bh = (h + 3) / 4;
  std::vector<std::uint8_t> v(std::size_t(bw) * bh * 3);
  for (auto& b : v) b = static_cast<std::uint8_t>(dist(rng));
  RgbaImage img(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* s = &v[(std::size_t(y / 4) * bw + x / 4) * 3];
      std::uint8_t* p = img.pixel(x, y);
      p[0] = s[0], p[1] = s[1], p[2] = s[2], p[3] = 255;
    }
  }
  return img;
}

inline RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage img(w, h);
  for (std::size_t i = 0; i < img.data.size(); i += 4) {
    img.data[i] = r, img.data[i + 1] = g, img.data[i + 2] = b, img.data[i + 3] = 255;
  }
  return img;
}

// Sets `count` pixels (row by row inside a box of `box_w` columns starting
// at (x, y)) to a colour far from anything the texture has nearby.
inline void mark_pixels(RgbaImage& img, std::uint32_t x, std::uint32_t y, std::uint32_t box_w, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* p = img.pixel(x + i % box_w, y + i / box_w);
    p[0] = static_cast<std::uint8_t>(p[0] < 128 ? 255 : 0);
    p[1] = static_cast<std::uint8_t>(p[1] < 128 ? 255 : 0);
    p[2] = static_cast<std::uint8_t>(p[2] < 128 ? 255 : 0);
  }
}

// A 12x19 arrow-like pointer: white with a black outline, its tip at (0, 0).
inline void paste_cursor(RgbaImage& img, std::int32_t x, std::int32_t y) {
  for (std::int32_t row = 0; row < 19; ++row) {
    const std::int32_t width = std::min(12, row * 12 / 18 + 1);
    for (std::int32_t col = 0; col < width; ++col) {
      const std::int64_t px = std::int64_t(x) + col, py = std::int64_t(y) + row;
      if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
      const bool edge = col == 0 || col == width - 1 || row == 18;
      std::uint8_t* p = img.pixel(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py));
      const std::uint8_t v = edge ? 0 : 255;
      p[0] = p[1] = p[2] = v;
    }
  }
}

inline RgbaImage cut(const RgbaImage& img, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  RgbaImage out(w, h);
  for (std::uint32_t r = 0; r < h; ++r) std::memcpy(out.pixel(0, r), img.pixel(x, r + y), std::size_t(w) * 4);
  return out;
}

inline void write_png(const std::filesystem::path& path, const RgbaImage& img) {
  std::filesystem::create_directories(path.parent_path());
  cv::Mat rgba(int(img.height), int(img.width), CV_8UC4, const_cast<std::uint8_t*>(img.data.data()));
  cv::Mat bgra;
  cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
  ASSERT_TRUE(cv::imwrite(path.string(), bgra));
}

inline RgbaImage read_png(const std::filesystem::path& path) {
  cv::Mat m = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  if (m.empty()) return {};
  cv::Mat rgba;
  cv::cvtColor(m, rgba, m.channels() == 4 ? cv::COLOR_BGRA2RGBA : cv::COLOR_BGR2RGBA);
  RgbaImage out(std::uint32_t(rgba.cols), std::uint32_t(rgba.rows));
  std::memcpy(out.data.data(), rgba.data, out.data.size());
  return out;
}

}  // namespace recorder_test
