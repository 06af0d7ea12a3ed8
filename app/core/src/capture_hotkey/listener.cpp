// Listener threads over the evdev character devices. Each read() of a device
// is one batch: when F8 or F9 ends a thread, the rest of its batch is dropped,
// so the reads must not be split into single events by a library.
#include "qv_app_lib/hotkey_listener.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <map>
#include <mutex>
#include <set>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "do_zave/error.hpp"
#include "do_zave/utf8.hpp"
#include "qv_app_lib/recorder/events.hpp"
#include "qv_input_linux/tablet.hpp"
#include "qv_input_linux/uinput_backend.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {
namespace {

constexpr const char* kTarget = "qv_app_lib::capture_hotkey";
constexpr const char* kInputDir = "/dev/input";
using qv_log::field;

// Shared by every listener thread of every start; only thins out debug lines.
std::atomic<std::uint64_t> g_rel_samples{0};
std::atomic<std::uint64_t> g_abs_samples{0};

// Bit arrays as EVIOCGBIT fills them. The sizes cover EV_MAX, KEY_MAX,
// REL_MAX and ABS_MAX.
constexpr std::size_t kEvBytes = 8;
constexpr std::size_t kKeyBytes = (KEY_MAX + 8) / 8;
constexpr std::size_t kAxisBytes = 8;
constexpr std::size_t kNameBytes = 256;

bool has_bit(const unsigned char* bits, std::size_t len, unsigned bit) {
  return bit / 8 < len && ((bits[bit / 8] >> (bit % 8)) & 1U) != 0;
}

struct Capabilities {
  bool keyboard_keys = false;  // KEY_A
  bool mouse_buttons = false;  // BTN_LEFT
  bool f8 = false;
  bool f9 = false;
  bool rel = false;
  bool abs = false;
  bool qualifies() const { return keyboard_keys || mouse_buttons || rel || abs; }
};

// None when the descriptor is no event device.
std::optional<Capabilities> read_capabilities(int fd) {
  std::array<unsigned char, kEvBytes> ev{};
  if (::ioctl(fd, EVIOCGBIT(0, ev.size()), ev.data()) < 0) return std::nullopt;
  Capabilities caps;
  caps.rel = has_bit(ev.data(), ev.size(), EV_REL);
  caps.abs = has_bit(ev.data(), ev.size(), EV_ABS);
  if (has_bit(ev.data(), ev.size(), EV_KEY)) {
    std::array<unsigned char, kKeyBytes> keys{};
    if (::ioctl(fd, EVIOCGBIT(EV_KEY, keys.size()), keys.data()) >= 0) {
      caps.keyboard_keys = has_bit(keys.data(), keys.size(), KEY_A);
      caps.mouse_buttons = has_bit(keys.data(), keys.size(), BTN_LEFT);
      caps.f8 = has_bit(keys.data(), keys.size(), KEY_F8);
      caps.f9 = has_bit(keys.data(), keys.size(), KEY_F9);
    }
  }
  return caps;
}

std::string device_name(int fd) {
  std::array<char, kNameBytes> name{};
  const int n = ::ioctl(fd, EVIOCGNAME(name.size()), name.data());
  if (n <= 0) return "?";
  const std::size_t len = ::strnlen(name.data(), std::min<std::size_t>(static_cast<std::size_t>(n), name.size()));
  return do_zave::utf8_lossy(std::string_view(name.data(), len));
}

// Korvane's own virtual devices type and click for scripts: an F9 a script
// types must not abort its own run, and injected clicks are no user's clicks.
bool is_own_virtual_device(std::string_view name) {
  for (const char* own : {qv_input_linux::kKeyboardName, qv_input_linux::kMouseName,
                          qv_input_linux::tablet::kTabletName, qv_input_linux::tablet::kScrollName}) {
    if (name == own) return true;
  }
  return false;
}

struct AbsState {
  AbsRanges ranges;
  std::int32_t last_x = 0;
  std::int32_t last_y = 0;
};

// ABS_X and ABS_Y with their current values; none unless both can be read.
std::optional<AbsState> read_abs_state(int fd) {
  std::array<unsigned char, kAxisBytes> axes{};
  if (::ioctl(fd, EVIOCGBIT(EV_ABS, axes.size()), axes.data()) < 0) return std::nullopt;
  if (!has_bit(axes.data(), axes.size(), ABS_X) || !has_bit(axes.data(), axes.size(), ABS_Y)) return std::nullopt;
  input_absinfo x{};
  input_absinfo y{};
  if (::ioctl(fd, EVIOCGABS(ABS_X), &x) < 0 || ::ioctl(fd, EVIOCGABS(ABS_Y), &y) < 0) return std::nullopt;
  return AbsState{AbsRanges{x.minimum, x.maximum, y.minimum, y.maximum}, x.value, y.value};
}

std::string abs_info_text(const std::optional<AbsState>& abs) {
  if (!abs) return "None";
  const AbsRanges& r = abs->ranges;
  return fmt::format("Some(AbsRanges {{ x_min: {}, x_max: {}, y_min: {}, y_max: {} }})", r.x_min, r.x_max, r.y_min,
                     r.y_max);
}

std::pair<std::uint32_t, std::uint32_t> screen_size(const AppState& state) {
  const do_zave::AppConfig config = state.config.get();
  return {config.screen_width, config.screen_height};
}

// 0..size-1 in the tracker's type; a screen of size 0 pins everything to 0.
std::int32_t clamp_to_screen(std::int64_t v, std::uint32_t size) {
  const std::int64_t hi = size == 0 ? 0 : std::min<std::int64_t>(std::int64_t{size} - 1, INT32_MAX);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, hi));
}

