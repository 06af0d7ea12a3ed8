#include "qv_app_lib/recorder/events.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "do_zave/utf8.hpp"
#include "qv_app_lib/recorder/image_io.hpp"
#include "qv_log/log.hpp"

extern char** environ;

namespace qv_app_lib::recorder {

namespace {

constexpr const char* kTarget = "qv_app_lib::capture_hotkey";
using qv_log::field;
using namespace std::chrono_literals;

std::string button_name(MouseButton b) { return std::string(qv_runtime::mouse_button_name(b)); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (s.front() == '+') s.remove_prefix(1);
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs `xdotool getmouselocation --shell`; its standard output when it ran
// and exited with status 0.
std::optional<std::string> run_xdotool() {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  char arg0[] = "xdotool", arg1[] = "getmouselocation", arg2[] = "--shell";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdotool", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]), ::close(err[0]);
    return std::nullopt;
  }
  // Both pipes drained together so that a chatty stderr cannot stall the child.
  std::string text;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n > 0) {
        if (f.fd == out[0]) text.append(buf, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(f.fd);
        f.fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!do_zave::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::expected<void, std::string> write_frame(const std::filesystem::path& path, const ScreencastFrame& frame) {
  const std::size_t need = std::size_t(frame.width) * frame.height * 4;
  if (frame.data.size() < need) {
    return std::unexpected(fmt::format("frame holds {} of {} bytes", frame.data.size(), need));
  }
  do_zave::RgbaImage img(frame.width, frame.height,
                         std::vector<std::uint8_t>(frame.data.begin(), frame.data.begin() + std::ptrdiff_t(need)));
  return write_png_rgba(path, img);
}

// Draws the next frame number and the session directory; none when no
// recording runs.
std::optional<std::pair<std::uint32_t, std::filesystem::path>> draw_frame_number(RecorderHost& host) {
  std::optional<std::pair<std::uint32_t, std::filesystem::path>> out;
  host.with_recording([&](RecordingSession& s) {
    ++s.frame_counter;
    out.emplace(s.frame_counter, s.dir);
  });
  return out;
}

std::string click_name(std::uint32_t n) { return fmt::format("click_{}.png", n); }

// Appends a click or drag. Korvane's window is hidden while a recording runs:
// it holds the keyboard focus only when the user brought it back and clicked
// on it, and the result names that click.
void push_gesture(RecorderHost& host, TimelineEvent event, const std::string& early, bool uncertain_point = false) {
  const bool on_window = host.app().window_has_keyboard_focus();
  host.with_recording([&](RecordingSession& s) {
    if (on_window) s.click_notes[early].on_korvane_window = true;
    if (uncertain_point) s.click_notes[early].uncertain_point = true;
    s.push_event(std::move(event));
  });
}
std::string late_name(std::uint32_t n) { return fmt::format("click_{}_late.png", n); }

void record_click_fallback(RecorderHost& host, MouseButton button) {
  const Position pos = current_cursor_position(host);
  qv_log::info(kTarget, "click recorded — cursor position (fallback path)",
               {field("button", button_name(button)), field("cursor_x", pos.first), field("cursor_y", pos.second)});
  auto drawn = draw_frame_number(host);
  if (!drawn) return;
  const auto [n, dir] = *drawn;
  const std::string early = click_name(n);
  if (auto r = host.capture_primary_screen(dir / early); !r) {
    qv_log::warn(kTarget, "recording: early screenshot fehlgeschlagen — Klick wird verworfen",
                 {field("error", r.error())});
    return;
  }
  push_gesture(host, ClickEvent{0, button, early, std::nullopt, pos.first, pos.second}, early);
  RecorderHost* h = &host;
  host.spawn([h, dir = dir, n = n, early] { late_click_screenshot(*h, dir, n, early); });
}

}  // namespace

std::optional<Position> parse_xdotool_location(std::string_view output) {
  std::optional<std::int32_t> x, y;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("X=")) x = parse_i32(line.substr(2));
    if (line.starts_with("Y=")) y = parse_i32(line.substr(2));
  }
  if (x && y) return Position{*x, *y};
  return std::nullopt;
}

Position current_cursor_position(RecorderHost& host) {
  const char* session_type = std::getenv("XDG_SESSION_TYPE");
  if (session_type && ascii_iequals(session_type, "wayland")) {
    if (auto t = host.cursor_tracker()) {
      qv_log::debug(kTarget, "cursor position source=rel_tracker (wayland)",
                    {field("x", t->first), field("y", t->second)});
      return *t;
    }
  }
  if (auto out = run_xdotool()) {
    if (auto pos = parse_xdotool_location(*out)) {
      qv_log::debug(kTarget, "cursor position source=xdotool", {field("x", pos->first), field("y", pos->second)});
      return *pos;
    }
  }
  if (auto pos = host.app().cursor_position()) {
    qv_log::debug(kTarget, "cursor position source=window_shell (last resort)",
                  {field("x", pos->first), field("y", pos->second)});
    return *pos;
  }
  qv_log::warn(kTarget, "keine Cursor-Position-Quelle hat funktioniert — fallback (-1, -1)",
               {field("error", "window shell has no cursor position")});
  return {-1, -1};
}

bool is_drag(Position press, Position release) {
  const std::int64_t d = std::llabs(std::int64_t(release.first) - press.first) +
                         std::llabs(std::int64_t(release.second) - press.second);
  return d >= 6;
}

void record_button_press(RecorderHost& host, GestureState& gesture, MouseButton button) {
  gesture.press = current_cursor_position(host);
  gesture.pressed = button;
  gesture.press_frame.reset();
  // The screen before a drag moves what it drags: its anchors are cut from
  // this frame, and what a replay waits for is what was there at the press.
  if (host.with_recording([](RecordingSession&) {})) {
    if (auto f = host.screencast_frame(0); f && *f) gesture.press_frame = std::move(**f);
  }
}

void record_button_release(RecorderHost& host, GestureState& gesture, MouseButton button) {
  if (!gesture.pressed || *gesture.pressed != button) {
    gesture.pressed.reset();
    record_click(host, button);
    return;
  }
  const Position release = current_cursor_position(host);
  gesture.pressed.reset();
  const std::optional<ScreencastFrame> press_frame = std::exchange(gesture.press_frame, std::nullopt);
  if (!is_drag(gesture.press, release)) {
    record_click(host, button, press_frame ? &*press_frame : nullptr);
  } else {
    record_drag(host, button, gesture.press, release, press_frame ? &*press_frame : nullptr);
  }
}

void record_click(RecorderHost& host, MouseButton button, const ScreencastFrame* press_frame) {
  std::optional<ScreencastFrame> frame;
  std::size_t monitor = 0;
  Position pos{0, 0};
  // The stream's cursor sample was older than the devices' motion.
  bool uncertain = false;

  // (a) the exact pointer position from the ScreenCast's cursor metadata.
  if (auto sample = host.screencast_latest_cursor()) {
    const auto age = host.clock().now() - sample->timestamp;
    const auto age_ms = age.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    // Metadata only comes when the pointer moves: while the stream lives the
    // last sample is where the pointer rests, however old it is, unless the
    // devices moved it after that sample (the stream lost or has not yet
    // sent the motion). Then the devices' motion is the newer source.
    const auto moved = host.device_motion_after(sample->timestamp);
    if (age_ms > 600 && host.screencast_ended()) {
      qv_log::debug(kTarget, "screencast: Cursor-Sample zu alt — versuche Stufe (b) Tracker+Frame",
                    {field("age_ms", age_ms)});
    } else if (moved && !moved->at_since) {
      uncertain = true;
      qv_log::info(kTarget, "screencast: Cursor-Sample älter als die Bewegung der Geräte — Stufe (b) Tracker+Frame",
                   {field("age_ms", age_ms), field("cursor_x", sample->x), field("cursor_y", sample->y)});
    } else if (auto f = host.screencast_frame(sample->stream)) {
      if (!*f) {
        qv_log::debug(kTarget, "screencast: capture_frame trotz Cursor-Meta fehlgeschlagen — versuche Stufe (b)",
                      {field("monitor", sample->stream), field("error", f->error().message())});
      } else {
        qv_log::info(kTarget, "click recorded — screencast: exakte cursor-meta (cursor-free frame)",
                     {field("button", button_name(button)), field("cursor_x", sample->x), field("cursor_y", sample->y),
                      field("monitor", sample->stream)});
        frame = std::move(**f);
        monitor = sample->stream;
        pos = {sample->x, sample->y};
        if (moved) {
          // The sample moved on by what the devices saw after it (their
          // own total drifts from the real pointer, their recent moves do not).
          const std::int64_t dx = std::int64_t(moved->now.first) - moved->at_since->first;
          const std::int64_t dy = std::int64_t(moved->now.second) - moved->at_since->second;
          const auto clamp = [](std::int64_t v, std::uint32_t size) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, size > 0 ? std::int64_t(size) - 1 : 0));
          };
          const Position moved_to{clamp(pos.first + dx, frame->width), clamp(pos.second + dy, frame->height)};
          // A move of a pixel or two is the pointer's jitter at the press.
          if (std::llabs(std::int64_t(moved_to.first) - pos.first) +
                  std::llabs(std::int64_t(moved_to.second) - pos.second) >
              2) {
            uncertain = true;
            qv_log::info(kTarget, "screencast: Cursor-Sample älter als die Bewegung der Geräte — Position nachgeführt",
                         {field("age_ms", age_ms), field("cursor_x", pos.first), field("cursor_y", pos.second),
                          field("to_x", moved_to.first), field("to_y", moved_to.second)});
          }
          pos = moved_to;
        }
      }
    }
  }
  // (b) the ScreenCast frame of monitor 0 and the tracker.
  if (!frame) {
    if (auto f = host.screencast_frame(0)) {
      if (!*f) {
        qv_log::debug(kTarget, "screencast: Stufe (b) — kein Frame auf Monitor 0, Fallback",
                      {field("error", f->error().message())});
      } else if (auto t = host.cursor_tracker()) {
        qv_log::info(kTarget, "click recorded — screencast-frame + tracker-position (cursor-free frame)",
                     {field("button", button_name(button)), field("cursor_x", t->first), field("cursor_y", t->second),
                      field("monitor", 0)});
        frame = std::move(**f);
        pos = *t;
      }
    }
  }
  if (frame) {
    // The screen as it was before the press changed it (same size: the same monitor).
    if (press_frame && monitor == 0 && press_frame->width == frame->width && press_frame->height == frame->height) {
      frame = *press_frame;
    }
    auto drawn = draw_frame_number(host);
    if (!drawn) return;
    const auto [n, dir] = *drawn;
    const std::string early = click_name(n), late = late_name(n);
    if (auto w = write_frame(dir / early, *frame); !w) {
      qv_log::warn(kTarget, "screencast: early frame speichern fehlgeschlagen — Fallback für diesen Klick",
                   {field("error", w.error()), field("path", (dir / early).string())});
      record_click_fallback(host, button);
      return;
    }
    if (auto w = write_frame(dir / late, *frame); !w) {
      qv_log::warn(kTarget, "screencast: late-kopie speichern fehlgeschlagen — fahre mit early fort",
                   {field("error", w.error()), field("path", (dir / late).string())});
    }
    std::error_code ec;
    std::optional<std::string> late_shot;
    if (std::filesystem::exists(dir / late, ec)) late_shot = late;
    push_gesture(host, ClickEvent{0, button, early, late_shot, pos.first, pos.second}, early, uncertain);
    return;
  }
  // (c) a portal screenshot, and a second one 200 ms later.
  record_click_fallback(host, button);
}

