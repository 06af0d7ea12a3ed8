// The standard library: string, array, map, math and conversion functions.
// Strings are measured and indexed in characters, never bytes.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "internal.hpp"

namespace qv_rhai {

Value binop_for_lib(Op op, const Value& a, const Value& b);

namespace {

using K = Kind;
using Args = std::span<Value>;
#define NF []([[maybe_unused]] NativeContext & ctx, [[maybe_unused]] Args a) -> NativeResult
#define NF_NOCTX [](NativeContext&, [[maybe_unused]] Args a) -> NativeResult

[[noreturn]] void lib_fail(ErrorKind k, std::string text) {
  Value v(text);
  std::string_view et = engine_error_type(k, text);
  throw ScriptError{k, std::move(v), std::move(text), Pos{}, {}, et};
}
[[noreturn]] void lib_rt(std::string text) { lib_fail(ErrorKind::Runtime, std::move(text)); }

// Propagates the error of a callback made through ctx.call_fn.
struct CallbackError {
  NativeResult r;
};
Value callback(NativeContext& ctx, const Value& fp, std::initializer_list<Value> args) {
  std::vector<Value> v(args);
  NativeResult r = ctx.call_fn(fp, v);
  if (!r.ok()) throw CallbackError{std::move(r)};
  return std::move(r.value());
}

// Number of parameters a callback accepts (for `map(|x, i| ...)` forms).
std::size_t fn_arity(NativeContext& ctx, const Value& fp) {
  const FnPtrData& d = fp.as_fn_ptr();
  if (d.closure) return static_cast<const FnDef*>(d.closure)->nparams - d.curried.size();
  auto* prog = ctx.engine().impl().current;
  if (!prog) return 1;
  for (std::size_t n : {1, 2, 3, 0})
    if (prog->find_fn(d.name, d.curried.size() + n)) return n;
  return 1;
}

// A callback without parameters sees the element as `this`.
Value callback_this(NativeContext& ctx, const Value& fp, Value& self, std::initializer_list<Value> args) {
  std::vector<Value> v(args);
  NativeResult r = ctx.call_fn_this(fp, self, v);
  if (!r.ok()) throw CallbackError{std::move(r)};
  return std::move(r.value());
}

// Wraps a callback-using body so a failing callback ends the native call.
template <class F>
NativeResult guarded(F&& f) {
  try {
    return f();
  } catch (CallbackError& e) {
    return std::move(e.r);
  }
}

// `this` is the element in every form: `|| this`, `|x| this + x`, `|x, i|`.
Value call_with_index(NativeContext& ctx, const Value& fp, Value& self, const Value& x, std::size_t i,
                      std::size_t arity) {
  if (arity == 0) return callback_this(ctx, fp, self, {});
  if (arity >= 2) return callback_this(ctx, fp, self, {x, Value(static_cast<std::int64_t>(i))});
  return callback_this(ctx, fp, self, {x});
}
Value call_with_index(NativeContext& ctx, const Value& fp, const Value& x, std::size_t i, std::size_t arity) {
  Value self = x;
  return call_with_index(ctx, fp, self, x, i, arity);
}

bool want_bool(const Value& v, std::string_view fn) {
  if (!v.is_bool()) lib_fail(ErrorKind::TypeMismatch, "Data type incorrect: " + std::string(v.type_name()) + " (expecting bool) in " + std::string(fn));
  return v.as_bool();
}

// ---- strings ----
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
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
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

Array split_str(std::string_view s, std::string_view sep) {
  Array out;
  if (sep.empty()) {
    // Rust's split("") yields "", each character, "".
    out.push_back(Value(""));
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t b = i;
      utf8_next(s, i);
      out.push_back(Value(s.substr(b, i - b)));
    }
    out.push_back(Value(""));
    return out;
  }
  std::size_t i = 0;
  for (;;) {
    std::size_t f = s.find(sep, i);
    if (f == std::string_view::npos) break;
    out.push_back(Value(s.substr(i, f - i)));
    i = f + sep.size();
  }
  out.push_back(Value(s.substr(i)));
  return out;
}

// ---- numbers ----
double num(const Value& v) { return v.is_int() ? static_cast<double>(v.as_int()) : v.as_float(); }

NativeResult parse_int_text(std::string_view text, int radix) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  std::string why;
  if (radix < 2 || radix > 36) lib_rt("Invalid radix: '" + std::to_string(radix) + "'");
  if (t.empty()) {
    why = "cannot parse integer from empty string";
  } else {
    std::string_view d = t;
    if (d.front() == '+') d.remove_prefix(1);
    std::int64_t v = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), v, radix);
    if (r.ec == std::errc() && r.ptr == d.data() + d.size() && !d.empty() && d.front() != '+') return Value(v);
    if (r.ec == std::errc::result_out_of_range)
      why = t.front() == '-' ? "number too small to fit in target type" : "number too large to fit in target type";
    else
      why = "invalid digit found in string";
  }
  lib_rt("Error parsing integer number '" + std::string(text) + "': " + why);
}

std::int64_t float_to_int(double f) {
  if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0)
    lib_rt("Integer overflow: to_int(" + format_float(f) + ")");
  return static_cast<std::int64_t>(std::trunc(f));
}

std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sort_values(NativeContext& ctx, Array& arr, const Value* cmp) {
  if (cmp) {
    std::stable_sort(arr.begin(), arr.end(), [&](const Value& x, const Value& y) {
      Value r = callback(ctx, *cmp, {x, y});
      if (r.is_int()) return r.as_int() < 0;
      if (r.is_bool()) return r.as_bool();
      lib_fail(ErrorKind::TypeMismatch, "Data type incorrect: " + std::string(r.type_name()) + " (expecting i64)");
    });
    return;
  }
  if (arr.empty()) return;
  Kind k = arr[0].kind();
  for (auto& v : arr) {
    bool ok = v.kind() == k || ((v.is_int() || v.is_float()) && (k == Kind::Int || k == Kind::Float));
    if (!ok) lib_rt("Cannot sort an array of mixed types: " + std::string(arr[0].type_name()) + " and " + std::string(v.type_name()));
  }
  if (k != Kind::Int && k != Kind::Float && k != Kind::String && k != Kind::Char && k != Kind::Bool && k != Kind::Unit)
    lib_rt("Cannot sort an array of " + std::string(arr[0].type_name()));
  std::stable_sort(arr.begin(), arr.end(), [](const Value& x, const Value& y) {
    Value r = binop_for_lib(Op::Lt, x, y);
    return r.is_bool() && r.as_bool();
  });
}

std::size_t arr_index(std::int64_t i, std::size_t n, bool* ok) {
  std::int64_t j = i < 0 ? i + static_cast<std::int64_t>(n) : i;
  *ok = j >= 0 && j < static_cast<std::int64_t>(n);
  return *ok ? static_cast<std::size_t>(j) : 0;
}

Array extract(const Array& a, std::int64_t start, std::int64_t len) {
  std::size_t n = a.size();
  std::size_t st = clamp_start(start, n);
  if (st >= n || len <= 0) return {};
  std::size_t l = std::min<std::size_t>(static_cast<std::size_t>(len), n - st);
  return Array(a.begin() + static_cast<std::ptrdiff_t>(st), a.begin() + static_cast<std::ptrdiff_t>(st + l));
}

bool valid_fn_name(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::int64_t bit_index(std::int64_t i) {
  std::int64_t b = i < 0 ? i + 64 : i;
  if (b < 0 || b >= 64)
    lib_fail(ErrorKind::IndexOutOfBounds, "Bit-field index " + std::to_string(i) + " out of bounds: only 64 bits in number");
  return b;
}
std::uint64_t bit_mask(std::int64_t len) { return len >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << len) - 1; }
std::int64_t get_bits(std::int64_t x, std::int64_t start, std::int64_t len) {
  std::int64_t b = bit_index(start);
  if (len <= 0) return 0;
  len = std::min<std::int64_t>(len, 64 - b);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(x) >> b) & bit_mask(len));
}
std::int64_t set_bits(std::int64_t x, std::int64_t start, std::int64_t len, std::int64_t v) {
  std::int64_t b = bit_index(start);
  if (len <= 0) return x;
  len = std::min<std::int64_t>(len, 64 - b);
  std::uint64_t m = bit_mask(len) << b;
  std::uint64_t u = static_cast<std::uint64_t>(x);
  return static_cast<std::int64_t>((u & ~m) | ((static_cast<std::uint64_t>(v) << b) & m));
}
// Number of integers in [lo, hi) or [lo, hi], without overflow.
std::uint64_t span_count(std::int64_t lo, std::int64_t hi, bool inclusive) {
  if (hi < lo || (hi == lo && !inclusive)) return 0;
  std::uint64_t d = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (inclusive && d < std::numeric_limits<std::uint64_t>::max()) ++d;
  return d;
}
std::int64_t span_len(std::int64_t lo, std::int64_t hi, bool inclusive) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(span_count(lo, hi, inclusive), std::numeric_limits<std::int64_t>::max()));
}

std::size_t blob_size(NativeContext& ctx, std::int64_t n) {
  if (n < 0) return 0;
  check_size(ctx.engine().impl(), Kind::Blob, static_cast<std::uint64_t>(n));
  if (n > (std::int64_t(1) << 32)) lib_rt("Size of BLOB too large");
  return static_cast<std::size_t>(n);
}


