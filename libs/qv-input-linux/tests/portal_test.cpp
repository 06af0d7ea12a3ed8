// The RemoteDesktop backend against a scripted portal on a private bus.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <expected>
#include <fstream>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "fake_portal.hpp"
#include "fake_remote_desktop.hpp"
#include "fake_uinput.hpp"
#include "private_bus.hpp"
#include "qv_input_linux/portal.hpp"
#include "qv_log/log.hpp"
#include "korvane_wait.hpp"

namespace {

using namespace std::chrono_literals;
using qv_input_linux::PortalBackend;
using qv_input_linux::portal::RemoteDesktopSetup;
using qv_input_test::AttemptScript;
using qv_input_test::FakeRemoteDesktop;
using qv_input_test::StreamSpec;
using qv_input_test::TimedCall;
using qv_portal::Variant;
using qv_runtime::MouseButton;
using Sources = AttemptScript::Sources;

[[maybe_unused]] auto* const g_bus = ::testing::AddGlobalTestEnvironment(new qv_input_test::PrivateBus);

constexpr const char* kInvalid = "org.freedesktop.DBus.Error.AccessDenied";

std::string ss_token(std::uint64_t n) { return "qv_ss_" + std::to_string(getpid()) + "_" + std::to_string(n); }

// The counter is process-wide: a test reads where it stands from the first
// token it sees (0 when the test runs in a process of its own).
std::uint64_t token_number(const std::string& token) { return std::stoull(token.substr(token.rfind('_') + 1)); }

double as_double(const Variant& v) { return g_variant_get_double(v.get()); }
std::uint32_t u32(const Variant& v) { return *v.as_u32(); }
std::int32_t i32(const Variant& v) { return *v.as_i32(); }
std::string str(const Variant& v) { return *v.as_string(); }

std::vector<std::pair<std::string, std::string>> fields_of(const qv_log::Record& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : r.fields) out.emplace_back(f.name, f.value);
  return out;
}

bool has_thread_named(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) found = true;
  }
  closedir(dir);
  return found;
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus (run inside tests/with-test-env)";
    }
    portal = std::make_unique<FakeRemoteDesktop>();
    ASSERT_TRUE(portal->ok()) << portal->error();
  }

  // Destroyed backends leave a detached worker that ends on its own; wait for
  // it so that the process does not exit under its feet.
  void TearDown() override {
    for (korvane_test::Deadline limit; !limit.passed() && has_thread_named("qv-portal-input");)
      std::this_thread::sleep_for(10ms);
  }

  do_zave::CoreResult<std::unique_ptr<PortalBackend>> start(std::optional<std::string> token = std::nullopt) {
    return PortalBackend::start(std::move(token), [this](const std::string& t) {
      std::lock_guard lock(tokens_mutex);
      tokens.push_back(t);
    });
  }
  std::unique_ptr<PortalBackend> started(std::optional<std::string> token = std::nullopt) {
    auto b = start(std::move(token));
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    return b ? std::move(*b) : nullptr;
  }
  std::vector<std::string> seen_tokens() {
    std::lock_guard lock(tokens_mutex);
    return tokens;
  }

  qv_input_test::ScopedFakeUinput uinput;
  std::unique_ptr<FakeRemoteDesktop> portal;
  std::mutex tokens_mutex;
  std::vector<std::string> tokens;
};

TEST_F(PortalTest, FirstAttemptFailsAtSelectDevicesSecondSucceeds) {
  qv_log::ScopedCapture capture;
  AttemptScript bad;
  bad.select_devices_fails = true;
  AttemptScript good;
  good.restore_token = "tok-new";
  portal->script({bad, good});

  auto b = started("tok-old");
  ASSERT_TRUE(b);
  EXPECT_EQ(seen_tokens(), std::vector<std::string>{"tok-new"}) << "token stored before start returns";
  EXPECT_EQ(b->calibration(), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));

  auto creates = portal->calls_of("CreateSession");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].params.child(0).keys(), (std::vector<std::string>{"handle_token", "session_handle_token"}));

  auto devices = portal->calls_of("SelectDevices");
  ASSERT_EQ(devices.size(), 2u);
  Variant first = devices[0].params.child(1), second = devices[1].params.child(1);
  EXPECT_EQ(first.keys(), (std::vector<std::string>{"types", "persist_mode", "restore_token", "handle_token"}));
  EXPECT_EQ(u32(first.lookup("types")), 3u);
  EXPECT_EQ(u32(first.lookup("persist_mode")), 2u);
  EXPECT_EQ(str(first.lookup("restore_token")), "tok-old");
  EXPECT_EQ(second.keys(), (std::vector<std::string>{"types", "persist_mode", "handle_token"}));
  EXPECT_EQ(u32(second.lookup("persist_mode")), 0u);
  EXPECT_NE(str(devices[0].params.child(0)), str(devices[1].params.child(0))) << "a fresh session per attempt";

  auto starts = portal->calls_of("Start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(str(starts[0].params.child(1)), "");
  EXPECT_EQ(str(starts[0].params.child(0)), str(devices[1].params.child(0)));

  auto warns = capture.sink().find("portal: select_devices fehlgeschlagen — nächster Versuch",
                                   "qv_input_linux::portal");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, qv_log::Level::Warn);
  EXPECT_EQ(fields_of(warns[0]), (std::vector<std::pair<std::string, std::string>>{
                                     {"error", "org.freedesktop.DBus.Error.AccessDenied: SelectDevices verweigert"},
                                     {"persist", "ExplicitlyRevoked"}}));
  auto active = capture.sink().find("RemoteDesktop-Portal-Eingabe aktiv", "qv_input_linux::portal");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(fields_of(active[0]),
            (std::vector<std::pair<std::string, std::string>>{
                {"width", "1280"},
                {"height", "720"},
                {"monitors", "Bildschirm noch nicht aufgenommen; Monitor 1: 1280×720 bei (0, 0)"}}));
  EXPECT_TRUE(has_thread_named("qv-portal-input"));
}

