#pragma once
// Screen capture through the desktop portal's Screenshot service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "do_zave/error.hpp"
#include "do_zave/types.hpp"
#include "qv_image/decode.hpp"
#include "qv_portal/portal.hpp"
#include "qv_runtime/backends.hpp"

namespace qv_capture_linux {

using do_zave::CapturedFrame;
using do_zave::CoreError;
using do_zave::CoreResult;
using do_zave::Rect;
using do_zave::RgbaImage;

// The limit for one Screenshot request.
inline constexpr std::chrono::seconds kPortalTimeout{4};

// The CaptureBackend of the Screenshot portal: one screen, id 0, whose size
// is that of this instance's last successful screenshot.
class PortalScreenshotCapture : public qv_runtime::CaptureBackend {
 public:
  PortalScreenshotCapture() = default;
  CoreResult<std::vector<qv_runtime::ScreenInfo>> list_screens() override;
  CoreResult<CapturedFrame> capture_screen(std::uint32_t screen_id) override;
  CoreResult<CapturedFrame> capture_region(std::uint32_t screen_id, const Rect& region) override;

 private:
  std::mutex mutex_;
  std::optional<Rect> last_size_;
};

// One Screenshot request on `ctx` (no limit of its own beyond `deadline`):
// the local path of the saved file.
CoreResult<std::string> request_portal_screenshot(qv_portal::CallContext& ctx,
                                                  qv_portal::Deadline deadline = std::nullopt);
// The request bounded by 4 seconds from now.
CoreResult<std::string> screenshot_with_timeout(qv_portal::CallContext& ctx);

// The local path of a portal's "uri" answer: the URL's path with its
// percent-escapes decoded, as bytes. Failures carry the texts
// "portal returned invalid URI {}: {}" and "portal returned non-file URI: {}".
CoreResult<std::string> uri_to_path(std::string_view uri);

// The most a screenshot file may hold: the largest picture a decoder takes,
// uncompressed, and room for its headers.
inline constexpr std::uint64_t kMaxScreenshotFileBytes = std::uint64_t(4) * qv_image::kMaxImagePixels + (1 << 20);

// Decodes an image file with the format chosen by its extension (the content
// is not sniffed) into 8-bit RGBA: a regular file of at most
// kMaxScreenshotFileBytes, a picture of at most qv_image::kMaxImagePixels,
// refused from its header before anything is decoded. The error is the
// decoder's (or the system's) text.
std::expected<RgbaImage, std::string> decode_image_by_extension(const std::filesystem::path& path);

// The clipping of capture_region: the part of `region` inside a W x H image.
Rect clip_region(const Rect& region, std::uint32_t width, std::uint32_t height);

}  // namespace qv_capture_linux
