#pragma once
// Argument decoding of the command table: camelCase keys, the kinds on the
// wire and their error texts.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "do_zave/project.hpp"
#include "do_zave/types.hpp"

namespace qv_app_lib {

template <typename T>
using Decoded = std::expected<T, std::string>;

// The arguments of one call. Each accessor decodes one argument and answers
// the wrapped decoding text on failure.
class Args {
 public:
  Args(std::string command, nlohmann::json payload, std::map<std::string, std::string> duplicates = {},
       bool bytes = false);

  Decoded<std::string> str(std::string_view key) const;
  Decoded<std::uint32_t> u32(std::string_view key) const;
  Decoded<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Decoded<std::optional<bool>> opt_bool(std::string_view key) const;
  Decoded<std::uint64_t> u64(std::string_view key) const;
  Decoded<do_zave::AppConfig> config(std::string_view key) const;
  Decoded<do_zave::Anchor> anchor(std::string_view key) const;

 private:
  std::string wrap(std::string_view key, const std::string& inner) const;
  Decoded<const nlohmann::json*> member(std::string_view key, bool optional) const;
  Decoded<std::uint64_t> unsigned_value(std::string_view key, std::uint64_t max, std::string_view expected) const;

  std::string command_;
  nlohmann::json payload_;
  std::map<std::string, std::string> duplicates_;  // argument key -> first field given twice inside it
  bool bytes_ = false;
};

// Parses argument text, noting inside each top-level member the first object
// key that occurs twice. Text that does not parse gives a payload without members.
struct ParsedArgs {
  nlohmann::json value;
  std::map<std::string, std::string> duplicates;
};
ParsedArgs parse_args_text(std::string_view text);

}  // namespace qv_app_lib
