// The layout table written out once more, row by row as the German layout
// is documented, and compared with the mapping for every code point.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qv_input_linux/layout.hpp"

namespace {

using qv_input_linux::char_to_strokes;
using qv_input_linux::KeyStroke;
using qv_input_linux::text_to_strokes;

constexpr std::uint32_t kShift = 1;
constexpr std::uint32_t kAltGr = 2;

using Expected = std::map<char32_t, std::vector<KeyStroke>>;

Expected expected_table() {
  Expected t;
  t[U'\t'] = {{15, 0}};
  t[U'\n'] = {{28, 0}};
  t[U' '] = {{57, 0}};
  t[U'0'] = {{11, 0}};
  for (char32_t d = U'1'; d <= U'9'; ++d) t[d] = {{static_cast<std::uint32_t>(d - U'0' + 1), 0}};

  const std::map<char, std::uint32_t> letters = {
      {'a', 30}, {'b', 48}, {'c', 46}, {'d', 32}, {'e', 18}, {'f', 33}, {'g', 34}, {'h', 35}, {'i', 23},
      {'j', 36}, {'k', 37}, {'l', 38}, {'m', 50}, {'n', 49}, {'o', 24}, {'p', 25}, {'q', 16}, {'r', 19},
      {'s', 31}, {'t', 20}, {'u', 22}, {'v', 47}, {'w', 17}, {'x', 45}, {'y', 44}, {'z', 21}};
  for (auto [c, key] : letters) {
    t[static_cast<char32_t>(c)] = {{key, 0}};
    t[static_cast<char32_t>(c - 'a' + 'A')] = {{key, kShift}};
  }

  struct Sym {
    char32_t cp;
    std::uint32_t mods;
    std::uint32_t key;
  };
  const Sym symbols[] = {
      {0x21, kShift, 2},  {0x22, kShift, 3},    {0x23, 0, 43},      {0x24, kShift, 5},  {0x25, kShift, 6},
      {0x26, kShift, 7},  {0x27, kShift, 43},   {0x28, kShift, 9},  {0x29, kShift, 10}, {0x2A, kShift, 27},
      {0x2B, 0, 27},      {0x2C, 0, 51},        {0x2D, 0, 53},      {0x2E, 0, 52},      {0x2F, kShift, 8},
      {0x3A, kShift, 52}, {0x3B, kShift, 51},   {0x3C, 0, 86},      {0x3D, kShift, 11}, {0x3E, kShift, 86},
      {0x3F, kShift, 12}, {0x40, kAltGr, 16},   {0x5B, kAltGr, 9},  {0x5C, kAltGr, 12}, {0x5D, kAltGr, 10},
      {0x5F, kShift, 53}, {0x7B, kAltGr, 8},    {0x7C, kAltGr, 86}, {0x7D, kAltGr, 11}, {0x7E, kAltGr, 27},
      {0xA7, kShift, 4},  {0xB2, kAltGr, 3},    {0xB3, kAltGr, 4},  {0xB5, kAltGr, 50}, {0xC4, kShift, 40},
      {0xD6, kShift, 39}, {0xDC, kShift, 26},   {0xDF, 0, 12},      {0xE4, 0, 40},      {0xF6, 0, 39},
      {0xFC, 0, 26},      {0x20AC, kAltGr, 18}, {0xB0, kShift, 41},  // degree: Shift + the key left of 1, not a dead key
  };
  for (auto s : symbols) t[s.cp] = {{s.key, s.mods}};

  const KeyStroke acute{13, 0}, grave{13, kShift}, circumflex{41, 0};
  struct Accented {
    KeyStroke dead;
    std::u32string chars;
    std::string bases;
  };
  const Accented accented[] = {
      {grave, U"ÀÈÌÒÙ", "AEIOU"},         {grave, U"àèìòù", "aeiou"},      {acute, U"ÁÉÍÓÚÝ", "AEIOUY"},
      {acute, U"áéíóúýćńś", "aeiouycns"}, {circumflex, U"ÂÊÎÔÛ", "AEIOU"}, {circumflex, U"âêîôû", "aeiou"},
  };
  for (const auto& a : accented) {
    for (std::size_t i = 0; i < a.chars.size(); ++i) {
      char base = a.bases[i];
      bool upper = base >= 'A' && base <= 'Z';
      char lower = upper ? static_cast<char>(base - 'A' + 'a') : base;
      t[a.chars[i]] = {a.dead, {letters.at(lower), upper ? kShift : 0}};
    }
  }
  // The accents on their own: the dead key, then a space.
  t[0x5E] = {circumflex, {57, 0}};
  t[0x60] = {grave, {57, 0}};
  t[0xB4] = {acute, {57, 0}};
  return t;
}

std::string expected_refusal(const std::string& ch, const std::string& hex) {
  return "Zeichen '" + ch + "' (U+" + hex + ") ist im DE-Layout nicht direkt tippbar";
}

TEST(GermanLayout, EveryCodePointMatchesTheTableOrIsRefused) {
  const Expected table = expected_table();
  ASSERT_EQ(table.size(), 146u);
  std::size_t typeable = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    auto got = char_to_strokes(cp);
    auto it = table.find(cp);
    if (it == table.end()) {
      ASSERT_FALSE(got.has_value()) << "U+" << std::hex << static_cast<std::uint32_t>(cp) << " should be refused";
      EXPECT_EQ(got.error().code_point, static_cast<std::uint32_t>(cp));
      EXPECT_EQ(got.error().ch, cp);
    } else {
      ASSERT_TRUE(got.has_value()) << "U+" << std::hex << static_cast<std::uint32_t>(cp) << " should be typeable";
      EXPECT_EQ(*got, it->second) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
      ++typeable;
    }
  }
  EXPECT_EQ(typeable, 146u);
}