// ---- BLOB bytes ----
// Start and length of a byte span: a negative start counts from the end, a
// start past the end gives an empty span, the length is cut to what is there.
std::pair<std::size_t, std::size_t> byte_span(std::size_t n, std::int64_t start, std::int64_t len) {
  std::size_t st;
  if (start < 0) {
    std::uint64_t back = static_cast<std::uint64_t>(-(start + 1)) + 1;
    st = back >= n ? 0 : n - static_cast<std::size_t>(back);
  } else if (static_cast<std::uint64_t>(start) >= n) {
    return {n, 0};
  } else {
    st = static_cast<std::size_t>(start);
  }
  std::size_t l = len <= 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(len), n - st);
  return {st, l};
}
// Start and length of a range argument (a negative start is 0).
std::pair<std::int64_t, std::int64_t> range_start_len(const Value& r) {
  auto rv = r.as_range();
  std::int64_t start = std::max<std::int64_t>(rv.start, 0);
  std::int64_t end = std::max<std::int64_t>(rv.end, start);
  std::int64_t len = end - start;
  if (rv.inclusive && len < std::numeric_limits<std::int64_t>::max()) ++len;
  return {start, len};
}
// Up to eight bytes at the span, zero-padded after them, read as one word.
std::array<std::uint8_t, 8> read_word(const Blob& b, std::int64_t start, std::int64_t len) {
  std::array<std::uint8_t, 8> w{};
  if (b.empty() || len <= 0) return w;
  auto [st, l] = byte_span(b.size(), start, len);
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(st), std::min<std::size_t>(l, 8), w.begin());
  return w;
}
std::uint64_t word_value(const std::array<std::uint8_t, 8>& w, bool le) {
  std::uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x |= std::uint64_t(w[le ? i : 7 - i]) << (8 * i);
  return x;
}
// Writes the first bytes of the value's byte form (in that order) to the span.
void write_word(Blob& b, std::int64_t start, std::int64_t len, std::uint64_t x, bool le) {
  if (b.empty() || len <= 0) return;
  auto [st, l] = byte_span(b.size(), start, len);
  l = std::min<std::size_t>(l, 8);
  for (std::size_t i = 0; i < l; ++i) b[st + i] = static_cast<std::uint8_t>(x >> (8 * (le ? i : 7 - i)));
}
void write_text(Blob& b, std::int64_t start, std::int64_t len, std::string_view text, bool ascii_only) {
  if (b.empty() || len <= 0 || text.empty()) return;
  auto [st, l] = byte_span(b.size(), start, len);
  std::size_t k = 0;
  for (char ch : text) {
    if (k >= l) break;
    if (ascii_only && static_cast<unsigned char>(ch) >= 0x80) continue;  // non-ASCII characters are skipped
    b[st + k++] = static_cast<std::uint8_t>(ch);
  }
}


// ---- the rest of the language's library ----
// BLOB forms of array functions run the array function on the bytes as
// integers, so both behave alike (ranges, negative positions, counts).
Value blob_to_array(const Value& b) {
  Array a;
  a.reserve(b.as_blob().size());
  for (auto x : b.as_blob()) a.push_back(Value(static_cast<std::int64_t>(x)));
  return Value(std::move(a));
}
Value array_to_blob(const Value& a) {
  Blob b;
  b.reserve(a.as_array().size());
  for (auto& x : a.as_array()) b.push_back(static_cast<std::uint8_t>(x.is_int() ? x.as_int() : 0));
  return Value::blob(std::move(b));
}
void blob_like_array(Engine::Impl& e, const char* name, std::vector<Kind> params) {
  std::vector<Kind> as_array = params;
  for (auto& k : as_array)
    if (k == K::Blob) k = K::Array;
  NativeFn inner;
  for (const Overload& ov : e.natives[name])
    if (ov.params == as_array) inner = ov.fn;
  if (!inner) return;
  e.add(name, std::move(params), [inner](NativeContext& ctx, Args a) -> NativeResult {
    std::vector<Value> args(a.begin(), a.end());
    for (auto& v : args)
      if (v.is_blob()) v = blob_to_array(v);
    NativeResult r = inner(ctx, args);
    a[0] = array_to_blob(args[0]);
    if (r.ok() && r.value().is_array()) return array_to_blob(r.value());
    return r;
  }, false);
}

std::string display_of(const Value& v) { return v.is_string() ? std::string(v.as_string()) : v.to_display(); }

void register_more(Engine::Impl& e) {
  auto fn = [&e](const char* name, std::vector<Kind> params, NativeFn f) { e.add(name, std::move(params), std::move(f), false); };

  // BLOBs
  for (auto [name, params] : std::initializer_list<std::pair<const char*, std::vector<Kind>>>{
           {"chop", {K::Blob, K::Int}},
           {"drain", {K::Blob, K::Int, K::Int}},
           {"drain", {K::Blob, K::Range}},
           {"extract", {K::Blob, K::Int}},
           {"extract", {K::Blob, K::Int, K::Int}},
           {"extract", {K::Blob, K::Range}},
           {"retain", {K::Blob, K::Int, K::Int}},
           {"retain", {K::Blob, K::Range}},
           {"reverse", {K::Blob}},
           {"splice", {K::Blob, K::Int, K::Int, K::Blob}},
           {"splice", {K::Blob, K::Range, K::Blob}},
           {"split", {K::Blob, K::Int}},
       })
    blob_like_array(e, name, params);
  fn("pad", {K::Blob, K::Int, K::Int}, NF {
    std::int64_t want = a[1].as_int();
    if (want > static_cast<std::int64_t>(a[0].as_blob().size())) {
      check_size(ctx.engine().impl(), Kind::Blob, static_cast<std::uint64_t>(want));
      a[0].blob_mut().resize(static_cast<std::size_t>(want), static_cast<std::uint8_t>(a[2].as_int()));
    }
    return Value();
  });
  auto append_bytes = [](Value& b, std::string_view bytes) {
    Blob& d = b.blob_mut();
    d.insert(d.end(), bytes.begin(), bytes.end());
  };
  fn("append", {K::Blob, K::Char}, [append_bytes](NativeContext&, Args a) -> NativeResult {
    std::string tmp;
    utf8_append(tmp, a[1].as_char());
    append_bytes(a[0], tmp);
    return Value();
  });
  fn("append", {K::Blob, K::String}, [append_bytes](NativeContext&, Args a) -> NativeResult {
    append_bytes(a[0], a[1].as_string());
    return Value();
  });

  // strings
  fn("append", {K::String, K::Any}, NF_NOCTX {
    std::string s(a[0].as_string());
    s += display_of(a[1]);
    return set_string(a[0], std::move(s));
  });
  fn("crop", {K::String, K::Range}, NF_NOCTX {
    auto r = a[1].as_range();
    std::size_t n = a[0].char_count();
    std::int64_t lo = std::max<std::int64_t>(r.start, 0);
    std::int64_t len = span_len(lo, r.end, r.inclusive);
    set_string(a[0], substr_chars(a[0].as_string(), n, lo, len));
    return Value();
  });
  fn("set", {K::String, K::Int, K::Char}, NF_NOCTX {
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

  // chars, ranges, tags
  fn("make_upper", {K::Char}, NF_NOCTX {
    a[0] = Value(upper_of(a[0].as_char()));
    return Value();
  });
  fn("make_lower", {K::Char}, NF_NOCTX {
    a[0] = Value(lower_of(a[0].as_char()));
    return Value();
  });
  fn("is_empty", {K::Range}, NF_NOCTX {
    auto r = a[0].as_range();
    return Value(span_count(r.start, r.end, r.inclusive) == 0);
  });
  fn("is_exclusive", {K::Range}, NF_NOCTX { return Value(!a[0].as_range().inclusive); });
  fn("tag", {K::Any}, NF_NOCTX { return Value(static_cast<std::int64_t>(a[0].tag())); });
  fn("set_tag", {K::Any, K::Int}, NF_NOCTX {
    std::int64_t t = a[1].as_int();
    if (t < std::numeric_limits<std::int32_t>::min() || t > std::numeric_limits<std::int32_t>::max())
      lib_rt(std::to_string(t) + " is too large");
    a[0].set_tag(static_cast<std::int32_t>(t));
    return Value();
  });

  // print and debug with nothing to show
  fn("print", {}, NF {
    auto& impl = ctx.engine().impl();
    if (impl.print) impl.print("");
    return Value();
  });
  fn("debug", {}, NF {
    auto& impl = ctx.engine().impl();
    if (impl.debug) impl.debug("()", ctx.line(), ctx.position());
    return Value();
  });

  // sleep(seconds): in short steps, so a stop request ends it promptly
  for (K k : {K::Int, K::Float}) {
    fn("sleep", {k}, NF {
      double secs = a[0].is_int() ? static_cast<double>(a[0].as_int()) : a[0].as_float();
      if (!(secs > 0)) return Value();
      auto& impl = ctx.engine().impl();
      auto end = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(std::min(secs, 1e9)));
      for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        if (impl.progress && impl.progress(0)) lib_fail(ErrorKind::Terminated, "Script terminated");
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
      }
      return Value();
    });
  }

  // get_fn_metadata_list([name[, params]]): the script's functions
  auto metadata = [](NativeContext& ctx, const std::string* name, std::int64_t params) {
    Array out;
    for (const Program* pr = ctx.engine().impl().current; pr; pr = pr->outer) {
      for (auto& f : pr->fns) {
        if (f.get() == pr->main || f->is_closure) continue;
        if (name && f->name != *name) continue;
        if (params >= 0 && f->nparams != static_cast<std::uint64_t>(params)) continue;
        Map m;
        m.emplace("name", Value(f->name));
        m.emplace("access", Value(f->is_private ? "private" : "public"));
        m.emplace("is_anonymous", Value(false));
        Array ps;
        for (auto& p : f->param_names) ps.push_back(Value(p));
        m.emplace("params", Value(std::move(ps)));
        if (!f->this_type.empty()) m.emplace("this_type", Value(f->this_type));
        out.push_back(Value(std::move(m)));
      }
    }
    return Value(std::move(out));
  };
  fn("get_fn_metadata_list", {}, [metadata](NativeContext& ctx, Args) -> NativeResult { return metadata(ctx, nullptr, -1); });
  fn("get_fn_metadata_list", {K::String}, [metadata](NativeContext& ctx, Args a) -> NativeResult {
    std::string n(a[0].as_string());
    return metadata(ctx, &n, -1);
  });
  fn("get_fn_metadata_list", {K::String, K::Int}, [metadata](NativeContext& ctx, Args a) -> NativeResult {
    std::string n(a[0].as_string());
    return metadata(ctx, &n, a[1].as_int());
  });
}

}  // namespace

