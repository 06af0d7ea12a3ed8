#include "image_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "do_zave/beneath.hpp"
#include "do_zave/error.hpp"

namespace qv_runtime::detail {
namespace {

enum class Format { Png, Jpeg, Bmp, Tiff, Webp, Pnm };

const char* format_name(Format f) {
  switch (f) {
    case Format::Png: return "Png";
    case Format::Jpeg: return "Jpeg";
    case Format::Bmp: return "Bmp";
    case Format::Tiff: return "Tiff";
    case Format::Webp: return "WebP";
    case Format::Pnm: return "Pnm";
  }
  return "Png";
}

std::optional<Format> format_of_extension(std::string ext) {
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "png") return Format::Png;
  if (ext == "jpg" || ext == "jpeg") return Format::Jpeg;
  if (ext == "bmp") return Format::Bmp;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  if (ext == "webp") return Format::Webp;
  if (ext == "pbm" || ext == "pgm" || ext == "ppm" || ext == "pnm") return Format::Pnm;
  return std::nullopt;
}

// OpenCV picks its decoder from the content; the signature check makes the
// extension decide, so a PNG named .jpg fails like any wrong file would.
bool has_signature(Format f, std::span<const std::uint8_t> b) {
  auto starts = [&](std::initializer_list<std::uint8_t> sig) {
    return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
  };
  switch (f) {
    case Format::Png: return starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    case Format::Jpeg: return starts({0xFF, 0xD8, 0xFF});
    case Format::Bmp: return starts({'B', 'M'});
    case Format::Tiff: return starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A});
    case Format::Webp:
      return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
    case Format::Pnm: return b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6';
  }
  return false;
}

}  // namespace

std::expected<do_zave::RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                            std::string extension) {
  const auto format = format_of_extension(extension);
  if (!format) {
    if (extension.empty()) return std::unexpected(std::string("The image format could not be determined"));
    return std::unexpected("The file extension ." + extension + " was not recognized as an image format");
  }
  const std::string what = std::string("Format error decoding ") + format_name(*format);
  if (!has_signature(*format, bytes)) return std::unexpected(what + ": invalid signature");
  try {
    const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
    cv::Mat img = cv::imdecode(raw, cv::IMREAD_UNCHANGED);
    if (img.empty()) return std::unexpected(what + ": the data could not be decoded");
    if (img.depth() == CV_16U) {
      cv::Mat eight;
      img.convertTo(eight, CV_8U, 1.0 / 257.0);
      img = eight;
    } else if (img.depth() != CV_8U) {
      cv::Mat eight;
      img.convertTo(eight, CV_8U, img.depth() == CV_32F || img.depth() == CV_64F ? 255.0 : 1.0);
      img = eight;
    }
    cv::Mat rgba;
    switch (img.channels()) {
      case 1: cv::cvtColor(img, rgba, cv::COLOR_GRAY2RGBA); break;
      case 3: cv::cvtColor(img, rgba, cv::COLOR_BGR2RGBA); break;
      case 4: cv::cvtColor(img, rgba, cv::COLOR_BGRA2RGBA); break;
      default: return std::unexpected(what + ": unsupported channel count");
    }
    if (!rgba.isContinuous()) rgba = rgba.clone();
    do_zave::RgbaImage out(static_cast<std::uint32_t>(rgba.cols), static_cast<std::uint32_t>(rgba.rows));
    std::memcpy(out.data.data(), rgba.data, out.data.size());
    return out;
  } catch (const cv::Exception& e) {
    return std::unexpected(what + ": " + e.what());
  }
}

std::expected<do_zave::RgbaImage, std::string> load_sample_image(const std::filesystem::path& anchors_dir,
                                                                 const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (!format_of_extension(ext)) return decode_image({}, ext);
  auto bytes = do_zave::read_sample_file(anchors_dir, path);
  if (!bytes) return std::unexpected(bytes.error().message());
  return decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), ext);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const do_zave::RgbaImage& image) {
  if (image.empty()) return std::unexpected(std::string("image has no pixels"));
  try {
    const cv::Mat rgba(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC4,
                       const_cast<std::uint8_t*>(image.data.data()));
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    std::vector<std::uint8_t> out;
    if (!cv::imencode(".png", bgra, out)) return std::unexpected(std::string("PNG encoding failed"));
    return out;
  } catch (const cv::Exception& e) {
    return std::unexpected(std::string("PNG encoding failed: ") + e.what());
  }
}

do_zave::RgbaImage crop(const do_zave::RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                        std::uint32_t h) {
  do_zave::RgbaImage out(w, h);
  if (out.empty()) return out;
  for (std::uint32_t row = 0; row < h; ++row) {
    std::memcpy(out.pixel(0, row), image.pixel(x, y + row), std::size_t(w) * 4);
  }
  return out;
}

}  // namespace qv_runtime::detail
