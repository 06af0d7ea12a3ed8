// A Stop in the middle of every waiting call of the script API: on the real
// clock, with real sh, and with programs and a screen that take their time.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "korvane_wait.hpp"
#include "qv_log/log.hpp"
#include "support/processes.hpp"
#include "support/runtime_fixture.hpp"

namespace qv_runtime::testing {
namespace {

using namespace std::chrono_literals;

// The fake screen behind a portal that takes `delay` for each screenshot.
class SlowCapture final : public CaptureBackend {
 public:
  explicit SlowCapture(std::shared_ptr<FakeCapture> inner) : inner_(std::move(inner)) {}
  std::atomic<int> delay_ms{0};
  CoreResult<std::vector<ScreenInfo>> list_screens() override { return inner_->list_screens(); }
  CoreResult<CapturedFrame> capture_screen(std::uint32_t id) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    return inner_->capture_screen(id);
  }
  CoreResult<CapturedFrame> capture_region(std::uint32_t id, const Rect& r) override {
    return inner_->capture_region(id, r);
  }

 private:
  std::shared_ptr<FakeCapture> inner_;
};

// Types as fast as the keyboard device does: about 14 ms a character.
class TypingInput final : public InputBackend {
 public:
  std::atomic<std::size_t> typed{0};
  VoidResult move_to(std::int32_t, std::int32_t) override { return {}; }
  VoidResult click(MouseButton) override { return {}; }
  VoidResult button_down(MouseButton) override { return {}; }
  VoidResult button_up(MouseButton) override { return {}; }
  VoidResult scroll(std::int32_t, std::int32_t) override { return {}; }
  VoidResult key_down(const Key&) override { return {}; }
  VoidResult key_up(const Key&) override { return {}; }
  VoidResult type_text(std::string_view text) override {
    if (auto r = check_text(text); !r) return r;
    for (char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
      std::this_thread::sleep_for(14ms);
      ++typed;
    }
    return {};
  }
  // A stand-in for a character the keyboard layout has no stroke for.
  VoidResult check_text(std::string_view text) override {
    if (text.find('\x01') != std::string_view::npos) return std::unexpected(CoreError::input("untypeable"));
    return {};
  }
  VoidResult press_combo(std::span<const Modifier>, const Key&) override { return {}; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> calibration() override { return std::nullopt; }
};

class ScriptStop : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    slow = std::make_shared<SlowCapture>(capture);
    typing = std::make_shared<TypingInput>();
    rt.emplace(slow, typing, matcher, anchors_dir, real_clock());
    add_anchor(*rt, "A", {patch_a});
    add_anchor(*rt, "Gone", {noise_image(30, 30, 3)});
    capture->set_frame(frame_with(patch_a, 100, 200));
    // Programs that never end on their own, first on PATH.
    bin = root / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"tesseract", "xdg-open"}) {
      const auto path = bin / name;
      std::ofstream(path) << "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600 </dev/null >/dev/null 2>&1\n";
      ::chmod(path.c_str(), 0755);
    }
    const char* old = std::getenv("PATH");
    old_path = old ? old : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    // A stopped open_url leaves its opener running, as it would a browser.
    for (const char* name : {"tesseract", "xdg-open"}) {
      pid_t pid = 0;
      if (std::ifstream(bin / (std::string(name) + ".pid")) >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
    RuntimeTest::TearDown();
  }

  struct Stopped {
    VoidResult result;
    std::chrono::milliseconds after_stop{};
  };
  // Runs the script on a worker; once it has logged "in", had a moment to get
  // into its next call and `ready` holds (the event the case looks at later
  // has happened), the run is stopped. Nullopt: it did not end.
  std::optional<Stopped> stop_in_the_middle(const std::string& script, const std::function<bool()>& ready = {}) {
    qv_log::ScopedCapture cap("info");
    std::optional<VoidResult> result;
    std::atomic<bool> ended{false};
    std::thread worker([&] {
      result = rt->run_script(script);
      ended = true;
    });
    EXPECT_TRUE(korvane_test::eventually([&] { return !cap.sink().find("in", "script").empty(); }));
    std::this_thread::sleep_for(300ms);  // into the call, not before it
    if (ready) {
      EXPECT_TRUE(korvane_test::eventually(ready)) << "the call did not get as far as the case needs";
    }
    const auto stopped_at = std::chrono::steady_clock::now();
    rt->request_abort();
    // Well before any of the calls below would end by itself.
    for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(10ms);
    if (!ended) {
      worker.detach();  // the assertion reports it; the process ends anyway
      return std::nullopt;
    }
    worker.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            stopped_at);
    return Stopped{std::move(*result), took};
  }

  RgbaImage patch_a = noise_image(41, 20, 2);
  std::shared_ptr<SlowCapture> slow;
  std::shared_ptr<TypingInput> typing;
  std::optional<Runtime> rt;
  std::filesystem::path bin;
  std::string old_path;
};

