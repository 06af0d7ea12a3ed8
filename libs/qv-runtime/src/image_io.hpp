#pragma once
// Image files of the engine: samples decoded by the decoder their extension
// names (qv_image, which refuses a picture too large before decoding it), and
// PNG encoding for saved regions and OCR input.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "do_zave/types.hpp"

namespace qv_runtime::detail {

// Reads the sample `path` of an anchor (do_zave::read_sample_file: beneath
// `anchors_dir` with no link followed unless absolute, a regular file of
// bounded size, never waiting on a FIFO) and decodes it into RGBA (8 bits a
// channel). The error is a plain text (system, refusal or decoder message).
std::expected<do_zave::RgbaImage, std::string> load_sample_image(const std::filesystem::path& anchors_dir,
                                                                 const std::filesystem::path& path);

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const do_zave::RgbaImage& image);

// Copies the w x h area at (x, y), which must lie inside the image.
do_zave::RgbaImage crop(const do_zave::RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                        std::uint32_t h);

}  // namespace qv_runtime::detail
