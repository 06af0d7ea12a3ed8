// Object map functions.
#include <algorithm>

#include "internal.hpp"

namespace qv_rhai {

void register_maps(Engine::Impl& e) {
  LibAdder fn{e};

  fn("len", {K::Map},
     [](Ctx&, Args a) -> NativeResult { return Value(static_cast<std::int64_t>(a[0].as_map().size())); });
  fn("is_empty", {K::Map}, [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_map().empty()); });
  fn("keys", {K::Map}, [](Ctx&, Args a) -> NativeResult {
    Array out;
    for (auto& [k, v] : a[0].as_map()) out.push_back(Value(k));
    return Value(std::move(out));
  });
  fn("values", {K::Map}, [](Ctx&, Args a) -> NativeResult {
    Array out;
    for (auto& [k, v] : a[0].as_map()) out.push_back(v);
    return Value(std::move(out));
  });
  fn("contains", {K::Map, K::String},
     [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_map().count(a[1].as_string()) > 0); });
  fn("contains", {K::Map, K::Char},
     [](Ctx&, Args a) -> NativeResult { return Value(a[0].as_map().count(char_str(a[1].as_char())) > 0); });
  fn("remove", {K::Map, K::String}, [](Ctx&, Args a) -> NativeResult {
    auto found = a[0].as_map().find(a[1].as_string());
    if (found == a[0].as_map().end()) return Value();
    Map& m = a[0].map_mut();
    auto it = a[0].obj()->refs == 1 && &m == &a[0].as_map() ? found : m.find(a[1].as_string());
    Value v = std::move(it->second);
    m.erase(it);
    return v;
  });
  fn("get", {K::Map, K::String}, [](Ctx&, Args a) -> NativeResult {
    auto& m = a[0].as_map();
    auto it = m.find(a[1].as_string());
    return it == m.end() ? Value() : it->second;
  });
  fn("set", {K::Map, K::String, K::Any}, [](Ctx&, Args a) -> NativeResult {
    a[0].map_mut().insert_or_assign(a[1].as_std_string(), a[2]);
    return Value();
  });
  fn("clear", {K::Map}, [](Ctx&, Args a) -> NativeResult {
    a[0].map_mut().clear();
    return Value();
  });
  auto mixin = [](Ctx&, Args a) -> NativeResult {
    Map src = a[1].as_map();
    Map& m = a[0].map_mut();
    for (auto& [k, v] : src) m.insert_or_assign(k, v);
    return Value();
  };
  fn("mixin", {K::Map, K::Map}, mixin);
  // filter / drain / retain with a |key, value| callback
  for (int mode : {0, 1, 2}) {
    static const char* names[] = {"filter", "drain", "retain"};
    fn(names[mode], {K::Map, K::FnPtr}, [mode](Ctx& ctx, Args a) -> NativeResult {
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
  fn("fill_with", {K::Map, K::Map}, [](Ctx&, Args a) -> NativeResult {
    Map src = a[1].as_map();
    Map& m = a[0].map_mut();
    for (auto& [k, v] : src) m.emplace(k, v);
    return Value();
  });
  fn("to_json", {K::Map}, [](Ctx&, Args a) -> NativeResult { return Value(to_json_text(a[0])); });
}

}  // namespace qv_rhai