TEST_F(PortalTest, WithoutStoredTokenNoRestoreTokenIsSentAndNoneComesBack) {
  auto b = started();
  ASSERT_TRUE(b);
  auto devices = portal->calls_of("SelectDevices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].params.child(1).keys(), (std::vector<std::string>{"types", "persist_mode", "handle_token"}));
  EXPECT_EQ(u32(devices[0].params.child(1).lookup("persist_mode")), 2u);
  EXPECT_TRUE(seen_tokens().empty());
}

TEST_F(PortalTest, RefusedTwiceFailsWithTheSecondAttemptsText) {
  qv_log::ScopedCapture capture;
  AttemptScript refused;
  refused.start_code = 1;
  AttemptScript other;
  other.start_code = 2;
  portal->script({refused, other});
  auto b = start("tok");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), do_zave::CoreError::Kind::Input);
  EXPECT_EQ(b.error().message(),
            "input synthesis failed: RemoteDesktop-Portal: start-Response (abgelehnt?): Portal request didn't "
            "succeed: Other");
  EXPECT_EQ(portal->attempts(), 2);
  for (const auto& r : capture.sink().records()) EXPECT_NE(r.level, qv_log::Level::Warn) << r.message;
  EXPECT_TRUE(uinput->devices().empty()) << "no keyboard for a failed setup";
}

TEST_F(PortalTest, OwnSelectSourcesRequestAndItsCounter) {
  qv_log::ScopedCapture capture;
  AttemptScript code1;
  code1.sources = Sources::Code;
  code1.sources_code = 1;
  AttemptScript early;
  early.sources = Sources::ResponseFirst;  // the Response overtakes the method reply
  portal->script({code1, early});
  auto b = started();
  ASSERT_TRUE(b);

  auto sources = portal->calls_of("SelectSources");
  ASSERT_EQ(sources.size(), 2u);
  auto devices = portal->calls_of("SelectDevices");
  const std::uint64_t base = token_number(str(sources[0].params.child(1).lookup("handle_token")));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sources[i].interface, "org.freedesktop.portal.ScreenCast");
    EXPECT_EQ(sources[i].path, "/org/freedesktop/portal/desktop");
    EXPECT_EQ(sources[i].params.type_string(), "(oa{sv})");
    EXPECT_EQ(str(sources[i].params.child(0)), str(devices[i].params.child(0)));
    Variant opts = sources[i].params.child(1);
    EXPECT_EQ(opts.keys(), (std::vector<std::string>{"handle_token", "types", "multiple"}));
    EXPECT_EQ(str(opts.lookup("handle_token")), ss_token(base + i));
    EXPECT_EQ(opts.lookup("types").type_string(), "u");
    EXPECT_EQ(u32(opts.lookup("types")), 1u);
    EXPECT_EQ(opts.lookup("multiple").as_bool(), true) << "every monitor can be shared";
  }
  auto warns = capture.sink().find("portal: select_sources fehlgeschlagen — nächster Versuch",
                                   "qv_input_linux::portal");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(fields_of(warns[0]),
            (std::vector<std::pair<std::string, std::string>>{{"error", "SelectSources Response-Code 1"}}));
}

TEST_F(PortalTest, SetupFailureTexts) {
  struct Case {
    const char* name;
    AttemptScript script;
    std::string text;
  };
  AttemptScript create, call_fails, bad_body, start_fails, no_streams, empty, no_pointer;
  create.create_fails = true;
  call_fails.sources = Sources::CallFails;
  bad_body.sources = Sources::BadBody;
  start_fails.start_fails = true;
  no_streams.no_streams = true;
  empty.streams.clear();
  no_pointer.devices = 1;  // keyboard only: "Allow remote interaction" switched off
  const Case cases[] = {
      {"create", create, "create_session: org.freedesktop.DBus.Error.Failed: CreateSession kaputt"},
      {"call", call_fails,
       "select_sources: SelectSources-Aufruf: org.freedesktop.DBus.Error.InvalidArgs: Invalid session"},
      {"body", bad_body, "select_sources: Response parsen: unerwarteter Typ (s)"},
      {"start", start_fails, "start: org.freedesktop.DBus.Error.Failed: Start kaputt"},
      {"no streams", no_streams, "kein ScreenCast-Stream in der Session"},
      {"empty", empty, "leere Stream-Liste"},
      {"no pointer", no_pointer, "kein Zeigegerät freigegeben (devices 1) — Fernsteuerung im Freigabe-Dialog erlauben"},
  };
  qv_portal::CallContext ctx;
  auto proxies = qv_input_linux::portal::create_portal_proxies(ctx);
  ASSERT_TRUE(proxies.has_value()) << proxies.error();
  for (const auto& c : cases) {
    portal->script({c.script, c.script});
    int before = portal->attempts();
    auto r = qv_input_linux::portal::setup_remote_desktop_session(ctx, proxies->remote_desktop_proxy,
                                                                  proxies->screencast_proxy, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
    EXPECT_EQ(portal->attempts() - before, 2) << c.name;
  }
}

TEST_F(PortalTest, SetupResultListsEveryStream) {
  using qv_input_linux::portal::StreamArea;
  struct Case {
    std::vector<StreamSpec> streams;
    std::optional<std::string> token;
    std::vector<StreamArea> expected;
  };
  const Case cases[] = {
      {{StreamSpec{.node_id = 7, .size = std::pair{800, 600}, .position = std::pair{1280, 0}},
        StreamSpec{.node_id = 8, .size = std::pair{1280, 720}, .position = std::pair{0, 0}}},
       "t1",
       {{7, 1280, 0, 800, 600}, {8, 0, 0, 1280, 720}}},
      {{StreamSpec{.node_id = 9, .size = std::nullopt, .position = {}}}, std::nullopt, {{9, 0, 0, 1920, 1080}}},
      {{StreamSpec{.node_id = 10, .size = std::pair{-5, 800}, .position = {}}}, std::nullopt, {{10, 0, 0, 0, 800}}},
  };
  qv_portal::CallContext ctx;
  auto proxies = qv_input_linux::portal::create_portal_proxies(ctx);
  ASSERT_TRUE(proxies.has_value()) << proxies.error();
  for (const auto& c : cases) {
    AttemptScript s;
    s.streams = c.streams;
    s.restore_token = c.token;
    portal->script({s});
    auto r = qv_input_linux::portal::setup_remote_desktop_session(ctx, proxies->remote_desktop_proxy,
                                                                  proxies->screencast_proxy, "stored");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->streams, c.expected);
    EXPECT_EQ(r->restore_token, c.token);
    EXPECT_EQ(r->session, str(portal->calls_of("Start").back().params.child(0)));
  }
}

