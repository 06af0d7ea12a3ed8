// BLOB functions.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "internal.hpp"

namespace qv_rhai {

namespace {

std::size_t blob_size(NativeContext& ctx, std::int64_t n) {
  if (n < 0) return 0;
  check_size(ctx.engine().impl(), Kind::Blob, static_cast<std::uint64_t>(n));
  if (n > (std::int64_t(1) << 32)) lib_rt("Size of BLOB too large");
  return static_cast<std::size_t>(n);
}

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
  LibAdder{e}(name, std::move(params), [inner](Ctx& ctx, Args a) -> NativeResult {
    std::vector<Value> args(a.begin(), a.end());
    for (auto& v : args)
      if (v.is_blob()) v = blob_to_array(v);
    NativeResult r = inner(ctx, args);
    a[0] = array_to_blob(args[0]);
    if (r.ok() && r.value().is_array()) return array_to_blob(r.value());
    return r;
  });
}

}  // namespace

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

void register_blobs(Engine::Impl& e) {
  LibAdder fn{e};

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
  fn("pad", {K::Blob, K::Int, K::Int}, [](Ctx& ctx, Args a) -> NativeResult {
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
  fn("append", {K::Blob, K::Char}, [append_bytes](Ctx&, Args a) -> NativeResult {
    std::string tmp;
    utf8_append(tmp, a[1].as_char());
    append_bytes(a[0], tmp);
    return Value();
  });
  fn("append", {K::Blob, K::String}, [append_bytes](Ctx&, Args a) -> NativeResult {
    append_bytes(a[0], a[1].as_string());
    return Value();
  });
  fn("blob", {}, [](Ctx&, Args) -> NativeResult { return Value::blob({}); });
  fn("blob", {K::Int},
     [](Ctx& ctx, Args a) -> NativeResult { return Value::blob(Blob(blob_size(ctx, a[0].as_int()), 0)); });
  fn("blob", {K::Int, K::Int}, [](Ctx& ctx, Args a) -> NativeResult {
    return Value::blob(Blob(blob_size(ctx, a[0].as_int()), static_cast<std::uint8_t>(a[1].as_int())));
  });
  fn("len", {K::Blob},
     [](Ctx&, Args a) -> NativeResult { return Value(static_cast<std::int64_t>(a[0].as_blob().size())); });
  fn("is_empty", {K::Blob}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_blob().empty()); });
  fn("push", {K::Blob, K::Int}, [](Ctx&, Args a) -> NativeResult {
    a[0].blob_mut().push_back(static_cast<std::uint8_t>(a[1].as_int()));
    return Value();
  });
  fn("append", {K::Blob, K::Blob}, [](Ctx&, Args a) -> NativeResult {
    Blob src = a[1].as_blob();
    Blob& d = a[0].blob_mut();
    d.insert(d.end(), src.begin(), src.end());
    return Value();
  });
  fn("append", {K::Blob, K::Int}, [](Ctx&, Args a) -> NativeResult {
    a[0].blob_mut().push_back(static_cast<std::uint8_t>(a[1].as_int()));
    return Value();
  });
  fn("pop", {K::Blob}, [](Ctx&, Args a) -> NativeResult {
    if (a[0].as_blob().empty()) return Value();
    Blob& d = a[0].blob_mut();
    std::int64_t v = d.back();
    d.pop_back();
    return Value(v);
  });
  fn("shift", {K::Blob}, [](Ctx&, Args a) -> NativeResult {
    if (a[0].as_blob().empty()) return Value();
    Blob& d = a[0].blob_mut();
    std::int64_t v = d.front();
    d.erase(d.begin());
    return Value(v);
  });
  fn("insert", {K::Blob, K::Int, K::Int}, [](Ctx&, Args a) -> NativeResult {
    Blob& d = a[0].blob_mut();
    std::int64_t i = a[1].as_int();
    std::int64_t n = static_cast<std::int64_t>(d.size());
    if (i < 0) i = std::max<std::int64_t>(0, i + n);
    d.insert(d.begin() + std::min(i, n), static_cast<std::uint8_t>(a[2].as_int()));
    return Value();
  });
  fn("remove", {K::Blob, K::Int}, [](Ctx&, Args a) -> NativeResult {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_blob().size(), &ok);
    if (!ok) return Value();
    Blob& d = a[0].blob_mut();
    std::int64_t v = d[i];
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(i));
    return Value(v);
  });
  fn("get", {K::Blob, K::Int}, [](Ctx&, Args a) -> NativeResult {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_blob().size(), &ok);
    return ok ? Value(static_cast<std::int64_t>(a[0].as_blob()[i])) : Value();
  });
  fn("set", {K::Blob, K::Int, K::Int}, [](Ctx&, Args a) -> NativeResult {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_blob().size(), &ok);
    if (ok) a[0].blob_mut()[i] = static_cast<std::uint8_t>(a[2].as_int());
    return Value();
  });
  fn("clear", {K::Blob}, [](Ctx&, Args a) -> NativeResult {
    a[0].blob_mut().clear();
    return Value();
  });
  fn("truncate", {K::Blob, K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::int64_t l = std::max<std::int64_t>(0, a[1].as_int());
    if (static_cast<std::size_t>(l) < a[0].as_blob().size()) a[0].blob_mut().resize(static_cast<std::size_t>(l));
    return Value();
  });
  fn("contains", {K::Blob, K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::int64_t x = a[1].as_int();
    for (auto b : a[0].as_blob())
      if (b == x) return Value(true);
    return Value(false);
  });
  fn("to_array", {K::Blob}, [](Ctx& ctx, Args a) -> NativeResult {
    Array out;
    Pieces pieces(ctx, a[0].as_blob().size(), 0);
    for (auto b : a[0].as_blob()) {
      pieces.add(0);
      out.push_back(Value(static_cast<std::int64_t>(b)));
    }
    return Value(std::move(out));
  });
  fn("to_blob", {K::String}, [](Ctx&, Args a) -> NativeResult {
    std::string_view t = a[0].as_string();
    return Value::blob(Blob(t.begin(), t.end()));
  });
  fn("as_string", {K::Blob}, [](Ctx&, Args a) -> NativeResult {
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
       [word_int](Ctx&, Args a) -> NativeResult { return word_int(a[0].as_blob(), a[1].as_int(), a[2].as_int()); });
    fn(("parse_" + sfx + "_int").c_str(), {K::Blob, K::Range}, [word_int](Ctx&, Args a) -> NativeResult {
      auto [st, len] = range_start_len(a[1]);
      return word_int(a[0].as_blob(), st, len);
    });
    fn(("parse_" + sfx + "_float").c_str(), {K::Blob, K::Int, K::Int},
       [word_float](Ctx&, Args a) -> NativeResult { return word_float(a[0].as_blob(), a[1].as_int(), a[2].as_int()); });
    fn(("parse_" + sfx + "_float").c_str(), {K::Blob, K::Range}, [word_float](Ctx&, Args a) -> NativeResult {
      auto [st, len] = range_start_len(a[1]);
      return word_float(a[0].as_blob(), st, len);
    });
    for (K vk : {K::Int, K::Float}) {
      auto bits = [](const Value& v) {
        return v.is_int() ? static_cast<std::uint64_t>(v.as_int()) : std::bit_cast<std::uint64_t>(v.as_float());
      };
      fn(("write_" + sfx).c_str(), {K::Blob, K::Int, K::Int, vk}, [le, bits](Ctx&, Args a) -> NativeResult {
        if (!a[0].as_blob().empty()) write_word(a[0].blob_mut(), a[1].as_int(), a[2].as_int(), bits(a[3]), le);
        return Value();
      });
      fn(("write_" + sfx).c_str(), {K::Blob, K::Range, vk}, [le, bits](Ctx&, Args a) -> NativeResult {
        auto [st, len] = range_start_len(a[1]);
        if (!a[0].as_blob().empty()) write_word(a[0].blob_mut(), st, len, bits(a[2]), le);
        return Value();
      });
    }
  }
  for (bool ascii : {false, true}) {
    const char* name = ascii ? "write_ascii" : "write_utf8";
    fn(name, {K::Blob, K::Int, K::Int, K::String}, [ascii](Ctx&, Args a) -> NativeResult {
      if (!a[0].as_blob().empty()) write_text(a[0].blob_mut(), a[1].as_int(), a[2].as_int(), a[3].as_string(), ascii);
      return Value();
    });
    fn(name, {K::Blob, K::Range, K::String}, [ascii](Ctx&, Args a) -> NativeResult {
      auto [st, len] = range_start_len(a[1]);
      if (!a[0].as_blob().empty()) write_text(a[0].blob_mut(), st, len, a[2].as_string(), ascii);
      return Value();
    });
  }
}

}  // namespace qv_rhai
