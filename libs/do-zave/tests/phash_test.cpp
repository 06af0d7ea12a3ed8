#include "do_zave/phash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using do_zave::CapturedFrame;
using do_zave::perceptual_hash;
using do_zave::RgbaImage;

RgbaImage filled(std::uint32_t w, std::uint32_t h, auto colour_at) {
  RgbaImage img(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto [r, g, b] = colour_at(x, y);
      std::uint8_t* p = img.pixel(x, y);
      p[0] = std::uint8_t(r);
      p[1] = std::uint8_t(g);
      p[2] = std::uint8_t(b);
      p[3] = 255;
    }
  }
  return img;
}

// A 9x8 grey image whose difference hash is exactly `bits`.
RgbaImage image_with_hash(std::uint64_t bits) {
  std::vector<int> grey(9 * 8);
  for (int r = 0; r < 8; ++r) {
    int v = 128;
    grey[r * 9] = v;
    for (int c = 0; c < 8; ++c) {
      v += (bits >> (8 * r + c) & 1) ? 10 : -10;
      grey[r * 9 + c + 1] = v;
    }
  }
  return filled(9, 8, [&](std::uint32_t x, std::uint32_t y) {
    const int v = grey[y * 9 + x];
    return std::tuple{v, v, v};
  });
}

std::uint64_t flip_low_bits(std::uint64_t bits, int n) { return bits ^ ((n == 64) ? ~0ull : ((1ull << n) - 1)); }

CapturedFrame frame_of(RgbaImage img) { return do_zave::new_captured_frame(std::move(img), 0, 96.0f); }

TEST(DifferenceHash, RampUniformAndTooSmall) {
  std::vector<std::uint8_t> ramp(9 * 8);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 9; ++c) ramp[r * 9 + c] = std::uint8_t(10 * c + r);
  EXPECT_EQ(do_zave::difference_hash_bits(ramp, 9, 8), ~0ull);
  const std::vector<std::uint8_t> flat(9 * 8, 77);
  EXPECT_EQ(do_zave::difference_hash_bits(flat, 9, 8), 0u);
  EXPECT_EQ(do_zave::difference_hash_bits(ramp, 8, 9), 0u);  // fewer than 9 columns
  // Bit 8*r + c: only pixel (2, 1) is darker than its right neighbour.
  std::vector<std::uint8_t> one(9 * 8, 50);
  one[1 * 9 + 3] = 51;
  EXPECT_EQ(do_zave::difference_hash_bits(one, 9, 8), 1ull << (8 * 1 + 2));
  // A wider image: columns after 8 are not looked at.
  std::vector<std::uint8_t> wide(12 * 8, 50);
  for (int r = 0; r < 8; ++r) wide[r * 12 + 10] = 200;
  EXPECT_EQ(do_zave::difference_hash_bits(wide, 12, 8), 0u);
}

TEST(PerceptualHash, ImagesOfKnownShape) {
  struct Case {
    const char* name;
    RgbaImage image;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"9x8 ramp",
       filled(9, 8,
              [](auto x, auto) {
                return std::tuple{20 * x, 20 * x, 20 * x};
              }),
       ~0ull},
      {"large ramp",
       filled(900, 400,
              [](auto x, auto) {
                return std::tuple{x / 4, x / 4, x / 4};
              }),
       ~0ull},
      {"uniform colour",
       filled(300, 200,
              [](auto, auto) {
                return std::tuple{200, 30, 90};
              }),
       0},
      {"darkening",
       filled(90, 80,
              [](auto x, auto) {
                return std::tuple{250 - 2 * x, 250 - 2 * x, 250 - 2 * x};
              }),
       0},
      // Red rises while green falls twice as fast: darker under the luma weights.
      {"luma weights",
       filled(9, 8,
              [](auto x, auto) {
                return std::tuple{20 * x, 200 - 10 * x, 0};
              }),
       0},
      {"empty", RgbaImage(0, 7), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(perceptual_hash(c.image), c.hash);
  }
}

