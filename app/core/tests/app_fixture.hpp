#pragma once
// Shared fixture of the application-core tests: a recording fake shell, fake
// backends, a temporary HOME and a blocking way to call a command.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "korvane_wait.hpp"
#include "qv_app_lib/app.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/state.hpp"

namespace qv_app_test {

namespace fs = std::filesystem;

class FakeShell : public qv_app_lib::AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    calls.push_back("emit:" + std::string(event) + ":" + payload.dump());
  }
  std::expected<void, std::string> window_show() override { return record("show"); }
  std::expected<void, std::string> window_hide() override { return record("hide"); }
  std::expected<void, std::string> window_set_focus() override { return record("focus"); }
  std::expected<void, std::string> window_set_fullscreen(bool on) override {
    return record(on ? "fullscreen" : "unfullscreen");
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override { return std::nullopt; }
  void run_on_main_thread(std::function<void()> task) override { task(); }
  // The window holds the keyboard focus until this time (never: the epoch).
  bool window_has_keyboard_focus() override {
    return std::chrono::system_clock::now() <
           std::chrono::system_clock::time_point(std::chrono::milliseconds(focus_until_ms.load()));
  }
  std::atomic<std::int64_t> focus_until_ms{0};

  std::vector<std::string> window_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::expected<void, std::string> record(const char* what) {
    std::lock_guard lock(mutex);
    calls.push_back(what);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

// A capture backend answering one fixed frame.
class FakeCapture : public qv_runtime::CaptureBackend {
 public:
  explicit FakeCapture(do_zave::RgbaImage img) : image(std::move(img)) {}
  do_zave::CoreResult<std::vector<qv_runtime::ScreenInfo>> list_screens() override {
    qv_runtime::ScreenInfo s;
    s.width = image.width;
    s.height = image.height;
    s.primary = true;
    return std::vector<qv_runtime::ScreenInfo>{s};
  }
  do_zave::CoreResult<do_zave::CapturedFrame> capture_screen(std::uint32_t) override {
    if (explode) throw std::runtime_error("boom");
    if (fail) return std::unexpected(do_zave::CoreError::capture("no portal"));
    return do_zave::new_captured_frame(image, 0, 96.0f);
  }
  do_zave::CoreResult<do_zave::CapturedFrame> capture_region(std::uint32_t, const do_zave::Rect&) override {
    return std::unexpected(do_zave::CoreError::unsupported());
  }
  do_zave::RgbaImage image;
  bool fail = false;
  bool explode = false;
};

class FakeInput : public qv_runtime::InputBackend {
 public:
  qv_runtime::VoidResult move_to(std::int32_t, std::int32_t) override { return {}; }
  qv_runtime::VoidResult click(qv_runtime::MouseButton) override { return {}; }
  qv_runtime::VoidResult button_down(qv_runtime::MouseButton) override { return {}; }
  qv_runtime::VoidResult button_up(qv_runtime::MouseButton) override { return {}; }
  qv_runtime::VoidResult scroll(std::int32_t, std::int32_t) override { return {}; }
  qv_runtime::VoidResult key_down(const qv_runtime::Key&) override { return {}; }
  qv_runtime::VoidResult key_up(const qv_runtime::Key&) override { return {}; }
  qv_runtime::VoidResult type_text(std::string_view) override { return {}; }
  qv_runtime::VoidResult press_combo(std::span<const qv_runtime::Modifier>, const qv_runtime::Key&) override {
    return {};
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> calibration() override { return std::nullopt; }
};

// Sets an environment variable for the scope of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What a shell command prints on stdout ("" when it cannot be started).
inline std::string run_text(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qv-app-test.XXXXXX").native();
  char* made = ::mkdtemp(tmpl.data());
  return fs::path(made ? made : "/tmp");
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Recorded service calls shared between the fixture and its fakes.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> notifications;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> backends;  // "tablet", "portal", "uinput" in the order tried
  qv_app_lib::RunBeaconCallbacks beacon;
};

// A temporary HOME with config and data directories, an App over fakes.
class AppTest : public ::testing::Test {
 protected:
  AppTest()
      : home_(make_temp_dir()),
        home_env_("HOME", home_.native()),
        config_env_("XDG_CONFIG_HOME", (home_ / "cfg").native()),
        data_env_("XDG_DATA_HOME", (home_ / "data").native()),
        input_env_("QV_INPUT_BACKEND", std::nullopt),
        session_env_("XDG_SESSION_TYPE", std::nullopt),
        log_env_("QV_LOG", std::nullopt) {}

  ~AppTest() override {
    // A bootstrap that answered started the capture probe on a thread of its
    // own; the process must not end under it (it reads the X server and logs).
    if (app_ && bootstrapped_) {
      korvane_test::eventually([this] { return app_->state().capture_capability.get().probed; });
    }
    app_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  qv_app_lib::Services fake_services() {
    qv_app_lib::Services s = qv_app_lib::default_services();
    auto rec = recorder_;
    auto screen = screen_;
    s.make_capture = [screen] { return screen; };
    s.make_uinput = [rec, this](std::uint32_t, std::uint32_t) -> do_zave::CoreResult<qv_runtime::InputHandle> {
      {
        std::lock_guard lock(rec->mutex);
        rec->backends.push_back("uinput");
      }
      if (uinput_fails_) return std::unexpected(do_zave::CoreError::input("Permission denied (os error 13)"));
      return qv_runtime::InputHandle(std::make_shared<FakeInput>());
    };
    s.make_tablet = [rec](std::uint32_t, std::uint32_t) -> do_zave::CoreResult<qv_runtime::InputHandle> {
      std::lock_guard lock(rec->mutex);
      rec->backends.push_back("tablet");
      return std::unexpected(do_zave::CoreError::input("no tablet"));
    };
    s.start_portal = [rec](std::optional<std::string> token,
                           std::function<void(const std::string&)>) -> do_zave::CoreResult<qv_runtime::InputHandle> {
      std::lock_guard lock(rec->mutex);
      rec->backends.push_back(token ? "portal:" + *token : "portal");
      return std::unexpected(do_zave::CoreError::input("no portal"));
    };
    s.screenshot_once = [screen]() { return screen->capture_screen(0); };
    s.probe_screencast = [] { return false; };
    // Never the machine's own input devices: a flag that no thread watches,
    // reported as a keyboard with F8 and F9 unless a test says otherwise.
    s.start_hotkey_listener = [this](const qv_app_lib::HotkeyApp&) {
      return qv_app_lib::HotkeyListener{.stop = std::make_shared<qv_app_lib::ListenerStop>(),
                                        .f8 = hotkeys_seen_,
                                        .f9 = hotkeys_seen_,
                                        .pointer = hotkeys_seen_};
    };
    s.f8_device_readable = [this] { return hotkeys_seen_; };
    s.notify = [rec](std::string title, std::string body) {
      std::lock_guard lock(rec->mutex);
      rec->notifications.push_back(title + " | " + body);
    };
    s.sleep = [rec](std::chrono::milliseconds d) {
      std::lock_guard lock(rec->mutex);
      rec->sleeps.push_back(d);
    };
    // The run's beacon is a notification too; its callbacks stay for the test to press.
    s.run_beacon = [rec](std::string title, std::string body, qv_app_lib::RunBeaconCallbacks callbacks) {
      std::lock_guard lock(rec->mutex);
      rec->notifications.push_back("beacon: " + title + " | " + body);
      rec->beacon = std::move(callbacks);
      return qv_app_lib::RunBeaconClose([rec] {
        std::lock_guard lock(rec->mutex);
        rec->notifications.push_back("beacon closed");
      });
    };
    return s;
  }

  qv_app_lib::App& app() {
    if (!app_) app_ = qv_app_lib::start_app(shell_, fake_services());
    return *app_;
  }
  qv_app_lib::AppState& state() { return app().state(); }

  // Calls a command and waits for its answer.
  qv_app_lib::TextResult call(const std::string& cmd, const std::string& args = "{}") {
    auto answer = call_on(app(), cmd, args);
    if (cmd == "bootstrap" && answer) bootstrapped_ = true;
    return answer;
  }
  // The same on another App (a second Korvane in this process).
  static qv_app_lib::TextResult call_on(qv_app_lib::App& app, const std::string& cmd, const std::string& args = "{}") {
    std::promise<qv_app_lib::TextResult> p;
    auto f = p.get_future();
    app.invoke_text(cmd, args, [&p](qv_app_lib::TextResult r) { p.set_value(std::move(r)); });
    if (f.wait_for(korvane_test::hang_limit()) != std::future_status::ready) {
      return std::unexpected(std::string("test: no answer"));
    }
    return f.get();
  }
  std::string ok(const std::string& cmd, const std::string& args = "{}") {
    auto r = call(cmd, args);
    EXPECT_TRUE(r.has_value()) << cmd << ": " << (r ? "" : r.error());
    return r ? *r : std::string();
  }
  std::string err(const std::string& cmd, const std::string& args = "{}") {
    auto r = call(cmd, args);
    EXPECT_FALSE(r.has_value()) << cmd << " answered " << (r ? *r : "");
    return r ? std::string() : r.error();
  }

  // Creates a project at home/<name> and opens it (runtime over the fakes).
  fs::path open_new_project(const std::string& name = "proj") {
    fs::path root = home_ / name;
    nlohmann::json args = {{"path", root.native()}, {"name", name}};
    ok("create_project", args.dump());
    return root;
  }

  // The page's road to an anchor: a hidden capture, a cut from it saved as
  // the anchor's one sample, and the live test's answer.
  nlohmann::json anchor_from_capture(const std::string& name, int x, int y, int w, int h) {
    std::string cap = nlohmann::json::parse(ok("capture_screen_hidden")).get<std::string>();
    std::string sample = nlohmann::json::parse(ok("crop_capture_to_anchor", nlohmann::json{{"captureRelativePath", cap},
                                                                                           {"anchorName", name},
                                                                                           {"x", x},
                                                                                           {"y", y},
                                                                                           {"w", w},
                                                                                           {"h", h}}
                                                                                .dump()))
                             .get<std::string>();
    nlohmann::json anchor = {{"name", name},
                             {"samples", {{{"path", sample}, {"click_offset", {{"frac_x", 0.5}, {"frac_y", 0.5}}}}}},
                             {"threshold", 0.9},
                             {"strategies", {"GrayscaleNcc"}}};
    ok("save_anchor", nlohmann::json{{"anchor", anchor}}.dump());
    return nlohmann::json::parse(ok("test_anchor", nlohmann::json{{"name", name}}.dump()));
  }

  static do_zave::RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
    do_zave::RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        auto* p = img.pixel(x, y);
        p[0] = static_cast<std::uint8_t>(x * 7);
        p[1] = static_cast<std::uint8_t>(y * 11);
        p[2] = static_cast<std::uint8_t>((x + y) * 3);
        p[3] = 255;
      }
    }
    return img;
  }

  fs::path home_;
  EnvGuard home_env_, config_env_, data_env_, input_env_, session_env_, log_env_;
  FakeShell shell_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeCapture> screen_ = std::make_shared<FakeCapture>(gradient(64, 48));
  bool uinput_fails_ = false;
  bool hotkeys_seen_ = true;  // whether the fake listener watches a device with F8/F9
  std::unique_ptr<qv_app_lib::App> app_;
  bool bootstrapped_ = false;  // a bootstrap answered: its capture probe may still run
};

}  // namespace qv_app_test
