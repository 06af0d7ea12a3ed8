// The runtime build with the RemoteDesktop portal chosen: a scripted portal
// on the test bus and a stand-in uinput device seam for the keyboard.
#include <sys/stat.h>

#include <thread>

#include "app_fixture.hpp"
#include "private_bus.hpp"
#include "fake_remote_desktop.hpp"
#include "fake_uinput.hpp"
#include "qv_app_lib/pending_input.hpp"
#include "qv_log/log.hpp"
#include <nlohmann/json.hpp>

// A bus of this process's own: fakes that own well-known names must not meet
// those of tests running beside it.
static auto* const g_private_bus = ::testing::AddGlobalTestEnvironment(new qv_input_test::PrivateBus);

namespace qv_app_test {
namespace {

class PortalBuildTest : public AppTest {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "run inside tests/with-test-env";
    portal_ = std::make_unique<qv_input_test::FakeRemoteDesktop>();
    ASSERT_TRUE(portal_->ok()) << portal_->error();
  }
  void TearDown() override {
    app_.reset();
    portal_.reset();
  }
  qv_app_lib::Services real_input_services() {
    auto s = fake_services();
    auto real = qv_app_lib::default_services();
    s.start_portal = real.start_portal;
    s.make_uinput = real.make_uinput;
    return s;
  }
  // The builds ask the desktop on a thread of their own: until the runtime's
  // input is there (granted, or the fallback).
  void wait_for_input() {
    auto kept = std::dynamic_pointer_cast<qv_app_lib::PendingInput>(state().kept_portal.get());
    if (kept) {
      ASSERT_TRUE(kept->wait_bound(korvane_test::hang_limit()));
    }
    auto rt = state().runtime.get();
    ASSERT_TRUE(rt);
    ASSERT_TRUE(korvane_test::eventually([&] { return qv_app_lib::current_input(rt->input()) != nullptr; }));
  }
  qv_input_test::ScopedFakeUinput uinput_;
  std::unique_ptr<qv_input_test::FakeRemoteDesktop> portal_;
};

TEST_F(PortalBuildTest, PortalChosenAndItsRestoreTokenKept) {
  qv_input_test::AttemptScript attempt;
  attempt.restore_token = "token-from-portal";
  portal_->script({attempt});
  EnvGuard backend("QV_INPUT_BACKEND", "portal");
  app_ = qv_app_lib::start_app(shell_, real_input_services());
  qv_log::ScopedCapture logs("info");
  open_new_project("p");
  wait_for_input();
  // The portal's input learnt the screen from a capture at the build.
  EXPECT_EQ(ok("runtime_status"),
            R"j({"ready":true,"anchor_count":0,"input_geometry":"Bildschirm 64×48; Monitor 1: 1280×720 bei (0, 0)"})j");
  EXPECT_EQ(logs.sink().find("eingabe-backend: RemoteDesktop-Portal (Wayland, absolute Maus)").size(), 1u);
  fs::path token = home_ / "data" / "korvane" / "portal_restore_token";
  EXPECT_EQ(read_file(token), "token-from-portal");
  struct stat st {};
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_GE(portal_->calls_of("CreateSession").size(), 1u);
  app_.reset();
}

TEST_F(PortalBuildTest, RefusedPortalFallsBackToUinput) {
  qv_input_test::AttemptScript refused;
  refused.sources = qv_input_test::AttemptScript::Sources::Code;
  portal_->script({refused, refused});
  EnvGuard session("XDG_SESSION_TYPE", "wayland");
  app_ = qv_app_lib::start_app(shell_, real_input_services());
  qv_log::ScopedCapture logs("info");
  open_new_project("p");
  wait_for_input();
  EXPECT_EQ(ok("runtime_status"), R"({"ready":true,"anchor_count":0})");
  auto warn = logs.sink().find(
      "Portal-Eingabe nicht verfügbar — Fallback auf uinput (absolute Maus auf Wayland evtl. ungenau)");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(logs.sink().find("eingabe-backend: uinput (EV_ABS)").size(), 1u);
  EXPECT_TRUE(uinput_->device("Korvane Virtual Mouse").has_value());
  app_.reset();
}

// A wlroots desktop (no RemoteDesktop) before the user's new group applies:
// the runtime comes up and says which portal and which device failed.
TEST_F(PortalBuildTest, NoPortalAndNoUinputGiveARuntimeThatRefusesInput) {
  qv_input_test::AttemptScript refused;
  refused.sources = qv_input_test::AttemptScript::Sources::Code;
  portal_->script({refused, refused});
  for (int i = 0; i < 8; ++i) uinput_->fail_open(i, EACCES);
  EnvGuard session("XDG_SESSION_TYPE", "wayland");
  app_ = qv_app_lib::start_app(shell_, real_input_services());
  open_new_project("p");
  wait_for_input();
  auto status = nlohmann::json::parse(ok("runtime_status"));
  EXPECT_EQ(status["ready"], true);
  std::string reason = status.value("input_unavailable", "");
  EXPECT_EQ(reason.rfind("RemoteDesktop-Portal nicht verfügbar (", 0), 0u) << reason;
  EXPECT_NE(reason.find("uinput init failed: input synthesis failed: Permission denied (os error 13)"),
            std::string::npos)
      << reason;
  ok("save_anchor", R"({"anchor":{"name":"x","samples":[],"threshold":0.9,"strategies":[]}})");
  EXPECT_EQ(nlohmann::json::parse(ok("list_anchors")).size(), 1u);
  auto rt = state().runtime.get();
  ASSERT_TRUE(rt && rt->input());
  auto clicked = rt->input()->click(qv_runtime::MouseButton::Left);
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error().message(), "input synthesis failed: " + reason);
  rt.reset();
  app_.reset();
}

