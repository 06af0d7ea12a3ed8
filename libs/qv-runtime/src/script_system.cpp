#include "script_system.hpp"

#include "do_zave/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "qv_log/log.hpp"
#include "script_files.hpp"

extern char** environ;

namespace qv_runtime::script_api {
namespace {

constexpr std::string_view kTarget = "qv_runtime::script_api";
// How often a waiting child call looks at the run's Stop.
constexpr int kStopPollMs = 10;

// Spawns `argv[0]` from PATH with stdin on /dev/null. When `out`/`err` are
// given they receive the read ends of pipes for stdout / stderr; otherwise the
// stream is inherited. Returns the child pid or an errno.
std::expected<pid_t, int> spawn(const std::vector<std::string>& args, int* out, int* err) {
  if (const int bad = detail::check_spawn_args(args)) return std::unexpected(bad);
  detail::make_children_waitable();
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (out && ::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (err && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return std::unexpected(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out) posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (err) posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child starts with no blocked signals and default SIGPIPE handling,
  // whatever the calling thread has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    close_all();
    return std::unexpected(rc);
  }
  if (out) {
    ::close(out_pipe[1]);
    *out = out_pipe[0];
  }
  if (err) {
    ::close(err_pipe[1]);
    *err = err_pipe[0];
  }
  return pid;
}

// run_shell's command runs in a process group of its own, under a guard
// process forked for it. The guard is the child subreaper of the command:
// whatever the command starts, also a process that leaves its group or its
// session (setsid), stays below the guard when its parent ends, instead of
// going to init. The guard reaps them all and ends them all at once when it
// is told to (a Stop or the output bound: SIGHUP) or when the program ends
// (the lifeline below reaches its end, even after a SIGKILL). It reports the
// command's wait status, or the errno of a failed start, as one record on
// `status_fd`, and ends when the command and all it left have ended. The
// subreaper is the guard, not the program: the program's other children
// (xdg-open, the portals' helpers) and their waits are left as they are.
struct GuardRecord {
  int started;  // 0: `value` is the errno of a failed start; 1: the wait status
  int value;
};

constexpr int kGuardEndSignal = SIGHUP;

// The read end reaches its end when the program is gone: only the program
// holds the write end (close-on-exec, and every guard closes its copy). A
// process forked from the program without exec makes one of its own.
struct Lifeline {
  pid_t owner = -1;
  int read = -1, write = -1;
};

std::expected<Lifeline, int> lifeline() {
  static std::mutex mutex;
  static Lifeline line;
  std::lock_guard lock(mutex);
  if (line.owner != ::getpid()) {
    // A forked copy of the program: the descriptors are the parent's.
    for (int fd : {line.read, line.write}) {
      if (fd >= 0) ::close(fd);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      line = Lifeline{};
      return std::unexpected(errno);
    }
    line = Lifeline{::getpid(), fds[0], fds[1]};
  }
  return line;
}

void write_record(int fd, GuardRecord record) {
  const char* p = reinterpret_cast<const char*>(&record);
  std::size_t left = sizeof record;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The code below runs in the guard, a forked copy of a threaded program:
// system calls and plain loops only, no allocation.

// The decimal digits of `v` at `out`; the end of them.
char* put_number(char* out, long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Sends SIGKILL to every child of the guard; false when none could be found
// (no children, or the kernel cannot list them).
bool kill_children() {
  bool any = false;
  // /proc/<pid>/task/<pid>/children lists the children of a thread; the
  // guard has one thread.
  char path[64] = "/proc/";
  const long self = ::getpid();
  char* e = put_number(path + 6, self);
  const char task[] = "/task/";
  for (const char* t = task; *t; ++t) *e++ = *t;
  e = put_number(e, self);
  const char tail[] = "/children";
  for (const char* t = tail; *t; ++t) *e++ = *t;
  *e = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    long pid = 0;
    bool in_number = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = pid * 10 + (buf[i] - '0');
          in_number = true;
        } else if (in_number) {
          ::kill(static_cast<pid_t>(pid), SIGKILL);
          any = true;
          pid = 0;
          in_number = false;
        }
      }
    }
    if (in_number) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      any = true;
    }
    ::close(fd);
    return any;
  }
  // Without the children list: every process whose parent is the guard, from
  // the fourth field of /proc/<pid>/stat.
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char entries[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(entries + off);
      off += d->d_reclen;
      long pid = 0;
      const char* c = d->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0) continue;
      char stat_path[64] = "/proc/";
      char* se = put_number(stat_path + 6, pid);
      const char stat_tail[] = "/stat";
      for (const char* t = stat_tail; *t; ++t) *se++ = *t;
      *se = '\0';
      const int sfd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
      if (sfd < 0) continue;
      char stat[512];
      const ssize_t got = ::read(sfd, stat, sizeof stat - 1);
      ::close(sfd);
      if (got <= 0) continue;
      // "pid (name) state ppid ...": the name may hold anything, ')' too.
      ssize_t close_at = got - 1;
      while (close_at > 0 && stat[close_at] != ')') --close_at;
      ssize_t i = close_at + 4;  // past ") S "
      long ppid = 0;
      for (; i < got && stat[i] >= '0' && stat[i] <= '9'; ++i) ppid = ppid * 10 + (stat[i] - '0');
      if (close_at > 0 && ppid == self) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        any = true;
      }
    }
  }
  ::close(dir);
  return any;
}