void late_click_screenshot(RecorderHost& host, std::filesystem::path dir, std::uint32_t n, std::string early) {
  host.clock().sleep_for(200ms);
  const std::string late = late_name(n);
  if (auto r = host.capture_primary_screen(dir / late); !r) {
    qv_log::warn(kTarget, "late screenshot fehlgeschlagen — ignoriert", {field("error", r.error())});
    return;
  }
  qv_log::info(kTarget, "late screenshot saved", {field("late", late)});
  host.with_recording([&](RecordingSession& s) {
    for (auto it = s.events.rbegin(); it != s.events.rend(); ++it) {
      if (auto* c = std::get_if<ClickEvent>(&*it); c && c->screenshot == early) {
        c->late_screenshot = late;
        break;
      }
    }
  });
}

void late_drag_screenshot(RecorderHost& host, std::filesystem::path dir, std::uint32_t n, std::string early) {
  host.clock().sleep_for(200ms);
  const std::string late = late_name(n);
  if (!host.capture_primary_screen(dir / late)) return;
  host.with_recording([&](RecordingSession& s) {
    for (auto it = s.events.rbegin(); it != s.events.rend(); ++it) {
      if (auto* d = std::get_if<DragEvent>(&*it); d && d->screenshot == early) {
        d->late_screenshot = late;
        break;
      }
    }
  });
}

