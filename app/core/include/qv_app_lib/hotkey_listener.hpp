#pragma once
// The global hotkeys and the user's own pointer, read straight from the
// kernel's input event devices (/dev/input/event*): F8 and F9 work while the
// window is hidden, under X11 and Wayland alike. While a recording runs the
// same threads hand buttons, wheel and keys to the recorder.

#include <cstdint>
#include <utility>

#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/state.hpp"

namespace qv_app_lib {

// The range a device reports for ABS_X and ABS_Y (only when it has both).
struct AbsRanges {
  std::int32_t x_min = 0;
  std::int32_t x_max = 0;
  std::int32_t y_min = 0;
  std::int32_t y_max = 0;
  friend bool operator==(const AbsRanges&, const AbsRanges&) = default;
};

// Opens every qualifying device (KEY_A, BTN_LEFT, relative or absolute axes)
// and reads each on a detached thread of its own. The threads end when the
// returned flag is set (never joined: a stop may run on one of them), when F8
// or F9 finished their start's session, or when their device fails. Without a
// device the handle is watched by no thread.
HotkeyListener start_hotkey_listener(const HotkeyApp& app);

// Whether a device the listener would watch reports F8 now: opened, read and
// closed again, so the page can tell before a capture that waits for F8.
bool readable_f8_device();

// Asks a running script to stop at its next check; nothing without a runtime.
void abort_running_script(AppState& state);

// The tracker's position, read under its lock.
std::pair<std::int32_t, std::int32_t> read_tracker_position(const AppState& state);

// Moves the tracker by relative motion, kept inside the configured screen.
void move_tracker(AppState& state, std::int32_t dx, std::int32_t dy);
// Puts the tracker's new position on its trail, stamped now: the recorder
// tells by it whether the devices moved the pointer after the ScreenCast's
// last cursor sample.
void note_pointer_motion(AppState& state, std::pair<std::int32_t, std::int32_t> position);

// An absolute axis value as a pixel of a screen `size` pixels wide (before
// clamping): 0 for an empty range or size, values outside the range pinned to it.
std::int64_t abs_axis_to_pixel(std::int32_t value, std::int32_t min, std::int32_t max, std::uint32_t size);

}  // namespace qv_app_lib
