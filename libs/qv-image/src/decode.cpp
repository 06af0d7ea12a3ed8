// Decoding a picture whose header passed read_image_size, into RGBA.
#include <cstring>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "internal.hpp"
#include "qv_image/decode.hpp"

namespace qv_image {

std::expected<do_zave::RgbaImage, std::string> decode_to_rgba(std::span<const std::uint8_t> bytes, Format format) {
  auto size = read_image_size(bytes, format);
  if (!size) return std::unexpected(size.error());
  const std::string what = fmt::format("Format error decoding {}", format_name(format));
  // The JPEG decoder fills a cut-off picture with grey and calls it a success.
  if (format == Format::Jpeg && !detail::jpeg_reaches_end(bytes)) {
    return std::unexpected(what + ": the data ends before the picture does");
  }
  try {
    const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
    cv::Mat img = cv::imdecode(raw, cv::IMREAD_UNCHANGED);
    if (img.empty()) return std::unexpected(what + ": the data could not be decoded");
    if (img.depth() != CV_8U) {
      // 16-bit samples span 0..65535, floating-point ones 0..1.
      const double scale = img.depth() == CV_16U                            ? 1.0 / 257.0
                           : img.depth() == CV_32F || img.depth() == CV_64F ? 255.0
                                                                            : 1.0;
      cv::Mat eight;
      img.convertTo(eight, CV_8U, scale);
      img = eight;
    }
    int code = 0;
    switch (img.channels()) {
      case 1: code = cv::COLOR_GRAY2RGBA; break;
      case 3: code = cv::COLOR_BGR2RGBA; break;
      case 4: code = cv::COLOR_BGRA2RGBA; break;
      default: return std::unexpected(fmt::format("{}: {} channels are not supported", what, img.channels()));
    }
    // Converted straight into the result's buffer: no second full-size copy.
    do_zave::RgbaImage out(static_cast<std::uint32_t>(img.cols), static_cast<std::uint32_t>(img.rows));
    cv::Mat dst(img.rows, img.cols, CV_8UC4, out.data.data());
    cv::cvtColor(img, dst, code);
    if (dst.data != out.data.data()) return std::unexpected(what + ": unexpected conversion result");
    return out;
  } catch (const cv::Exception& e) {
    return std::unexpected(fmt::format("{}: {}", what, e.what()));
  }
}

}  // namespace qv_image