std::optional<recorder::MouseButton> mouse_button(std::uint16_t code) {
  switch (code) {
    case BTN_LEFT: return recorder::MouseButton::Left;
    case BTN_RIGHT: return recorder::MouseButton::Right;
    case BTN_MIDDLE: return recorder::MouseButton::Middle;
    default: return std::nullopt;
  }
}

// The devices one start watches: the device threads leave it when their
// device goes, the hot-plug watcher adds the ones that come. The devices with
// mouse buttons are counted: a recording must know when clicks can be read.
struct Fleet {
  std::mutex mutex;
  std::set<std::string> paths;
  std::size_t f8_devices = 0;
  bool had_f8 = false;
  std::size_t pointer_devices = 0;
  // Called (outside the lock) when the first pointer device comes or the last
  // one is lost; not when the start's own stop ends the threads.
  std::function<void(bool available)> on_pointer;

  bool add(const std::string& path, const Capabilities& caps) {
    std::function<void(bool)> tell;
    {
      std::lock_guard lock(mutex);
      if (!paths.insert(path).second) return false;
      if (caps.f8) ++f8_devices, had_f8 = true;
      if (caps.mouse_buttons && ++pointer_devices == 1) tell = on_pointer;
    }
    if (tell) tell(true);
    return true;
  }
  // `lost`: the device failed or went away, rather than being let go.
  void remove(const std::string& path, const Capabilities& caps, bool lost) {
    std::function<void(bool)> tell;
    {
      std::lock_guard lock(mutex);
      if (paths.erase(path) != 1) return;
      if (caps.f8 && f8_devices > 0) --f8_devices;
      if (caps.mouse_buttons && pointer_devices > 0 && --pointer_devices == 0 && lost) tell = on_pointer;
    }
    if (tell) tell(false);
  }
  bool contains(const std::string& path) {
    std::lock_guard lock(mutex);
    return paths.contains(path);
  }
  bool has_pointer() {
    std::lock_guard lock(mutex);
    return pointer_devices > 0;
  }
  // Whether F8 was watched once and no device with it is left.
  bool f8_gone() {
    std::lock_guard lock(mutex);
    return had_f8 && f8_devices == 0;
  }
};