TEST_F(PortalTest, NoPortalOrNoRemoteDesktopInterface) {
  portal->drop_remote_desktop();
  auto r = start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("RemoteDesktop-Portal: RemoteDesktop-Proxy (läuft xdg-desktop-portal?): ", 0), 0u)
      << r.error().text();

  portal.reset();  // nobody owns the portal name any more
  auto absent = start();
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().text().rfind("RemoteDesktop-Portal: RemoteDesktop-Proxy (läuft xdg-desktop-portal?): ", 0),
            0u)
      << absent.error().text();
}

TEST_F(PortalTest, PointerRequestsBecomeNotifications) {
  AttemptScript s;
  s.streams = {StreamSpec{.node_id = 57, .size = std::pair{1920, 1080}, .position = {}}};
  portal->script({s});
  auto b = started();
  ASSERT_TRUE(b);
  const std::string session = str(portal->calls_of("Start").back().params.child(0));

  ASSERT_TRUE(b->move_to(100, 200));
  ASSERT_TRUE(b->move_to(1919, 7));
  auto moves = portal->calls_of("NotifyPointerMotionAbsolute");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].params.type_string(), "(oa{sv}udd)");
  EXPECT_EQ(str(moves[0].params.child(0)), session);
  EXPECT_EQ(moves[0].params.child(1).n_children(), 0u);
  EXPECT_EQ(u32(moves[0].params.child(2)), 57u);
  EXPECT_EQ(as_double(moves[0].params.child(3)), 100.0);
  EXPECT_EQ(as_double(moves[0].params.child(4)), 200.0);
  EXPECT_EQ(as_double(moves[1].params.child(3)), 1919.0);
  auto outside = b->move_to(-5, 7);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(),
            "move: Position (-5, 7) liegt auf keinem freigegebenen Monitor (Bildschirm noch nicht aufgenommen; "
            "Monitor 1: 1920×1080 bei (0, 0)) — im Freigabe-Dialog der Fernsteuerung alle Monitore wählen (nach "
            "einem Neustart von Korvane fragt er erneut)");
  EXPECT_EQ(portal->calls_of("NotifyPointerMotionAbsolute").size(), 2u) << "nothing sent for a refused position";

  ASSERT_TRUE(b->click(MouseButton::Right));
  ASSERT_TRUE(b->button_down(MouseButton::Middle));
  ASSERT_TRUE(b->button_up(MouseButton::Left));
  auto buttons = portal->calls_of("NotifyPointerButton");
  ASSERT_EQ(buttons.size(), 4u);
  EXPECT_EQ(buttons[0].params.type_string(), "(oa{sv}iu)");
  std::vector<std::pair<int, unsigned>> seen;
  for (const auto& c : buttons) seen.emplace_back(i32(c.params.child(2)), u32(c.params.child(3)));
  EXPECT_EQ(seen, (std::vector<std::pair<int, unsigned>>{{273, 1}, {273, 0}, {274, 1}, {272, 0}}));
  EXPECT_GE(buttons[1].at - buttons[0].at, 20ms);

  ASSERT_TRUE(b->scroll(0, 0));
  ASSERT_TRUE(b->scroll(-2, 3));
  ASSERT_TRUE(b->scroll(2, 0));
  ASSERT_TRUE(b->scroll(0, -1));
  auto axes = portal->calls_of("NotifyPointerAxisDiscrete");
  std::vector<std::pair<unsigned, int>> steps;
  for (const auto& c : axes) steps.emplace_back(u32(c.params.child(2)), i32(c.params.child(3)));
  // Vertical as the wheel counts (3 notches up are 3 steps up, -3 on the portal's axis); horizontal alike.
  EXPECT_EQ(steps, (std::vector<std::pair<unsigned, int>>{{0, -3}, {1, -2}, {1, 2}, {0, 1}}));
  EXPECT_EQ(b->calibration(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
}

TEST_F(PortalTest, RequestsFromSeveralThreadsEachGetTheirReply) {
  auto b = started();
  ASSERT_TRUE(b);
  portal->fail_notifications({});
  constexpr int kThreads = 4, kMoves = 10;
  std::vector<std::future<bool>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&b, t] {
      bool ok = true;
      for (int i = 0; i < kMoves; ++i) ok = ok && b->move_to(t, i).has_value();
      return ok;
    }));
  }
  for (auto& w : workers) EXPECT_TRUE(w.get());
  auto moves = portal->calls_of("NotifyPointerMotionAbsolute");
  ASSERT_EQ(moves.size(), static_cast<std::size_t>(kThreads * kMoves));
  std::vector<int> next(kThreads, 0);
  for (const auto& m : moves) {
    int t = static_cast<int>(as_double(m.params.child(3)));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(as_double(m.params.child(4)), next[t]++) << "each thread's moves arrive in its order";
  }
}

TEST_F(PortalTest, NotificationFailuresCarryTheirPrefix) {
  auto b = started();
  ASSERT_TRUE(b);
  portal->fail_notifications({{"org.freedesktop.DBus.Error.Failed", "Invalid position"},
                              {"org.freedesktop.DBus.Error.Failed", "nope"},
                              {"org.freedesktop.DBus.Error.Failed", "vertical"}});
  auto m = b->move_to(5, 500);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "input synthesis failed: move: org.freedesktop.DBus.Error.Failed: Invalid position");
  auto c = b->click(MouseButton::Left);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "button: org.freedesktop.DBus.Error.Failed: nope");
  EXPECT_EQ(portal->calls_of("NotifyPointerButton").size(), 1u) << "no release after a failed press";
  auto s = b->scroll(4, 3);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "scroll: org.freedesktop.DBus.Error.Failed: vertical");
  EXPECT_EQ(portal->calls_of("NotifyPointerAxisDiscrete").size(), 1u) << "horizontal not sent after a failure";
  EXPECT_TRUE(b->move_to(1, 1)) << "the worker keeps serving";
  EXPECT_EQ(portal->attempts(), 1) << "no rebuild for other errors";
}

