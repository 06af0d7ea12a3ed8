#include "toml_support.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "float_text.hpp"
#include "qv_log/log.hpp"

namespace do_zave::detail {
namespace {

// The line (1-based) of the text, without its line end.
std::string_view line_of(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  std::string_view content = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  return content;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::expected<toml::table, std::string> parse_toml_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    toml::source_region where = e.source();
    where.end = where.begin;
    return std::unexpected(render_toml_error(text, TomlError{std::string(e.description()), where}));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string render_toml_error(std::string_view text, const TomlError& err) {
  if (!err.where || err.where->begin.line == 0) return err.message;
  const auto& b = err.where->begin;
  const auto& e = err.where->end;
  std::string_view content = line_of(text, b.line);
  const std::size_t column = b.column > 0 ? b.column - 1 : 0;  // 0-based
  const std::size_t width = char_count(content);
  std::size_t len = (e.line == b.line && e.column > b.column) ? std::size_t(e.column - b.column)
                                                              : width - std::min(width, column);
  len = std::min(len, width - std::min(width, column));
  len = std::max<std::size_t>(len, 1);
  std::string num = std::to_string(b.line);
  std::string pad(num.size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", b.line, column + 1);
  out += pad + "|\n";
  out += num + " | " + std::string(content) + "\n";
  out += pad + "|" + std::string(column + 1, ' ') + std::string(len, '^') + "\n";
  out += err.message;
  return out;
}

TomlError toml_error(std::string message, const toml::node& at) { return TomlError{std::move(message), at.source()}; }
TomlError toml_error(std::string message, const toml::source_region& at) { return TomlError{std::move(message), at}; }

bool is_datetime(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

std::string toml_unexpected(const toml::node& n) {
  if (auto s = n.as_string()) return "string " + qv_log::debug_quote(s->get());
  if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", f64_with_point(f->get()));
  if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (n.is_array()) return "sequence";
  return "map";  // tables, and date-times, which the reader presents as maps
}

TomlError invalid_type(const toml::node& n, std::string_view expected) {
  return toml_error(fmt::format("invalid type: {}, expected {}", toml_unexpected(n), expected), n);
}

TomlResult<std::string> read_toml_string(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  return std::unexpected(invalid_type(n, "a string"));
}

TomlResult<std::filesystem::path> read_toml_path(const toml::node& n) {
  if (auto s = n.as_string()) return std::filesystem::path(s->get());
  return std::unexpected(invalid_type(n, "path string"));
}

TomlResult<float> read_toml_f32(const toml::node& n) {
  if (auto f = n.as_floating_point()) return narrow_to_f32(f->get());
  if (auto i = n.as_integer()) return static_cast<float>(i->get());
  return std::unexpected(invalid_type(n, "f32"));
}

TomlResult<std::int32_t> read_toml_i32(const toml::node& n) {
  if (auto i = n.as_integer()) {
    std::int64_t v = i->get();
    if (v < INT32_MIN || v > INT32_MAX) {
      return std::unexpected(toml_error(fmt::format("invalid value: integer `{}`, expected i32", v), n));
    }
    return static_cast<std::int32_t>(v);
  }
  return std::unexpected(invalid_type(n, "i32"));
}

TomlResult<std::uint32_t> read_toml_u32(const toml::node& n) {
  if (auto i = n.as_integer()) {
    std::int64_t v = i->get();
    if (v < 0 || v > std::int64_t{UINT32_MAX}) {
      return std::unexpected(toml_error(fmt::format("invalid value: integer `{}`, expected u32", v), n));
    }
    return static_cast<std::uint32_t>(v);
  }
  return std::unexpected(invalid_type(n, "u32"));
}

TomlResult<bool> read_toml_bool(const toml::node& n) {
  if (auto b = n.as_boolean()) return b->get();
  return std::unexpected(invalid_type(n, "a boolean"));
}

std::vector<std::pair<std::string_view, const toml::node*>> entries_in_file_order(const toml::table& t) {
  struct Entry {
    toml::source_position pos;
    std::string_view key;
    const toml::node* value;
  };
  std::vector<Entry> entries;
  entries.reserve(t.size());
  for (const auto& [k, v] : t) entries.push_back(Entry{k.source().begin, k.str(), &v});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.pos.line != b.pos.line) return a.pos.line < b.pos.line;
    return a.pos.column < b.pos.column;
  });
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.emplace_back(e.key, e.value);
  return out;
}

std::string toml_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Basic strings allow no other control character, DEL included.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string toml_f32(float v) { return toml_f64_text(static_cast<double>(v)); }

std::string toml_array(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + items[0] + "]";
  std::string out = "[\n";
  for (const auto& it : items) out += "    " + it + ",\n";
  out += "]";
  return out;
}

}  // namespace do_zave::detail