void record_drag(RecorderHost& host, MouseButton button, Position from, Position to,
                 const ScreencastFrame* press_frame) {
  qv_log::info(kTarget, "drag recorded — gesture detected",
               {field("button", button_name(button)), field("from_x", from.first), field("from_y", from.second),
                field("to_x", to.first), field("to_y", to.second)});
  auto drawn = draw_frame_number(host);
  if (!drawn) return;
  const auto [n, dir] = *drawn;
  const std::string early = click_name(n), late = late_name(n);
  std::optional<std::string> late_shot;
  std::optional<ScreencastFrame> frame;
  if (press_frame) {
    frame = *press_frame;
  } else if (auto f = host.screencast_frame(0); f && *f) {
    frame = std::move(**f);
  }
  if (frame) {
    if (auto w = write_frame(dir / early, *frame); !w) {
      qv_log::warn(kTarget, "drag: screencast early frame speichern fehlgeschlagen",
                   {field("error", w.error()), field("path", (dir / early).string())});
      return;
    }
    if (write_frame(dir / late, *frame)) late_shot = late;
  } else {
    if (auto r = host.capture_primary_screen(dir / early); !r) {
      qv_log::warn(kTarget, "drag: early screenshot fehlgeschlagen — Geste wird verworfen",
                   {field("error", r.error())});
      return;
    }
    RecorderHost* h = &host;
    host.spawn([h, dir = dir, n = n, early] { late_drag_screenshot(*h, dir, n, early); });
  }
  push_gesture(host, DragEvent{0, button, early, late_shot, from.first, from.second, to.first, to.second}, early);
}

