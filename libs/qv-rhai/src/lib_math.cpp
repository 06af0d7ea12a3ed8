// Arithmetic, math and bit functions of integers and floats.
#include <cmath>
#include <limits>

#include "internal.hpp"

namespace qv_rhai {

namespace {

double num(const Value& v) { return v.is_int() ? static_cast<double>(v.as_int()) : v.as_float(); }

std::int64_t bit_index(std::int64_t i) {
  std::int64_t b = i < 0 ? i + 64 : i;
  if (b < 0 || b >= 64)
    lib_fail(ErrorKind::IndexOutOfBounds,
             "Bit-field index " + std::to_string(i) + " out of bounds: only 64 bits in number");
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

}  // namespace

void register_math(Engine::Impl& e) {
  LibAdder fn{e};

  // ---- math: every float function also takes an integer ----
  auto math1 = [&](const char* name, double (*f)(double)) {
    fn(name, {K::Float}, [f](Ctx&, Args a) -> NativeResult { return Value(f(a[0].as_float())); });
    fn(name, {K::Int}, [f](Ctx&, Args a) -> NativeResult { return Value(f(static_cast<double>(a[0].as_int()))); });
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
    fn(name, {K::Float}, [fp](Ctx&, Args a) -> NativeResult { return Value(fp(a[0].as_float())); });
    fn(name, {K::Int}, [](Ctx&, Args a) -> NativeResult { return a[0]; });
  }
  fn("fraction", {K::Float},
     [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_float() - std::trunc(a[0].as_float())); });
  fn("fraction", {K::Int}, [](Ctx&, Args) -> NativeResult { return Value(0.0); });
  for (K x : {K::Int, K::Float})
    for (K y : {K::Int, K::Float}) {
      fn("log", {x, y}, [](Ctx&, Args a) -> NativeResult { return Value(std::log(num(a[0])) / std::log(num(a[1]))); });
      fn("atan", {x, y}, [](Ctx&, Args a) -> NativeResult { return Value(std::atan2(num(a[0]), num(a[1]))); });
      fn("hypot", {x, y}, [](Ctx&, Args a) -> NativeResult { return Value(std::hypot(num(a[0]), num(a[1]))); });
      if (x == K::Int && y == K::Int) {
        fn("pow", {x, y}, [](Ctx&, Args a) -> NativeResult { return binop_for_lib(Op::Pow, a[0], a[1]); });
        fn("min", {x, y}, [](Ctx&, Args a) -> NativeResult { return Value(std::min(a[0].as_int(), a[1].as_int())); });
        fn("max", {x, y}, [](Ctx&, Args a) -> NativeResult { return Value(std::max(a[0].as_int(), a[1].as_int())); });
      } else {
        fn("pow", {x, y}, [](Ctx&, Args a) -> NativeResult { return Value(std::pow(num(a[0]), num(a[1]))); });
        fn("min", {x, y}, [](Ctx&, Args a) -> NativeResult { return Value(std::fmin(num(a[0]), num(a[1]))); });
        fn("max", {x, y}, [](Ctx&, Args a) -> NativeResult { return Value(std::fmax(num(a[0]), num(a[1]))); });
      }
    }
  fn("abs", {K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::int64_t v = a[0].as_int();
    if (v == std::numeric_limits<std::int64_t>::min()) lib_rt("Negation overflow: -" + std::to_string(v));
    return Value(v < 0 ? -v : v);
  });
  fn("abs", {K::Float}, [](Ctx&, Args a) -> NativeResult { return Value(std::fabs(a[0].as_float())); });
  fn("sign", {K::Int}, [](Ctx&, Args a) -> NativeResult {
    return Value(static_cast<std::int64_t>((a[0].as_int() > 0) - (a[0].as_int() < 0)));
  });
  fn("sign", {K::Float}, [](Ctx&, Args a) -> NativeResult {
    double v = a[0].as_float();
    if (std::isnan(v)) lib_rt("Cannot get the sign of NaN");
    return Value(static_cast<std::int64_t>((v > 0) - (v < 0)));
  });
  fn("is_nan", {K::Float}, [](Ctx&, Args a) -> NativeResult { return Value(std::isnan(a[0].as_float())); });
  fn("is_finite", {K::Float}, [](Ctx&, Args a) -> NativeResult { return Value(std::isfinite(a[0].as_float())); });
  fn("is_infinite", {K::Float}, [](Ctx&, Args a) -> NativeResult { return Value(std::isinf(a[0].as_float())); });
  fn("is_zero", {K::Int}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_int() == 0); });
  fn("is_zero", {K::Float}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_float() == 0.0); });
  fn("is_odd", {K::Int}, [](Ctx&, Args a) -> NativeResult { return Value((a[0].as_int() & 1) != 0); });
  fn("is_even", {K::Int}, [](Ctx&, Args a) -> NativeResult { return Value((a[0].as_int() & 1) == 0); });
  fn("PI", {}, [](Ctx&, Args) -> NativeResult { return Value(M_PI); });
  fn("E", {}, [](Ctx&, Args) -> NativeResult { return Value(M_E); });
  // bits(): the bits of an integer from the lowest, as booleans (for `for`).
  auto bits_of = [](std::int64_t x, std::int64_t from, std::int64_t len) {
    std::int64_t b = bit_index(from);
    std::int64_t l = len < 0 ? 0 : std::min<std::int64_t>(len, 64 - b);
    Array out;
    out.reserve(static_cast<std::size_t>(l));
    for (std::int64_t i = b; i < b + l; ++i) out.push_back(Value(((static_cast<std::uint64_t>(x) >> i) & 1) != 0));
    return Value(std::move(out));
  };
  fn("bits", {K::Int}, [bits_of](Ctx&, Args a) -> NativeResult { return bits_of(a[0].as_int(), 0, 64); });
  fn("bits", {K::Int, K::Int},
     [bits_of](Ctx&, Args a) -> NativeResult { return bits_of(a[0].as_int(), a[1].as_int(), 64); });
  fn("bits", {K::Int, K::Int, K::Int},
     [bits_of](Ctx&, Args a) -> NativeResult { return bits_of(a[0].as_int(), a[1].as_int(), a[2].as_int()); });
  fn("bits", {K::Int, K::Range}, [bits_of](Ctx&, Args a) -> NativeResult {
    auto [st, len] = range_start_len(a[1]);
    return bits_of(a[0].as_int(), st, len);
  });
  fn("get_bit", {K::Int, K::Int},
     [](Ctx&, Args a) -> NativeResult { return Value(((a[0].as_int() >> bit_index(a[1].as_int())) & 1) != 0); });
  fn("set_bit", {K::Int, K::Int, K::Bool}, [](Ctx&, Args a) -> NativeResult {
    std::uint64_t m = std::uint64_t(1) << bit_index(a[1].as_int());
    std::uint64_t x = static_cast<std::uint64_t>(a[0].as_int());
    a[0] = Value(static_cast<std::int64_t>(a[2].as_bool() ? x | m : x & ~m));
    return Value();
  });
  fn("get_bits", {K::Int, K::Int, K::Int},
     [](Ctx&, Args a) -> NativeResult { return Value(get_bits(a[0].as_int(), a[1].as_int(), a[2].as_int())); });
  fn("get_bits", {K::Int, K::Range}, [](Ctx&, Args a) -> NativeResult {
    auto r = a[1].as_range();
    return Value(get_bits(a[0].as_int(), r.start, span_len(r.start, r.end, r.inclusive)));
  });
  fn("set_bits", {K::Int, K::Int, K::Int, K::Int}, [](Ctx&, Args a) -> NativeResult {
    a[0] = Value(set_bits(a[0].as_int(), a[1].as_int(), a[2].as_int(), a[3].as_int()));
    return Value();
  });
  fn("set_bits", {K::Int, K::Range, K::Int}, [](Ctx&, Args a) -> NativeResult {
    auto r = a[1].as_range();
    a[0] = Value(set_bits(a[0].as_int(), r.start, span_len(r.start, r.end, r.inclusive), a[2].as_int()));
    return Value();
  });
}

}  // namespace qv_rhai
