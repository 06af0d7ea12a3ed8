// What checking motions against the pointer the desktop shows costs: the
// first motion onto a monitor reads the RemoteDesktop session's streams for
// their cursor (no frame copied out) and lets them go again. Measured on the
// headless GNOME desktop, the same session setup checked and unchecked: the
// time of the first move (the checked one) and the mean of the others, and
// the CPU of the shell and of this process while idle and while a window
// redraws the whole screen every frame (a desktop sends each reader of its
// streams a frame per redraw).
//   tests/desktop/with-gnome-desktop <build>/bench/input/bench-pointer-check [seconds]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "qv_app_lib/pointer_watch.hpp"
#include "qv_input_linux/portal.hpp"
#include "remote_desktop_dialog.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// User and system time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t shell_pid() {
  FILE* f = popen(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.gnome.Mutter.ScreenCast",
      "r");
  if (!f) return 0;
  char buf[128] = {};
  const bool read = std::fgets(buf, sizeof buf, f) != nullptr;
  pclose(f);
  unsigned pid = 0;
  return read && std::sscanf(buf, "(uint32 %u,)", &pid) == 1 ? static_cast<pid_t>(pid) : 0;
}

struct Usage {
  double shell = 0;  // per cent of a core
  double self = 0;
};

Usage usage_over(pid_t shell, std::chrono::seconds span) {
  const double s0 = cpu_seconds(shell), m0 = cpu_seconds(getpid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {100 * (cpu_seconds(shell) - s0) / wall, 100 * (cpu_seconds(getpid()) - m0) / wall};
}

struct Figures {
  Usage idle, busy;
  double first_ms = 0;
  double move_ms = 0;
  int moves = 0, failed = 0;
};

std::optional<Figures> measure(bool checked, korvane_desktop::MutterPointer& pointer, pid_t shell,
                               std::chrono::seconds span) {
  auto done = std::make_shared<std::promise<do_zave::CoreResult<std::unique_ptr<qv_input_linux::PortalBackend>>>>();
  auto started = done->get_future();
  std::thread([done, checked] {
    done->set_value(qv_input_linux::PortalBackend::start(std::nullopt, {}, {},
                                                         checked ? qv_app_lib::stream_pointer_watch()
                                                                 : qv_input_linux::portal::PointerWatchFactory{}));
  }).detach();
  if (!korvane_desktop::grant_remote_interaction(pointer, 60s)) {
    std::puts("bench-pointer-check: the RemoteDesktop dialog was not answered");
    return std::nullopt;
  }
  if (started.wait_for(60s) != std::future_status::ready) return std::nullopt;
  auto backend = started.get();
  if (!backend) {
    std::printf("bench-pointer-check: %s\n", backend.error().message().c_str());
    return std::nullopt;
  }
  auto& b = **backend;
  const cv::Mat screen = korvane_desktop::screenshot();
  if (screen.empty()) return std::nullopt;
  b.screen_size(static_cast<std::uint32_t>(screen.cols), static_cast<std::uint32_t>(screen.rows));
  std::this_thread::sleep_for(2s);  // the dialog gone

  Figures f;
  // Moves over a grid of the screen, each to another place; the first is
  // the one checked.
  std::chrono::duration<double, std::milli> moving{};
  for (int i = 0; i < 61; ++i) {
    const int x = 40 + (i * 97) % (screen.cols - 80);
    const int y = 40 + (i * 61) % (screen.rows - 80);
    const auto t0 = Clock::now();
    if (!b.move_to(x, y)) ++f.failed;
    const std::chrono::duration<double, std::milli> took = Clock::now() - t0;
    if (i == 0) {
      f.first_ms = took.count();
    } else {
      moving += took;
      ++f.moves;
    }
  }
  f.move_ms = moving.count() / f.moves;
  f.idle = usage_over(shell, span);

  const pid_t busy = fork();
  if (busy == 0) {
    execl("/usr/bin/python3", "python3", KORVANE_BENCH_DIR "/busy_window.py", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(2s);
  f.busy = usage_over(shell, span);
  kill(busy, SIGTERM);
  waitpid(busy, nullptr, 0);
  b.shutdown();
  std::this_thread::sleep_for(1s);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("KORVANE_GNOME_DESKTOP")) {
    std::puts("bench-pointer-check: skipped (run through tests/desktop/with-gnome-desktop)");
    return 0;
  }
  const std::chrono::seconds span(argc > 1 ? std::atoi(argv[1]) : 20);
  const pid_t shell = shell_pid();
  if (shell == 0) {
    std::puts("bench-pointer-check: gnome-shell's process not found");
    return 1;
  }
  korvane_desktop::MutterPointer pointer;
  if (!pointer.ok()) {
    std::printf("bench-pointer-check: %s\n", pointer.error().c_str());
    return 1;
  }
  const auto plain = measure(false, pointer, shell, span);
  const auto checked = measure(true, pointer, shell, span);
  if (!plain || !checked) return 1;
  const auto row = [](const char* name, const Figures& f) {
    std::printf(
        "%-10s first move %6.2f ms, others %5.2f ms (%d failed) | idle: shell %5.2f %%, this %5.2f %% | "
        "redrawing: shell %5.2f %%, this %5.2f %%\n",
        name, f.first_ms, f.move_ms, f.failed, f.idle.shell, f.idle.self, f.busy.shell, f.busy.self);
  };
  std::printf("bench-pointer-check: %lld s per measure, CPU in per cent of one core\n",
              static_cast<long long>(span.count()));
  row("unchecked", *plain);
  row("checked", *checked);
  std::printf(
      "checked - unchecked: the first move +%.2f ms, the others +%.2f ms; idle +%.2f %% of a core; redrawing +%.2f %% "
      "of a core\n",
      checked->first_ms - plain->first_ms, checked->move_ms - plain->move_ms,
      (checked->idle.shell + checked->idle.self) - (plain->idle.shell + plain->idle.self),
      (checked->busy.shell + checked->busy.self) - (plain->busy.shell + plain->busy.self));
  return checked->failed == 0 && plain->failed == 0 ? 0 : 1;
}
