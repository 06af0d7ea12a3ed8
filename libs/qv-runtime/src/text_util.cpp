#include "text_util.hpp"

#include <charconv>
#include <cmath>

namespace qv_runtime::detail {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t decode_utf8(std::string_view s, std::size_t pos, std::size_t& len, bool& valid) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(pos);
  valid = false;
  len = 1;
  if (c0 < 0x80) {
    valid = true;
    return c0;
  }
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 1, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 2, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 3, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (pos + n >= s.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= n; ++i) {
    const unsigned char ci = b(pos + i);
    if ((ci & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (ci & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  valid = true;
  len = n + 1;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    bool valid = false;
    decode_utf8(s, i, len, valid);
    if (!valid) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    bool valid = false;
    decode_utf8(s, i, len, valid);
    if (valid) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

namespace {

// Length of the white space run at the end of `s` (whole code points only).
std::size_t trailing_ws_start(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len = 0;
    bool valid = false;
    const char32_t c = decode_utf8(s, start, len, valid);
    if (!valid || start + len != end || !is_unicode_white_space(c)) break;
    end = start;
  }
  return end;
}

}  // namespace

std::string_view trim_end_unicode_white_space(std::string_view s) { return s.substr(0, trailing_ws_start(s)); }

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    const char32_t c = decode_utf8(s, start, len, valid);
    if (!valid || !is_unicode_white_space(c)) break;
    start += len;
  }
  return trim_end_unicode_white_space(s.substr(start));
}

std::string f32_debug(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace qv_runtime::detail
