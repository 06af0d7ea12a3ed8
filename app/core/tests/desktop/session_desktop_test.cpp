// The capture and recording sessions on the real headless GNOME desktop
// (tests/desktop/with-gnome-desktop): portal screenshots, the ScreenCast share
// and what is left of it after a cancel.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include <nlohmann/json.hpp>

#include "remote_desktop_dialog.hpp"
#include "qv_app_lib/app.hpp"
#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/recorder_host.hpp"
#include "qv_app_lib/recorder/events.hpp"
#include "qv_app_lib/recorder/stop.hpp"
#include "qv_app_lib/state.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"
#include "qv_capture_linux/screencast.hpp"
#include "qv_log/log.hpp"
#include "korvane_wait.hpp"

namespace {

namespace fs = std::filesystem;

class Shell : public qv_app_lib::AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back(std::string(event) + ":" + payload.dump());
  }
  std::expected<void, std::string> window_show() override { return record("show"); }
  std::expected<void, std::string> window_hide() override { return record("hide"); }
  std::expected<void, std::string> window_set_focus() override { return record("focus"); }
  std::expected<void, std::string> window_set_fullscreen(bool) override { return {}; }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override { return std::nullopt; }
  void run_on_main_thread(std::function<void()> task) override { task(); }
  std::optional<std::string> event_with(std::string_view prefix) {
    std::lock_guard lock(mutex);
    for (const auto& e : events) {
      if (e.starts_with(prefix)) return e;
    }
    return std::nullopt;
  }
  std::expected<void, std::string> record(const char* what) {
    std::lock_guard lock(mutex);
    window.push_back(what);
    return {};
  }
  std::vector<std::string> window_calls() {
    std::lock_guard lock(mutex);
    return window;
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> window;
};

std::optional<std::array<int, 3>> screen_pixel(int x, int y) {
  qv_capture_linux::PortalScreenshotCapture cap;
  auto f = cap.capture_screen(0);
  if (!f || static_cast<std::uint32_t>(x) >= f->image.width || static_cast<std::uint32_t>(y) >= f->image.height) {
    return std::nullopt;
  }
  const std::uint8_t* p = f->image.pixel(x, y);
  return std::array<int, 3>{p[0], p[1], p[2]};
}

// The object paths below `root` that a service exports (recursively).
int exported_below(const char* dest, const std::string& root) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return -1;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, dest, root.c_str(), "org.freedesktop.DBus.Introspectable",
                                            "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    if (err) g_error_free(err);
    return 0;  // nothing exported there
  }
  const gchar* xml = nullptr;
  g_variant_get(r, "(&s)", &xml);
  std::string text = xml ? xml : "";
  g_variant_unref(r);
  int count = 0;
  static const std::regex child(R"re(<node name="([^"]+)")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), child); it != std::sregex_iterator(); ++it) {
    count += 1 + std::max(0, exported_below(dest, root + "/" + (*it)[1].str()));
  }
  return count;
}

int mutter_screencast_sessions() {
  return exported_below("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast/Session");
}
int portal_sessions() {
  return exported_below("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop/session");
}

