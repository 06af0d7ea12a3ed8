#pragma once
// The application's managed state: one lock per slot. Command bodies lock one
// slot at a time, copy what they need and release it before any I/O.

#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "do_zave/beneath.hpp"
#include "do_zave/error.hpp"
#include "do_zave/project.hpp"
#include "do_zave/results.hpp"
#include "qv_app_lib/recorder/pointer_trail.hpp"
#include "qv_runtime/backends.hpp"
#include "qv_runtime/runtime.hpp"

namespace qv_capture_linux::screencast::pipewire_capture {
class ScreencastCapture;
}

namespace qv_app_lib {

class AppHandle;
class AppState;
struct HotkeyApp;

namespace recorder {
class RecorderHost;
}

// One log record for the page.
struct LogLine {
  std::uint64_t seq = 0;
  std::string level;
  std::string message;
  std::uint64_t timestamp_ms = 0;
};

// The log ring and the sequence counter share one lock so that the ring's
// order always equals the number order (the page asks for "seq > highest seen").
struct LogRing {
  std::mutex mutex;
  std::deque<LogLine> lines;
  std::uint64_t seq = 0;
};

// The open run log of the project (anchors/korvane.log); -1 when none.
// Bounded while it is open: its first lines (the head) stay; once the lines
// after them pass `tail_limit`, the older of those are dropped down to the
// newest `tail_keep`, except each script run's start and outcome lines, and
// a line says how much went (see log_layer.cpp).
struct LogFile {
  std::mutex mutex;
  int fd = -1;  // opened for reading too: the newest part is moved down
  std::uint64_t head_limit = std::uint64_t(1) << 20;
  std::uint64_t tail_limit = std::uint64_t(15) << 20;
  std::uint64_t tail_keep = std::uint64_t(8) << 20;

  // Where the open file stands, in bytes from its start: its size; the end
  // of the head (0 while it is being written); the end of the run lines kept
  // from dropped parts (0 before the first drop); the start of the lines
  // after the note on what was dropped.
  std::uint64_t size = 0;
  std::uint64_t head_end = 0;
  std::uint64_t kept_end = 0;
  std::uint64_t tail_start = 0;
  std::uint64_t dropped_lines = 0;
  std::uint64_t dropped_bytes = 0;
  // The run lines after tail_start: (offset, length).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> milestones;

  ~LogFile();
  // Puts `new_fd` (an empty file) in, closing the file held before.
  void replace(int new_fd);
};

template <typename T>
struct Slot {
  mutable std::mutex mutex;
  T value{};

  T get() const {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(T v) {
    T old;
    {
      std::lock_guard lock(mutex);
      old = std::exchange(value, std::move(v));
    }
    // `old` (a runtime, a capture session) is released outside the lock.
  }
};

// The stop of one set of hotkey-listener threads: storing true ends them. The
// eventfd wakes every thread waiting on its devices at once; it is never
// read, so it stays readable for each of them.
class ListenerStop {
 public:
  ListenerStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ListenerStop() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListenerStop(const ListenerStop&) = delete;
  ListenerStop& operator=(const ListenerStop&) = delete;

  void store(bool stop) {
    flag_.store(stop);
    if (stop && fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
    }
  }
  bool load() const { return flag_.load(); }
  // -1 when no eventfd could be made; the threads then look at the flag on a timer.
  int wake_fd() const { return fd_; }

