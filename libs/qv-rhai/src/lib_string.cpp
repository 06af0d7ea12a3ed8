// String and character functions. Strings are measured and indexed in
// characters, never bytes.
#include <algorithm>
#include <limits>

#include "internal.hpp"

namespace qv_rhai {

namespace {

std::string display_of(const Value& v) { return v.is_string() ? std::string(v.as_string()) : v.to_display(); }

}  // namespace

std::string char_str(char32_t c) {
  std::string s;
  utf8_append(s, c);
  return s;
}
std::string_view text_of(const Value& v, std::string& tmp) {
  if (v.is_string()) return v.as_string();
  tmp = char_str(v.as_char());
  return tmp;
}

std::size_t clamp_start(std::int64_t start, std::size_t n) {
  if (start < 0) {
    std::int64_t s = static_cast<std::int64_t>(n) + start;
    return s < 0 ? 0 : static_cast<std::size_t>(s);
  }
  return static_cast<std::size_t>(start);
}

std::string substr_chars(std::string_view s, std::size_t n, std::int64_t start, std::int64_t len) {
  std::size_t st = clamp_start(start, n);
  if (st >= n || len <= 0) return "";
  std::size_t l = static_cast<std::size_t>(len);
  if (l > n - st) l = n - st;
  std::size_t b = utf8_offset(s, st);
  std::size_t e = utf8_offset(s, st + l);
  return std::string(s.substr(b, e - b));
}

std::int64_t index_of_str(std::string_view s, std::size_t n, std::string_view needle, std::int64_t start) {
  std::size_t st = clamp_start(start, n);
  if (st >= n) return -1;  // also for an empty needle: nothing is found past the end
  std::size_t b = utf8_offset(s, st);
  std::size_t found = s.find(needle, b);
  if (found == std::string_view::npos) return -1;
  return static_cast<std::int64_t>(utf8_count(s.substr(0, found)));
}

char32_t upper_of(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    bool odd_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_lower) return (c % 2 == 0) ? c - 1 : c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}
char32_t lower_of(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    bool odd_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_lower) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}
std::string map_case(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8_next(s, i);
    if (upper && c == 0xDF) {
      out += "SS";
      continue;
    }
    utf8_append(out, upper ? upper_of(c) : lower_of(c));
  }
  return out;
}

bool is_ws(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
std::string trim_str(std::string_view s, bool start, bool end) {
  std::size_t b = 0, e = s.size();
  if (start) {
    while (b < e) {
      std::size_t j = b;
      if (!is_ws(utf8_next(s, j))) break;
      b = j;
    }
  }
  if (end) {
    while (e > b) {
      std::size_t k = e - 1;
      while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
      std::size_t j = k;
      if (!is_ws(utf8_next(s, j))) break;
      e = k;
    }
  }
  return std::string(s.substr(b, e - b));
}

// Methods that change a string in place also return the new text, so both
// `s.trim();` and `let t = s.trim();` work.
NativeResult set_string(Value& target, std::string s) {
  Value v(std::move(s));
  target = v;
  return v;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t f = s.find(from, i);
    if (f == std::string_view::npos) break;
    out.append(s.substr(i, f - i));
    out.append(to);
    i = f + from.size();
  }
  out.append(s.substr(i));
  return out;
}

Array split_str(Ctx& ctx, std::string_view s, std::string_view sep) {
  Array out;
  Pieces pieces(ctx, s.size() + 2, s.size());
  if (sep.empty()) {
    // Rust's split("") yields "", each character, "".
    out.push_back(Value(""));
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t b = i;
      utf8_next(s, i);
      pieces.add(i - b);
      out.push_back(Value(s.substr(b, i - b)));
    }
    out.push_back(Value(""));
    return out;
  }
  std::size_t i = 0;
  for (;;) {
    std::size_t f = s.find(sep, i);
    if (f == std::string_view::npos) break;
    pieces.add(f - i);
    out.push_back(Value(s.substr(i, f - i)));
    i = f + sep.size();
  }
  out.push_back(Value(s.substr(i)));
  return out;
}

