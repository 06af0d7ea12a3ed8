// Korvane on a real headless Sway desktop (tests/desktop/with-sway-desktop):
// xdg-desktop-portal-wlr's screenshots, which all land in one fixed file, and
// a runtime without any input device (no RemoteDesktop portal on wlroots, no
// /dev/uinput here).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/input.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app_fixture.hpp"
#include "fake_uinput.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"
#include "qv_input_linux/uinput_backend.hpp"

extern char** environ;

namespace qv_app_test {
namespace {

using qv_capture_linux::PortalScreenshotCapture;

// The pattern the known window shows, from the top left corner.
constexpr int kPatternW = 320;
constexpr int kPatternH = 200;
std::array<std::uint8_t, 3> pattern_rgb(int x, int y) {
  return {static_cast<std::uint8_t>(x % 251), static_cast<std::uint8_t>(y % 199),
          static_cast<std::uint8_t>((x * 3 + y * 5) % 256)};
}

// korvane-pattern-window showing the pattern; stopped with the object.
class PatternWindow {
 public:
  explicit PatternWindow(const fs::path& dir) {
    const char* program = std::getenv("KORVANE_PATTERN_WINDOW");
    if (program == nullptr) return;
    cv::Mat bgr(kPatternH, kPatternW, CV_8UC3);
    for (int y = 0; y < kPatternH; ++y) {
      for (int x = 0; x < kPatternW; ++x) {
        auto p = pattern_rgb(x, y);
        bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(p[2], p[1], p[0]);
      }
    }
    fs::path png = dir / "pattern.png";
    if (!cv::imwrite(png.native(), bgr)) return;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = png.native();
    char* argv[] = {const_cast<char*>(program), path.data(), nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    shown_ = pid_ > 0 && f != nullptr && std::fgets(line, sizeof line, f) != nullptr &&
             std::string_view(line).starts_with("shown");
    if (f != nullptr) std::fclose(f);
  }
  ~PatternWindow() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool shown() const { return shown_; }

 private:
  pid_t pid_ = -1;
  bool shown_ = false;
};

// Pixels of the frame that differ from the pattern.
int pattern_mismatches(const do_zave::RgbaImage& img) {
  if (img.width < kPatternW || img.height < kPatternH) return kPatternW * kPatternH;
  int bad = 0;
  for (int y = 0; y < kPatternH; ++y) {
    for (int x = 0; x < kPatternW; ++x) {
      auto want = pattern_rgb(x, y);
      const std::uint8_t* got = img.pixel(x, y);
      if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) ++bad;
    }
  }
  return bad;
}

class SwayDesktopTest : public AppTest {
 protected:
  void SetUp() override {
    if (!std::getenv("KORVANE_SWAY_DESKTOP")) {
      GTEST_SKIP() << "no headless Sway desktop (run through tests/desktop/with-sway-desktop)";
    }
  }
  // The known window, once the compositor shows it (its first frames may
  // still be the bare output).
  void show_pattern() {
    window_ = std::make_unique<PatternWindow>(home_);
    ASSERT_TRUE(window_->shown()) << "korvane-pattern-window did not come up (KORVANE_PATTERN_WINDOW)";
    // A loaded machine may take many seconds to map the window.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      auto frame = PortalScreenshotCapture().capture_screen(0);
      if (frame && pattern_mismatches(frame->image) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the pattern never appeared on the screen";
  }
  // The desktop's own capture, portals and virtual pointer; the rest as in
  // the other app tests.
  qv_app_lib::Services desktop_services() {
    auto services = fake_services();
    auto real = qv_app_lib::default_services();
    services.make_capture = real.make_capture;
    services.start_portal = real.start_portal;
    services.make_uinput = real.make_uinput;
    return services;
  }
  std::unique_ptr<PatternWindow> window_;
};

TEST_F(SwayDesktopTest, ACaptureHoldsTheKnownWindowsExactPixels) {
  show_pattern();
  // The first request starts the portal and its backends, which may take
  // longer than one capture's limit on a loaded machine.
  auto frame = PortalScreenshotCapture().capture_screen(0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!frame && std::chrono::steady_clock::now() < end) frame = PortalScreenshotCapture().capture_screen(0);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->image.width, 1280u);
  EXPECT_EQ(frame->image.height, 720u);
  EXPECT_EQ(pattern_mismatches(frame->image), 0);
}

// xdg-desktop-portal-wlr writes every screenshot to the same file.
TEST_F(SwayDesktopTest, FourConcurrentCapturesAllSucceed) {
  show_pattern();
  PortalScreenshotCapture shared;
  std::array<std::string, 4> errors;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      auto frame = shared.capture_screen(0);
      if (!frame) errors[i] = frame.error().message();
      else if (pattern_mismatches(frame->image) != 0) errors[i] = "not the pattern";
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], "") << i;
}

