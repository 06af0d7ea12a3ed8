#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app_fixture.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"

namespace qv_app_test {
namespace {

using namespace std::chrono_literals;
using ScreenTest = AppTest;

std::vector<std::chrono::milliseconds> sleeps(Recorder& r) {
  std::lock_guard lock(r.mutex);
  return r.sleeps;
}

TEST_F(ScreenTest, TestAnchorHidesWaitsAndShowsAgain) {
  EXPECT_EQ(err("test_anchor", R"({"name":"nope"})"), "runtime not initialized");
  EXPECT_TRUE(shell_.window_calls().empty());
  open_new_project();
  EXPECT_EQ(err("test_anchor", R"({"name":"nope"})"), "anchor `nope` not found in asset library");
  EXPECT_EQ(shell_.window_calls(), (std::vector<std::string>{"hide", "show", "focus"}));
  EXPECT_EQ(sleeps(*recorder_), (std::vector<std::chrono::milliseconds>{1500ms}));
}

TEST_F(ScreenTest, MoveTestWaitsAfterEvenWhenItFails) {
  open_new_project();
  EXPECT_EQ(err("move_to_anchor", R"({"name":"nope"})"), "anchor `nope` not found in asset library");
  EXPECT_EQ(sleeps(*recorder_), (std::vector<std::chrono::milliseconds>{1500ms, 2500ms}));
  EXPECT_EQ(shell_.window_calls(), (std::vector<std::string>{"hide", "show", "focus"}));
}

TEST_F(ScreenTest, HiddenCapture) {
  EXPECT_EQ(err("capture_screen_hidden"), "kein Projekt geöffnet");
  EXPECT_EQ(shell_.window_calls(), (std::vector<std::string>{"hide", "show", "focus"}));
  fs::path root = open_new_project();
  std::string rel = nlohmann::json::parse(ok("capture_screen_hidden")).get<std::string>();
  EXPECT_EQ(rel.rfind("captures/capture_", 0), 0u);
  auto img = qv_capture_linux::decode_image_by_extension(root / "anchors" / rel);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(*img, screen_->image);
  std::string second = nlohmann::json::parse(ok("capture_screen_hidden")).get<std::string>();
  EXPECT_NE(second, rel);
  EXPECT_TRUE(fs::exists(root / "anchors" / rel));
}

TEST_F(ScreenTest, AFailureInsideTheWorkStillShowsTheWindow) {
  open_new_project();
  screen_->explode = true;
  EXPECT_EQ(err("capture_screen_hidden"), "capture-thread: boom");
  EXPECT_EQ(shell_.window_calls(), (std::vector<std::string>{"hide", "show", "focus"}));
}

// A sample that is a FIFO or a link to /dev/zero (as a shared project may
// hold) is read like every other project file: the anchor test and the move
// test answer at once (nothing found), a run's find() fails with the reason and ends (a Stop
// finds nothing left to end), the editor's reads refuse it, and memory does
// not grow with what a device would hand out.
TEST_F(ScreenTest, ASampleThatIsAPipeOrADeviceIsRefusedOnEveryRoad) {
  const fs::path root = open_new_project();
  anchor_from_capture("btn", 4, 4, 24, 20);
  const std::string sample = "btn/sample_0.png";
  const fs::path file = root / "anchors" / sample;
  ASSERT_TRUE(fs::exists(file));
  const fs::path fifo = home_ / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Releases a read that would wait on a FIFO (the fault), so that the test
  // fails instead of hanging.
  std::atomic<bool> done{false};
  std::thread release([&] {
    while (!done) {
      for (const auto& f : {fifo, file}) {
        const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  auto peak_kib = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<long>(u.ru_maxrss);
  };
  const long before = peak_kib();
  const std::string link = "symbolischer Link verweigert: " + file.native();
  const struct Case {
    const char* what;
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "keine reguläre Datei"},
      {"a link to a FIFO", [&] { fs::create_symlink(fifo, file); }, link},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, link},
  };
  const std::string name = R"({"name":"btn"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    c.plant();
    auto tested = nlohmann::json::parse(ok("test_anchor", name));
    EXPECT_EQ(tested["per_sample"], nlohmann::json::array());
    EXPECT_EQ(nlohmann::json::parse(ok("move_to_anchor", name))["found"], false);
    EXPECT_EQ(err("read_image_data_url", nlohmann::json{{"path", sample}}.dump()),
              "öffnen " + file.native() + ": " + c.reason);
    EXPECT_EQ(err("crop_sample_in_place",
                  nlohmann::json{{"sampleRelativePath", sample}, {"x", 0}, {"y", 0}, {"w", 4}, {"h", 4}}.dump()),
              c.reason == link ? link : "Sample nicht gefunden: " + file.native());

    ok("run_script", nlohmann::json{{"script", "find(\"btn\");"}}.dump());
    (void)call("stop_script");  // none left when find() has failed already
    qv_app_lib::ScriptRun run;
    EXPECT_TRUE(korvane_test::eventually([&] { return !(run = state().script_run.get()).active; }))
        << "the run went on after its Stop";
    if (run.outcome == "failed") {
      EXPECT_NE(run.error.find("no variant matched for anchor 'btn': loading " + file.native() + ": " + c.reason),
                std::string::npos)
          << run.error;
    }
    EXPECT_EQ(ok("list_anchors").find("\"btn\"") != std::string::npos, true);
  }
  done = true;
  release.join();
  EXPECT_LT(peak_kib() - before, 512L * 1024) << "peak memory grew by more than 512 MiB";
}

TEST_F(ScreenTest, Telemetry) {
  EXPECT_EQ(err("get_match_telemetry"), "runtime not initialized");
  EXPECT_EQ(err("get_match_events"), "runtime not initialized");
  EXPECT_EQ(ok("reset_match_telemetry"), "null");
  open_new_project();
  EXPECT_EQ(
      ok("get_match_telemetry"),
      R"({"cache_hits":0,"region_hits":0,"fullscreen_hits":0,"misses":0,"cache_us":0,"region_us":0,"fullscreen_us":0})");
  EXPECT_EQ(ok("get_match_events"), "[]");
  EXPECT_EQ(ok("reset_match_telemetry"), "null");
}

}  // namespace
}  // namespace qv_app_test
