// Script values of the Rhai interpreter.
//
// A Value is 16 bytes: a one-byte kind and an 8-byte payload. Strings,
// arrays, maps, function pointers and ranges live on the heap behind an
// intrusive, non-atomic reference count: copying a Value is cheap, strings
// are shared and immutable, arrays and maps are copied on the first write
// after a copy (so they behave as values). Values belong to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv_rhai {

enum class Kind : std::uint8_t {
  Unit,
  Bool,
  Int,
  Float,
  Char,
  Timestamp,
  // Heap kinds from here on.
  String,
  Array,
  Map,
  FnPtr,
  Range,
  Blob,    // a byte buffer
  Shared,  // internal: a variable captured by a closure
  Any,     // only as a parameter kind: matches every value
};

// The engine's name of a kind as scripts see it ("i64", "string", "()", ...).
std::string_view kind_name(Kind k);

class Value;
using Array = std::vector<Value>;
// Byte order of map keys (as std::string compares them), eight bytes at a
// time inline: map-heavy scripts spend most of their time comparing keys.
struct KeyLess {
  using is_transparent = void;
  static bool less(std::string_view a, std::string_view b) noexcept {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x, y;
      __builtin_memcpy(&x, a.data() + i, 8);
      __builtin_memcpy(&y, b.data() + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
    for (; i < n; ++i)
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
  }
  bool operator()(std::string_view a, std::string_view b) const noexcept { return less(a, b); }
  bool operator()(const std::string& a, const std::string& b) const noexcept { return less(a, b); }
  bool operator()(const std::string& a, std::string_view b) const noexcept { return less(a, b); }
  bool operator()(std::string_view a, const std::string& b) const noexcept { return less(a, b); }
};
using Map = std::map<std::string, Value, KeyLess>;
using Blob = std::vector<std::uint8_t>;

namespace detail {
struct Obj {
  std::uint32_t refs = 1;
  virtual ~Obj() = default;
};
struct StrObj;
struct ArrObj;
struct MapObj;
struct FnObj;
struct RangeObj;
struct SharedObj;
struct BlobObj;
}  // namespace detail

// A function pointer: a script or native function name, arguments already
// bound by `curry`, and (for closures) the shared cells it captured.
struct FnPtrData {
  std::string name;
  std::vector<Value> curried;
  const void* closure = nullptr;  // the anonymous function definition
  std::vector<Value> captured;
};

class Value {
 public:
  Value() noexcept : i_(0), k_(Kind::Unit) {}
  Value(bool b) noexcept : i_(0), k_(Kind::Bool) { b_ = b; }
  Value(std::int64_t i) noexcept : i_(i), k_(Kind::Int) {}
  Value(int i) noexcept : i_(i), k_(Kind::Int) {}
  Value(double f) noexcept : f_(f), k_(Kind::Float) {}
  Value(char32_t c) noexcept : i_(0), k_(Kind::Char) { c_ = c; }
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string&& s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a);
  Value(Map m);

  static Value unit() { return Value(); }
  static Value timestamp(std::int64_t nanos) {
    Value v;
    v.k_ = Kind::Timestamp;
    v.i_ = nanos;
    return v;
  }
  static Value fn_ptr(FnPtrData d);
  static Value range(std::int64_t start, std::int64_t end, bool inclusive, std::int64_t step = 1);
  static Value blob(Blob bytes);

  Value(const Value& o) noexcept : i_(o.i_), k_(o.k_), tag_(o.tag_) {
    if (k_ >= Kind::String) ++o_->refs;
  }
  Value(Value&& o) noexcept : i_(o.i_), k_(o.k_), tag_(o.tag_) { o.k_ = Kind::Unit; }
  Value& operator=(const Value& o) noexcept {
    if (o.k_ >= Kind::String) ++o.o_->refs;
    release();
    i_ = o.i_;
    k_ = o.k_;
    tag_ = o.tag_;
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      i_ = o.i_;
      k_ = o.k_;
      tag_ = o.tag_;
      o.k_ = Kind::Unit;
    }
    return *this;
  }
  ~Value() { release(); }

  Kind kind() const noexcept { return k_; }
  std::string_view type_name() const;
  // A small number a script may attach to any value (`x.set_tag(3)`, `x.tag`).
  std::int32_t tag() const noexcept { return tag_; }
  void set_tag(std::int32_t t) noexcept { tag_ = t; }

  bool is_unit() const noexcept { return k_ == Kind::Unit; }
  bool is_bool() const noexcept { return k_ == Kind::Bool; }
  bool is_int() const noexcept { return k_ == Kind::Int; }
  bool is_float() const noexcept { return k_ == Kind::Float; }
  bool is_char() const noexcept { return k_ == Kind::Char; }
  bool is_string() const noexcept { return k_ == Kind::String; }
  bool is_array() const noexcept { return k_ == Kind::Array; }
  bool is_map() const noexcept { return k_ == Kind::Map; }
  bool is_fn_ptr() const noexcept { return k_ == Kind::FnPtr; }
  bool is_range() const noexcept { return k_ == Kind::Range; }
  bool is_blob() const noexcept { return k_ == Kind::Blob; }

  // Accessors; the caller checks the kind first.
  bool as_bool() const noexcept { return b_; }
  std::int64_t as_int() const noexcept { return i_; }
  double as_float() const noexcept { return f_; }
  char32_t as_char() const noexcept { return c_; }
  std::int64_t as_timestamp() const noexcept { return i_; }
  std::string_view as_string() const noexcept;
  const std::string& as_std_string() const noexcept;
  const Array& as_array() const noexcept;
  const Map& as_map() const noexcept;
  const FnPtrData& as_fn_ptr() const noexcept;
  const Blob& as_blob() const noexcept;
  struct RangeView {
    std::int64_t start, end, step;
    bool inclusive;
  };
  RangeView as_range() const noexcept;

  // Mutable access: detaches a shared array or map first (copy on write).
  Array& array_mut();
  Map& map_mut();
  // A writable string buffer: detaches the string first.
  std::string& string_mut();
  Blob& blob_mut();

  // Number of characters (Unicode scalars) of a string value.
  std::size_t char_count() const noexcept;

  // Display text (what `print` and `to_string` produce) and debug text
  // (what `debug`, `to_debug` and array elements use).
  std::string to_display() const;
  std::string to_debug() const;

  // Structural equality as the `==` operator defines it (42 == 42.0).
  // Printing and comparing walk nested values without recursion, so a
  // value nested a million levels deep neither overflows the stack here
  // nor when it is freed.
  bool equals(const Value& o) const;

  // internal
  detail::Obj* obj() const noexcept { return o_; }
  static Value from_obj(detail::Obj* o, Kind k) noexcept {
    Value v;
    v.o_ = o;
    v.k_ = k;
    return v;
  }
  bool is_shared() const noexcept { return k_ == Kind::Shared; }
  Value& shared_inner() const noexcept;
  static Value make_shared(Value inner);

 private:
  void release() noexcept {
    if (k_ >= Kind::String && --o_->refs == 0) destroy();
  }
  void destroy() noexcept;

  union {
    std::int64_t i_;
    double f_;
    bool b_;
    char32_t c_;
    detail::Obj* o_;
  };
  Kind k_;
  std::int32_t tag_ = 0;
};

static_assert(sizeof(Value) == 16, "Value must stay two words");

}  // namespace qv_rhai
