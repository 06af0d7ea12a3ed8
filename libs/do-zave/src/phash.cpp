#include "do_zave/phash.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <vector>

namespace do_zave {

namespace {

constexpr std::uint32_t kHashW = 9;
constexpr std::uint32_t kHashH = 8;

// Filter taps of one output sample along one axis.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// Triangle (linear) resampling: when shrinking, the kernel is widened by the
// scale so that every source pixel contributes.
std::vector<Taps> triangle_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> out(dst);
  const double ratio = double(src) / double(dst);
  const double scale = std::max(ratio, 1.0);
  const double support = scale;
  for (std::uint32_t o = 0; o < dst; ++o) {
    const double center = (double(o) + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::max(std::floor(center - support), 0.0));
    const auto right = static_cast<std::int64_t>(std::min(std::ceil(center + support), double(src)));
    Taps& taps = out[o];
    taps.first = std::size_t(left);
    double sum = 0;
    std::vector<double> raw;
    for (std::int64_t i = left; i < right; ++i) {
      const double t = std::abs((double(i) + 0.5 - center) / scale);
      const double w = std::max(0.0, 1.0 - t);
      raw.push_back(w);
      sum += w;
    }
    taps.weights.reserve(raw.size());
    for (double w : raw) taps.weights.push_back(sum > 0 ? float(w / sum) : 0.0f);
  }
  return out;
}

// RGB of the image resized to 9x8 with the triangle filter.
std::array<std::array<std::uint8_t, 3>, kHashW * kHashH> resize_to_hash_grid(const RgbaImage& image) {
  std::array<std::array<std::uint8_t, 3>, kHashW * kHashH> out{};
  if (image.empty() || image.data.size() < std::size_t(image.width) * image.height * 4) return out;

  const auto col_taps = triangle_taps(image.width, kHashW);
  const auto row_taps = triangle_taps(image.height, kHashH);

  // Horizontal pass into floats: kHashW columns for every source row.
  std::vector<float> horizontal(std::size_t(image.height) * kHashW * 3, 0.0f);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t o = 0; o < kHashW; ++o) {
      const Taps& taps = col_taps[o];
      float acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const std::uint8_t* p = image.pixel(std::uint32_t(taps.first + k), y);
        for (int c = 0; c < 3; ++c) acc[c] += taps.weights[k] * float(p[c]);
      }
      float* dst = &horizontal[(std::size_t(y) * kHashW + o) * 3];
      for (int c = 0; c < 3; ++c) dst[c] = acc[c];
    }
  }
  // Vertical pass, rounded back to 8 bits.
  for (std::uint32_t o = 0; o < kHashH; ++o) {
    const Taps& taps = row_taps[o];
    for (std::uint32_t x = 0; x < kHashW; ++x) {
      float acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const float* src = &horizontal[((taps.first + k) * kHashW + x) * 3];
        for (int c = 0; c < 3; ++c) acc[c] += taps.weights[k] * src[c];
      }
      for (int c = 0; c < 3; ++c) {
        out[o * kHashW + x][c] = static_cast<std::uint8_t>(std::clamp(std::round(acc[c]), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

RgbaImage crop(const RgbaImage& image, const Rect& r) {
  RgbaImage out(r.size.w, r.size.h);
  for (std::uint32_t y = 0; y < r.size.h; ++y) {
    const std::uint8_t* src = image.pixel(std::uint32_t(r.origin.x), std::uint32_t(r.origin.y) + y);
    std::copy_n(src, std::size_t(r.size.w) * 4, out.pixel(0, y));
  }
  return out;
}

}  // namespace

std::uint64_t difference_hash_bits(std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height) {
  if (width < kHashW || height < kHashH || grey.size() < std::size_t(width) * height) return 0;
  std::uint64_t bits = 0;
  for (std::uint32_t r = 0; r < kHashH; ++r) {
    for (std::uint32_t c = 0; c + 1 < kHashW; ++c) {
      const std::size_t at = std::size_t(r) * width + c;
      if (grey[at] < grey[at + 1]) bits |= std::uint64_t{1} << (8 * r + c);
    }
  }
  return bits;
}

std::uint64_t perceptual_hash(const RgbaImage& image) {
  const auto grid = resize_to_hash_grid(image);
  std::array<std::uint8_t, kHashW * kHashH> grey{};
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Rec. 709 luma scaled to a sum of 5000, so white stays 255.
    const std::uint32_t r = grid[i][0], g = grid[i][1], b = grid[i][2];
    grey[i] = static_cast<std::uint8_t>((1063 * r + 3576 * g + 361 * b) / 5000);
  }
  return difference_hash_bits(grey, kHashW, kHashH);
}

std::uint32_t hash_distance(std::uint64_t a, std::uint64_t b) { return std::uint32_t(std::popcount(a ^ b)); }

Rect prefilter_patch(std::uint32_t frame_w, std::uint32_t frame_h, std::uint32_t tw, std::uint32_t th, std::int32_t cx,
                     std::int32_t cy) {
  // 64-bit arithmetic: a centre near the i32 limits must not overflow.
  const std::int64_t w = static_cast<std::int32_t>(tw);
  const std::int64_t h = static_cast<std::int32_t>(th);
  const std::int64_t fw = frame_w;
  const std::int64_t fh = frame_h;
  std::int64_t left = std::int64_t(cx) - w / 2;
  std::int64_t top = std::int64_t(cy) - h / 2;
  std::int64_t right = left + w;
  std::int64_t bottom = top + h;
  left = std::clamp<std::int64_t>(left, 0, fw);
  right = std::clamp<std::int64_t>(right, 0, fw);
  top = std::clamp<std::int64_t>(top, 0, fh);
  bottom = std::clamp<std::int64_t>(bottom, 0, fh);
  const std::int64_t pw = std::min(std::max<std::int64_t>(right - left, 1), fw - left);
  const std::int64_t ph = std::min(std::max<std::int64_t>(bottom - top, 1), fh - top);
  return Rect{Point{std::int32_t(left), std::int32_t(top)}, Size{std::uint32_t(pw), std::uint32_t(ph)}};
}

bool phash_prefilter(const CapturedFrame& frame, std::span<const RgbaImage> templates, std::int32_t cx,
                     std::int32_t cy) {
  const RgbaImage& image = frame.image;
  const bool consistent = image.data.size() >= std::size_t(image.width) * image.height * 4;
  for (const RgbaImage& templ : templates) {
    Rect patch = prefilter_patch(image.width, image.height, templ.width, templ.height, cx, cy);
    if (!consistent) patch.size = Size{0, 0};
    const std::uint64_t patch_hash = perceptual_hash(crop(image, patch));
    if (hash_distance(patch_hash, perceptual_hash(templ)) <= kPrefilterMaxDistance) return true;
  }
  return false;
}

}  // namespace do_zave
