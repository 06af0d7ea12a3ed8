// Size limits on strings, arrays, maps and BLOBs.
#include <unordered_set>

#include "internal.hpp"

namespace qv_rhai {

void Interp::grew(int u, std::uint64_t n, Pos pos, const Value* at_hand, const Value* also) {
  Interp* top = this;
  while (top->importer_) top = top->importer_;
  if (!top->budget_set_) top->reset_budget();
  top->growth_[u] += n;
  bool due = false;
  for (int i = 0; i < 4; ++i) {
    top->growth_[i] += detail::copied_units[i];
    detail::copied_units[i] = 0;
    if (top->growth_[i] >= top->budget_[i]) due = true;
  }
  if (due) {
    audit(pos, at_hand, also);
    top->reset_budget();
  }
}

// The next measurement after an eighth of a limit: the data can pass a
// limit by that much at most, and measuring costs a bounded multiple of
// what was built.
void Interp::reset_budget() {
  budget_set_ = true;
  for (int i = 0; i < 4; ++i) {
    growth_[i] = 0;
    std::uint64_t lim = size_limit(E, i);
    budget_[i] = lim == 0 ? ~std::uint64_t(0) : lim / 8 + 1;
  }
}

// Adds up everything the script holds; shared values count each time they
// are held (as the language counts them), a closure cell once.
void Interp::audit(Pos pos, const Value* at_hand, const Value* also) {
  std::uint64_t tot[4] = {0, 0, 0, 0};
  std::uint64_t lim[4];
  for (int i = 0; i < 4; ++i) lim[i] = size_limit(E, i);
  measure(tot, lim, pos, at_hand, also);
}

SizeRoom Interp::size_room(std::uint64_t could_elements, std::uint64_t could_bytes) {
  SizeRoom room;
  if (!E.sized()) return room;
  std::uint64_t elems_lim = size_limit(E, 1), bytes_lim = size_limit(E, 0);
  if ((!elems_lim || could_elements <= elems_lim / 8) && (!bytes_lim || could_bytes <= bytes_lim / 8)) return room;
  std::uint64_t tot[4] = {0, 0, 0, 0};
  measure(tot, nullptr, cur_pos_, nullptr, nullptr);
  std::uint64_t* out[4] = {&room.string_bytes, &room.array_elements, &room.map_entries, &room.blob_bytes};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t lim = size_limit(E, i);
    if (lim) *out[i] = lim > tot[i] ? lim - tot[i] : 0;
  }
  return room;
}

// A native's value that does not fit the room: over the bound together with
// what the script holds already, or on its own when the script holds nothing
// of its kind.
void Interp::size_error(SizeUnit unit) {
  const int u = static_cast<int>(unit);
  std::uint64_t tot[4] = {0, 0, 0, 0};
  measure(tot, nullptr, cur_pos_, nullptr, nullptr);
  throw_size_error(E, u, cur_pos_, tot[u] > 0);
}

