#include "qv_capture_linux/portal_screenshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>

#include "do_zave/files.hpp"
#include "qv_image/decode.hpp"
#include "qv_log/log.hpp"

namespace qv_capture_linux {

namespace {

constexpr const char* kTarget = "qv_capture_linux";
constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";

CoreError request_failed(const std::string& why) {
  return CoreError::capture("portal request failed (is xdg-desktop-portal running?): " + why);
}

CoreError timeout_error() {
  return CoreError::capture(fmt::format(
      "Screenshot-Portal hat nicht innerhalb von {} s geantwortet — Bildschirmaufnahme über das Portal auf diesem "
      "System nicht verfügbar",
      kPortalTimeout.count()));
}

// ---- a WHATWG-style URL reading, as far as a file location needs it ------------

struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;  // nullopt: no host
  bool opaque_path = false;         // "mailto:x": a path that is not a list of segments
  std::vector<std::string> segments;
};

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

bool is_special(const std::string& scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool is_single_dot(std::string_view seg) { return seg == "." || ascii_lower(std::string(seg)) == "%2e"; }

bool is_double_dot(std::string_view seg) {
  const std::string l = ascii_lower(std::string(seg));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A special URL's host: decoded, lower-cased, free of forbidden code points.
std::expected<std::string, std::string> parse_special_host(std::string_view raw) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']' || raw.size() < 3) return std::unexpected("invalid IPv6 address");
    for (char c : raw.substr(1, raw.size() - 2)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
        return std::unexpected("invalid IPv6 address");
      }
    }
    return std::string(raw);
  }
  std::string host = ascii_lower(percent_decode(raw));
  static constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 19);
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      return std::unexpected("invalid domain character");
    }
    if (c >= 0x80) return std::unexpected("invalid international domain name");
  }
  return host;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  std::size_t b = 0, e = input.size();
  while (b < e && is_c0_or_space(static_cast<unsigned char>(input[b]))) ++b;
  while (e > b && is_c0_or_space(static_cast<unsigned char>(input[e - 1]))) --e;
  std::string text;
  for (char c : input.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  ParsedUrl url;
  std::size_t colon = 0;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::unexpected("relative URL without a base");
  }
  while (colon < text.size() && (std::isalnum(static_cast<unsigned char>(text[colon])) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return std::unexpected("relative URL without a base");
  url.scheme = ascii_lower(text.substr(0, colon));
  std::string rest = text.substr(colon + 1);
  const bool special = is_special(url.scheme);
  if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

  // Fragment and query do not belong to the path.
  if (auto h = rest.find('#'); h != std::string::npos) rest.erase(h);
  if (auto q = rest.find('?'); q != std::string::npos) rest.erase(q);

  std::string path;
  if (url.scheme == "file") {
    if (rest.rfind("//", 0) == 0) {
      std::size_t end = rest.find('/', 2);
      std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
      path = end == std::string::npos ? "" : rest.substr(end);
      auto host = parse_special_host(authority);
      if (!host) return std::unexpected(host.error());
      if (*host == "localhost" || host->empty()) {
        url.host = std::nullopt;
      } else {
        url.host = *host;
      }
    } else {
      path = rest;
    }
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  } else if (special) {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] == '/') ++i;
    std::size_t end = rest.find('/', i);
    std::string authority = rest.substr(i, end == std::string::npos ? std::string::npos : end - i);
    path = end == std::string::npos ? "/" : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::size_t port_colon = authority.rfind(':');
    if (port_colon != std::string::npos && authority.find(']', port_colon) == std::string::npos) {
      std::string port = authority.substr(port_colon + 1);
      authority.erase(port_colon);
      if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(port) > 65535) {
          return std::unexpected("invalid port number");
        }
      }
    }
    if (authority.empty()) return std::unexpected("empty host");
    auto host = parse_special_host(authority);
    if (!host) return std::unexpected(host.error());
    url.host = *host;
  } else if (rest.rfind("//", 0) == 0) {
    std::size_t end = rest.find('/', 2);
    std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    path = end == std::string::npos ? "" : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (auto pc = authority.rfind(':'); pc != std::string::npos && authority.find(']', pc) == std::string::npos) {
      authority.erase(pc);
    }
    if (!authority.empty()) url.host = authority;
    if (path.empty()) url.opaque_path = true;  // no path segments at all
  } else if (!rest.empty() && rest.front() == '/') {
    path = rest;
  } else {
    url.opaque_path = true;
  }

  if (!url.opaque_path) {
    // Segments after "/", with "." and ".." resolved as a URL parser does.
    std::vector<std::string> segs;
    std::size_t pos = 1;
    for (;;) {
      std::size_t next = path.find('/', pos);
      std::string seg = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      const bool last = next == std::string::npos;
      if (is_double_dot(seg)) {
        if (!segs.empty()) segs.pop_back();
        if (last) segs.emplace_back();
      } else if (is_single_dot(seg)) {
        if (last) segs.emplace_back();
      } else {
        segs.push_back(seg);
      }
      if (last) break;
      pos = next + 1;
    }
    url.segments = std::move(segs);
  }
  return url;
}

}  // namespace

