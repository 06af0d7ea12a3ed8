#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "oversized_png.hpp"
#include "qv_image/decode.hpp"

using qv_image::Format;
using qv_image::ImageSize;
using Bytes = std::vector<std::uint8_t>;
using namespace std::literals;

namespace {

// A 37 x 23 BGRA picture whose pixel (x, y) is (x, y, x + y, 255) as RGBA.
cv::Mat pattern(int channels = 4) {
  cv::Mat bgra(23, 37, CV_8UC4);
  for (int y = 0; y < bgra.rows; ++y) {
    for (int x = 0; x < bgra.cols; ++x) bgra.at<cv::Vec4b>(y, x) = cv::Vec4b(x + y, y, x, 255);
  }
  if (channels == 4) return bgra;
  cv::Mat out;
  cv::cvtColor(bgra, out, channels == 3 ? cv::COLOR_BGRA2BGR : cv::COLOR_BGRA2GRAY);
  return out;
}

Bytes encode(const std::string& ext, const cv::Mat& m) {
  Bytes out;
  EXPECT_TRUE(cv::imencode(ext, m, out)) << ext;
  return out;
}

void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A PNG holding only its signature and an IHDR (with a right CRC) that
// claims w x h grey pixels: there is nothing to decode behind it.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  b.resize(b.size() + 13 + 4);
  put_be32(b, 16, w);
  put_be32(b, 20, h);
  b[24] = 8;  // bit depth; colour type 0 (grey) and the rest 0
  put_be32(b, 29, crc32(b.data() + 12, 17));
  return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(ImageFormat, ByExtensionPathAndContent) {
  const std::vector<std::pair<std::string, std::optional<Format>>> ext = {
      {"png", Format::Png}, {"PNG", Format::Png},   {"jpg", Format::Jpeg},  {"JPEG", Format::Jpeg},
      {"bmp", Format::Bmp}, {"tif", Format::Tiff},  {"tiff", Format::Tiff}, {"webp", Format::Webp},
      {"pgm", Format::Pnm}, {"ppm", Format::Pnm},   {"gif", Format::Gif},   {"svg", std::nullopt},
      {"", std::nullopt},   {"png ", std::nullopt},
  };
  for (const auto& [e, f] : ext) EXPECT_EQ(qv_image::format_of_extension(e), f) << e;

  EXPECT_EQ(qv_image::format_of_path("a/b.Png").value(), Format::Png);
  EXPECT_EQ(qv_image::format_of_path("a/b").error(), "The image format could not be determined");
  EXPECT_EQ(qv_image::format_of_path("a/b.txt").error(),
            "The file extension .txt was not recognized as an image format");

  for (auto [e, f] : {std::pair{".png", Format::Png},
                      {".jpg", Format::Jpeg},
                      {".bmp", Format::Bmp},
                      {".tiff", Format::Tiff},
                      {".webp", Format::Webp},
                      {".ppm", Format::Pnm}}) {
    EXPECT_EQ(qv_image::format_of_content(encode(e, pattern(3))), f) << e;
  }
  EXPECT_EQ(qv_image::format_of_content(text("GIF89a\x01\x00\x01\x00"sv)), Format::Gif);
  EXPECT_EQ(qv_image::format_of_content(text("<svg/>"sv)), std::nullopt);
  EXPECT_EQ(qv_image::format_of_content({}), std::nullopt);
}

// Each format's header read as the encoder wrote it, and the picture decoded
// to the pixels it holds.
TEST(ImageDecode, EachFormatSizeAndPixels) {
  struct Case {
    std::string ext;
    Format format;
    int channels;
    bool lossless;
  };
  const std::vector<Case> cases = {
      {".png", Format::Png, 4, true}, {".png", Format::Png, 1, true},   {".jpg", Format::Jpeg, 3, false},
      {".bmp", Format::Bmp, 3, true}, {".tiff", Format::Tiff, 4, true}, {".webp", Format::Webp, 3, false},
      {".pgm", Format::Pnm, 1, true}, {".ppm", Format::Pnm, 3, true},
  };
  for (const auto& c : cases) {
    const std::string what = c.ext + " " + std::to_string(c.channels);
    const Bytes b = encode(c.ext, pattern(c.channels));
    EXPECT_EQ(qv_image::read_image_size(b, c.format).value(), (ImageSize{37, 23})) << what;
    auto img = qv_image::decode_to_rgba(b, c.format);
    ASSERT_TRUE(img) << what << ": " << img.error();
    ASSERT_EQ(img->width, 37u);
    ASSERT_EQ(img->height, 23u);
    const std::uint8_t* px = img->pixel(20, 10);
    EXPECT_EQ(px[3], 255) << what;
    if (!c.lossless) continue;
    if (c.channels == 1) {
      const int grey = pattern(1).at<std::uint8_t>(10, 20);
      EXPECT_EQ(std::vector<int>(px, px + 3), (std::vector<int>{grey, grey, grey})) << what;
    } else {
      EXPECT_EQ(std::vector<int>(px, px + 3), (std::vector<int>{20, 10, 30})) << what;
    }
  }
  // 16-bit samples are scaled to 8 bits; an alpha channel is kept.
  cv::Mat deep(2, 2, CV_16UC4, cv::Scalar(257 * 10, 257 * 20, 257 * 30, 257 * 40));
  auto img = qv_image::decode_to_rgba(encode(".png", deep), Format::Png);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(std::vector<int>(img->pixel(1, 1), img->pixel(1, 1) + 4), (std::vector<int>{30, 20, 10, 40}));
}

// Headers that claim more pixels than a screen has are refused from the
// header alone: most of these files hold no pixel data at all.
TEST(ImageDecode, HeadersClaimingTooManyPixelsAreRefusedBeforeDecoding) {
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xC0, 0, 11, 8, 0x75, 0x30, 0x75, 0x30, 1, 1, 0x11, 0};
  Bytes bmp(54, 0);
  bmp[0] = 'B', bmp[1] = 'M', bmp[14] = 40;
  std::memcpy(&bmp[18], "\x30\x75\x00\x00\xD0\x8A\xFF\xFF", 8);  // 30000 wide, -30000 high (top-down)
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 2,    0,            //
                0,   1,   4,  0, 1, 0, 0, 0, 0x30, 0x75, 0, 0, 1, 1, 3, 0, 1, 0, 0, 0, 0x30, 0x75, 0, 0};
  Bytes webp_lossless = text("RIFF\0\0\0\0WEBPVP8L\0\0\0\0\x2F\xFF\xFF\xFF\x0F\0\0\0\0\0"sv);
  Bytes webp_lossy = text("RIFF\0\0\0\0WEBPVP8 \0\0\0\0\0\0\0\x9D\x01\x2A\xFF\x3F\xFF\x3F\0\0"sv);
  Bytes webp_canvas = text("RIFF\0\0\0\0WEBPVP8X\0\0\0\0\0\0\0\0\x2F\x75\0\x2F\x75\0\0\0"sv);
  struct Case {
    Bytes bytes;
    Format format;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {png_header_only(30000, 30000), Format::Png, "Png image of 30000 x 30000"},
      {png_header_only(8193, 8192), Format::Png, "Png image of 8193 x 8192"},
      {png_header_only(70000, 1000), Format::Png, "Png image of 70000 x 1000"},
      {jpeg, Format::Jpeg, "Jpeg image of 30000 x 30000"},
      {bmp, Format::Bmp, "Bmp image of 30000 x 30000"},
      {tiff, Format::Tiff, "Tiff image of 30000 x 30000"},
      {webp_lossless, Format::Webp, "WebP image of 16384 x 16384"},
      {webp_lossy, Format::Webp, "WebP image of 16383 x 16383"},
      {webp_canvas, Format::Webp, "WebP image of 30000 x 30000"},
      {text("P5\n# made by hand\n30000 30000\n255\n"sv), Format::Pnm, "Pnm image of 30000 x 30000"},
      {text("GIF89a\xFF\xFF\xFF\xFF\0"sv), Format::Gif, "Gif image of 65535 x 65535"},
  };
  const std::string bound = " pixels refused: more than the 67108864 pixels (8192 x 8192) an image may have";
  for (const auto& c : cases) {
    auto size = qv_image::read_image_size(c.bytes, c.format);
    ASSERT_FALSE(size) << c.refusal;
    EXPECT_EQ(size.error(), c.refusal + bound);
    auto img = qv_image::decode_to_rgba(c.bytes, c.format);
    ASSERT_FALSE(img) << c.refusal;
    EXPECT_EQ(img.error(), c.refusal + bound);
  }
  // The bound is on the area: the largest square and a wide row of screens pass.
  EXPECT_EQ(qv_image::read_image_size(png_header_only(8192, 8192), Format::Png).value(), (ImageSize{8192, 8192}));
  EXPECT_EQ(qv_image::read_image_size(png_header_only(23040, 2160), Format::Png).value(), (ImageSize{23040, 2160}));

  // A real PNG, 70 KiB on disk, too large decoded.
  auto big = qv_image::decode_to_rgba(korvane_test::oversized_png(), Format::Png);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), korvane_test::oversized_refusal());
}

