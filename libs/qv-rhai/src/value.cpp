#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "internal.hpp"

namespace qv_rhai {

using namespace detail;

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Unit: return "()";
    case Kind::Bool: return "bool";
    case Kind::Int: return "i64";
    case Kind::Float: return "f64";
    case Kind::Char: return "char";
    case Kind::Timestamp: return "timestamp";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Map: return "map";
    case Kind::FnPtr: return "Fn";
    case Kind::Range: return "range";
    case Kind::Blob: return "blob";
    case Kind::Shared: return "shared";
    case Kind::Any: return "?";
  }
  return "?";
}

std::string_view Value::type_name() const {
  if (k_ == Kind::Range) return as_range().inclusive ? "range=" : "range";
  if (k_ == Kind::Shared) return shared_inner().type_name();
  return kind_name(k_);
}

Value::Value(std::string_view s) : k_(Kind::String) { o_ = new StrObj(std::string(s)); }
Value::Value(std::string&& s) : k_(Kind::String) { o_ = new StrObj(std::move(s)); }
Value::Value(Array a) : k_(Kind::Array) {
  auto* o = new ArrObj;
  o->a = std::move(a);
  o_ = o;
}
Value::Value(Map m) : k_(Kind::Map) {
  auto* o = new MapObj;
  o->m = std::move(m);
  o_ = o;
}
Value Value::fn_ptr(FnPtrData d) {
  auto* o = new FnObj;
  o->d = std::move(d);
  return from_obj(o, Kind::FnPtr);
}
Value Value::range(std::int64_t start, std::int64_t end, bool inclusive, std::int64_t step) {
  auto* o = new RangeObj;
  o->start = start;
  o->end = end;
  o->inclusive = inclusive;
  o->step = step;
  return from_obj(o, Kind::Range);
}
Value Value::blob(Blob bytes) {
  auto* o = new BlobObj;
  o->b = std::move(bytes);
  return from_obj(o, Kind::Blob);
}
Value Value::make_shared(Value inner) {
  auto* o = new SharedObj;
  o->v = std::move(inner);
  return from_obj(o, Kind::Shared);
}

namespace {
// Objects whose last reference went away while another object was being
// freed: they are freed by the outermost destroy() in a loop, so freeing a
// deeply nested value never recurses.
thread_local std::vector<Obj*>* t_pending = nullptr;
}  // namespace

void Value::destroy() noexcept {
  if (k_ == Kind::String || k_ == Kind::Range || k_ == Kind::Blob) {
    delete o_;  // holds no values
    return;
  }
  if (t_pending) {
    t_pending->push_back(o_);
    return;
  }
  std::vector<Obj*> pending;
  t_pending = &pending;
  delete o_;
  while (!pending.empty()) {
    Obj* o = pending.back();
    pending.pop_back();
    delete o;
  }
  t_pending = nullptr;
}

std::string_view Value::as_string() const noexcept { return static_cast<StrObj*>(o_)->s; }
const std::string& Value::as_std_string() const noexcept { return static_cast<StrObj*>(o_)->s; }
const Array& Value::as_array() const noexcept { return static_cast<ArrObj*>(o_)->a; }
const Map& Value::as_map() const noexcept { return static_cast<MapObj*>(o_)->m; }
const FnPtrData& Value::as_fn_ptr() const noexcept { return static_cast<FnObj*>(o_)->d; }
Value::RangeView Value::as_range() const noexcept {
  auto* r = static_cast<RangeObj*>(o_);
  return {r->start, r->end, r->step, r->inclusive};
}
const Blob& Value::as_blob() const noexcept { return static_cast<BlobObj*>(o_)->b; }
Value& Value::shared_inner() const noexcept { return static_cast<SharedObj*>(o_)->v; }

namespace detail {
thread_local std::uint64_t copied_units[4] = {0, 0, 0, 0};
}  // namespace detail

namespace {
template <typename O>
std::uint64_t units_of(const O& o) {
  if constexpr (std::is_same_v<O, ArrObj>) {
    return o.a.size();
  } else if constexpr (std::is_same_v<O, MapObj>) {
    return o.m.size();
  } else {
    return o.b.size();
  }
}
template <typename O>
constexpr int unit_index() {
  if constexpr (std::is_same_v<O, ArrObj>) {
    return 1;
  } else if constexpr (std::is_same_v<O, MapObj>) {
    return 2;
  } else {
    return 3;
  }
}
// The object in `slot` ready for writing: when others share it, this value
// gets a copy of its own first (copy on write).
template <typename O, typename Payload>
O* unshared(Obj*& slot, Payload O::*payload) {
  auto* o = static_cast<O*>(slot);
  if (o->refs > 1) {
    auto* n = new O;
    n->*payload = o->*payload;
    detail::copied_units[unit_index<O>()] += units_of(*n);
    --o->refs;
    slot = n;
    o = n;
  }
  return o;
}
}  // namespace