void register_strings(Engine::Impl& e) {
  LibAdder fn{e};

  fn("append", {K::String, K::Any}, [](Ctx&, Args a) -> NativeResult {
    std::string s(a[0].as_string());
    s += display_of(a[1]);
    return set_string(a[0], std::move(s));
  });
  fn("crop", {K::String, K::Range}, [](Ctx&, Args a) -> NativeResult {
    auto r = a[1].as_range();
    std::size_t n = a[0].char_count();
    std::int64_t lo = std::max<std::int64_t>(r.start, 0);
    std::int64_t len = span_len(lo, r.end, r.inclusive);
    set_string(a[0], substr_chars(a[0].as_string(), n, lo, len));
    return Value();
  });
  fn("set", {K::String, K::Int, K::Char}, [](Ctx&, Args a) -> NativeResult {
    std::size_t n = a[0].char_count();
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), n, &ok);
    if (!ok) return Value();
    std::string s(a[0].as_string());
    std::size_t b = utf8_offset(s, i), end = b;
    utf8_next(s, end);
    s.replace(b, end - b, char_str(a[2].as_char()));
    set_string(a[0], std::move(s));
    return Value();
  });

  // chars
  fn("make_upper", {K::Char}, [](Ctx&, Args a) -> NativeResult {
    a[0] = Value(upper_of(a[0].as_char()));
    return Value();
  });
  fn("make_lower", {K::Char}, [](Ctx&, Args a) -> NativeResult {
    a[0] = Value(lower_of(a[0].as_char()));
    return Value();
  });
  fn("len", {K::String},
     [](Ctx&, Args a) -> NativeResult { return Value(static_cast<std::int64_t>(a[0].char_count())); });
  fn("bytes", {K::String},
     [](Ctx&, Args a) -> NativeResult { return Value(static_cast<std::int64_t>(a[0].as_string().size())); });
  fn("is_empty", {K::String}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_string().empty()); });
  fn("sub_string", {K::String, K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::size_t n = a[0].char_count();
    return Value(substr_chars(a[0].as_string(), n, a[1].as_int(), static_cast<std::int64_t>(n)));
  });
  fn("sub_string", {K::String, K::Int, K::Int}, [](Ctx&, Args a) -> NativeResult {
    return Value(substr_chars(a[0].as_string(), a[0].char_count(), a[1].as_int(), a[2].as_int()));
  });
  fn("sub_string", {K::String, K::Range}, [](Ctx&, Args a) -> NativeResult {
    auto r = a[1].as_range();
    std::int64_t len = span_len(r.start, r.end, r.inclusive);
    return Value(substr_chars(a[0].as_string(), a[0].char_count(), r.start, len));
  });
  for (K nk : {K::String, K::Char}) {
    fn("index_of", {K::String, nk}, [](Ctx&, Args a) -> NativeResult {
      std::string tmp;
      return Value(index_of_str(a[0].as_string(), a[0].char_count(), text_of(a[1], tmp), 0));
    });
    fn("index_of", {K::String, nk, K::Int}, [](Ctx&, Args a) -> NativeResult {
      std::string tmp;
      return Value(index_of_str(a[0].as_string(), a[0].char_count(), text_of(a[1], tmp), a[2].as_int()));
    });
    fn("contains", {K::String, nk}, [](Ctx&, Args a) -> NativeResult {
      std::string tmp;
      return Value(a[0].as_string().find(text_of(a[1], tmp)) != std::string_view::npos);
    });
    fn("starts_with", {K::String, nk}, [](Ctx&, Args a) -> NativeResult {
      std::string tmp;
      return Value(a[0].as_string().starts_with(text_of(a[1], tmp)));
    });
    fn("ends_with", {K::String, nk}, [](Ctx&, Args a) -> NativeResult {
      std::string tmp;
      return Value(a[0].as_string().ends_with(text_of(a[1], tmp)));
    });
    fn("split", {K::String, nk}, [](Ctx& ctx, Args a) -> NativeResult {
      std::string tmp;
      return Value(split_str(ctx, a[0].as_string(), text_of(a[1], tmp)));
    });
    fn("remove", {K::String, nk}, [](Ctx&, Args a) -> NativeResult {
      std::string tmp;
      return set_string(a[0], replace_all(a[0].as_string(), text_of(a[1], tmp), ""));
    });
    for (K rk : {K::String, K::Char}) {
      fn("replace", {K::String, nk, rk}, [](Ctx&, Args a) -> NativeResult {
        std::string t1, t2;
        return set_string(a[0], replace_all(a[0].as_string(), text_of(a[1], t1), text_of(a[2], t2)));
      });
    }
  }
  fn("split", {K::String}, [](Ctx& ctx, Args a) -> NativeResult {
    Array out;
    std::string_view s = a[0].as_string();
    Pieces pieces(ctx, s.size() / 2 + 1, s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t j = i;
      if (is_ws(utf8_next(s, j))) {
        i = j;
        continue;
      }
      std::size_t b = i;
      while (i < s.size()) {
        std::size_t k = i;
        if (is_ws(utf8_next(s, k))) break;
        i = k;
      }
      pieces.add(i - b);
      out.push_back(Value(s.substr(b, i - b)));
    }
    return Value(std::move(out));
  });
  fn("split", {K::String, K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::string_view s = a[0].as_string();
    std::size_t n = a[0].char_count();
    std::size_t at = clamp_start(a[1].as_int(), n);
    if (at > n) at = n;
    std::size_t off = utf8_offset(s, at);
    return Value(Array{Value(s.substr(0, off)), Value(s.substr(off))});
  });
  fn("to_upper", {K::String}, [](Ctx&, Args a) -> NativeResult { return Value(map_case(a[0].as_string(), true)); });
  fn("to_lower", {K::String}, [](Ctx&, Args a) -> NativeResult { return Value(map_case(a[0].as_string(), false)); });
  fn("to_upper", {K::Char}, [](Ctx&, Args a) -> NativeResult { return Value(upper_of(a[0].as_char())); });
  fn("to_lower", {K::Char}, [](Ctx&, Args a) -> NativeResult { return Value(lower_of(a[0].as_char())); });
  fn("make_upper", {K::String},
     [](Ctx&, Args a) -> NativeResult { return set_string(a[0], map_case(a[0].as_string(), true)); });
  fn("make_lower", {K::String},
     [](Ctx&, Args a) -> NativeResult { return set_string(a[0], map_case(a[0].as_string(), false)); });
  fn("trim", {K::String},
     [](Ctx&, Args a) -> NativeResult { return set_string(a[0], trim_str(a[0].as_string(), true, true)); });
  fn("trim_start", {K::String},
     [](Ctx&, Args a) -> NativeResult { return set_string(a[0], trim_str(a[0].as_string(), true, false)); });
  fn("trim_end", {K::String},
     [](Ctx&, Args a) -> NativeResult { return set_string(a[0], trim_str(a[0].as_string(), false, true)); });
  fn("clear", {K::String}, [](Ctx&, Args a) -> NativeResult { return set_string(a[0], ""); });
  fn("truncate", {K::String, K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::int64_t l = a[1].as_int();
    if (l < 0) l = 0;
    return set_string(a[0], substr_chars(a[0].as_string(), a[0].char_count(), 0, l));
  });
  fn("crop", {K::String, K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::size_t n = a[0].char_count();
    return set_string(a[0], substr_chars(a[0].as_string(), n, a[1].as_int(), static_cast<std::int64_t>(n)));
  });
  fn("crop", {K::String, K::Int, K::Int}, [](Ctx&, Args a) -> NativeResult {
    return set_string(a[0], substr_chars(a[0].as_string(), a[0].char_count(), a[1].as_int(), a[2].as_int()));
  });
  for (K pk : {K::Char, K::String}) {
    fn("pad", {K::String, K::Int, pk}, [](Ctx& ctx, Args a) -> NativeResult {
      std::string s(a[0].as_string());
      std::string tmp;
      std::string_view padding = text_of(a[2], tmp);
      std::int64_t want = a[1].as_int();
      std::size_t n = a[0].char_count();
      if (padding.empty() || want <= static_cast<std::int64_t>(n)) return set_string(a[0], s);
      // at least one byte per character
      check_size(ctx.engine().impl(), Kind::String, s.size() + static_cast<std::uint64_t>(want) - n);
      std::size_t pn = utf8_count(padding);
      if (padding.size() == 1) {
        s.append(static_cast<std::size_t>(want) - n, padding[0]);
        n = static_cast<std::size_t>(want);
      }
      while (static_cast<std::int64_t>(n) < want) {
        std::size_t take = std::min<std::size_t>(pn, static_cast<std::size_t>(want) - n);
        s += padding.substr(0, utf8_offset(padding, take));
        n += take;
      }
      return set_string(a[0], std::move(s));
    });
  }
  fn("get", {K::String, K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::size_t n = a[0].char_count();
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), n, &ok);
    if (!ok) return Value();
    std::string_view s = a[0].as_string();
    std::size_t off = utf8_offset(s, i);
    return Value(utf8_next(s, off));
  });
  auto chars = [](Ctx& ctx, Args a) -> NativeResult {
    Array out;
    std::string_view s = a[0].as_string();
    Pieces pieces(ctx, s.size(), 0);
    std::size_t i = 0;
    while (i < s.size()) {
      pieces.add(0);
      out.push_back(Value(utf8_next(s, i)));
    }
    return Value(std::move(out));
  };
  fn("chars", {K::String}, chars);
  fn("to_chars", {K::String}, chars);
  fn("reverse", {K::String}, [](Ctx&, Args a) -> NativeResult {
    std::string_view s = a[0].as_string();
    std::vector<char32_t> cs;
    std::size_t i = 0;
    while (i < s.size()) cs.push_back(utf8_next(s, i));
    std::string out;
    for (auto it = cs.rbegin(); it != cs.rend(); ++it) utf8_append(out, *it);
    return set_string(a[0], std::move(out));
  });
  for (K nk : {K::String, K::Char}) {
    // split(sep, n): at most n pieces, the last one holds the rest
    fn("split", {K::String, nk, K::Int}, [](Ctx& ctx, Args a) -> NativeResult {
      std::string tmp;
      std::string_view sep = text_of(a[1], tmp), s = a[0].as_string();
      std::int64_t n = std::max<std::int64_t>(a[2].as_int(), 1);
      if (sep.empty()) return Value(split_str(ctx, s, sep));
      Array out;
      Pieces pieces(ctx, s.size() + 1, s.size());
      std::size_t i = 0;
      while (static_cast<std::int64_t>(out.size()) + 1 < n) {
        std::size_t f = s.find(sep, i);
        if (f == std::string_view::npos) break;
        pieces.add(f - i);
        out.push_back(Value(s.substr(i, f - i)));
        i = f + sep.size();
      }
      out.push_back(Value(s.substr(i)));
      return Value(std::move(out));
    });
    // split_rev: pieces from the end backwards
    auto split_rev = [](Ctx& ctx, Args a) -> NativeResult {
      std::string tmp;
      std::string_view sep = text_of(a[1], tmp), s = a[0].as_string();
      std::int64_t n = a.size() > 2 ? std::max<std::int64_t>(a[2].as_int(), 1)
                                    : std::numeric_limits<std::int64_t>::max();
      Array out;
      if (sep.empty()) {
        Array fwd = split_str(ctx, s, sep);
        std::reverse(fwd.begin(), fwd.end());
        return Value(std::move(fwd));
      }
      std::size_t end = s.size();
      Pieces pieces(ctx, s.size() + 1, s.size());
      while (static_cast<std::int64_t>(out.size()) + 1 < n) {
        std::size_t f = end >= sep.size() ? s.rfind(sep, end - sep.size()) : std::string_view::npos;
        if (f == std::string_view::npos) break;
        pieces.add(end - f - sep.size());
        out.push_back(Value(s.substr(f + sep.size(), end - f - sep.size())));
        end = f;
      }
      out.push_back(Value(s.substr(0, end)));
      return Value(std::move(out));
    };
    fn("split_rev", {K::String, nk}, split_rev);
    fn("split_rev", {K::String, nk, K::Int}, split_rev);
  }
  auto chars_from = [](Ctx& ctx, const Value& v, std::int64_t start, std::int64_t len) {
    std::string_view s = v.as_string();
    std::size_t n = v.char_count();
    std::size_t st = clamp_start(start, n);
    Array out;
    if (st >= n || len <= 0) return Value(std::move(out));
    Pieces pieces(ctx, n - st, 0);
    std::size_t i = utf8_offset(s, st);
    while (i < s.size() && len-- > 0) {
      pieces.add(0);
      out.push_back(Value(utf8_next(s, i)));
    }
    return Value(std::move(out));
  };
  fn("chars", {K::String, K::Int}, [chars_from](Ctx& ctx, Args a) -> NativeResult {
    return chars_from(ctx, a[0], a[1].as_int(), std::numeric_limits<std::int64_t>::max());
  });
  fn("chars", {K::String, K::Int, K::Int},
     [chars_from](Ctx& ctx, Args a) -> NativeResult { return chars_from(ctx, a[0], a[1].as_int(), a[2].as_int()); });
  fn("chars", {K::String, K::Range}, [chars_from](Ctx& ctx, Args a) -> NativeResult {
    auto r = a[1].as_range();
    std::int64_t len = span_len(r.start, r.end, r.inclusive);
    return chars_from(ctx, a[0], r.start, len);
  });
  fn("pop", {K::String}, [](Ctx&, Args a) -> NativeResult {
    std::string_view s = a[0].as_string();
    if (s.empty()) return Value();
    std::size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    char32_t c = utf8_next(s, j);
    a[0].string_mut().resize(k);
    return Value(c);
  });
  fn("pop", {K::String, K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::size_t n = a[0].char_count();
    std::int64_t want = std::clamp<std::int64_t>(a[1].as_int(), 0, static_cast<std::int64_t>(n));
    std::size_t off = utf8_offset(a[0].as_string(), n - static_cast<std::size_t>(want));
    std::string tail(a[0].as_string().substr(off));
    a[0].string_mut().resize(off);
    return Value(std::move(tail));
  });
}

}  // namespace qv_rhai