void Interp::measure(std::uint64_t tot[4], const std::uint64_t* lim, Pos pos, const Value* at_hand, const Value* also) {
  std::unordered_set<const detail::Obj*> cells;
  std::vector<const Value*> todo;
  auto add = [&](int u, std::uint64_t n) {
    tot[u] += n;
    if (lim && lim[u] && tot[u] > lim[u]) throw_size_error(E, u, pos, n <= lim[u]);
  };
  auto walk = [&](const Value& root) {
    if (root.kind() < Kind::String) return;
    todo.push_back(&root);
    while (!todo.empty()) {
      const Value* v = todo.back();
      todo.pop_back();
      switch (v->kind()) {
        case Kind::String: add(0, v->as_string().size()); break;
        case Kind::Blob: add(3, v->as_blob().size()); break;
        case Kind::Array:
          add(1, v->as_array().size());
          for (auto& x : v->as_array())
            if (x.kind() >= Kind::String) todo.push_back(&x);
          break;
        case Kind::Map:
          add(2, v->as_map().size());
          for (auto& [k, x] : v->as_map()) {
            add(0, k.size());
            if (x.kind() >= Kind::String) todo.push_back(&x);
          }
          break;
        case Kind::FnPtr: {
          auto& d = v->as_fn_ptr();
          add(1, d.curried.size() + d.captured.size());
          for (auto& x : d.curried) todo.push_back(&x);
          for (auto& x : d.captured) todo.push_back(&x);
          break;
        }
        case Kind::Shared:
          if (cells.insert(v->obj()).second) todo.push_back(&v->shared_inner());
          break;
        default: break;
      }
    }
  };
  for (Interp* in = this; in; in = in->importer_) {
    in->frames_.each([&](const Value& v) { walk(v); });
    for (auto& [k, v] : in->globals_) walk(v);
    for (auto& ev : in->eval_vars_) walk(ev->v);
    for (auto& sh : in->shadowed_) walk(sh.old);
    walk(in->flow_value_);
    for (auto& h : in->held_) {
      if (h.arr)
        for (auto& x : *h.arr) walk(x);
      if (h.map)
        for (auto& [k, x] : *h.map) {
          add(0, k.size());
          walk(x);
        }
      for (std::size_t i = 0; i < h.n; ++i) walk(h.vals[i]);
    }
  }
  for (auto& [name, mod] : E.module_cache)
    if (mod)
      for (auto& [k, v] : mod->vars) walk(v);
  if (at_hand) walk(*at_hand);
  if (also) walk(*also);
}

std::size_t size_limit(const Engine::Impl& e, int unit) {
  switch (unit) {
    case 0: return e.max_string;
    case 2: return e.max_map;
    case 3: return e.max_blob ? e.max_blob : e.max_array;
    default: return e.max_array;
  }
}

namespace {
std::string bytes_text(std::size_t n) {
  if (n >= (std::size_t(1) << 20) && n % (std::size_t(1) << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}
}  // namespace

// The language's text and, in brackets, the limit that was reached; for
// values over it only together, the script's memory bound by name.
void throw_size_error(const Engine::Impl& e, int unit, Pos pos, bool whole) {
  std::size_t lim = size_limit(e, unit);
  std::string text;
  switch (unit) {
    case 0:
      text = whole ? "strings together hold more than " + bytes_text(lim)
                   : "Length of string too large (at most " + bytes_text(lim) + ")";
      break;
    case 2:
      text = whole ? "object maps together hold more than " + std::to_string(lim) + " entries"
                   : "Size of object map too large (at most " + std::to_string(lim) + " entries)";
      break;
    case 3:
      text = whole ? "BLOBs together hold more than " + bytes_text(lim)
                   : "Size of BLOB too large (at most " + bytes_text(lim) + ")";
      break;
    default:
      text = whole ? "arrays together hold more than " + std::to_string(lim) + " elements"
                   : "Size of array too large (at most " + std::to_string(lim) + " elements)";
      break;
  }
  if (whole) text = "Data of the script too large: its " + text + " (the script's memory bound)";
  Value v(text);
  throw ScriptError{ErrorKind::DataTooLarge, std::move(v), std::move(text), pos, {}, "ErrorDataTooLarge"};
}

void check_size(const Engine::Impl& e, Kind k, std::uint64_t n, Pos pos) {
  int unit = size_unit(k);
  if (unit < 0) return;
  std::size_t lim = size_limit(e, unit);
  if (lim == 0 || n <= lim) return;
  throw_size_error(e, unit, pos);
}

void check_size(const Engine::Impl& e, const Value& v, Pos pos) {
  switch (v.kind()) {
    case Kind::String: return check_size(e, Kind::String, v.as_string().size(), pos);
    case Kind::Array: return check_size(e, Kind::Array, v.as_array().size(), pos);
    case Kind::Blob: return check_size(e, Kind::Blob, v.as_blob().size(), pos);
    case Kind::Map: return check_size(e, Kind::Map, v.as_map().size(), pos);
    default: return;
  }
}

}  // namespace qv_rhai
