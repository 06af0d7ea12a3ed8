#include "do_zave/json.hpp"

#include <cmath>
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "do_zave/files.hpp"
#include "float_text.hpp"
#include "qv_log/log.hpp"
#include "strategy_text.hpp"

namespace do_zave {

// ---------------------------------------------------------------------------
// Writing

void json_append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void json_append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += detail::json_f32_text(v);
}

void json_append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
void json_append_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void json_append_i64(std::string& out, std::int64_t v) { out += std::to_string(v); }

JsonWriteResult json_append_path(std::string& out, const std::filesystem::path& p) {
  if (!is_valid_utf8(p.native())) return std::unexpected(invalid_utf8_path_error());
  json_append_string(out, p.native());
  return {};
}

JsonWriteResult json_append_name(std::string& out, std::string_view name) {
  if (!is_valid_utf8(name)) return std::unexpected(invalid_utf8_name_error());
  json_append_string(out, name);
  return {};
}

namespace {

// Writes `"key":` with the separating comma for all but the first key.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json_append_string(out_, k);
    out_.push_back(':');
    return out_;
  }
  void end() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename T>
JsonWriteResult write_array(std::string& out, std::span<const T> items) {
  out.push_back('[');
  bool first = true;
  for (const T& item : items) {
    if (!first) out.push_back(',');
    first = false;
    auto r = write_json(out, item);
    if (!r) return r;
  }
  out.push_back(']');
  return {};
}

}  // namespace

JsonWriteResult write_json(std::string& out, const Point& v) {
  ObjectWriter o(out);
  json_append_i64(o.key("x"), v.x);
  json_append_i64(o.key("y"), v.y);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const Size& v) {
  ObjectWriter o(out);
  json_append_u64(o.key("w"), v.w);
  json_append_u64(o.key("h"), v.h);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const Rect& v) {
  ObjectWriter o(out);
  write_json(o.key("origin"), v.origin);
  write_json(o.key("size"), v.size);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const ClickOffset& v) {
  ObjectWriter o(out);
  json_append_f32(o.key("frac_x"), v.frac_x);
  json_append_f32(o.key("frac_y"), v.frac_y);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const Sample& v) {
  ObjectWriter o(out);
  if (auto r = json_append_path(o.key("path"), v.path); !r) return r;
  write_json(o.key("click_offset"), v.click_offset);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, MatchStrategy v) {
  json_append_string(out, strategy_name(v));
  return {};
}

JsonWriteResult write_json(std::string& out, std::span<const MatchStrategy> v) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    json_append_string(out, strategy_name(v[i]));
  }
  out.push_back(']');
  return {};
}

JsonWriteResult write_json(std::string& out, const Anchor& v) {
  ObjectWriter o(out);
  if (auto r = json_append_name(o.key("name"), v.name); !r) return r;
  if (auto r = write_array<Sample>(o.key("samples"), v.samples); !r) return r;
  if (v.search_region) {
    write_json(o.key("search_region"), *v.search_region);
  } else {
    o.key("search_region") += "null";
  }
  json_append_f32(o.key("threshold"), v.threshold);
  write_json(o.key("strategies"), std::span<const MatchStrategy>(v.strategies));
  json_append_bool(o.key("prefilter"), v.prefilter);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, std::span<const Anchor> v) { return write_array<Anchor>(out, v); }

