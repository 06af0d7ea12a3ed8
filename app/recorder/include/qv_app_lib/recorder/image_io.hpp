#pragma once
// PNG files of the recorder: frames are read by their content (whatever the
// file name says) and always handed on as 8-bit RGBA; writing takes RGBA.

#include <expected>
#include <filesystem>
#include <string>

#include "do_zave/types.hpp"

namespace qv_app_lib::recorder {

// Decodes the file into RGBA by its content, whatever its name says
// (qv_image::decode_to_rgba: PNG, JPEG, BMP, TIFF, WebP or PNM; one larger
// than a screen is refused before it is decoded). The file `rel` is read
// beneath `dir` as a sample is (no link followed, a regular file only, never
// waiting on a FIFO, at most do_zave::kMaxSampleBytes).
std::expected<do_zave::RgbaImage, std::string> decode_image_file(const std::filesystem::path& dir,
                                                                 const std::filesystem::path& rel);
// The same for the file `path` in its directory.
std::expected<do_zave::RgbaImage, std::string> decode_image_file(const std::filesystem::path& path);

// Writes `image` as an RGBA PNG, replacing the file. An empty image is
// refused with an error instead of an encoder exception.
// A link at `path` is refused (never written through).
std::expected<void, std::string> write_png_rgba(const std::filesystem::path& path, const do_zave::RgbaImage& image);
// The same for the file `name` in the open directory `dirfd`.
std::expected<void, std::string> write_png_rgba_at(int dirfd, const std::string& name, const do_zave::RgbaImage& image);

}  // namespace qv_app_lib::recorder
