#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "do_zave/error.hpp"
#include "qv_log/log.hpp"

namespace do_zave {
namespace {

std::string quote(const std::string& s) { return qv_log::debug_quote(s); }

// The kind names an I/O error's debug form shows for the common codes.
const char* io_kind_name(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOSPC: return "StorageFull";
    case EPIPE: return "BrokenPipe";
    case ETIMEDOUT: return "TimedOut";
    case EWOULDBLOCK: return "WouldBlock";
    default: return "Uncategorized";
  }
}

std::string strerror_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s;
}

}  // namespace

std::string IoError::message() const {
  if (code != 0) return fmt::format("{} (os error {})", strerror_text(code), code);
  return text;
}

std::string IoError::debug() const {
  if (code != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, io_kind_name(code),
                       quote(strerror_text(code)));
  }
  return fmt::format("Custom {{ kind: Other, error: {} }}", quote(text));
}

std::string format_f32_plain(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest round-trip digits first, then written out without an exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // value = 0.digits * 10^(exp+1)
  int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  // Trim trailing zeros of a fraction (digits are shortest, so only "0" can appear).
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return neg ? "-" + out : out;
}

std::string CoreError::message() const {
  switch (kind_) {
    case Kind::Capture: return "screen capture failed: " + text_;
    case Kind::Input: return "input synthesis failed: " + text_;
    case Kind::Match: return "image matching failed: " + text_;
    case Kind::UnknownAnchor: return "anchor `" + text_ + "` not found in asset library";
    case Kind::BelowThreshold:
      return fmt::format("match below threshold: score {} < required {}", format_f32_plain(score_),
                         format_f32_plain(required_));
    case Kind::Timeout: return fmt::format("timeout after {} ms while waiting for anchor", ms_);
    case Kind::PermissionDenied: return "permission denied: " + text_;
    case Kind::Unsupported: return "not yet implemented on this platform";
    case Kind::Io: return io_.message();
    case Kind::Other: return "other: " + text_;
  }
  return text_;
}

std::string CoreError::debug() const {
  auto f32_debug = [](float v) {
    std::string s = format_f32_plain(v);
    if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
    return s;
  };
  switch (kind_) {
    case Kind::Capture: return "Capture(" + quote(text_) + ")";
    case Kind::Input: return "Input(" + quote(text_) + ")";
    case Kind::Match: return "Match(" + quote(text_) + ")";
    case Kind::UnknownAnchor: return "UnknownAnchor(" + quote(text_) + ")";
    case Kind::BelowThreshold:
      return fmt::format("BelowThreshold {{ score: {}, required: {} }}", f32_debug(score_), f32_debug(required_));
    case Kind::Timeout: return fmt::format("Timeout {{ ms: {} }}", ms_);
    case Kind::PermissionDenied: return "PermissionDenied(" + quote(text_) + ")";
    case Kind::Unsupported: return "Unsupported";
    case Kind::Io: return "Io(" + io_.debug() + ")";
    case Kind::Other: return "Other(" + quote(text_) + ")";
  }
  return {};
}

}  // namespace do_zave
