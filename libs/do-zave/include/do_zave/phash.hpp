#pragma once
// 64-bit difference hashes of images, and the cheap check whether the picture
// at an anchor's cached position still looks like one of its samples.

#include <cstdint>
#include <span>

#include "do_zave/types.hpp"

namespace do_zave {

// Bit 8*row + col is set when pixel (col, row) of the 9x8 grey reduction is
// strictly darker than its right neighbour.
std::uint64_t perceptual_hash(const RgbaImage& image);

// The same bits from a packed 8-bit grey image; 0 when it is smaller than 9x8.
std::uint64_t difference_hash_bits(std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height);

// Number of differing bits.
std::uint32_t hash_distance(std::uint64_t a, std::uint64_t b);

// The largest distance at which the prefilter still lets the search go ahead.
inline constexpr std::uint32_t kPrefilterMaxDistance = 18;

// The patch of a frame compared with a template of tw x th centred on (cx, cy),
// clipped to the frame (it can be empty at the very right or bottom edge).
Rect prefilter_patch(std::uint32_t frame_w, std::uint32_t frame_h, std::uint32_t tw, std::uint32_t th, std::int32_t cx,
                     std::int32_t cy);

// True when the patch around (cx, cy) is within kPrefilterMaxDistance bits of
// any template; false with no templates.
bool phash_prefilter(const CapturedFrame& frame, std::span<const RgbaImage> templates, std::int32_t cx,
                     std::int32_t cy);

}  // namespace do_zave