TEST(ImageDecode, DamagedOrMislabelledDataFails) {
  const Bytes png = encode(".png", pattern());
  const Bytes jpg = encode(".jpg", pattern(3));
  Bytes bad_crc = png;
  // The IDAT chunk's CRC: the four bytes before IEND's 12.
  bad_crc[bad_crc.size() - 13] ^= 0xFF;
  Bytes zero_width = png_header_only(0, 10);
  struct Case {
    std::string name;
    Bytes bytes;
    Format format;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"png cut in half", Bytes(png.begin(), png.begin() + long(png.size() / 2)), Format::Png,
       "Format error decoding Png: the data could not be decoded"},
      {"png without its last chunk", Bytes(png.begin(), png.end() - 12), Format::Png,
       "Format error decoding Png: the data could not be decoded"},
      {"png with a bad CRC", bad_crc, Format::Png, "Format error decoding Png: the data could not be decoded"},
      {"png header cut short", Bytes(png.begin(), png.begin() + 20), Format::Png,
       "Format error decoding Png: the header is cut short or damaged"},
      {"png of width 0", zero_width, Format::Png, "Format error decoding Png: the header is cut short or damaged"},
      {"jpeg cut before its end", Bytes(jpg.begin(), jpg.end() - 40), Format::Jpeg,
       "Format error decoding Jpeg: the data ends before the picture does"},
      {"png named jpeg", png, Format::Jpeg, "Format error decoding Jpeg: the data is not a Jpeg image"},
      {"jpeg named png", jpg, Format::Png, "Format error decoding Png: the data is not a Png image"},
      {"nothing", {}, Format::Bmp, "Format error decoding Bmp: the data is not a Bmp image"},
      {"gif", text("GIF89a\x02\x00\x02\x00\0\0\0;"sv), Format::Gif,
       "Format error decoding Gif: the data could not be decoded"},
  };
  for (const auto& c : cases) {
    auto img = qv_image::decode_to_rgba(c.bytes, c.format);
    ASSERT_FALSE(img) << c.name;
    EXPECT_EQ(img.error().rfind(c.error, 0), 0u) << c.name << ": " << img.error();
  }
  // A JPEG whose metadata holds a whole thumbnail (with its own end marker)
  // is still cut short when its own scan is.
  Bytes thumb = {0xFF, 0xE1, 0, 0};
  thumb.insert(thumb.end(), jpg.begin(), jpg.end());
  thumb[2] = static_cast<std::uint8_t>((thumb.size() - 2) >> 8);
  thumb[3] = static_cast<std::uint8_t>(thumb.size() - 2);
  Bytes with_thumb(jpg.begin(), jpg.begin() + 2);
  with_thumb.insert(with_thumb.end(), thumb.begin(), thumb.end());
  with_thumb.insert(with_thumb.end(), jpg.begin() + 2, jpg.end());
  ASSERT_TRUE(qv_image::decode_to_rgba(with_thumb, Format::Jpeg));
  auto cut = qv_image::decode_to_rgba(Bytes(with_thumb.begin(), with_thumb.end() - 40), Format::Jpeg);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Format error decoding Jpeg: the data ends before the picture does");
}
