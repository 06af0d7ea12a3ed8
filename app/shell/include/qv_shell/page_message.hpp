#pragma once
// One message of the page, {"cmd" | "op": name, "args": value}, decoded from
// the JSON text the bridge posts. Its nesting is bounded before anything
// parses, copies or walks it: copying, printing and comparing a JSON value
// recurse once per level, and a value nested a few thousand levels deep ran
// the main thread out of stack.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv_shell {

// Levels of arrays and objects a message may have, the message object itself
// counted; the page's own messages need fewer than ten.
inline constexpr std::size_t kMaxMessageDepth = 128;

inline constexpr const char* kMalformedMessage = "malformed message to the back end";
inline constexpr const char* kMessageTooDeep = "message to the back end nested deeper than 128 levels";

// True when arrays and objects in `text` (outside its strings) open more than
// `limit` levels deep. For valid JSON this is the nesting of the value; any
// other text fails to parse anyway. One pass, no recursion.
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

struct PageMessage {
  enum class Kind { Command, ShellOp };
  Kind kind = Kind::Command;
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // {} when the message has none
};

// The message, or the error text the page is answered with.
std::expected<PageMessage, std::string> decode_page_message(std::string_view text);

// A value as the JSON text the page receives: compact, invalid UTF-8 replaced.
std::string page_text(const nlohmann::json& value);

}  // namespace qv_shell