// No RemoteDesktop portal and no /dev/uinput: the runtime comes up, makes,
// saves and tests anchors through the real portal, and refuses input with
// the reason.
TEST_F(SwayDesktopTest, WithoutInputDevicesTheRuntimeServesAnchors) {
  if (::access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "/dev/uinput is writable here";
  show_pattern();
  EnvGuard session("XDG_SESSION_TYPE", "wayland");
  app_ = qv_app_lib::start_app(shell_, desktop_services());
  open_new_project("sway");
  auto status = nlohmann::json::parse(ok("runtime_status"));
  ASSERT_EQ(status["ready"], true);
  std::string reason = status.value("input_unavailable", "");
  EXPECT_EQ(reason.rfind("RemoteDesktop-Portal nicht verfügbar (", 0), 0u) << reason;

  auto tested = anchor_from_capture("Muster", 40, 30, 120, 90);
  EXPECT_EQ(tested["found"], true) << tested.dump();
  EXPECT_EQ(tested["x"], 40);
  EXPECT_EQ(tested["y"], 30);
  EXPECT_EQ(err("move_to_anchor", R"({"name":"Muster"})"), "input synthesis failed: " + reason);
}

// Sway at `output … scale 2`: the capture is the output's pixels (1280 × 720
// for a 640 × 360 layout) and the input is uinput only (no RemoteDesktop
// portal on wlroots). The runtime's pointer spans the captured screen, and
// wlroots takes value v of an absolute axis min..max (through libinput) as
// the fraction (v − min) / (max − min + 1) of the output's box in the layout:
// each pixel aimed at comes out on that pixel of the output.
TEST_F(SwayDesktopTest, AtOutputScale2AUinputPointerReachesThePixelAimedAt) {
  qv_input_test::ScopedFakeUinput uinput;  // the device seam below /dev/uinput
  ASSERT_EQ(std::system("swaymsg -q output '*' scale 2"), 0);
  struct Restore {
    ~Restore() { (void)std::system("swaymsg -q output '*' scale 1"); }
  } restore;
  const auto outputs = nlohmann::json::parse(run_text("swaymsg -r -t get_outputs"));
  ASSERT_EQ(outputs.size(), 1u) << outputs.dump();
  const auto& rect = outputs[0]["rect"];
  const double scale = outputs[0]["scale"].get<double>();
  ASSERT_EQ(scale, 2.0);
  EXPECT_EQ(rect["width"], 640);
  EXPECT_EQ(rect["height"], 360);

  EnvGuard session("XDG_SESSION_TYPE", "wayland");
  app_ = qv_app_lib::start_app(shell_, desktop_services());
  open_new_project("sway-scale2");
  auto rt = app_->state().runtime.get();
  ASSERT_TRUE(rt && rt->input());
  // The pointer was made for the configured screen (1920 × 1080 here, as after
  // a change of the monitors since); the runtime's capture (a script's
  // screenshot() or first find) tells the input the output's pixels.
  ASSERT_TRUE(rt->screenshot());
  EXPECT_EQ(PortalScreenshotCapture().capture_screen(0).value().image.width, 1280u);
  const auto mouse = uinput->device(qv_input_linux::kMouseName);
  ASSERT_TRUE(mouse) << "no uinput pointer";
  const input_absinfo ax = mouse->abs.at(ABS_X), ay = mouse->abs.at(ABS_Y);
  const auto on_output = [&](int v, const input_absinfo& a, const nlohmann::json& start, const nlohmann::json& extent) {
    const double fraction = static_cast<double>(v - a.minimum) / (a.maximum - a.minimum + 1);
    return (start.get<double>() + fraction * extent.get<double>()) * scale;
  };
  const std::pair<int, int> points[] = {{0, 0}, {1279, 0}, {0, 719}, {1279, 719}, {640, 360}, {1, 718}};
  for (const auto& [px, py] : points) {
    uinput->clear_writes();
    ASSERT_TRUE(rt->input()->move_to(px, py)) << px << "," << py;
    const auto reports = uinput->reports(qv_input_linux::kMouseName);
    ASSERT_EQ(reports.size(), 1u);
    int vx = -1, vy = -1;
    for (const auto& e : reports[0].events) {
      if (e.type == EV_ABS && e.code == ABS_X) vx = e.value;
      if (e.type == EV_ABS && e.code == ABS_Y) vy = e.value;
    }
    const double lx = on_output(vx, ax, rect["x"], rect["width"]);
    const double ly = on_output(vy, ay, rect["y"], rect["height"]);
    EXPECT_EQ(static_cast<int>(std::floor(lx)), px) << "x " << px << " sent as " << vx << " lands at " << lx;
    EXPECT_EQ(static_cast<int>(std::floor(ly)), py) << "y " << py << " sent as " << vy << " lands at " << ly;
  }
  app_.reset();
}

// The pid of the connection owning `name` on the session bus; 0 when none.
pid_t bus_name_owner_pid(const char* name) {
  std::string out = run_text(std::string("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
                                         "org.freedesktop.DBus.GetConnectionUnixProcessID ") +
                             name);
  // "(uint32 1234,)"
  auto at = out.find("uint32 ");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::strtol(out.c_str() + at + 7, nullptr, 10));
}