 private:
  std::atomic<bool> flag_{false};
  int fd_ = -1;
};
using ListenerHandle = std::shared_ptr<ListenerStop>;

// One start of the listener: its stop flag and whether any watched device can
// report F8 and F9. Without them a hidden window could never be brought back.
struct HotkeyListener {
  ListenerHandle stop{};
  bool f8 = false;
  bool f9 = false;
  bool pointer = false;  // a device with mouse buttons: clicks can be recorded
  // Whether such a device is watched now (they come and go while armed).
  std::function<bool()> pointer_now{};
};

// How a run without F9 stays reachable while its window is hidden: the
// desktop notification's actions and a second start of the program.
struct RunBeaconCallbacks {
  std::function<void()> stop;  // the notification's "Stop"
  std::function<void()> show;  // the notification itself, or `korvane` started again
};
// Withdraws what the beacon put up; called once when the run ends.
using RunBeaconClose = std::function<void()>;

// The script run in progress and how the last one ended. One run at a time:
// `active` is set under the lock by the run_script that wins.
struct ScriptRun {
  bool active = false;
  std::uint64_t id = 0;
  // "" before the first run, then "running", "finished", "aborted", "failed".
  std::string outcome;
  std::string error;
  std::int64_t line = 0;  // the error's script line, 0 when it names none
  bool f9 = false;        // whether F9 can end this run
  bool stop_requested = false;
  std::string stopped_by;                      // "page" or "notification" when not F9
  bool shown_for_second_start = false;         // the window is wanted back during this run
  bool notification_stop = true;               // without F9: the run's notification shows Stop
  std::optional<qv_runtime::Runtime> runtime;  // the running copy, for Stop
};

// The exclusive flocks on the directories of the projects this Korvane opens
// or has open, one per directory however many claims share it: a Korvane on
// another session bus (another login) cannot open such a project meanwhile.
struct ProjectLocks {
  struct Held {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    std::size_t claims = 0;
  };
  std::mutex mutex;
  std::vector<Held> held;
};

// One claim of a project directory (see claim_project_dir); the directory's
// lock is released with its last claim.
class ProjectClaim {
 public:
  ProjectClaim(std::shared_ptr<ProjectLocks> locks, dev_t dev, ino_t ino)
      : locks_(std::move(locks)), dev_(dev), ino_(ino) {}
  ~ProjectClaim();
  ProjectClaim(const ProjectClaim&) = delete;
  ProjectClaim& operator=(const ProjectClaim&) = delete;

 private:
  std::shared_ptr<ProjectLocks> locks_;
  dev_t dev_;
  ino_t ino_;
};
using ProjectClaimHandle = std::shared_ptr<const ProjectClaim>;

// Defined by the capture-session and recorder code; the state only holds them.
struct PendingCapture;
struct RecordingState;

// Everything the core reaches outside its own process: the backends, the
// portal probes, the hotkey listener and the desktop notifications. The
// defaults talk to the real desktop; tests replace single entries.
struct Services {
  // A uinput or tablet backend for a screen of width × height.
  using MakeInput = std::function<do_zave::CoreResult<qv_runtime::InputHandle>(std::uint32_t, std::uint32_t)>;
  std::function<qv_runtime::CaptureHandle()> make_capture;
  MakeInput make_uinput;
  MakeInput make_tablet;
  std::function<do_zave::CoreResult<qv_runtime::InputHandle>(std::optional<std::string>,
                                                             std::function<void(const std::string&)>)>
      start_portal;
  std::function<qv_runtime::MatcherHandle()> make_matcher;
  // One screenshot of screen 0 through a fresh portal capture object.
  std::function<do_zave::CoreResult<do_zave::CapturedFrame>()> screenshot_once;
  // The screen size when no screenshot can tell it (X11 without a Screenshot
  // portal); empty or nullopt: unknown.
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()> screen_size_fallback;
  std::function<bool()> probe_screencast;
  // Starts listener threads on the input devices (see hotkey_listener.hpp).
  std::function<HotkeyListener(const HotkeyApp&)> start_hotkey_listener;
  // Whether a readable input device reports F8 (see readable_f8_device).
  std::function<bool()> f8_device_readable;
  // The recorder as the listener threads and the stopping F8 reach it; empty
  // when the program links no recorder (nothing is recorded then).
  std::function<std::shared_ptr<recorder::RecorderHost>(const std::shared_ptr<AppState>&, AppHandle&)> recorder_host;
  // Creates and starts the recorder's ScreenCast frame source with a restore
  // token; blocks while the share dialog is open. The error is a message text.
  std::function<
      std::expected<std::shared_ptr<qv_capture_linux::screencast::pipewire_capture::ScreencastCapture>, std::string>(
          std::optional<std::string> restore_token, std::function<void(const std::string&)> on_restore_token)>
      start_screencast;
  // Shows a desktop notification; returns at once.
  std::function<void(std::string title, std::string body)> notify;
  // Takes the notifications of `notify` still shown off the desktop.
  std::function<void()> withdraw_notifications;
  // Puts up the run's way back (notification with Stop, the answer to a second
  // program start) while the window is hidden without F9; returns at once.
  std::function<RunBeaconClose(std::string title, std::string body, RunBeaconCallbacks callbacks)> run_beacon;
  // Whether the desktop's notification server shows action buttons; unset: assumed.
  std::function<bool()> notification_actions;
  // The waits of the hidden-window procedure.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runtime clock handed to new runtimes.
  qv_runtime::ClockHandle runtime_clock;
  // Runs between the single file effects of a change that spans several
  // files (a rename links, writes anchors.toml, removes); tests stop or kill
  // the process there and look at the disk. Empty: nothing runs.
  std::function<void(std::string_view step)> file_step;
};

// The services that reach the real desktop.
Services default_services();

// The root window's size on the X server `display` (nullptr: $DISPLAY), as a
// full-desktop screenshot would measure it; nullopt when no server answers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> x11_screen_size(const char* display);

class AppState {
 public:
  explicit AppState(Services services = default_services());