JsonWriteResult write_json(std::string& out, const ProjectMeta& v) {
  ObjectWriter o(out);
  if (auto r = json_append_name(o.key("name"), v.name); !r) return r;
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const Project& v) {
  ObjectWriter o(out);
  if (auto r = json_append_path(o.key("root"), v.root); !r) return r;
  if (auto r = write_json(o.key("meta"), v.meta); !r) return r;
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const AppConfig& v) {
  ObjectWriter o(out);
  json_append_u64(o.key("screen_width"), v.screen_width);
  json_append_u64(o.key("screen_height"), v.screen_height);
  json_append_u64(o.key("recorder_crop_radius"), v.recorder_crop_radius);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const RecentEntry& v) {
  ObjectWriter o(out);
  if (auto r = json_append_path(o.key("path"), v.path); !r) return r;
  if (auto r = json_append_name(o.key("name"), v.name); !r) return r;
  json_append_bool(o.key("exists"), v.exists);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const BootstrapResult& v) {
  ObjectWriter o(out);
  if (auto r = write_json(o.key("project"), v.project); !r) return r;
  write_json(o.key("config"), v.config);
  if (auto r = write_array<RecentEntry>(o.key("recents"), v.recents); !r) return r;
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const RuntimeStatus& v) {
  ObjectWriter o(out);
  json_append_bool(o.key("ready"), v.ready);
  json_append_u64(o.key("anchor_count"), v.anchor_count);
  if (v.input_unavailable) json_append_string(o.key("input_unavailable"), *v.input_unavailable);
  if (v.keyboard_layout) json_append_string(o.key("keyboard_layout"), *v.keyboard_layout);
  if (v.input_geometry) json_append_string(o.key("input_geometry"), *v.input_geometry);
  if (v.input_unreachable) json_append_string(o.key("input_unreachable"), *v.input_unreachable);
  if (v.input_waiting) json_append_string(o.key("input_waiting"), *v.input_waiting);
  if (v.project_lost) json_append_string(o.key("project_lost"), *v.project_lost);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const SampleDeleteResult& v) {
  ObjectWriter o(out);
  json_append_bool(o.key("anchor_deleted"), v.anchor_deleted);
  json_append_u64(o.key("remaining_samples"), v.remaining_samples);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const CaptureCapability& v) {
  ObjectWriter o(out);
  json_append_bool(o.key("screenshot"), v.screenshot);
  json_append_bool(o.key("screencast"), v.screencast);
  json_append_bool(o.key("probed"), v.probed);
  if (v.unavailable) json_append_string(o.key("unavailable"), *v.unavailable);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const StrategyScore& v) {
  ObjectWriter o(out);
  json_append_string(o.key("strategy"), v.strategy);
  json_append_f32(o.key("score"), v.score);
  json_append_bool(o.key("found"), v.found);
  json_append_bool(o.key("available"), v.available);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const SampleScore& v) {
  ObjectWriter o(out);
  if (auto r = json_append_name(o.key("name"), v.name); !r) return r;
  json_append_f32(o.key("score"), v.score);
  json_append_bool(o.key("found"), v.found);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const AnchorTestResult& v) {
  ObjectWriter o(out);
  json_append_bool(o.key("found"), v.found);
  json_append_bool(o.key("matched"), v.matched);
  json_append_f32(o.key("score"), v.score);
  json_append_f32(o.key("threshold"), v.threshold);
  json_append_i64(o.key("x"), v.x);
  json_append_i64(o.key("y"), v.y);
  json_append_u64(o.key("w"), v.w);
  json_append_u64(o.key("h"), v.h);
  json_append_string(o.key("strategy"), v.strategy);
  if (auto r = write_array<StrategyScore>(o.key("per_strategy"), v.per_strategy); !r) return r;
  if (auto r = write_array<SampleScore>(o.key("per_sample"), v.per_sample); !r) return r;
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const MoveTestResult& v) {
  ObjectWriter o(out);
  json_append_bool(o.key("found"), v.found);
  json_append_i64(o.key("click_x"), v.click_x);
  json_append_i64(o.key("click_y"), v.click_y);
  json_append_f32(o.key("score"), v.score);
  json_append_f32(o.key("threshold"), v.threshold);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const LocateStats& v) {
  ObjectWriter o(out);
  json_append_u64(o.key("cache_hits"), v.cache_hits);
  json_append_u64(o.key("region_hits"), v.region_hits);
  json_append_u64(o.key("fullscreen_hits"), v.fullscreen_hits);
  json_append_u64(o.key("misses"), v.misses);
  json_append_u64(o.key("cache_us"), v.cache_us);
  json_append_u64(o.key("region_us"), v.region_us);
  json_append_u64(o.key("fullscreen_us"), v.fullscreen_us);
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, const LocateEvent& v) {
  ObjectWriter o(out);
  json_append_u64(o.key("ts_ms"), v.ts_ms);
  if (auto r = json_append_name(o.key("anchor"), v.anchor); !r) return r;
  json_append_string(o.key("path"), v.path);
  json_append_bool(o.key("found"), v.found);
  json_append_f32(o.key("score"), v.score);
  json_append_string(o.key("strategy"), v.strategy);
  json_append_u64(o.key("duration_us"), v.duration_us);
  if (v.matched_sample) {
    if (auto r = json_append_name(o.key("matched_sample"), *v.matched_sample); !r) return r;
  } else {
    o.key("matched_sample") += "null";
  }
  o.end();
  return {};
}