Array& Value::array_mut() { return unshared(o_, &ArrObj::a)->a; }
Map& Value::map_mut() { return unshared(o_, &MapObj::m)->m; }
Blob& Value::blob_mut() { return unshared(o_, &BlobObj::b)->b; }
std::string& Value::string_mut() {
  auto* o = static_cast<StrObj*>(o_);
  if (o->refs > 1) {
    auto* n = new StrObj(o->s);
    detail::copied_units[0] += o->s.size();
    --o->refs;
    o_ = n;
    o = n;
  }
  o->nchars = -1;
  return o->s;
}

std::size_t Value::char_count() const noexcept {
  auto* o = static_cast<StrObj*>(o_);
  if (o->nchars < 0) o->nchars = static_cast<std::int64_t>(utf8_count(o->s));
  return static_cast<std::size_t>(o->nchars);
}

// ---- UTF-8 ----
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t utf8_next(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = (b >= 0xF0) ? 4 : (b >= 0xE0) ? 3 : (b >= 0xC0) ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

std::size_t utf8_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t utf8_offset(std::string_view s, std::size_t ci) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    if (n == ci) return i;
    utf8_next(s, i);
    ++n;
  }
  return n == ci ? s.size() : std::string_view::npos;
}

namespace {
std::string exp_form(double f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = false;
  std::size_t k = 0;
  if (k < exp.size() && (exp[k] == '+' || exp[k] == '-')) {
    neg = exp[k] == '-';
    ++k;
  }
  while (k + 1 < exp.size() && exp[k] == '0') ++k;
  return mant + "e" + (neg ? "-" : "") + exp.substr(k);
}
std::string fixed_form(double f) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}
}  // namespace

// Display form: "1.0" for whole numbers, the shortest digits, the exponent
// form outside 1e-13 ..= 1e13, and zero without a sign.
std::string format_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  double a = std::fabs(f);
  if (a == 0.0) return "0.0";
  if (a > 1e13 || a < 1e-13) return exp_form(f);
  return fixed_form(f);
}

// Debug form: the exponent form below 1e-4 and from 1e16 on.
std::string format_float_debug(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  double a = std::fabs(f);
  if (a == 0.0) return std::signbit(f) ? "-0.0" : "0.0";
  if (a >= 1e16 || a < 1e-4) return exp_form(f);
  return fixed_form(f);
}

static void debug_char_into(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (c < 0x20 || c == 0x7F) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  utf8_append(out, c);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) debug_char_into(out, utf8_next(s, i), '"');
  out.push_back('"');
  return out;
}

std::string Value::to_display() const {
  switch (k_) {
    case Kind::Unit: return "";
    case Kind::String: return as_std_string();
    case Kind::Float: return format_float(f_);
    case Kind::Char: {
      std::string s;
      utf8_append(s, c_);
      return s;
    }
    case Kind::Shared: return shared_inner().to_display();
    default: return to_debug();
  }
}

namespace {
void scalar_debug(std::string& s, const Value& v) {
  switch (v.kind()) {
    case Kind::Unit: s += "()"; return;
    case Kind::Bool: s += v.as_bool() ? "true" : "false"; return;
    case Kind::Int: s += std::to_string(v.as_int()); return;
    case Kind::Float: s += format_float_debug(v.as_float()); return;
    case Kind::Char:
      s.push_back('\'');
      debug_char_into(s, v.as_char(), '\'');
      s.push_back('\'');
      return;
    case Kind::Timestamp: s += "<timestamp>"; return;
    case Kind::String: s += debug_quote(v.as_string()); return;
    case Kind::FnPtr: s += "Fn(" + v.as_fn_ptr().name + ")"; return;
    case Kind::Range: {
      auto r = v.as_range();
      s += std::to_string(r.start) + (r.inclusive ? "..=" : "..") + std::to_string(r.end);
      return;
    }
    case Kind::Blob: {
      static const char* hex = "0123456789abcdef";
      s.push_back('[');
      const Blob& b = v.as_blob();
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0 && i % 8 == 0) s.push_back(' ');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 15]);
      }
      s.push_back(']');
      return;
    }
    default: s += "?"; return;
  }
}
}  // namespace

