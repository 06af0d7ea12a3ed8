#pragma once
// UTF-8 encoding and decoding of Unicode scalar values.

#include <cstddef>
#include <string>
#include <string_view>

namespace do_zave {

inline void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

inline std::string utf8_encode(char32_t c) {
  std::string out;
  utf8_append(out, c);
  return out;
}

// One step of decoding: the character at a position, or U+FFFD for an
// ill-formed sequence. For an ill-formed sequence `len` covers its longest
// prefix that could still begin a well-formed one (at least one byte), so a
// lossy decode replaces it by a single U+FFFD.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// Decodes the character starting at byte `i` (`i < s.size()`). Overlong forms,
// surrogates and values past U+10FFFF are ill-formed.
Utf8Char utf8_next(std::string_view s, std::size_t i);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace do_zave
