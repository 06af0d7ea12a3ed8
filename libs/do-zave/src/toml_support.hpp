#pragma once
// Shared pieces of the TOML readers and writers: typed value readers with the
// reader's error texts, error rendering with the offending line, and the
// writer's string, float and array forms.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tomlpp.hpp"

namespace do_zave::detail {

// A shape error of a document, tied to the node where it arose when known.
struct TomlError {
  std::string message;
  std::optional<toml::source_region> where;
};

template <typename T>
using TomlResult = std::expected<T, TomlError>;

// Parses text into a document or gives the rendered syntax error.
std::expected<toml::table, std::string> parse_toml_document(std::string_view text);

// "TOML parse error at line L, column C", the offending line with a marker
// under the span, then the message. Without a place: the message alone.
std::string render_toml_error(std::string_view text, const TomlError& err);

TomlError toml_error(std::string message, const toml::node& at);
TomlError toml_error(std::string message, const toml::source_region& at);

// What a value is called in an "invalid type" message: string "x",
// integer `5`, floating point `1.5`, boolean `true`, sequence, map.
std::string toml_unexpected(const toml::node& n);
TomlError invalid_type(const toml::node& n, std::string_view expected);

bool is_datetime(const toml::node& n);

TomlResult<std::string> read_toml_string(const toml::node& n);          // "a string"
TomlResult<std::filesystem::path> read_toml_path(const toml::node& n);  // "path string"
TomlResult<float> read_toml_f32(const toml::node& n);                   // "f32"
TomlResult<std::int32_t> read_toml_i32(const toml::node& n);            // "i32"
TomlResult<std::uint32_t> read_toml_u32(const toml::node& n);           // "u32"
TomlResult<bool> read_toml_bool(const toml::node& n);                   // "a boolean"

// The key/value pairs of a table in document order (the library keeps its
// tables sorted; errors are reported for the first bad key in the file).
std::vector<std::pair<std::string_view, const toml::node*>> entries_in_file_order(const toml::table& t);

// Reads a list: a TOML array whose elements are read by `read`.
template <typename T, typename F>
TomlResult<std::vector<T>> read_toml_seq(const toml::node& n, F&& read) {
  const toml::array* arr = n.as_array();
  if (arr == nullptr) return std::unexpected(invalid_type(n, "a sequence"));
  std::vector<T> out;
  out.reserve(arr->size());
  for (const toml::node& el : *arr) {
    auto v = read(el);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Writer forms.
std::string toml_quote(std::string_view s);
// f32 widened to f64, shortest digits, ".0" on whole numbers.
std::string toml_f32(float v);
// An array of already formatted values: inline for 0 or 1 elements, else
// one element a line, four blanks in, each followed by a comma.
std::string toml_array(const std::vector<std::string>& items);

}  // namespace do_zave::detail
