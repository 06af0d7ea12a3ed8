#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "fake_screen_portal.hpp"
#include "qv_capture_linux/screencast.hpp"
#include "qv_log/log.hpp"

using namespace capture_test;
using namespace qv_capture_linux::screencast::pipewire_capture;

namespace {

constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

struct StreamSpec {
  std::uint32_t node;
  std::optional<std::pair<int, int>> position;
  std::optional<std::pair<int, int>> size;
};

GVariant* streams_variant(const std::vector<StreamSpec>& streams) {
  GVariantBuilder arr;
  g_variant_builder_init(&arr, G_VARIANT_TYPE("a(ua{sv})"));
  for (const auto& s : streams) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    if (s.position)
      g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", s.position->first, s.position->second));
    if (s.size) g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", s.size->first, s.size->second));
    g_variant_builder_add(&arr, "(u@a{sv})", s.node, g_variant_builder_end(&props));
  }
  return g_variant_builder_end(&arr);
}

// A ScreenCast portal whose Start answers can be scripted per attempt.
class ScreenCastTest : public ScreenPortalFixture {
 protected:
  struct StartAnswer {
    std::uint32_t code = 0;
    std::vector<StreamSpec> streams{{42, std::pair{0, 0}, std::pair{1280, 720}}};
    std::optional<std::string> restore_token;
  };

  void serve_screencast() {
    serve();
    on_call([this](Invocation& inv) {
      const std::string m = inv.method();
      const std::string path = inv.request_path_for(token_of(inv));
      if (m == "OpenPipeWireRemote") {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        inv.reply_with_fds(g_variant_new("(h)", 0), {sv[0]});
        close(sv[0]);
        std::lock_guard lock(mutex_);
        peer_fds_.push_back(sv[1]);
        return;
      }
      inv.reply(g_variant_new("(o)", path.c_str()));
      GVariantBuilder r;
      g_variant_builder_init(&r, G_VARIANT_TYPE_VARDICT);
      if (m == "CreateSession") {
        auto tok = inv.params().child(0).lookup("session_handle_token").as_string().value_or("");
        const std::string session = qv_portal::session_path(inv.call().sender, tok);
        g_variant_builder_add(&r, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
        inv.emit_response(path, 0, g_variant_builder_end(&r));
      } else if (m == "SelectSources") {
        inv.emit_response(path, select_code_, g_variant_builder_end(&r));
      } else if (m == "Start") {
        StartAnswer a;
        {
          std::lock_guard lock(mutex_);
          if (!starts_.empty()) {
            a = starts_.front();
            if (starts_.size() > 1) starts_.erase(starts_.begin());
          }
        }
        if (a.code == 0) {
          g_variant_builder_add(&r, "{sv}", "streams", streams_variant(a.streams));
          if (a.restore_token)
            g_variant_builder_add(&r, "{sv}", "restore_token", g_variant_new_string(a.restore_token->c_str()));
        }
        inv.emit_response(path, a.code, g_variant_builder_end(&r));
      } else {
        g_variant_builder_clear(&r);
      }
    });
  }
  void TearDown() override {
    ScreenPortalFixture::TearDown();
    for (int fd : peer_fds_) close(fd);
  }

  std::vector<StartAnswer> starts_{StartAnswer{}};
  std::uint32_t select_code_ = 0;
  std::vector<int> peer_fds_;
};

}  // namespace

TEST_F(ScreenPortalFixture, ProbeTable) {
  serve();
  struct Case {
    std::uint32_t version, modes, types;
    bool expected;
  };
  const std::vector<Case> cases = {
      {4, 7, 7, true},  {4, 4, 1, true},  {4, 3, 7, false}, {4, 7, 6, false},
      {4, 7, 9, false}, {4, 8, 1, false}, {2, 4, 1, true},  {1, 7, 7, false},
  };
  for (const auto& c : cases) {
    set_prop(kScreenCast, "version", g_variant_new_uint32(c.version));
    set_prop(kScreenCast, "AvailableCursorModes", g_variant_new_uint32(c.modes));
    set_prop(kScreenCast, "AvailableSourceTypes", g_variant_new_uint32(c.types));
    fake_->clear_calls();
    EXPECT_EQ(probe_screencast_portal(), c.expected) << c.version << "/" << c.modes << "/" << c.types;
    if (c.version < 2) {
      // Version 1 has no cursor modes: neither property is read.
      auto gets = fake_->calls_of("Get");
      ASSERT_EQ(gets.size(), 1u);
      EXPECT_EQ(gets[0].params.print(), "('org.freedesktop.portal.ScreenCast', 'version')");
    }
  }
}

