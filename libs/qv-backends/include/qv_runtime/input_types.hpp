#pragma once
// Buttons, keys and modifiers as the script API parses them and the input
// backends map them to device codes.

#include <cstdint>
#include <string_view>
#include <variant>

namespace qv_runtime {

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

// "Left", "Right", "Middle".
constexpr std::string_view mouse_button_name(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return "Left";
    case MouseButton::Right: return "Right";
    case MouseButton::Middle: return "Middle";
  }
  return "Left";
}

enum class Modifier : std::uint8_t { Shift = 0, Ctrl = 1, Alt = 2, AltGr = 3, Meta = 4 };

// A parsed key. Variants in this order: Char, Enter, Escape, Tab, Backspace,
// Space, Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert, Delete, F.
enum class NamedKey : std::uint8_t {
  Enter,
  Escape,
  Tab,
  Backspace,
  Space,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
};

struct Key {
  enum class Kind : std::uint8_t { Char, Named, F };
  Kind kind = Kind::Char;
  char32_t ch = 0;            // Kind::Char: one Unicode scalar value
  NamedKey named{};           // Kind::Named
  std::uint8_t function = 0;  // Kind::F: the function-key number

  static Key character(char32_t c) { return Key{Kind::Char, c, {}, 0}; }
  static Key of(NamedKey k) { return Key{Kind::Named, 0, k, 0}; }
  static Key f(std::uint8_t n) { return Key{Kind::F, 0, {}, n}; }
  friend bool operator==(const Key&, const Key&) = default;
};

}  // namespace qv_runtime
