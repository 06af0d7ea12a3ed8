#include "qv_runtime/key_strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks = qv_runtime::key_strings;
using qv_runtime::Key;
using qv_runtime::Modifier;
using qv_runtime::MouseButton;
using qv_runtime::NamedKey;
using Kind = ks::KeyStringError::Kind;

namespace {

struct KeyCase {
  std::string text;
  std::expected<Key, ks::KeyStringError> want;
};

std::unexpected<ks::KeyStringError> err(Kind k, std::string t) {
  return std::unexpected(ks::KeyStringError{k, std::move(t)});
}

TEST(KeyStrings, ParseKeyTable) {
  const std::vector<KeyCase> cases = {
      {"Enter", Key::of(NamedKey::Enter)},
      {"Return", Key::of(NamedKey::Enter)},
      {"enter", err(Kind::UnknownKey, "enter")},
      {"ENTER", err(Kind::UnknownKey, "ENTER")},
      {" Enter", err(Kind::UnknownKey, " Enter")},
      {"Esc", Key::of(NamedKey::Escape)},
      {"Escape", Key::of(NamedKey::Escape)},
      {"ArrowLeft", Key::of(NamedKey::Left)},
      {"Left", Key::of(NamedKey::Left)},
      {"Ins", Key::of(NamedKey::Insert)},
      {"Del", Key::of(NamedKey::Delete)},
      {"PageDown", Key::of(NamedKey::PageDown)},
      {"F1", Key::f(1)},
      {"F9", Key::f(9)},
      {"F12", Key::f(12)},
      {"F13", Key::f(13)},
      {"F24", Key::f(24)},
      {"F01", Key::f(1)},
      {"F0", err(Kind::FunctionKeyOutOfRange, "F0")},
      {"F00", err(Kind::FunctionKeyOutOfRange, "F00")},
      {"F25", err(Kind::FunctionKeyOutOfRange, "F25")},
      {"F99", err(Kind::FunctionKeyOutOfRange, "F99")},
      {"F100", err(Kind::UnknownKey, "F100")},
      {"F1a", err(Kind::UnknownKey, "F1a")},
      {"F", Key::character(U'F')},
      // Three bytes but not digits after the F: the character rule rejects it too.
      {"F\xC3\xA4", err(Kind::UnknownKey, "F\xC3\xA4")},
      {"a", Key::character(U'a')},
      {"A", Key::character(U'A')},
      {"1", Key::character(U'1')},
      {" ", Key::character(U' ')},
      {"\xC3\xA4", Key::character(U'\u00E4')},      // ä
      {"\xE2\x82\xAC", Key::character(U'\u20AC')},  // €
      {"\xF0\x9F\x98\x80", Key::character(U'\U0001F600')},
      {"ab", err(Kind::UnknownKey, "ab")},
      {"", err(Kind::UnknownKey, "")},
      {"\xC3", err(Kind::UnknownKey, "\xC3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ks::parse_key(c.text), c.want);
  }
}

TEST(KeyStrings, Modifiers) {
  EXPECT_EQ(ks::parse_modifier("Shift"), Modifier::Shift);
  EXPECT_EQ(ks::parse_modifier("Ctrl"), Modifier::Ctrl);
  EXPECT_EQ(ks::parse_modifier("Control"), Modifier::Ctrl);
  EXPECT_EQ(ks::parse_modifier("Alt"), Modifier::Alt);
  EXPECT_EQ(ks::parse_modifier("AltGr"), Modifier::AltGr);
  for (const char* meta : {"Meta", "Super", "Win"}) EXPECT_EQ(ks::parse_modifier(meta), Modifier::Meta) << meta;
  for (const char* bad : {"ctrl", "CTRL", "Strg", "", " Shift"}) {
    EXPECT_EQ(ks::parse_modifier(bad), err(Kind::UnknownModifier, bad)) << bad;
  }

  const std::vector<std::string> list = {"Ctrl", "Foo", "Bar"};
  EXPECT_EQ(ks::parse_modifiers(list), err(Kind::UnknownModifier, "Foo"));
  const std::vector<std::string_view> twice = {"Shift", "Shift"};
  EXPECT_EQ(ks::parse_modifiers(twice), (std::vector<Modifier>{Modifier::Shift, Modifier::Shift}));
  EXPECT_EQ(ks::parse_modifiers(std::span<const std::string>{}), std::vector<Modifier>{});
}

TEST(KeyStrings, ErrorTexts) {
  EXPECT_EQ(ks::key_string_error_text({Kind::UnknownKey, "ab"}).message(), "other: unknown key string: `ab`");
  EXPECT_EQ(ks::key_string_error_text({Kind::UnknownModifier, "Strg"}).message(),
            "other: unknown modifier string: `Strg`");
  EXPECT_EQ(ks::key_string_error_text({Kind::FunctionKeyOutOfRange, "F25"}).message(),
            "other: function key out of range: `F25`");
  EXPECT_EQ(ks::key_string_error_text({Kind::UnknownKey, "x"}).kind(), do_zave::CoreError::Kind::Other);
}

TEST(KeyStrings, MouseButtons) {
  EXPECT_EQ(ks::parse_mouse_button("Left"), MouseButton::Left);
  EXPECT_EQ(ks::parse_mouse_button("left"), MouseButton::Left);
  EXPECT_EQ(ks::parse_mouse_button("right"), MouseButton::Right);
  EXPECT_EQ(ks::parse_mouse_button("Middle"), MouseButton::Middle);
  EXPECT_EQ(ks::parse_mouse_button("LEFT"), std::unexpected(std::string("unknown mouse button: `LEFT`")));
  EXPECT_EQ(ks::parse_mouse_button("lEft"), std::unexpected(std::string("unknown mouse button: `lEft`")));
}

}  // namespace
