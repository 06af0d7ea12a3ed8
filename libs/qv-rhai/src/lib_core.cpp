// The library's core: output, types and conversions, ranges, tags, the
// script's functions; the registration of the whole library.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "internal.hpp"

namespace qv_rhai {

namespace {

NativeResult parse_int_text(std::string_view text, int radix) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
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
    else why = "invalid digit found in string";
  }
  lib_rt("Error parsing integer number '" + std::string(text) + "': " + why);
}

std::int64_t float_to_int(double f) {
  if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0)
    lib_rt("Integer overflow: to_int(" + format_float(f) + ")");
  return static_cast<std::int64_t>(std::trunc(f));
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

}  // namespace

[[noreturn]] void lib_fail(ErrorKind k, std::string text) {
  Value v(text);
  std::string_view et = engine_error_type(k, text);
  throw ScriptError{k, std::move(v), std::move(text), Pos{}, {}, et};
}
[[noreturn]] void lib_rt(std::string text) { lib_fail(ErrorKind::Runtime, std::move(text)); }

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
  if (!v.is_bool())
    lib_fail(ErrorKind::TypeMismatch,
             "Data type incorrect: " + std::string(v.type_name()) + " (expecting bool) in " + std::string(fn));
  return v.as_bool();
}

// Number of integers in [lo, hi) or [lo, hi], without overflow.
std::uint64_t span_count(std::int64_t lo, std::int64_t hi, bool inclusive) {
  if (hi < lo || (hi == lo && !inclusive)) return 0;
  std::uint64_t d = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (inclusive && d < std::numeric_limits<std::uint64_t>::max()) ++d;
  return d;
}
std::int64_t span_len(std::int64_t lo, std::int64_t hi, bool inclusive) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(span_count(lo, hi, inclusive),
                                                           std::numeric_limits<std::int64_t>::max()));
}