TEST(GermanLayout, RefusalTexts) {
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      {"Zoë", expected_refusal("ë", "00EB")},
      {"a\rb", expected_refusal("\r", "000D")},
      {"hi \xF0\x9F\x98\x80", expected_refusal("\xF0\x9F\x98\x80", "1F600")},
      {"ñ and ç", expected_refusal("ñ", "00F1")},
  };
  for (const auto& c : cases) {
    auto r = text_to_strokes(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(GermanLayout, TextsBecomeStrokesInOrder) {
  auto apfel = text_to_strokes("Äpfel");
  ASSERT_TRUE(apfel.has_value());
  ASSERT_EQ(apfel->size(), 5u);
  EXPECT_EQ(apfel->front(), (KeyStroke{40, kShift}));

  auto fuer = text_to_strokes("für");
  ASSERT_TRUE(fuer.has_value());
  EXPECT_EQ(*fuer, (std::vector<KeyStroke>{{33, 0}, {26, 0}, {19, 0}}));

  EXPECT_EQ(*text_to_strokes("yz"), (std::vector<KeyStroke>{{44, 0}, {21, 0}}));
  EXPECT_EQ(*text_to_strokes("YZ"), (std::vector<KeyStroke>{{44, kShift}, {21, kShift}}));
  EXPECT_EQ(*text_to_strokes("é"), (std::vector<KeyStroke>{{13, 0}, {18, 0}}));
  EXPECT_EQ(*text_to_strokes("À"), (std::vector<KeyStroke>{{13, kShift}, {30, kShift}}));
  EXPECT_EQ(*text_to_strokes("û"), (std::vector<KeyStroke>{{41, 0}, {22, 0}}));
  EXPECT_TRUE(text_to_strokes("")->empty());
  // What the recorder writes for the keys left of 1 and of Backspace.
  EXPECT_EQ(*text_to_strokes("x^2"), (std::vector<KeyStroke>{{45, 0}, {41, 0}, {57, 0}, {3, 0}}));
  EXPECT_EQ(*text_to_strokes("20°"), (std::vector<KeyStroke>{{3, 0}, {11, 0}, {41, kShift}}));
  EXPECT_EQ(*text_to_strokes("´`"), (std::vector<KeyStroke>{{13, 0}, {57, 0}, {13, kShift}, {57, 0}}));
}

TEST(GermanLayout, FirstRefusedCharacterWinsAndInvalidUtf8IsRefused) {
  auto r = text_to_strokes("ok ë then ñ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code_point, 0xEBu);

  auto bad = text_to_strokes("a\xC3");  // truncated sequence
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code_point, 0xFFFDu);
}

}  // namespace