// Everything one listener thread owns.
class ListenerThread {
 public:
  ListenerThread(int fd, std::string path, HotkeyApp app, ListenerHandle stop,
                 std::shared_ptr<std::atomic<bool>> handled, Capabilities caps, std::shared_ptr<Fleet> fleet)
      : fd_(fd),
        path_(std::move(path)),
        app_(std::move(app)),
        stop_(std::move(stop)),
        handled_(std::move(handled)),
        caps_(caps),
        fleet_(std::move(fleet)) {}
  ~ListenerThread() {
    if (fd_ >= 0) ::close(fd_);
    if (fleet_) fleet_->remove(path_, caps_, lost_);
  }
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  void run();

 private:
  enum class Next { Continue, End };

  void ended() const { qv_log::debug(kTarget, "hotkey-thread beendet", {field("device", path_)}); }
  // Ended by the start (stop flag, F8, F9), not by the device.
  void let_go() { lost_ = false; }
  bool wait_readable();
  Next dispatch(const input_event& ev);
  Next resync();
  Next on_key(std::uint16_t code, std::int32_t value);
  void on_rel(std::uint16_t code, std::int32_t value);
  void on_abs(std::uint16_t code, std::int32_t value);
  void map_absolute();
  void rel_sample(const char* axis, std::int32_t value);

  int fd_;
  std::string path_;
  HotkeyApp app_;
  ListenerHandle stop_;
  std::shared_ptr<std::atomic<bool>> handled_;
  Capabilities caps_;
  std::string name_ = "?";
  std::optional<AbsState> abs_;
  std::shared_ptr<recorder::RecorderHost> recorder_;
  recorder::GestureState gesture_;
  std::shared_ptr<Fleet> fleet_;
  // Keys and buttons this thread has seen pressed and not yet released.
  std::bitset<KEY_CNT> down_;
  // After SYN_DROPPED the kernel's queue overflowed: everything up to the
  // next SYN_REPORT is a torn frame and is discarded.
  bool dropping_ = false;
  // Whether the thread ends because the device failed or went away; false
  // once the start's stop, F8 or F9 ended it.
  bool lost_ = true;
};

// Waits until the device has data (or fails) or the start is stopped; the
// timeout is the backstop for `handled`, which no descriptor signals.
bool ListenerThread::wait_readable() {
  std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {stop_->wake_fd(), POLLIN, 0}}};
  const nfds_t n = stop_->wake_fd() >= 0 ? 2 : 1;
  for (;;) {
    if (stop_->load() || handled_->load()) return false;
    const int r = ::poll(fds.data(), n, 100);
    if (r < 0 && errno != EINTR) return true;  // the read reports what is wrong
    if (r > 0 && fds[0].revents != 0) return true;
  }
}

// What libevdev does after SYN_DROPPED: the key state is read again and the
// releases and presses that were lost are handed on as if they had come.
ListenerThread::Next ListenerThread::resync() {
  std::array<unsigned char, kKeyBytes> keys{};
  if (::ioctl(fd_, EVIOCGKEY(keys.size()), keys.data()) < 0) {
    // Without the state a held button is the worse guess: all count as up.
    keys.fill(0);
  }
  std::bitset<KEY_CNT> now;
  for (unsigned code = 0; code < KEY_CNT; ++code) now[code] = has_bit(keys.data(), keys.size(), code);
  qv_log::warn(kTarget, "evdev: Ereignisse verloren (SYN_DROPPED) — Tastenzustand neu gelesen",
               {field("device", path_), field("held_before", down_.count()), field("held_now", now.count())});
  for (unsigned code = 0; code < KEY_CNT; ++code) {
    if (down_[code] && !now[code] &&
        dispatch(input_event{{}, EV_KEY, static_cast<std::uint16_t>(code), 0}) == Next::End) {
      return Next::End;
    }
  }
  for (unsigned code = 0; code < KEY_CNT; ++code) {
    if (!down_[code] && now[code] &&
        dispatch(input_event{{}, EV_KEY, static_cast<std::uint16_t>(code), 1}) == Next::End) {
      return Next::End;
    }
  }
  if (abs_) {
    if (auto fresh = read_abs_state(fd_)) {
      abs_ = fresh;
      map_absolute();
    }
  }
  return Next::Continue;
}

