#include "do_zave/anchors_file.hpp"

#include <functional>
#include <span>

#include <fmt/format.h>

#include "do_zave/beneath.hpp"
#include "do_zave/files.hpp"
#include "strategy_text.hpp"
#include "toml_support.hpp"

namespace do_zave {

using detail::TomlError;
using detail::TomlResult;

Rect rect_from_def(const RectDef& d) { return Rect{Point{d.x, d.y}, Size{d.w, d.h}}; }
RectDef rect_to_def(const Rect& r) { return RectDef{r.origin.x, r.origin.y, r.size.w, r.size.h}; }

std::string AnchorFileError::message() const {
  if (kind == Kind::Io) return io.message();
  return fmt::format("{}: {}", path.string(), parse_error);
}

CoreError anchor_file_error_to_core(const AnchorFileError& err) {
  if (err.kind == AnchorFileError::Kind::Io) return CoreError::io(err.io);
  return CoreError::other(fmt::format("anchor toml parse error in {}: {}", err.path.string(), err.parse_error));
}

std::vector<AnchorDef> anchors_to_defs(std::vector<Anchor> anchors) {
  std::vector<AnchorDef> defs;
  defs.reserve(anchors.size());
  for (Anchor& a : anchors) {
    AnchorDef d;
    d.name = std::move(a.name);
    d.threshold = a.threshold;
    d.strategies = std::move(a.strategies);
    d.prefilter = a.prefilter;
    if (a.search_region) d.search_region = rect_to_def(*a.search_region);
    d.samples = std::move(a.samples);
    defs.push_back(std::move(d));
  }
  return defs;
}

Anchor anchor_from_def(AnchorDef def) {
  Anchor a;
  a.name = std::move(def.name);
  if (!def.samples.empty()) {
    a.samples = std::move(def.samples);
  } else {
    const ClickOffset offset = def.click_offset.value_or(ClickOffset{0.5f, 0.5f});
    a.samples.reserve(def.images.size());
    for (auto& p : def.images) a.samples.push_back(Sample{std::move(p), offset});
  }
  if (def.search_region) a.search_region = rect_from_def(*def.search_region);
  a.threshold = def.threshold;
  a.strategies = std::move(def.strategies);
  a.prefilter = def.prefilter;
  return a;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

std::expected<std::string, SerializeError> path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!is_valid_utf8(s)) return std::unexpected(invalid_utf8_path_error());
  return detail::toml_quote(s);
}

void write_click_offset_lines(std::string& out, const ClickOffset& c) {
  out += "frac_x = " + detail::toml_f32(c.frac_x) + "\n";
  out += "frac_y = " + detail::toml_f32(c.frac_y) + "\n";
}

}  // namespace

