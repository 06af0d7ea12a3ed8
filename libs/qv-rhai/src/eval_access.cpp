// Indexing, properties and assignment to variables and their parts.
#include <limits>

#include "internal.hpp"

namespace qv_rhai {

namespace {

std::string arr_bounds_text(std::int64_t i, std::size_t n) {
  if (n == 0) return "Array index " + std::to_string(i) + " out of bounds: array is empty";
  return "Array index " + std::to_string(i) + " out of bounds: only " + std::to_string(n) +
         (n == 1 ? " element in array" : " elements in array");
}
std::string str_bounds_text(std::int64_t i, std::size_t n) {
  if (n == 0) return "String index " + std::to_string(i) + " out of bounds: string is empty";
  return "String index " + std::to_string(i) + " out of bounds: only " + std::to_string(n) +
         (n == 1 ? " character in string" : " characters in string");
}

}  // namespace

// Character or element span [lo, hi) of a range index, clamped to n.
std::pair<std::size_t, std::size_t> Interp::span_of(const Value& r, std::size_t n) {
  auto rv = r.as_range();
  std::int64_t lo = std::max<std::int64_t>(rv.start, 0);
  std::int64_t hi = rv.end;
  if (rv.inclusive && hi < std::numeric_limits<std::int64_t>::max()) ++hi;
  hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(n));
  lo = std::min<std::int64_t>(lo, static_cast<std::int64_t>(n));
  if (hi < lo) hi = lo;
  return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

// The same for a string, where a negative bound counts from the end
// (s[1..-1] drops the first and the last character). An inclusive range
// whose end is not past its start is empty, as the language has it
// ("hello"[1..=-4] is ""); an open one (s[2..=]) runs to the end.
std::pair<std::size_t, std::size_t> Interp::str_span_of(const Value& r, std::size_t n) {
  auto rv = r.as_range();
  std::int64_t sn = static_cast<std::int64_t>(n);
  std::int64_t lo = rv.start < 0 ? std::max<std::int64_t>(rv.start + sn, 0) : rv.start;
  std::int64_t hi = rv.end < 0 ? rv.end + sn : rv.end;
  if (rv.inclusive && hi != std::numeric_limits<std::int64_t>::max() && hi <= lo) hi = lo - 1;
  return span_of(Value::range(lo, hi, rv.inclusive), n);
}

// Bit span [lo, lo + len) of a range index on an integer.
std::pair<std::int64_t, std::int64_t> Interp::bit_span(const Value& r, Pos pos) {
  auto rv = r.as_range();
  std::int64_t lo = rv.start;
  if (lo < 0 || lo >= 64)
    fail(ErrorKind::IndexOutOfBounds,
         "Bit-field index " + std::to_string(lo) + " out of bounds: only 64 bits in number", pos);
  std::int64_t hi = rv.end;
  if (rv.inclusive && hi < std::numeric_limits<std::int64_t>::max()) ++hi;
  hi = std::min<std::int64_t>(hi, 64);
  return {lo, hi > lo ? hi - lo : 0};
}

std::int64_t Interp::bit_of(const Value& k, Pos pos) {
  std::int64_t b = norm_index(k.as_int(), 64);
  if (b < 0 || b >= 64)
    fail(ErrorKind::IndexOutOfBounds,
         "Bit-field index " + std::to_string(k.as_int()) + " out of bounds: only 64 bits in number", pos);
  return b;
}

Value Interp::index_get(const Value& t, const Value& k, Pos pos) {
  if (k.is_range()) {
    switch (t.kind()) {
      case Kind::String: {
        auto [lo, hi] = str_span_of(k, t.char_count());
        std::string_view s = t.as_string();
        std::size_t b = utf8_offset(s, lo), e = utf8_offset(s, hi);
        return Value(s.substr(b, e - b));
      }
      case Kind::Array: {
        auto [lo, hi] = span_of(k, t.as_array().size());
        return Value(Array(t.as_array().begin() + static_cast<std::ptrdiff_t>(lo),
                           t.as_array().begin() + static_cast<std::ptrdiff_t>(hi)));
      }
      case Kind::Blob: {
        auto [lo, hi] = span_of(k, t.as_blob().size());
        return Value::blob(Blob(t.as_blob().begin() + static_cast<std::ptrdiff_t>(lo),
                                t.as_blob().begin() + static_cast<std::ptrdiff_t>(hi)));
      }
      case Kind::Int: {
        auto [lo, len] = bit_span(k, pos);
        return Value(static_cast<std::int64_t>((static_cast<std::uint64_t>(t.as_int()) >> lo) & low_mask(len)));
      }
      default: break;
    }
  }
  switch (t.kind()) {
    case Kind::Blob: {
      if (!k.is_int()) mismatch("i64", k, pos);
      auto& b = t.as_blob();
      std::int64_t i = norm_index(k.as_int(), b.size());
      if (i < 0 || i >= static_cast<std::int64_t>(b.size()))
        fail(ErrorKind::IndexOutOfBounds, arr_bounds_text(k.as_int(), b.size()), pos);
      return Value(static_cast<std::int64_t>(b[static_cast<std::size_t>(i)]));
    }
    case Kind::Array: {
      if (!k.is_int()) mismatch("i64", k, pos);
      auto& a = t.as_array();
      std::int64_t i = norm_index(k.as_int(), a.size());
      if (i < 0 || i >= static_cast<std::int64_t>(a.size()))
        fail(ErrorKind::IndexOutOfBounds, arr_bounds_text(k.as_int(), a.size()), pos);
      return a[static_cast<std::size_t>(i)];
    }
    case Kind::Map: {
      if (!k.is_string() && !k.is_char()) mismatch("string", k, pos);
      auto& m = t.as_map();
      auto it = k.is_string() ? m.find(k.as_string()) : m.find(k.to_display());
      return it == m.end() ? Value() : it->second;
    }
    case Kind::String: {
      if (!k.is_int()) mismatch("i64", k, pos);
      std::string_view s = t.as_string();
      std::size_t n = t.char_count();
      std::int64_t i = norm_index(k.as_int(), n);
      if (i < 0 || i >= static_cast<std::int64_t>(n))
        fail(ErrorKind::IndexOutOfBounds, str_bounds_text(k.as_int(), n), pos);
      std::size_t off = n == s.size() ? static_cast<std::size_t>(i) : utf8_offset(s, static_cast<std::size_t>(i));
      return Value(utf8_next(s, off));
    }
    case Kind::Int: {
      if (!k.is_int()) mismatch("i64", k, pos);
      return Value(((t.as_int() >> bit_of(k, pos)) & 1) != 0);
    }
    default: {
      Value args[2] = {t, k};
      not_found("index$get$", args, 2, pos);
    }
  }
}

Value Interp::prop_get(const Value& t, const std::string& name, Pos pos) {
  if (t.is_map()) {
    auto& m = t.as_map();
    auto it = m.find(name);
    return it == m.end() ? Value() : it->second;
  }
  if (t.is_fn_ptr()) {
    if (name == "name") return Value(t.as_fn_ptr().name);
    if (name == "is_anonymous") return Value(t.as_fn_ptr().closure != nullptr);
  }
  // A property of another kind is a getter: the function of that name.
  Value arg = t;
  return call_native(name, &arg, 1, pos, true);
}

// Root storage of an assignable chain (a variable or `this`).
Value* Interp::root_ptr(const Node* root) {
  if (root->k == NK::Local) {
    Value* p = &slots_[static_cast<const LocalNode*>(root)->slot];
    return p->is_shared() ? &p->shared_inner() : p;
  }
  if (root->k == NK::This) {
    if (!this_ptr_) fail(ErrorKind::VariableNotFound, "'this' not bound", root->pos);
    return this_ptr_;
  }
  if (root->k == NK::Unresolved) {
    auto& name = static_cast<const NameNode*>(root)->name;
    if (Value* p = dyn_lookup(name)) return p;
    fail(ErrorKind::VariableNotFound, "Variable not found: " + name, root->pos);
  }
  return nullptr;
}

Value* Interp::dyn_lookup(const std::string& name) {
  if (!eval_vars_.empty()) [[unlikely]]
    if (Value* p = eval_var(slots_, name)) return p;
  for (const DynScope* d = dyn_; d; d = d->parent) {
    for (auto it = d->names->rbegin(); it != d->names->rend(); ++it) {
      if (it->first == name) {
        Value* p = &d->slots[it->second];
        return p->is_shared() ? &p->shared_inner() : p;
      }
    }
    if (!eval_vars_.empty()) [[unlikely]]
      if (Value* p = eval_var(d->slots, name)) return p;
  }
  return nullptr;
}

bool Interp::is_lvalue_chain(const Node* n) {
  while (n->k == NK::Index || n->k == NK::Prop) {
    n = n->k == NK::Index ? static_cast<const IndexNode*>(n)->target : static_cast<const PropNode*>(n)->target;
  }
  return n->k == NK::Local || n->k == NK::This || n->k == NK::Unresolved;
}

// Evaluates the keys of a chain (left to right) without touching storage.
const Node* Interp::collect(const Node* n, std::vector<Step>& steps) {
  if (n->k == NK::Index) {
    auto* in = static_cast<const IndexNode*>(n);
    const Node* root = collect(in->target, steps);
    steps.push_back({n, eval(in->index)});
    return root;
  }
  if (n->k == NK::Prop) {
    auto* pn = static_cast<const PropNode*>(n);
    const Node* root = collect(pn->target, steps);
    steps.push_back({n, Value()});
    return root;
  }
  return n;
}

// Walks the chain; returns null when `quiet` and a step is missing.
Value* Interp::navigate(Value* p, const std::vector<Step>& steps, std::size_t count, bool create, bool quiet) {
  for (std::size_t s = 0; s < count && p; ++s) {
    const Step& st = steps[s];
    if (st.node->k == NK::Prop) {
      auto* pn = static_cast<const PropNode*>(st.node);
      if (!p->is_map()) {
        if (quiet) return nullptr;
        Value args[1] = {*p};
        not_found(pn->name, args, 1, pn->pos);
      }
      Map& m = p->map_mut();
      if (!create) {
        auto it = m.find(pn->name);
        if (it == m.end()) return nullptr;
        p = &it->second;
      } else {
        p = map_slot(m, pn->name, pn->pos);
      }
    } else {
      const Value& k = st.key;
      Pos pos = st.node->pos;
      if (p->is_array()) {
        if (!k.is_int()) {
          if (quiet) return nullptr;
          mismatch("i64", k, pos);
        }
        Array& a = p->array_mut();
        std::int64_t i = norm_index(k.as_int(), a.size());
        if (i < 0 || i >= static_cast<std::int64_t>(a.size())) {
          if (quiet) return nullptr;
          fail(ErrorKind::IndexOutOfBounds, arr_bounds_text(k.as_int(), a.size()), pos);
        }
        p = &a[static_cast<std::size_t>(i)];
      } else if (p->is_map()) {
        if (!k.is_string()) {
          if (quiet) return nullptr;
          mismatch("string", k, pos);
        }
        Map& m = p->map_mut();
        if (!create) {
          auto it = m.find(k.as_string());
          if (it == m.end()) return nullptr;
          p = &it->second;
        } else {
          p = map_slot(m, k.as_string(), pos);
        }
      } else {
        if (quiet) return nullptr;
        Value args[2] = {*p, k};
        not_found("index$set$", args, 2, pos);
      }
    }
  }
  return p;
}

// The entry of `key`, made (unit) when missing: one search either way.
Value* Interp::map_slot(Map& m, std::string_view key, Pos pos) {
  auto it = m.lower_bound(key);
  if (it != m.end() && it->first == key) return &it->second;
  if (E.sized()) [[unlikely]]
    check_size(E, Kind::Map, m.size() + 1, pos);
  it = m.emplace_hint(it, std::string(key), Value());
  if (E.sized()) [[unlikely]] {
    grew(0, key.size(), pos);
    grew(2, 1, pos);
  }
  return &it->second;
}

void Interp::apply(Value* p, Op op, Value rhs, Pos pos) {
  if (op == Op::None) {
    *p = std::move(rhs);
    return;
  }
  std::uint64_t before = E.sized() ? units(*p) : 0;
  if (op == Op::Add) {
    if (p->is_blob() && (rhs.is_blob() || rhs.is_int() || rhs.is_char())) {
      if (rhs.is_blob() && rhs.obj() == p->obj()) rhs = Value::blob(Blob(rhs.as_blob()));
      append_to_blob(p->blob_mut(), rhs);
      sized_growth(*p, before, pos);
      return;
    }
    if (p->is_string() && (rhs.is_string() || rhs.is_char() || (!rhs.is_array() && !rhs.is_map()))) {
      append_string(p, rhs, pos);
      return;
    }
    if (p->is_array()) {
      Array& a = p->array_mut();
      if (rhs.is_array()) {
        const Array& b = rhs.as_array();
        if (&a == &b) {
          Array copy = b;
          a.insert(a.end(), copy.begin(), copy.end());
        } else {
          a.insert(a.end(), b.begin(), b.end());
        }
      } else {
        a.push_back(std::move(rhs));
      }
      sized_growth(*p, before, pos);
      return;
    }
    if (p->is_map() && rhs.is_map()) {
      Map src = rhs.as_map();
      Map& m = p->map_mut();
      for (auto& [k, v] : src) m.insert_or_assign(k, v);
      sized_growth(*p, before, pos);
      return;
    }
  }
  *p = binop(op, *p, rhs, pos);
  sized(*p, pos);
}

// s += x. A string only this variable holds grows in its own buffer, also
// when x is the same string (s += s), so repeated appends cost amortised
// copying only.
void Interp::append_string(Value* p, const Value& rhs, Pos pos) {
  std::string tmp;
  std::string_view add = rhs.is_string() ? rhs.as_string() : std::string_view(tmp = rhs.to_display());
  if (E.sized()) [[unlikely]] {
    check_size(E, Kind::String, std::uint64_t(p->as_string().size()) + add.size(), pos);
    grew(0, add.size(), pos, p);
  }
  auto* so = static_cast<detail::StrObj*>(p->obj());
  bool self = rhs.is_string() && rhs.obj() == p->obj();
  if (so->refs == 1 + (self ? 1u : 0u)) {
    std::int64_t nc = so->nchars;
    std::int64_t addc = self ? nc : -1;
    std::string& s = so->s;
    if (self) {
      s.append(s);
    } else {
      s.append(add);
    }
    so->nchars = (nc >= 0 && addc >= 0) ? nc + addc : -1;
    return;
  }
  p->string_mut() += add;
}

void Interp::assign(const AssignNode* a) {
  Value rhs = get(a->rhs);
  const Node* l = a->lhs;
  if (l->k == NK::Local) {
    Value* p = &slots_[static_cast<const LocalNode*>(l)->slot];
    if (p->is_shared()) p = &p->shared_inner();
    if (a->op == Op::None) {
      *p = std::move(rhs);
    } else if (p->is_int() && rhs.is_int()) {
      std::int64_t r;
      if (a->op == Op::Add && !__builtin_add_overflow(p->as_int(), rhs.as_int(), &r)) [[likely]] {
        *p = Value(r);
        return;
      }
      *p = int_op(a->op, p->as_int(), rhs.as_int(), a->pos);
    } else {
      apply(p, a->op, std::move(rhs), a->pos);
    }
    return;
  }
  if (l->k == NK::Index) {
    auto* in = static_cast<const IndexNode*>(l);
    // Fast path: arr[i] = v on a variable.
    if (in->target->k == NK::Local) {
      Value key = get(in->index);
      Value* p = &slots_[static_cast<const LocalNode*>(in->target)->slot];
      if (p->is_shared()) p = &p->shared_inner();
      if (p->is_array() && key.is_int()) {
        Array& arr = array_mut_fast(*p);
        std::int64_t i = norm_index(key.as_int(), arr.size());
        if (i < 0 || i >= static_cast<std::int64_t>(arr.size()))
          fail(ErrorKind::IndexOutOfBounds, arr_bounds_text(key.as_int(), arr.size()), in->pos);
        if (a->op == Op::None) {
          arr[static_cast<std::size_t>(i)] = std::move(rhs);
        } else {
          apply(&arr[static_cast<std::size_t>(i)], a->op, std::move(rhs), a->pos);
        }
        return;
      }
      if (p->is_string() || p->is_int() || p->is_blob()) {
        assign_part(p, key, a->op, std::move(rhs), in->pos, a->pos);
        return;
      }
      if (p->is_map() && key.is_string()) {
        apply(map_slot(p->map_mut(), key.as_string(), in->pos), a->op, std::move(rhs), a->pos);
        return;
      }
      std::vector<Step> steps{{l, std::move(key)}};
      apply(navigate(p, steps, 1, true, false), a->op, std::move(rhs), a->pos);
      return;
    }
  }
  if (l->k == NK::This) {
    apply(root_ptr(l), a->op, std::move(rhs), a->pos);
    return;
  }
  std::vector<Step> steps;
  const Node* root = collect(l, steps);
  Value* base = root_ptr(root);
  if (!base) fail(ErrorKind::Runtime, "Assignment to an unsupported target", a->pos);
  if (steps.empty()) {
    apply(base, a->op, std::move(rhs), a->pos);
    return;
  }
  Value* parent = navigate(base, steps, steps.size() - 1, true, false);
  if (steps.back().node->k == NK::Index && (parent->is_string() || parent->is_int() || parent->is_blob())) {
    assign_part(parent, steps.back().key, a->op, std::move(rhs), steps.back().node->pos, a->pos);
    return;
  }
  Value* p = navigate(parent, std::vector<Step>{steps.back()}, 1, true, false);
  apply(p, a->op, std::move(rhs), a->pos);
}

// Assignment to a part of a value held in place: a character or a slice
// of a string, a bit or a bit field of an integer, a byte of a BLOB.
void Interp::assign_part(Value* p, const Value& key, Op op, Value rhs, Pos ipos, Pos apos) {
  if (op != Op::None) rhs = binop(op, index_get(*p, key, ipos), rhs, apos);
  if (p->is_int()) {
    std::uint64_t x = static_cast<std::uint64_t>(p->as_int());
    if (key.is_range()) {
      auto [lo, len] = bit_span(key, ipos);
      if (!rhs.is_int()) mismatch("i64", rhs, apos);
      std::uint64_t m = low_mask(len) << lo;
      x = (x & ~m) | ((static_cast<std::uint64_t>(rhs.as_int()) << lo) & m);
    } else {
      if (!key.is_int()) mismatch("i64", key, ipos);
      std::uint64_t m = std::uint64_t(1) << bit_of(key, ipos);
      if (!rhs.is_bool()) mismatch("bool", rhs, apos);
      x = rhs.as_bool() ? x | m : x & ~m;
    }
    *p = Value(static_cast<std::int64_t>(x));
    return;
  }
  if (p->is_blob()) {
    if (!key.is_int()) mismatch("i64", key, ipos);
    if (!rhs.is_int()) mismatch("i64", rhs, apos);
    std::size_t n = p->as_blob().size();
    std::int64_t i = norm_index(key.as_int(), n);
    if (i < 0 || i >= static_cast<std::int64_t>(n))
      fail(ErrorKind::IndexOutOfBounds, arr_bounds_text(key.as_int(), n), ipos);
    p->blob_mut()[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rhs.as_int());
    return;
  }
  if (key.is_range()) {
    auto [lo, hi] = str_span_of(key, p->char_count());
    if (!rhs.is_string() && !rhs.is_char()) mismatch("string", rhs, apos);
    std::string text = rhs.to_display();
    std::string& s = p->string_mut();
    std::size_t b = utf8_offset(s, lo), e = utf8_offset(s, hi);
    std::uint64_t before = s.size();
    s.replace(b, e - b, text);
    sized_growth(*p, before, apos);
    return;
  }
  assign_char(p, key, Op::None, std::move(rhs), ipos, apos);
}

// s[i] = 'c' replaces one character of a string variable.
void Interp::assign_char(Value* p, const Value& key, Op op, Value rhs, Pos ipos, Pos apos) {
  if (!key.is_int()) mismatch("i64", key, ipos);
  std::size_t n = p->char_count();
  std::int64_t i = norm_index(key.as_int(), n);
  if (i < 0 || i >= static_cast<std::int64_t>(n))
    fail(ErrorKind::IndexOutOfBounds, str_bounds_text(key.as_int(), n), ipos);
  if (op != Op::None) rhs = binop(op, index_get(*p, key, ipos), rhs, apos);
  if (!rhs.is_char()) mismatch("char", rhs, apos);
  std::string& s = p->string_mut();
  std::size_t off = utf8_offset(s, static_cast<std::size_t>(i));
  std::size_t end = off;
  utf8_next(s, end);
  std::string c;
  utf8_append(c, rhs.as_char());
  s.replace(off, end - off, c);
}

Value* Interp::root_ptr_quiet(const Node* root) {
  if (root->k == NK::Local) {
    Value* p = &slots_[static_cast<const LocalNode*>(root)->slot];
    return p->is_shared() ? &p->shared_inner() : p;
  }
  if (root->k == NK::This) return this_ptr_;
  if (root->k == NK::Unresolved) return dyn_lookup(static_cast<const NameNode*>(root)->name);
  return nullptr;
}

}  // namespace qv_rhai
