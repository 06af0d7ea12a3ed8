#include "lexer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qv_rhai {

namespace {

constexpr int kMaxInterpDepth = 32;

struct Lexer {
  std::string_view src;
  std::size_t i = 0;
  Pos pos;
  int depth;
  std::vector<Token> out;

  [[noreturn]] void fail(std::string msg, Pos p) { throw SyntaxError{std::move(msg), p}; }

  bool at_end() const { return i >= src.size(); }
  char peek(std::size_t k = 0) const { return i + k < src.size() ? src[i + k] : '\0'; }

  // Advances one character (a whole UTF-8 sequence), keeping line/column.
  char32_t advance() {
    char32_t c = utf8_next(src, i);
    if (c == '\n') {
      ++pos.line;
      pos.col = 1;
    } else {
      ++pos.col;
    }
    return c;
  }

  void skip_block_comment(Pos start) {
    // "/*" already consumed; comments nest.
    int level = 1;
    while (level > 0) {
      if (at_end()) fail("Unterminated comment", start);
      if (peek() == '/' && peek(1) == '*') {
        advance();
        advance();
        ++level;
      } else if (peek() == '*' && peek(1) == '/') {
        advance();
        advance();
        --level;
      } else {
        advance();
      }
    }
  }

  static bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads one escape after the backslash; returns the character.
  char32_t read_escape(char quote) {
    Pos p = pos;
    if (at_end()) fail("Open string is not terminated", p);
    char e = peek();
    auto hex = [&](int n) -> char32_t {
      advance();
      std::string seq(1, e);
      char32_t v = 0;
      for (int k = 0; k < n; ++k) {
        int h = hexval(peek());
        if (h < 0) fail("Invalid escape sequence: \\" + seq, p);
        seq.push_back(peek());
        v = v * 16 + static_cast<char32_t>(h);
        advance();
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) fail("Invalid escape sequence: \\" + seq, p);
      return v;
    };
    switch (e) {
      case 'n': advance(); return '\n';
      case 'r': advance(); return '\r';
      case 't': advance(); return '\t';
      case '0': advance(); return 0;
      case '\\': advance(); return '\\';
      case '"': advance(); return '"';
      case '\'': advance(); return '\'';
      case '`': advance(); return '`';
      case 'x': return hex(2);
      case 'u': return hex(4);
      case 'U': return hex(8);
      default:
        if (e == quote) {
          advance();
          return static_cast<char32_t>(quote);
        }
        fail(std::string("Invalid escape sequence: \\") + e, p);
    }
  }

  void lex_string(Token& t) {
    advance();  // opening quote
    std::string s;
    for (;;) {
      if (at_end()) fail("Open string is not terminated", t.pos);
      char c = peek();
      if (c == '"') {
        advance();
        if (peek() == '"') {  // "" stands for one quote
          advance();
          s.push_back('"');
          continue;
        }
        break;
      }
      if (c == '\n' || (c == '\r' && peek(1) == '\n')) fail("Open string is not terminated", t.pos);
      if (c == '\\') {
        advance();
        // A backslash before a line break continues the string on the next
        // line; indentation up to the column of the opening quote is dropped,
        // so the text lines up under the first line's text.
        if (peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
          if (peek() == '\r') advance();
          advance();
          while ((peek() == ' ' || peek() == '\t') && pos.col <= t.pos.col) advance();
          continue;
        }
        utf8_append(s, read_escape('"'));
        continue;
      }
      utf8_append(s, advance());
    }
    t.t = T::Str;
    t.s = std::move(s);
  }

