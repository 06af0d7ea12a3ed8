#include "image_io.hpp"

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "do_zave/beneath.hpp"
#include "do_zave/error.hpp"
#include "qv_image/decode.hpp"

namespace qv_runtime::detail {

std::expected<do_zave::RgbaImage, std::string> load_sample_image(const std::filesystem::path& anchors_dir,
                                                                 const std::filesystem::path& path) {
  // The extension decides the decoder: a PNG named .jpg fails like any wrong file would.
  auto format = qv_image::format_of_path(path);
  if (!format) return std::unexpected(format.error());
  auto bytes = do_zave::read_sample_file(anchors_dir, path);
  if (!bytes) return std::unexpected(bytes.error().message());
  return qv_image::decode_to_rgba(qv_image::bytes_of(*bytes), *format);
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