std::expected<std::string, SerializeError> anchor_file_to_toml_string(const AnchorFile& file) {
  if (file.anchors.empty()) return std::string("anchors = []\n");
  std::string out;
  bool first = true;
  for (const AnchorDef& d : file.anchors) {
    if (!first) out += "\n";
    first = false;
    out += "[[anchors]]\n";
    if (!is_valid_utf8(d.name)) return std::unexpected(invalid_utf8_name_error());
    out += "name = " + detail::toml_quote(d.name) + "\n";
    out += "threshold = " + detail::toml_f32(d.threshold) + "\n";
    std::vector<std::string> names;
    names.reserve(d.strategies.size());
    for (auto s : d.strategies) names.push_back(detail::toml_quote(strategy_name(s)));
    out += "strategies = " + detail::toml_array(names) + "\n";
    if (d.prefilter) out += "prefilter = true\n";
    if (!d.images.empty()) {
      std::vector<std::string> paths;
      for (const auto& p : d.images) {
        auto t = path_text(p);
        if (!t) return std::unexpected(t.error());
        paths.push_back(std::move(*t));
      }
      out += "images = " + detail::toml_array(paths) + "\n";
    }
    if (d.click_offset) {
      out += "\n[anchors.click_offset]\n";
      write_click_offset_lines(out, *d.click_offset);
    }
    if (d.search_region) {
      const RectDef& r = *d.search_region;
      out += "\n[anchors.search_region]\n";
      out += fmt::format("x = {}\ny = {}\nw = {}\nh = {}\n", r.x, r.y, r.w, r.h);
    }
    for (const Sample& s : d.samples) {
      auto t = path_text(s.path);
      if (!t) return std::unexpected(t.error());
      out += "\n[[anchors.samples]]\n";
      out += "path = " + *t + "\n";
      out += "\n[anchors.samples.click_offset]\n";
      write_click_offset_lines(out, s.click_offset);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

using ReadFn = std::function<std::expected<void, TomlError>(const toml::node&)>;

struct Field {
  std::string_view name;
  bool required;
  ReadFn read;
};

// Reads a record given as a table (by key) or as an array (by position).
// A date-time stands where a table should be: it reads as a table with no
// keys, so the first required field is reported missing.
std::expected<void, TomlError> read_record(const toml::node& n, std::string_view type, std::span<const Field> fields) {
  auto report_missing = [&](const std::vector<bool>& seen) -> std::expected<void, TomlError> {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return std::unexpected(detail::toml_error(fmt::format("missing field `{}`", fields[i].name), n));
      }
    }
    return {};
  };
  if (const toml::table* t = n.as_table()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : detail::entries_in_file_order(*t)) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        auto r = fields[i].read(*value);
        if (!r) return r;
        seen[i] = true;
        break;
      }
    }
    return report_missing(seen);
  }
  if (const toml::array* arr = n.as_array()) {
    const std::size_t len = arr->size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < len) {
        auto r = fields[i].read(*arr->get(i));
        if (!r) return r;
      } else if (fields[i].required) {
        return std::unexpected(detail::toml_error(
            fmt::format("invalid length {}, expected struct {} with {} elements", i, type, fields.size()), n));
      }
    }
    return {};  // values beyond the last field are skipped
  }
  if (detail::is_datetime(n)) return report_missing(std::vector<bool>(fields.size(), false));
  return std::unexpected(detail::invalid_type(n, fmt::format("struct {}", type)));
}

template <typename T, typename F>
ReadFn into(T& target, F&& reader) {
  return [&target, reader](const toml::node& n) -> std::expected<void, TomlError> {
    auto v = reader(n);
    if (!v) return std::unexpected(std::move(v.error()));
    target = std::move(*v);
    return {};
  };
}

std::string_view value_kind_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    default: return "table";
  }
}

TomlResult<MatchStrategy> read_strategy(const toml::node& n) {
  if (const auto* s = n.as_string()) {
    if (auto v = strategy_from_name(s->get())) return *v;
    return std::unexpected(detail::toml_error(detail::unknown_strategy_message(s->get()), n));
  }
  const toml::table* t = n.as_table();
  if (t == nullptr) return std::unexpected(detail::toml_error("wanted string or table", n));
  if (t->empty()) return std::unexpected(detail::toml_error("wanted exactly 1 element, found 0 elements", n));
  if (t->size() > 1) return std::unexpected(detail::toml_error("wanted exactly 1 element, more than 1 element", n));
  // The iterator owns the proxy its dereference yields, so keep it alive.
  const auto it = t->begin();
  const auto& [key, value] = *it;
  auto v = strategy_from_name(key.str());
  if (!v) return std::unexpected(detail::toml_error(detail::unknown_strategy_message(key.str()), key.source()));
  if (const auto* inner = value.as_table()) {
    if (!inner->empty()) return std::unexpected(detail::toml_error("expected empty table", value));
  } else if (const auto* inner_arr = value.as_array()) {
    if (!inner_arr->empty()) return std::unexpected(detail::toml_error("expected empty array", value));
  } else {
    return std::unexpected(detail::toml_error(fmt::format("expected table, found {}", value_kind_name(value)), value));
  }
  return *v;
}

