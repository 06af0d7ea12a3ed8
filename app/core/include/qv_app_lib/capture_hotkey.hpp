#pragma once
// The session state behind the global hotkeys (F8 takes or starts, F9
// cancels) and the single-capture session built on it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qv_app_lib/app_handle.hpp"
#include "qv_app_lib/recorder/timeline.hpp"
#include "qv_app_lib/state.hpp"

namespace qv_app_lib {

// The armed single capture: the anchor name exactly as the command got it.
struct PendingCapture {
  std::string anchor_name;
};

struct RecordingArmed {
  std::string anchor_prefix;
  bool without_clicks = false;  // no watched device has mouse buttons (now)
};

// The notification a running recording keeps up (in the desktop's message
// list, no banner over the recorded screen). Withdrawn once, when the
// recording ends; one asked to go before the desktop had it goes at once.
class RecordingNotice {
 public:
  void put_up(RunBeaconClose close);
  void withdraw();

 private:
  std::mutex mutex_;
  RunBeaconClose close_;
  bool withdrawn_ = false;
};

// Withdraws its notice when the recording state that holds it goes
// (stopped, cancelled, replaced).
struct RecordingNoticeRef {
  std::shared_ptr<RecordingNotice> notice;
  RecordingNoticeRef() = default;
  RecordingNoticeRef(RecordingNoticeRef&&) = default;
  RecordingNoticeRef& operator=(RecordingNoticeRef&& other) {
    if (this != &other) {
      if (notice) notice->withdraw();
      notice = std::move(other.notice);
    }
    return *this;
  }
  ~RecordingNoticeRef() {
    if (notice) notice->withdraw();
  }
};

// Armed or recording; an empty slot of AppState::recording_state is idle.
struct RecordingState {
  std::variant<RecordingArmed, recorder::RecordingSession> phase;
  RecordingNoticeRef notice{};
};

// The application as the hotkey code reaches it: the state and the shell.
struct HotkeyApp {
  std::shared_ptr<AppState> state;
  AppHandle& shell;
  // Replaces the stop of a running recording (post-processing included);
  // it must set `handled` in every outcome. Empty: the recorder reached
  // through Services::recorder_host stops it.
  std::function<void(HotkeyApp&, std::atomic<bool>& handled)> stop_recording;
  // Replaces the abort request to a running script after an F9 cancel.
  // Empty: abort_running_script on the state's runtime.
  std::function<void(HotkeyApp&)> abort_running_script;
};

// An F8 press seen by a listener thread; true ends that thread.
bool handle_f8_press(HotkeyApp& app, std::atomic<bool>& handled);
// F9: drops whatever is armed or recording and tells the page.
void trigger_cancel(HotkeyApp& app);
// The last device with F8 has gone while a session waits for it: an armed
// capture or recording ends with a message, a running recording is stopped and
// processed (its result marked), and the window comes back. False when no
// session waited (a script run's listener).
bool end_session_without_f8(HotkeyApp& app, std::atomic<bool>& handled);
inline constexpr const char* kF8GoneCapture =
    "Capture beendet: das Eingabegerät mit der Taste F8 ist nicht mehr verbunden — ohne F8 bliebe das Fenster "
    "verborgen. Gerät wieder verbinden und die Capture neu starten.";
inline constexpr const char* kF8GoneArmed =
    "Aufnahme beendet, bevor sie begann: das Eingabegerät mit der Taste F8 ist nicht mehr verbunden — ohne F8 ließe "
    "sich die Aufnahme weder starten noch beenden. Gerät wieder verbinden und die Aufnahme neu starten.";
// The listener's devices with mouse buttons: the last one went (false) or a
// first one came (true). An armed recording then begins with or without
// clicks; a running one notes from when on clicks were (not) recorded.
void pointer_device_changed(AppState& state, bool available);
// Takes the armed capture (one caller wins) and captures on a new thread.
void start_hotkey_capture(HotkeyApp& app);
void show_main_window(AppHandle& shell);
// Captures into the captures directory and sends capture-taken or capture-error.
void hotkey_capture_thread(HotkeyApp app, std::string anchor_name);

// Stops and forgets the listener stored in the state, if any.
void stop_stored_listener(AppState& state);

// The countdown of a capture session in seconds: 1..60.
std::uint32_t clamp_countdown(std::uint32_t seconds);

// The refusal of a capture that waits for F8 alone when no watched device reports F8.
inline constexpr const char* kNoF8ForCapture =
    "Capture nicht gestartet: kein lesbares Eingabegerät mit der Taste F8 — ohne F8 bliebe das Fenster verborgen. "
    "Mit Countdown aufnehmen, oder Leserecht auf /dev/input/event* einrichten (meist: Mitglied der Gruppe `input`, "
    "siehe README, Fehlerbehebung).";

// The bodies of the single-capture commands; a capture without countdown is
// refused with kNoF8ForCapture, before the window hides, when no watched
// device reports F8.
std::expected<void, std::string> start_capture_session(HotkeyApp& app, const std::string& anchor_name,
                                                       std::optional<std::uint32_t> countdown_seconds);
void cancel_capture_session(HotkeyApp& app);

// --- the recording session commands ---------------------------------------------

// The anchor prefix of a recording: trimmed, "recorded" when nothing remains.
std::string recording_anchor_prefix(std::string_view anchor_prefix);
// Whether `name` names one entry of a directory: not empty, not "." or "..",
// no "/" and no NUL.
bool is_plain_entry_name(std::string_view name);

// The refusal of a recording when no watched device reports F8.
inline constexpr const char* kNoF8Device =
    "Aufnahme nicht gestartet: kein lesbares Eingabegerät mit der Taste F8 — ohne F8 ließe sich die Aufnahme "
    "weder starten noch beenden, und das Fenster bliebe verborgen. Leserecht auf /dev/input/event* fehlt "
    "(meist: Mitglied der Gruppe `input`, siehe README, Fehlerbehebung).";

// Arms a recording: recordings directory, fresh listener, hidden window, the
// ScreenCast source on a thread of its own, pointer and tracker at the centre.
// Refused with kNoF8Device, before anything is armed or hidden, when no
// watched device reports F8.
// Without a device reporting mouse buttons nothing is armed and the answer is
// NoPointerDevice, unless `without_clicks_ok` (the user chose to record keys only).
enum class RecordingArm { Armed, NoPointerDevice };
std::expected<RecordingArm, std::string> start_recording_session(HotkeyApp& app, const std::string& anchor_prefix,
                                                                 bool without_clicks_ok = false);
// Brings up the ScreenCast source and stores it unless the recording is gone.
void recording_screencast_thread(HotkeyApp app);
// Drops whatever is armed or recording, stops listener and source, tells the page.
std::expected<void, std::string> cancel_recording_session(HotkeyApp& app);
// Deletes the click frames of a finished session; the number deleted.
std::expected<std::uint32_t, std::string> cleanup_recording_screenshots(AppState& state, const std::string& session_id);

}  // namespace qv_app_lib

#include "qv_app_lib/recorder_host.hpp"

namespace qv_app_lib {

// The recorder's view of the recording state kept in AppState.
class StateRecordingSessions final : public recorder::RecordingSessions {
 public:
  explicit StateRecordingSessions(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  bool with_recording(const std::function<void(recorder::RecordingSession&)>& f) override;
  std::optional<recorder::RecordingSession> take_recording() override;

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace qv_app_lib