CoreResult<std::string> uri_to_path(std::string_view uri) {
  auto url = parse_url(uri);
  if (!url)
    return std::unexpected(CoreError::capture(fmt::format("portal returned invalid URI {}: {}", uri, url.error())));
  const bool host_ok = !url->host || *url->host == "localhost";
  if (url->opaque_path || !host_ok) {
    return std::unexpected(CoreError::capture(fmt::format("portal returned non-file URI: {}", uri)));
  }
  std::string path;
  for (const auto& seg : url->segments) {
    path.push_back('/');
    path += percent_decode(seg);
  }
  if (path.find('\0') != std::string::npos) {
    // A NUL would cut the name short: the file opened (and deleted) would not
    // be the one the URI names.
    return std::unexpected(
        CoreError::capture(fmt::format("portal returned invalid URI {}: path contains a NUL byte", uri)));
  }
  return path;
}

// ---- the Screenshot request ---------------------------------------------------

CoreResult<std::string> request_portal_screenshot(qv_portal::CallContext& ctx, qv_portal::Deadline deadline) {
  const std::string token = qv_portal::new_handle_token();
  qv_portal::Vardict options;
  options.add_string("handle_token", token).add_bool("modal", true).add_bool("interactive", false);
  auto fail = [&](const qv_portal::Error& e) -> CoreResult<std::string> {
    if (e.kind == qv_portal::Error::Kind::Timeout) return std::unexpected(timeout_error());
    return std::unexpected(request_failed(e.message));
  };

  auto bus = qv_portal::session_bus();
  if (!bus) return fail(bus.error());
  auto proxy = qv_portal::Proxy::create(ctx, qv_portal::kPortalBusName, qv_portal::kPortalObjectPath,
                                        kScreenshotInterface, deadline);
  if (!proxy) return fail(proxy.error());
  auto response = qv_portal::request(ctx, *proxy, "Screenshot", g_variant_new("(s@a{sv})", "", options.end()), token,
                                     deadline);
  if (!response) return fail(response.error());

  if (response->code == 1 || response->code == 2) {
    return std::unexpected(
        CoreError::capture("portal returned error response: " + qv_portal::response_error_text(response->code)));
  }
  if (response->code != 0) return std::unexpected(request_failed(qv_portal::response_error_text(response->code)));
  qv_portal::Variant uri = response->results.lookup("uri");
  if (!uri || !g_variant_is_of_type(uri.get(), G_VARIANT_TYPE_STRING)) {
    return std::unexpected(request_failed("Response carries no \"uri\" text: " + response->results.print()));
  }
  return uri_to_path(*uri.as_string());
}

CoreResult<std::string> screenshot_with_timeout(qv_portal::CallContext& ctx) {
  return request_portal_screenshot(ctx, qv_portal::deadline_in(kPortalTimeout));
}

// ---- decoding -----------------------------------------------------------------

std::expected<RgbaImage, std::string> decode_image_by_extension(const std::filesystem::path& path) {
  auto format = qv_image::format_of_path(path);
  // Read whatever the extension says, so that a missing file is named as such.
  auto bytes = do_zave::read_regular_file(path, kMaxScreenshotFileBytes);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!format) return std::unexpected(format.error());
  return qv_image::decode_to_rgba(qv_image::bytes_of(*bytes), *format);
}

// ---- the backend --------------------------------------------------------------

CoreResult<std::vector<qv_runtime::ScreenInfo>> PortalScreenshotCapture::list_screens() {
  Rect r{{0, 0}, {1920, 1080}};
  {
    std::lock_guard lock(mutex_);
    if (last_size_) r = *last_size_;
  }
  return std::vector<qv_runtime::ScreenInfo>{
      qv_runtime::ScreenInfo{"default", r.origin.x, r.origin.y, r.size.w, r.size.h, 0, 96.0f, true}};
}

