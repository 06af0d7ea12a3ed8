#pragma once
// A picture that is small on disk and too large decoded: 8200 x 8200 black
// grey pixels (67.2 million, just over the 8192 x 8192 a decoder takes) in a
// PNG of some 70 KiB. Decoded whole it would take 67 MB grey and 269 MB RGBA.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace korvane_test {

inline constexpr int kOversizedSide = 8200;

// The PNG's bytes, made once per test binary.
inline const std::vector<std::uint8_t>& oversized_png() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out;
    cv::imencode(".png", cv::Mat::zeros(kOversizedSide, kOversizedSide, CV_8UC1), out,
                 {cv::IMWRITE_PNG_COMPRESSION, 9});
    return out;
  }();
  return bytes;
}

inline void write_oversized_png(const std::filesystem::path& path) {
  const auto& b = oversized_png();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The refusal the decoder gives for it.
inline std::string oversized_refusal(const std::string& format = "Png") {
  return format + " image of 8200 x 8200 pixels refused: more than the 67108864 pixels (8192 x 8192) an image may have";
}

}  // namespace korvane_test
