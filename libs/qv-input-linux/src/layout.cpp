#include "qv_input_linux/layout.hpp"

#include "do_zave/utf8.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qv_input_linux {
namespace {

constexpr std::uint32_t S = kStrokeShift;
constexpr std::uint32_t G = kStrokeAltGr;

struct Entry {
  char32_t ch;
  KeyStroke first;
  KeyStroke second;  // key 0: single-stroke entry
};

constexpr KeyStroke kAcute{KEY_EQUAL, 0};
constexpr KeyStroke kGrave{KEY_EQUAL, S};
constexpr KeyStroke kCircumflex{KEY_GRAVE, 0};

constexpr Entry one(char32_t ch, std::uint32_t key, std::uint32_t mods = 0) { return {ch, {key, mods}, {0, 0}}; }
constexpr Entry dead(char32_t ch, KeyStroke accent, std::uint32_t key, std::uint32_t mods = 0) {
  return {ch, accent, {key, mods}};
}

// Sorted by code point; looked up by binary search.
constexpr auto kTable = std::to_array<Entry>({
    one(U'\t', KEY_TAB),
    one(U'\n', KEY_ENTER),
    one(U' ', KEY_SPACE),
    one(U'!', KEY_1, S),
    one(U'"', KEY_2, S),
    one(U'#', KEY_BACKSLASH),
    one(U'$', KEY_4, S),
    one(U'%', KEY_5, S),
    one(U'&', KEY_6, S),
    one(U'\'', KEY_BACKSLASH, S),
    one(U'(', KEY_8, S),
    one(U')', KEY_9, S),
    one(U'*', KEY_RIGHTBRACE, S),
    one(U'+', KEY_RIGHTBRACE),
    one(U',', KEY_COMMA),
    one(U'-', KEY_SLASH),
    one(U'.', KEY_DOT),
    one(U'/', KEY_7, S),
    one(U'0', KEY_0),
    one(U'1', KEY_1),
    one(U'2', KEY_2),
    one(U'3', KEY_3),
    one(U'4', KEY_4),
    one(U'5', KEY_5),
    one(U'6', KEY_6),
    one(U'7', KEY_7),
    one(U'8', KEY_8),
    one(U'9', KEY_9),
    one(U':', KEY_DOT, S),
    one(U';', KEY_COMMA, S),
    one(U'<', KEY_102ND),
    one(U'=', KEY_0, S),
    one(U'>', KEY_102ND, S),
    one(U'?', KEY_MINUS, S),
    one(U'@', KEY_Q, G),
    one(U'A', KEY_A, S),
    one(U'B', KEY_B, S),
    one(U'C', KEY_C, S),
    one(U'D', KEY_D, S),
    one(U'E', KEY_E, S),
    one(U'F', KEY_F, S),
    one(U'G', KEY_G, S),
    one(U'H', KEY_H, S),
    one(U'I', KEY_I, S),
    one(U'J', KEY_J, S),
    one(U'K', KEY_K, S),
    one(U'L', KEY_L, S),
    one(U'M', KEY_M, S),
    one(U'N', KEY_N, S),
    one(U'O', KEY_O, S),
    one(U'P', KEY_P, S),
    one(U'Q', KEY_Q, S),
    one(U'R', KEY_R, S),
    one(U'S', KEY_S, S),
    one(U'T', KEY_T, S),
    one(U'U', KEY_U, S),
    one(U'V', KEY_V, S),
    one(U'W', KEY_W, S),
    one(U'X', KEY_X, S),
    one(U'Y', KEY_Z, S),
    one(U'Z', KEY_Y, S),
    one(U'[', KEY_8, G),
    one(U'\\', KEY_MINUS, G),
    one(U']', KEY_9, G),
    dead(U'^', kCircumflex, KEY_SPACE),  // a dead key alone: the accent, then a space
    one(U'_', KEY_SLASH, S),
    dead(U'`', kGrave, KEY_SPACE),
    one(U'a', KEY_A),
    one(U'b', KEY_B),
    one(U'c', KEY_C),
    one(U'd', KEY_D),
    one(U'e', KEY_E),
    one(U'f', KEY_F),
    one(U'g', KEY_G),
    one(U'h', KEY_H),
    one(U'i', KEY_I),
    one(U'j', KEY_J),
    one(U'k', KEY_K),
    one(U'l', KEY_L),
    one(U'm', KEY_M),
    one(U'n', KEY_N),
    one(U'o', KEY_O),
    one(U'p', KEY_P),
    one(U'q', KEY_Q),
    one(U'r', KEY_R),
    one(U's', KEY_S),
    one(U't', KEY_T),
    one(U'u', KEY_U),
    one(U'v', KEY_V),
    one(U'w', KEY_W),
    one(U'x', KEY_X),
    one(U'y', KEY_Z),
    one(U'z', KEY_Y),
    one(U'{', KEY_7, G),
    one(U'|', KEY_102ND, G),
    one(U'}', KEY_0, G),
    one(U'~', KEY_RIGHTBRACE, G),
    one(U'\u00A7', KEY_3, S),            // §
    one(U'\u00B0', KEY_GRAVE, S),        // °: Shift on the circumflex key, not a dead key
    one(U'\u00B2', KEY_2, G),            // ²
    one(U'\u00B3', KEY_3, G),            // ³
    dead(U'\u00B4', kAcute, KEY_SPACE),  // ´
    one(U'\u00B5', KEY_M, G),            // µ
    dead(U'\u00C0', kGrave, KEY_A, S),   // À
    dead(U'\u00C1', kAcute, KEY_A, S),   // Á
    dead(U'\u00C2', kCircumflex, KEY_A, S),
    one(U'\u00C4', KEY_APOSTROPHE, S),  // Ä
    dead(U'\u00C8', kGrave, KEY_E, S),
    dead(U'\u00C9', kAcute, KEY_E, S),
    dead(U'\u00CA', kCircumflex, KEY_E, S),
    dead(U'\u00CC', kGrave, KEY_I, S),
    dead(U'\u00CD', kAcute, KEY_I, S),
    dead(U'\u00CE', kCircumflex, KEY_I, S),
    dead(U'\u00D2', kGrave, KEY_O, S),
    dead(U'\u00D3', kAcute, KEY_O, S),
    dead(U'\u00D4', kCircumflex, KEY_O, S),
    one(U'\u00D6', KEY_SEMICOLON, S),  // Ö
    dead(U'\u00D9', kGrave, KEY_U, S),
    dead(U'\u00DA', kAcute, KEY_U, S),
    dead(U'\u00DB', kCircumflex, KEY_U, S),
    one(U'\u00DC', KEY_LEFTBRACE, S),   // Ü
    dead(U'\u00DD', kAcute, KEY_Z, S),  // Ý: y sits on KEY_Z
    one(U'\u00DF', KEY_MINUS),          // ß
    dead(U'\u00E0', kGrave, KEY_A),
    dead(U'\u00E1', kAcute, KEY_A),
    dead(U'\u00E2', kCircumflex, KEY_A),
    one(U'\u00E4', KEY_APOSTROPHE),  // ä
    dead(U'\u00E8', kGrave, KEY_E),
    dead(U'\u00E9', kAcute, KEY_E),
    dead(U'\u00EA', kCircumflex, KEY_E),
    dead(U'\u00EC', kGrave, KEY_I),
    dead(U'\u00ED', kAcute, KEY_I),
    dead(U'\u00EE', kCircumflex, KEY_I),
    dead(U'\u00F2', kGrave, KEY_O),
    dead(U'\u00F3', kAcute, KEY_O),
    dead(U'\u00F4', kCircumflex, KEY_O),
    one(U'\u00F6', KEY_SEMICOLON),  // ö
    dead(U'\u00F9', kGrave, KEY_U),
    dead(U'\u00FA', kAcute, KEY_U),
    dead(U'\u00FB', kCircumflex, KEY_U),
    one(U'\u00FC', KEY_LEFTBRACE),  // ü
    dead(U'\u00FD', kAcute, KEY_Z),
    dead(U'\u0107', kAcute, KEY_C),  // ć
    dead(U'\u0144', kAcute, KEY_N),  // ń
    dead(U'\u015B', kAcute, KEY_S),  // ś
    one(U'\u20AC', KEY_E, G),        // €
});

static_assert(kTable.size() == 146);
static_assert(std::ranges::is_sorted(kTable, {}, &Entry::ch));

}  // namespace