TEST_F(ScreenPortalFixture, ProbeWithoutScreenCastOrPortalIsFalseAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_screencast_portal());  // nobody on the bus
  serve(kScreenshotOnlyXml);
  EXPECT_FALSE(probe_screencast_portal());  // no ScreenCast interface
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(ScreenPortalFixture, ProbeOfASilentPortalIsFalseAfterFourSeconds) {
  serve();
  on_properties([](Invocation& inv) { return inv.property_interface() == kScreenCast; });  // never answers
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_screencast_portal());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(ScreenCastTest, SelectSourcesOptionsInOrder) {
  serve_screencast();
  for (const std::optional<std::string>& token : {std::optional<std::string>{}, std::optional<std::string>{"tok-1"}}) {
    fake_->clear_calls();
    qv_portal::CallContext ctx;
    auto s = open_screencast_session(ctx, token);
    ASSERT_TRUE(s) << s.error().message();
    auto sel = fake_->calls_of("SelectSources");
    ASSERT_EQ(sel.size(), 1u);
    auto opts = sel[0].params.child(1);
    if (token) {
      EXPECT_EQ(opts.keys(), (std::vector<std::string>{"handle_token", "types", "multiple", "cursor_mode",
                                                       "restore_token", "persist_mode"}));
      EXPECT_EQ(opts.lookup("restore_token").as_string(), "tok-1");
    } else {
      EXPECT_EQ(opts.keys(),
                (std::vector<std::string>{"handle_token", "types", "multiple", "cursor_mode", "persist_mode"}));
    }
    EXPECT_EQ(opts.lookup("types").as_u32(), 1u);
    EXPECT_EQ(opts.lookup("multiple").as_bool(), true);
    EXPECT_EQ(opts.lookup("cursor_mode").as_u32(), 4u);
    EXPECT_EQ(opts.lookup("persist_mode").as_u32(), 2u);
    // The session handle of CreateSession is used for every later call.
    auto create = fake_->calls_of("CreateSession");
    ASSERT_EQ(create.size(), 1u);
    const std::string session = *sel[0].params.child(0).as_string();
    auto start = fake_->calls_of("Start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].params.child(0).as_string(), session);
    EXPECT_EQ(start[0].params.child(1).as_string(), "");
    auto remote = fake_->calls_of("OpenPipeWireRemote");
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].params.print(), "(objectpath '" + session + "', @a{sv} {})");
    EXPECT_GE(s->fd, 0);
  }
}

TEST_F(ScreenCastTest, MonitorsFromTheStreamList) {
  serve_screencast();
  struct Case {
    std::vector<StreamSpec> streams;
    std::vector<MonitorStream> expected;
  };
  const std::vector<Case> cases = {
      {{{7, std::nullopt, std::nullopt}, {8, std::nullopt, std::nullopt}},
       {{"monitor-0 (pw-node 7)", 0, 0, 0, 0, {0, 0}, {0, 0}, 7, true},
        {"monitor-1 (pw-node 8)", 0, 0, 0, 0, {0, 0}, {0, 0}, 8, true}}},
      {{{9, std::pair{5, 6}, std::pair{-3, 800}}},
       {{"monitor-0 (pw-node 9)", 5, 6, 0, 800, {5, 6}, {-3, 800}, 9, true}}},
      {{{1, std::pair{1920, 0}, std::pair{1920, 1080}}, {2, std::pair{0, 0}, std::pair{1920, 1080}}},
       {{"monitor-0 (pw-node 1)", 1920, 0, 1920, 1080, {1920, 0}, {1920, 1080}, 1, false},
        {"monitor-1 (pw-node 2)", 0, 0, 1920, 1080, {0, 0}, {1920, 1080}, 2, true}}},
      {{{3, std::pair{100, 0}, std::pair{800, 600}}, {4, std::pair{1920, 0}, std::pair{800, 600}}},
       {{"monitor-0 (pw-node 3)", 100, 0, 800, 600, {100, 0}, {800, 600}, 3, true},
        {"monitor-1 (pw-node 4)", 1920, 0, 800, 600, {1920, 0}, {800, 600}, 4, false}}},
  };
  for (const auto& c : cases) {
    starts_ = {StartAnswer{0, c.streams, std::nullopt}};
    qv_portal::CallContext ctx;
    auto s = open_screencast_session(ctx, std::nullopt);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->monitors, c.expected);
  }
}

TEST_F(ScreenCastTest, EmptyStreamListRequestsNoDescriptor) {
  serve_screencast();
  starts_ = {StartAnswer{0, {}, std::string("t")}};
  qv_portal::CallContext ctx;
  auto s = open_screencast_session(ctx, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "screen capture failed: ScreenCast lieferte 0 Streams — kein Monitor gewählt");
  EXPECT_TRUE(fake_->calls_of("OpenPipeWireRemote").empty());
}

TEST_F(ScreenCastTest, RefusalWithoutTokenIsNotRetried) {
  serve_screencast();
  starts_ = {StartAnswer{1, {}, std::nullopt}};
  qv_log::ScopedCapture logs("debug");
  qv_portal::CallContext ctx;
  auto s = open_screencast_with_token_fallback(ctx, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "screen capture failed: ScreenCast start error response (User hat vermutlich abgelehnt): Portal request "
            "didn't succeed: Cancelled");
  EXPECT_EQ(fake_->calls_of("CreateSession").size(), 1u);
  EXPECT_TRUE(logs.sink()
                  .find("ScreenCast mit gespeichertem restore_token fehlgeschlagen — Token wird verworfen, "
                        "erneuter Versuch mit Freigabe-Dialog")
                  .empty());
}