TEST_F(PortalTest, InvalidSessionRebuildsOnceAndRepeats) {
  qv_log::ScopedCapture capture;
  AttemptScript first;
  first.restore_token = "tok-1";
  AttemptScript second;
  second.streams = {StreamSpec{.node_id = 77, .size = std::pair{640, 480}, .position = {}}};
  second.restore_token = "tok-2";
  portal->script({first, second});
  auto b = started("stored");
  ASSERT_TRUE(b);
  const std::string old_session = str(portal->calls_of("Start").back().params.child(0));

  portal->fail_notifications({{kInvalid, "Invalid session"}});
  ASSERT_TRUE(b->move_to(100, 200));
  auto moves = portal->calls_of("NotifyPointerMotionAbsolute");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(str(moves[0].params.child(0)), old_session);
  const std::string new_session = str(moves[1].params.child(0));
  EXPECT_NE(new_session, old_session);
  EXPECT_EQ(u32(moves[1].params.child(2)), 77u);
  EXPECT_EQ(as_double(moves[1].params.child(3)), 100.0);
  EXPECT_EQ(as_double(moves[1].params.child(4)), 200.0);

  EXPECT_EQ(portal->attempts(), 2);
  auto devices = portal->calls_of("SelectDevices");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(str(devices[1].params.child(1).lookup("restore_token")), "stored") << "the token the worker started with";
  auto sources = portal->calls_of("SelectSources");
  ASSERT_EQ(sources.size(), 2u);
  const std::uint64_t base = token_number(str(sources[0].params.child(1).lookup("handle_token")));
  EXPECT_EQ(str(sources[0].params.child(1).lookup("handle_token")), ss_token(base));
  EXPECT_EQ(str(sources[1].params.child(1).lookup("handle_token")), ss_token(base + 1)) << "counting across rebuilds";
  EXPECT_EQ(seen_tokens(), (std::vector<std::string>{"tok-1", "tok-2"}));
  EXPECT_EQ(b->calibration(), (std::pair<std::uint32_t, std::uint32_t>{640, 480})) << "the new session's monitor";
  EXPECT_EQ(capture.sink()
                .find("portal-session ungültig (Bildschirmfreigabe widerrufen?) — fordere Berechtigung erneut an",
                      "qv_input_linux::portal")
                .size(),
            1u);
  EXPECT_EQ(capture.sink().find("portal-session neu aufgebaut", "qv_input_linux::portal").size(), 1u);

  // The repeat fails again: its own text is the result; the next command may rebuild again.
  portal->fail_notifications({{kInvalid, "InvalidSession one"}, {kInvalid, "InvalidSession two"}});
  auto r = b->button_down(MouseButton::Left);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "button: org.freedesktop.DBus.Error.AccessDenied: InvalidSession two");
  EXPECT_EQ(portal->attempts(), 3);
  portal->fail_notifications({{kInvalid, "Invalid session"}});
  EXPECT_TRUE(b->scroll(0, 1));
  EXPECT_EQ(portal->attempts(), 4);
  auto axes = portal->calls_of("NotifyPointerAxisDiscrete");
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_NE(str(axes[0].params.child(0)), str(axes[1].params.child(0)));
}

TEST_F(PortalTest, FailedRebuildKeepsTheOldSessionAndTheFirstError) {
  qv_log::ScopedCapture capture;
  AttemptScript ok;
  AttemptScript broken;
  broken.create_fails = true;
  portal->script({ok, broken, broken});
  auto b = started();
  ASSERT_TRUE(b);
  const std::string session = str(portal->calls_of("Start").back().params.child(0));

  portal->fail_notifications({{kInvalid, "Invalid session"}});
  auto r = b->move_to(3, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "move: org.freedesktop.DBus.Error.AccessDenied: Invalid session");
  EXPECT_EQ(portal->attempts(), 3);
  EXPECT_EQ(portal->calls_of("NotifyPointerMotionAbsolute").size(), 1u) << "no repeat without a new session";
  auto errors = capture.sink().find("portal-session-neuaufbau fehlgeschlagen", "qv_input_linux::portal");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, qv_log::Level::Error);
  EXPECT_EQ(fields_of(errors[0]),
            (std::vector<std::pair<std::string, std::string>>{
                {"error", "create_session: org.freedesktop.DBus.Error.Failed: CreateSession kaputt"}}));

  ASSERT_TRUE(b->move_to(5, 6));
  EXPECT_EQ(str(portal->calls_of("NotifyPointerMotionAbsolute").back().params.child(0)), session);
}

TEST_F(PortalTest, CommandsBehindShutdownAndAfterTheWorkerEnded) {
  auto b = started();
  ASSERT_TRUE(b);
  portal->delay_notifications(300ms);
  auto busy = std::async(std::launch::async, [&] { return b->move_to(1, 1); });
  while (portal->calls_of("NotifyPointerMotionAbsolute").empty()) std::this_thread::sleep_for(1ms);
  b->shutdown();
  auto queued = b->move_to(2, 2);  // queued behind Shutdown while the worker is busy
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error().message(), "input synthesis failed: portal-thread antwortet nicht");
  EXPECT_TRUE(busy.get().has_value()) << "the command before Shutdown is still served";
  auto after = b->button_down(MouseButton::Left);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "portal-thread nicht mehr erreichbar");
  EXPECT_EQ(portal->calls_of("NotifyPointerMotionAbsolute").size(), 1u);
  EXPECT_TRUE(b->scroll(0, 0)) << "nothing to scroll needs no worker";
}

