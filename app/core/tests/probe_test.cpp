#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <cstring>

#include <gio/gio.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app_fixture.hpp"
#include "private_bus.hpp"
#include "fake_screen_portal.hpp"
#include "qv_app_lib/log_layer.hpp"
#include "qv_log/log.hpp"
#include "korvane_wait.hpp"

// A bus of this process's own: fakes that own well-known names must not meet
// those of tests running beside it.
static auto* const g_private_bus = ::testing::AddGlobalTestEnvironment(new qv_portal::testing::PrivateBusEnvironment);

namespace qv_app_test {
namespace {

using capture_test::Invocation;
using capture_test::token_of;
using capture_test::vardict_uri;

do_zave::CaptureCapability probe_with_real_services() {
  qv_app_lib::AppState state(qv_app_lib::default_services());
  qv_app_lib::run_capture_probe(state);
  return state.capture_capability.get();
}

std::string rendered(qv_log::CaptureSink& sink, std::string_view prefix) {
  for (const auto& r : sink.records()) {
    if (r.message.rfind(prefix, 0) == 0) return qv_app_lib::render_record(r);
  }
  return {};
}

// The test bus has no portal at all.
TEST(CaptureProbe, NoPortalOnTheBus) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "run inside tests/with-test-env";
  // A Wayland session, where a portal is expected: the test environment's
  // own Xvfb session without XDG_SESSION_TYPE counts as X11 and is told so.
  EnvGuard session("XDG_SESSION_TYPE", "wayland");
  EnvGuard desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  EnvGuard sway("SWAYSOCK", std::nullopt);
  qv_log::ScopedCapture logs("info");
  auto cap = probe_with_real_services();
  EXPECT_EQ(cap.screenshot || cap.screencast, false);
  EXPECT_TRUE(cap.probed);
  // The page's message carries the cause, not just "capture".
  ASSERT_TRUE(cap.unavailable.has_value());
  EXPECT_EQ(cap.unavailable->rfind("kein Screenshot: screen capture failed: ", 0), 0u) << *cap.unavailable;
  EXPECT_EQ(rendered(logs.sink(), "capture-capability: screenshot"),
            "capture-capability: screenshot=false screencast=false screenshot=false screencast=false");
  EXPECT_EQ(logs.sink()
                .find("capture-probe: Screenshot-Portal nicht verfügbar (Timeout/abgelehnt/kein Backend)",
                      "qv_app_lib::capture_probe")
                .size(),
            1u);
  EXPECT_FALSE(rendered(logs.sink(), "capture-capability: weder Screenshot").empty());
}

class CaptureProbePortal : public capture_test::ScreenPortalFixture {
 protected:
  void answer_png(int w, int h) {
    dir_ = make_temp_dir();
    fs::path file = dir_ / "shot.png";
    cv::Mat img(h, w, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    ASSERT_TRUE(cv::imwrite(file.native(), img));
    on_call([file](Invocation& inv) {
      if (inv.method() != "Screenshot") return;
      const std::string path = inv.request_path_for(token_of(inv));
      inv.reply(g_variant_new("(o)", path.c_str()));
      inv.emit_response(path, 0, vardict_uri("file://" + file.native()));
    });
  }
  void TearDown() override {
    capture_test::ScreenPortalFixture::TearDown();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(CaptureProbePortal, ScreenshotAndScreencastOffered) {
  answer_png(32, 16);
  serve();
  EXPECT_EQ(probe_with_real_services(), (do_zave::CaptureCapability{true, true, true, std::nullopt}));
}

TEST_F(CaptureProbePortal, RefusedScreenshotAndNoMetadataCursor) {
  on_call([](Invocation& inv) {
    if (inv.method() != "Screenshot") return;
    const std::string path = inv.request_path_for(token_of(inv));
    inv.reply(g_variant_new("(o)", path.c_str()));
    inv.emit_response(path, 1, nullptr);
  });
  set_prop("org.freedesktop.portal.ScreenCast", "AvailableCursorModes", g_variant_new_uint32(3));
  serve();
  auto cap = probe_with_real_services();
  EXPECT_EQ(cap.screenshot || cap.screencast, false);
  EXPECT_TRUE(cap.unavailable.has_value());
}

TEST_F(CaptureProbePortal, ScreencastWithoutMonitorSources) {
  answer_png(8, 8);
  set_prop("org.freedesktop.portal.ScreenCast", "AvailableSourceTypes", g_variant_new_uint32(2));
  serve();
  EXPECT_EQ(probe_with_real_services(), (do_zave::CaptureCapability{true, false, true, std::nullopt}));
}

// Bootstrap starts the probe on its own thread; the page polls until probed.
using ProbeFromBootstrap = AppTest;
TEST_F(ProbeFromBootstrap, CapabilityBecomesProbed) {
  EXPECT_EQ(ok("get_capture_capability"), R"({"screenshot":false,"screencast":false,"probed":false})");
  ok("bootstrap");
  std::string cap;
  for (korvane_test::Deadline limit; !limit.passed();) {
    cap = ok("get_capture_capability");
    if (cap.find("\"probed\":true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cap, R"({"screenshot":true,"screencast":false,"probed":true})");
}

// The probe's screenshot timed out at start-up (the portal was still coming
// up); a later capture that works, by the anchor editor or by the runtime,
// corrects the status line and the screen size for the rest of the session.
TEST_F(ProbeFromBootstrap, ALaterCaptureCorrectsATimedOutProbe) {
  // No X server size to fall back on, as under Wayland.
  EnvGuard wayland("WAYLAND_DISPLAY", "wayland-test");
  screen_->fail = true;
  ok("bootstrap");
  std::string cap;
  for (int i = 0; i < 3000 && cap.find("\"probed\":true") == std::string::npos; ++i) {
    cap = ok("get_capture_capability");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(
      cap,
      R"({"screenshot":false,"screencast":false,"probed":true,"unavailable":"kein Screenshot: screen capture failed: no portal"})");
  auto config = nlohmann::json::parse(ok("get_config"));
  ASSERT_EQ(config["screen_width"], 1920);

  screen_->fail = false;
  open_new_project();
  ok("capture_screen_hidden");
  EXPECT_EQ(ok("get_capture_capability"), R"({"screenshot":true,"screencast":false,"probed":true})");
  config = nlohmann::json::parse(ok("get_config"));
  EXPECT_EQ(config["screen_width"], 64);
  EXPECT_EQ(config["screen_height"], 48);

  // The runtime's own captures correct it as well.
  state().capture_capability.set(do_zave::CaptureCapability{false, false, true, std::string("kein Screenshot: x")});
  auto rt = state().runtime.get();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->capture()->capture_screen(0));
  EXPECT_EQ(state().capture_capability.get(), (do_zave::CaptureCapability{true, false, true, std::nullopt}));
}

}  // namespace
}  // namespace qv_app_test

namespace qv_app_test {
namespace {

TEST(CaptureProbeFakes, EmptyScreenshotCountsAsUnavailable) {
  auto services = qv_app_lib::default_services();
  services.screenshot_once = [] {
    return do_zave::CoreResult<do_zave::CapturedFrame>(do_zave::new_captured_frame({}, 0, 96));
  };
  services.probe_screencast = [] { return true; };
  qv_app_lib::AppState state(services);
  qv_log::ScopedCapture logs("info");
  qv_app_lib::run_capture_probe(state);
  EXPECT_EQ(state.capture_capability.get(),
            (do_zave::CaptureCapability{false, true, true,
                                        "kein Screenshot: das Screenshot-Portal lieferte ein leeres Bild (0×0)"}));
  EXPECT_EQ(logs.sink().find("capture-probe: Screenshot lieferte 0×0 — als nicht verfügbar gewertet").size(), 1u);
  EXPECT_TRUE(logs.sink()
                  .find("capture-capability: weder Screenshot- noch ScreenCast-Portal verfügbar — Bild-Anchors "
                        "können nicht aufgenommen werden (nur Tastatur/Maus-Koordinaten)")
                  .empty());
}

}  // namespace
}  // namespace qv_app_test

namespace qv_app_test {
namespace {

// X11 desktops other than GNOME and KDE have no Screenshot portal on Debian 12.
TEST(CaptureProbeDesktops, X11WithoutGnomeOrKdeIsNamedAtOnce) {
  using qv_app_lib::desktop_without_screenshot_portal;
  struct Row {
    std::optional<std::string_view> session, desktop;
    bool missing;
  };
  std::vector<Row> rows = {
      {"x11", "openbox", true}, {"x11", "XFCE", true},      {"x11", std::nullopt, true}, {"x11", "ubuntu:GNOME", false},
      {"x11", "KDE", false},    {"wayland", "sway", false}, {"wayland", "GNOME", false}, {std::nullopt, "i3", false},
  };
  for (const auto& r : rows) {
    auto got = desktop_without_screenshot_portal(r.session, r.desktop);
    EXPECT_EQ(got.has_value(), r.missing) << r.session.value_or("-") << " " << r.desktop.value_or("-");
  }
  EXPECT_EQ(desktop_without_screenshot_portal("x11", "openbox")
                .value_or("")
                .rfind("dieser X11-Desktop (openbox) hat unter Debian 12 kein Screenshot-Portal", 0),
            0u);

  EnvGuard session("XDG_SESSION_TYPE", "x11");
  EnvGuard desktop("XDG_CURRENT_DESKTOP", "openbox");
  auto services = qv_app_lib::default_services();
  services.screenshot_once = [] {
    return do_zave::CoreResult<do_zave::CapturedFrame>(std::unexpected(do_zave::CoreError::capture("x")));
  };
  services.probe_screencast = [] { return false; };
  auto state = std::make_shared<qv_app_lib::AppState>(services);
  qv_app_lib::run_capture_probe(*state);
  EXPECT_EQ(state->capture_capability.get().unavailable, desktop_without_screenshot_portal("x11", "openbox"));
}

// What the status line says after a failed probe screenshot, by session: a
// startx session (XDG_SESSION_TYPE=tty, DISPLAY set) is X11; a Sway session
// without XDG_CURRENT_DESKTOP gets the one line its config needs.
TEST(CaptureProbeDesktops, StartxIsX11AndSwayWithoutItsDesktopGetsTheMend) {
  using qv_app_lib::effective_session_type;
  struct SessionRow {
    std::optional<std::string_view> session, display, wayland;
    std::optional<std::string_view> want;
  };
  const std::vector<SessionRow> sessions = {
      {"tty", ":0", std::nullopt, "x11"},
      {std::nullopt, ":0", std::nullopt, "x11"},
      {"", ":0", std::nullopt, "x11"},
      {std::nullopt, ":0", "wayland-0", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"tty", ":0", "wayland-0", "tty"},
      {"tty", std::nullopt, std::nullopt, "tty"},
      {"wayland", ":0", "wayland-0", "wayland"},
      {"x11", ":0", std::nullopt, "x11"},
      {"tty", "", std::nullopt, "tty"},
  };
  for (const auto& r : sessions) {
    EXPECT_EQ(effective_session_type(r.session, r.display, r.wayland), r.want)
        << r.session.value_or("-") << " " << r.display.value_or("-") << " " << r.wayland.value_or("-");
  }

  const std::string mend =
      "Sway setzt kein XDG_CURRENT_DESKTOP, daher nutzt das Portal nicht das wlroots-Backend — in "
      "~/.config/sway/config die Zeile „exec dbus-update-activation-environment --systemd WAYLAND_DISPLAY "
      "XDG_CURRENT_DESKTOP=sway“ eintragen, dann ab- und wieder anmelden";
  struct Row {
    const char* name;
    std::optional<std::string> session, display, wayland, swaysock, desktop;
    std::string want;
  };
  const std::string raw = "kein Screenshot: screen capture failed: portal request failed";
  const std::vector<Row> rows = {
      {"startx", "tty", ":0", std::nullopt, std::nullopt, std::nullopt,
       *qv_app_lib::desktop_without_screenshot_portal("x11", std::nullopt)},
      {"xinit without logind", std::nullopt, ":0", std::nullopt, std::nullopt, std::nullopt,
       *qv_app_lib::desktop_without_screenshot_portal("x11", std::nullopt)},
      {"xinit without logind, openbox", "", ":0", std::nullopt, std::nullopt, "openbox",
       *qv_app_lib::desktop_without_screenshot_portal("x11", "openbox")},
      {"Sway 1.7 as started", "tty", std::nullopt, "wayland-1", "/run/user/1000/sway-ipc.1000.1.sock", std::nullopt,
       mend + " (" + raw + ")"},
      {"Sway naming itself", "wayland", std::nullopt, "wayland-1", "/run/user/1000/sway-ipc.1000.1.sock", "sway", raw},
      {"GNOME Wayland", "wayland", std::nullopt, "wayland-0", std::nullopt, "GNOME", raw},
  };
  for (const auto& r : rows) {
    EnvGuard session("XDG_SESSION_TYPE", r.session);
    EnvGuard display("DISPLAY", r.display);
    EnvGuard wayland("WAYLAND_DISPLAY", r.wayland);
    EnvGuard sway("SWAYSOCK", r.swaysock);
    EnvGuard desktop("XDG_CURRENT_DESKTOP", r.desktop);
    auto services = qv_app_lib::default_services();
    services.screenshot_once = [] {
      return do_zave::CoreResult<do_zave::CapturedFrame>(
          std::unexpected(do_zave::CoreError::capture("portal request failed")));
    };
    services.probe_screencast = [] { return false; };
    qv_app_lib::AppState state(services);
    qv_app_lib::run_capture_probe(state);
    EXPECT_EQ(state.capture_capability.get().unavailable.value_or("-"), r.want) << r.name;
  }
}

// The real probe in the test environment's Xvfb session as xinit leaves it
// without logind: DISPLAY only, no XDG_SESSION_TYPE, no desktop named, and
// no portal on the bus. The status names the X11 desktop, not the bus error.
TEST(CaptureProbeDesktops, AnXvfbSessionWithoutSessionTypeGetsTheX11Explanation) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display (run in tests/with-test-env)";
  EnvGuard session("XDG_SESSION_TYPE", std::nullopt);
  EnvGuard desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  EnvGuard wayland("WAYLAND_DISPLAY", std::nullopt);
  EnvGuard sway("SWAYSOCK", std::nullopt);
  auto state = std::make_shared<qv_app_lib::AppState>(qv_app_lib::default_services());
  qv_app_lib::run_capture_probe(*state);
  auto cap = state->capture_capability.get();
  EXPECT_FALSE(cap.screenshot);
  EXPECT_EQ(cap.unavailable, qv_app_lib::desktop_without_screenshot_portal("x11", std::nullopt));
}

// A portal without the Screenshot interface on Sway (the portal exports it
// only with an Access backend beside -wlr's): the status line names the
// backend whose file the portal's folder lacks, and the line that installs it.
TEST(CaptureProbeDesktops, SwayWithoutTheScreenshotInterfaceNamesTheMissingBackend) {
  const std::string no_interface =
      "portal request failed (is xdg-desktop-portal running?): "
      "org.freedesktop.DBus.Error.InvalidArgs: No such interface “org.freedesktop.portal.Screenshot”";
  const std::string timeout = "Screenshot-Portal hat nicht innerhalb von 4 s geantwortet";
  const std::string gtk =
      "xdg-desktop-portal-gtk fehlt — ohne sein Access-Backend bietet das Portal auf Sway/wlroots kein Screenshot "
      "an; mit „sudo apt install xdg-desktop-portal-gtk“ installieren, dann ab- und wieder anmelden";
  const std::string both =
      "xdg-desktop-portal-wlr und xdg-desktop-portal-gtk fehlen — mit „sudo apt install xdg-desktop-portal-wlr "
      "xdg-desktop-portal-gtk“ installieren, dann ab- und wieder anmelden";
  struct Row {
    const char* name;
    std::vector<const char*> portal_files;
    std::optional<std::string> swaysock, desktop;
    std::string error;
    std::string want;  // "raw": the raw failure
  };
  const std::vector<Row> rows = {
      {"Sway naming itself, only -wlr", {"wlr.portal"}, "/run/user/1000/sway-ipc.sock", "sway", no_interface, gtk},
      {"Sway as started, only -wlr", {"wlr.portal"}, "/run/user/1000/sway-ipc.sock", std::nullopt, no_interface, gtk},
      {"Hyprland, only -wlr", {"wlr.portal"}, std::nullopt, "Hyprland", no_interface, gtk},
      {"Sway, no backend at all", {}, "/run/user/1000/sway-ipc.sock", "sway", no_interface, both},
      {"Sway with -wlr and -gtk", {"wlr.portal", "gtk.portal"}, std::nullopt, "sway", no_interface, "raw"},
      {"Sway, only -wlr, another failure", {"wlr.portal"}, std::nullopt, "sway", timeout, "raw"},
      {"GNOME without its backend", {"gtk.portal"}, std::nullopt, "GNOME", no_interface, "raw"},
  };
  for (const auto& r : rows) {
    const fs::path dir = make_temp_dir();
    for (const char* f : r.portal_files) write_file(dir / f, "[portal]\n");
    EnvGuard session("XDG_SESSION_TYPE", "wayland");
    EnvGuard wayland("WAYLAND_DISPLAY", "wayland-1");
    EnvGuard display("DISPLAY", std::nullopt);
    EnvGuard sway("SWAYSOCK", r.swaysock);
    EnvGuard desktop("XDG_CURRENT_DESKTOP", r.desktop);
    EnvGuard portals("XDG_DESKTOP_PORTAL_DIR", dir.native());
    auto services = qv_app_lib::default_services();
    services.screenshot_once = [&] {
      return do_zave::CoreResult<do_zave::CapturedFrame>(std::unexpected(do_zave::CoreError::capture(r.error)));
    };
    services.probe_screencast = [] { return false; };
    qv_app_lib::AppState state(services);
    qv_app_lib::run_capture_probe(state);
    const std::string got = state.capture_capability.get().unavailable.value_or("-");
    // Where the desktop names itself, the Sway mend is not what is missing.
    const std::string mend = qv_app_lib::sway_without_current_desktop(r.swaysock.value_or(""), r.desktop).value_or("");
    const std::string shown = "kein Screenshot: screen capture failed: " + r.error;
    const std::string raw = mend.empty() ? shown : mend + " (" + shown + ")";
    EXPECT_EQ(got, r.want == "raw" ? raw : r.want + " (" + shown + ")") << r.name;
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace qv_app_test

namespace qv_app_test {
namespace {

// A sway IPC socket answering GET_INPUTS with `payload` once.
class FakeSwayIpc {
 public:
  FakeSwayIpc(const fs::path& path, std::string payload) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, payload = std::move(payload)] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char req[14];
      if (::read(c, req, sizeof req) == 14) {
        std::memcpy(&type_, req + 10, 4);
        std::string reply = "i3-ipc";
        std::uint32_t len = static_cast<std::uint32_t>(payload.size());
        std::uint32_t type = 100;
        reply.append(reinterpret_cast<const char*>(&len), 4).append(reinterpret_cast<const char*>(&type), 4);
        reply += payload;
        (void)!::write(c, reply.data(), reply.size());
      }
      ::close(c);
    });
  }
  ~FakeSwayIpc() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  std::uint32_t type_ = 0;

 private:
  fs::path path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(KeyboardLayout, GermanLayoutsAreRecognised) {
  for (std::string_view l : {"de", "de+nodeadkeys", "German", "German (no dead keys)"}) {
    EXPECT_TRUE(qv_app_lib::is_german_layout(l)) << l;
  }
  for (std::string_view l : {"us", "English (US)", "fr", "dvorak", "ch+de", ""}) {
    EXPECT_FALSE(qv_app_lib::is_german_layout(l)) << l;
  }
}

// Sway hands out its keymap over its IPC socket: a US layout is warned
// about in the log and in the runtime status.
TEST(KeyboardLayout, SwaysLayoutIsReadAndAForeignOneWarned) {
  fs::path dir = make_temp_dir();
  {
    FakeSwayIpc ipc(dir / "sway-ipc.sock",
                    R"js([{"identifier":"0:0:x","type":"pointer"},)js"
                    R"js({"identifier":"1:1:kbd","type":"keyboard","xkb_active_layout_name":"English (US)"}])js");
    EnvGuard sock("SWAYSOCK", (dir / "sway-ipc.sock").native());
    auto services = qv_app_lib::default_services();
    services.screenshot_once = [] {
      return do_zave::CoreResult<do_zave::CapturedFrame>(do_zave::new_captured_frame(do_zave::RgbaImage(2, 2), 0, 96));
    };
    services.probe_screencast = [] { return false; };
    qv_app_lib::AppState state(services);
    qv_log::ScopedCapture logs("info");
    qv_app_lib::run_capture_probe(state);
    EXPECT_EQ(ipc.type_, 100u);
    EXPECT_EQ(state.foreign_keyboard_layout.get(), std::optional<std::string>("English (US)"));
    EXPECT_EQ(logs.sink().find("tastaturlayout des desktops ist nicht deutsch — getippter Text kommt falsch an").size(),
              1u);
  }
  {
    FakeSwayIpc ipc(dir / "sway-ipc.sock", R"([{"type":"keyboard","xkb_active_layout_name":"German"}])");
    EXPECT_EQ(qv_app_lib::sway_keyboard_layout((dir / "sway-ipc.sock").native()), std::optional<std::string>("German"));
  }
  EXPECT_EQ(qv_app_lib::sway_keyboard_layout((dir / "none.sock").native()), std::nullopt);
  fs::remove_all(dir);
}

// GNOME's first input source (in-memory settings, as on the test desktop).
TEST(KeyboardLayout, GnomeInputSourcesAreRead) {
  EnvGuard backend("GSETTINGS_BACKEND", "memory");
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.input-sources", TRUE)
                                   : nullptr;
  if (schema == nullptr) GTEST_SKIP() << "no GNOME input-sources schema installed";
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new("org.gnome.desktop.input-sources");
  g_settings_set_value(settings, "sources", g_variant_new_parsed("[('ibus', 'x'), ('xkb', 'us'), ('xkb', 'de')]"));
  EXPECT_EQ(qv_app_lib::gnome_keyboard_layout(), std::optional<std::string>("us"));
  g_settings_set_value(settings, "sources", g_variant_new_parsed("@a(ss) []"));
  EXPECT_EQ(qv_app_lib::gnome_keyboard_layout(), std::nullopt);
  g_object_unref(settings);
}

// An X server of the test's own (its keymap is changed), kept from resetting
// the keymap when the last client leaves.
class OwnXvfb {
 public:
  OwnXvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 9);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "9", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnXvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }
  bool set_layout(const std::string& layout) {
    return std::system(("setxkbmap -display " + display_ + " " + layout + " 2>/dev/null").c_str()) == 0;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Outside sway, GNOME and KDE the layout is the X server's: a US keymap is
// warned about, a German one is not; GNOME's empty input sources and KDE
// without its own layouts defer to it as well.
TEST(KeyboardLayout, TheXServersLayoutIsReadAndAForeignOneWarned) {
  if (std::system("command -v Xvfb >/dev/null && command -v setxkbmap >/dev/null") != 0) {
    GTEST_SKIP() << "Xvfb or setxkbmap not installed";
  }
  OwnXvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  EnvGuard display("DISPLAY", x.display());
  EnvGuard sway("SWAYSOCK", std::nullopt);
  EnvGuard desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  auto probe = [] {
    auto services = qv_app_lib::default_services();
    services.screenshot_once = [] {
      return do_zave::CoreResult<do_zave::CapturedFrame>(do_zave::new_captured_frame(do_zave::RgbaImage(2, 2), 0, 96));
    };
    services.probe_screencast = [] { return false; };
    qv_app_lib::AppState state(services);
    qv_log::ScopedCapture logs("info");
    qv_app_lib::run_capture_probe(state);
    const auto warned =
        logs.sink().find("tastaturlayout des desktops ist nicht deutsch — getippter Text kommt falsch an").size();
    return std::pair{state.foreign_keyboard_layout.get(), warned};
  };
  ASSERT_TRUE(x.set_layout("us"));
  EXPECT_EQ(probe(), (std::pair{std::optional<std::string>("us"), std::size_t{1}}));
  ASSERT_TRUE(x.set_layout("de"));
  EXPECT_EQ(probe(), (std::pair{std::optional<std::string>(), std::size_t{0}}));
  // The active group of several layouts.
  ASSERT_TRUE(x.set_layout("de,us"));
  EXPECT_EQ(qv_app_lib::x11_keyboard_layout(x.display().c_str()), std::optional<std::string>("de"));

  ASSERT_TRUE(x.set_layout("us"));
  {
    EnvGuard gnome("XDG_CURRENT_DESKTOP", "GNOME");
    EnvGuard backend("GSETTINGS_BACKEND", "memory");
    EXPECT_EQ(qv_app_lib::desktop_keyboard_layout(), std::optional<std::string>("us"))
        << "GNOME without input sources: the session's XKB state";
  }
  {
    const fs::path dir = make_temp_dir();
    EnvGuard kde("XDG_CURRENT_DESKTOP", "KDE");
    EnvGuard config("XDG_CONFIG_HOME", dir.native());
    EXPECT_EQ(qv_app_lib::desktop_keyboard_layout(), std::optional<std::string>("us")) << "no kxkbrc";
    std::ofstream(dir / "kxkbrc") << "[Layout]\nDisplayNames=,\nLayoutList=de,us\nUse=true\n";
    EXPECT_EQ(qv_app_lib::desktop_keyboard_layout(), std::optional<std::string>("de"));
    fs::remove_all(dir);
  }
  EXPECT_EQ(qv_app_lib::x11_keyboard_layout(":99999"), std::nullopt) << "no such display";
}

// KDE's own layouts (kxkbrc): the first of LayoutList when they are used.
TEST(KeyboardLayout, KdesLayoutListIsRead) {
  const fs::path dir = make_temp_dir();
  struct Case {
    const char* text;
    std::optional<std::string> layout;
  };
  for (
      const Case& c : {
          Case{"[Layout]\nLayoutList=us,de\nUse=true\n", "us"},
          Case{
              "[$Version]\nupdate_info=kxkb.upd:5\n\n[Layout]\nUse = true\nLayoutList = de\nVariantList = nodeadkeys\n",
              "de"},
          Case{"[Layout]\nLayoutList=us\nUse=false\n", std::nullopt},
          Case{"[Layout]\nUse=true\n", std::nullopt},
          Case{"[Other]\nLayoutList=us\nUse=true\n", std::nullopt},
      }) {
    std::ofstream(dir / "kxkbrc") << c.text;
    EXPECT_EQ(qv_app_lib::kde_keyboard_layout(dir / "kxkbrc"), c.layout) << c.text;
  }
  EXPECT_EQ(qv_app_lib::kde_keyboard_layout(dir / "missing"), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv_app_test