void register_core(Engine::Impl& e) {
  LibAdder fn{e};

  fn("is_empty", {K::Range}, [](Ctx&, Args a) -> NativeResult {
    auto r = a[0].as_range();
    return Value(span_count(r.start, r.end, r.inclusive) == 0);
  });
  fn("is_exclusive", {K::Range}, [](Ctx&, Args a) -> NativeResult { return Value(!a[0].as_range().inclusive); });
  fn("tag", {K::Any}, [](Ctx&, Args a) -> NativeResult { return Value(static_cast<std::int64_t>(a[0].tag())); });
  fn("set_tag", {K::Any, K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::int64_t t = a[1].as_int();
    if (t < std::numeric_limits<std::int32_t>::min() || t > std::numeric_limits<std::int32_t>::max())
      lib_rt(std::to_string(t) + " is too large");
    a[0].set_tag(static_cast<std::int32_t>(t));
    return Value();
  });
  // print and debug with nothing to show
  fn("print", {}, [](Ctx& ctx, Args) -> NativeResult {
    auto& impl = ctx.engine().impl();
    if (impl.print) impl.print("");
    return Value();
  });
  fn("debug", {}, [](Ctx& ctx, Args) -> NativeResult {
    auto& impl = ctx.engine().impl();
    if (impl.debug) impl.debug("()", ctx.line(), ctx.position());
    return Value();
  });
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
  fn("get_fn_metadata_list", {}, [metadata](Ctx& ctx, Args) -> NativeResult { return metadata(ctx, nullptr, -1); });
  fn("get_fn_metadata_list", {K::String}, [metadata](Ctx& ctx, Args a) -> NativeResult {
    std::string n(a[0].as_string());
    return metadata(ctx, &n, -1);
  });
  fn("get_fn_metadata_list", {K::String, K::Int}, [metadata](Ctx& ctx, Args a) -> NativeResult {
    std::string n(a[0].as_string());
    return metadata(ctx, &n, a[1].as_int());
  });
  // ---- core ----
  fn("print", {K::Any}, [](Ctx& ctx, Args a) -> NativeResult {
    auto& impl = ctx.engine().impl();
    if (impl.print) impl.print(a[0].is_string() ? std::string(a[0].as_string()) : a[0].to_display());
    return Value();
  });
  fn("debug", {K::Any}, [](Ctx& ctx, Args a) -> NativeResult {
    auto& impl = ctx.engine().impl();
    if (impl.debug) impl.debug(a[0].to_debug(), ctx.line(), ctx.position());
    return Value();
  });
  fn("type_of", {K::Any}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].type_name()); });
  fn("to_string", {K::Any}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].to_display()); });
  fn("to_debug", {K::Any}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].to_debug()); });
  fn("Fn", {K::String}, [](Ctx&, Args a) -> NativeResult {
    if (!valid_fn_name(a[0].as_string())) lib_rt("Function name is not valid: " + a[0].as_std_string());
    FnPtrData d;
    d.name = a[0].as_std_string();
    return Value::fn_ptr(std::move(d));
  });
  fn("is_def_fn", {K::String, K::Int}, [](Ctx& ctx, Args a) -> NativeResult {
    auto* prog = ctx.engine().impl().current;
    std::int64_t n = a[1].as_int();
    bool found = prog && n >= 0 && prog->find_fn(a[0].as_string(), static_cast<std::size_t>(n));
    return Value(found);
  });
  fn("is_def_var", {K::String}, [](Ctx&, Args) -> NativeResult { return Value(false); });
  fn("exit", {}, [](Ctx&, Args) -> NativeResult { return NativeResult::exit(); });
  fn("exit", {K::Any}, [](Ctx&, Args a) -> NativeResult { return NativeResult::exit(a[0]); });
  fn("range", {K::Int, K::Int},
     [](Ctx&, Args a) -> NativeResult { return Value::range(a[0].as_int(), a[1].as_int(), false); });
  fn("range", {K::Int, K::Int, K::Int}, [](Ctx&, Args a) -> NativeResult {
    if (a[2].as_int() == 0) lib_rt("Step value cannot be zero");
    return Value::range(a[0].as_int(), a[1].as_int(), false, a[2].as_int());
  });
  fn("range", {K::Range, K::Int}, [](Ctx&, Args a) -> NativeResult {
    auto r = a[0].as_range();
    if (a[1].as_int() == 0) lib_rt("Step value cannot be zero");
    return Value::range(r.start, r.end, r.inclusive, a[1].as_int());
  });

  // ---- conversions ----
  fn("to_int", {K::Int}, [](Ctx&, Args a) -> NativeResult { return a[0]; });
  fn("to_int", {K::Float}, [](Ctx&, Args a) -> NativeResult { return Value(float_to_int(a[0].as_float())); });
  fn("to_int", {K::Char},
     [](Ctx&, Args a) -> NativeResult { return Value(static_cast<std::int64_t>(a[0].as_char())); });
  fn("to_int", {K::Bool},
     [](Ctx&, Args a) -> NativeResult { return Value(static_cast<std::int64_t>(a[0].as_bool() ? 1 : 0)); });
  fn("to_float", {K::Int}, [](Ctx&, Args a) -> NativeResult { return Value(static_cast<double>(a[0].as_int())); });
  fn("to_float", {K::Float}, [](Ctx&, Args a) -> NativeResult { return a[0]; });
  fn("to_char", {K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::int64_t c = a[0].as_int();
    if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) lib_rt("Invalid character code: " + std::to_string(c));
    return Value(static_cast<char32_t>(c));
  });
  fn("parse_int", {K::String}, [](Ctx&, Args a) -> NativeResult { return parse_int_text(a[0].as_string(), 10); });
  fn("parse_int", {K::String, K::Int}, [](Ctx&, Args a) -> NativeResult {
    return parse_int_text(a[0].as_string(), static_cast<int>(std::clamp<std::int64_t>(a[1].as_int(), -1, 99)));
  });
  fn("parse_float", {K::String}, [](Ctx&, Args a) -> NativeResult {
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
  fn("to_hex", {K::Int}, [](Ctx&, Args a) -> NativeResult {
    char buf[32];
    auto r = std::to_chars(buf, buf + 32, static_cast<std::uint64_t>(a[0].as_int()), 16);
    return Value(std::string(buf, r.ptr));
  });
  fn("to_octal", {K::Int}, [](Ctx&, Args a) -> NativeResult {
    char buf[32];
    auto r = std::to_chars(buf, buf + 32, static_cast<std::uint64_t>(a[0].as_int()), 8);
    return Value(std::string(buf, r.ptr));
  });
  fn("to_binary", {K::Int}, [](Ctx&, Args a) -> NativeResult {
    char buf[72];
    auto r = std::to_chars(buf, buf + 72, static_cast<std::uint64_t>(a[0].as_int()), 2);
    return Value(std::string(buf, r.ptr));
  });
  // ---- ranges ----
  fn("contains", {K::Range, K::Int}, [](Ctx&, Args a) -> NativeResult {
    auto r = a[0].as_range();
    std::int64_t x = a[1].as_int();
    return Value(x >= r.start && (r.inclusive ? x <= r.end : x < r.end));
  });
  fn("start", {K::Range}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_range().start); });
  fn("end", {K::Range}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_range().end); });
  fn("len", {K::Range}, [](Ctx&, Args a) -> NativeResult {
    auto r = a[0].as_range();
    // number of steps from start towards end
    std::uint64_t span = r.step > 0 ? span_count(r.start, r.end, r.inclusive) : span_count(r.end, r.start, r.inclusive);
    std::uint64_t step = r.step > 0 ? static_cast<std::uint64_t>(r.step) : 0 - static_cast<std::uint64_t>(r.step);
    std::uint64_t n = span / step + (span % step != 0 ? 1 : 0);
    return Value(static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max())));
  });
  fn("is_inclusive", {K::Range}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_range().inclusive); });
  fn("range", {K::Float, K::Float, K::Float}, [](Ctx&, Args a) -> NativeResult {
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
}

void register_fn_names(Engine::Impl& e) {
  LibAdder fn{e};

  // ---- function pointers ----
  fn("name", {K::FnPtr}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_fn_ptr().name); });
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
      by_name.push_back({params, [inner, pos](Ctx& ctx, Args a) -> NativeResult {
                           FnPtrData d;
                           d.name = std::string(a[pos].as_string());
                           a[pos] = Value::fn_ptr(std::move(d));
                           return inner(ctx, a);
                         }});
    }
    for (auto& ov : by_name) it->second.push_back(std::move(ov));
  }
  fn("is_shared", {K::Any},
     [](Ctx&, Args) -> NativeResult { return Value(false); });  // variables are answered by the evaluator
  fn("is_anonymous", {K::FnPtr},
     [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_fn_ptr().closure != nullptr); });
}

void register_stdlib(Engine::Impl& e) {
  register_core(e);
  register_time(e);
  register_math(e);
  register_strings(e);
  register_arrays(e);
  register_maps(e);
  register_blobs(e);
  register_fn_names(e);
}

}  // namespace qv_rhai