TEST_F(ScriptStop, EveryWaitingCallEndsAtTheStop) {
  const std::string pid_file = (root / "child.pid").string();
  struct Case {
    const char* what;
    std::string call;
    int capture_delay_ms = 0;
    std::function<bool()> ready = {};
  } cases[] = {
      {"sleep", "sleep_ms(20000);"},
      {"shell", "run_shell(\"sleep 600\");"},
      {"shell with its output closed", "run_shell(\"exec sleep 600 >/dev/null 2>&1\");"},
      // The pid is written late, as by a shell on a busy machine.
      {"shell group", "run_shell(\"sleep 600 & sleep 0.5; echo $! > " + pid_file + "; wait\");", 0,
       [&] { return pid_in(pid_file).has_value(); }},
      {"wait for an absent anchor", "wait_for(\"Gone\", 600000);"},
      {"try_wait_for", "try_wait_for(\"Gone\", 600000);"},
      {"wait_for_any", "wait_for_any([\"Gone\"], 600000);"},
      {"try_wait_for_any", "try_wait_for_any([\"Gone\"], 600000);"},
      {"wait_for_change", "wait_for_change(\"A\", 600000);"},
      {"scroll_until", "scroll_until(\"Gone\", 1000000, 1);"},
      {"ocr", "read_text(\"A\");"},
      {"open_url", "open_url(\"https://example.org\");"},
      {"type_text 5000 characters", "type_text(\"" + std::string(5000, 'x') + "\");"},
      {"screenshot that does not come", "wait_for(\"Gone\", 600000);", 60'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rt->clear_abort();
    const std::string script = "log_info(\"in\"); " + c.call + " log_info(\"after\"); loop {}";
    slow->delay_ms = c.capture_delay_ms;
    auto stopped = stop_in_the_middle(script, c.ready);
    ASSERT_TRUE(stopped) << "the run went on after its Stop";
    std::printf("%-32s ended %lld ms after the Stop\n", c.what, static_cast<long long>(stopped->after_stop.count()));
    EXPECT_FALSE(stopped->result);
    EXPECT_TRUE(rt->is_abort_requested());
    EXPECT_LT(stopped->after_stop, 5s);
    EXPECT_FALSE(rt->anchor_missed());  // a stopped wait is no missed anchor
  }
  EXPECT_LT(typing->typed.load(), 5000u);
  // The command's whole group ended with it, as at the output bound.
  const auto child = pid_in(pid_file);
  ASSERT_TRUE(child);
  EXPECT_TRUE(korvane_test::eventually([&] { return !process_running(*child); }))
      << "the shell's child " << *child << " outlived the Stop";
}

// Typed piece by piece so that a Stop lands between pieces, a text is still
// refused whole: nothing of it is typed when a character cannot be.
TEST_F(ScriptStop, AnUntypeableCharacterRefusesTheWholeText) {
  auto result = rt->run_script("type_text(\"" + std::string(40, 'x') + "\x01" + "\");");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("untypeable"), std::string::npos) << result.error().message();
  EXPECT_EQ(typing->typed.load(), 0u);
}

}  // namespace
}  // namespace qv_runtime::testing
