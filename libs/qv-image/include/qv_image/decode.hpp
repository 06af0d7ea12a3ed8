#pragma once
// Image files into RGBA pixels, for every reader of pictures (samples, the
// recorder's screenshots, the portal's screenshot file, the crop commands).
// A picture a few hundred KiB on disk can claim billions of pixels, so the
// size in its header is read and checked against kMaxImagePixels before the
// decoder allocates anything. Which format applies is the caller's choice:
// the one the file name's extension names, or the one the content shows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "do_zave/types.hpp"

namespace qv_image {

// The most pixels a picture may have: 8192 x 8192, the largest frame Korvane
// captures (its screencast streams stop there). A desktop of several screens
// in a row fits as long as its area does (three 4K screens: 24.9 million).
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t(kMaxImageSide) * kMaxImageSide;

// Gif is known by its header only: the decoder has no reader for it.
enum class Format { Png, Jpeg, Bmp, Tiff, Webp, Pnm, Gif };

// "Png", "Jpeg", ...: the name the error texts use.
const char* format_name(Format format);

// The format an extension names ("png", "JPG", "tiff"...; without the dot).
std::optional<Format> format_of_extension(std::string_view extension);

// The format of a path's extension, or the text why there is none: "The
// image format could not be determined" (no extension) or "The file
// extension .<ext> was not recognized as an image format".
std::expected<Format, std::string> format_of_path(const std::filesystem::path& path);

// The format whose signature the bytes start with.
std::optional<Format> format_of_content(std::span<const std::uint8_t> bytes);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size the header states when the bytes are of `format` and hold the
// whole header; no bound is applied.
std::optional<ImageSize> header_size(std::span<const std::uint8_t> bytes, Format format);

// Whether a picture of `size` may be decoded (at most kMaxImagePixels).
inline bool within_bound(ImageSize size) { return std::uint64_t(size.width) * size.height <= kMaxImagePixels; }

// The picture's size as its header states it, when the bytes are of
// `format` ("Format error decoding Jpeg: the data is not a Jpeg image"
// otherwise), the header is whole and the size is within kMaxImagePixels.
// Nothing beyond the header is looked at.
std::expected<ImageSize, std::string> read_image_size(std::span<const std::uint8_t> bytes, Format format);

// The whole picture as RGBA, 8 bits a channel (16-bit samples scaled down,
// grey and colour without alpha made opaque), after read_image_size allowed
// it. The error is a plain text naming the format.
std::expected<do_zave::RgbaImage, std::string> decode_to_rgba(std::span<const std::uint8_t> bytes, Format format);

// The same over bytes held in a string (as the file readers return them).
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qv_image
