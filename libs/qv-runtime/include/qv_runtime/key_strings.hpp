#pragma once
// Key, modifier and mouse-button names as scripts write them, turned into the
// values the input backends consume. Pure text processing, case-sensitive,
// nothing trimmed.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "do_zave/error.hpp"
#include "qv_runtime/input_types.hpp"

namespace qv_runtime::key_strings {

// A name that is not a key or modifier; `text` is the name unchanged.
struct KeyStringError {
  enum class Kind : std::uint8_t { UnknownKey, UnknownModifier, FunctionKeyOutOfRange };
  Kind kind = Kind::UnknownKey;
  std::string text;
  friend bool operator==(const KeyStringError&, const KeyStringError&) = default;
};

// Named keys ("Enter", "Esc", "ArrowUp", ...), "F1".."F24" (two or three
// bytes, leading zeros allowed), or exactly one Unicode scalar value.
std::expected<Key, KeyStringError> parse_key(std::string_view text);

// "Shift", "Ctrl"/"Control", "Alt", "AltGr", "Meta"/"Super"/"Win".
std::expected<Modifier, KeyStringError> parse_modifier(std::string_view text);

// In list order; the first unknown name is the result.
std::expected<std::vector<Modifier>, KeyStringError> parse_modifiers(std::span<const std::string> names);
std::expected<std::vector<Modifier>, KeyStringError> parse_modifiers(std::span<const std::string_view> names);

// CoreError of kind Other: "unknown key string: `{}`" and the like.
do_zave::CoreError key_string_error_text(const KeyStringError& err);

// "Left"/"left", "Right"/"right", "Middle"/"middle"; otherwise the message
// "unknown mouse button: `{}`".
std::expected<MouseButton, std::string> parse_mouse_button(std::string_view text);

}  // namespace qv_runtime::key_strings