// The desktop asks for the remote-control permission once per program run:
// project switches, a new project and a rebuild keep the granted session;
// another backend choice ends it and the next portal build asks again.
TEST_F(PortalBuildTest, ProjectSwitchesAskTheDesktopOnce) {
  EnvGuard session("XDG_SESSION_TYPE", "wayland");
  app_ = qv_app_lib::start_app(shell_, real_input_services());
  qv_log::ScopedCapture logs("info");
  fs::path first = open_new_project("eins");
  wait_for_input();
  open_new_project("zwei");
  ok("open_project", nlohmann::json({{"path", first.native()}}).dump());
  ok("reinit_runtime");
  // The portal's input learnt the screen from a capture at the build.
  EXPECT_EQ(ok("runtime_status"),
            R"j({"ready":true,"anchor_count":0,"input_geometry":"Bildschirm 64×48; Monitor 1: 1280×720 bei (0, 0)"})j");
  EXPECT_EQ(portal_->calls_of("CreateSession").size(), 1u);
  EXPECT_EQ(portal_->calls_of("Start").size(), 1u);
  EXPECT_EQ(logs.sink().find("eingabe-backend: RemoteDesktop-Portal (Wayland, absolute Maus)").size(), 4u);
  // The rebuilt runtime still drives the pointer through the one session.
  auto rt = state().runtime.get();
  ASSERT_TRUE(rt && rt->input());
  ASSERT_TRUE(rt->input()->move_to(5, 6));
  EXPECT_EQ(portal_->calls_of("NotifyPointerMotionAbsolute").size(), 1u);
  rt.reset();

  {
    EnvGuard other("QV_INPUT_BACKEND", "uinput");
    ok("reinit_runtime");
  }
  ok("reinit_runtime");
  wait_for_input();
  EXPECT_EQ(portal_->calls_of("CreateSession").size(), 2u) << "a changed choice asks again";
  app_.reset();
}

// A refused permission is not kept: the next build asks again.
TEST_F(PortalBuildTest, RefusedPermissionIsAskedForAgainAtTheNextBuild) {
  qv_input_test::AttemptScript refused;
  refused.start_code = 1;
  portal_->script({refused, refused});
  EnvGuard session("XDG_SESSION_TYPE", "wayland");
  app_ = qv_app_lib::start_app(shell_, real_input_services());
  open_new_project("p");
  wait_for_input();
  EXPECT_EQ(portal_->calls_of("CreateSession").size(), 2u);
  ok("reinit_runtime");
  wait_for_input();
  ok("reinit_runtime");
  wait_for_input();
  EXPECT_EQ(portal_->calls_of("CreateSession").size(), 3u) << "granted at the third attempt, then kept";
  app_.reset();
}

}  // namespace
}  // namespace qv_app_test