// Two monitors, the smaller left of the primary: each position goes to the
// stream whose rectangle holds it, in that stream's own coordinates.
TEST_F(PortalTest, EachPositionGoesToTheMonitorHoldingIt) {
  AttemptScript s;
  s.streams = {StreamSpec{.node_id = 57, .size = std::pair{1920, 1080}, .position = std::pair{1280, 0}},
               StreamSpec{.node_id = 58, .size = std::pair{1280, 1024}, .position = std::pair{0, 0}}};
  portal->script({s});
  auto b = started();
  ASSERT_TRUE(b);
  b->screen_size(3200, 1080);
  struct Case {
    std::int32_t x, y;
    std::uint32_t node;
    double sx, sy;
  };
  const Case cases[] = {
      {1280, 0, 57, 0, 0}, {3199, 1079, 57, 1919, 1079}, {2240, 540, 57, 960, 540},
      {0, 0, 58, 0, 0},    {1279, 1023, 58, 1279, 1023}, {640, 512, 58, 640, 512},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(b->move_to(c.x, c.y)) << c.x << "," << c.y;
    const auto last = portal->calls_of("NotifyPointerMotionAbsolute").back();
    EXPECT_EQ(u32(last.params.child(2)), c.node) << c.x << "," << c.y;
    EXPECT_EQ(as_double(last.params.child(3)), c.sx) << c.x << "," << c.y;
    EXPECT_EQ(as_double(last.params.child(4)), c.sy) << c.x << "," << c.y;
  }
  const std::string monitors =
      "Bildschirm 3200×1080; Monitor 1: 1920×1080 bei (1280, 0); Monitor 2: 1280×1024 bei (0, 0)";
  auto below = b->move_to(100, 1050);  // under the smaller monitor: on none
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().text(),
            "move: Position (100, 1050) liegt auf keinem freigegebenen Monitor (" + monitors + ")");
  auto beyond = b->move_to(3200, 10);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().text(), "move: Position (3200, 10) liegt außerhalb des Bildschirms (" + monitors + ")");
  EXPECT_EQ(portal->calls_of("NotifyPointerMotionAbsolute").size(), std::size(cases));
  EXPECT_EQ(b->calibration(), (std::pair<std::uint32_t, std::uint32_t>{3200, 1080}));
  EXPECT_EQ(b->geometry(), (qv_runtime::InputGeometry{monitors, ""}));
}

// The user shared one monitor of two: the other's pixels fail with the
// reason, which Diagnose and the log say as soon as the screen is known.
TEST_F(PortalTest, AMonitorLeftOutOfTheShareIsSaid) {
  qv_log::ScopedCapture capture;
  AttemptScript s;
  s.streams = {StreamSpec{.node_id = 57, .size = std::pair{1920, 1080}, .position = std::pair{0, 0}}};
  portal->script({s});
  auto b = started();
  ASSERT_TRUE(b);
  b->screen_size(3200, 1080);
  b->screen_size(3200, 1080);
  const std::string reason =
      "x 1920–3199 liegt auf keinem freigegebenen Monitor (Bildschirm 3200×1080; Monitor 1: 1920×1080 bei (0, 0)) — "
      "im Freigabe-Dialog der Fernsteuerung alle Monitore wählen (nach einem Neustart von Korvane fragt er erneut)";
  EXPECT_EQ(b->geometry().unreachable, reason);
  auto warns = capture.sink().find("eingabe erreicht nicht den ganzen bildschirm", "qv_input_linux::portal");
  ASSERT_EQ(warns.size(), 1u) << "said once per screen size";
  EXPECT_EQ(fields_of(warns[0]), (std::vector<std::pair<std::string, std::string>>{{"reason", reason}}));
  auto r = b->move_to(2500, 500);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("alle Monitore wählen"), std::string::npos) << r.error().text();
  EXPECT_TRUE(portal->calls_of("NotifyPointerMotionAbsolute").empty());
}