// The portal and the compositor forget a closed session within a few seconds.
void expect_sessions_back_to(int mutter_before, int portal_before) {
  int mutter_after = -1, portal_after = -1;
  for (korvane_test::Deadline limit; !limit.passed();) {
    mutter_after = mutter_screencast_sessions();
    portal_after = portal_sessions();
    if (mutter_after == mutter_before && portal_after == portal_before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(mutter_after, mutter_before);
  EXPECT_EQ(portal_after, portal_before);
}

class SessionDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KORVANE_GNOME_DESKTOP")) {
      GTEST_SKIP() << "no headless GNOME desktop (run through tests/desktop/with-gnome-desktop)";
    }
    root_ = fs::path(std::getenv("HOME")) / "session-desktop-project";
    fs::create_directories(root_);
    auto services = qv_app_lib::default_services();
    // The real listener; the test desktop has no input devices, so the cases
    // about the share let it stand for a keyboard with F8 and F9.
    services.start_hotkey_listener = [this, real = services.start_hotkey_listener](const qv_app_lib::HotkeyApp& a) {
      auto started = real(a);
      if (pretend_keyboard_) started.f8 = started.f9 = started.pointer = true;
      return started;
    };
    // The run's beacon (notification with Stop) is told through notify here.
    services.run_beacon = nullptr;
    services.notify = [this](std::string title, std::string body) {
      std::lock_guard lock(shell_.mutex);
      notes_.push_back(title + " | " + body);
    };
    app_ = qv_app_lib::start_app(shell_, std::move(services));
    app_->state().project.set(do_zave::Project{root_, {"desktop"}});
  }
  void TearDown() override {
    if (app_) app_->state().project.set(std::nullopt);
  }
  qv_app_lib::TextResult call(const std::string& cmd, const std::string& args = "{}") {
    std::promise<qv_app_lib::TextResult> p;
    auto f = p.get_future();
    app_->invoke_text(cmd, args, [&p](qv_app_lib::TextResult r) { p.set_value(std::move(r)); });
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return std::unexpected(std::string("test: no answer"));
    }
    return f.get();
  }
  // Whether a record's message starts with `message`.
  static bool seen(qv_log::ScopedCapture& log, std::string_view message) {
    for (const auto& r : log.sink().records()) {
      if (std::string_view(r.message).starts_with(message)) return true;
    }
    return false;
  }
  // Waits until the log holds `message`, or `limit` has passed.
  static bool wait_log(qv_log::ScopedCapture& log, std::string_view message, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (seen(log, message)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::vector<std::string> notes() {
    std::lock_guard lock(shell_.mutex);
    return notes_;
  }

  fs::path root_;
  Shell shell_;
  bool pretend_keyboard_ = true;
  std::vector<std::string> notes_;  // under shell_.mutex
  std::unique_ptr<qv_app_lib::App> app_;
};

constexpr const char* kPortalOpen = "ScreencastCapture: Portal-Session offen";
constexpr const char* kStored = "recording: ScreencastCapture als primäre Quelle aktiv";
constexpr const char* kDiscarded = "recording: ScreenCast bereit, aber Aufnahme bereits beendet — verworfen";

TEST_F(SessionDesktopTest, CountdownCaptureWritesTheScreenAsPng) {
  auto r = call("start_capture_session", R"({"anchorName":" Knopf ","countdownSeconds":1})");
  ASSERT_TRUE(r) << r.error();
  std::optional<std::string> taken;
  for (korvane_test::Deadline limit;
       !(taken = shell_.event_with("capture-taken:")) && !shell_.event_with("capture-error:") && !limit.passed();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(taken) << shell_.event_with("capture-error:").value_or("no event");
  auto payload = nlohmann::json::parse(taken->substr(std::string("capture-taken:").size()));
  EXPECT_EQ(payload["anchor_name"], " Knopf ");
  std::string rel = payload["capture_path"];
  EXPECT_TRUE(std::regex_match(rel, std::regex(R"(captures/capture_\d+\.png)"))) << rel;
  cv::Mat png = cv::imread((root_ / "anchors" / rel).native(), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(png.empty());
  EXPECT_EQ(png.cols, 1280);
  EXPECT_EQ(png.rows, 720);
  EXPECT_EQ(png.channels(), 4);
  EXPECT_EQ(png.depth(), CV_8U);
}

// The first ScreenCast of a desktop asks for the share; the cancel comes while
// the source is in its 400 ms start-up. Afterwards no share is left running.
TEST_F(SessionDesktopTest, CancelDuringTheScreencastStartLeavesNoShare) {
  korvane_desktop::MutterPointer pointer;
  ASSERT_TRUE(pointer.ok()) << pointer.error();
  const int mutter_before = mutter_screencast_sessions();
  const int portal_before = portal_sessions();
  qv_log::ScopedCapture log("info");

  ASSERT_TRUE(call("start_recording_session", R"({"anchorPrefix":"desk"})"));
  korvane_desktop::accept_share_dialog(pointer, screen_pixel, [&] { return seen(log, kPortalOpen); });
  ASSERT_TRUE(wait_log(log, kPortalOpen, korvane_test::hang_limit())) << "the share was not given";
  ASSERT_TRUE(call("cancel_recording_session"));
  ASSERT_TRUE(wait_log(log, kDiscarded, korvane_test::hang_limit()));
  EXPECT_TRUE(log.sink().find(kStored).empty());
  EXPECT_EQ(app_->state().screencast.get(), nullptr);

  expect_sessions_back_to(mutter_before, portal_before);
}

// With the share given (the restore token of the test above, or the dialog),
// the armed recording keeps the source; a cancel ends the share.
TEST_F(SessionDesktopTest, ArmedRecordingHoldsTheSourceUntilCancelled) {
  korvane_desktop::MutterPointer pointer;
  ASSERT_TRUE(pointer.ok()) << pointer.error();
  const int mutter_before = mutter_screencast_sessions();
  const int portal_before = portal_sessions();
  qv_log::ScopedCapture log("info");

  ASSERT_TRUE(call("start_recording_session", R"({"anchorPrefix":"desk"})"));
  korvane_desktop::accept_share_dialog(pointer, screen_pixel, [&] { return seen(log, kPortalOpen); });
  ASSERT_TRUE(wait_log(log, kStored, korvane_test::hang_limit()));
  auto source = app_->state().screencast.get();
  ASSERT_NE(source, nullptr);
  bool framed = false;
  for (korvane_test::Deadline limit; !limit.passed() && !framed;) {
    auto f = source->frame(0);
    framed = f && f->width == 1280 && f->height == 720;
    if (!framed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(framed);
  EXPECT_GT(mutter_screencast_sessions(), mutter_before);
  source.reset();

  ASSERT_TRUE(call("cancel_recording_session"));
  EXPECT_EQ(app_->state().screencast.get(), nullptr);
  expect_sessions_back_to(mutter_before, portal_before);
}

// mutter sends cursor metadata only when the pointer moves: a click made
// after the pointer rested for 2 s is still recorded at its exact position
// (the tracker, all the recorder had before, stands at the screen's centre).
TEST_F(SessionDesktopTest, ARestingPointerIsExactAndAnEndedShareFallsBackToScreenshots) {
  korvane_desktop::MutterPointer pointer;
  ASSERT_TRUE(pointer.ok()) << pointer.error();
  qv_log::ScopedCapture log("info");
  ASSERT_TRUE(call("start_recording_session", R"({"anchorPrefix":"rest"})"));
  korvane_desktop::accept_share_dialog(pointer, screen_pixel, [&] { return seen(log, kPortalOpen); });
  ASSERT_TRUE(wait_log(log, kStored, korvane_test::hang_limit()));
  std::shared_ptr<qv_app_lib::AppState> st(&app_->state(), [](qv_app_lib::AppState*) {});
  qv_app_lib::HotkeyApp hotkeys{st, shell_, {}, {}};
  std::atomic<bool> handled{false};
  qv_app_lib::handle_f8_press(hotkeys, handled);
  ASSERT_TRUE(shell_.event_with("recording-started"));

  auto source = app_->state().screencast.get();
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(pointer.move(400, 300));
  bool there = false;
  for (korvane_test::Deadline limit; !limit.passed() && !there;) {
    auto c = source->latest_cursor();
    there = c && c->x == 400 && c->y == 300 && source->frame(0);
    if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(there);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  auto host = std::make_shared<qv_app_lib::recorder::AppStateRecorderHost>(
      st, shell_, std::make_shared<qv_app_lib::StateRecordingSessions>(st));
  qv_app_lib::recorder::record_click(*host, qv_app_lib::recorder::MouseButton::Left);
  std::optional<qv_app_lib::recorder::ClickEvent> click;
  host->with_recording([&](qv_app_lib::recorder::RecordingSession& s) {
    for (const auto& e : s.events) {
      if (const auto* c = std::get_if<qv_app_lib::recorder::ClickEvent>(&e)) click = *c;
    }
  });
  ASSERT_TRUE(click.has_value());
  EXPECT_EQ(std::make_pair(click->x, click->y), std::make_pair(400, 300));

  // The desktop ends the share (its stream node destroyed from outside): the
  // next click comes from a portal screenshot, and the result says why.
  const std::string cmd = fmt::format("pw-cli destroy {} >/dev/null 2>&1", source->monitors()[0].node_id);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (korvane_test::Deadline limit; !limit.passed() && !source->ended();)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(source->ended());
  ASSERT_FALSE(source->frame(0));
  qv_app_lib::recorder::record_click(*host, qv_app_lib::recorder::MouseButton::Left);
  std::size_t clicks = 0;
  host->with_recording([&](qv_app_lib::recorder::RecordingSession& s) {
    for (const auto& e : s.events) clicks += std::holds_alternative<qv_app_lib::recorder::ClickEvent>(e);
  });
  EXPECT_EQ(clicks, 2u);
  EXPECT_TRUE(seen(log, "click recorded — cursor position (fallback path)"));
  source.reset();
  qv_app_lib::recorder::stop_recording(*host, handled);
  const auto done = shell_.event_with("recording-done:");
  ASSERT_TRUE(done);
  const auto payload = nlohmann::json::parse(done->substr(std::string("recording-done:").size()));
  ASSERT_TRUE(payload.contains("result")) << payload.dump();
  EXPECT_EQ(payload.value("screencast_ended", ""), "Stream 0: Verbindung getrennt");
}

// This desktop has no readable input device: a recording could never be
// started or stopped, so it is refused before the window hides and before
// the desktop is asked to share the screen.
TEST_F(SessionDesktopTest, RecordingWithoutAnF8DeviceIsRefusedBeforeAnythingHides) {
  pretend_keyboard_ = false;
  const int portal_before = portal_sessions();
  qv_log::ScopedCapture log("info");
  auto r = call("start_recording_session", R"({"anchorPrefix":"desk"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), qv_app_lib::kNoF8Device);
  EXPECT_TRUE(shell_.window_calls().empty());
  EXPECT_EQ(app_->state().recording_state.get(), nullptr);
  EXPECT_FALSE(wait_log(log, kPortalOpen, std::chrono::seconds(2)));
  EXPECT_EQ(portal_sessions(), portal_before);
}

// Without a device for F9 a script run still hides the window and its start
// notification says how to get back; it ends and shows the window as before.
TEST_F(SessionDesktopTest, ScriptRunWithoutAnF9DeviceHidesTheWindowAndSaysHowBack) {
  pretend_keyboard_ = false;
  app_->state().runtime.set(qv_runtime::Runtime(std::make_shared<qv_capture_linux::PortalScreenshotCapture>(), nullptr,
                                                nullptr, root_ / "anchors"));
  qv_log::ScopedCapture log("info");
  ASSERT_TRUE(call("run_script", R"({"script":"let size = 1 + 1;"})"));
  ASSERT_TRUE(wait_log(log, "skript-lauf beendet", korvane_test::hang_limit()));
  for (korvane_test::Deadline limit; !limit.passed() && notes().size() < 2;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The window comes back after the outcome's notification and the beacon's withdrawal.
  std::vector<std::string> windows;
  korvane_test::eventually([&] {
    windows.clear();
    for (const auto& c : shell_.window_calls()) {
      if (c.rfind("emit:", 0) != 0) windows.push_back(c);
    }
    return windows.size() >= 3;
  });
  EXPECT_EQ(windows, (std::vector<std::string>{"hide", "show", "focus"}));
  ASSERT_EQ(notes().size(), 2u);
  // The way back without F9, short enough for one line of GNOME Shell's message list.
  EXPECT_NE(notes()[0].find("Ohne F9: "), std::string::npos) << notes()[0];
  EXPECT_NE(notes()[0].find("Stopp."), std::string::npos) << notes()[0];
  app_->state().runtime.set(std::nullopt);
}

// The runtime on this Wayland desktop without /dev/uinput and without any
// stand-in: the RemoteDesktop portal carries pointer and keys, so the build
// succeeds once the permission is given, and it is asked for once: project
// switches, a new project and a rebuild keep the granted session.
TEST_F(SessionDesktopTest, RuntimeComesUpThroughThePortalAndAsksOnce) {
  ASSERT_FALSE(fs::exists("/dev/uinput")) << "this case is about a machine without uinput";
  korvane_desktop::MutterPointer pointer;
  ASSERT_TRUE(pointer.ok()) << pointer.error();
  app_->state().project.set(std::nullopt);
  qv_log::ScopedCapture log("info");
  const fs::path first = root_ / "eins";
  // The build answers without waiting for the dialog; the session it asked
  // for is bound once the desktop has started it.
  auto r = call("create_project", nlohmann::json({{"path", first.native()}, {"name", "eins"}}).dump());
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto bound = [&] {
    const std::string status = call("runtime_status").value_or("");
    return status.find("input_waiting") == std::string::npos;
  };
  // A click the dialog was not ready for leaves it open, or shares without
  // the pointer (then the portal asks a second time): answer until done.
  for (int tries = 0; tries < 3 && !bound(); ++tries) {
    korvane_desktop::grant_remote_interaction(pointer, std::chrono::seconds(15));
    korvane_test::eventually(bound, std::chrono::seconds(8));
  }
  ASSERT_TRUE(korvane_test::eventually(bound))
      << "the permission was not given: " << call("runtime_status").value_or("");
  // The portal's input learnt the screen when it was granted: every pixel of it on the one shared monitor.
  EXPECT_EQ(
      call("runtime_status").value_or(""),
      R"j({"ready":true,"anchor_count":0,"input_geometry":"Bildschirm 1280×720; Monitor 1: 1280×720 bei (0, 0)"})j");
  EXPECT_EQ(log.sink().find("eingabe-backend: RemoteDesktop-Portal (Wayland, absolute Maus)").size(), 1u);
  EXPECT_EQ(log.sink().find("uinput-Tastatur nicht verfügbar — Tasten über das RemoteDesktop-Portal").size(), 1u);
  const int sessions = portal_sessions();

  // Three switches: each answers at once, without a dialog.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("create_project", nlohmann::json({{"path", (root_ / "zwei").native()}, {"name", "zwei"}}).dump()));
  ASSERT_TRUE(call("open_project", nlohmann::json({{"path", first.native()}}).dump()));
  ASSERT_TRUE(call("reinit_runtime"));
  // (a new session would ask again and wait for its dialog: far past this limit)
  EXPECT_LT(std::chrono::steady_clock::now() - started, korvane_test::hang_limit(std::chrono::seconds(30)));
  EXPECT_EQ(portal_sessions(), sessions);
  EXPECT_EQ(log.sink().find("eingabe-backend: RemoteDesktop-Portal (Wayland, absolute Maus)").size(), 4u);
  // The kept session's geometry is there at once.
  EXPECT_EQ(
      call("runtime_status").value_or(""),
      R"j({"ready":true,"anchor_count":0,"input_geometry":"Bildschirm 1280×720; Monitor 1: 1280×720 bei (0, 0)"})j");
  auto rt = app_->state().runtime.get();
  ASSERT_TRUE(rt && rt->input());
  EXPECT_TRUE(rt->input()->move_to(640, 360));
  EXPECT_TRUE(rt->input()->type_text("a"));
}

}  // namespace