  void lex_backtick(Token& t) {
    advance();
    auto parts = std::make_shared<std::vector<InterpPart>>();
    std::string lit;
    bool any_expr = false;
    // A line break right after the opening back-tick is not part of the text.
    if (peek() == '\r' && peek(1) == '\n') advance();
    if (peek() == '\n') advance();
    for (;;) {
      if (at_end()) fail("Open string is not terminated", t.pos);
      char c = peek();
      if (c == '\\' && peek(1) == '$' && peek(2) == '{') {
        // \${ is a literal ${
        advance();
        advance();
        advance();
        lit += "${";
        continue;
      }
      if (c == '\r' && peek(1) == '\n') {
        advance();
        continue;
      }
      if (c == '`') {
        if (peek(1) == '`') {  // `` stands for one back-tick
          advance();
          advance();
          lit.push_back('`');
          continue;
        }
        advance();
        break;
      }
      if (c == '$' && peek(1) == '{') {
        if (depth + 1 > kMaxInterpDepth) fail("Expression exceeds maximum complexity", pos);
        advance();
        advance();
        if (!lit.empty()) parts->push_back({false, std::move(lit), {}});
        lit.clear();
        Pos start = pos;
        std::size_t from = i;
        // Find the matching '}' (skipping nested braces and quoted text).
        int level = 1;
        while (level > 0) {
          if (at_end()) fail("Open string is not terminated", t.pos);
          char d = peek();
          if (d == '{') {
            ++level;
            advance();
          } else if (d == '}') {
            --level;
            if (level == 0) break;
            advance();
          } else if (d == '"' || d == '\'' || d == '`') {
            char q = d;
            advance();
            while (!at_end() && peek() != q) {
              if (peek() == '\\') advance();
              if (!at_end()) advance();
            }
            if (at_end()) fail("Open string is not terminated", t.pos);
            advance();
          } else {
            advance();
          }
        }
        std::string_view inner = src.substr(from, i - from);
        advance();  // the closing '}'
        InterpPart part;
        part.is_expr = true;
        part.toks = tokenize(inner, start, depth + 1);
        parts->push_back(std::move(part));
        any_expr = true;
        continue;
      }
      utf8_append(lit, advance());
    }
    if (!lit.empty() || parts->empty()) parts->push_back({false, std::move(lit), {}});
    if (!any_expr) {
      t.t = T::Str;
      t.s = (*parts)[0].text;
      return;
    }
    t.t = T::Interp;
    t.parts = std::move(parts);
  }

  // #"..."#, ##"..."## ...: no escapes, ends at the quote followed by as many #.
  void lex_raw_string(Token& t) {
    std::size_t hashes = 0;
    while (peek(hashes) == '#') ++hashes;
    for (std::size_t k = 0; k <= hashes; ++k) advance();  // the #s and the quote
    if (peek() == '\r' && peek(1) == '\n') advance();
    if (peek() == '\n') advance();
    std::string s;
    for (;;) {
      if (at_end()) fail("Open string is not terminated", t.pos);
      if (peek() == '"') {
        std::size_t k = 0;
        while (k < hashes && peek(1 + k) == '#') ++k;
        if (k == hashes) {
          for (std::size_t j = 0; j <= hashes; ++j) advance();
          break;
        }
      }
      if (peek() == '\r' && peek(1) == '\n') {
        advance();
        continue;
      }
      utf8_append(s, advance());
    }
    t.t = T::Str;
    t.s = std::move(s);
  }

  void lex_char(Token& t) {
    advance();
    if (peek() == '\'') fail("Invalid character: ''", t.pos);
    if (at_end() || peek() == '\n') fail("Invalid character", t.pos);
    char32_t c;
    if (peek() == '\\') {
      advance();
      c = read_escape('\'');
    } else {
      c = advance();
    }
    if (peek() != '\'') fail("Invalid character", t.pos);
    advance();
    t.t = T::Char;
    t.c = c;
  }