// A new login for `name`: the bus service's process ends, and the name starts
// again on demand. False when it did not end within the hang limit.
bool end_bus_service(const char* name) {
  const pid_t pid = bus_name_owner_pid(name);
  if (pid <= 0) return true;
  ::kill(pid, SIGTERM);
  return korvane_test::eventually([&] { return bus_name_owner_pid(name) != pid; }, korvane_test::hang_limit(),
                                  std::chrono::milliseconds(50));
}

// Starts the portal on the bus and returns once it owns its name: on a loaded
// machine its start takes longer than the probe's answer limit, which would
// give the probe's timeout message instead of what the portal answers.
// Empty once it runs, else what the bus answered.
std::string portal_start_refusal() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(korvane_test::hang_limit()).count();
  // gdbus's error goes through cat: run_text silences the last command's.
  const std::string answer = run_text(
      fmt::format("gdbus call --session --timeout {} -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
                  "org.freedesktop.DBus.StartServiceByName org.freedesktop.portal.Desktop 0 2>&1 | cat",
                  seconds));
  return answer.find("uint32") != std::string::npos ? std::string() : answer;
}

// The first capture after a new login starts the portal and its backends,
// which may take longer than one capture's limit on a loaded machine.
auto first_capture_after_login() {
  auto frame = PortalScreenshotCapture().capture_screen(0);
  for (korvane_test::Deadline limit; !frame && !limit.passed();) frame = PortalScreenshotCapture().capture_screen(0);
  return frame;
}