namespace {

// One Screenshot request of this process and its outcome, shared by the
// captures that arrived before it was sent. Guarded by g_flight_mutex.
struct Flight {
  qv_portal::Deadline deadline;  // from its first caller's call
  bool done = false;
  std::expected<RgbaImage, CoreError> result = std::unexpected(CoreError::capture("no answer"));
};

std::mutex g_flight_mutex;
std::condition_variable g_flight_changed;
// The request out now, and the one the captures since it was sent will share.
std::shared_ptr<Flight> g_sent;
std::shared_ptr<Flight> g_next;

// The portal conversation, the decode and the removal of the file: the
// whole of one request, done before the next may be sent.
std::expected<RgbaImage, CoreError> request_and_read(qv_portal::Deadline deadline) {
  qv_log::debug(kTarget, "requesting screenshot via xdg-desktop-portal");
  CoreResult<std::string> saved;
  {
    // The conversation's own context, gone again before the file is read.
    qv_portal::CallContext ctx;
    saved = request_portal_screenshot(ctx, deadline);
  }
  if (!saved) return std::unexpected(saved.error());
  const std::string& path = *saved;
  qv_log::debug(kTarget, "portal saved screenshot", {qv_log::debug_field("path", path)});

  auto image = decode_image_by_extension(std::filesystem::path(path));
  if (!image) {
    return std::unexpected(
        CoreError::capture(fmt::format("failed to read portal screenshot at {}: {}", path, image.error())));
  }
  if (::unlink(path.c_str()) == 0) {
    qv_log::debug(kTarget, "portal-screenshot temp-datei gelöscht", {qv_log::debug_field("path", path)});
  } else {
    const std::string err = do_zave::IoError::from_errno(errno).message();
    qv_log::debug(kTarget, "portal-screenshot temp-datei nicht gelöscht (unkritisch)",
                  {qv_log::debug_field("path", path), qv_log::field("error", err)});
  }
  return std::move(*image);
}

// Some portals (xdg-desktop-portal-wlr) save every screenshot under one
// fixed file name, so there is one request at a time in this process, each
// answer read and removed before the next. Captures do not queue one request
// each behind it (each waiting out the portal's limit in turn), but neither
// may a capture take a picture asked for before it called: a script's
// click() followed by wait_for() would look at the screen from before its
// click. So the captures that arrive while a request is out share the next
// request, sent once that one is answered. A request's limit runs from its
// first caller's call, so no caller waits longer than its own limit for the
// portal.
std::expected<RgbaImage, CoreError> shared_screenshot() {
  std::unique_lock lock(g_flight_mutex);
  std::shared_ptr<Flight> flight;
  bool first = false;
  // With a next request waiting to be sent, that one is the caller's too.
  if (!g_sent && !g_next) {
    flight = g_sent = std::make_shared<Flight>();
    first = true;
  } else {
    if (!g_next) {
      g_next = std::make_shared<Flight>();
      first = true;
    }
    flight = g_next;
  }
  if (first) flight->deadline = qv_portal::deadline_in(kPortalTimeout);
  if (!first) {
    qv_log::debug(kTarget, "screenshot requested after the one out, waiting to share the next");
    g_flight_changed.wait(lock, [&] { return flight->done; });
    return flight->result;
  }
  if (flight != g_sent) {
    qv_log::debug(kTarget, "screenshot requested while one is out, waiting to send the next");
    g_flight_changed.wait(lock, [&] { return !g_sent; });
    g_sent = flight;
    g_next.reset();
  }
  lock.unlock();

  std::expected<RgbaImage, CoreError> result = std::unexpected(timeout_error());
  // A request that waited out its limit behind the one before is not sent.
  if (qv_portal::Clock::now() < *flight->deadline) {
    try {
      result = request_and_read(flight->deadline);
    } catch (const std::exception& e) {
      // The callers sharing this request get an answer in every case.
      result = std::unexpected(CoreError::capture(e.what()));
    }
  }
  lock.lock();
  flight->result = result;
  flight->done = true;
  g_sent.reset();
  lock.unlock();
  g_flight_changed.notify_all();
  return result;
}

}  // namespace

CoreResult<CapturedFrame> PortalScreenshotCapture::capture_screen(std::uint32_t screen_id) {
  if (screen_id != 0) return std::unexpected(CoreError::other("only screen_id 0 supported in Phase 1"));
  auto image = shared_screenshot();
  if (!image) return std::unexpected(image.error());
  {
    std::lock_guard lock(mutex_);
    last_size_ = Rect{{0, 0}, {image->width, image->height}};
  }
  return do_zave::new_captured_frame(std::move(*image), 0, 96.0f);
}

Rect clip_region(const Rect& region, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t x0 = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(region.origin.x, 0)), width);
  const std::uint32_t y0 = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(region.origin.y, 0)), height);
  const std::uint32_t w0 = std::min(region.size.w, width - x0);
  const std::uint32_t h0 = std::min(region.size.h, height - y0);
  return Rect{{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)}, {w0, h0}};
}

CoreResult<CapturedFrame> PortalScreenshotCapture::capture_region(std::uint32_t screen_id, const Rect& region) {
  auto full = capture_screen(screen_id);
  if (!full) return full;
  const Rect c = clip_region(region, full->image.width, full->image.height);
  RgbaImage crop(c.size.w, c.size.h);
  // A crop 0 pixels wide has no rows to copy (and no buffer to copy into).
  for (std::uint32_t row = 0; c.size.w != 0 && row < c.size.h; ++row) {
    const std::uint8_t* src = full->image.pixel(static_cast<std::uint32_t>(c.origin.x),
                                                static_cast<std::uint32_t>(c.origin.y) + row);
    std::memcpy(crop.data.data() + std::size_t(row) * c.size.w * 4, src, std::size_t(c.size.w) * 4);
  }
  CapturedFrame out;
  out.size = do_zave::Size{crop.width, crop.height};
  out.image = std::move(crop);
  out.captured_at = full->captured_at;
  out.screen_id = full->screen_id;
  out.dpi = full->dpi;
  return out;
}

}  // namespace qv_capture_linux
