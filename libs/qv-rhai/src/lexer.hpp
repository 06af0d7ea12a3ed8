#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal.hpp"

namespace qv_rhai {

enum class T : std::uint8_t { Eof, Int, Float, Str, Interp, Char, Ident, Punct };

struct Token;
struct InterpPart {
  bool is_expr = false;
  std::string text;
  std::vector<Token> toks;
};

struct Token {
  T t = T::Eof;
  Pos pos;
  std::string s;  // identifier, punctuation or string value
  std::int64_t i = 0;
  double f = 0;
  char32_t c = 0;
  bool int_min = false;  // the literal 9223372036854775808 (valid only after '-')
  std::shared_ptr<std::vector<InterpPart>> parts;
  bool is(std::string_view p) const { return (t == T::Punct || t == T::Ident) && s == p; }
};

// Tokenizes the whole source; throws SyntaxError.
std::vector<Token> tokenize(std::string_view src, Pos start = {1, 1}, int depth = 0);

}  // namespace qv_rhai
