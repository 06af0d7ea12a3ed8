#include "text_util.hpp"

#include "do_zave/utf8.hpp"

#include <charconv>
#include <cmath>

namespace qv_runtime::detail {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t decode_utf8(std::string_view s, std::size_t pos, std::size_t& len, bool& valid) {
  const do_zave::Utf8Char c = do_zave::utf8_next(s, pos);
  valid = c.valid;
  len = c.valid ? c.len : 1;
  return c.cp;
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