TEST_F(ScreenCastTest, FailureWithTokenRetriesOnceWithoutIt) {
  serve_screencast();
  starts_ = {StartAnswer{2, {}, std::nullopt},
             StartAnswer{0, {{5, std::pair{0, 0}, std::pair{640, 480}}}, "new-token"}};
  qv_log::ScopedCapture logs("debug");
  qv_portal::CallContext ctx;
  auto s = open_screencast_with_token_fallback(ctx, std::string("old-token"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->restore_token, "new-token");
  EXPECT_EQ(fake_->calls_of("CreateSession").size(), 2u);
  auto sel = fake_->calls_of("SelectSources");
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(sel[0].params.child(1).lookup("restore_token").as_string(), "old-token");
  EXPECT_FALSE(sel[1].params.child(1).lookup("restore_token"));
  auto warn = logs.sink().find(
      "ScreenCast mit gespeichertem restore_token fehlgeschlagen — Token wird verworfen, erneuter Versuch mit "
      "Freigabe-Dialog",
      kLogTarget);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, qv_log::Level::Warn);
  EXPECT_EQ(warn[0].fields.at(0).value,
            "screen capture failed: ScreenCast start error response (User hat vermutlich abgelehnt): Portal request "
            "didn't succeed: Other");
  auto opened = logs.sink().find("ScreencastCapture: Portal-Session offen, 1 Monitor-Stream(s), PipeWire-FD " +
                                 std::to_string(s->fd));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(qv_log::format_message_with_fields(opened[0]),
            opened[0].message + " count=1 restored=false got_token=true");
}

TEST_F(ScreenCastTest, MissingInterfaceFailsWithTheProxyText) {
  serve(kScreenshotOnlyXml);
  qv_portal::CallContext ctx;
  auto s = open_screencast_session(ctx, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("screen capture failed: ScreenCast portal proxy konnte nicht erstellt werden "
                                      "(läuft xdg-desktop-portal-gnome/-kde/-wlr?): ",
                                      0),
            0u)
      << s.error().message();
}

TEST_F(ScreenCastTest, CaptureStartStoresTokensAndKeepsState) {
  serve_screencast();
  starts_ = {
      StartAnswer{0, {{11, std::pair{0, 0}, std::pair{64, 48}}, {12, std::pair{64, 0}, std::pair{64, 48}}}, "T1"},
      StartAnswer{0, {{13, std::pair{0, 0}, std::pair{64, 48}}}, std::nullopt}};
  std::vector<std::string> saved;
  ScreencastCapture cap(std::string("T0"), [&](const std::string& t) { saved.push_back(t); });
  EXPECT_TRUE(cap.monitors().empty());
  ASSERT_TRUE(cap.start());
  EXPECT_TRUE(cap.running());
  EXPECT_EQ(saved, std::vector<std::string>{"T1"});
  EXPECT_EQ(cap.restore_token(), "T1");
  ASSERT_EQ(cap.monitors().size(), 2u);
  // Running: a second start sends nothing.
  ASSERT_TRUE(cap.start());
  EXPECT_EQ(fake_->calls_of("CreateSession").size(), 1u);

  auto none = cap.frame(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "screen capture failed: Monitor 0 hat noch keinen Frame geliefert — kurz warten und erneut versuchen");
  auto out_of_range = cap.frame(2);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(), "other: Monitor-Index 2 existiert nicht");
  EXPECT_FALSE(cap.latest_cursor());

  cap.stop();
  EXPECT_FALSE(cap.running());

  // A new start replaces the monitors; an answer without token keeps the old one.
  ASSERT_TRUE(cap.start());
  EXPECT_EQ(saved, std::vector<std::string>{"T1"});
  EXPECT_EQ(cap.restore_token(), "T1");
  ASSERT_EQ(cap.monitors().size(), 1u);
  EXPECT_EQ(cap.monitors()[0].node_id, 13u);
  auto sel = fake_->calls_of("SelectSources");
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(sel[0].params.child(1).lookup("restore_token").as_string(), "T0");
  EXPECT_EQ(sel[1].params.child(1).lookup("restore_token").as_string(), "T1");
}

TEST_F(ScreenCastTest, FailedStartLeavesTheObjectUnchanged) {
  serve_screencast();
  starts_ = {StartAnswer{1, {}, std::nullopt}};
  int calls = 0;
  ScreencastCapture cap(std::nullopt, [&](const std::string&) { ++calls; });
  auto r = cap.start();
  ASSERT_FALSE(r);
  EXPECT_FALSE(cap.running());
  EXPECT_TRUE(cap.monitors().empty());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(cap.frame(0));
}