TEST(PerceptualHash, AlphaIsIgnoredAndNineByEightIsKeptAsIs) {
  const std::uint64_t bits = 0x0123456789ABCDEFull;
  RgbaImage img = image_with_hash(bits);
  EXPECT_EQ(perceptual_hash(img), bits);
  for (std::size_t i = 3; i < img.data.size(); i += 4) img.data[i] = 0;
  EXPECT_EQ(perceptual_hash(img), bits);
}

TEST(Prefilter, PatchAroundTheCachedCentre) {
  struct Case {
    std::uint32_t tw, th;
    std::int32_t cx, cy;
    do_zave::Rect patch;
  };
  const Case cases[] = {
      {40, 20, 5, 5, {{0, 0}, {25, 15}}},
      {40, 20, 100, 100, {{80, 90}, {40, 20}}},
      {41, 21, 100, 100, {{80, 90}, {41, 21}}},
      {40, 20, 1910, 1075, {{1890, 1065}, {30, 15}}},
      {40, 20, 1950, 500, {{1920, 490}, {0, 20}}},  // past the right edge: empty
      {40, 20, -100, -100, {{0, 0}, {1, 1}}},       // above-left: one pixel at the corner
      {40, 20, std::int32_t(0x7fffffff), 0, {{1920, 0}, {0, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cx << "," << c.cy << " " << c.tw << "x" << c.th);
    EXPECT_EQ(do_zave::prefilter_patch(1920, 1080, c.tw, c.th, c.cx, c.cy), c.patch);
  }
}

TEST(Prefilter, EighteenBitsPassNineteenFail) {
  const std::uint64_t base = 0xF0F0F0F00F0F0F0Full;
  const CapturedFrame frame = frame_of(image_with_hash(base));
  struct Case {
    int flipped;
    bool passes;
  };
  for (const Case c : {Case{0, true}, Case{18, true}, Case{19, false}, Case{64, false}}) {
    SCOPED_TRACE(c.flipped);
    const RgbaImage templ = image_with_hash(flip_low_bits(base, c.flipped));
    ASSERT_EQ(do_zave::hash_distance(perceptual_hash(templ), base), std::uint32_t(c.flipped));
    // Centre (4, 4) with a 9x8 template covers the whole 9x8 frame.
    const RgbaImage templates[] = {templ};
    EXPECT_EQ(do_zave::phash_prefilter(frame, templates, 4, 4), c.passes);
  }
}

TEST(Prefilter, AnyTemplateWithinReachPasses) {
  const std::uint64_t base = 0x00FF00FF00FF00FFull;
  const CapturedFrame frame = frame_of(image_with_hash(base));
  const RgbaImage far = image_with_hash(flip_low_bits(base, 40));
  const RgbaImage near = image_with_hash(flip_low_bits(base, 10));
  const RgbaImage both[] = {far, near};
  const RgbaImage only_far[] = {far};
  EXPECT_TRUE(do_zave::phash_prefilter(frame, both, 4, 4));
  EXPECT_FALSE(do_zave::phash_prefilter(frame, only_far, 4, 4));
  EXPECT_FALSE(do_zave::phash_prefilter(frame, std::span<const RgbaImage>{}, 4, 4));
}

TEST(Prefilter, SampleCutFromTheScreenPassesAtItsCentre) {
  std::mt19937 rng(5);
  RgbaImage screen = filled(640, 360, [&](auto x, auto y) {
    const int v = int((x / 16 + y / 16) % 2 * 120 + rng() % 60);
    return std::tuple{v, v / 2, 255 - v};
  });
  RgbaImage sample(50, 30);
  for (std::uint32_t y = 0; y < 30; ++y)
    for (std::uint32_t x = 0; x < 50; ++x) std::copy_n(screen.pixel(200 + x, 100 + y), 4, sample.pixel(x, y));
  const RgbaImage templates[] = {sample};
  const CapturedFrame frame = frame_of(screen);
  EXPECT_TRUE(do_zave::phash_prefilter(frame, templates, 225, 115));
}

}  // namespace
