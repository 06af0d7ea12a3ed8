// System bodies of the script API against the real sh, fake helper programs
// on a private PATH, and the local clock.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <atomic>
#include <expected>
#include <thread>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../src/script_system.hpp"
#include "qv_log/log.hpp"
#include "korvane_wait.hpp"
#include "support/processes.hpp"

namespace sa = qv_runtime::script_api;
namespace fs = std::filesystem;
using qv_runtime::testing::pid_in;
using qv_runtime::testing::process_running;

namespace {

// Puts executable scripts into a private directory that replaces PATH for
// the duration of the test.
class FakePath {
 public:
  FakePath() {
    dir_ = fs::temp_directory_path() / ("korvane-fakepath-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakePath() {
    ::setenv("PATH", old_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void add(const std::string& name, const std::string& body) {
    const auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // PATH without /usr/bin: only the fakes and the shell's directory.
  void only_fakes() { ::setenv("PATH", (dir_.string() + ":/nonexistent").c_str(), 1); }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string old_;
};

// Peak resident size of this process, in bytes.
long peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

// Endless output stops at the bound: the call fails with the bound named,
// the command's whole group is ended at once (nothing after the writer
// runs), and the program's memory grows by the bound and little more.
TEST(ScriptShell, EndlessOutputStopsAtTheBound) {
  const fs::path marker = fs::temp_directory_path() / ("korvane-bound-" + std::to_string(::getpid()));
  fs::remove(marker);
  const long before = peak_rss_bytes();
  for (const std::string& cmd :
       std::vector<std::string>{"yes", "head -c 8000000000 /dev/zero >&2",
                                "trap '' PIPE; head -c 200000000 /dev/zero; touch " + marker.string()}) {
    SCOPED_TRACE(cmd);
    auto r = sa::run_shell_command(cmd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "run_shell: output larger than 64 MiB (stdout and stderr together); the command was ended");
  }
  const long grown = peak_rss_bytes() - before;
  std::printf("peak memory grew by %ld MiB for a 64 MiB bound\n", grown >> 20);
  EXPECT_LT(grown, long(sa::kMaxShellOutputBytes) + (200L << 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker)) << "the command ran on after the bound";
  fs::remove(marker);
  // Just under the bound is still the output.
  auto under = sa::run_shell_command("head -c 1048576 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(under.has_value());
  EXPECT_EQ(under->size(), 1048576u);
}

TEST(ScriptShell, OutputAndFailures) {
  EXPECT_EQ(sa::run_shell_command("printf 'a\\n'"), "a\n");
  EXPECT_EQ(sa::run_shell_command("true"), "");
  EXPECT_EQ(sa::run_shell_command("cat"), "");  // stdin is the null device
  EXPECT_EQ(sa::run_shell_command("printf '\\377x'"), "\xEF\xBF\xBDx");
  EXPECT_EQ(sa::run_shell_command("echo out; echo err >&2"), "out\n");

  auto one = sa::run_shell_command("echo no >&2; exit 1");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "shell command failed (status exit status: 1): no\n");
  auto silent = sa::run_shell_command("exit 1");
  EXPECT_EQ(silent.error(), "shell command failed (status exit status: 1): ");
  auto killed = sa::run_shell_command("kill -9 $$");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "shell command failed (status signal: 9 (SIGKILL)): ");
}

// A command still running when the process that started it is killed ends
// with it, and so does what the command started.
TEST(ScriptShell, CommandEndsWhenItsProgramIsKilled) {
  const auto dir = fs::temp_directory_path() / ("korvane-run-shell-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto pid_file = (dir / "pid").string();
  const std::pair<const char*, std::string> cases[] = {
      {"the shell's own process",
       "echo $$ > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file + "'; exec sleep 600"},
      {"a child of the shell",
       "sleep 600 & echo $! > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file + "'; wait"},
  };
  for (const auto& [what, command] : cases) {
    SCOPED_TRACE(what);
    fs::remove(pid_file);
    // The host stands in for the program: the runtime's call, then SIGKILL.
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      (void)sa::run_shell_command(command);
      ::_exit(0);
    }
    ASSERT_TRUE(korvane_test::eventually([&] { return fs::exists(pid_file); }));
    pid_t sleeper = 0;
    std::ifstream(pid_file) >> sleeper;
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(process_running(sleeper));
    ::kill(host, SIGKILL);
    int status = 0;
    ::waitpid(host, &status, 0);
    EXPECT_TRUE(korvane_test::eventually([&] { return !process_running(sleeper); }));
    if (process_running(sleeper)) ::kill(sleeper, SIGKILL);
  }
  fs::remove_all(dir);
}

// Everything a command started ends with a call that is ended early: at a
// Stop or at the output bound, after the shell itself has exited (nothing is
// left for a kill of the shell to reach), and also what left the command's
// process group and session. A process that outlives its parent never goes
// to init, so none of them is missed.
TEST(ScriptShell, WhatTheCommandStartedEndsWithAStoppedCall) {
  const auto dir = fs::temp_directory_path() / ("korvane-run-shell-tree-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string pid_file = (dir / "pid").string();
  const std::string write_pid = " > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file + "'";
  struct Case {
    const char* what;
    std::string command;
    bool stop;  // otherwise the output bound ends the call
    const char* error;
  };
  const std::string stopped = "run_shell: abgebrochen (Stopp); the command was ended";
  const std::string bound = "run_shell: output larger than 64 MiB (stdout and stderr together); the command was ended";
  const Case cases[] = {
      {"a background job holding the output, the shell gone", "sleep 600 & echo $!" + write_pid + "; echo started",
       true, stopped.c_str()},
      {"a job of its own session", "setsid sh -c 'echo $$" + write_pid + "; exec sleep 601' & sleep 602", true,
       stopped.c_str()},
      {"a job of its own session, the shell gone",
       "setsid sh -c 'echo $$" + write_pid + "; exec sleep 603' >/dev/null 2>&1 & sleep 604 & echo x", true,
       stopped.c_str()},
      {"a background writer at the bound, the shell gone",
       "{ head -c 100000000 /dev/zero; sleep 605; } & echo $!" + write_pid, false, bound.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pid_file);
    std::atomic<bool> stop{false};
    std::optional<std::expected<std::string, std::string>> result;
    std::atomic<bool> ended{false};
    std::thread call([&] {
      result = sa::run_shell_command(c.command, &stop);
      ended = true;
    });
    ASSERT_TRUE(korvane_test::eventually([&] { return pid_in(pid_file).has_value(); }));
    const pid_t left = *pid_in(pid_file);
    if (c.stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop = true;
    }
    const bool call_ended = korvane_test::eventually([&] { return ended.load(); });
    const bool gone = korvane_test::eventually([&] { return !process_running(left); });
    EXPECT_TRUE(gone) << "process " << left << " outlived the call";
    if (!gone) ::kill(left, SIGKILL);
    ASSERT_TRUE(call_ended);
    call.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), c.error);
  }
  fs::remove_all(dir);
}

// A signal that interrupts the wait for the command's status does not turn
// it into a read that waits for the command: the Stop still ends it.
TEST(ScriptShell, ASignalDuringTheWaitDoesNotHoldUpTheStop) {
  const auto dir = fs::temp_directory_path() / ("korvane-run-shell-eintr-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path pid_file = dir / "pid";
  struct sigaction quiet {
  }, old{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
  std::atomic<bool> stop{false}, ended{false};
  std::optional<std::expected<std::string, std::string>> result;
  // The output is closed at once: the call waits for the shell's status.
  const std::string command = "exec >/dev/null 2>&1; echo $$ > '" + pid_file.string() + ".tmp'; mv '" +
                              pid_file.string() + ".tmp' '" + pid_file.string() + "'; exec sleep 600";
  std::thread call([&] {
    result = sa::run_shell_command(command, &stop);
    ended = true;
  });
  ASSERT_TRUE(korvane_test::eventually([&] { return pid_in(pid_file).has_value(); }));
  const pid_t shell = *pid_in(pid_file);
  // One signal, while the call polls for the status between its looks at
  // the Stop (where it spends nearly all its time); a second one would
  // interrupt a read that waits and hide the fault.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::pthread_kill(call.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  const bool call_ended = korvane_test::eventually([&] { return ended.load(); });
  if (!call_ended) ::kill(shell, SIGKILL);
  call.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(call_ended) << "the Stop waited for the command";
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "run_shell: abgebrochen (Stopp); the command was ended");
  EXPECT_TRUE(korvane_test::eventually([&] { return !process_running(shell); }));
  fs::remove_all(dir);
}

// A call that ends by itself leaves a background job of the command running
// (it was started to run on), and it still ends with the program.
TEST(ScriptShell, ABackgroundJobOfAFinishedCallEndsWithTheProgram) {
  const auto dir = fs::temp_directory_path() / ("korvane-run-shell-bg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path pid_file = dir / "pid";
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    auto r = sa::run_shell_command("setsid sleep 606 >/dev/null 2>&1 & echo $! > '" + pid_file.string() +
                                   ".tmp'; mv '" + pid_file.string() + ".tmp' '" + pid_file.string() + "'");
    if (!r) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(korvane_test::eventually([&] { return pid_in(pid_file).has_value(); }));
  const pid_t job = *pid_in(pid_file);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(process_running(job)) << "the finished call ended its background job";
  ::kill(host, SIGKILL);
  int status = 0;
  ::waitpid(host, &status, 0);
  const bool gone = korvane_test::eventually([&] { return !process_running(job); });
  EXPECT_TRUE(gone) << "the background job outlived the program";
  if (!gone) ::kill(job, SIGKILL);
  fs::remove_all(dir);
}

TEST(ScriptShell, LargeOutputOnBothStreams) {
  // 1 MiB on each stream: reading one pipe after the other would deadlock.
  auto r = sa::run_shell_command(
      "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2; exit 3");
  ASSERT_FALSE(r);
  const std::string prefix = "shell command failed (status exit status: 3): ";
  ASSERT_EQ(r.error().substr(0, prefix.size()), prefix);
  EXPECT_EQ(r.error().size(), prefix.size() + 1048576);
  auto ok = sa::run_shell_command("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1048576u);
}

TEST(ScriptShell, StatusTexts) {
  EXPECT_EQ(sa::wait_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(sa::wait_status_text(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(sa::wait_status_text(6 | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(ScriptPrograms, OpenUrl) {
  FakePath path;
  path.add("xdg-open", "[ \"$1\" = 'https://example.invalid/a b' ] && exit 0; exit 4");
  EXPECT_TRUE(sa::open_url_with("https://example.invalid/a b"));
  auto four = sa::open_url_with("other");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error(), "xdg-open exit exit status: 4");
  path.only_fakes();
  fs::remove(path.dir() / "xdg-open");
  auto missing = sa::open_url_with("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "xdg-open spawn: No such file or directory (os error 2)");
}

TEST(ScriptPrograms, NotifyNeverFails) {
  FakePath path;
  const auto marker = path.dir() / "args";
  path.add("notify-send", "printf '%s|' \"$@\" > '" + marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" +
                              marker.string() + "'");
  {
    qv_log::ScopedCapture cap;
    sa::send_notification("Titel", "Text mit Leerzeichen");
    EXPECT_TRUE(cap.sink().records().empty());
  }
  for (korvane_test::Deadline limit; !limit.passed() && !fs::exists(marker);)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(marker);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args, "--app-name=Korvane|Titel|Text mit Leerzeichen|");

  path.only_fakes();
  fs::remove(path.dir() / "notify-send");
  qv_log::ScopedCapture cap;
  sa::send_notification("a", "b");
  const auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, qv_log::Level::Warn);
  EXPECT_EQ(recs[0].target, "qv_runtime::script_api");
  EXPECT_EQ(recs[0].message, "notify: notify-send konnte nicht gestartet werden — Benachrichtigung übersprungen");
  ASSERT_EQ(recs[0].fields.size(), 1u);
  EXPECT_EQ(recs[0].fields[0].name, "error");
  EXPECT_EQ(recs[0].fields[0].value, "No such file or directory (os error 2)");
}

// The OS would cut an argument at a NUL byte and run something else than
// the script asked for; such arguments are refused before anything starts.
TEST(ScriptPrograms, ArgumentsWithNulAreRefused) {
  using namespace std::string_literals;
  FakePath path;
  const auto marker = path.dir() / "ran";
  for (const char* name : {"xdg-open", "notify-send"}) path.add(name, "touch '" + marker.string() + "'; exit 0");
  const std::string einval = "Invalid argument (os error 22)";
  struct Case {
    std::string what;
    std::function<std::string()> run;  // the failure text
    std::string want;
  };
  const std::vector<Case> cases = {
      {"run_shell",
       [] {
         auto r = sa::run_shell_command("exit 0\0; exit 1"s);
         return r ? "ok" : r.error();
       },
       "run_shell spawn: " + einval},
      {"run_shell, no side effect",
       [&] {
         auto r = sa::run_shell_command("\0touch '"s + marker.string() + "'");
         return r ? "ok" : r.error();
       },
       "run_shell spawn: " + einval},
      {"open_url",
       [] {
         auto r = sa::open_url_with("https://a.invalid/\0x"s);
         return r ? "ok" : r.error();
       },
       "xdg-open spawn: " + einval},
      {"notify title",
       [] {
         qv_log::ScopedCapture cap;
         sa::send_notification("a\0b"s, "c");
         const auto recs = cap.sink().records();
         return recs.size() == 1 && recs[0].fields.size() == 1 ? recs[0].fields[0].value : "no warning";
       },
       einval},
      {"notify body",
       [] {
         qv_log::ScopedCapture cap;
         sa::send_notification("a", "\0"s);
         const auto recs = cap.sink().records();
         return recs.size() == 1 && recs[0].fields.size() == 1 ? recs[0].fields[0].value : "no warning";
       },
       einval},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(marker));
}

// Children of some launchers start with SIGCHLD ignored; their own children
// are then reaped by the kernel and waitpid fails. The status must still be
// the child's own, never a success made up from a failed wait.
TEST(ScriptPrograms, StatusIsKeptWhenSigchldWasIgnored) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ign, &old), 0);
  FakePath path;
  path.add("xdg-open", "exit 4");
  const auto silent = sa::run_shell_command("exit 1");
  ::sigaction(SIGCHLD, &ign, nullptr);
  const auto killed = sa::run_shell_command("kill -9 $$");
  ::sigaction(SIGCHLD, &ign, nullptr);
  const auto out = sa::run_shell_command("echo fine");
  ::sigaction(SIGCHLD, &ign, nullptr);
  const auto url = sa::open_url_with("x");
  ::sigaction(SIGCHLD, &old, nullptr);

  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "shell command failed (status exit status: 1): ");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "shell command failed (status signal: 9 (SIGKILL)): ");
  EXPECT_EQ(out, "fine\n");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "xdg-open exit exit status: 4");
}

TEST(ScriptEnv, Variables) {
  ::setenv("KORVANE_TEST_VAR", "wert ä", 1);
  EXPECT_EQ(sa::env_var_value("KORVANE_TEST_VAR"), "wert ä");
  ::setenv("KORVANE_TEST_VAR", "", 1);
  EXPECT_EQ(sa::env_var_value("KORVANE_TEST_VAR"), "");
  ::setenv("KORVANE_TEST_VAR", "\xFF", 1);
  EXPECT_EQ(sa::env_var_value("KORVANE_TEST_VAR"), "");
  ::unsetenv("KORVANE_TEST_VAR");
  EXPECT_EQ(sa::env_var_value("KORVANE_TEST_VAR"), "");
  EXPECT_EQ(sa::env_var_value(std::string("PA\0TH", 5)), "");
  EXPECT_EQ(sa::env_var_value(""), "");
}

TEST(ScriptRandom, BoundsInclusiveInEitherOrder) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto v = sa::random_between(5, 1);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 5);
    seen.insert(v);
    const auto w = sa::random_between(1, 5);
    ASSERT_GE(w, 1);
    ASSERT_LE(w, 5);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(sa::random_between(3, 3), 3);
  std::set<std::int64_t> full;
  for (int i = 0; i < 8; ++i) full.insert(sa::random_between(INT64_MIN, INT64_MAX));
  EXPECT_GT(full.size(), 1u);
}

TEST(ScriptTime, Formats) {
  sa::LocalTime t;
  // 2024-03-05 (a Tuesday) 07:08:09.012345678 at +01:00.
  t.tm.tm_year = 124;
  t.tm.tm_mon = 2;
  t.tm.tm_mday = 5;
  t.tm.tm_hour = 7;
  t.tm.tm_min = 8;
  t.tm.tm_sec = 9;
  t.tm.tm_wday = 2;
  t.tm.tm_yday = 64;
  t.nanos = 12345678;
  t.utc_offset_seconds = 3600;
  t.epoch_seconds = 1709618889;
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"%Y-%m-%d_%H-%M-%S", "2024-03-05_07-08-09"},
      {"%d.%m.%Y %H:%M", "05.03.2024 07:08"},
      {"%a %A %b %B %h", "Tue Tuesday Mar March Mar"},
      {"%e|%-d|%_m|%k|%I%p|%l%P", " 5|5| 3| 7|07AM| 7am"},
      {"%j %U %W %V %G %u %w", "065 09 10 10 2024 2 2"},
      {"%D %F %T %R", "03/05/24 2024-03-05 07:08:09 07:08"},
      {"%c", "Tue Mar  5 07:08:09 2024"},
      {"%z %:z %Z", "+0100 +01:00 +01:00"},
      {"%.3f %.f %f %s", ".012 .012345678 012345678 1709618889"},
      {"100%% %n%t", "100% \n\t"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& [f, want] : ok) {
    auto r = sa::format_local_time(t, f);
    ASSERT_TRUE(r) << f;
    EXPECT_EQ(*r, want) << f;
  }
  for (const char* bad : {"%Q", "%", "abc%", "%-a", "%E", "%:x", "%.2f"}) {
    EXPECT_FALSE(sa::format_local_time(t, bad)) << bad;
  }
  EXPECT_EQ(sa::now_string("%Q").error(), "now_str: ungültiges Datumsformat '%Q'");
  EXPECT_EQ(sa::now_string("x %").error(), "now_str: ungültiges Datumsformat 'x %'");
  auto now = sa::now_string("%Y-%m-%d_%H-%M-%S");
  ASSERT_TRUE(now);
  EXPECT_TRUE(std::regex_match(*now, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"))) << *now;
}

TEST(ScriptTime, TimestampFollowsWallClock) {
  const auto a = sa::now_timestamp_ms();
  const auto sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto b = sa::now_timestamp_ms();
  EXPECT_LE(a, sys);
  EXPECT_LE(sys, b);
}

}  // namespace