  void lex_number(Token& t) {
    std::size_t start = i;
    std::string digits;
    int radix = 10;
    if (peek() == '0' &&
        (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' || peek(1) == 'b' || peek(1) == 'B')) {
      char r = static_cast<char>(peek(1) | 0x20);
      radix = r == 'x' ? 16 : r == 'o' ? 8 : 2;
      advance();
      advance();
      while (!at_end() && (ident_char(peek()))) {
        if (peek() != '_') digits.push_back(peek());
        advance();
      }
      std::string text(src.substr(start, i - start));
      if (digits.empty()) fail("Invalid number: " + text, t.pos);
      std::uint64_t v = 0;
      auto r2 = std::from_chars(digits.data(), digits.data() + digits.size(), v, radix);
      if (r2.ec != std::errc() || r2.ptr != digits.data() + digits.size()) fail("Invalid number: " + text, t.pos);
      t.t = T::Int;
      t.i = static_cast<std::int64_t>(v);
      return;
    }
    bool is_float = false;
    auto eat_digits = [&] {
      while (!at_end() && ((peek() >= '0' && peek() <= '9') || peek() == '_')) {
        if (peek() != '_') digits.push_back(peek());
        advance();
      }
    };
    eat_digits();
    if (peek() == '.' && peek(1) >= '0' && peek(1) <= '9') {
      is_float = true;
      digits.push_back('.');
      advance();
      eat_digits();
    } else if (peek() == '.' && peek(1) != '.' && !ident_start(peek(1))) {
      // `0.` is a float; `0..3` and `1.max(2)` are not
      is_float = true;
      advance();
    }
    if ((peek() == 'e' || peek() == 'E') &&
        ((peek(1) >= '0' && peek(1) <= '9') ||
         ((peek(1) == '+' || peek(1) == '-') && peek(2) >= '0' && peek(2) <= '9'))) {
      is_float = true;
      digits.push_back('e');
      advance();
      if (peek() == '+' || peek() == '-') {
        digits.push_back(peek());
        advance();
      }
      eat_digits();
    }
    if (!at_end() && ident_start(peek())) {
      while (!at_end() && ident_char(peek())) advance();
      fail("Invalid number: " + std::string(src.substr(start, i - start)), t.pos);
    }
    if (!is_float) {
      std::int64_t v = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
        t.t = T::Int;
        t.i = v;
        return;
      }
      if (digits == "9223372036854775808") t.int_min = true;
    }
    // Too big for an integer: it becomes a float, as a decimal literal.
    t.t = T::Float;
    t.f = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(t.f)) fail("Invalid number: " + std::string(src.substr(start, i - start)), t.pos);
  }

  bool raw_ahead() const {
    std::size_t k = 0;
    while (peek(k) == '#') ++k;
    return peek(k) == '"';
  }

  void run() {
    static constexpr std::string_view puncts[] = {
        "**=", "<<=", ">>=", "..=", "!in", "===", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=",
        "==",  "!=",  "<=",  ">=",  "&&",  "||",  "<<", ">>", "**", "..", "::", "=>", "?.", "?[",
        "??",  "#{",  "+",   "-",   "*",   "/",   "%",  "&",  "|",  "^",  "!",  "=",  "<",  ">",
        ".",   ",",   ";",   ":",   "(",   ")",   "[",  "]",  "{",  "}",  "?",
    };
    if (depth == 0 && src.substr(0, 3) == "\xEF\xBB\xBF") {
      i = 3;  // byte-order mark
    }
    if (depth == 0 && src.substr(i, 2) == "#!") {
      while (!at_end() && peek() != '\n') advance();
    }
    for (;;) {
      // White space and comments.
      for (;;) {
        if (at_end()) break;
        char c = peek();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
          advance();
        } else if (c == '/' && peek(1) == '/') {
          while (!at_end() && peek() != '\n') advance();
        } else if (c == '/' && peek(1) == '*') {
          Pos p = pos;
          advance();
          advance();
          skip_block_comment(p);
        } else {
          break;
        }
      }
      Token t;
      t.pos = pos;
      if (at_end()) {
        t.t = T::Eof;
        out.push_back(std::move(t));
        return;
      }
      char c = peek();
      if (c >= '0' && c <= '9') {
        lex_number(t);
      } else if (ident_start(c)) {
        std::size_t s = i;
        while (!at_end() && ident_char(peek())) advance();
        t.t = T::Ident;
        t.s = std::string(src.substr(s, i - s));
      } else if (c == '"') {
        lex_string(t);
      } else if (c == '#' && (peek(1) == '"' || (peek(1) == '#' && raw_ahead()))) {
        lex_raw_string(t);
      } else if (c == '`') {
        lex_backtick(t);
      } else if (c == '\'') {
        lex_char(t);
      } else {
        bool found = false;
        for (auto p : puncts) {
          if (src.substr(i, p.size()) == p) {
            // "!in" only when followed by a non-identifier character.
            if (p == "!in" && i + 3 < src.size() && ident_char(src[i + 3])) continue;
            if (p == "===") continue;
            for (std::size_t k = 0; k < p.size(); ++k) advance();
            t.t = T::Punct;
            t.s = std::string(p);
            found = true;
            break;
          }
        }
        if (!found) {
          std::size_t s = i;
          advance();
          fail("Unexpected '" + std::string(src.substr(s, i - s)) + "'", t.pos);
        }
      }
      out.push_back(std::move(t));
    }
  }
};

}  // namespace

std::vector<Token> tokenize(std::string_view src, Pos start, int depth) {
  Lexer lx{src, 0, start, depth, {}};
  lx.run();
  return std::move(lx.out);
}

}  // namespace qv_rhai
