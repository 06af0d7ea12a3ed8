// Array functions.
#include <algorithm>
#include <limits>

#include "internal.hpp"

namespace qv_rhai {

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
    if (!ok)
      lib_rt("Cannot sort an array of mixed types: " + std::string(arr[0].type_name()) + " and " +
             std::string(v.type_name()));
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

void register_arrays(Engine::Impl& e) {
  LibAdder fn{e};

  fn("len", {K::Array},
     [](Ctx&, Args a) -> NativeResult { return Value(static_cast<std::int64_t>(a[0].as_array().size())); });
  fn("is_empty", {K::Array}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_array().empty()); });
  fn("push", {K::Array, K::Any}, [](Ctx&, Args a) -> NativeResult {
    a[0].array_mut().push_back(a[1]);
    return Value();
  });
  fn("append", {K::Array, K::Array}, [](Ctx&, Args a) -> NativeResult {
    Array src = a[1].as_array();
    Array& d = a[0].array_mut();
    d.insert(d.end(), src.begin(), src.end());
    return Value();
  });
  fn("pop", {K::Array}, [](Ctx&, Args a) -> NativeResult {
    if (a[0].as_array().empty()) return Value();
    Array& d = a[0].array_mut();
    Value v = std::move(d.back());
    d.pop_back();
    return v;
  });
  fn("shift", {K::Array}, [](Ctx&, Args a) -> NativeResult {
    if (a[0].as_array().empty()) return Value();
    Array& d = a[0].array_mut();
    Value v = std::move(d.front());
    d.erase(d.begin());
    return v;
  });
  fn("insert", {K::Array, K::Int, K::Any}, [](Ctx&, Args a) -> NativeResult {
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
  fn("remove", {K::Array, K::Int}, [](Ctx&, Args a) -> NativeResult {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_array().size(), &ok);
    if (!ok) return Value();
    Array& d = a[0].array_mut();
    Value v = std::move(d[i]);
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(i));
    return v;
  });
  fn("get", {K::Array, K::Int}, [](Ctx&, Args a) -> NativeResult {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_array().size(), &ok);
    return ok ? a[0].as_array()[i] : Value();
  });
  fn("set", {K::Array, K::Int, K::Any}, [](Ctx&, Args a) -> NativeResult {
    bool ok;
    std::size_t i = arr_index(a[1].as_int(), a[0].as_array().size(), &ok);
    if (ok) a[0].array_mut()[i] = a[2];
    return Value();
  });
  fn("clear", {K::Array}, [](Ctx&, Args a) -> NativeResult {
    a[0].array_mut().clear();
    return Value();
  });
  fn("truncate", {K::Array, K::Int}, [](Ctx&, Args a) -> NativeResult {
    std::int64_t l = std::max<std::int64_t>(0, a[1].as_int());
    if (static_cast<std::size_t>(l) < a[0].as_array().size()) a[0].array_mut().resize(static_cast<std::size_t>(l));
    return Value();
  });
  fn("pad", {K::Array, K::Int, K::Any}, [](Ctx& ctx, Args a) -> NativeResult {
    std::int64_t l = a[1].as_int();
    if (l > static_cast<std::int64_t>(a[0].as_array().size())) {
      check_size(ctx.engine().impl(), Kind::Array, static_cast<std::uint64_t>(l));
      if (l > (std::int64_t(1) << 32)) lib_rt("Size of array too large");
      a[0].array_mut().resize(static_cast<std::size_t>(l), a[2]);
    }
    return Value();
  });
  fn("reverse", {K::Array}, [](Ctx&, Args a) -> NativeResult {
    Array& d = a[0].array_mut();
    std::reverse(d.begin(), d.end());
    return Value();
  });
  fn("contains", {K::Array, K::Any}, [](Ctx&, Args a) -> NativeResult {
    for (auto& v : a[0].as_array())
      if (v.equals(a[1])) return Value(true);
    return Value(false);
  });
  auto index_of = [](Ctx& ctx, Args a) -> NativeResult {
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
  fn("extract", {K::Array, K::Int}, [](Ctx&, Args a) -> NativeResult {
    return Value(extract(a[0].as_array(), a[1].as_int(), static_cast<std::int64_t>(a[0].as_array().size())));
  });
  fn("extract", {K::Array, K::Int, K::Int},
     [](Ctx&, Args a) -> NativeResult { return Value(extract(a[0].as_array(), a[1].as_int(), a[2].as_int())); });
  fn("extract", {K::Array, K::Range}, [](Ctx&, Args a) -> NativeResult {
    auto r = a[1].as_range();
    return Value(extract(a[0].as_array(), r.start, span_len(r.start, r.end, r.inclusive)));
  });
  fn("sort", {K::Array}, [](Ctx& ctx, Args a) -> NativeResult {
    Array& d = a[0].array_mut();
    sort_values(ctx, d, nullptr);
    return Value();
  });
  auto sort_fn = [](Ctx& ctx, Args a) -> NativeResult {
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
  fn("map", {K::Array, K::FnPtr}, [](Ctx& ctx, Args a) -> NativeResult {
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
  fn("filter", {K::Array, K::FnPtr}, [](Ctx& ctx, Args a) -> NativeResult {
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
  fn("for_each", {K::Array, K::FnPtr}, [](Ctx& ctx, Args a) -> NativeResult {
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
    fn(name, {K::Array, K::FnPtr}, [want_all](Ctx& ctx, Args a) -> NativeResult {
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
  fn("find", {K::Array, K::FnPtr}, [](Ctx& ctx, Args a) -> NativeResult {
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
    auto reduce = [rev](Ctx& ctx, Args a) -> NativeResult {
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
  fn("find_map", {K::Array, K::FnPtr}, [](Ctx& ctx, Args a) -> NativeResult {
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
  fn("retain", {K::Array, K::FnPtr}, [](Ctx& ctx, Args a) -> NativeResult {
    return guarded([&]() -> NativeResult {
      Array keep, gone;
      for (auto& v : a[0].as_array()) (want_bool(callback(ctx, a[1], {v}), "retain") ? keep : gone).push_back(v);
      a[0].array_mut() = std::move(keep);
      return Value(std::move(gone));
    });
  });
  fn("dedup", {K::Array}, [](Ctx&, Args a) -> NativeResult {
    Array& d = a[0].array_mut();
    Array out;
    for (auto& v : d)
      if (out.empty() || !out.back().equals(v)) out.push_back(v);
    d = std::move(out);
    return Value();
  });
  fn("splice", {K::Array, K::Int, K::Int, K::Array}, [](Ctx&, Args a) -> NativeResult {
    Array ins = a[3].as_array();
    Array& d = a[0].array_mut();
    std::size_t st = std::min(clamp_start(a[1].as_int(), d.size()), d.size());
    std::size_t l = a[2].as_int() <= 0 ? 0
                                       : std::min<std::size_t>(static_cast<std::size_t>(a[2].as_int()), d.size() - st);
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
  auto drain_span = [span_of](Ctx&, Args a) -> NativeResult {
    auto [st, l] = span_of(a[0].as_array(), a, 1);
    Array& d = a[0].array_mut();
    Array out(d.begin() + static_cast<std::ptrdiff_t>(st), d.begin() + static_cast<std::ptrdiff_t>(st + l));
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(st), d.begin() + static_cast<std::ptrdiff_t>(st + l));
    return Value(std::move(out));
  };
  fn("drain", {K::Array, K::Range}, drain_span);
  fn("drain", {K::Array, K::Int, K::Int}, drain_span);
  auto retain_span = [span_of](Ctx&, Args a) -> NativeResult {
    auto [st, l] = span_of(a[0].as_array(), a, 1);
    Array& d = a[0].array_mut();
    Array out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(st));
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(st + l), d.end());
    d = Array(d.begin() + static_cast<std::ptrdiff_t>(st), d.begin() + static_cast<std::ptrdiff_t>(st + l));
    return Value(std::move(out));
  };
  fn("retain", {K::Array, K::Range}, retain_span);
  fn("retain", {K::Array, K::Int, K::Int}, retain_span);
  fn("drain", {K::Array, K::FnPtr}, [](Ctx& ctx, Args a) -> NativeResult {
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
  fn("splice", {K::Array, K::Range, K::Array}, [span_of](Ctx&, Args a) -> NativeResult {
    auto [st, l] = span_of(a[0].as_array(), a, 1);
    Array ins = a[2].as_array();
    Array& d = a[0].array_mut();
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(st), d.begin() + static_cast<std::ptrdiff_t>(st + l));
    d.insert(d.begin() + static_cast<std::ptrdiff_t>(st), ins.begin(), ins.end());
    return Value();
  });
  fn("chop", {K::Array, K::Int}, [](Ctx&, Args a) -> NativeResult {
    // keeps the last n elements
    std::int64_t keep = std::max<std::int64_t>(0, a[1].as_int());
    std::size_t n = a[0].as_array().size();
    if (static_cast<std::size_t>(keep) < n) {
      Array& d = a[0].array_mut();
      d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n - static_cast<std::size_t>(keep)));
    }
    return Value();
  });
  fn("split", {K::Array, K::Int}, [](Ctx&, Args a) -> NativeResult {
    // cuts the array at the index; the tail is returned
    std::size_t n = a[0].as_array().size();
    std::size_t at = std::min(clamp_start(a[1].as_int(), n), n);
    Array& d = a[0].array_mut();
    Array tail(d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
    d.resize(at);
    return Value(std::move(tail));
  });
  fn("zip", {K::Array, K::Array, K::FnPtr}, [](Ctx& ctx, Args a) -> NativeResult {
    return guarded([&]() -> NativeResult {
      Value x = a[0], y = a[1];
      std::size_t n = std::min(x.as_array().size(), y.as_array().size());
      Array out;
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) out.push_back(callback(ctx, a[2], {x.as_array()[i], y.as_array()[i]}));
      return Value(std::move(out));
    });
  });
  fn("dedup", {K::Array, K::FnPtr}, [](Ctx& ctx, Args a) -> NativeResult {
    return guarded([&]() -> NativeResult {
      const Array src = a[0].as_array();
      Array out;
      for (auto& v : src)
        if (out.empty() || !want_bool(callback(ctx, a[1], {out.back(), v}), "dedup")) out.push_back(v);
      a[0].array_mut() = std::move(out);
      return Value();
    });
  });
  fn("sort_desc", {K::Array}, [](Ctx& ctx, Args a) -> NativeResult {
    Array& d = a[0].array_mut();
    sort_values(ctx, d, nullptr);
    std::reverse(d.begin(), d.end());
    return Value();
  });
}

}  // namespace qv_rhai
