#include "qv_runtime/key_strings.hpp"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace qv_runtime::key_strings {
namespace {

struct NamedEntry {
  std::string_view text;
  NamedKey key;
};

constexpr std::array<NamedEntry, 23> kNamedKeys{{
    {"Enter", NamedKey::Enter},       {"Return", NamedKey::Enter},   {"Esc", NamedKey::Escape},
    {"Escape", NamedKey::Escape},     {"Tab", NamedKey::Tab},        {"Backspace", NamedKey::Backspace},
    {"Space", NamedKey::Space},       {"Up", NamedKey::Up},          {"ArrowUp", NamedKey::Up},
    {"Down", NamedKey::Down},         {"ArrowDown", NamedKey::Down}, {"Left", NamedKey::Left},
    {"ArrowLeft", NamedKey::Left},    {"Right", NamedKey::Right},    {"ArrowRight", NamedKey::Right},
    {"Home", NamedKey::Home},         {"End", NamedKey::End},        {"PageUp", NamedKey::PageUp},
    {"PageDown", NamedKey::PageDown}, {"Ins", NamedKey::Insert},     {"Insert", NamedKey::Insert},
    {"Del", NamedKey::Delete},        {"Delete", NamedKey::Delete},
}};

// Exactly one scalar value of well-formed UTF-8 (no overlongs, no surrogates).
std::optional<char32_t> single_scalar(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    len = 1;
    cp = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() != len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

template <typename S>
std::expected<std::vector<Modifier>, KeyStringError> parse_modifier_list(std::span<const S> names) {
  std::vector<Modifier> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto m = parse_modifier(n);
    if (!m) return std::unexpected(std::move(m.error()));
    out.push_back(*m);
  }
  return out;
}

}  // namespace

std::expected<Key, KeyStringError> parse_key(std::string_view text) {
  for (const auto& e : kNamedKeys) {
    if (e.text == text) return Key::of(e.key);
  }
  // Function keys are judged by byte length, so "F" plus a two-byte character
  // falls through to the single-character rule and fails there.
  if ((text.size() == 2 || text.size() == 3) && text[0] == 'F') {
    bool digits = true;
    unsigned n = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (digits) {
      if (n >= 1 && n <= 24) return Key::f(static_cast<std::uint8_t>(n));
      return std::unexpected(KeyStringError{KeyStringError::Kind::FunctionKeyOutOfRange, std::string(text)});
    }
  }
  if (auto c = single_scalar(text)) return Key::character(*c);
  return std::unexpected(KeyStringError{KeyStringError::Kind::UnknownKey, std::string(text)});
}

std::expected<Modifier, KeyStringError> parse_modifier(std::string_view text) {
  if (text == "Shift") return Modifier::Shift;
  if (text == "Ctrl" || text == "Control") return Modifier::Ctrl;
  if (text == "Alt") return Modifier::Alt;
  if (text == "AltGr") return Modifier::AltGr;
  if (text == "Meta" || text == "Super" || text == "Win") return Modifier::Meta;
  return std::unexpected(KeyStringError{KeyStringError::Kind::UnknownModifier, std::string(text)});
}

std::expected<std::vector<Modifier>, KeyStringError> parse_modifiers(std::span<const std::string> names) {
  return parse_modifier_list(names);
}

std::expected<std::vector<Modifier>, KeyStringError> parse_modifiers(std::span<const std::string_view> names) {
  return parse_modifier_list(names);
}

do_zave::CoreError key_string_error_text(const KeyStringError& err) {
  switch (err.kind) {
    case KeyStringError::Kind::UnknownKey:
      return do_zave::CoreError::other(fmt::format("unknown key string: `{}`", err.text));
    case KeyStringError::Kind::UnknownModifier:
      return do_zave::CoreError::other(fmt::format("unknown modifier string: `{}`", err.text));
    case KeyStringError::Kind::FunctionKeyOutOfRange:
      return do_zave::CoreError::other(fmt::format("function key out of range: `{}`", err.text));
  }
  return do_zave::CoreError::other(fmt::format("unknown key string: `{}`", err.text));
}

std::expected<MouseButton, std::string> parse_mouse_button(std::string_view text) {
  if (text == "Left" || text == "left") return MouseButton::Left;
  if (text == "Right" || text == "right") return MouseButton::Right;
  if (text == "Middle" || text == "middle") return MouseButton::Middle;
  return std::unexpected(fmt::format("unknown mouse button: `{}`", text));
}

}  // namespace qv_runtime::key_strings
