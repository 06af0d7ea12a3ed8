// The size each format's header states, read without the decoder: the check
// that has to come before the decoder allocates its picture.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal.hpp"
#include "qv_image/decode.hpp"

namespace qv_image {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool starts_with(Bytes b, std::string_view sig, std::size_t at = 0) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

std::uint32_t be16(Bytes b, std::size_t at) { return std::uint32_t(b[at]) << 8 | b[at + 1]; }
std::uint32_t be32(Bytes b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le16(Bytes b, std::size_t at) { return std::uint32_t(b[at + 1]) << 8 | b[at]; }
std::uint32_t le24(Bytes b, std::size_t at) { return std::uint32_t(b[at + 2]) << 16 | le16(b, at); }
std::uint32_t le32(Bytes b, std::size_t at) { return le16(b, at + 2) << 16 | le16(b, at); }

using Header = std::optional<ImageSize>;  // nullopt: the header is cut short or damaged

Header png_size(Bytes b) {
  // The IHDR chunk must come first, 13 bytes long.
  if (b.size() < 8 + 8 + 13 || be32(b, 8) != 13 || !starts_with(b, "IHDR", 12)) return std::nullopt;
  return ImageSize{be32(b, 16), be32(b, 20)};
}

// A JPEG's markers walked as the decoder walks them: each segment skipped by
// its length, stray bytes between segments and a scan's coded data (where a
// 0xFF is followed by 0 or a restart marker) passed over. Stops at the first
// frame header, or with `to_end` at the end marker.
struct JpegWalk {
  Header size;
  bool reached_end = false;
};

JpegWalk walk_jpeg(Bytes b, bool to_end) {
  JpegWalk out;
  std::size_t i = 2;
  while (i < b.size()) {
    if (b[i] != 0xFF) {
      ++i;
      continue;
    }
    while (i < b.size() && b[i] == 0xFF) ++i;
    if (i >= b.size()) break;
    const std::uint8_t m = b[i++];
    if (m == 0x00 || m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;  // no segment follows
    if (m == 0xD9) {
      out.reached_end = true;
      break;
    }
    if (m == 0xDA && !out.size) break;  // a scan before any frame
    if (i + 2 > b.size()) break;
    const std::size_t len = be16(b, i);
    if (len < 2) break;
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame && !out.size) {
      if (len < 8 || i + 7 > b.size()) break;
      out.size = ImageSize{be16(b, i + 5), be16(b, i + 3)};
      if (!to_end) break;
    }
    i += len;
  }
  return out;
}

Header jpeg_size(Bytes b) { return walk_jpeg(b, false).size; }

Header bmp_size(Bytes b) {
  if (b.size() < 18) return std::nullopt;
  const std::uint32_t info = le32(b, 14);
  if (info == 12) {  // the old core header: 16-bit sizes
    if (b.size() < 22) return std::nullopt;
    return ImageSize{le16(b, 18), le16(b, 20)};
  }
  if (info < 16 || b.size() < 26) return std::nullopt;
  const auto w = static_cast<std::int32_t>(le32(b, 18));
  const auto h = static_cast<std::int32_t>(le32(b, 22));  // negative: rows stored top-down
  if (w <= 0 || h == 0 || h == INT32_MIN) return std::nullopt;
  return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h)};
}

// ImageWidth and ImageLength of the first directory, the page the decoder reads.
Header tiff_size(Bytes b) {
  if (b.size() < 8) return std::nullopt;
  const bool little = b[0] == 'I';
  auto u16 = [&](std::size_t at) { return little ? le16(b, at) : be16(b, at); };
  auto u32 = [&](std::size_t at) { return little ? le32(b, at) : be32(b, at); };
  const std::size_t ifd = u32(4);
  if (ifd < 8 || ifd + 2 > b.size()) return std::nullopt;
  const std::size_t n = u16(ifd);
  std::optional<std::uint32_t> w, h;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t e = ifd + 2 + k * 12;
    if (e + 12 > b.size()) return std::nullopt;
    const std::uint32_t tag = u16(e), type = u16(e + 2);
    if (tag != 256 && tag != 257) continue;
    std::uint32_t v = 0;
    if (type == 3) {
      v = u16(e + 8);
    } else if (type == 4) {
      v = u32(e + 8);
    } else {
      return std::nullopt;
    }
    (tag == 256 ? w : h) = v;
  }
  if (!w || !h) return std::nullopt;
  return ImageSize{*w, *h};
}