JsonWriteResult write_json(std::string& out, std::span<const LocateEvent> v) {
  return write_array<LocateEvent>(out, v);
}

// ---------------------------------------------------------------------------
// Reading

std::string json_unexpected(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case T::number_float: return fmt::format("floating point `{}`", detail::json_f64_text(v.get<double>()));
    case T::string: return "string " + qv_log::debug_quote(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "byte array";
  }
}

namespace {

DeserializeError err(std::string message) { return DeserializeError{std::move(message)}; }

DeserializeError invalid_type(const nlohmann::json& v, std::string_view expected) {
  return err(fmt::format("invalid type: {}, expected {}", json_unexpected(v), expected));
}

using ReadFn = std::function<std::expected<void, DeserializeError>(const nlohmann::json&)>;

struct Field {
  std::string_view name;
  bool required_in_object;
  bool required_in_array;
  ReadFn read;
};

template <typename T, typename F>
ReadFn into(T& target, F&& reader) {
  return [&target, reader](const nlohmann::json& v) -> std::expected<void, DeserializeError> {
    auto r = reader(v);
    if (!r) return std::unexpected(std::move(r.error()));
    target = std::move(*r);
    return {};
  };
}

// A record given as an object (keys read in ascending byte order, unknown
// ones skipped) or as an array of its field values in field order.
std::expected<void, DeserializeError> read_record(const nlohmann::json& v, std::string_view type,
                                                  std::span<const Field> fields) {
  if (v.is_object()) {
    std::vector<std::pair<std::string_view, const nlohmann::json*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : items) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (seen[i]) return std::unexpected(err(fmt::format("duplicate field `{}`", key)));
        auto r = fields[i].read(*value);
        if (!r) return r;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required_in_object && !seen[i]) {
        return std::unexpected(err(fmt::format("missing field `{}`", fields[i].name)));
      }
    }
    return {};
  }
  if (v.is_array()) {
    const std::size_t len = v.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < len) {
        auto r = fields[i].read(v[i]);
        if (!r) return r;
      } else if (fields[i].required_in_array) {
        return std::unexpected(
            err(fmt::format("invalid length {}, expected struct {} with {} elements", i, type, fields.size())));
      }
    }
    if (len > fields.size()) {
      return std::unexpected(err(fmt::format("invalid length {}, expected fewer elements in array", len)));
    }
    return {};
  }
  return std::unexpected(invalid_type(v, fmt::format("struct {}", type)));
}

JsonReadResult<std::string> read_string(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

JsonReadResult<std::filesystem::path> read_path(const nlohmann::json& v) {
  if (v.is_string()) return std::filesystem::path(v.get<std::string>());
  return std::unexpected(invalid_type(v, "path string"));
}

JsonReadResult<float> read_f32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) return detail::narrow_to_f32(v.get<double>());
  return std::unexpected(invalid_type(v, "f32"));
}

JsonReadResult<std::int32_t> read_i32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT32_MAX)) {
      return std::unexpected(err(fmt::format("invalid value: integer `{}`, expected i32", n)));
    }
    return static_cast<std::int32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) {
      return std::unexpected(err(fmt::format("invalid value: integer `{}`, expected i32", n)));
    }
    return static_cast<std::int32_t>(n);
  }
  return std::unexpected(invalid_type(v, "i32"));
}

JsonReadResult<std::uint32_t> read_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > UINT32_MAX) return std::unexpected(err(fmt::format("invalid value: integer `{}`, expected u32", n)));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > std::int64_t{UINT32_MAX}) {
      return std::unexpected(err(fmt::format("invalid value: integer `{}`, expected u32", n)));
    }
    return static_cast<std::uint32_t>(n);
  }
  return std::unexpected(invalid_type(v, "u32"));
}

JsonReadResult<bool> read_bool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

