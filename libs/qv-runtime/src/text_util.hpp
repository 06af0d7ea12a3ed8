#pragma once
// Small UTF-8 helpers: Unicode white space, lossy decoding, float forms.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv_runtime::detail {

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Decodes one code point at `pos`; invalid bytes decode as U+FFFD of length 1.
char32_t decode_utf8(std::string_view s, std::size_t pos, std::size_t& len, bool& valid);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view s);
std::string_view trim_unicode_white_space(std::string_view s);
std::string_view trim_end_unicode_white_space(std::string_view s);
// A float as a debug log line shows it: shortest form, ".0" for whole values.
std::string f32_debug(float v);

}  // namespace qv_runtime::detail