// Sway as Debian's users start it (with-sway-desktop, KORVANE_SWAY_AS_STARTED):
// no XDG_CURRENT_DESKTOP, so the portal hands Screenshot to GNOME's backend.
// The probe says the line a Sway config needs; that line, then a new login
// (the portal and its backends started again), mends it.
TEST(SwayAsStarted, TheProbeSaysTheMendAndTheMendWorks) {
  if (!std::getenv("KORVANE_SWAY_AS_STARTED")) {
    GTEST_SKIP() << "run through KORVANE_SWAY_AS_STARTED=1 tests/desktop/with-sway-desktop";
  }
  ASSERT_EQ(std::getenv("XDG_CURRENT_DESKTOP"), nullptr);
  const char* swaysock = std::getenv("SWAYSOCK");
  ASSERT_NE(swaysock, nullptr);
  ASSERT_EQ(portal_start_refusal(), "");
  qv_app_lib::AppState state(qv_app_lib::default_services());
  qv_app_lib::run_capture_probe(state);
  auto cap = state.capture_capability.get();
  EXPECT_FALSE(cap.screenshot);
  ASSERT_TRUE(cap.unavailable.has_value());
  const std::string mend = qv_app_lib::sway_without_current_desktop(swaysock, std::nullopt).value_or("?");
  EXPECT_EQ(cap.unavailable->rfind(mend, 0), 0u) << *cap.unavailable;

  // The line the message names, run as the Sway config runs its exec lines.
  const std::string open = "„exec ", close = "“";
  const auto from = mend.find(open);
  ASSERT_NE(from, std::string::npos) << mend;
  const auto to = mend.find(close, from);
  const std::string line = mend.substr(from + open.size(), to - from - open.size());
  ASSERT_EQ(std::system((line + " >/dev/null 2>&1").c_str()), 0) << line;

  // A new login: what the bus started for this session is gone and starts
  // again on demand, from the activation environment.
  for (const char* name : {"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.gnome",
                           "org.freedesktop.impl.portal.desktop.gtk", "org.freedesktop.impl.portal.desktop.wlr",
                           "org.freedesktop.impl.portal.desktop.kde"}) {
    ASSERT_TRUE(end_bus_service(name)) << name << " did not end";
  }
  auto frame = first_capture_after_login();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->image.width, 1280u);
  EXPECT_EQ(frame->image.height, 720u);
}

// Sway as a plain install of Debian's sway leaves it (with-sway-desktop,
// KORVANE_SWAY_PORTALS=wlr): -wlr without -gtk, so the portal offers no
// Screenshot interface. The probe names -gtk and the line that installs it;
// with -gtk's backend there (its portal file and service), and a new login,
// the capture works, XDG_CURRENT_DESKTOP still unset.
TEST(SwayOnlyWlr, TheProbeNamesTheMissingGtkBackendAndItMends) {
  const char* only = std::getenv("KORVANE_SWAY_PORTALS");
  if (only == nullptr || std::string_view(only) != "wlr" || !std::getenv("KORVANE_SWAY_AS_STARTED")) {
    GTEST_SKIP() << "run through KORVANE_SWAY_AS_STARTED=1 KORVANE_SWAY_PORTALS=wlr tests/desktop/with-sway-desktop";
  }
  ASSERT_EQ(std::getenv("XDG_CURRENT_DESKTOP"), nullptr);
  const char* portals = std::getenv("XDG_DESKTOP_PORTAL_DIR");
  const char* workdir = std::getenv("KORVANE_DESKTOP_WORKDIR");
  ASSERT_NE(portals, nullptr);
  ASSERT_NE(workdir, nullptr);
  ASSERT_EQ(portal_start_refusal(), "");
  qv_app_lib::AppState state(qv_app_lib::default_services());
  qv_app_lib::run_capture_probe(state);
  auto cap = state.capture_capability.get();
  EXPECT_FALSE(cap.screenshot);
  ASSERT_TRUE(cap.unavailable.has_value());
  std::printf("status: Keine Bildschirmaufnahme: %s\n", cap.unavailable->c_str());
  EXPECT_EQ(cap.unavailable->rfind("xdg-desktop-portal-gtk fehlt — ", 0), 0u) << *cap.unavailable;
  EXPECT_NE(cap.unavailable->find("„sudo apt install xdg-desktop-portal-gtk“"), std::string::npos) << *cap.unavailable;
  EXPECT_NE(cap.unavailable->find("No such interface"), std::string::npos) << *cap.unavailable;

  // What installing the package adds for the portal and the bus.
  fs::copy_file("/usr/share/xdg-desktop-portal/portals/gtk.portal", fs::path(portals) / "gtk.portal");
  fs::copy_file("/usr/share/dbus-1/services/org.freedesktop.impl.portal.desktop.gtk.service",
                fs::path(workdir) / "services" / "org.freedesktop.impl.portal.desktop.gtk.service");
  ASSERT_NE(run_text("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
                     "org.freedesktop.DBus.ReloadConfig")
                .find("()"),
            std::string::npos);
  // A new login: the portal the bus started goes and starts again on demand.
  ASSERT_TRUE(end_bus_service("org.freedesktop.portal.Desktop")) << "the portal did not end";
  auto frame = first_capture_after_login();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->image.width, 1280u);
  EXPECT_EQ(frame->image.height, 720u);
}

}  // namespace
}  // namespace qv_app_test