void ListenerThread::run() {
  name_ = device_name(fd_);
  if (caps_.abs) abs_ = read_abs_state(fd_);
  qv_log::info(kTarget, "listener-thread gestartet — device capabilities",
               {field("device", path_), field("name", name_), field("has_keyboard_keys", caps_.keyboard_keys),
                field("has_mouse_btns", caps_.mouse_buttons), field("has_rel", caps_.rel),
                field("has_abs", abs_.has_value()), field("abs_info", abs_info_text(abs_))});
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    qv_log::warn(kTarget, "set_nonblocking fehlgeschlagen",
                 {field("device", path_), field("error", do_zave::IoError::from_errno(errno).message())});
    return;
  }
  if (stop_->load()) {
    let_go();
    ended();
    return;
  }
  if (const auto& make = app_.state->services.recorder_host) recorder_ = make(app_.state, app_.shell);

  std::array<input_event, 64> batch{};
  for (;;) {
    if (!wait_readable()) {
      let_go();
      ended();
      return;
    }
    const ssize_t n = ::read(fd_, batch.data(), sizeof(batch));
    if (n < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      qv_log::warn(kTarget, "fetch_events fehlgeschlagen",
                   {field("device", path_), field("error", do_zave::IoError::from_errno(err).message())});
      ended();
      return;
    }
    if (n == 0) {
      // An event device never reports end of file; treat it like an unplug.
      qv_log::warn(kTarget, "fetch_events fehlgeschlagen",
                   {field("device", path_), field("error", std::string("end of file"))});
      ended();
      return;
    }
    const std::size_t count = static_cast<std::size_t>(n) / sizeof(input_event);
    for (std::size_t i = 0; i < count; ++i) {
      const input_event& ev = batch[i];
      if (ev.type == EV_SYN && ev.code == SYN_DROPPED) {
        dropping_ = true;
        continue;
      }
      if (dropping_) {
        if (ev.type != EV_SYN || ev.code != SYN_REPORT) continue;
        dropping_ = false;
        if (resync() == Next::End) return let_go();
        continue;
      }
      if (dispatch(ev) == Next::End) return let_go();
    }
  }
}

ListenerThread::Next ListenerThread::dispatch(const input_event& ev) {
  switch (ev.type) {
    case EV_KEY:
      if (ev.code < KEY_CNT && ev.value != 2) down_[ev.code] = ev.value != 0;
      return on_key(ev.code, ev.value);
    case EV_REL: on_rel(ev.code, ev.value); return Next::Continue;
    case EV_ABS: on_abs(ev.code, ev.value); return Next::Continue;
    default: return Next::Continue;
  }
}

ListenerThread::Next ListenerThread::on_key(std::uint16_t code, std::int32_t value) {
  const auto button = mouse_button(code);
  if (value == 1) {
    qv_log::debug(kTarget, "KEY event received", {field("code", code), field("value", value), field("device", name_)});
    if (button) {
      if (recorder_) recorder::record_button_press(*recorder_, gesture_, *button);
    } else if (code == KEY_F8) {
      if (handle_f8_press(app_, *handled_)) return Next::End;
    } else if (code == KEY_F9) {
      if (!handled_->exchange(true)) {
        trigger_cancel(app_);
        if (app_.abort_running_script) {
          app_.abort_running_script(app_);
        } else {
          abort_running_script(*app_.state);
        }
      }
      return Next::End;
    } else if (recorder_) {
      recorder::push_recording_event(*recorder_, recorder::KeyDownEvent{0, code});
    }
  } else if (value == 0) {
    if (button) {
      if (recorder_) recorder::record_button_release(*recorder_, gesture_, *button);
    } else if (recorder_) {
      recorder::push_recording_event(*recorder_, recorder::KeyUpEvent{0, code});
    }
  }
  return Next::Continue;
}

void ListenerThread::rel_sample(const char* axis, std::int32_t value) {
  const std::uint64_t sample = g_rel_samples.fetch_add(1);
  if (sample % 100 == 0) {
    qv_log::debug(kTarget, "rel event sample",
                  {field("axis", std::string(axis)), field("value", value), field("sample", sample)});
  }
}

