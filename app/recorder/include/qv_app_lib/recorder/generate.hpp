#pragma once
// Turns a recorded timeline and the anchors cut from it into the text of a
// Rhai script that replays the workflow.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv_app_lib/recorder/timeline.hpp"

namespace qv_app_lib::recorder {

// How one run of scroll events is replayed.
struct PlainScroll {
  std::optional<std::string> target;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PlainScroll&, const PlainScroll&) = default;
};
struct UntilScroll {
  std::string target;
  std::string next;
  std::int32_t step = 3;
  std::uint32_t max_iterations = 30;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t dy = 0;
  friend bool operator==(const UntilScroll&, const UntilScroll&) = default;
};
using ScrollPlan = std::variant<PlainScroll, UntilScroll>;

struct DragEnd {
  std::string name;
  bool distinctive = false;
  friend bool operator==(const DragEnd&, const DragEnd&) = default;
};

struct ScriptInputs {
  std::string session_id;
  std::map<std::size_t, std::string> anchor_by_event;
  std::map<std::size_t, DragEnd> drag_end_by_event;
  std::map<std::size_t, ScrollPlan> scroll_plans;  // first event of each run
  std::uint32_t ref_width = 0;
  std::uint32_t ref_height = 0;
  // Clicks and drags replayed at their recorded screen position: where they
  // landed there is nothing to tell one place from another (one colour).
  std::map<std::size_t, std::pair<std::int32_t, std::int32_t>> position_by_event{};
  friend bool operator==(const ScriptInputs&, const ScriptInputs&) = default;
};

// "…" with only \\ \" \n \r \t escaped.
std::string escape_script_string(std::string_view text);
// The German (QWERTZ) character of a key, without or with Shift.
std::optional<char32_t> key_code_to_char(std::uint16_t code, bool shift);
// The character of a key pressed with AltGr, if it has one.
std::optional<char32_t> altgr_char(std::uint16_t code);
// "Enter", "F5", "a", … or "Code{n}" for a key without a name or character.
std::string key_code_name(std::uint16_t code);

std::string generate_script(const std::vector<TimelineEvent>& events, const ScriptInputs& inputs);

}  // namespace qv_app_lib::recorder