// At scale 1.5 in the logical layout the stream is 1280 × 720 for a screen of
// 1920 × 1080 pixels: absolute positions are pixels up to 1280 × 720, the
// rest is reached by a relative motion in layout units from the edge of that
// range; a drag goes on relatively from where the pointer is.
TEST_F(PortalTest, FractionalScaleReachesEveryPixel) {
  AttemptScript s;
  s.streams = {StreamSpec{.node_id = 57, .size = std::pair{1280, 720}, .position = std::pair{0, 0}}};
  portal->script({s});
  auto b = started();
  ASSERT_TRUE(b);
  b->screen_size(1920, 1080);
  auto motions = [&] {
    std::vector<std::string> out;
    for (const auto& c : portal->calls()) {
      if (c.method == "NotifyPointerMotionAbsolute") {
        out.push_back(fmt::format("abs {} {:.3f} {:.3f}", u32(c.params.child(2)), as_double(c.params.child(3)),
                                  as_double(c.params.child(4))));
      } else if (c.method == "NotifyPointerMotion") {
        out.push_back(fmt::format("rel {:.3f} {:.3f}", as_double(c.params.child(2)), as_double(c.params.child(3))));
      } else if (c.method == "NotifyPointerButton") {
        out.push_back(fmt::format("button {}", u32(c.params.child(3))));
      }
    }
    return out;
  };
  ASSERT_TRUE(b->move_to(100, 600));
  ASSERT_TRUE(b->move_to(1919, 1079));
  ASSERT_TRUE(b->move_to(1500, 300));
  ASSERT_TRUE(b->button_down(MouseButton::Left));
  ASSERT_TRUE(b->move_to(1800, 1000));
  ASSERT_TRUE(b->move_to(600, 300));
  ASSERT_TRUE(b->button_up(MouseButton::Left));
  EXPECT_EQ(motions(), (std::vector<std::string>{
                           "abs 57 100.000 600.000",
                           "abs 57 1279.000 719.000",
                           "rel 426.667 240.000",  // to layout (1279.33, 719.33)
                           "abs 57 1279.000 300.000",
                           "rel 147.333 0.000",  // to layout (1000, 200)
                           "button 1",
                           "rel 200.000 466.667",  // drag: from (1000, 200) to (1200, 666.67)
                           "abs 57 600.000 300.000",
                           "button 0",
                       }));
  EXPECT_EQ(b->geometry().text, "Bildschirm 1920×1080; Monitor 1: 1920×1080 bei (0, 0); Skalierung 1.5");
  EXPECT_EQ(b->calibration(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
}

// What the desktop's streams show of the pointer, as a test scripts it: one
// sample per wait of a check, in order, whichever watch reads it.
struct PointerScript {
  std::mutex mutex;
  std::deque<qv_input_linux::portal::PointerSample> samples;
  int watches = 0;  // made, each with a descriptor of its own
};

class ScriptedWatch final : public qv_input_linux::portal::PointerWatch {
 public:
  explicit ScriptedWatch(std::shared_ptr<PointerScript> script) : script_(std::move(script)) {}
  std::optional<qv_input_linux::portal::PointerSample> sample_after(
      std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point until) override {
    {
      std::lock_guard lock(script_->mutex);
      if (!script_->samples.empty()) {
        latest_ = script_->samples.front();
        script_->samples.pop_front();
        latest_->at = since + 1ms;
        return latest_;
      }
    }
    std::this_thread::sleep_until(until);
    return latest_;
  }

 private:
  std::shared_ptr<PointerScript> script_;
  std::optional<qv_input_linux::portal::PointerSample> latest_;
};

qv_input_linux::portal::PointerWatchFactory scripted_watch(std::shared_ptr<PointerScript> script) {
  return [script](int fd, const std::vector<qv_input_linux::portal::StreamArea>& streams)
             -> std::expected<std::unique_ptr<qv_input_linux::portal::PointerWatch>, std::string> {
    if (fd < 0 || streams.empty()) return std::unexpected(std::string("no descriptor or no streams"));
    ::close(fd);
    std::lock_guard lock(script->mutex);
    ++script->watches;
    return std::make_unique<ScriptedWatch>(script);
  };
}

// The first motion onto each monitor is checked against the pointer the
// session's streams then show: one shown elsewhere fails with both places,
// so no click there is reported as done. The streams are asked for the
// cursor as metadata and read through OpenPipeWireRemote of the session.
TEST_F(PortalTest, AFirstMotionTheDesktopShowsElsewhereFails) {
  using qv_input_linux::portal::PointerSample;
  const auto at = [](double x, double y, std::size_t stream = 0) { return PointerSample{stream, x, y, 0, 0, {}}; };
  struct Case {
    const char* what;
    std::vector<PointerSample> shown;
    bool lands;
  };
  const Case cases[] = {
      {"shown where asked", {at(300, 200)}, true},
      {"a frame of the old place first", {at(10, 10), at(300, 200)}, true},
      {"within the rounding", {at(301, 198)}, true},
      {"shown elsewhere", {at(340, 200)}, false},
      {"on the other monitor", {at(300, 200, 1)}, false},
      {"no pointer shown: unchecked", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = std::make_shared<PointerScript>();
    script->samples.assign(c.shown.begin(), c.shown.end());
    AttemptScript s;
    s.streams = {StreamSpec{.node_id = 57, .size = std::pair{1280, 720}, .position = std::pair{0, 0}},
                 StreamSpec{.node_id = 58, .size = std::pair{800, 600}, .position = std::pair{1280, 0}}};
    portal->script({s});
    auto checked = PortalBackend::start(std::nullopt, {}, {}, scripted_watch(script));
    ASSERT_TRUE(checked) << checked.error().message();
    auto& b = **checked;
    b.screen_size(2080, 720);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = b.move_to(300, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, korvane_test::hang_limit(3s));
    EXPECT_EQ(r.has_value(), c.lands) << (r ? "" : r.error().text());
    if (!r) {
      EXPECT_NE(r.error().text().find("statt bei (300, 200)"), std::string::npos) << r.error().text();
      EXPECT_NE(r.error().text().find("Monitor 2: 800×600 bei (1280, 0)"), std::string::npos) << r.error().text();
    }
    // A confirmed monitor's next motion goes unchecked; a refused one is checked again.
    script->samples.assign({at(500, 300)});
    EXPECT_TRUE(b.move_to(500, 300));
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->watches, c.lands ? 1 : 2);
  }
  const auto sources = portal->calls_of("SelectSources");
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(u32(sources.back().params.child(1).lookup("cursor_mode")), 4u);
}

// Each monitor is checked at its own first motion, and all again once the
// screen's size changes (another arrangement); a backend without a watch
// asks for no cursor and no PipeWire remote at all.
TEST_F(PortalTest, EachMonitorAndEachScreenSizeIsCheckedOnce) {
  using qv_input_linux::portal::PointerSample;
  auto script = std::make_shared<PointerScript>();
  AttemptScript s;
  s.streams = {StreamSpec{.node_id = 57, .size = std::pair{1280, 720}, .position = std::pair{0, 0}},
               StreamSpec{.node_id = 58, .size = std::pair{800, 600}, .position = std::pair{1280, 0}}};
  portal->script({s});
  auto checked = PortalBackend::start(std::nullopt, {}, {}, scripted_watch(script));
  ASSERT_TRUE(checked);
  auto& b = **checked;
  b.screen_size(2080, 720);
  script->samples.assign({PointerSample{0, 100, 100, 0, 0, {}}, PointerSample{1, 100, 100, 0, 0, {}},
                          PointerSample{0, 200, 100, 0, 0, {}}});
  EXPECT_TRUE(b.move_to(100, 100));
  EXPECT_TRUE(b.move_to(120, 100));
  EXPECT_TRUE(b.move_to(1380, 100));  // the second monitor's first motion: (100, 100) in its stream
  EXPECT_TRUE(b.move_to(1400, 100));
  b.screen_size(2080, 600);
  EXPECT_TRUE(b.move_to(200, 100));
  {
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->watches, 3);
    EXPECT_TRUE(script->samples.empty());
  }
  EXPECT_EQ(portal->calls_of("OpenPipeWireRemote").size(), 3u);
  checked->reset();

  auto plain = started();
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->move_to(300, 200));
  EXPECT_FALSE(portal->calls_of("SelectSources").back().params.child(1).lookup("cursor_mode"));
  EXPECT_EQ(portal->calls_of("OpenPipeWireRemote").size(), 3u);
}