void ListenerThread::on_rel(std::uint16_t code, std::int32_t value) {
  switch (code) {
    case REL_X:
      rel_sample("REL_X", value);
      move_tracker(*app_.state, value, 0);
      break;
    case REL_Y:
      rel_sample("REL_Y", value);
      move_tracker(*app_.state, 0, value);
      break;
    case REL_HWHEEL:
      if (recorder_) recorder::record_scroll(*recorder_, value, 0);
      break;
    case REL_WHEEL:
      if (recorder_) recorder::record_scroll(*recorder_, 0, value);
      break;
    default: break;
  }
}

void ListenerThread::on_abs(std::uint16_t code, std::int32_t value) {
  if (!abs_) return;
  if (code == ABS_X) {
    abs_->last_x = value;
  } else if (code == ABS_Y) {
    abs_->last_y = value;
  } else {
    return;
  }
  map_absolute();
}

void ListenerThread::map_absolute() {
  const auto [w, h] = screen_size(*app_.state);
  const AbsRanges& r = abs_->ranges;
  const std::int64_t px = abs_axis_to_pixel(abs_->last_x, r.x_min, r.x_max, w);
  const std::int64_t py = abs_axis_to_pixel(abs_->last_y, r.y_min, r.y_max, h);
  const std::uint64_t sample = g_abs_samples.fetch_add(1);
  if (sample % 50 == 0) {
    qv_log::debug(kTarget, "abs event sample",
                  {field("device", name_), field("abs_x", abs_->last_x), field("abs_y", abs_->last_y),
                   field("pixel_x", px), field("pixel_y", py), field("sample", sample)});
  }
  const std::pair<std::int32_t, std::int32_t> pos{clamp_to_screen(px, w), clamp_to_screen(py, h)};
  app_.state->cursor_tracker.set(pos);
  note_pointer_motion(*app_.state, pos);
}

}  // namespace

std::int64_t abs_axis_to_pixel(std::int32_t value, std::int32_t min, std::int32_t max, std::uint32_t size) {
  if (max <= min || size == 0) return 0;
  // Both factors are at most 2^32 - 1: the product fits an unsigned 64-bit value.
  const std::uint64_t span = static_cast<std::uint64_t>(std::int64_t{max} - min);
  const std::int64_t pinned = std::max<std::int64_t>(std::min(value, max), min);
  const std::uint64_t offset = static_cast<std::uint64_t>(pinned - min);
  return static_cast<std::int64_t>((std::uint64_t{size} - 1) * offset / span);
}

void move_tracker(AppState& state, std::int32_t dx, std::int32_t dy) {
  const auto [w, h] = screen_size(state);
  std::pair<std::int32_t, std::int32_t> pos;
  {
    std::lock_guard lock(state.cursor_tracker.mutex);
    auto& [x, y] = state.cursor_tracker.value;
    x = clamp_to_screen(std::int64_t{x} + dx, w);
    y = clamp_to_screen(std::int64_t{y} + dy, h);
    pos = {x, y};
  }
  note_pointer_motion(state, pos);
}

void note_pointer_motion(AppState& state, std::pair<std::int32_t, std::int32_t> position) {
  std::lock_guard lock(state.pointer_trail.mutex);
  state.pointer_trail.value.note(std::chrono::steady_clock::now(), position);
}

std::pair<std::int32_t, std::int32_t> read_tracker_position(const AppState& state) {
  return state.cursor_tracker.get();
}

void abort_running_script(AppState& state) {
  std::lock_guard lock(state.runtime.mutex);
  if (state.runtime.value) state.runtime.value->request_abort();
}

