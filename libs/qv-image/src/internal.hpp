#pragma once
// What the header reader offers the decoder.

#include <cstdint>
#include <span>

namespace qv_image::detail {

// Whether a JPEG's segments and scans run on to its end marker.
bool jpeg_reaches_end(std::span<const std::uint8_t> bytes);

}  // namespace qv_image::detail
