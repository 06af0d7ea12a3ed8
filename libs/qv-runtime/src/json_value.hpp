#pragma once
// The JSON reader and writer of the script API's parse_json / to_json: a small
// value tree, so the texts, number rules and key order stay under our control.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv_runtime::script_api {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// Members in ascending byte order of their names; a repeated name keeps the last value.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

struct JsonValue {
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, JsonArray, JsonObject>;
  Storage v;

  JsonValue() = default;
  JsonValue(std::monostate) {}
  JsonValue(bool b) : v(b) {}
  JsonValue(std::int64_t i) : v(i) {}
  JsonValue(double d) : v(d) {}
  JsonValue(std::string s) : v(std::move(s)) {}
  JsonValue(JsonArray a) : v(std::move(a)) {}
  JsonValue(JsonObject o) : v(std::move(o)) {}
  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// Exactly one value, white space around it allowed. Integers written without
// fraction or exponent that fit i64 stay integers; all other numbers are
// doubles. Errors read "{what} at line {l} column {c}".
// With a room, the parse builds no more than it allows (string bytes, keys
// included; array elements; object members) and otherwise fails with
// `exceeded` set to the one it would pass (0, 1, 2).
struct JsonRoom {
  std::uint64_t string_bytes, array_elements, map_entries;
  int exceeded = -1;
};
std::expected<JsonValue, std::string> parse_json_text(std::string_view text, JsonRoom* room = nullptr);

// Compact: no white space at all. Pretty: two blanks per level, "name": value,
// empty containers as "[]" / "{}", no final line break. Non-finite doubles are
// written as null.
std::string write_json_text(const JsonValue& value, bool pretty);

// Shortest round-trip form of a finite double with ".0" kept for whole
// values and an exponent outside 1e-5 .. 1e16 ("1.5", "100.0", "1e21").
std::string format_json_double(double d);

}  // namespace qv_runtime::script_api
