#pragma once
// Recording of the user's clicks, drags, scrolls and keys into the running
// session, with the screen frames the post-processing cuts anchors from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qv_app_lib/recorder/host.hpp"
#include "qv_app_lib/recorder/timeline.hpp"

namespace qv_app_lib::recorder {

using Position = std::pair<std::int32_t, std::int32_t>;

// One per listener thread: the pressed button, where it was pressed and,
// while a recording with a ScreenCast runs, the screen at the press. A click's
// or drag's anchors are cut from it: at the release the press has changed
// what it pressed (a button pressed, a window given the focus, a thing
// dragged away), and a replay looks for it as it was before.
struct GestureState {
  std::optional<MouseButton> pressed;
  Position press{0, 0};
  std::optional<ScreencastFrame> press_frame;
};

// The X and Y of `xdotool getmouselocation --shell` output: lines "X=…" and
// "Y=…" (LF or CRLF), strict signed decimal, the last line of each wins and
// an unreadable later line unsets the value. None unless both are set.
std::optional<Position> parse_xdotool_location(std::string_view output);

// Where the pointer is: the tracker under Wayland, else xdotool, else the
// shell, else (-1, -1).
Position current_cursor_position(RecorderHost& host);

// |dx| + |dy| below 6 pixels is a click, otherwise a drag.
bool is_drag(Position press, Position release);

void record_button_press(RecorderHost& host, GestureState& gesture, MouseButton button);
void record_button_release(RecorderHost& host, GestureState& gesture, MouseButton button);
// `press_frame`: the ScreenCast frame of monitor 0 at the press, when there is one.
void record_click(RecorderHost& host, MouseButton button, const ScreencastFrame* press_frame = nullptr);
// `press_frame`: the ScreenCast frame at the press, when there is one.
void record_drag(RecorderHost& host, MouseButton button, Position from, Position to,
                 const ScreencastFrame* press_frame = nullptr);
void record_scroll(RecorderHost& host, std::int32_t dx, std::int32_t dy);
// Appends a key event when a recording runs.
void push_recording_event(RecorderHost& host, TimelineEvent event);

// Bodies of the late screenshot threads (200 ms after the early frame).
void late_click_screenshot(RecorderHost& host, std::filesystem::path dir, std::uint32_t n, std::string early);
void late_drag_screenshot(RecorderHost& host, std::filesystem::path dir, std::uint32_t n, std::string early);

}  // namespace qv_app_lib::recorder
