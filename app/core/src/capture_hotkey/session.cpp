// F8/F9 dispatch over the session state. Locks are taken one at a time; the
// only blocking work under a lock is the creation of the session directory.
#include <thread>
#include <utility>

#include "do_zave/files.hpp"
#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_capture_linux/screencast.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/recorder/stop.hpp"
#include "qv_log/log.hpp"
#include <fmt/format.h>

namespace qv_app_lib {
namespace {

constexpr const char* kTarget = "qv_app_lib::capture_hotkey";

void notify(AppState& state, const char* summary, const char* body) {
  if (state.services.notify) state.services.notify(summary, body);
}

constexpr const char* kStartedTitle = "Korvane — Aufnahme läuft";
constexpr const char* kStartedBody = "Die Aufnahme hat begonnen. F8 beendet sie, F9 bricht ab.";

// A click on the recording's notification (in the message list, or a banner
// of another server) is a click on Korvane, not on what is recorded.
void note_notification_click(const std::weak_ptr<AppState>& weak) {
  auto st = weak.lock();
  if (!st) return;
  std::lock_guard lock(st->recording_state.mutex);
  auto& cur = st->recording_state.value;
  if (auto* s = cur ? std::get_if<recorder::RecordingSession>(&cur->phase) : nullptr) {
    s->notification_clicks.push_back(s->elapsed_ms());
  }
}

// The recording's notification as the run's beacon puts it up: low urgency
// and resident, so GNOME Shell keeps it in its message list with no banner
// over the screen the recording watches, and withdrawn when the recording
// ends. It is sent on a thread of its own: the listener thread that started
// the recording goes on reading its device meanwhile.
void put_up_recording_notice(HotkeyApp& app, const std::shared_ptr<RecordingState>& recording) {
  AppState& st = *app.state;
  if (!st.services.run_beacon) {
    notify(st, kStartedTitle, kStartedBody);
    return;
  }
  auto notice = std::make_shared<RecordingNotice>();
  {
    std::lock_guard lock(st.recording_state.mutex);
    // Stopped or cancelled meanwhile: nothing to announce.
    if (st.recording_state.value != recording) return;
    recording->notice.notice = notice;
  }
  std::weak_ptr<AppState> weak = app.state;
  auto beacon = st.services.run_beacon;
  try {
    std::thread([beacon, notice, weak] {
      try {
        notice->put_up(beacon(kStartedTitle, kStartedBody,
                              RunBeaconCallbacks{{}, [weak] { note_notification_click(weak); }}));
      } catch (const std::exception& e) {
        qv_log::debug(kTarget, "desktop notification fehlgeschlagen (ignoriert)", {qv_log::field("error", e.what())});
      }
    }).detach();
  } catch (const std::system_error& e) {
    qv_log::debug(kTarget, "desktop notification fehlgeschlagen (ignoriert)", {qv_log::field("error", e.what())});
  }
}

void start_recording(HotkeyApp& app) {
  AppState& st = *app.state;
  auto project = st.project.get();
  if (!project) {
    qv_log::warn(kTarget, "recording: kein Projekt geöffnet — Start abgebrochen");
    return;
  }
  auto dir = project->root / "recordings";
  auto tree = do_zave::Beneath::open(project->root);
  auto made = tree ? tree->dir("recordings", true) : std::unexpected(tree.error());
  if (!made) {
    qv_log::warn(kTarget, "recording: recordings_dir anlegen fehlgeschlagen",
                 {qv_log::field("error", made.error().message())});
    return;
  }
  // Read before the recording's lock: one slot lock at a time.
  bool share_ended = false;
  {
    std::lock_guard lock(st.screencast.mutex);
    share_ended = st.screencast.value && st.screencast.value->ended().has_value();
  }
  std::string session_id;
  std::shared_ptr<RecordingState> recording;
  {
    std::lock_guard lock(st.recording_state.mutex);
    auto& cur = st.recording_state.value;
    auto* armed = cur ? std::get_if<RecordingArmed>(&cur->phase) : nullptr;
    if (!armed) {
      qv_log::debug(kTarget, "recording: F8-Press, aber State nicht Armed (race) — ignoriere");
      return;
    }
    auto session = recorder::RecordingSession::create(dir, armed->anchor_prefix);
    if (!session) {
      qv_log::error(kTarget, "recording: RecordingSession::create fehlgeschlagen",
                    {qv_log::field("error", session.error().message())});
      return;
    }
    // Gone while armed: the gap begins with the recording, not a few ms into
    // it (the clock started in create).
    if (armed->without_clicks) session->pointer_gaps.push_back(recorder::PointerGap{0, std::nullopt});
    session->share_ended_before_start = share_ended;
    session_id = session->session_id;
    cur = recording = std::make_shared<RecordingState>(RecordingState{std::move(*session)});
  }
  auto pos = st.cursor_tracker.get();
  qv_log::info(kTarget, "tracker snapshot at F8-press (no reset)",
               {qv_log::field("snapshot", fmt::format("({}, {})", pos.first, pos.second))});
  qv_log::info(kTarget, "recording gestartet", {qv_log::field("session_id", session_id)});
  app.shell.emit("recording-started", nlohmann::json{{"session_id", session_id}});
  put_up_recording_notice(app, recording);
}

// Stops and processes the running recording, as the stopping F8 does.
void stop_running_recording(HotkeyApp& app, std::atomic<bool>& handled) {
  if (app.stop_recording) {
    app.stop_recording(app, handled);
  } else if (const auto& make = app.state->services.recorder_host) {
    auto host = make(app.state, app.shell);
    recorder::stop_recording(*host, handled);
  } else {
    qv_log::warn(kTarget, "stop_recording: kein Recorder angebunden");
  }
}

}  // namespace

void RecordingNotice::put_up(RunBeaconClose close) {
  {
    std::lock_guard lock(mutex_);
    if (!withdrawn_) {
      close_ = std::move(close);
      return;
    }
  }
  if (close) close();
}

void RecordingNotice::withdraw() {
  RunBeaconClose close;
  {
    std::lock_guard lock(mutex_);
    if (withdrawn_) return;
    withdrawn_ = true;
    close = std::move(close_);
  }
  if (close) close();
}

void stop_stored_listener(AppState& state) {
  std::optional<ListenerHandle> old;
  {
    std::lock_guard lock(state.listener.mutex);
    old = std::exchange(state.listener.value, std::nullopt);
  }
  if (old && *old) (*old)->store(true);
}

void show_main_window(AppHandle& shell) {
  (void)shell.window_show();
  (void)shell.window_set_focus();
}

bool handle_f8_press(HotkeyApp& app, std::atomic<bool>& handled) {
  AppState& st = *app.state;
  qv_log::info(kTarget, "F8 trigger detected — dispatching");
  bool has_pending = st.pending.get() != nullptr;
  qv_log::info(kTarget, "F8: pending-single-check", {qv_log::field("has_pending_single", has_pending)});
  if (has_pending) {
    if (!handled.exchange(true)) start_hotkey_capture(app);
    return true;
  }
  auto rec = st.recording_state.get();
  const char* mode = !rec ? "none" : std::holds_alternative<RecordingArmed>(rec->phase) ? "Armed" : "Recording";
  qv_log::info(kTarget, "F8: recording-mode-check", {qv_log::field("recording_mode", std::string(mode))});
  if (!rec) {
    qv_log::warn(kTarget, "F8: no active session — Hotkey is no-op.");
    return false;
  }
  if (std::holds_alternative<RecordingArmed>(rec->phase)) {
    qv_log::info(kTarget, "F8: transitioning Armed → Recording");
    start_recording(app);
    return false;
  }
  qv_log::info(kTarget, "F8: transitioning Recording → done");
  stop_running_recording(app, handled);
  handled.store(true);
  return true;
}

void pointer_device_changed(AppState& state, bool available) {
  bool changed = false;
  {
    std::lock_guard lock(state.recording_state.mutex);
    auto& cur = state.recording_state.value;
    if (!cur) return;
    if (auto* armed = std::get_if<RecordingArmed>(&cur->phase)) {
      changed = armed->without_clicks == available;
      armed->without_clicks = !available;
    } else {
      changed = std::get<recorder::RecordingSession>(cur->phase).pointer_changed(available);
    }
  }
  if (!changed) return;
  qv_log::info(kTarget, available ? "recording: Zeigegerät verfügbar — Klicks werden aufgenommen"
                                  : "recording: kein Zeigegerät mehr — Klicks werden nicht aufgenommen");
}

bool end_session_without_f8(HotkeyApp& app, std::atomic<bool>& handled) {
  AppState& st = *app.state;
  std::shared_ptr<PendingCapture> pending;
  {
    std::lock_guard lock(st.pending.mutex);
    pending = std::exchange(st.pending.value, nullptr);
  }
  if (pending) {
    handled.store(true);
    stop_stored_listener(st);
    show_main_window(app.shell);
    qv_log::warn(kTarget, "capture-session beendet — kein Gerät mit F8 mehr");
    app.shell.emit("capture-error", nlohmann::json{{"error", kF8GoneCapture}});
    return true;
  }
  std::shared_ptr<RecordingState> armed;
  bool recording = false;
  {
    std::lock_guard lock(st.recording_state.mutex);
    auto& cur = st.recording_state.value;
    if (cur && std::holds_alternative<RecordingArmed>(cur->phase)) {
      armed = std::exchange(cur, nullptr);
    } else if (cur) {
      // Marked under the lock, so the result says why the recording ended here.
      std::get<recorder::RecordingSession>(cur->phase).f8_lost = true;
      recording = true;
    }
  }
  if (armed) {
    handled.store(true);
    stop_stored_listener(st);
    std::shared_ptr<qv_capture_linux::screencast::pipewire_capture::ScreencastCapture> cast;
    {
      std::lock_guard lock(st.screencast.mutex);
      cast = std::exchange(st.screencast.value, nullptr);
    }
    cast.reset();
    show_main_window(app.shell);
    qv_log::warn(kTarget, "recording (armed) beendet — kein Gerät mit F8 mehr");
    app.shell.emit("recording-done", nlohmann::json{{"error", kF8GoneArmed}});
    return true;
  }
  if (!recording) return false;
  if (handled.exchange(true)) return true;
  qv_log::warn(kTarget, "recording beendet — kein Gerät mit F8 mehr; das Aufgenommene wird verarbeitet");
  stop_running_recording(app, handled);
  stop_stored_listener(st);
  return true;
}

void trigger_cancel(HotkeyApp& app) {
  AppState& st = *app.state;
  qv_log::info(kTarget, "trigger_cancel: entry");
  std::shared_ptr<PendingCapture> pending;
  {
    std::lock_guard lock(st.pending.mutex);
    pending = std::exchange(st.pending.value, nullptr);
  }
  std::shared_ptr<RecordingState> old_state;
  {
    std::lock_guard lock(st.recording_state.mutex);
    old_state = std::exchange(st.recording_state.value, nullptr);
  }
  bool was_active = static_cast<bool>(old_state);
  old_state.reset();  // a dropped session keeps what it already wrote
  stop_stored_listener(st);
  std::shared_ptr<qv_capture_linux::screencast::pipewire_capture::ScreencastCapture> cast;
  {
    std::lock_guard lock(st.screencast.mutex);
    cast = std::exchange(st.screencast.value, nullptr);
  }
  cast.reset();  // stops the stream outside the lock
  if (!pending && !was_active) return;
  show_main_window(app.shell);
  if (pending) {
    qv_log::info(kTarget, "capture-session per Hotkey abgebrochen");
    app.shell.emit("capture-cancelled", nullptr);
  }
  if (was_active) {
    qv_log::info(kTarget, "recording-session per Hotkey abgebrochen");
    app.shell.emit("recording-cancelled", nullptr);
    notify(st, "Korvane — Aufnahme abgebrochen", "Die Aufnahme wurde verworfen (keine Verarbeitung).");
  }
}

}  // namespace qv_app_lib
