#pragma once
// A running recording: its id, directory, anchor prefix and the timeline of
// clicks, drags, scrolls and keys, each stamped with its time since the start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "do_zave/error.hpp"
#include "qv_runtime/clock.hpp"
#include "qv_runtime/input_types.hpp"

namespace qv_app_lib::recorder {

using qv_runtime::MouseButton;

struct ClickEvent {
  std::uint64_t offset_ms = 0;
  MouseButton button = MouseButton::Left;
  std::string screenshot;
  std::optional<std::string> late_screenshot;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ClickEvent&, const ClickEvent&) = default;
};

struct DragEvent {
  std::uint64_t offset_ms = 0;
  MouseButton button = MouseButton::Left;
  std::string screenshot;
  std::optional<std::string> late_screenshot;
  std::int32_t from_x = 0;
  std::int32_t from_y = 0;
  std::int32_t to_x = 0;
  std::int32_t to_y = 0;
  friend bool operator==(const DragEvent&, const DragEvent&) = default;
};

struct ScrollEvent {
  std::uint64_t offset_ms = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::string> screenshot;
  friend bool operator==(const ScrollEvent&, const ScrollEvent&) = default;
};

struct KeyDownEvent {
  std::uint64_t offset_ms = 0;
  std::uint16_t code = 0;
  friend bool operator==(const KeyDownEvent&, const KeyDownEvent&) = default;
};

struct KeyUpEvent {
  std::uint64_t offset_ms = 0;
  std::uint16_t code = 0;
  friend bool operator==(const KeyUpEvent&, const KeyUpEvent&) = default;
};

using TimelineEvent = std::variant<ClickEvent, DragEvent, ScrollEvent, KeyDownEvent, KeyUpEvent>;

std::uint64_t event_offset_ms(const TimelineEvent& event);
void set_event_offset_ms(TimelineEvent& event, std::uint64_t offset_ms);

// A stretch of a recording without any readable device with mouse buttons:
// its clicks could not be recorded. `to_ms` none: until the end.
struct PointerGap {
  std::uint64_t from_ms = 0;
  std::optional<std::uint64_t> to_ms;
  friend bool operator==(const PointerGap&, const PointerGap&) = default;
};

// What the result says of one click or drag beyond its timeline entry.
struct ClickNote {
  // Korvane's own window had the keyboard focus at the release: the click
  // landed on it, not on what the demonstration is about.
  bool on_korvane_window = false;
  // The ScreenCast's cursor sample was older than the devices' last motion:
  // the point is the newest source's, and may be off.
  bool uncertain_point = false;
  friend bool operator==(const ClickNote&, const ClickNote&) = default;
};

struct RecordingSession {
  std::string session_id;
  std::filesystem::path dir;
  std::string anchor_prefix;
  std::vector<TimelineEvent> events;
  qv_runtime::Clock::time_point started{};
  std::uint32_t frame_counter = 0;
  std::uint32_t scroll_counter = 0;
  // When no watched device had mouse buttons, in order; one gap from 0 to the
  // end is a recording without any click.
  std::vector<PointerGap> pointer_gaps;
  // The screen share had already ended when F8 began the recording.
  bool share_ended_before_start = false;
  // Why the screen share ended during the recording (told by the stop).
  std::optional<std::string> share_ended;
  // Ended because the last device with F8 went away, not by F8.
  bool f8_lost = false;
  // Notes on single clicks and drags, by the name of their early frame.
  std::map<std::string, ClickNote> click_notes;
  // When (ms since the start) Korvane's own notification was clicked.
  std::vector<std::uint64_t> notification_clicks;
  // The monotonic clock that stamps the events.
  qv_runtime::ClockHandle clock;

  // Makes <recordings_dir>/<unix seconds> and starts the timeline. A second
  // recording within the same second gets "<seconds>_2", "_3", … so that it
  // never writes into the directory of the first. `unix_seconds` overrides
  // the system clock (negative: before 1970, giving "0").
  static std::expected<RecordingSession, do_zave::IoError> create(
      const std::filesystem::path& recordings_dir, std::string anchor_prefix,
      qv_runtime::ClockHandle clock = qv_runtime::real_clock(),
      std::optional<std::int64_t> unix_seconds = std::nullopt);

  // Milliseconds since `started`, remainder dropped.
  std::uint64_t elapsed_ms() const;
  // Stamps the event with elapsed_ms() (whatever it carried) and appends it.
  void push_event(TimelineEvent event);
  // The last device with mouse buttons went (false) or one came (true) now;
  // false when that was already so.
  bool pointer_changed(bool available);
};

struct RecordingSummary {
  std::uint64_t event_count = 0;
  std::vector<std::string> anchor_names;
  std::string script;
  std::string session_id;
  std::uint64_t dedup_groups = 0;
  std::uint64_t clicks_with_cursor_free_crop = 0;
  std::uint64_t clicks_with_cursor_in_crop = 0;
  friend bool operator==(const RecordingSummary&, const RecordingSummary&) = default;
};

nlohmann::ordered_json timeline_event_to_json(const TimelineEvent& event);
nlohmann::json recording_summary_to_json(const RecordingSummary& summary);

// The text of timeline.json: 2-space pretty layout, no final line break,
// "[]" for an empty timeline.
std::string timeline_json_text(const std::vector<TimelineEvent>& events);
// Writes <dir>/timeline.json, replacing it; returns its path.
std::expected<std::filesystem::path, do_zave::IoError> write_timeline_json(const RecordingSession& session);

// The events of a timeline.json text; an error names what is not one.
std::expected<std::vector<TimelineEvent>, std::string> timeline_from_json_text(std::string_view text);

// <dir>/session.json: what a recording knows beyond its timeline (the
// anchor prefix, what the result says of it), so that a kept recording can
// be processed again as it was stopped.
std::expected<void, do_zave::IoError> write_session_notes(const RecordingSession& session);
// The recording kept in `dir` (timeline.json and session.json), named by
// the directory; read beneath it, regular files only.
std::expected<RecordingSession, std::string> load_kept_recording(const std::filesystem::path& dir);

}  // namespace qv_app_lib::recorder