std::string utf8_encode(char32_t ch) { return do_zave::utf8_encode(ch); }

std::vector<char32_t> utf8_decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const do_zave::Utf8Char c = do_zave::utf8_next(text, i);
    out.push_back(c.cp);
    // Every byte of an ill-formed sequence stands for one U+FFFD.
    i += c.valid ? c.len : 1;
  }
  return out;
}

std::string UntypeableChar::message() const {
  return fmt::format("Zeichen '{}' (U+{:04X}) ist im DE-Layout nicht direkt tippbar", utf8_encode(ch), code_point);
}

std::expected<std::vector<KeyStroke>, UntypeableChar> char_to_strokes(char32_t ch) {
  auto it = std::ranges::lower_bound(kTable, ch, {}, &Entry::ch);
  if (it == kTable.end() || it->ch != ch) {
    return std::unexpected(UntypeableChar{ch, static_cast<std::uint32_t>(ch)});
  }
  std::vector<KeyStroke> strokes{it->first};
  if (it->second.key != 0) strokes.push_back(it->second);
  return strokes;
}

std::expected<std::vector<KeyStroke>, UntypeableChar> text_to_strokes(std::string_view text) {
  std::vector<KeyStroke> out;
  for (char32_t ch : utf8_decode(text)) {
    auto strokes = char_to_strokes(ch);
    if (!strokes) return std::unexpected(strokes.error());
    out.insert(out.end(), strokes->begin(), strokes->end());
  }
  return out;
}

}  // namespace qv_input_linux