namespace {

enum class Watch { Started, Skipped, Unreadable };

// Opens `file` of /dev/input and starts its thread when it qualifies (its
// capabilities in `caps`). Unreadable: the node could not be opened or
// queried yet (a fresh node before udev has set its permissions).
Watch watch_device(const std::string& file, const HotkeyApp& app, const ListenerHandle& stop,
                   const std::shared_ptr<std::atomic<bool>>& handled, const std::shared_ptr<Fleet>& fleet,
                   Capabilities& caps_out) {
  if (!file.starts_with("event")) return Watch::Skipped;
  const std::string path = std::string(kInputDir) + "/" + file;
  if (fleet->contains(path)) return Watch::Skipped;
  // No O_NONBLOCK yet: the thread switches it on and reports when it cannot.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Watch::Unreadable;
  const auto caps = read_capabilities(fd);
  if (!caps) {
    ::close(fd);
    return Watch::Unreadable;
  }
  if (!caps->qualifies()) {
    ::close(fd);
    return Watch::Skipped;
  }
  const std::string name = device_name(fd);
  if (is_own_virtual_device(name)) {
    qv_log::debug(kTarget, "eigenes virtuelles Gerät — nicht beobachtet", {field("device", path), field("name", name)});
    ::close(fd);
    return Watch::Skipped;
  }
  if (!fleet->add(path, *caps)) {
    ::close(fd);
    return Watch::Skipped;
  }
  try {
    auto body = std::make_unique<ListenerThread>(fd, do_zave::utf8_lossy(path), app, stop, handled, *caps, fleet);
    std::thread([body = std::move(body)]() mutable {
      try {
        body->run();
      } catch (const std::exception& e) {
        qv_log::error(kTarget, "listener-thread fehlgeschlagen", {field("error", std::string(e.what()))});
      }
      body.reset();  // closes the device and leaves the fleet before the thread ends
    }).detach();
  } catch (const std::system_error& e) {
    // The ListenerThread (and with it the device) is gone with the lambda.
    qv_log::warn(kTarget, "listener-thread starten fehlgeschlagen",
                 {field("device", path), field("error", std::string(e.what()))});
    return Watch::Skipped;
  }
  caps_out = *caps;
  return Watch::Started;
}

// How long the last device with F8 may be gone before the armed session is
// ended: a KVM switch or a Bluetooth keyboard comes back within it.
constexpr std::chrono::milliseconds kF8Grace{2000};

// While the start lives: devices that appear in /dev/input are watched too,
// and a session whose last F8 device has gone for good is ended.
void hotplug_watcher(HotkeyApp app, ListenerHandle stop, std::shared_ptr<std::atomic<bool>> handled,
                     std::shared_ptr<Fleet> fleet) {
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) {
    qv_log::warn(kTarget, "evdev: /dev/input wird nicht beobachtet — neu verbundene Geräte bleiben unbeachtet",
                 {field("error", do_zave::IoError::from_errno(errno).message())});
  }
  // The watch is made in the loop, followed by a look at the directory: a
  // device that came between the start's scan and the watch is found too.
  // /dev/input itself goes when its last device goes; the watch is then
  // made again once it is back, and what appeared meanwhile is looked at.
  bool watching = false;
  bool f8_gone = false;
  std::chrono::steady_clock::time_point gone_since{};
  bool given_up = false;
  // Fresh nodes that could not be read yet, tried again until their deadline.
  std::map<std::string, std::chrono::steady_clock::time_point> retry;
  auto try_watch = [&](const std::string& file) {
    Capabilities caps;
    switch (watch_device(file, app, stop, handled, fleet, caps)) {
      case Watch::Started:
        retry.erase(file);
        qv_log::info(kTarget, "evdev: neues Eingabegerät beobachtet",
                     {field("device", std::string(kInputDir) + "/" + file), field("f8", caps.f8)});
        break;
      case Watch::Skipped: retry.erase(file); break;
      case Watch::Unreadable:
        retry.try_emplace(file, std::chrono::steady_clock::now() + std::chrono::seconds(3));
        break;
    }
  };
  auto scan = [&] {
    if (DIR* dir = ::opendir(kInputDir)) {
      while (const dirent* entry = ::readdir(dir)) try_watch(entry->d_name);
      ::closedir(dir);
    }
  };
  std::array<pollfd, 2> fds{{{in, POLLIN, 0}, {stop->wake_fd(), POLLIN, 0}}};
  alignas(inotify_event) char buf[4096];
  while (!stop->load() && !handled->load()) {
    if (in >= 0 && !watching && ::inotify_add_watch(in, kInputDir, IN_CREATE | IN_ATTRIB | IN_MOVED_TO) >= 0) {
      watching = true;
      scan();
    }
    const int r = ::poll(fds.data(), stop->wake_fd() >= 0 ? 2 : 1, 100);
    if (r > 0 && in >= 0 && (fds[0].revents & POLLIN)) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      bool overflow = false;
      for (ssize_t off = 0; n > 0 && off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->mask & IN_IGNORED) watching = false;
        if (e->mask & IN_Q_OVERFLOW) overflow = true;
        if (e->len > 0) try_watch(std::string(e->name, ::strnlen(e->name, e->len)));
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      // Events were dropped: what came meanwhile is only found by looking.
      if (overflow) {
        qv_log::warn(kTarget, "evdev: inotify-Warteschlange übergelaufen — /dev/input wird neu durchsucht");
        scan();
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = retry.begin(); it != retry.end();) {
      const std::string file = it->first;
      if (now > it->second) {
        it = retry.erase(it);
        continue;
      }
      ++it;
      try_watch(file);
    }
    if (!fleet->f8_gone()) {
      f8_gone = false;
      given_up = false;
      continue;
    }
    if (!f8_gone) {
      f8_gone = true;
      gone_since = now;
    }
    // Without a waiting session (a script run) there is nothing to end; the
    // watch goes on for the devices that come.
    if (now - gone_since >= kF8Grace && !stop->load() && !handled->load() && !given_up) {
      given_up = true;
      if (end_session_without_f8(app, *handled)) {
        qv_log::warn(kTarget, "evdev: kein Eingabegerät mit F8 mehr — die wartende Sitzung wurde beendet");
        break;
      }
    }
  }
  if (in >= 0) ::close(in);
}

}  // namespace

