#pragma once
// The listener tests' fixture: an application state over fakes, a recording
// shell, umockdev's devices and the log records of the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "app_fixture.hpp"
#include "evdev_testbed.hpp"
#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/hotkey_listener.hpp"
#include "qv_log/log.hpp"
#include "qv_match/matcher.hpp"
#include "support/runtime_fakes.hpp"

namespace qv_listener_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv_app_lib::AppState;
using qv_app_lib::HotkeyApp;
using qv_app_lib::ListenerHandle;
using qv_app_test::FakeShell;

inline std::optional<std::string> field_of(const qv_log::Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EvdevTestbed::in_mock_environment()) << "run this binary under umockdev-wrapper";
    {
      std::lock_guard lock(shell_.mutex);
      shell_.calls.clear();
    }
    qv_app_lib::Services s;
    s.start_hotkey_listener = [](const HotkeyApp& app) { return qv_app_lib::start_hotkey_listener(app); };
    s.notify = [this](std::string title, std::string body) {
      std::lock_guard lock(mutex_);
      notes_.push_back(title + " | " + body);
    };
    s.make_capture = [screen = screen_] { return screen; };
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    s.runtime_clock = qv_runtime::real_clock();
    adjust_services(s);
    state_ = std::make_shared<AppState>(std::move(s));
  }

  // Lets a test replace services before the state is made.
  virtual void adjust_services(qv_app_lib::Services&) {}

  void TearDown() override {
    for (const auto& h : handles_) h->store(true);
    // No thread may still read a node when the testbed goes away.
    EXPECT_TRUE(bed_.wait_closed(paths_).has_value()) << "a listener thread kept its device open";
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::string add(const MockDevice& d) {
    paths_.push_back(bed_.add(d));
    return paths_.back();
  }
  HotkeyApp hotkey_app() { return HotkeyApp{state_, shell_, {}, {}}; }
  ListenerHandle start() { return start_listener().stop; }
  qv_app_lib::HotkeyListener start_listener() {
    auto started = qv_app_lib::start_hotkey_listener(hotkey_app());
    handles_.push_back(started.stop);
    return started;
  }
  std::vector<qv_log::Record> logs(std::string_view message) { return logs_.sink().find(message); }
  std::size_t threads_started() { return logs("listener-thread gestartet — device capabilities").size(); }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  std::vector<std::string> events(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& c : shell_.window_calls()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }
  // A project on disk with a runtime over fakes.
  fs::path open_project() {
    root_ = qv_app_test::make_temp_dir();
    fs::create_directories(root_ / "anchors");
    auto clock = std::make_shared<qv_runtime::testing::FakeClock>();
    state_->project.set(do_zave::Project{root_, {"Demo"}});
    state_->runtime.set(qv_runtime::Runtime(std::make_shared<qv_runtime::testing::FakeCapture>(),
                                            std::make_shared<qv_runtime::testing::RecordingInput>(clock),
                                            qv_match::make_matcher(), root_ / "anchors", clock));
    return root_;
  }

  qv_log::ScopedCapture logs_;
  EvdevTestbed bed_;
  std::vector<std::string> paths_;
  std::vector<ListenerHandle> handles_;
  // Listener threads hold the shell by reference and may still be unwinding
  // when a test ends, so it lives as long as the process.
  static FakeShell& process_shell() {
    static FakeShell shell;
    return shell;
  }
  FakeShell& shell_ = process_shell();
  std::shared_ptr<qv_app_test::FakeCapture> screen_ = std::make_shared<qv_app_test::FakeCapture>(
      do_zave::RgbaImage(64, 48));
  std::shared_ptr<AppState> state_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
  fs::path root_;
};

}  // namespace qv_listener_test