TEST_F(PortalTest, KeysGoThroughTheUinputKeyboard) {
  auto start_time = std::chrono::steady_clock::now();
  auto b = started();
  ASSERT_TRUE(b);
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, 300ms);
  ASSERT_EQ(uinput->devices().size(), 1u);
  EXPECT_EQ(uinput->devices()[0].name, "Korvane Virtual Keyboard");
  ASSERT_TRUE(b->type_text("Z"));
  const qv_runtime::Modifier ctrl[] = {qv_runtime::Modifier::Ctrl};
  ASSERT_TRUE(b->press_combo(ctrl, qv_runtime::Key::character(U'c')));
  auto f13 = b->key_down(qv_runtime::Key::f(13));
  ASSERT_FALSE(f13.has_value());
  EXPECT_EQ(f13.error().text(), "F13 wird nicht unterstützt (gültig: F1..=F12)");
  std::vector<std::vector<qv_input_linux::InputEvent>> keys;
  for (const auto& r : uinput->reports("Korvane Virtual Keyboard")) keys.push_back(r.events);
  EXPECT_EQ(keys, (std::vector<std::vector<qv_input_linux::InputEvent>>{{{EV_KEY, 42, 1}},
                                                                        {{EV_KEY, 21, 1}},
                                                                        {{EV_KEY, 21, 0}},
                                                                        {{EV_KEY, 42, 0}},
                                                                        {{EV_KEY, 29, 1}},
                                                                        {{EV_KEY, 46, 1}},
                                                                        {{EV_KEY, 46, 0}},
                                                                        {{EV_KEY, 29, 0}}}));
  EXPECT_TRUE(portal->calls_of("NotifyKeyboardKeycode").empty());
  // The permission dialog lets go of the keyboard focus only after Start has
  // been answered: no key goes out before it has settled.
  const auto reports = uinput->reports("Korvane Virtual Keyboard");
  EXPECT_GE(reports.front().at - portal->calls_of("Start").back().at, 500ms);
}

// Without access to /dev/uinput the session granted for keyboard and pointer
// carries the keys too: the backend comes up and types through the portal.
TEST_F(PortalTest, WithoutUinputKeysGoThroughTheSession) {
  qv_log::ScopedCapture capture("warn");
  for (int err : {ENOENT, EACCES}) {
    uinput->fail_open(uinput->open_count(), err);
    const std::size_t earlier = portal->calls_of("NotifyKeyboardKeycode").size();
    auto b = started();
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->has_uinput_keyboard());
    const std::size_t before = portal->calls_of("NotifyKeyboardKeycode").size();
    // The compositor makes the session's keyboard at its first key: a lone
    // Shift, sent before start returns, makes it, and the settle counts from it.
    auto made = portal->calls_of("NotifyKeyboardKeycode");
    ASSERT_EQ(before - earlier, 2u) << "the session's keyboard is made before the first key";
    EXPECT_EQ(std::pair(i32(made[earlier].params.child(2)), u32(made[earlier].params.child(3))), std::pair(42, 1u));
    EXPECT_EQ(std::pair(i32(made[earlier + 1].params.child(2)), u32(made[earlier + 1].params.child(3))),
              std::pair(42, 0u));
    EXPECT_GE(made[earlier].at, portal->calls_of("Start").back().at);
    ASSERT_TRUE(b->type_text("Z^"));
    const qv_runtime::Modifier ctrl[] = {qv_runtime::Modifier::Ctrl};
    ASSERT_TRUE(b->press_combo(ctrl, qv_runtime::Key::character(U'c')));
    ASSERT_TRUE(b->key_down(qv_runtime::Key::of(qv_runtime::NamedKey::Enter)));
    auto f13 = b->key_down(qv_runtime::Key::f(13));
    ASSERT_FALSE(f13.has_value());
    EXPECT_EQ(f13.error().text(), "F13 wird nicht unterstützt (gültig: F1..=F12)");

    auto calls = portal->calls_of("NotifyKeyboardKeycode");
    ASSERT_GT(calls.size(), before);
    EXPECT_GE(calls[before].at - portal->calls_of("Start").back().at, 500ms) << "keys wait for the dialog to close";
    EXPECT_GE(calls[before].at - calls[before - 1].at, 500ms) << "the settle counts from the keyboard's making";
    const std::string session = str(portal->calls_of("Start").back().params.child(0));
    std::vector<std::pair<int, unsigned>> keys;
    for (std::size_t i = before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].params.type_string(), "(oa{sv}iu)");
      EXPECT_EQ(str(calls[i].params.child(0)), session);
      keys.emplace_back(i32(calls[i].params.child(2)), u32(calls[i].params.child(3)));
    }
    EXPECT_EQ(keys, (std::vector<std::pair<int, unsigned>>{{42, 1},
                                                           {21, 1},
                                                           {21, 0},
                                                           {42, 0},  // Z
                                                           {41, 1},
                                                           {41, 0},
                                                           {57, 1},
                                                           {57, 0},  // ^ and space
                                                           {29, 1},
                                                           {46, 1},
                                                           {46, 0},
                                                           {29, 0},  // Ctrl+c
                                                           {28, 1}}));
    EXPECT_TRUE(uinput->devices().empty());
    ASSERT_TRUE(b->move_to(3, 4)) << "the pointer is unchanged";
  }
  EXPECT_EQ(capture.sink().find("uinput-Tastatur nicht verfügbar — Tasten über das RemoteDesktop-Portal").size(), 2u);
}

// A key that meets an invalid session goes out again on the rebuilt session
// only once its dialog has let go of the focus, after that session's keyboard
// has been made.
TEST_F(PortalTest, KeyRepeatedAfterARebuildWaitsForTheNewSessionsSettle) {
  qv_log::ScopedCapture capture("warn");
  uinput->fail_open(uinput->open_count(), ENOENT);
  portal->script({AttemptScript{}, AttemptScript{}});
  auto b = started();
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->has_uinput_keyboard());
  ASSERT_TRUE(b->type_text("a"));  // past the first settle
  const std::size_t before = portal->calls_of("NotifyKeyboardKeycode").size();
  portal->fail_notifications({{kInvalid, "Invalid session"}});
  ASSERT_TRUE(b->key_down(qv_runtime::Key::character(U'b')));
  EXPECT_EQ(portal->attempts(), 2);
  const auto calls = portal->calls_of("NotifyKeyboardKeycode");
  const std::string fresh = str(portal->calls_of("Start").back().params.child(0));
  std::vector<std::pair<int, unsigned>> keys;
  for (std::size_t i = before + 1; i < calls.size(); ++i) {
    EXPECT_EQ(str(calls[i].params.child(0)), fresh);
    keys.emplace_back(i32(calls[i].params.child(2)), u32(calls[i].params.child(3)));
  }
  EXPECT_EQ(keys, (std::vector<std::pair<int, unsigned>>{{42, 1}, {42, 0}, {48, 1}}));
  EXPECT_GE(calls.back().at - portal->calls_of("Start").back().at, 500ms) << "the repeat waits for the new dialog";
}

