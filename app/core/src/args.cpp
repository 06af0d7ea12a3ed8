#include "qv_app_lib/args.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "do_zave/json.hpp"

namespace qv_app_lib {

Args::Args(std::string command, nlohmann::json payload, std::map<std::string, std::string> duplicates, bool bytes)
    : command_(std::move(command)), payload_(std::move(payload)), duplicates_(std::move(duplicates)), bytes_(bytes) {}

std::string Args::wrap(std::string_view key, const std::string& inner) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner);
}

Decoded<const nlohmann::json*> Args::member(std::string_view key, bool optional) const {
  if (bytes_) {
    return std::unexpected(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                                                 "bytes payload",
                                                 command_, key)));
  }
  if (payload_.is_object()) {
    auto it = payload_.find(std::string(key));
    if (it != payload_.end()) return &*it;
  }
  if (optional) return nullptr;
  return std::unexpected(wrap(key, fmt::format("command {} missing required key {}", command_, key)));
}

Decoded<std::string> Args::str(std::string_view key) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  const nlohmann::json& v = **m;
  if (!v.is_string()) {
    return std::unexpected(wrap(key, fmt::format("invalid type: {}, expected a string", do_zave::json_unexpected(v))));
  }
  return v.get<std::string>();
}

namespace {

// The JSON reader holds a number beyond the 64-bit integer range as floating
// point, so 2^64 written as digits arrives as a float. A whole number out
// there is still an integer out of range (a value error); its digits, or none.
std::optional<std::string> integer_beyond_64_bits(const nlohmann::json& v) {
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  // Inside the range a number is a float only when written as one. -2^63 is
  // where a literal just below the range rounds to.
  if (d > -9223372036854775808.0 && d < 18446744073709551616.0) return std::nullopt;
  return fmt::format("{:.0f}", d);
}

}  // namespace

Decoded<std::uint64_t> Args::unsigned_value(std::string_view key, std::uint64_t max, std::string_view expected) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  const nlohmann::json& v = **m;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) {
      return std::unexpected(wrap(key, fmt::format("invalid value: integer `{}`, expected {}", n, expected)));
    }
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) {
      return std::unexpected(wrap(key, fmt::format("invalid value: integer `{}`, expected {}", n, expected)));
    }
    if (static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(wrap(key, fmt::format("invalid value: integer `{}`, expected {}", n, expected)));
    }
    return static_cast<std::uint64_t>(n);
  }
  if (auto digits = integer_beyond_64_bits(v)) {
    return std::unexpected(wrap(key, fmt::format("invalid value: integer `{}`, expected {}", *digits, expected)));
  }
  return std::unexpected(wrap(key,
                              fmt::format("invalid type: {}, expected {}", do_zave::json_unexpected(v), expected)));
}

Decoded<std::uint32_t> Args::u32(std::string_view key) const {
  auto v = unsigned_value(key, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Decoded<std::optional<std::uint32_t>> Args::opt_u32(std::string_view key) const {
  auto m = member(key, true);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::uint32_t>{};
  auto v = u32(key);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint32_t>(*v);
}

Decoded<std::optional<bool>> Args::opt_bool(std::string_view key) const {
  auto m = member(key, true);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<bool>{};
  if (!(*m)->is_boolean()) {
    return std::unexpected(wrap(key,
                                fmt::format("invalid type: {}, expected a boolean", do_zave::json_unexpected(**m))));
  }
  return std::optional<bool>((*m)->get<bool>());
}

Decoded<std::uint64_t> Args::u64(std::string_view key) const {
  return unsigned_value(key, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Decoded<do_zave::AppConfig> Args::config(std::string_view key) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  if (auto d = duplicates_.find(std::string(key)); d != duplicates_.end() && (*m)->is_object()) {
    return std::unexpected(wrap(key, fmt::format("duplicate field `{}`", d->second)));
  }
  auto r = do_zave::app_config_from_json(**m);
  if (!r) return std::unexpected(wrap(key, r.error().message));
  return *r;
}

Decoded<do_zave::Anchor> Args::anchor(std::string_view key) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  if (auto d = duplicates_.find(std::string(key)); d != duplicates_.end() && !(*m)->is_string()) {
    return std::unexpected(wrap(key, fmt::format("duplicate field `{}`", d->second)));
  }
  auto r = do_zave::anchor_from_json(**m);
  if (!r) return std::unexpected(wrap(key, r.error().message));
  return *r;
}

ParsedArgs parse_args_text(std::string_view text) {
  ParsedArgs out;
  // One key set per open object; the top-level member being read decides
  // which argument a duplicate belongs to.
  std::vector<std::set<std::string>> keys;
  std::string top_key;
  auto cb = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: keys.emplace_back(); break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (keys.size() == 1) top_key = k;
        if (!keys.empty() && !keys.back().insert(k).second && keys.size() >= 2) {
          out.duplicates.try_emplace(top_key, k);
        }
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    out.value = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception&) {
    out.value = nullptr;
    out.duplicates.clear();
  }
  return out;
}

}  // namespace qv_app_lib