template <typename T, typename F>
JsonReadResult<std::vector<T>> read_seq(const nlohmann::json& v, F&& read) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& el : v) {
    auto r = read(el);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

JsonReadResult<std::optional<Rect>> read_optional_rect(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<Rect>{};
  auto r = rect_from_json(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<Rect>(*r);
}

}  // namespace

JsonReadResult<Point> point_from_json(const nlohmann::json& v) {
  Point p;
  const Field fields[] = {{"x", true, true, into(p.x, read_i32)}, {"y", true, true, into(p.y, read_i32)}};
  if (auto r = read_record(v, "Point", fields); !r) return std::unexpected(std::move(r.error()));
  return p;
}

JsonReadResult<Size> size_from_json(const nlohmann::json& v) {
  Size s;
  const Field fields[] = {{"w", true, true, into(s.w, read_u32)}, {"h", true, true, into(s.h, read_u32)}};
  if (auto r = read_record(v, "Size", fields); !r) return std::unexpected(std::move(r.error()));
  return s;
}

JsonReadResult<Rect> rect_from_json(const nlohmann::json& v) {
  Rect rect;
  const Field fields[] = {{"origin", true, true, into(rect.origin, point_from_json)},
                          {"size", true, true, into(rect.size, size_from_json)}};
  if (auto r = read_record(v, "Rect", fields); !r) return std::unexpected(std::move(r.error()));
  return rect;
}

JsonReadResult<ClickOffset> click_offset_from_json(const nlohmann::json& v) {
  ClickOffset c;
  const Field fields[] = {{"frac_x", true, true, into(c.frac_x, read_f32)},
                          {"frac_y", true, true, into(c.frac_y, read_f32)}};
  if (auto r = read_record(v, "ClickOffset", fields); !r) return std::unexpected(std::move(r.error()));
  return c;
}

JsonReadResult<Sample> sample_from_json(const nlohmann::json& v) {
  Sample s;
  const Field fields[] = {{"path", true, true, into(s.path, read_path)},
                          {"click_offset", false, false, into(s.click_offset, click_offset_from_json)}};
  if (auto r = read_record(v, "Sample", fields); !r) return std::unexpected(std::move(r.error()));
  return s;
}

JsonReadResult<MatchStrategy> strategy_from_json(const nlohmann::json& v) {
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    if (auto s = strategy_from_name(name)) return *s;
    return std::unexpected(err(detail::unknown_strategy_message(name)));
  }
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(err("invalid value: map, expected map with a single key"));
    auto it = v.begin();
    auto s = strategy_from_name(it.key());
    if (!s) return std::unexpected(err(detail::unknown_strategy_message(it.key())));
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit"));
    return *s;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

JsonReadResult<std::vector<Sample>> samples_from_json(const nlohmann::json& v) {
  return read_seq<Sample>(v, sample_from_json);
}

JsonReadResult<std::vector<MatchStrategy>> strategies_from_json(const nlohmann::json& v) {
  return read_seq<MatchStrategy>(v, strategy_from_json);
}

JsonReadResult<Anchor> anchor_from_json(const nlohmann::json& v) {
  Anchor a;
  a.threshold = 0.0f;
  const Field fields[] = {
      {"name", true, true, into(a.name, read_string)},
      {"samples", true, true, into(a.samples, samples_from_json)},
      {"search_region", false, true, into(a.search_region, read_optional_rect)},
      {"threshold", true, true, into(a.threshold, read_f32)},
      {"strategies", true, true, into(a.strategies, strategies_from_json)},
      {"prefilter", false, false, into(a.prefilter, read_bool)},
  };
  if (auto r = read_record(v, "Anchor", fields); !r) return std::unexpected(std::move(r.error()));
  return a;
}

JsonReadResult<AppConfig> app_config_from_json(const nlohmann::json& v) {
  AppConfig c;
  const Field fields[] = {
      {"screen_width", true, true, into(c.screen_width, read_u32)},
      {"screen_height", true, true, into(c.screen_height, read_u32)},
      {"recorder_crop_radius", false, false, into(c.recorder_crop_radius, read_u32)},
  };
  if (auto r = read_record(v, "AppConfig", fields); !r) return std::unexpected(std::move(r.error()));
  return c;
}

}  // namespace do_zave