// The portal answers Notify calls of a session that has ended (its Closed
// signal, the service behind it gone) and sends them nowhere: the next
// command sets up a new session first, or fails with the reason.
TEST_F(PortalTest, AnEndedSessionIsSetUpAnewOrTheCommandFailsWithTheReason) {
  qv_log::ScopedCapture capture;
  AttemptScript first, second, broken;
  second.streams = {StreamSpec{.node_id = 77, .size = std::pair{640, 480}, .position = {}}};
  broken.create_fails = true;
  portal->script({first, second, broken, broken});
  auto b = started();
  ASSERT_TRUE(b);
  const std::string old_session = portal->latest_session();
  auto ended = [&] { return capture.sink().find("portal-session beendet", "qv_input_linux::portal").size(); };

  portal->close_latest_session();
  ASSERT_TRUE(korvane_test::eventually([&] { return ended() == 1; })) << "heard while idle";
  ASSERT_TRUE(b->move_to(10, 20));
  EXPECT_EQ(portal->attempts(), 2);
  auto moves = portal->calls_of("NotifyPointerMotionAbsolute");
  ASSERT_EQ(moves.size(), 1u) << "nothing went to the ended session";
  EXPECT_NE(str(moves[0].params.child(0)), old_session);
  EXPECT_EQ(u32(moves[0].params.child(2)), 77u);

  portal->backend_leaves();
  ASSERT_TRUE(korvane_test::eventually([&] { return ended() == 2; }));
  auto r = b->button_down(MouseButton::Left);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "button: RemoteDesktop-Sitzung beendet (org.freedesktop.impl.portal.desktop.fake hat den Bus verlassen), "
            "neuer Aufbau fehlgeschlagen: create_session: org.freedesktop.DBus.Error.Failed: CreateSession kaputt");
  EXPECT_TRUE(portal->calls_of("NotifyPointerButton").empty());
  auto warns = capture.sink().find("portal-session beendet", "qv_input_linux::portal");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(fields_of(warns[0]),
            (std::vector<std::pair<std::string, std::string>>{{"reason", "das Portal hat die Sitzung geschlossen"}}));
}

// A portal service that does not implement RemoteDesktop (the GTK one, say)
// may come and go without ending the session.
TEST_F(PortalTest, AnotherPortalServiceLeavingEndsNothing) {
  qv_log::ScopedCapture capture;
  qv_portal::testing::FakePortal other;
  ASSERT_TRUE(other.ok());
  other.export_object("/org/freedesktop/portal/desktop",
                      R"(<node><interface name="org.freedesktop.impl.portal.FileChooser"/></node>)",
                      [](qv_portal::testing::Invocation& inv) { inv.fail("org.freedesktop.DBus.Error.Failed", "-"); });
  ASSERT_TRUE(other.own_name("org.freedesktop.impl.portal.desktop.gtk"));
  auto b = started();
  ASSERT_TRUE(b);
  other.release_name("org.freedesktop.impl.portal.desktop.gtk");
  // The bus tells of the two releases in their order: once the second is
  // heard, the first has been too.
  portal->backend_leaves();
  auto ended = [&] { return capture.sink().find("portal-session beendet", "qv_input_linux::portal"); };
  ASSERT_TRUE(korvane_test::eventually([&] { return !ended().empty(); }));
  const auto records = ended();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(fields_of(records[0]), (std::vector<std::pair<std::string, std::string>>{
                                       {"reason", "org.freedesktop.impl.portal.desktop.fake hat den Bus verlassen"}}));
}

// An unanswered permission dialog (or a hanging portal) holds the start no
// longer than its deadline; the session being set up is closed, which takes
// its dialog away, and no second dialog follows.
TEST_F(PortalTest, AStartNobodyAnswersEndsAtItsDeadline) {
  AttemptScript silent;
  silent.start_silent = true;
  portal->script({silent, silent});
  const auto before = std::chrono::steady_clock::now();
  auto r = PortalBackend::start(std::nullopt, {}, {.deadline = 300ms, .stop = {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_EQ(r.error().text(),
            "RemoteDesktop-Portal: keine Antwort binnen 0.3 s (Freigabe-Dialog unbeantwortet oder Portal hängt) — "
            "Sitzungsstart aufgegeben");
  const std::string session = str(portal->calls_of("Start").back().params.child(0));
  EXPECT_TRUE(korvane_test::eventually([&] { return !portal->closed_sessions().empty(); }));
  EXPECT_EQ(portal->closed_sessions(), std::vector<std::string>{session});
  EXPECT_EQ(portal->attempts(), 1);
  EXPECT_TRUE(uinput->devices().empty());
}

TEST_F(PortalTest, AStopGivesTheStartUpAtOnce) {
  AttemptScript silent;
  silent.start_silent = true;
  portal->script({silent, silent});
  std::stop_source stop;
  auto asker = std::async(std::launch::async, [&] {
    return PortalBackend::start(std::nullopt, {}, {.deadline = std::chrono::hours(1), .stop = stop.get_token()});
  });
  ASSERT_TRUE(korvane_test::eventually([&] { return !portal->calls_of("Start").empty(); }));
  stop.request_stop();
  auto r = asker.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "RemoteDesktop-Portal: Sitzungsstart abgebrochen");
  EXPECT_TRUE(korvane_test::eventually([&] { return portal->closed_sessions().size() == 1; }));
  EXPECT_EQ(portal->attempts(), 1);
}

// A portal that never answers SelectSources on the path we listen on costs
// the attempt ten seconds; the next attempt then runs.
TEST_F(PortalTest, SelectSourcesResponseOnAnotherPathTimesOutAfterTenSeconds) {
  qv_log::ScopedCapture capture;
  AttemptScript wrong;
  wrong.sources = Sources::WrongPath;
  portal->script({wrong});
  auto b = started();
  ASSERT_TRUE(b);
  auto sources = portal->calls_of("SelectSources");
  ASSERT_EQ(sources.size(), 2u);
  auto waited = sources[1].at - sources[0].at;
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 20s);
  auto warns = capture.sink().find("portal: select_sources fehlgeschlagen — nächster Versuch",
                                   "qv_input_linux::portal");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(fields_of(warns[0]), (std::vector<std::pair<std::string, std::string>>{
                                     {"error", "SelectSources: Timeout beim Warten auf Response"}}));
}

}  // namespace