namespace {
// How a nested value is written: its scalars, map keys and punctuation.
struct NestedForm {
  void (*scalar)(std::string&, const Value&);
  void (*key)(std::string&, std::string_view);
  std::string_view map_open, separator, key_separator;
};

// Writes `root` with its arrays and maps walked on a stack of our own, so
// that a deeply nested value cannot overflow the C++ stack.
std::string write_nested(const Value& root, const NestedForm& form) {
  struct Frame {
    const Value* v;
    std::size_t i;
    Map::const_iterator it;
  };
  std::string s;
  std::vector<Frame> stack;
  const Value* cur = &root;
  for (;;) {
    if (cur) {
      const Value* v = cur->is_shared() ? &cur->shared_inner() : cur;
      cur = nullptr;
      if (v->is_array()) {
        s.push_back('[');
        stack.push_back({v, 0, {}});
      } else if (v->is_map()) {
        s += form.map_open;
        stack.push_back({v, 0, v->as_map().begin()});
      } else {
        form.scalar(s, *v);
      }
    }
    if (stack.empty()) return s;
    Frame& f = stack.back();
    if (f.v->is_array()) {
      const Array& a = f.v->as_array();
      if (f.i == a.size()) {
        s.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.i++) s += form.separator;
      cur = &a[f.i - 1];
    } else {
      if (f.it == f.v->as_map().end()) {
        s.push_back('}');
        stack.pop_back();
        continue;
      }
      if (f.i++) s += form.separator;
      form.key(s, f.it->first);
      s += form.key_separator;
      cur = &f.it->second;
      ++f.it;
    }
  }
}
}  // namespace

std::string Value::to_debug() const {
  static constexpr NestedForm kDebug{scalar_debug, [](std::string& s, std::string_view k) { s += debug_quote(k); },
                                     "#{", ", ", ": "};
  return write_nested(*this, kDebug);
}

namespace {
bool scalar_equals(const Value& x, const Value& o) {
  Kind k = x.kind(), ok = o.kind();
  if (k != ok) {
    if (k == Kind::Int && ok == Kind::Float) return static_cast<double>(x.as_int()) == o.as_float();
    if (k == Kind::Float && ok == Kind::Int) return x.as_float() == static_cast<double>(o.as_int());
    if (k == Kind::String && ok == Kind::Char) {
      std::string c;
      utf8_append(c, o.as_char());
      return x.as_string() == c;
    }
    if (k == Kind::Char && ok == Kind::String) return scalar_equals(o, x);
    return false;
  }
  switch (k) {
    case Kind::Unit: return true;
    case Kind::Bool: return x.as_bool() == o.as_bool();
    case Kind::Int:
    case Kind::Timestamp: return x.as_int() == o.as_int();
    case Kind::Float: return x.as_float() == o.as_float();
    case Kind::Char: return x.as_char() == o.as_char();
    case Kind::String: return x.obj() == o.obj() || x.as_string() == o.as_string();
    case Kind::Blob: return x.as_blob() == o.as_blob();
    case Kind::FnPtr: return x.as_fn_ptr().name == o.as_fn_ptr().name;
    case Kind::Range: {
      auto a = x.as_range(), b = o.as_range();
      return a.start == b.start && a.end == b.end && a.inclusive == b.inclusive && a.step == b.step;
    }
    default: return false;
  }
}
}  // namespace

bool Value::equals(const Value& o) const {
  struct Frame {
    const Value* a;
    const Value* b;
    std::size_t i;
    Map::const_iterator ia, ib;
  };
  std::vector<Frame> stack;
  const Value* x = this;
  const Value* y = &o;
  for (;;) {
    if (x) {
      if (x->is_shared()) x = &x->shared_inner();
      if (y->is_shared()) y = &y->shared_inner();
      if (x->is_array() && y->is_array()) {
        if (x->as_array().size() != y->as_array().size()) return false;
        stack.push_back({x, y, 0, {}, {}});
      } else if (x->is_map() && y->is_map()) {
        if (x->as_map().size() != y->as_map().size()) return false;
        stack.push_back({x, y, 0, x->as_map().begin(), y->as_map().begin()});
      } else if (!scalar_equals(*x, *y)) {
        return false;
      }
      x = y = nullptr;
    }
    if (stack.empty()) return true;
    Frame& f = stack.back();
    if (f.a->is_array()) {
      if (f.i == f.a->as_array().size()) {
        stack.pop_back();
        continue;
      }
      x = &f.a->as_array()[f.i];
      y = &f.b->as_array()[f.i];
      ++f.i;
    } else {
      if (f.ia == f.a->as_map().end()) {
        stack.pop_back();
        continue;
      }
      if (f.ia->first != f.ib->first) return false;
      x = &f.ia->second;
      y = &f.ib->second;
      ++f.ia;
      ++f.ib;
    }
  }
}

namespace {
void json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}
void json_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Unit: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(v.as_int()); return;
    case Kind::Float:
      if (!std::isfinite(v.as_float())) {
        out += "null";
      } else {
        out += format_float_debug(v.as_float());
      }
      return;
    case Kind::String: json_string(out, v.as_string()); return;
    case Kind::Blob: {
      out.push_back('[');
      bool first = true;
      for (auto b : v.as_blob()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(b);
      }
      out.push_back(']');
      return;
    }
    default: json_string(out, v.to_display()); return;
  }
}
}  // namespace

std::string to_json_text(const Value& root) {
  static constexpr NestedForm kJson{json_scalar, json_string, "{", ",", ":"};
  return write_nested(root, kJson);
}

}  // namespace qv_rhai