TomlResult<ClickOffset> read_click_offset(const toml::node& n) {
  ClickOffset c;
  const Field fields[] = {
      {"frac_x", true, into(c.frac_x, detail::read_toml_f32)},
      {"frac_y", true, into(c.frac_y, detail::read_toml_f32)},
  };
  auto r = read_record(n, "ClickOffset", fields);
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

TomlResult<RectDef> read_rect_def(const toml::node& n) {
  RectDef d;
  const Field fields[] = {
      {"x", true, into(d.x, detail::read_toml_i32)},
      {"y", true, into(d.y, detail::read_toml_i32)},
      {"w", true, into(d.w, detail::read_toml_u32)},
      {"h", true, into(d.h, detail::read_toml_u32)},
  };
  auto r = read_record(n, "RectDef", fields);
  if (!r) return std::unexpected(std::move(r.error()));
  return d;
}

TomlResult<Sample> read_sample(const toml::node& n) {
  Sample s;
  const Field fields[] = {
      {"path", true, into(s.path, detail::read_toml_path)},
      {"click_offset", false, into(s.click_offset, read_click_offset)},
  };
  auto r = read_record(n, "Sample", fields);
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

TomlResult<AnchorDef> read_anchor_def(const toml::node& n) {
  AnchorDef d;
  auto strategies = [](const toml::node& v) { return detail::read_toml_seq<MatchStrategy>(v, read_strategy); };
  auto images = [](const toml::node& v) {
    return detail::read_toml_seq<std::filesystem::path>(v, detail::read_toml_path);
  };
  auto samples = [](const toml::node& v) { return detail::read_toml_seq<Sample>(v, read_sample); };
  const Field fields[] = {
      {"name", true, into(d.name, detail::read_toml_string)},
      {"threshold", false, into(d.threshold, detail::read_toml_f32)},
      {"strategies", false, into(d.strategies, strategies)},
      {"prefilter", false, into(d.prefilter, detail::read_toml_bool)},
      {"images", false, into(d.images, images)},
      {"click_offset", false, into(d.click_offset, read_click_offset)},
      {"search_region", false, into(d.search_region, read_rect_def)},
      {"samples", false, into(d.samples, samples)},
  };
  auto r = read_record(n, "AnchorDef", fields);
  if (!r) return std::unexpected(std::move(r.error()));
  return d;
}

}  // namespace

std::expected<AnchorFile, std::string> parse_anchor_toml(std::string_view text) {
  auto doc = detail::parse_toml_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  AnchorFile file;
  if (const toml::node* anchors = doc->get("anchors")) {
    auto defs = detail::read_toml_seq<AnchorDef>(*anchors, read_anchor_def);
    if (!defs) return std::unexpected(detail::render_toml_error(text, defs.error()));
    file.anchors = std::move(*defs);
  }
  return file;
}

namespace {
std::expected<AnchorFile, AnchorFileError> parse_anchor_text(const std::filesystem::path& path,
                                                             std::expected<std::string, IoError> text) {
  if (!text) {
    AnchorFileError err;
    err.kind = AnchorFileError::Kind::Io;
    err.io = std::move(text.error());
    return std::unexpected(std::move(err));
  }
  auto file = parse_anchor_toml(*text);
  if (!file) {
    AnchorFileError err;
    err.kind = AnchorFileError::Kind::Parse;
    err.path = path;
    err.parse_error = std::move(file.error());
    return std::unexpected(std::move(err));
  }
  return std::move(*file);
}

}  // namespace

std::expected<AnchorFile, AnchorFileError> parse_anchor_file(const std::filesystem::path& path) {
  return parse_anchor_text(path, read_text_file(path));
}

std::expected<AnchorFile, AnchorFileError> parse_anchor_file(const Beneath& tree, const std::filesystem::path& rel) {
  return parse_anchor_text(tree.root() / rel, tree.read_text(rel, kMaxAnchorsFileBytes));
}

}  // namespace do_zave