// The size of the first chunk: lossy (VP8), lossless (VP8L) or the extended
// file's canvas (VP8X).
Header webp_size(Bytes b) {
  if (b.size() < 30) return std::nullopt;
  if (starts_with(b, "VP8 ", 12)) {
    if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return std::nullopt;
    return ImageSize{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  }
  if (starts_with(b, "VP8L", 12)) {
    if (b[20] != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(b, 21);
    return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (starts_with(b, "VP8X", 12)) return ImageSize{le24(b, 24) + 1, le24(b, 27) + 1};
  return std::nullopt;
}

// "P<n>", then width and height as decimal numbers between blanks and
// "#" comments.
Header pnm_size(Bytes b) {
  std::size_t i = 2;
  auto number = [&]() -> std::optional<std::uint32_t> {
    for (;;) {
      while (i < b.size() && (b[i] == ' ' || (b[i] >= '\t' && b[i] <= '\r'))) ++i;
      if (i < b.size() && b[i] == '#') {
        while (i < b.size() && b[i] != '\n' && b[i] != '\r') ++i;
        continue;
      }
      break;
    }
    std::uint64_t v = 0;
    const std::size_t start = i;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') {
      v = v * 10 + (b[i++] - '0');
      if (v > UINT32_MAX) return std::nullopt;
    }
    if (i == start || i >= b.size()) return std::nullopt;  // no digits, or the header ends inside
    return static_cast<std::uint32_t>(v);
  };
  auto w = number();
  if (!w) return std::nullopt;
  auto h = number();
  if (!h) return std::nullopt;
  return ImageSize{*w, *h};
}

Header gif_size(Bytes b) {
  if (b.size() < 10) return std::nullopt;
  return ImageSize{le16(b, 6), le16(b, 8)};
}

bool has_signature(Format f, Bytes b) {
  switch (f) {
    case Format::Png: return starts_with(b, "\x89PNG\r\n\x1a\n");
    case Format::Jpeg: return starts_with(b, "\xFF\xD8\xFF");
    case Format::Bmp: return starts_with(b, "BM");
    case Format::Tiff:
      return starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4));
    case Format::Webp: return starts_with(b, "RIFF") && starts_with(b, "WEBP", 8);
    case Format::Pnm: return b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6';
    case Format::Gif: return starts_with(b, "GIF87a") || starts_with(b, "GIF89a");
  }
  return false;
}

}  // namespace

namespace detail {
bool jpeg_reaches_end(std::span<const std::uint8_t> bytes) { return walk_jpeg(bytes, true).reached_end; }
}  // namespace detail

const char* format_name(Format f) {
  switch (f) {
    case Format::Png: return "Png";
    case Format::Jpeg: return "Jpeg";
    case Format::Bmp: return "Bmp";
    case Format::Tiff: return "Tiff";
    case Format::Webp: return "WebP";
    case Format::Pnm: return "Pnm";
    case Format::Gif: return "Gif";
  }
  return "?";
}

std::optional<Format> format_of_extension(std::string_view extension) {
  std::string e(extension);
  for (auto& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static constexpr std::pair<std::string_view, Format> kTable[] = {
      {"png", Format::Png},  {"jpg", Format::Jpeg},  {"jpeg", Format::Jpeg}, {"bmp", Format::Bmp},
      {"tif", Format::Tiff}, {"tiff", Format::Tiff}, {"webp", Format::Webp}, {"pbm", Format::Pnm},
      {"pgm", Format::Pnm},  {"ppm", Format::Pnm},   {"pnm", Format::Pnm},   {"gif", Format::Gif},
  };
  for (const auto& [name, f] : kTable) {
    if (e == name) return f;
  }
  return std::nullopt;
}

std::expected<Format, std::string> format_of_path(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (auto f = format_of_extension(ext)) return *f;
  if (ext.empty()) return std::unexpected(std::string("The image format could not be determined"));
  return std::unexpected("The file extension ." + ext + " was not recognized as an image format");
}

std::optional<Format> format_of_content(std::span<const std::uint8_t> bytes) {
  for (Format f : {Format::Png, Format::Jpeg, Format::Bmp, Format::Tiff, Format::Webp, Format::Pnm, Format::Gif}) {
    if (has_signature(f, bytes)) return f;
  }
  return std::nullopt;
}

std::optional<ImageSize> header_size(std::span<const std::uint8_t> bytes, Format format) {
  if (!has_signature(format, bytes)) return std::nullopt;
  Header size;
  switch (format) {
    case Format::Png: size = png_size(bytes); break;
    case Format::Jpeg: size = jpeg_size(bytes); break;
    case Format::Bmp: size = bmp_size(bytes); break;
    case Format::Tiff: size = tiff_size(bytes); break;
    case Format::Webp: size = webp_size(bytes); break;
    case Format::Pnm: size = pnm_size(bytes); break;
    case Format::Gif: size = gif_size(bytes); break;
  }
  if (size && (size->width == 0 || size->height == 0)) return std::nullopt;
  return size;
}

std::expected<ImageSize, std::string> read_image_size(std::span<const std::uint8_t> bytes, Format format) {
  const char* name = format_name(format);
  if (!has_signature(format, bytes)) {
    return std::unexpected(fmt::format("Format error decoding {}: the data is not a {} image", name, name));
  }
  auto size = header_size(bytes, format);
  if (!size) return std::unexpected(fmt::format("Format error decoding {}: the header is cut short or damaged", name));
  if (!within_bound(*size)) {
    return std::unexpected(
        fmt::format("{} image of {} x {} pixels refused: more than the {} pixels ({} x {}) an image may have", name,
                    size->width, size->height, kMaxImagePixels, kMaxImageSide, kMaxImageSide));
  }
  return *size;
}

}  // namespace qv_image
