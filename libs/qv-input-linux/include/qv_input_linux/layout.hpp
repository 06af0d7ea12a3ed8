#pragma once
// The German (QWERTZ, dead keys) layout the virtual keyboard assumes: which
// key strokes produce a character. A pure function of the character.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv_input_linux {

// Modifier bits of a stroke.
inline constexpr std::uint32_t kStrokeShift = 1;  // pressed as KEY_LEFTSHIFT
inline constexpr std::uint32_t kStrokeAltGr = 2;  // pressed as KEY_RIGHTALT

struct KeyStroke {
  std::uint32_t key = 0;        // evdev key code
  std::uint32_t modifiers = 0;  // kStrokeShift | kStrokeAltGr (never both)
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

// A character the layout cannot produce with one key or one dead key plus one key.
struct UntypeableChar {
  char32_t ch = 0;
  std::uint32_t code_point = 0;
  // "Zeichen 'ë' (U+00EB) ist im DE-Layout nicht direkt tippbar"
  std::string message() const;
  friend bool operator==(const UntypeableChar&, const UntypeableChar&) = default;
};

// One or two strokes (dead key first) for the character.
std::expected<std::vector<KeyStroke>, UntypeableChar> char_to_strokes(char32_t ch);

// The strokes of every character in text order, or the first untypeable one.
// Invalid UTF-8 decodes to U+FFFD, which is refused.
std::expected<std::vector<KeyStroke>, UntypeableChar> text_to_strokes(std::string_view text);

// UTF-8 helpers shared with the error texts.
std::string utf8_encode(char32_t ch);
std::vector<char32_t> utf8_decode(std::string_view text);

}  // namespace qv_input_linux