struct GuardState {
  pid_t command = -1;
  int status_w = -1;
  bool command_done = false;
};

// Reaps every child that has ended; true when none is left.
bool reap(GuardState& g) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r == g.command && !g.command_done) {
      g.command_done = true;
      write_record(g.status_w, {1, status});
      continue;
    }
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    return r < 0;  // ECHILD: nobody left
  }
}

// Ends the command and everything below the guard: the group while its
// leader is not reaped (its id is not reused before), then the children,
// again and again, as the children of those that end come to the guard.
[[noreturn]] void end_all(GuardState& g, int signal_fd) {
  if (!g.command_done) ::kill(-g.command, SIGKILL);
  for (;;) {
    kill_children();
    if (reap(g)) ::_exit(0);
    pollfd wait_child{signal_fd, POLLIN, 0};
    if (::poll(&wait_child, 1, 5) > 0) {
      signalfd_siginfo info;
      while (::read(signal_fd, &info, sizeof info) < 0 && errno == EINTR) {
      }
    }
  }
}

// Runs in the forked child of a threaded program. All signals arrive blocked.
[[noreturn]] void run_guard(char* const* argv, int out_w, int err_w, int status_w, Lifeline line) {
  ::close(line.write);
  const int lifeline = line.read;
  ::prctl(PR_SET_NAME, "run_shell-guard");  // tells it from the program in ps and top
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, kGuardEndSignal);
  const int signal_fd = ::signalfd(-1, &wake, SFD_CLOEXEC);
  if (signal_fd < 0) {
    write_record(status_w, {0, errno});
    ::_exit(127);
  }
  // The program may have ended before the guard was ready to see it.
  pollfd alive{lifeline, POLLIN, 0};
  if (::poll(&alive, 1, 0) != 0) ::_exit(127);
  const pid_t command = ::_Fork();  // no fork handlers: this process is a copy of a threaded one
  if (command == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Onto 0, 1 and 2 without close-on-exec (dup2 onto itself would keep it).
    auto place = [](int fd, int target) { return fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target); };
    if (null < 0 || place(null, 0) < 0 || place(out_w, 1) < 0 || place(err_w, 2) < 0) {
      write_record(status_w, {0, errno});
      ::_exit(127);
    }
    // The command starts with nothing blocked and default SIGPIPE handling,
    // whatever the program has set up for itself.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv);
    write_record(status_w, {0, errno});
    ::_exit(127);
  }
  if (command < 0) {
    write_record(status_w, {0, errno});
    ::_exit(127);
  }
  ::setpgid(command, command);  // set on both sides: the group exists before either goes on
  // Only the command writes the output; the guard keeps no descriptor of the
  // program's open (the lifeline's write end neither), so no reader waits for it.
  int keep[3] = {status_w, lifeline, signal_fd};
  std::sort(std::begin(keep), std::end(keep));
  unsigned from = 3;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0u, 0);
  GuardState g{command, status_w, false};
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {lifeline, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) end_all(g, signal_fd);  // the program is gone
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info;
    if (::read(signal_fd, &info, sizeof info) != sizeof info) continue;
    if (static_cast<int>(info.ssi_signo) == kGuardEndSignal) end_all(g, signal_fd);
    // Whatever the command left running goes on until it ends by itself, a
    // Stop of the call or the end of the program.
    if (reap(g) && g.command_done) ::_exit(0);
  }
}

