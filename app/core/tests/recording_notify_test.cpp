// The recorder's desktop notifications as a freedesktop notification daemon
// (python3-dbusmock) receives them, on a bus of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "app_fixture.hpp"
#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/recorder/stop.hpp"
#include "qv_app_lib/recorder_host.hpp"
#include "qv_log/log.hpp"
#include "korvane_wait.hpp"

namespace qv_app_test {
namespace {

pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out_fd >= 0 ? out_fd : null, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A session bus for this test alone, without service activation: parallel
// tests on the shared bus cannot answer in its place.
class PrivateBus {
 public:
  PrivateBus() : dir_(make_temp_dir()) {
    write_file(dir_ / "bus.conf",
               fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)",
                           dir_.native()));
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").native(), "--nofork", "--nopidfile",
                  "--print-address=1"},
                 fds[1]);
    ::close(fds[1]);
    char buf[512];
    std::string line;
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0) line.append(buf, n);
    ::close(fds[0]);
    if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
  }
  ~PrivateBus() {
    end(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

class NotificationDaemon {
 public:
  NotificationDaemon() {
    if (::access("/usr/bin/python3", X_OK) != 0) return;
    pid_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon"});
    // Its name on the bus, however long python takes to start here; a mock that
    // ended (no dbusmock) ends the wait, and the test is skipped.
    korvane_test::eventually([this] { return ready() || exited(); }, korvane_test::hang_limit(),
                             std::chrono::milliseconds(25));
  }
  ~NotificationDaemon() { end(pid_); }
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  bool ready() const {
    return pid_ > 0 && run_text(
                           "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                           "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications")
                               .find("true") != std::string::npos;
  }
  std::string notify_calls() const { return calls_of("Notify"); }
  std::string calls_of(const std::string& method) const {
    return run_text(
        "gdbus call --session --dest org.freedesktop.Notifications --object-path "
        "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetMethodCalls " +
        method);
  }

 private:
  pid_t pid_ = -1;
};

std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Where the call log holds a Notify call with these texts from "Korvane"
// that expires after `expire` ms (npos when there is none); `hints` the
// hints it must carry. The replaces id, the icon and the actions are not
// the recorder's concern.
std::size_t find_notify(const std::string& calls, const std::string& summary, const std::string& body,
                        const std::string& hints = "[^>]*", int expire = 8000) {
  std::regex call("<'Korvane'>, <uint32 \\d+>, <'[^']*'>, <'" + regex_escape(summary) + "'>, <'" + regex_escape(body) +
                  "'>, <(@as )?\\[[^\\]]*\\]>, <(@a\\{sv\\} )?" + hints + ">, <" + std::to_string(expire) + ">\\]");
  std::smatch m;
  if (!std::regex_search(calls, m, call)) return std::string::npos;
  return static_cast<std::size_t>(m.position(0));
}

class RecordingNotifyTest : public AppTest {
 protected:
  ~RecordingNotifyTest() override { app_.reset(); }
};

TEST_F(RecordingNotifyTest, StartStopAndCancelReachTheDaemon) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  EnvGuard address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  NotificationDaemon daemon;
  if (!daemon.ready()) GTEST_SKIP() << "no python3-dbusmock";

  auto services = fake_services();
  services.notify = [](std::string t, std::string b) { qv_app_lib::notify_desktop(std::move(t), std::move(b)); };
  services.run_beacon = [](std::string t, std::string b, qv_app_lib::RunBeaconCallbacks c) {
    return qv_app_lib::start_run_beacon(std::move(t), std::move(b), std::move(c));
  };
  services.start_screencast = [](std::optional<std::string>, std::function<void(const std::string&)>)
      -> std::expected<std::shared_ptr<qv_capture_linux::screencast::pipewire_capture::ScreencastCapture>,
                       std::string> { return std::unexpected(std::string("no portal here")); };
  app_ = qv_app_lib::start_app(shell_, services);
  open_new_project("n");
  auto shared = std::shared_ptr<qv_app_lib::AppState>(&state(), [](qv_app_lib::AppState*) {});
  auto sessions = std::make_shared<qv_app_lib::StateRecordingSessions>(shared);
  auto host = std::make_shared<qv_app_lib::recorder::AppStateRecorderHost>(shared, shell_, sessions);
  qv_app_lib::HotkeyApp hk{shared,
                           shell_,
                           [host](qv_app_lib::HotkeyApp&, std::atomic<bool>& handled) {
                             qv_app_lib::recorder::stop_recording(*host, handled);
                           },
                           {}};

  ok("start_recording_session", R"({"anchorPrefix":"p"})");
  std::atomic<bool> handled{false};
  EXPECT_FALSE(qv_app_lib::handle_f8_press(hk, handled));  // armed → recording
  EXPECT_TRUE(qv_app_lib::handle_f8_press(hk, handled));   // recording → stopped and processed
  ok("start_recording_session", R"({"anchorPrefix":"p"})");
  ok("cancel_recording_session");

  const std::string started_s = "Korvane — Aufnahme läuft";
  const std::string started_b = "Die Aufnahme hat begonnen. F8 beendet sie, F9 bricht ab.";
  const std::string stopped_s = "Korvane — Aufnahme beendet";
  const std::string stopped_b = "Aufnahme gestoppt. Sie wird jetzt verarbeitet…";
  const std::string cancelled_s = "Korvane — Aufnahme abgebrochen";
  const std::string cancelled_b = "Die Aufnahme wurde verworfen (keine Verarbeitung).";
  std::string calls;
  for (korvane_test::Deadline limit; !limit.passed();) {
    calls = daemon.notify_calls();
    if (find_notify(calls, cancelled_s, cancelled_b) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // No banner over the recorded screen: low urgency, kept in the list, no expiry.
  auto started = find_notify(calls, started_s, started_b, "\\{'resident': <true>, 'urgency': <byte 0x00>\\}", 0);
  auto stopped = find_notify(calls, stopped_s, stopped_b);
  auto cancelled = find_notify(calls, cancelled_s, cancelled_b);
  ASSERT_NE(started, std::string::npos) << calls;
  ASSERT_NE(stopped, std::string::npos) << calls;
  ASSERT_NE(cancelled, std::string::npos) << calls;
  // (The started one is sent on a thread of its own: so quick a stop may come first.)
  EXPECT_LT(stopped, cancelled);
  // ... and withdrawn when the recording ended. The daemon numbers the
  // notifications from 1 in the order they came.
  std::uint32_t started_id = 1;
  for (std::size_t at = calls.find("<'Korvane'>"); at < started; at = calls.find("<'Korvane'>", at + 1)) ++started_id;
  const std::string closed = "[<" + std::to_string(started_id) + ">]";
  EXPECT_TRUE(korvane_test::eventually([&] {
    return daemon.calls_of("CloseNotification").find(closed) != std::string::npos;
  })) << closed
      << " " << daemon.calls_of("CloseNotification");

  // The page heard the same story.
  auto events = shell_.window_calls();
  auto pos = [&](std::string_view prefix) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].starts_with(prefix)) return static_cast<long>(i);
    }
    return -1L;
  };
  EXPECT_GE(pos("emit:recording-started:{\"session_id\":"), 0);
  EXPECT_GT(pos("emit:recording-done:"), pos("emit:recording-started:"));
  EXPECT_GT(pos("emit:recording-cancelled:null"), pos("emit:recording-done:"));
}

TEST_F(RecordingNotifyTest, WithoutANotificationServiceOneDebugLine) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  EnvGuard address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  qv_log::ScopedCapture log;
  qv_app_lib::notify_desktop("Korvane — Aufnahme abgebrochen", "Die Aufnahme wurde verworfen (keine Verarbeitung).");
  std::vector<qv_log::Record> lines;
  for (korvane_test::Deadline limit; !limit.passed() && lines.empty();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = log.sink().find("desktop notification fehlgeschlagen (ignoriert)", "qv_app_lib::capture_hotkey");
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, qv_log::Level::Debug);
  EXPECT_EQ(lines[0].fields[0].name, "error");
}

}  // namespace
}  // namespace qv_app_test
