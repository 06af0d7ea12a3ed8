#pragma once
// The JSON forms the commands send and accept.
//
// Writing: compact, keys in field order, every key written (an absent value
// is null), f32 in its shortest form ("0.85", "1.0"; NaN and infinities as
// null). Each writer appends one value to `out`; it fails only on a path that
// is not valid UTF-8, and then `out` may hold a partial value, so callers
// discard it (to_json_string does).
//
// Reading takes a parsed document: unknown keys are ignored, defaulted fields
// may be missing, and a record may also be an array of its field values.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "do_zave/results.hpp"
#include "do_zave/serialize.hpp"
#include "do_zave/types.hpp"

namespace do_zave {

using JsonWriteResult = std::expected<void, SerializeError>;

// Primitives, for writers of other records.
void json_append_string(std::string& out, std::string_view text);
void json_append_f32(std::string& out, float v);
void json_append_bool(std::string& out, bool v);
void json_append_u64(std::string& out, std::uint64_t v);
void json_append_i64(std::string& out, std::int64_t v);
JsonWriteResult json_append_path(std::string& out, const std::filesystem::path& p);
// A name (of an anchor, a project, a sample): refused when not valid UTF-8.
JsonWriteResult json_append_name(std::string& out, std::string_view name);

JsonWriteResult write_json(std::string& out, const Point& v);
JsonWriteResult write_json(std::string& out, const Size& v);
JsonWriteResult write_json(std::string& out, const Rect& v);
JsonWriteResult write_json(std::string& out, const ClickOffset& v);
JsonWriteResult write_json(std::string& out, const Sample& v);
JsonWriteResult write_json(std::string& out, MatchStrategy v);
JsonWriteResult write_json(std::string& out, std::span<const MatchStrategy> v);
JsonWriteResult write_json(std::string& out, const Anchor& v);
JsonWriteResult write_json(std::string& out, std::span<const Anchor> v);
JsonWriteResult write_json(std::string& out, const ProjectMeta& v);
JsonWriteResult write_json(std::string& out, const Project& v);
JsonWriteResult write_json(std::string& out, const AppConfig& v);
JsonWriteResult write_json(std::string& out, const RecentEntry& v);
JsonWriteResult write_json(std::string& out, const BootstrapResult& v);
JsonWriteResult write_json(std::string& out, const RuntimeStatus& v);
JsonWriteResult write_json(std::string& out, const SampleDeleteResult& v);
JsonWriteResult write_json(std::string& out, const CaptureCapability& v);
JsonWriteResult write_json(std::string& out, const StrategyScore& v);
JsonWriteResult write_json(std::string& out, const SampleScore& v);
JsonWriteResult write_json(std::string& out, const AnchorTestResult& v);
JsonWriteResult write_json(std::string& out, const MoveTestResult& v);
JsonWriteResult write_json(std::string& out, const LocateStats& v);
JsonWriteResult write_json(std::string& out, const LocateEvent& v);
JsonWriteResult write_json(std::string& out, std::span<const LocateEvent> v);

// The JSON text of one value, or the writing error (no partial text).
template <typename T>
std::expected<std::string, SerializeError> to_json_string(const T& value) {
  std::string out;
  auto r = write_json(out, value);
  if (!r) return std::unexpected(r.error());
  return out;
}
inline std::expected<std::string, SerializeError> to_json_string(const std::vector<Anchor>& v) {
  return to_json_string(std::span<const Anchor>(v));
}
inline std::expected<std::string, SerializeError> to_json_string(const std::vector<MatchStrategy>& v) {
  return to_json_string(std::span<const MatchStrategy>(v));
}
inline std::expected<std::string, SerializeError> to_json_string(const std::vector<LocateEvent>& v) {
  return to_json_string(std::span<const LocateEvent>(v));
}

template <typename T>
using JsonReadResult = std::expected<T, DeserializeError>;

JsonReadResult<Anchor> anchor_from_json(const nlohmann::json& v);
JsonReadResult<Sample> sample_from_json(const nlohmann::json& v);
JsonReadResult<ClickOffset> click_offset_from_json(const nlohmann::json& v);
JsonReadResult<Rect> rect_from_json(const nlohmann::json& v);
JsonReadResult<Point> point_from_json(const nlohmann::json& v);
JsonReadResult<Size> size_from_json(const nlohmann::json& v);
JsonReadResult<MatchStrategy> strategy_from_json(const nlohmann::json& v);
JsonReadResult<std::vector<Sample>> samples_from_json(const nlohmann::json& v);
JsonReadResult<std::vector<MatchStrategy>> strategies_from_json(const nlohmann::json& v);
JsonReadResult<AppConfig> app_config_from_json(const nlohmann::json& v);

// What an "invalid type" message calls a JSON value: null, boolean `true`,
// integer `5`, floating point `3.5`, string "x", sequence, map.
std::string json_unexpected(const nlohmann::json& v);

}  // namespace do_zave
