// The recording session commands: arming a recording (with its ScreenCast
// frame source on a thread of its own), cancelling it from the window, and
// deleting the click frames of a finished session.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "do_zave/files.hpp"
#include "do_zave/utf8.hpp"
#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/hotkey_listener.hpp"
#include "qv_capture_linux/screencast.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {
namespace {

namespace fs = std::filesystem;
using qv_capture_linux::screencast::pipewire_capture::ScreencastCapture;
using CastPtr = std::shared_ptr<ScreencastCapture>;

constexpr const char* kTarget = "qv_app_lib::commands";

void wait(AppState& st, std::chrono::milliseconds d) {
  if (st.services.sleep) {
    st.services.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Others may still hold a reference to the source (the recorder reads frames
// under the slot's lock), so the stream is stopped explicitly, not by release.
void stop_cast(CastPtr cast) {
  if (cast) cast->stop();
}

CastPtr take_cast(AppState& st) {
  std::lock_guard lock(st.screencast.mutex);
  return std::exchange(st.screencast.value, nullptr);
}

bool recording_idle(AppState& st) {
  std::lock_guard lock(st.recording_state.mutex);
  return st.recording_state.value == nullptr;
}

HotkeyListener fresh_listener(HotkeyApp& app) {
  AppState& st = *app.state;
  stop_stored_listener(st);
  HotkeyListener fresh = st.services.start_hotkey_listener ? st.services.start_hotkey_listener(app) : HotkeyListener{};
  if (!fresh.stop) fresh.stop = std::make_shared<qv_app_lib::ListenerStop>();
  return fresh;
}

void store_listener(AppState& st, ListenerHandle fresh) {
  std::optional<ListenerHandle> displaced;
  {
    std::lock_guard lock(st.listener.mutex);
    displaced = std::exchange(st.listener.value, std::move(fresh));
  }
  // Another start may have stored its handle meanwhile; that one must end too.
  if (displaced && *displaced) (*displaced)->store(true);
}

void start_screencast_thread(HotkeyApp& app) {
  try {
    std::thread([app]() mutable {
      try {
        recording_screencast_thread(std::move(app));
      } catch (const std::exception& e) {
        qv_log::info(kTarget, "recording: ScreencastCapture nicht verfügbar — Fallback (Tracker + Portal-Screenshot)",
                     {qv_log::field("error", std::string(e.what()))});
      }
    }).detach();
  } catch (const std::system_error& e) {
    qv_log::info(kTarget, "recording: ScreencastCapture nicht verfügbar — Fallback (Tracker + Portal-Screenshot)",
                 {qv_log::field("error", std::string(e.what()))});
  }
}

}  // namespace

std::string recording_anchor_prefix(std::string_view anchor_prefix) {
  std::string p = trim_ws(anchor_prefix);
  return p.empty() ? std::string("recorded") : p;
}

bool is_plain_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !do_zave::contains_nul(name);
}

std::expected<RecordingArm, std::string> start_recording_session(HotkeyApp& app, const std::string& anchor_prefix,
                                                                 bool without_clicks_ok) {
  AppState& st = *app.state;
  if (auto n = check_name(anchor_prefix); !n) return std::unexpected(n.error());
  std::string prefix = recording_anchor_prefix(anchor_prefix);

  auto project = st.project.get();
  if (!project) return std::unexpected(std::string(kNoProject));
  fs::path recordings = project->root / "recordings";
  // Beneath the project root: a recordings/ that is a link is refused here,
  // before the window goes away.
  auto tree = project_tree(project->root);
  if (!tree) return std::unexpected("recordings-dir anlegen: " + tree.error());
  if (auto made = tree->dir("recordings", true); !made) {
    return std::unexpected("recordings-dir anlegen: " + made.error().message());
  }

  // F8 starts and stops a recording and only F8/F9 bring the hidden window
  // back: without a device that reports F8 the user would be stranded.
  HotkeyListener listener = fresh_listener(app);
  if (!listener.f8) {
    listener.stop->store(true);
    qv_log::warn(kTarget, "recording nicht gestartet — kein Eingabegerät mit F8");
    return std::unexpected(std::string(kNoF8Device));
  }
  // Without mouse buttons the clicks of the demonstration are lost: the user
  // is told before anything hides and decides whether to record keys only.
  if (!listener.pointer && !without_clicks_ok) {
    listener.stop->store(true);
    qv_log::warn(kTarget, "recording nicht gestartet — kein Zeigegerät mit Maustasten lesbar");
    return RecordingArm::NoPointerDevice;
  }

  std::shared_ptr<RecordingState> previous;
  {
    std::lock_guard lock(st.recording_state.mutex);
    previous = std::exchange(st.recording_state.value, std::make_shared<RecordingState>(
                                                           RecordingState{RecordingArmed{prefix, !listener.pointer}}));
  }
  // A running recording loses its events here; its frames stay on disk.
  if (previous) qv_log::warn(kTarget, "recording_state war nicht leer — wird überschrieben");
  previous.reset();
  // A mouse that came or went between the scan and the armed state.
  if (listener.pointer_now) pointer_device_changed(st, listener.pointer_now());

  store_listener(st, std::move(listener.stop));

  // A notification of an earlier run or recording still shown would be in
  // the recorded frames, and a click could land on it.
  if (st.services.withdraw_notifications) st.services.withdraw_notifications();
  if (auto hidden = app.shell.window_hide(); !hidden) return std::unexpected("hide window: " + hidden.error());
  wait(st, std::chrono::milliseconds(200));

  auto capability = st.capture_capability.get();
  if (capability.probed && !capability.screencast) {
    qv_log::info(kTarget,
                 "recording: ScreenCast laut Capability-Probe nicht verfügbar — überspringe Start, nutze Fallback");
  } else {
    stop_cast(take_cast(st));
    start_screencast_thread(app);
  }

  auto runtime = st.runtime.get();
  auto config = st.config.get();
  std::int32_t cx = static_cast<std::int32_t>(config.screen_width / 2);
  std::int32_t cy = static_cast<std::int32_t>(config.screen_height / 2);
  if (runtime && runtime->input()) {
    if (auto moved = runtime->input()->move_to(cx, cy); moved) {
      qv_log::info(kTarget, "cursor zur Bildschirmmitte gefahren", {qv_log::field("x", cx), qv_log::field("y", cy)});
    } else {
      qv_log::warn(kTarget, "move_mouse to center fehlgeschlagen — Tracker-Sync ungenau",
                   {qv_log::field("error", moved.error().message())});
    }
  }
  wait(st, std::chrono::milliseconds(50));
  st.cursor_tracker.set({cx, cy});
  note_pointer_motion(st, {cx, cy});
  qv_log::info(kTarget, "cursor tracker auf Bildschirmmitte gesynced",
               {qv_log::field("x", cx), qv_log::field("y", cy)});

  if (capability.probed && !capability.screenshot && !capability.screencast) {
    qv_log::warn(kTarget,
                 "recording armed OHNE verfügbare Bildaufnahme — es entstehen keine Bild-Anchors (nur "
                 "Tastatur/Maus-Koordinaten). Prüfe das xdg-desktop-portal auf diesem System.");
  }
  qv_log::info(kTarget, "recording armed");
  return RecordingArm::Armed;
}

void recording_screencast_thread(HotkeyApp app) {
  AppState& st = *app.state;
  constexpr const char* kFallback =
      "recording: ScreencastCapture nicht verfügbar — Fallback (Tracker + Portal-Screenshot)";
  constexpr const char* kDiscarded = "recording: ScreenCast bereit, aber Aufnahme bereits beendet — verworfen";
  if (!st.services.start_screencast) {
    qv_log::info(kTarget, kFallback, {qv_log::field("error", std::string("no ScreenCast service"))});
    return;
  }
  auto started = st.services.start_screencast(read_token(screencast_token_path()), save_screencast_token);
  if (!started) {
    qv_log::info(kTarget, kFallback, {qv_log::field("error", started.error())});
    return;
  }
  CastPtr cast = std::move(*started);
  wait(st, std::chrono::milliseconds(400));
  if (recording_idle(st)) {
    qv_log::info(kTarget, kDiscarded);
    stop_cast(std::move(cast));
    return;
  }
  CastPtr older;
  {
    std::lock_guard lock(st.screencast.mutex);
    older = std::exchange(st.screencast.value, cast);
  }
  stop_cast(std::move(older));
  // A cancel between the check above and the store has already emptied the
  // slot; without this second look the screen share would stay live.
  if (recording_idle(st)) {
    CastPtr mine;
    {
      std::lock_guard lock(st.screencast.mutex);
      if (st.screencast.value == cast) mine = std::exchange(st.screencast.value, nullptr);
    }
    qv_log::info(kTarget, kDiscarded);
    // Whoever took it out of the slot stops it; two stops at once would race.
    stop_cast(std::move(mine));
    return;
  }
  qv_log::info(kTarget, "recording: ScreencastCapture als primäre Quelle aktiv");
}

std::expected<void, std::string> cancel_recording_session(HotkeyApp& app) {
  AppState& st = *app.state;
  std::shared_ptr<RecordingState> old;
  {
    std::lock_guard lock(st.recording_state.mutex);
    old = std::exchange(st.recording_state.value, nullptr);
  }
  old.reset();  // nothing is written or processed; saved frames stay
  stop_stored_listener(st);
  stop_cast(take_cast(st));
  show_main_window(app.shell);
  app.shell.emit("recording-cancelled", nullptr);
  if (st.services.notify) {
    st.services.notify("Korvane — Aufnahme abgebrochen", "Die Aufnahme wurde verworfen (keine Verarbeitung).");
  }
  qv_log::info(kTarget, "recording cancelled");
  return {};
}

std::expected<std::uint32_t, std::string> cleanup_recording_screenshots(AppState& state,
                                                                        const std::string& session_id) {
  auto project = state.project.get();
  if (!project) return std::unexpected(std::string(kNoProject));
  fs::path dir = project->root / "recordings" / session_id;
  std::string shown = dir.native();
  auto missing = [&] { return std::unexpected(fmt::format("Session-Verzeichnis existiert nicht: {}", shown)); };
  // Anything but one plain name would address another directory (or, with a
  // NUL, a shortened name) and delete frames outside the session.
  if (!is_plain_entry_name(session_id)) return missing();
  // A link named as the session is no session folder.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return missing();
  // The session folder is reached beneath the project root: with recordings/
  // a link, no frame outside the project is deleted.
  auto tree = do_zave::Beneath::open(project->root);
  if (!tree) return std::unexpected(fmt::format("read_dir {}: {}", shown, tree.error().message()));
  auto opened = tree->dir(fs::path("recordings") / session_id);
  if (!opened) {
    if (do_zave::is_link_refusal(opened.error())) return std::unexpected(opened.error().message());
    return missing();
  }
  int fd = opened->release();
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    int code = errno;
    ::close(fd);
    return std::unexpected(fmt::format("read_dir {}: {}", shown, do_zave::IoError::from_errno(code).message()));
  }
  std::uint32_t deleted = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (!do_zave::is_valid_utf8(name) || !name.starts_with("click_") || !name.ends_with(".png")) continue;
    // Only regular files: a directory or a link of that name stays, and
    // unlinkat never follows a link.
    struct stat est {};
    if (::fstatat(fd, entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(est.st_mode)) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) {
      ++deleted;
    } else {
      qv_log::warn(kTarget, "cleanup: file remove fehlgeschlagen",
                   {qv_log::field("error", do_zave::IoError::from_errno(errno).message()),
                    qv_log::field("path", (dir / std::string(name)).native())});
    }
  }
  ::closedir(listing);
  qv_log::info(kTarget, "recording cleanup done",
               {qv_log::field("session_id", session_id), qv_log::field("deleted", deleted)});
  return deleted;
}

}  // namespace qv_app_lib