void record_scroll(RecorderHost& host, std::int32_t dx, std::int32_t dy) {
  const Position pos = current_cursor_position(host);
  std::optional<std::filesystem::path> frame_path;
  std::optional<std::string> frame_name;
  const bool recording = host.with_recording([&](RecordingSession& s) {
    const std::uint64_t t = s.elapsed_ms();
    bool continues = false;
    if (!s.events.empty()) {
      if (const auto* last = std::get_if<ScrollEvent>(&s.events.back())) {
        const std::int64_t dist = std::llabs(std::int64_t(pos.first) - last->x) +
                                  std::llabs(std::int64_t(pos.second) - last->y);
        const std::uint64_t since = t >= last->offset_ms ? t - last->offset_ms : 0;
        continues = dist <= 8 && since < 401;
      }
    }
    if (!continues) {
      ++s.scroll_counter;
      frame_name = fmt::format("scroll_{}.png", s.scroll_counter);
      frame_path = s.dir / *frame_name;
    }
  });
  if (!recording) return;
  if (frame_path) {
    if (auto r = host.capture_primary_screen(*frame_path); !r) {
      qv_log::warn(kTarget, "recording: scroll screenshot fehlgeschlagen", {field("error", r.error())});
      frame_name.reset();
    }
  }
  host.with_recording([&](RecordingSession& s) {
    s.push_event(ScrollEvent{0, dx, dy, pos.first, pos.second, frame_name});
  });
}

void push_recording_event(RecorderHost& host, TimelineEvent event) {
  host.with_recording([&](RecordingSession& s) { s.push_event(std::move(event)); });
}

}  // namespace qv_app_lib::recorder