struct GuardedCommand {
  pid_t guard = -1;
  int out = -1, err = -1, status = -1;
};

std::expected<GuardedCommand, int> spawn_guarded(const std::vector<std::string>& args) {
  if (const int bad = detail::check_spawn_args(args)) return std::unexpected(bad);
  detail::make_children_waitable();
  const auto line = lifeline();
  if (!line) return std::unexpected(line.error());
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};  // stdout, stderr, status
  auto close_all = [&] {
    for (auto& p : pipes) {
      for (int fd : p) {
        if (fd >= 0) ::close(fd);
      }
    }
  };
  for (auto& p : pipes) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      const int e = errno;
      close_all();
      return std::unexpected(e);
    }
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Blocked across the fork: no handler of the program runs in the guard,
  // and the guard takes its signals from a signalfd.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t guard = ::fork();
  if (guard == 0) run_guard(argv.data(), pipes[0][1], pipes[1][1], pipes[2][1], *line);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (guard < 0) {
    close_all();
    return std::unexpected(fork_errno);
  }
  for (auto& p : pipes) {
    ::close(p[1]);
    p[1] = -1;
  }
  return GuardedCommand{guard, pipes[0][0], pipes[1][0], pipes[2][0]};
}

// The guard's record: the wait status, or the errno of a failed start. A
// command may close its output and run on: once `stop` is set the guard
// ends everything below it, and the record follows at once. With `to_end`
// (after a Stop or the bound) the guard is waited for; otherwise it is left
// to what the command left running and reaped when that has ended.
std::expected<int, int> guard_result(const GuardedCommand& child, const std::atomic<bool>* stop = nullptr,
                                     bool to_end = false) {
  GuardRecord last{0, EIO};
  GuardRecord record{};
  bool any = false;
  char* p = reinterpret_cast<char*>(&record);
  std::size_t have = 0;
  bool ended = to_end;
  for (;;) {
    if (stop && !ended) {
      if (stop->load(std::memory_order_relaxed)) {
        ::kill(child.guard, kGuardEndSignal);
        ended = true;
      } else {
        pollfd pending{child.status, POLLIN, 0};
        // Interrupted by a signal, it looks at the Stop again: a read now
        // would wait for the command.
        const int ready = ::poll(&pending, 1, kStopPollMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      }
    }
    const ssize_t n = ::read(child.status, p + have, sizeof record - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have == sizeof record) {
      // A failed start is reported before the exit of the child that failed.
      if (!any || last.started) last = record;
      any = true;
      have = 0;
      if (record.started && !ended) break;  // the command's status: the rest may run on
    }
  }
  ::close(child.status);
  if (ended) {
    const auto waited = detail::wait_child(child.guard);
    if (!waited) return std::unexpected(waited.error());
  } else {
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(child.guard, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
      try {
        std::thread([guard = child.guard] { (void)detail::wait_child(guard); }).detach();
      } catch (const std::system_error&) {
        (void)detail::wait_child(child.guard);  // no thread to spare: wait here
      }
    }
  }
  if (!any) return std::unexpected(ECHILD);
  if (!last.started) return std::unexpected(last.value);
  return last.value;
}

enum class Drained { AtEnd, Bound, Stopped };

// Reads both pipes together until both are at their end, so a child that
// fills one of them never blocks on the other. Bound when the two together
// passed `max_bytes`, Stopped when `stop` was set: `on_end` runs before the
// pipes are closed, and reading stops there.
Drained drain(int out_fd, int err_fd, std::string& out, std::string& err, std::size_t max_bytes,
              const std::atomic<bool>* stop, const std::function<void()>& on_end) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> dst{&out, &err};
  int open_count = 2;
  char buf[65536];
  const auto end_early = [&](Drained why) {
    if (on_end) on_end();
    for (auto& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
    return why;
  };
  while (open_count > 0) {
    if (stop && stop->load(std::memory_order_relaxed)) return end_early(Drained::Stopped);
    const int ready = ::poll(fds.data(), fds.size(), stop ? kStopPollMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        if (out.size() + err.size() + static_cast<std::size_t>(n) > max_bytes) return end_early(Drained::Bound);
        dst[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return Drained::AtEnd;
}

std::string signal_name(int sig) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  if (const char* abbrev = ::sigabbrev_np(sig)) return fmt::format(" (SIG{})", abbrev);
#endif
  (void)sig;
  return {};
}

}  // namespace

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return fmt::format("signal: {}{}{}", sig, signal_name(sig), WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return fmt::format("unknown wait status: {}", status);
}

std::expected<std::string, std::string> run_shell_command(std::string_view command, const std::atomic<bool>* stop) {
  if (stop && stop->load(std::memory_order_relaxed))
    return std::unexpected(std::string("run_shell: abgebrochen (Stopp)"));
  auto child = spawn_guarded({"sh", "-c", std::string(command)});
  if (!child) return std::unexpected(fmt::format("run_shell spawn: {}", os_error_detail(child.error())));
  std::string out, err;
  // At the bound or a Stop the guard ends the command's whole process group,
  // as when the program ends; the pipes are closed only once the guard is gone
  // (the group killed), so a command that ignores SIGPIPE cannot run on.
  const GuardedCommand& guarded = *child;
  const Drained drained = drain(child->out, child->err, out, err, kMaxShellOutputBytes, stop, [&guarded] {
    ::kill(guarded.guard, kGuardEndSignal);
    (void)guard_result(guarded, nullptr, true);
  });
  if (drained == Drained::Stopped) {
    return std::unexpected(std::string("run_shell: abgebrochen (Stopp); the command was ended"));
  }
  if (drained == Drained::Bound) {
    return std::unexpected(
        fmt::format("run_shell: output larger than {} MiB (stdout and stderr together); the command was ended",
                    kMaxShellOutputBytes >> 20));
  }
  // A failed wait is a failed run, never a success with status 0.
  const auto waited = guard_result(*child, stop);
  if (stop && stop->load(std::memory_order_relaxed)) {
    return std::unexpected(std::string("run_shell: abgebrochen (Stopp); the command was ended"));
  }
  if (!waited) return std::unexpected(fmt::format("run_shell spawn: {}", os_error_detail(waited.error())));
  const int status = *waited;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return do_zave::utf8_lossy(out);
  return std::unexpected(fmt::format("shell command failed (status {}): {}", wait_status_text(status),
                                     do_zave::utf8_lossy(err)));
}

std::expected<void, std::string> open_url_with(std::string_view url, const std::atomic<bool>* stop) {
  auto pid = spawn({"xdg-open", std::string(url)}, nullptr, nullptr);
  if (!pid) return std::unexpected(fmt::format("xdg-open spawn: {}", os_error_detail(pid.error())));
  if (stop) {
    // A Stop leaves the opener to finish on its own (it may be starting the
    // user's browser) and reaps it in the background.
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(*pid, &status, WNOHANG);
      if (r == *pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        return std::unexpected(fmt::format("xdg-open exit {}", wait_status_text(status)));
      }
      if (r < 0 && errno != EINTR) return std::unexpected(fmt::format("xdg-open spawn: {}", os_error_detail(errno)));
      if (stop->load(std::memory_order_relaxed)) {
        std::thread([p = *pid] { (void)detail::wait_child(p); }).detach();
        return std::unexpected(std::string("open_url: abgebrochen (Stopp)"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
  }
  const auto waited = detail::wait_child(*pid);
  if (!waited) return std::unexpected(fmt::format("xdg-open spawn: {}", os_error_detail(waited.error())));
  const int status = *waited;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(fmt::format("xdg-open exit {}", wait_status_text(status)));
}

void send_notification(std::string_view title, std::string_view body) {
  auto pid = spawn({"notify-send", "--app-name=Korvane", std::string(title), std::string(body)}, nullptr, nullptr);
  if (!pid) {
    qv_log::warn(kTarget, "notify: notify-send konnte nicht gestartet werden — Benachrichtigung übersprungen",
                 {qv_log::Field{"error", os_error_detail(pid.error())}});
    return;
  }
  // Reap the child in the background so no zombie is left behind.
  std::thread([p = *pid] { (void)detail::wait_child(p); }).detach();
}

std::string env_var_value(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos) return {};
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return {};
  std::string_view value(v);
  if (!do_zave::is_valid_utf8(value)) return {};
  return std::string(value);
}

std::int64_t random_between(std::int64_t a, std::int64_t b) {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(gen);
}

std::int64_t now_timestamp_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qv_runtime::script_api