bool readable_f8_device() {
  bool found = false;
  if (DIR* dir = ::opendir(kInputDir)) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string file = entry->d_name;
      if (!file.starts_with("event")) continue;
      const std::string path = std::string(kInputDir) + "/" + file;
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      const auto caps = read_capabilities(fd);
      found = caps && caps->qualifies() && caps->f8 && !is_own_virtual_device(device_name(fd));
      ::close(fd);
      if (found) break;
    }
    ::closedir(dir);
  }
  return found;
}

HotkeyListener start_hotkey_listener(const HotkeyApp& app) {
  auto stop = std::make_shared<ListenerStop>();
  auto handled = std::make_shared<std::atomic<bool>>(false);
  auto fleet = std::make_shared<Fleet>();
  HotkeyListener started{.stop = stop};
  std::size_t count = 0;
  if (DIR* dir = ::opendir(kInputDir)) {
    while (const dirent* entry = ::readdir(dir)) {
      Capabilities caps;
      if (watch_device(entry->d_name, app, stop, handled, fleet, caps) == Watch::Started) {
        ++count;
        started.f8 = started.f8 || caps.f8;
        started.f9 = started.f9 || caps.f9;
        started.pointer = started.pointer || caps.mouse_buttons;
      }
    }
    ::closedir(dir);
  }
  // From here on a pointer that comes or goes is told to the recording; the
  // devices found above are in `started.pointer`.
  {
    std::lock_guard lock(fleet->mutex);
    fleet->on_pointer = [state = app.state, stop](bool available) {
      if (!stop->load()) pointer_device_changed(*state, available);
    };
  }
  started.pointer_now = [weak = std::weak_ptr<Fleet>(fleet)] {
    auto f = weak.lock();
    return f && f->has_pointer();
  };
  if (count == 0) {
    qv_log::warn(
        kTarget,
        "evdev: keine Tastatur-Devices gefunden — Hotkey-Capture nicht verfügbar. Bist du in der `input`-Gruppe? "
        "(`groups | grep input`)");
  } else {
    qv_log::info(kTarget, "evdev-hotkey-listener aktiv", {field("devices", count)});
  }
  // Also without a device at start: one plugged in later is watched too.
  try {
    std::thread(hotplug_watcher, app, stop, handled, fleet).detach();
  } catch (const std::system_error& e) {
    qv_log::warn(kTarget, "evdev: Hotplug-Beobachter starten fehlgeschlagen", {field("error", std::string(e.what()))});
  }
  return started;
}

}  // namespace qv_app_lib
