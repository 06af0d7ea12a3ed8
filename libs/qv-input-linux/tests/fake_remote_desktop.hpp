#pragma once
// A RemoteDesktop + ScreenCast portal on the test bus, scripted per session
// attempt, that records the calls it receives with their arrival time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_portal.hpp"

namespace qv_input_test {

struct StreamSpec {
  std::uint32_t node_id = 42;
  std::optional<std::pair<std::int32_t, std::int32_t>> size = std::pair{1280, 720};
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
};

// How the portal treats one session attempt (one CreateSession).
struct AttemptScript {
  bool create_fails = false;
  bool select_devices_fails = false;
  enum class Sources { Ok, Code, Silent, WrongPath, CallFails, BadBody, ResponseFirst } sources = Sources::Ok;
  std::uint32_t sources_code = 1;
  bool start_fails = false;
  bool start_silent = false;  // Start answered, its Response never sent (an unanswered dialog)
  std::uint32_t start_code = 0;
  bool no_streams = false;
  std::vector<StreamSpec> streams = {StreamSpec{}};
  std::optional<std::uint32_t> devices = 3;
  std::optional<std::string> restore_token;
};

struct TimedCall {
  std::chrono::steady_clock::time_point at;
  std::string interface;
  std::string method;
  std::string path;
  qv_portal::Variant params;
};

class FakeRemoteDesktop {
 public:
  FakeRemoteDesktop();
  bool ok() const { return ok_; }
  std::string error() const { return portal_.error(); }

  // Scripts of the next attempts in order; attempts beyond the list succeed.
  void script(std::vector<AttemptScript> attempts);
  // The next Notify* calls fail with these D-Bus errors, one each.
  void fail_notifications(std::vector<std::pair<std::string, std::string>> errors);
  // Every Notify* call is answered only after this pause.
  void delay_notifications(std::chrono::milliseconds d);
  // No RemoteDesktop interface at all (ScreenCast still there).
  void drop_remote_desktop();
  // The portal ends the latest session: Session.Closed on its path.
  void close_latest_session();
  // The service behind the portal that implements RemoteDesktop
  // (kBackendName, owned from the start) leaves the bus, as in a crash.
  void backend_leaves();
  static constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.fake";
  // The sessions the client closed (Session.Close), in order.
  std::vector<std::string> closed_sessions() const;
  // Object path of the latest session.
  std::string latest_session() const;

  std::vector<TimedCall> calls() const;
  std::vector<TimedCall> calls_of(const std::string& method) const;
  int attempts() const;

 private:
  void handle(qv_portal::testing::Invocation& inv);
  AttemptScript current_script() const;

  bool ok_ = false;
  mutable std::mutex mutex_;
  std::vector<AttemptScript> scripts_;
  int attempt_ = -1;     // index of the current CreateSession
  int script_base_ = 0;  // attempt index of the first script
  std::deque<std::pair<std::string, std::string>> notify_failures_;
  std::vector<TimedCall> calls_;
  bool remote_desktop_ = true;
  std::chrono::milliseconds notify_delay_{0};
  std::string latest_session_;
  // Last, so that it is destroyed first: its thread calls `handle` until its
  // destructor has unregistered the objects (a session's Close may still
  // arrive while a test ends), and `handle` uses every member above.
  qv_portal::testing::FakePortal portal_;
};

}  // namespace qv_input_test
