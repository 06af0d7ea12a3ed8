#include <charconv>
#include <cmath>
#include <cstring>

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
Value Value::make_shared(Value inner) {
  auto* o = new SharedObj;
  o->v = std::move(inner);
  return from_obj(o, Kind::Shared);
}

void Value::destroy() noexcept { delete o_; }

std::string_view Value::as_string() const noexcept { return static_cast<StrObj*>(o_)->s; }
const std::string& Value::as_std_string() const noexcept { return static_cast<StrObj*>(o_)->s; }
const Array& Value::as_array() const noexcept { return static_cast<ArrObj*>(o_)->a; }
const Map& Value::as_map() const noexcept { return static_cast<MapObj*>(o_)->m; }
const FnPtrData& Value::as_fn_ptr() const noexcept { return static_cast<FnObj*>(o_)->d; }
Value::RangeView Value::as_range() const noexcept {
  auto* r = static_cast<RangeObj*>(o_);
  return {r->start, r->end, r->step, r->inclusive};
}
Value& Value::shared_inner() const noexcept { return static_cast<SharedObj*>(o_)->v; }

Array& Value::array_mut() {
  auto* o = static_cast<ArrObj*>(o_);
  if (o->refs > 1) {
    auto* n = new ArrObj;
    n->a = o->a;
    --o->refs;
    o_ = n;
    o = n;
  }
  return o->a;
}
Map& Value::map_mut() {
  auto* o = static_cast<MapObj*>(o_);
  if (o->refs > 1) {
    auto* n = new MapObj;
    n->m = o->m;
    --o->refs;
    o_ = n;
    o = n;
  }
  return o->m;
}
std::string& Value::string_mut() {
  auto* o = static_cast<StrObj*>(o_);
  if (o->refs > 1) {
    auto* n = new StrObj(o->s);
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

// Floats print like Rhai: "1.0" for whole numbers, the shortest digits, and
// the exponent form outside 1e-13 ..= 1e13.
std::string format_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  double a = std::fabs(f);
  char buf[64];
  if (a == 0.0) return std::signbit(f) ? "-0.0" : "0.0";
  if (a > 1e13 || a < 1e-13) {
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
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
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
    case Kind::Char: {
      std::string s;
      utf8_append(s, c_);
      return s;
    }
    case Kind::Shared: return shared_inner().to_display();
    default: return to_debug();
  }
}

std::string Value::to_debug() const {
  switch (k_) {
    case Kind::Unit: return "()";
    case Kind::Bool: return b_ ? "true" : "false";
    case Kind::Int: return std::to_string(i_);
    case Kind::Float: return format_float(f_);
    case Kind::Char: {
      std::string s = "'";
      debug_char_into(s, c_, '\'');
      s.push_back('\'');
      return s;
    }
    case Kind::Timestamp: return "<timestamp>";
    case Kind::String: return debug_quote(as_string());
    case Kind::Array: {
      std::string s = "[";
      bool first = true;
      for (auto& v : as_array()) {
        if (!first) s += ", ";
        first = false;
        s += v.to_debug();
      }
      s += "]";
      return s;
    }
    case Kind::Map: {
      std::string s = "#{";
      bool first = true;
      for (auto& [k, v] : as_map()) {
        if (!first) s += ", ";
        first = false;
        s += debug_quote(k);
        s += ": ";
        s += v.to_debug();
      }
      s += "}";
      return s;
    }
    case Kind::FnPtr: return "Fn(" + as_fn_ptr().name + ")";
    case Kind::Range: {
      auto r = as_range();
      return std::to_string(r.start) + (r.inclusive ? "..=" : "..") + std::to_string(r.end);
    }
    case Kind::Shared: return shared_inner().to_debug();
    case Kind::Any: return "?";
  }
  return "?";
}

bool Value::equals(const Value& o) const {
  if (k_ == Kind::Shared) return shared_inner().equals(o);
  if (o.k_ == Kind::Shared) return equals(o.shared_inner());
  if (k_ != o.k_) {
    if (k_ == Kind::Int && o.k_ == Kind::Float) return static_cast<double>(i_) == o.f_;
    if (k_ == Kind::Float && o.k_ == Kind::Int) return f_ == static_cast<double>(o.i_);
    if (k_ == Kind::String && o.k_ == Kind::Char) {
      std::string c;
      utf8_append(c, o.c_);
      return as_string() == c;
    }
    if (k_ == Kind::Char && o.k_ == Kind::String) return o.equals(*this);
    return false;
  }
  switch (k_) {
    case Kind::Unit: return true;
    case Kind::Bool: return b_ == o.b_;
    case Kind::Int:
    case Kind::Timestamp: return i_ == o.i_;
    case Kind::Float: return f_ == o.f_;
    case Kind::Char: return c_ == o.c_;
    case Kind::String: return o_ == o.o_ || as_string() == o.as_string();
    case Kind::Array: {
      auto& a = as_array();
      auto& b = o.as_array();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!a[i].equals(b[i])) return false;
      return true;
    }
    case Kind::Map: {
      auto& a = as_map();
      auto& b = o.as_map();
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first || !ia->second.equals(ib->second)) return false;
      return true;
    }
    case Kind::FnPtr: return as_fn_ptr().name == o.as_fn_ptr().name;
    case Kind::Range: {
      auto a = as_range(), b = o.as_range();
      return a.start == b.start && a.end == b.end && a.inclusive == b.inclusive && a.step == b.step;
    }
    default: return false;
  }
}

}  // namespace qv_rhai
