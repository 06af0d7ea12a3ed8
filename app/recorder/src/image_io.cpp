#include "qv_app_lib/recorder/image_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "do_zave/beneath.hpp"
#include "do_zave/error.hpp"
#include "qv_image/decode.hpp"

namespace qv_app_lib::recorder {

namespace {

std::expected<void, std::string> write_bytes(int dirfd, const char* name, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(do_zave::IoError::from_errno(errno).message());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(do_zave::IoError::from_errno(e).message());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(do_zave::IoError::from_errno(errno).message());
  return {};
}

}  // namespace

std::expected<do_zave::RgbaImage, std::string> decode_image_file(const std::filesystem::path& path) {
  return decode_image_file(path.parent_path(), path.filename());
}

std::expected<do_zave::RgbaImage, std::string> decode_image_file(const std::filesystem::path& dir,
                                                                 const std::filesystem::path& rel) {
  auto bytes = do_zave::read_sample_file(dir, rel);
  if (!bytes) return std::unexpected(bytes.error().message());
  const auto data = qv_image::bytes_of(*bytes);
  const auto format = qv_image::format_of_content(data);
  if (!format) return std::unexpected(std::string("The image format could not be determined"));
  return qv_image::decode_to_rgba(data, *format);
}

namespace {
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const do_zave::RgbaImage& image) {
  if (image.empty() || image.data.size() < std::size_t(image.width) * image.height * 4) {
    return std::unexpected(fmt::format("Image dimensions {}x{} are zero", image.width, image.height));
  }
  std::vector<std::uint8_t> bytes;
  try {
    cv::Mat rgba(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC4,
                 const_cast<std::uint8_t*>(image.data.data()));
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    if (!cv::imencode(".png", bgra, bytes)) return std::unexpected(std::string("PNG encoding failed"));
  } catch (const cv::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return bytes;
}
}  // namespace

std::expected<void, std::string> write_png_rgba(const std::filesystem::path& path, const do_zave::RgbaImage& image) {
  auto bytes = encode_png(image);
  if (!bytes) return std::unexpected(bytes.error());
  return write_bytes(AT_FDCWD, path.c_str(), *bytes);
}

std::expected<void, std::string> write_png_rgba_at(int dirfd, const std::string& name,
                                                   const do_zave::RgbaImage& image) {
  auto bytes = encode_png(image);
  if (!bytes) return std::unexpected(bytes.error());
  return write_bytes(dirfd, name.c_str(), *bytes);
}

}  // namespace qv_app_lib::recorder