  std::shared_ptr<LogRing> log_ring = std::make_shared<LogRing>();
  std::shared_ptr<LogFile> log_file = std::make_shared<LogFile>();
  Slot<std::optional<qv_runtime::Runtime>> runtime;
  Slot<std::optional<do_zave::Project>> project;
  std::shared_ptr<ProjectLocks> project_locks = std::make_shared<ProjectLocks>();
  // The open project's claim: changed together with `project` (under both
  // locks), null without a project or where its directory cannot be locked.
  Slot<ProjectClaimHandle> project_claim;
  // The open project's folder, pinned with it: writes to its path are refused
  // once the path leads elsewhere (do_zave::RootPin).
  Slot<std::shared_ptr<const do_zave::RootPin>> project_pin;
  Slot<std::shared_ptr<PendingCapture>> pending;
  Slot<std::optional<ListenerHandle>> listener;
  Slot<std::shared_ptr<RecordingState>> recording_state;  // null: idle
  Slot<std::pair<std::int32_t, std::int32_t>> cursor_tracker;
  // The tracker's recent moves with their times (see note_pointer_motion).
  Slot<recorder::PointerTrail> pointer_trail;
  Slot<std::shared_ptr<qv_capture_linux::screencast::pipewire_capture::ScreencastCapture>> screencast;
  Slot<do_zave::CaptureCapability> capture_capability;
  // The desktop's keyboard layout when it is readable and not German.
  Slot<std::optional<std::string>> foreign_keyboard_layout;
  Slot<do_zave::AppConfig> config;
  // The RemoteDesktop input backend granted in this program run. Runtime
  // builds with the portal chosen take it over, so the desktop asks for the
  // permission once, not at every project switch; dropped when another
  // backend is chosen or its worker has ended.
  Slot<qv_runtime::InputHandle> kept_portal;
  Slot<ScriptRun> script_run;

  Services services;
};

// The slot steps shared by the command bodies.
std::expected<qv_runtime::Runtime, std::string> runtime_or_error(const AppState& state);
std::expected<do_zave::Project, std::string> project_or_error(const AppState& state);

inline constexpr const char* kRuntimeNotInitialized = "runtime not initialized";
inline constexpr const char* kNoProject = "kein Projekt geöffnet";

}  // namespace qv_app_lib
