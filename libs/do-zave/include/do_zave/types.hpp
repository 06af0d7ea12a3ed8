#pragma once
// Plain value types shared by every part of the back end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace do_zave {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class MatchStrategy : std::uint8_t { GrayscaleNcc = 0, EqualizedNcc = 1, EdgeBased = 2, OrbFeatures = 3 };

// "GrayscaleNcc", "EqualizedNcc", "EdgeBased", "OrbFeatures".
std::string_view strategy_name(MatchStrategy s);
// Exact, case-sensitive lookup by name.
std::optional<MatchStrategy> strategy_from_name(std::string_view name);
// GrayscaleNcc, EqualizedNcc, EdgeBased.
std::vector<MatchStrategy> default_strategies();

struct ClickOffset {
  float frac_x = 0.5f;
  float frac_y = 0.5f;
  friend bool operator==(const ClickOffset&, const ClickOffset&) = default;
};

struct Sample {
  std::filesystem::path path;
  ClickOffset click_offset;
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct Anchor {
  std::string name;
  std::vector<Sample> samples;
  std::optional<Rect> search_region;
  float threshold = 0.85f;
  std::vector<MatchStrategy> strategies;
  bool prefilter = false;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// A fresh anchor from one sample image: centre click point, threshold 0.85,
// the three default strategies, no region, no prefilter.
Anchor new_anchor(std::string name, std::filesystem::path sample_path);

// Packed RGBA pixels, 8 bits a channel, rows top to bottom without gaps.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;  // width * height * 4 bytes

  RgbaImage() = default;
  RgbaImage(std::uint32_t w, std::uint32_t h) : width(w), height(h), data(std::size_t(w) * h * 4, 0) {}
  RgbaImage(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes)
      : width(w), height(h), data(std::move(bytes)) {}

  bool empty() const { return width == 0 || height == 0; }
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return data.data() + (std::size_t(y) * width + x) * 4; }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return data.data() + (std::size_t(y) * width + x) * 4;
  }
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

struct CapturedFrame {
  RgbaImage image;
  std::chrono::system_clock::time_point captured_at;
  Size size;
  std::uint32_t screen_id = 0;
  float dpi = 96.0f;
};

CapturedFrame new_captured_frame(RgbaImage image, std::uint32_t screen_id, float dpi);

}  // namespace do_zave