void register_stdlib(Engine::Impl& e) {
  auto fn = [&e](const char* name, std::vector<Kind> params, NativeFn f) { e.add(name, std::move(params), std::move(f), false); };

  // ---- core ----
  fn("print", {K::Any}, NF {
    auto& impl = ctx.engine().impl();
    if (impl.print) impl.print(a[0].is_string() ? std::string(a[0].as_string()) : a[0].to_display());
    return Value();
  });
  fn("debug", {K::Any}, NF {
    auto& impl = ctx.engine().impl();
    if (impl.debug) impl.debug(a[0].to_debug(), ctx.line(), ctx.position());
    return Value();
  });
  fn("type_of", {K::Any}, NF_NOCTX { return Value(a[0].type_name()); });
  fn("to_string", {K::Any}, NF_NOCTX { return Value(a[0].to_display()); });
  fn("to_debug", {K::Any}, NF_NOCTX { return Value(a[0].to_debug()); });
  fn("Fn", {K::String}, NF_NOCTX {
    if (!valid_fn_name(a[0].as_string())) lib_rt("Function name is not valid: " + a[0].as_std_string());
    FnPtrData d;
    d.name = a[0].as_std_string();
    return Value::fn_ptr(std::move(d));
  });
  fn("is_def_fn", {K::String, K::Int}, NF {
    auto* prog = ctx.engine().impl().current;
    std::int64_t n = a[1].as_int();
    bool found = prog && n >= 0 && prog->find_fn(a[0].as_string(), static_cast<std::size_t>(n));
    return Value(found);
  });
  fn("is_def_var", {K::String}, NF_NOCTX { return Value(false); });
  fn("exit", {}, NF_NOCTX { return NativeResult::exit(); });
  fn("exit", {K::Any}, NF_NOCTX { return NativeResult::exit(a[0]); });
  fn("timestamp", {}, NF_NOCTX { return Value::timestamp(now_nanos()); });
  fn("elapsed", {K::Timestamp}, NF_NOCTX {
    return Value(static_cast<double>(now_nanos() - a[0].as_timestamp()) / 1e9);
  });
  fn("range", {K::Int, K::Int}, NF_NOCTX { return Value::range(a[0].as_int(), a[1].as_int(), false); });
  fn("range", {K::Int, K::Int, K::Int}, NF_NOCTX {
    if (a[2].as_int() == 0) lib_rt("Step value cannot be zero");
    return Value::range(a[0].as_int(), a[1].as_int(), false, a[2].as_int());
  });
  fn("range", {K::Range, K::Int}, NF_NOCTX {
    auto r = a[0].as_range();
    if (a[1].as_int() == 0) lib_rt("Step value cannot be zero");
    return Value::range(r.start, r.end, r.inclusive, a[1].as_int());
  });

  // ---- conversions ----
  fn("to_int", {K::Int}, NF_NOCTX { return a[0]; });
  fn("to_int", {K::Float}, NF_NOCTX { return Value(float_to_int(a[0].as_float())); });
  fn("to_int", {K::Char}, NF_NOCTX { return Value(static_cast<std::int64_t>(a[0].as_char())); });
  fn("to_int", {K::Bool}, NF_NOCTX { return Value(static_cast<std::int64_t>(a[0].as_bool() ? 1 : 0)); });
  fn("to_float", {K::Int}, NF_NOCTX { return Value(static_cast<double>(a[0].as_int())); });
  fn("to_float", {K::Float}, NF_NOCTX { return a[0]; });
  fn("to_char", {K::Int}, NF_NOCTX {
    std::int64_t c = a[0].as_int();
    if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) lib_rt("Invalid character code: " + std::to_string(c));
    return Value(static_cast<char32_t>(c));
  });
  fn("parse_int", {K::String}, NF_NOCTX { return parse_int_text(a[0].as_string(), 10); });
  fn("parse_int", {K::String, K::Int}, NF_NOCTX {
    return parse_int_text(a[0].as_string(), static_cast<int>(std::clamp<std::int64_t>(a[1].as_int(), -1, 99)));
  });
  fn("parse_float", {K::String}, NF_NOCTX {
    std::string t = trim_str(a[0].as_string(), true, true);
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
      std::string_view tv = t;
      if (tv == "inf" || tv == "+inf" || tv == "infinity") return Value(std::numeric_limits<double>::infinity());
      if (tv == "-inf" || tv == "-infinity") return Value(-std::numeric_limits<double>::infinity());
      if (tv == "NaN") return Value(std::nan(""));
      lib_rt("Error parsing floating-point number '" + a[0].as_std_string() + "': invalid float literal");
    }
    return Value(v);
  });
  fn("to_hex", {K::Int}, NF_NOCTX {
    char buf[32];
    auto r = std::to_chars(buf, buf + 32, static_cast<std::uint64_t>(a[0].as_int()), 16);
    return Value(std::string(buf, r.ptr));
  });
  fn("to_octal", {K::Int}, NF_NOCTX {
    char buf[32];
    auto r = std::to_chars(buf, buf + 32, static_cast<std::uint64_t>(a[0].as_int()), 8);
    return Value(std::string(buf, r.ptr));
  });
  fn("to_binary", {K::Int}, NF_NOCTX {
    char buf[72];
    auto r = std::to_chars(buf, buf + 72, static_cast<std::uint64_t>(a[0].as_int()), 2);
    return Value(std::string(buf, r.ptr));
  });

  // ---- math: every float function also takes an integer ----
  auto math1 = [&](const char* name, double (*f)(double)) {
    fn(name, {K::Float}, [f](NativeContext&, Args a) -> NativeResult { return Value(f(a[0].as_float())); });
    fn(name, {K::Int}, [f](NativeContext&, Args a) -> NativeResult {
      return Value(f(static_cast<double>(a[0].as_int())));
    });
  };
  math1("sqrt", [](double x) { return std::sqrt(x); });
  math1("ln", [](double x) { return std::log(x); });
  math1("log", [](double x) { return std::log10(x); });
  math1("exp", [](double x) { return std::exp(x); });
  math1("sin", [](double x) { return std::sin(x); });
  math1("cos", [](double x) { return std::cos(x); });
  math1("tan", [](double x) { return std::tan(x); });
  math1("asin", [](double x) { return std::asin(x); });
  math1("acos", [](double x) { return std::acos(x); });
  math1("atan", [](double x) { return std::atan(x); });
  math1("sinh", [](double x) { return std::sinh(x); });
  math1("cosh", [](double x) { return std::cosh(x); });
  math1("tanh", [](double x) { return std::tanh(x); });
  math1("asinh", [](double x) { return std::asinh(x); });
  math1("acosh", [](double x) { return std::acosh(x); });
  math1("atanh", [](double x) { return std::atanh(x); });
  math1("to_degrees", [](double x) { return x * 180.0 / M_PI; });
  math1("to_radians", [](double x) { return x * M_PI / 180.0; });
  // Rounding keeps an integer as it is.
  for (auto [name, f] : std::initializer_list<std::pair<const char*, double (*)(double)>>{
           {"floor", [](double x) { return std::floor(x); }},
           {"ceiling", [](double x) { return std::ceil(x); }},
           {"round", [](double x) { return std::round(x); }},
           {"int", [](double x) { return std::trunc(x); }},
       }) {
    auto fp = f;
    fn(name, {K::Float}, [fp](NativeContext&, Args a) -> NativeResult { return Value(fp(a[0].as_float())); });
    fn(name, {K::Int}, NF_NOCTX { return a[0]; });
  }
  fn("fraction", {K::Float}, NF_NOCTX { return Value(a[0].as_float() - std::trunc(a[0].as_float())); });
  fn("fraction", {K::Int}, NF_NOCTX { return Value(0.0); });
  for (K x : {K::Int, K::Float})
    for (K y : {K::Int, K::Float}) {
      fn("log", {x, y}, NF_NOCTX { return Value(std::log(num(a[0])) / std::log(num(a[1]))); });
      fn("atan", {x, y}, NF_NOCTX { return Value(std::atan2(num(a[0]), num(a[1]))); });
      fn("hypot", {x, y}, NF_NOCTX { return Value(std::hypot(num(a[0]), num(a[1]))); });
      if (x == K::Int && y == K::Int) {
        fn("pow", {x, y}, NF_NOCTX { return binop_for_lib(Op::Pow, a[0], a[1]); });
        fn("min", {x, y}, NF_NOCTX { return Value(std::min(a[0].as_int(), a[1].as_int())); });
        fn("max", {x, y}, NF_NOCTX { return Value(std::max(a[0].as_int(), a[1].as_int())); });
      } else {
        fn("pow", {x, y}, NF_NOCTX { return Value(std::pow(num(a[0]), num(a[1]))); });
        fn("min", {x, y}, NF_NOCTX { return Value(std::fmin(num(a[0]), num(a[1]))); });
        fn("max", {x, y}, NF_NOCTX { return Value(std::fmax(num(a[0]), num(a[1]))); });
      }
    }
  fn("abs", {K::Int}, NF_NOCTX {
    std::int64_t v = a[0].as_int();
    if (v == std::numeric_limits<std::int64_t>::min()) lib_rt("Negation overflow: -" + std::to_string(v));
    return Value(v < 0 ? -v : v);
  });
  fn("abs", {K::Float}, NF_NOCTX { return Value(std::fabs(a[0].as_float())); });
  fn("sign", {K::Int}, NF_NOCTX { return Value(static_cast<std::int64_t>((a[0].as_int() > 0) - (a[0].as_int() < 0))); });
  fn("sign", {K::Float}, NF_NOCTX {
    double v = a[0].as_float();
    if (std::isnan(v)) lib_rt("Cannot get the sign of NaN");
    return Value(static_cast<std::int64_t>((v > 0) - (v < 0)));
  });
  fn("is_nan", {K::Float}, NF_NOCTX { return Value(std::isnan(a[0].as_float())); });
  fn("is_finite", {K::Float}, NF_NOCTX { return Value(std::isfinite(a[0].as_float())); });
  fn("is_infinite", {K::Float}, NF_NOCTX { return Value(std::isinf(a[0].as_float())); });
  fn("is_zero", {K::Int}, NF_NOCTX { return Value(a[0].as_int() == 0); });
  fn("is_zero", {K::Float}, NF_NOCTX { return Value(a[0].as_float() == 0.0); });
  fn("is_odd", {K::Int}, NF_NOCTX { return Value((a[0].as_int() & 1) != 0); });
  fn("is_even", {K::Int}, NF_NOCTX { return Value((a[0].as_int() & 1) == 0); });
  fn("PI", {}, NF_NOCTX { return Value(M_PI); });
  fn("E", {}, NF_NOCTX { return Value(M_E); });

  // ---- strings ----
  fn("len", {K::String}, NF_NOCTX { return Value(static_cast<std::int64_t>(a[0].char_count())); });
  fn("bytes", {K::String}, NF_NOCTX { return Value(static_cast<std::int64_t>(a[0].as_string().size())); });
  fn("is_empty", {K::String}, NF_NOCTX { return Value(a[0].as_string().empty()); });
  fn("sub_string", {K::String, K::Int}, NF_NOCTX {
    std::size_t n = a[0].char_count();
    return Value(substr_chars(a[0].as_string(), n, a[1].as_int(), static_cast<std::int64_t>(n)));
  });
  fn("sub_string", {K::String, K::Int, K::Int}, NF_NOCTX {
    return Value(substr_chars(a[0].as_string(), a[0].char_count(), a[1].as_int(), a[2].as_int()));
  });
  fn("sub_string", {K::String, K::Range}, NF_NOCTX {
    auto r = a[1].as_range();
    std::int64_t len = span_len(r.start, r.end, r.inclusive);
    return Value(substr_chars(a[0].as_string(), a[0].char_count(), r.start, len));
  });
  for (K nk : {K::String, K::Char}) {
    fn("index_of", {K::String, nk}, NF_NOCTX {
      std::string tmp;
      return Value(index_of_str(a[0].as_string(), a[0].char_count(), text_of(a[1], tmp), 0));
    });
    fn("index_of", {K::String, nk, K::Int}, NF_NOCTX {
      std::string tmp;
      return Value(index_of_str(a[0].as_string(), a[0].char_count(), text_of(a[1], tmp), a[2].as_int()));
    });
    fn("contains", {K::String, nk}, NF_NOCTX {
      std::string tmp;
      return Value(a[0].as_string().find(text_of(a[1], tmp)) != std::string_view::npos);
    });
    fn("starts_with", {K::String, nk}, NF_NOCTX {
      std::string tmp;
      return Value(a[0].as_string().starts_with(text_of(a[1], tmp)));
    });
    fn("ends_with", {K::String, nk}, NF_NOCTX {
      std::string tmp;
      return Value(a[0].as_string().ends_with(text_of(a[1], tmp)));
    });
    fn("split", {K::String, nk}, NF_NOCTX {
      std::string tmp;
      return Value(split_str(a[0].as_string(), text_of(a[1], tmp)));
    });
    fn("remove", {K::String, nk}, NF_NOCTX {
      std::string tmp;
      return set_string(a[0], replace_all(a[0].as_string(), text_of(a[1], tmp), ""));
    });
    for (K rk : {K::String, K::Char}) {
      fn("replace", {K::String, nk, rk}, NF_NOCTX {
        std::string t1, t2;
        return set_string(a[0], replace_all(a[0].as_string(), text_of(a[1], t1), text_of(a[2], t2)));
      });
    }
  }
  fn("split", {K::String}, NF_NOCTX {
    Array out;
    std::string_view s = a[0].as_string();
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
      out.push_back(Value(s.substr(b, i - b)));
    }
    return Value(std::move(out));
  });
  fn("split", {K::String, K::Int}, NF_NOCTX {
    std::string_view s = a[0].as_string();
    std::size_t n = a[0].char_count();
    std::size_t at = clamp_start(a[1].as_int(), n);
    if (at > n) at = n;
    std::size_t off = utf8_offset(s, at);
    return Value(Array{Value(s.substr(0, off)), Value(s.substr(off))});
  });
  fn("to_upper", {K::String}, NF_NOCTX { return Value(map_case(a[0].as_string(), true)); });
  fn("to_lower", {K::String}, NF_NOCTX { return Value(map_case(a[0].as_string(), false)); });
  fn("to_upper", {K::Char}, NF_NOCTX { return Value(upper_of(a[0].as_char())); });
  fn("to_lower", {K::Char}, NF_NOCTX { return Value(lower_of(a[0].as_char())); });
  fn("make_upper", {K::String}, NF_NOCTX { return set_string(a[0], map_case(a[0].as_string(), true)); });
  fn("make_lower", {K::String}, NF_NOCTX { return set_string(a[0], map_case(a[0].as_string(), false)); });
  fn("trim", {K::String}, NF_NOCTX { return set_string(a[0], trim_str(a[0].as_string(), true, true)); });
  fn("trim_start", {K::String}, NF_NOCTX { return set_string(a[0], trim_str(a[0].as_string(), true, false)); });
  fn("trim_end", {K::String}, NF_NOCTX { return set_string(a[0], trim_str(a[0].as_string(), false, true)); });
  fn("clear", {K::String}, NF_NOCTX { return set_string(a[0], ""); });
  fn("truncate", {K::String, K::Int}, NF_NOCTX {
    std::int64_t l = a[1].as_int();
    if (l < 0) l = 0;
    return set_string(a[0], substr_chars(a[0].as_string(), a[0].char_count(), 0, l));
  });
  fn("crop", {K::String, K::Int}, NF_NOCTX {
    std::size_t n = a[0].char_count();
    return set_string(a[0], substr_chars(a[0].as_string(), n, a[1].as_int(), static_cast<std::int64_t>(n)));
  });
  fn("crop", {K::String, K::Int, K::Int}, NF_NOCTX {
    return set_string(a[0], substr_chars(a[0].as_string(), a[0].char_count(), a[1].as_int(), a[2].as_int()));
  });
  for (K pk : {K::Char, K::String}) {
    fn("pad", {K::String, K::Int, pk}, NF {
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
  fn("get", {K::String, K::Int}, NF_NOCTX {
    std::size_t n = a[0].char_count();
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), n, &ok);
    if (!ok) return Value();
    std::string_view s = a[0].as_string();
    std::size_t off = utf8_offset(s, i);
    return Value(utf8_next(s, off));
  });
  auto chars = NF_NOCTX {
    Array out;
    std::string_view s = a[0].as_string();
    std::size_t i = 0;
    while (i < s.size()) out.push_back(Value(utf8_next(s, i)));
    return Value(std::move(out));
  };
  fn("chars", {K::String}, chars);
  fn("to_chars", {K::String}, chars);
  fn("reverse", {K::String}, NF_NOCTX {
    std::string_view s = a[0].as_string();
    std::vector<char32_t> cs;
    std::size_t i = 0;
    while (i < s.size()) cs.push_back(utf8_next(s, i));
    std::string out;
    for (auto it = cs.rbegin(); it != cs.rend(); ++it) utf8_append(out, *it);
    return set_string(a[0], std::move(out));
  });

  // ---- arrays ----
  fn("len", {K::Array}, NF_NOCTX { return Value(static_cast<std::int64_t>(a[0].as_array().size())); });
  fn("is_empty", {K::Array}, NF_NOCTX { return Value(a[0].as_array().empty()); });
  fn("push", {K::Array, K::Any}, NF_NOCTX {
    a[0].array_mut().push_back(a[1]);
    return Value();
  });
  fn("append", {K::Array, K::Array}, NF_NOCTX {
    Array src = a[1].as_array();
    Array& d = a[0].array_mut();
    d.insert(d.end(), src.begin(), src.end());
    return Value();
  });
  fn("pop", {K::Array}, NF_NOCTX {
    if (a[0].as_array().empty()) return Value();
    Array& d = a[0].array_mut();
    Value v = std::move(d.back());
    d.pop_back();
    return v;
  });
  fn("shift", {K::Array}, NF_NOCTX {
    if (a[0].as_array().empty()) return Value();
    Array& d = a[0].array_mut();
    Value v = std::move(d.front());
    d.erase(d.begin());
    return v;
  });
  fn("insert", {K::Array, K::Int, K::Any}, NF_NOCTX {
    Array& d = a[0].array_mut();
    std::int64_t i = a[1].as_int();
    std::int64_t n = static_cast<std::int64_t>(d.size());
    if (i < 0) i = std::max<std::int64_t>(0, i + n);
    if (i >= n) {
      d.push_back(a[2]);
    } else {
      d.insert(d.begin() + i, a[2]);
    }
    return Value();
  });
  fn("remove", {K::Array, K::Int}, NF_NOCTX {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_array().size(), &ok);
    if (!ok) return Value();
    Array& d = a[0].array_mut();
    Value v = std::move(d[i]);
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(i));
    return v;
  });
  fn("get", {K::Array, K::Int}, NF_NOCTX {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_array().size(), &ok);
    return ok ? a[0].as_array()[i] : Value();
  });
  fn("set", {K::Array, K::Int, K::Any}, NF_NOCTX {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_array().size(), &ok);
    if (ok) a[0].array_mut()[i] = a[2];
    return Value();
  });
  fn("clear", {K::Array}, NF_NOCTX {
    a[0].array_mut().clear();
    return Value();
  });
  fn("truncate", {K::Array, K::Int}, NF_NOCTX {
    std::int64_t l = std::max<std::int64_t>(0, a[1].as_int());
    if (static_cast<std::size_t>(l) < a[0].as_array().size()) a[0].array_mut().resize(static_cast<std::size_t>(l));
    return Value();
  });
  fn("pad", {K::Array, K::Int, K::Any}, NF {
    std::int64_t l = a[1].as_int();
    if (l > static_cast<std::int64_t>(a[0].as_array().size())) {
      check_size(ctx.engine().impl(), Kind::Array, static_cast<std::uint64_t>(l));
      if (l > (std::int64_t(1) << 32)) lib_rt("Size of array too large");
      a[0].array_mut().resize(static_cast<std::size_t>(l), a[2]);
    }
    return Value();
  });
  fn("reverse", {K::Array}, NF_NOCTX {
    Array& d = a[0].array_mut();
    std::reverse(d.begin(), d.end());
    return Value();
  });
  fn("contains", {K::Array, K::Any}, NF_NOCTX {
    for (auto& v : a[0].as_array())
      if (v.equals(a[1])) return Value(true);
    return Value(false);
  });
  auto index_of = NF {
    const Array& arr = a[0].as_array();
    std::size_t from = a.size() > 2 ? clamp_start(a[2].as_int(), arr.size()) : 0;
    if (a[1].is_string()) {
      // A text names the test function when some script function has that
      // name and no element equals the text (lists of texts keep working).
      for (std::size_t i = from; i < arr.size(); ++i)
        if (arr[i].equals(a[1])) return Value(static_cast<std::int64_t>(i));
      const Program* prog = ctx.engine().impl().current;
      if (!prog || !prog->find_fn(a[1].as_string(), 1)) return Value(std::int64_t(-1));
      FnPtrData d;
      d.name = std::string(a[1].as_string());
      a[1] = Value::fn_ptr(std::move(d));
    }
    if (a[1].is_fn_ptr()) {
      return guarded([&]() -> NativeResult {
        for (std::size_t i = from; i < arr.size(); ++i)
          if (want_bool(callback(ctx, a[1], {arr[i]}), "index_of")) return Value(static_cast<std::int64_t>(i));
        return Value(std::int64_t(-1));
      });
    }
    for (std::size_t i = from; i < arr.size(); ++i)
      if (arr[i].equals(a[1])) return Value(static_cast<std::int64_t>(i));
    return Value(std::int64_t(-1));
  };
  fn("index_of", {K::Array, K::Any}, index_of);
  fn("index_of", {K::Array, K::Any, K::Int}, index_of);
  fn("extract", {K::Array, K::Int}, NF_NOCTX {
    return Value(extract(a[0].as_array(), a[1].as_int(), static_cast<std::int64_t>(a[0].as_array().size())));
  });
  fn("extract", {K::Array, K::Int, K::Int}, NF_NOCTX { return Value(extract(a[0].as_array(), a[1].as_int(), a[2].as_int())); });
  fn("extract", {K::Array, K::Range}, NF_NOCTX {
    auto r = a[1].as_range();
    return Value(extract(a[0].as_array(), r.start, span_len(r.start, r.end, r.inclusive)));
  });
  fn("sort", {K::Array}, NF {
    Array& d = a[0].array_mut();
    sort_values(ctx, d, nullptr);
    return Value();
  });
  auto sort_fn = NF {
    Value cmp = a[1];
    return guarded([&]() -> NativeResult {
      Array copy = a[0].as_array();
      sort_values(ctx, copy, &cmp);
      a[0].array_mut() = std::move(copy);
      return Value();
    });
  };
  fn("sort", {K::Array, K::FnPtr}, sort_fn);
  fn("sort_by", {K::Array, K::FnPtr}, sort_fn);
  fn("map", {K::Array, K::FnPtr}, NF {
    return guarded([&]() -> NativeResult {
      Value hold = a[0];
      const Array& arr = hold.as_array();
      std::size_t ar = fn_arity(ctx, a[1]);
      Array out;
      out.reserve(arr.size());
      for (std::size_t i = 0; i < arr.size(); ++i) out.push_back(call_with_index(ctx, a[1], arr[i], i, ar));
      return Value(std::move(out));
    });
  });
  fn("filter", {K::Array, K::FnPtr}, NF {
    return guarded([&]() -> NativeResult {
      Value hold = a[0];
      const Array& arr = hold.as_array();
      std::size_t ar = fn_arity(ctx, a[1]);
      Array out;
      for (std::size_t i = 0; i < arr.size(); ++i)
        if (want_bool(call_with_index(ctx, a[1], arr[i], i, ar), "filter")) out.push_back(arr[i]);
      return Value(std::move(out));
    });
  });
  fn("for_each", {K::Array, K::FnPtr}, NF {
    return guarded([&]() -> NativeResult {
      // `this` is the element and may be changed; the parameter, if any, is its index
      std::size_t ar = fn_arity(ctx, a[1]);
      Array arr = a[0].as_array();
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (ar == 0) {
          callback_this(ctx, a[1], arr[i], {});
        } else {
          callback_this(ctx, a[1], arr[i], {Value(static_cast<std::int64_t>(i))});
        }
      }
      a[0].array_mut() = std::move(arr);
      return Value();
    });
  });
  auto some_all = [&](const char* name, bool want_all) {
    fn(name, {K::Array, K::FnPtr}, [want_all](NativeContext& ctx, Args a) -> NativeResult {
      return guarded([&]() -> NativeResult {
        Value hold = a[0];
        const Array& arr = hold.as_array();
        std::size_t ar = fn_arity(ctx, a[1]);
        for (std::size_t i = 0; i < arr.size(); ++i) {
          bool r = want_bool(call_with_index(ctx, a[1], arr[i], i, ar), want_all ? "all" : "some");
          if (want_all && !r) return Value(false);
          if (!want_all && r) return Value(true);
        }
        return Value(want_all);
      });
    });
  };
  some_all("some", false);
  some_all("all", true);
  fn("find", {K::Array, K::FnPtr}, NF {
    return guarded([&]() -> NativeResult {
      Value hold = a[0];
      const Array& arr = hold.as_array();
      std::size_t ar = fn_arity(ctx, a[1]);
      for (std::size_t i = 0; i < arr.size(); ++i)
        if (want_bool(call_with_index(ctx, a[1], arr[i], i, ar), "find")) return arr[i];
      return Value();
    });
  });
  for (bool rev : {false, true}) {
    auto reduce = [rev](NativeContext& ctx, Args a) -> NativeResult {
      return guarded([&]() -> NativeResult {
        Value hold = a[0];
        const Array& arr = hold.as_array();
        Value acc = a.size() > 2 ? a[2] : Value();
        bool with_index = fn_arity(ctx, a[1]) == 3;
        for (std::size_t k = 0; k < arr.size(); ++k) {
          std::size_t i = rev ? arr.size() - 1 - k : k;
          if (with_index) {
            acc = callback(ctx, a[1], {acc, arr[i], Value(static_cast<std::int64_t>(i))});
          } else {
            acc = callback(ctx, a[1], {acc, arr[i]});
          }
        }
        return acc;
      });
    };
    fn(rev ? "reduce_rev" : "reduce", {K::Array, K::FnPtr}, reduce);
    fn(rev ? "reduce_rev" : "reduce", {K::Array, K::FnPtr, K::Any}, reduce);
  }
  fn("find_map", {K::Array, K::FnPtr}, NF {
    return guarded([&]() -> NativeResult {
      Value hold = a[0];
      const Array& arr = hold.as_array();
      std::size_t ar = fn_arity(ctx, a[1]);
      for (std::size_t i = 0; i < arr.size(); ++i) {
        Value r = call_with_index(ctx, a[1], arr[i], i, ar);
        if (!r.is_unit()) return r;
      }
      return Value();
    });
  });
  fn("retain", {K::Array, K::FnPtr}, NF {
    return guarded([&]() -> NativeResult {
      Array keep, gone;
      for (auto& v : a[0].as_array()) (want_bool(callback(ctx, a[1], {v}), "retain") ? keep : gone).push_back(v);
      a[0].array_mut() = std::move(keep);
      return Value(std::move(gone));
    });
  });
  fn("dedup", {K::Array}, NF_NOCTX {
    Array& d = a[0].array_mut();
    Array out;
    for (auto& v : d)
      if (out.empty() || !out.back().equals(v)) out.push_back(v);
    d = std::move(out);
    return Value();
  });
  fn("splice", {K::Array, K::Int, K::Int, K::Array}, NF_NOCTX {
    Array ins = a[3].as_array();
    Array& d = a[0].array_mut();
    std::size_t st = std::min(clamp_start(a[1].as_int(), d.size()), d.size());
    std::size_t l = a[2].as_int() <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(a[2].as_int()), d.size() - st);
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(st), d.begin() + static_cast<std::ptrdiff_t>(st + l));
    d.insert(d.begin() + static_cast<std::ptrdiff_t>(st), ins.begin(), ins.end());
    return Value();
  });
  // Element span of (start, len) or a range, clamped like extract.
  auto span_of = [](const Array& arr, Args a, std::size_t at) -> std::pair<std::size_t, std::size_t> {
    std::size_t n = arr.size();
    std::int64_t start, len;
    if (a[at].is_range()) {
      auto r = a[at].as_range();
      start = r.start;
      len = span_len(r.start, r.end, r.inclusive);
    } else {
      start = a[at].as_int();
      len = a[at + 1].as_int();
    }
    std::size_t st = std::min(clamp_start(start, n), n);
    std::size_t l = len <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(len), n - st);
    return {st, l};
  };
  auto drain_span = [span_of](NativeContext&, Args a) -> NativeResult {
    auto [st, l] = span_of(a[0].as_array(), a, 1);
    Array& d = a[0].array_mut();
    Array out(d.begin() + static_cast<std::ptrdiff_t>(st), d.begin() + static_cast<std::ptrdiff_t>(st + l));
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(st), d.begin() + static_cast<std::ptrdiff_t>(st + l));
    return Value(std::move(out));
  };
  fn("drain", {K::Array, K::Range}, drain_span);
  fn("drain", {K::Array, K::Int, K::Int}, drain_span);
  auto retain_span = [span_of](NativeContext&, Args a) -> NativeResult {
    auto [st, l] = span_of(a[0].as_array(), a, 1);
    Array& d = a[0].array_mut();
    Array out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(st));
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(st + l), d.end());
    d = Array(d.begin() + static_cast<std::ptrdiff_t>(st), d.begin() + static_cast<std::ptrdiff_t>(st + l));
    return Value(std::move(out));
  };
  fn("retain", {K::Array, K::Range}, retain_span);
  fn("retain", {K::Array, K::Int, K::Int}, retain_span);
  fn("drain", {K::Array, K::FnPtr}, NF {
    return guarded([&]() -> NativeResult {
      Array keep, gone;
      std::size_t ar = fn_arity(ctx, a[1]);
      const Array src = a[0].as_array();
      for (std::size_t i = 0; i < src.size(); ++i)
        (want_bool(call_with_index(ctx, a[1], src[i], i, ar), "drain") ? gone : keep).push_back(src[i]);
      a[0].array_mut() = std::move(keep);
      return Value(std::move(gone));
    });
  });
  fn("splice", {K::Array, K::Range, K::Array}, [span_of](NativeContext&, Args a) -> NativeResult {
    auto [st, l] = span_of(a[0].as_array(), a, 1);
    Array ins = a[2].as_array();
    Array& d = a[0].array_mut();
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(st), d.begin() + static_cast<std::ptrdiff_t>(st + l));
    d.insert(d.begin() + static_cast<std::ptrdiff_t>(st), ins.begin(), ins.end());
    return Value();
  });
  fn("chop", {K::Array, K::Int}, NF_NOCTX {
    // keeps the last n elements
    std::int64_t keep = std::max<std::int64_t>(0, a[1].as_int());
    std::size_t n = a[0].as_array().size();
    if (static_cast<std::size_t>(keep) < n) {
      Array& d = a[0].array_mut();
      d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n - static_cast<std::size_t>(keep)));
    }
    return Value();
  });
  fn("split", {K::Array, K::Int}, NF_NOCTX {
    // cuts the array at the index; the tail is returned
    std::size_t n = a[0].as_array().size();
    std::size_t at = std::min(clamp_start(a[1].as_int(), n), n);
    Array& d = a[0].array_mut();
    Array tail(d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
    d.resize(at);
    return Value(std::move(tail));
  });
  fn("zip", {K::Array, K::Array, K::FnPtr}, NF {
    return guarded([&]() -> NativeResult {
      Value x = a[0], y = a[1];
      std::size_t n = std::min(x.as_array().size(), y.as_array().size());
      Array out;
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) out.push_back(callback(ctx, a[2], {x.as_array()[i], y.as_array()[i]}));
      return Value(std::move(out));
    });
  });
  fn("dedup", {K::Array, K::FnPtr}, NF {
    return guarded([&]() -> NativeResult {
      const Array src = a[0].as_array();
      Array out;
      for (auto& v : src)
        if (out.empty() || !want_bool(callback(ctx, a[1], {out.back(), v}), "dedup")) out.push_back(v);
      a[0].array_mut() = std::move(out);
      return Value();
    });
  });
  fn("sort_desc", {K::Array}, NF {
    Array& d = a[0].array_mut();
    sort_values(ctx, d, nullptr);
    std::reverse(d.begin(), d.end());
    return Value();
  });

  // ---- maps ----
  fn("len", {K::Map}, NF_NOCTX { return Value(static_cast<std::int64_t>(a[0].as_map().size())); });
  fn("is_empty", {K::Map}, NF_NOCTX { return Value(a[0].as_map().empty()); });
  fn("keys", {K::Map}, NF_NOCTX {
    Array out;
    for (auto& [k, v] : a[0].as_map()) out.push_back(Value(k));
    return Value(std::move(out));
  });
  fn("values", {K::Map}, NF_NOCTX {
    Array out;
    for (auto& [k, v] : a[0].as_map()) out.push_back(v);
    return Value(std::move(out));
  });
  fn("contains", {K::Map, K::String}, NF_NOCTX { return Value(a[0].as_map().count(a[1].as_string()) > 0); });
  fn("contains", {K::Map, K::Char}, NF_NOCTX { return Value(a[0].as_map().count(char_str(a[1].as_char())) > 0); });
  fn("remove", {K::Map, K::String}, NF_NOCTX {
    auto found = a[0].as_map().find(a[1].as_string());
    if (found == a[0].as_map().end()) return Value();
    Map& m = a[0].map_mut();
    auto it = a[0].obj()->refs == 1 && &m == &a[0].as_map() ? found : m.find(a[1].as_string());
    Value v = std::move(it->second);
    m.erase(it);
    return v;
  });
  fn("get", {K::Map, K::String}, NF_NOCTX {
    auto& m = a[0].as_map();
    auto it = m.find(a[1].as_string());
    return it == m.end() ? Value() : it->second;
  });
  fn("set", {K::Map, K::String, K::Any}, NF_NOCTX {
    a[0].map_mut().insert_or_assign(a[1].as_std_string(), a[2]);
    return Value();
  });
  fn("clear", {K::Map}, NF_NOCTX {
    a[0].map_mut().clear();
    return Value();
  });
  auto mixin = NF_NOCTX {
    Map src = a[1].as_map();
    Map& m = a[0].map_mut();
    for (auto& [k, v] : src) m.insert_or_assign(k, v);
    return Value();
  };
  fn("mixin", {K::Map, K::Map}, mixin);
  // filter / drain / retain with a |key, value| callback
  for (int mode : {0, 1, 2}) {
    static const char* names[] = {"filter", "drain", "retain"};
    fn(names[mode], {K::Map, K::FnPtr}, [mode](NativeContext& ctx, Args a) -> NativeResult {
      return guarded([&]() -> NativeResult {
        Map hit, miss;
        const Map src = a[0].as_map();
        for (auto& [k, v] : src)
          (want_bool(callback(ctx, a[1], {Value(k), v}), names[mode]) ? hit : miss).emplace(k, v);
        if (mode == 0) return Value(std::move(hit));
        if (mode == 1) {
          a[0].map_mut() = std::move(miss);
          return Value(std::move(hit));
        }
        a[0].map_mut() = std::move(hit);
        return Value(std::move(miss));
      });
    });
  }
  fn("fill_with", {K::Map, K::Map}, NF_NOCTX {
    Map src = a[1].as_map();
    Map& m = a[0].map_mut();
    for (auto& [k, v] : src) m.emplace(k, v);
    return Value();
  });

  // ---- ranges ----
  fn("contains", {K::Range, K::Int}, NF_NOCTX {
    auto r = a[0].as_range();
    std::int64_t x = a[1].as_int();
    return Value(x >= r.start && (r.inclusive ? x <= r.end : x < r.end));
  });
  fn("start", {K::Range}, NF_NOCTX { return Value(a[0].as_range().start); });
  fn("end", {K::Range}, NF_NOCTX { return Value(a[0].as_range().end); });
  fn("len", {K::Range}, NF_NOCTX {
    auto r = a[0].as_range();
    // number of steps from start towards end
    std::uint64_t span = r.step > 0 ? span_count(r.start, r.end, r.inclusive) : span_count(r.end, r.start, r.inclusive);
    std::uint64_t step = r.step > 0 ? static_cast<std::uint64_t>(r.step) : 0 - static_cast<std::uint64_t>(r.step);
    std::uint64_t n = span / step + (span % step != 0 ? 1 : 0);
    return Value(static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max())));
  });
  fn("is_inclusive", {K::Range}, NF_NOCTX { return Value(a[0].as_range().inclusive); });

  // ---- more strings ----
  for (K nk : {K::String, K::Char}) {
    // split(sep, n): at most n pieces, the last one holds the rest
    fn("split", {K::String, nk, K::Int}, NF_NOCTX {
      std::string tmp;
      std::string_view sep = text_of(a[1], tmp), s = a[0].as_string();
      std::int64_t n = std::max<std::int64_t>(a[2].as_int(), 1);
      if (sep.empty()) return Value(split_str(s, sep));
      Array out;
      std::size_t i = 0;
      while (static_cast<std::int64_t>(out.size()) + 1 < n) {
        std::size_t f = s.find(sep, i);
        if (f == std::string_view::npos) break;
        out.push_back(Value(s.substr(i, f - i)));
        i = f + sep.size();
      }
      out.push_back(Value(s.substr(i)));
      return Value(std::move(out));
    });
    // split_rev: pieces from the end backwards
    auto split_rev = NF_NOCTX {
      std::string tmp;
      std::string_view sep = text_of(a[1], tmp), s = a[0].as_string();
      std::int64_t n = a.size() > 2 ? std::max<std::int64_t>(a[2].as_int(), 1) : std::numeric_limits<std::int64_t>::max();
      Array out;
      if (sep.empty()) {
        Array fwd = split_str(s, sep);
        std::reverse(fwd.begin(), fwd.end());
        return Value(std::move(fwd));
      }
      std::size_t end = s.size();
      while (static_cast<std::int64_t>(out.size()) + 1 < n) {
        std::size_t f = end >= sep.size() ? s.rfind(sep, end - sep.size()) : std::string_view::npos;
        if (f == std::string_view::npos) break;
        out.push_back(Value(s.substr(f + sep.size(), end - f - sep.size())));
        end = f;
      }
      out.push_back(Value(s.substr(0, end)));
      return Value(std::move(out));
    };
    fn("split_rev", {K::String, nk}, split_rev);
    fn("split_rev", {K::String, nk, K::Int}, split_rev);
  }
  auto chars_from = [](const Value& v, std::int64_t start, std::int64_t len) {
    std::string_view s = v.as_string();
    std::size_t n = v.char_count();
    std::size_t st = clamp_start(start, n);
    Array out;
    if (st >= n || len <= 0) return Value(std::move(out));
    std::size_t i = utf8_offset(s, st);
    while (i < s.size() && len-- > 0) out.push_back(Value(utf8_next(s, i)));
    return Value(std::move(out));
  };
  fn("chars", {K::String, K::Int}, [chars_from](NativeContext&, Args a) -> NativeResult {
    return chars_from(a[0], a[1].as_int(), std::numeric_limits<std::int64_t>::max());
  });
  fn("chars", {K::String, K::Int, K::Int}, [chars_from](NativeContext&, Args a) -> NativeResult {
    return chars_from(a[0], a[1].as_int(), a[2].as_int());
  });
  fn("chars", {K::String, K::Range}, [chars_from](NativeContext&, Args a) -> NativeResult {
    auto r = a[1].as_range();
    std::int64_t len = span_len(r.start, r.end, r.inclusive);
    return chars_from(a[0], r.start, len);
  });
  fn("pop", {K::String}, NF_NOCTX {
    std::string_view s = a[0].as_string();
    if (s.empty()) return Value();
    std::size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    char32_t c = utf8_next(s, j);
    a[0].string_mut().resize(k);
    return Value(c);
  });
  fn("pop", {K::String, K::Int}, NF_NOCTX {
    std::size_t n = a[0].char_count();
    std::int64_t want = std::clamp<std::int64_t>(a[1].as_int(), 0, static_cast<std::int64_t>(n));
    std::size_t off = utf8_offset(a[0].as_string(), n - static_cast<std::size_t>(want));
    std::string tail(a[0].as_string().substr(off));
    a[0].string_mut().resize(off);
    return Value(std::move(tail));
  });
  fn("to_json", {K::Map}, NF_NOCTX { return Value(to_json_text(a[0])); });

  // ---- numbers ----
  fn("range", {K::Float, K::Float, K::Float}, NF_NOCTX {
    double from = a[0].as_float(), to = a[1].as_float(), step = a[2].as_float();
    if (step == 0.0 || std::isnan(step)) lib_rt("Step value cannot be zero");
    double count = std::ceil((to - from) / step);
    if (!(count < double(1 << 24))) lib_rt("Size of range too large");
    // by index, so a step too small to change a large value still ends
    Array out;
    for (double i = 0; i < count; ++i) {
      double x = from + i * step;
      if (step > 0 ? x >= to : x <= to) break;
      out.push_back(Value(x));
    }
    return Value(std::move(out));
  });
  // bits(): the bits of an integer from the lowest, as booleans (for `for`).
  auto bits_of = [](std::int64_t x, std::int64_t from, std::int64_t len) {
    std::int64_t b = bit_index(from);
    std::int64_t l = len < 0 ? 0 : std::min<std::int64_t>(len, 64 - b);
    Array out;
    out.reserve(static_cast<std::size_t>(l));
    for (std::int64_t i = b; i < b + l; ++i) out.push_back(Value(((static_cast<std::uint64_t>(x) >> i) & 1) != 0));
    return Value(std::move(out));
  };
  fn("bits", {K::Int}, [bits_of](NativeContext&, Args a) -> NativeResult { return bits_of(a[0].as_int(), 0, 64); });
  fn("bits", {K::Int, K::Int}, [bits_of](NativeContext&, Args a) -> NativeResult { return bits_of(a[0].as_int(), a[1].as_int(), 64); });
  fn("bits", {K::Int, K::Int, K::Int},
     [bits_of](NativeContext&, Args a) -> NativeResult { return bits_of(a[0].as_int(), a[1].as_int(), a[2].as_int()); });
  fn("bits", {K::Int, K::Range}, [bits_of](NativeContext&, Args a) -> NativeResult {
    auto [st, len] = range_start_len(a[1]);
    return bits_of(a[0].as_int(), st, len);
  });
  fn("get_bit", {K::Int, K::Int}, NF_NOCTX { return Value(((a[0].as_int() >> bit_index(a[1].as_int())) & 1) != 0); });
  fn("set_bit", {K::Int, K::Int, K::Bool}, NF_NOCTX {
    std::uint64_t m = std::uint64_t(1) << bit_index(a[1].as_int());
    std::uint64_t x = static_cast<std::uint64_t>(a[0].as_int());
    a[0] = Value(static_cast<std::int64_t>(a[2].as_bool() ? x | m : x & ~m));
    return Value();
  });
  fn("get_bits", {K::Int, K::Int, K::Int}, NF_NOCTX { return Value(get_bits(a[0].as_int(), a[1].as_int(), a[2].as_int())); });
  fn("get_bits", {K::Int, K::Range}, NF_NOCTX {
    auto r = a[1].as_range();
    return Value(get_bits(a[0].as_int(), r.start, span_len(r.start, r.end, r.inclusive)));
  });
  fn("set_bits", {K::Int, K::Int, K::Int, K::Int}, NF_NOCTX {
    a[0] = Value(set_bits(a[0].as_int(), a[1].as_int(), a[2].as_int(), a[3].as_int()));
    return Value();
  });
  fn("set_bits", {K::Int, K::Range, K::Int}, NF_NOCTX {
    auto r = a[1].as_range();
    a[0] = Value(set_bits(a[0].as_int(), r.start, span_len(r.start, r.end, r.inclusive), a[2].as_int()));
    return Value();
  });

  // ---- BLOBs ----
  fn("blob", {}, NF_NOCTX { return Value::blob({}); });
  fn("blob", {K::Int}, NF { return Value::blob(Blob(blob_size(ctx, a[0].as_int()), 0)); });
  fn("blob", {K::Int, K::Int}, NF {
    return Value::blob(Blob(blob_size(ctx, a[0].as_int()), static_cast<std::uint8_t>(a[1].as_int())));
  });
  fn("len", {K::Blob}, NF_NOCTX { return Value(static_cast<std::int64_t>(a[0].as_blob().size())); });
  fn("is_empty", {K::Blob}, NF_NOCTX { return Value(a[0].as_blob().empty()); });
  fn("push", {K::Blob, K::Int}, NF_NOCTX {
    a[0].blob_mut().push_back(static_cast<std::uint8_t>(a[1].as_int()));
    return Value();
  });
  fn("append", {K::Blob, K::Blob}, NF_NOCTX {
    Blob src = a[1].as_blob();
    Blob& d = a[0].blob_mut();
    d.insert(d.end(), src.begin(), src.end());
    return Value();
  });
  fn("append", {K::Blob, K::Int}, NF_NOCTX {
    a[0].blob_mut().push_back(static_cast<std::uint8_t>(a[1].as_int()));
    return Value();
  });
  fn("pop", {K::Blob}, NF_NOCTX {
    if (a[0].as_blob().empty()) return Value();
    Blob& d = a[0].blob_mut();
    std::int64_t v = d.back();
    d.pop_back();
    return Value(v);
  });
  fn("shift", {K::Blob}, NF_NOCTX {
    if (a[0].as_blob().empty()) return Value();
    Blob& d = a[0].blob_mut();
    std::int64_t v = d.front();
    d.erase(d.begin());
    return Value(v);
  });
  fn("insert", {K::Blob, K::Int, K::Int}, NF_NOCTX {
    Blob& d = a[0].blob_mut();
    std::int64_t i = a[1].as_int();
    std::int64_t n = static_cast<std::int64_t>(d.size());
    if (i < 0) i = std::max<std::int64_t>(0, i + n);
    d.insert(d.begin() + std::min(i, n), static_cast<std::uint8_t>(a[2].as_int()));
    return Value();
  });
  fn("remove", {K::Blob, K::Int}, NF_NOCTX {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_blob().size(), &ok);
    if (!ok) return Value();
    Blob& d = a[0].blob_mut();
    std::int64_t v = d[i];
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(i));
    return Value(v);
  });
  fn("get", {K::Blob, K::Int}, NF_NOCTX {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_blob().size(), &ok);
    return ok ? Value(static_cast<std::int64_t>(a[0].as_blob()[i])) : Value();
  });
  fn("set", {K::Blob, K::Int, K::Int}, NF_NOCTX {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_blob().size(), &ok);
    if (ok) a[0].blob_mut()[i] = static_cast<std::uint8_t>(a[2].as_int());
    return Value();
  });
  fn("clear", {K::Blob}, NF_NOCTX {
    a[0].blob_mut().clear();
    return Value();
  });
  fn("truncate", {K::Blob, K::Int}, NF_NOCTX {
    std::int64_t l = std::max<std::int64_t>(0, a[1].as_int());
    if (static_cast<std::size_t>(l) < a[0].as_blob().size()) a[0].blob_mut().resize(static_cast<std::size_t>(l));
    return Value();
  });
  fn("contains", {K::Blob, K::Int}, NF_NOCTX {
    std::int64_t x = a[1].as_int();
    for (auto b : a[0].as_blob())
      if (b == x) return Value(true);
    return Value(false);
  });
  fn("to_array", {K::Blob}, NF_NOCTX {
    Array out;
    for (auto b : a[0].as_blob()) out.push_back(Value(static_cast<std::int64_t>(b)));
    return Value(std::move(out));
  });
  fn("to_blob", {K::String}, NF_NOCTX {
    std::string_view t = a[0].as_string();
    return Value::blob(Blob(t.begin(), t.end()));
  });
  fn("as_string", {K::Blob}, NF_NOCTX {
    const Blob& b = a[0].as_blob();
    std::string t(b.begin(), b.end());
    std::string out;
    std::size_t i = 0;
    while (i < t.size()) utf8_append(out, utf8_next(t, i));  // invalid bytes become U+FFFD
    return Value(std::move(out));
  });

  for (bool le : {true, false}) {
    std::string sfx = le ? "le" : "be";
    auto word_int = [le](const Blob& b, std::int64_t st, std::int64_t len) {
      return Value(static_cast<std::int64_t>(word_value(read_word(b, st, len), le)));
    };
    auto word_float = [le](const Blob& b, std::int64_t st, std::int64_t len) {
      return Value(std::bit_cast<double>(word_value(read_word(b, st, len), le)));
    };
    fn(("parse_" + sfx + "_int").c_str(), {K::Blob, K::Int, K::Int},
       [word_int](NativeContext&, Args a) -> NativeResult { return word_int(a[0].as_blob(), a[1].as_int(), a[2].as_int()); });
    fn(("parse_" + sfx + "_int").c_str(), {K::Blob, K::Range}, [word_int](NativeContext&, Args a) -> NativeResult {
      auto [st, len] = range_start_len(a[1]);
      return word_int(a[0].as_blob(), st, len);
    });
    fn(("parse_" + sfx + "_float").c_str(), {K::Blob, K::Int, K::Int},
       [word_float](NativeContext&, Args a) -> NativeResult { return word_float(a[0].as_blob(), a[1].as_int(), a[2].as_int()); });
    fn(("parse_" + sfx + "_float").c_str(), {K::Blob, K::Range}, [word_float](NativeContext&, Args a) -> NativeResult {
      auto [st, len] = range_start_len(a[1]);
      return word_float(a[0].as_blob(), st, len);
    });
    for (K vk : {K::Int, K::Float}) {
      auto bits = [](const Value& v) {
        return v.is_int() ? static_cast<std::uint64_t>(v.as_int()) : std::bit_cast<std::uint64_t>(v.as_float());
      };
      fn(("write_" + sfx).c_str(), {K::Blob, K::Int, K::Int, vk}, [le, bits](NativeContext&, Args a) -> NativeResult {
        if (!a[0].as_blob().empty()) write_word(a[0].blob_mut(), a[1].as_int(), a[2].as_int(), bits(a[3]), le);
        return Value();
      });
      fn(("write_" + sfx).c_str(), {K::Blob, K::Range, vk}, [le, bits](NativeContext&, Args a) -> NativeResult {
        auto [st, len] = range_start_len(a[1]);
        if (!a[0].as_blob().empty()) write_word(a[0].blob_mut(), st, len, bits(a[2]), le);
        return Value();
      });
    }
  }
  for (bool ascii : {false, true}) {
    const char* name = ascii ? "write_ascii" : "write_utf8";
    fn(name, {K::Blob, K::Int, K::Int, K::String}, [ascii](NativeContext&, Args a) -> NativeResult {
      if (!a[0].as_blob().empty()) write_text(a[0].blob_mut(), a[1].as_int(), a[2].as_int(), a[3].as_string(), ascii);
      return Value();
    });
    fn(name, {K::Blob, K::Range, K::String}, [ascii](NativeContext&, Args a) -> NativeResult {
      auto [st, len] = range_start_len(a[1]);
      if (!a[0].as_blob().empty()) write_text(a[0].blob_mut(), st, len, a[2].as_string(), ascii);
      return Value();
    });
  }

  // ---- function pointers ----
  fn("name", {K::FnPtr}, NF_NOCTX { return Value(a[0].as_fn_ptr().name); });
  // A function's name in place of the function pointer: `a.map("double")`.
  for (const char* name : {"map", "filter", "for_each", "some", "all", "find", "find_map", "retain", "reduce",
                           "reduce_rev", "sort", "dedup", "drain", "zip"}) {
    auto it = e.natives.find(name);
    if (it == e.natives.end()) continue;
    std::vector<Overload> by_name;
    for (const Overload& ov : it->second) {
      auto at = std::find(ov.params.begin(), ov.params.end(), K::FnPtr);
      if (at == ov.params.end()) continue;
      std::size_t pos = static_cast<std::size_t>(at - ov.params.begin());
      std::vector<Kind> params = ov.params;
      params[pos] = K::String;
      bool taken = false;
      for (const Overload& other : it->second) taken = taken || other.params == params;
      if (taken) continue;
      NativeFn inner = ov.fn;
      by_name.push_back({params, [inner, pos](NativeContext& ctx, Args a) -> NativeResult {
                           FnPtrData d;
                           d.name = std::string(a[pos].as_string());
                           a[pos] = Value::fn_ptr(std::move(d));
                           return inner(ctx, a);
                         }});
    }
    for (auto& ov : by_name) it->second.push_back(std::move(ov));
  }
  fn("is_shared", {K::Any}, NF_NOCTX { return Value(false); });  // variables are answered by the evaluator
  fn("is_anonymous", {K::FnPtr}, NF_NOCTX { return Value(a[0].as_fn_ptr().closure != nullptr); });
  register_more(e);
}

}  // namespace qv_rhai
