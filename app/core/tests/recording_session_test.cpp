// The recording session commands: arming, the ScreenCast source thread,
// cancelling from the window and the cleanup of click frames.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "app_fixture.hpp"
#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/recorder/stop.hpp"
#include "qv_app_lib/recorder_host.hpp"
#include "qv_capture_linux/screencast.hpp"
#include "qv_log/log.hpp"
#include "korvane_wait.hpp"

namespace qv_app_test {
namespace {

using qv_app_lib::HotkeyApp;
using qv_app_lib::RecordingArmed;
using qv_app_lib::RecordingState;
using qv_capture_linux::screencast::pipewire_capture::ScreencastCapture;

// The ScreenCast source factory: each start blocks until the test lets it
// finish (the share dialog), then hands out a source whose destruction — the
// end of its stream — is counted.
struct FakeScreencast {
  std::mutex mutex;
  std::condition_variable cv;
  int released = 0;  // starts allowed to finish
  int started = 0;
  int destroyed = 0;
  int finished = 0;
  std::optional<std::string> fail;
  std::optional<std::string> new_token;
  std::vector<std::optional<std::string>> tokens;
  std::vector<std::weak_ptr<ScreencastCapture>> made;

  void release(int n = 1) {
    std::lock_guard lock(mutex);
    released += n;
    cv.notify_all();
  }
  bool wait_for(const std::function<bool()>& pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, korvane_test::hang_limit(), pred);
  }
  int destroyed_count() {
    std::lock_guard lock(mutex);
    return destroyed;
  }
};

class RecordingShell : public FakeShell {
 public:
  std::expected<void, std::string> window_hide() override {
    if (hide_error) return std::unexpected(*hide_error);
    return record("hide");
  }
  std::optional<std::string> hide_error;
};

class MovingInput : public FakeInput {
 public:
  qv_runtime::VoidResult move_to(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex);
    moves.emplace_back(x, y);
    if (fail) return std::unexpected(do_zave::CoreError::input("no pointer"));
    return {};
  }
  std::mutex mutex;
  std::vector<std::pair<std::int32_t, std::int32_t>> moves;
  bool fail = false;
};

class RecordingTest : public AppTest {
 protected:
  ~RecordingTest() override {
    // Let every source thread finish before the state goes away.
    cast_->release(100);
    for (korvane_test::Deadline limit; !limit.passed() && threads_running();)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The threads' last steps (check, store, one log line) follow the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    app_.reset();
  }

  qv_app_lib::Services services() {
    auto s = fake_services();
    auto cast = cast_;
    s.start_screencast = [cast](std::optional<std::string> token, std::function<void(const std::string&)> on_token)
        -> std::expected<std::shared_ptr<ScreencastCapture>, std::string> {
      std::unique_lock lock(cast->mutex);
      ++cast->started;
      cast->tokens.push_back(token);
      cast->cv.notify_all();
      cast->cv.wait_for(lock, korvane_test::hang_limit(), [&] { return cast->released > 0; });
      --cast->released;
      ++cast->finished;
      if (cast->fail) return std::unexpected(*cast->fail);
      if (cast->new_token) on_token(*cast->new_token);
      std::shared_ptr<ScreencastCapture> made(new ScreencastCapture(token), [cast](ScreencastCapture* p) {
        delete p;
        std::lock_guard l(cast->mutex);
        ++cast->destroyed;
        cast->cv.notify_all();
      });
      cast->made.push_back(made);
      return made;
    };
    auto listeners = listeners_;
    s.start_hotkey_listener = [listeners, this](const qv_app_lib::HotkeyApp&) {
      auto h = std::make_shared<qv_app_lib::ListenerStop>();
      listeners->push_back(h);
      return qv_app_lib::HotkeyListener{.stop = h, .f8 = hotkeys_seen_, .f9 = hotkeys_seen_, .pointer = hotkeys_seen_};
    };
    auto input = input_;
    s.make_uinput = [input](std::uint32_t, std::uint32_t) -> do_zave::CoreResult<qv_runtime::InputHandle> {
      return qv_runtime::InputHandle(input);
    };
    return s;
  }

  qv_app_lib::AppState& st() {
    if (!app_) app_ = qv_app_lib::start_app(shell2_, services());
    return app_->state();
  }
  // Commands through the real dispatcher (the fixture's call() would start
  // the App with the base services).
  qv_app_lib::TextResult run(const std::string& cmd, const std::string& args = "{}") {
    st();
    return call(cmd, args);
  }
  std::string armed_prefix() {
    auto rec = st().recording_state.get();
    if (!rec) return "<idle>";
    auto* armed = std::get_if<RecordingArmed>(&rec->phase);
    return armed ? armed->anchor_prefix : "<recording>";
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->sleeps;
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->notifications;
  }
  long count_sleeps(std::chrono::milliseconds d) {
    auto waits = sleeps();
    return std::count(waits.begin(), waits.end(), d);
  }
  void clear_sleeps() {
    std::lock_guard lock(recorder_->mutex);
    recorder_->sleeps.clear();
  }
  bool threads_running() {
    std::lock_guard lock(cast_->mutex);
    return cast_->finished < cast_->started;
  }
  fs::path open_new_project_with_services() {
    st();
    return open_new_project();
  }
  // Waits until the source thread has logged `message` (its last step).
  bool wait_log(qv_log::ScopedCapture& log, std::string_view message, std::size_t n = 1) {
    for (korvane_test::Deadline limit; !limit.passed();) {
      if (log.sink().find(message).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void set_recording(const fs::path& dir) {
    qv_app_lib::recorder::RecordingSession s;
    s.session_id = "1700000000";
    s.dir = dir;
    st().recording_state.set(std::make_shared<RecordingState>(RecordingState{std::move(s)}));
  }

  RecordingShell shell2_;
  std::shared_ptr<FakeScreencast> cast_ = std::make_shared<FakeScreencast>();
  std::shared_ptr<std::vector<qv_app_lib::ListenerHandle>> listeners_ =
      std::make_shared<std::vector<qv_app_lib::ListenerHandle>>();
  std::shared_ptr<MovingInput> input_ = std::make_shared<MovingInput>();
};

constexpr const char* kStored = "recording: ScreencastCapture als primäre Quelle aktiv";
constexpr const char* kDiscarded = "recording: ScreenCast bereit, aber Aufnahme bereits beendet — verworfen";
constexpr const char* kCancelledNote =
    "Korvane — Aufnahme abgebrochen | Die Aufnahme wurde verworfen (keine Verarbeitung).";

TEST(RecordingNames, PrefixAndPlainEntryNames) {
  struct Case {
    std::string in;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{{"", "recorded"},
                                         {"   ", "recorded"},
                                         {"\t\u3000\n", "recorded"},
                                         {"  Login  ", "Login"},
                                         {"\u3000Menü öffnen\u00a0", "Menü öffnen"}}) {
    EXPECT_EQ(qv_app_lib::recording_anchor_prefix(c.in), c.prefix) << c.in;
  }
  using namespace std::string_literals;
  for (const auto& bad : {""s, "."s, ".."s, "a/b"s, "/"s, "x\0y"s, "..\0x"s}) {
    EXPECT_FALSE(qv_app_lib::is_plain_entry_name(bad)) << bad;
  }
  for (const auto& good : {"1700000000"s, "1700000000_2"s, "..."s, ".hidden"s}) {
    EXPECT_TRUE(qv_app_lib::is_plain_entry_name(good)) << good;
  }
}

TEST_F(RecordingTest, StartArmsHidesAndCentresThePointer) {
  fs::path root = open_new_project_with_services();
  auto old_listener = std::make_shared<qv_app_lib::ListenerStop>();
  st().listener.set(old_listener);
  st().cursor_tracker.set({3, 4});
  shell2_.calls.clear();
  clear_sleeps();
  qv_log::ScopedCapture log;

  ASSERT_EQ(run("start_recording_session", R"({"anchorPrefix":"  Login  "})").value_or("<err>"), "null");
  EXPECT_EQ(armed_prefix(), "Login");
  EXPECT_TRUE(fs::is_directory(root / "recordings"));
  EXPECT_TRUE(old_listener->load());
  ASSERT_EQ(listeners_->size(), 1u);
  EXPECT_EQ(st().listener.get(), std::optional(listeners_->back()));
  EXPECT_FALSE(listeners_->back()->load());
  EXPECT_EQ(shell2_.window_calls(), std::vector<std::string>{"hide"});
  auto waits = sleeps();
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], std::chrono::milliseconds(200));
  EXPECT_EQ(waits[1], std::chrono::milliseconds(50));
  EXPECT_EQ(input_->moves, (std::vector<std::pair<std::int32_t, std::int32_t>>{{960, 540}}));
  EXPECT_EQ(st().cursor_tracker.get(), std::make_pair(960, 540));
  EXPECT_EQ(log.sink().find("cursor zur Bildschirmmitte gefahren").size(), 1u);
  EXPECT_EQ(log.sink().find("recording armed", "qv_app_lib::commands").size(), 1u);
  // Not probed yet: the source is tried.
  EXPECT_TRUE(cast_->wait_for([&] { return cast_->started == 1; }));

  // Blank prefixes become "recorded"; a second start re-arms and replaces the listener.
  ASSERT_EQ(run("start_recording_session", R"({"anchorPrefix":" \t "})").value_or("<err>"), "null");
  EXPECT_EQ(armed_prefix(), "recorded");
  EXPECT_EQ(log.sink().find("recording_state war nicht leer — wird überschrieben").size(), 1u);
  ASSERT_EQ(listeners_->size(), 2u);
  EXPECT_TRUE((*listeners_)[0]->load());
}

TEST_F(RecordingTest, StartFailuresLeaveWhatWasDoneBefore) {
  // No project: nothing touched.
  EXPECT_EQ(run("start_recording_session", R"({"anchorPrefix":"p"})").error(), "kein Projekt geöffnet");
  EXPECT_EQ(armed_prefix(), "<idle>");
  EXPECT_TRUE(listeners_->empty());
  EXPECT_TRUE(shell2_.window_calls().empty());

  // The recordings directory cannot be made.
  fs::path root = open_new_project_with_services();
  write_file(root / "recordings", "a file");
  auto r = run("start_recording_session", R"({"anchorPrefix":"p"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("recordings-dir anlegen: ")) << r.error();
  EXPECT_EQ(armed_prefix(), "<idle>");
  EXPECT_TRUE(listeners_->empty());
  fs::remove(root / "recordings");

  // The window refuses to hide: armed, with the fresh listener, no source started.
  shell2_.hide_error = "no window manager";
  EXPECT_EQ(run("start_recording_session", R"({"anchorPrefix":"p"})").error(), "hide window: no window manager");
  EXPECT_EQ(armed_prefix(), "p");
  EXPECT_EQ(listeners_->size(), 1u);
  EXPECT_EQ(st().listener.get(), std::optional(listeners_->back()));
  EXPECT_EQ(cast_->started, 0);
}

// Without a device that reports F8 the recording could neither start nor
// stop, and the hidden window would never come back: refused before anything
// is armed or hidden, and the state as it was stays.
TEST_F(RecordingTest, StartWithoutAnF8DeviceIsRefusedBeforeTheWindowHides) {
  open_new_project_with_services();
  hotkeys_seen_ = false;
  st().recording_state.set(std::make_shared<RecordingState>(RecordingState{RecordingArmed{"vorher"}}));
  shell2_.calls.clear();
  clear_sleeps();
  qv_log::ScopedCapture log;
  auto r = run("start_recording_session", R"({"anchorPrefix":"p"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), qv_app_lib::kNoF8Device);
  EXPECT_TRUE(r.error().starts_with("Aufnahme nicht gestartet: kein lesbares Eingabegerät mit der Taste F8"));
  EXPECT_TRUE(shell2_.window_calls().empty());
  EXPECT_EQ(armed_prefix(), "vorher");
  ASSERT_EQ(listeners_->size(), 1u);
  EXPECT_TRUE(listeners_->back()->load()) << "the listener of the refused start is stopped";
  EXPECT_EQ(st().listener.get(), std::nullopt);
  EXPECT_TRUE(input_->moves.empty());
  EXPECT_EQ(cast_->started, 0);
  EXPECT_TRUE(sleeps().empty());
  EXPECT_TRUE(log.sink().find("recording armed").empty());
}

TEST_F(RecordingTest, StartOverARunningRecordingDropsItSilently) {
  fs::path root = open_new_project_with_services();
  fs::path session = root / "recordings" / "1700000000";
  write_file(session / "click_1.png", "frame");
  set_recording(session);
  qv_log::ScopedCapture log;
  ASSERT_TRUE(run("start_recording_session", R"({"anchorPrefix":"neu"})"));
  EXPECT_EQ(armed_prefix(), "neu");
  EXPECT_EQ(log.sink().find("recording_state war nicht leer — wird überschrieben").size(), 1u);
  for (const auto& c : shell2_.window_calls()) EXPECT_FALSE(c.starts_with("emit:")) << c;
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(fs::exists(session / "click_1.png"));
  EXPECT_FALSE(fs::exists(session / "timeline.json"));
}

TEST_F(RecordingTest, CentreAndPointerMoveTable) {
  struct Case {
    std::uint32_t w, h;
    bool runtime;
    bool move_fails;
    std::pair<std::int32_t, std::int32_t> centre;
  };
  const std::vector<Case> cases = {
      {1920, 1080, true, false, {960, 540}},
      {2561, 1441, true, false, {1280, 720}},
      {1920, 1080, true, true, {960, 540}},
      {1280, 720, false, false, {640, 360}},
  };
  open_new_project_with_services();
  auto runtime = st().runtime.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} runtime={} fails={}", c.w, c.h, c.runtime, c.move_fails));
    auto config = st().config.get();
    config.screen_width = c.w;
    config.screen_height = c.h;
    st().config.set(config);
    st().runtime.set(c.runtime ? runtime : std::nullopt);
    st().cursor_tracker.set({1, 1});
    {
      std::lock_guard lock(input_->mutex);
      input_->moves.clear();
      input_->fail = c.move_fails;
    }
    qv_log::ScopedCapture log;
    ASSERT_TRUE(run("start_recording_session", R"({"anchorPrefix":"p"})"));
    EXPECT_EQ(st().cursor_tracker.get(), c.centre);
    std::lock_guard lock(input_->mutex);
    EXPECT_EQ(input_->moves.size(), c.runtime ? 1u : 0u);
    if (c.runtime) {
      EXPECT_EQ(input_->moves[0], c.centre);
    }
    EXPECT_EQ(log.sink().find("move_mouse to center fehlgeschlagen — Tracker-Sync ungenau").size(),
              c.move_fails ? 1u : 0u);
    EXPECT_EQ(log.sink().find("cursor zur Bildschirmmitte gefahren").size(), c.runtime && !c.move_fails ? 1u : 0u);
    auto synced = log.sink().find("cursor tracker auf Bildschirmmitte gesynced");
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(synced[0].fields[0].value, std::to_string(c.centre.first));
  }
}

TEST_F(RecordingTest, CapabilityDecidesWhetherTheSourceIsTried) {
  struct Case {
    do_zave::CaptureCapability cap;
    bool tried;
    bool no_capture_warning;
  };
  const std::vector<Case> cases = {
      {{.screenshot = false, .screencast = false, .probed = false}, true, false},
      {{.screenshot = true, .screencast = true, .probed = true}, true, false},
      {{.screenshot = true, .screencast = false, .probed = true}, false, false},
      {{.screenshot = false, .screencast = false, .probed = true}, false, true},
  };
  open_new_project_with_services();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("screenshot={} screencast={} probed={}", c.cap.screenshot, c.cap.screencast,
                             c.cap.probed));
    st().capture_capability.set(c.cap);
    auto kept = std::make_shared<ScreencastCapture>();
    st().screencast.set(kept);
    int before = cast_->started;
    qv_log::ScopedCapture log;
    ASSERT_TRUE(run("start_recording_session", R"({"anchorPrefix":"p"})"));
    if (c.tried) {
      EXPECT_EQ(st().screencast.get(), nullptr);  // emptied before the new source starts
      EXPECT_TRUE(cast_->wait_for([&] { return cast_->started == before + 1; }));
      cast_->release();
      EXPECT_TRUE(wait_log(log, kStored));
    } else {
      EXPECT_EQ(st().screencast.get(), kept);
      EXPECT_EQ(log.sink()
                    .find("recording: ScreenCast laut Capability-Probe nicht verfügbar — überspringe Start, "
                          "nutze Fallback")
                    .size(),
                1u);
      EXPECT_EQ(cast_->started, before);
    }
    EXPECT_EQ(log.sink()
                  .find("recording armed OHNE verfügbare Bildaufnahme — es entstehen keine Bild-Anchors (nur "
                        "Tastatur/Maus-Koordinaten). Prüfe das xdg-desktop-portal auf diesem System.")
                  .size(),
              c.no_capture_warning ? 1u : 0u);
    st().screencast.set(nullptr);
  }
}

TEST_F(RecordingTest, SourceIsStoredWhileArmedAndALaterSourceReplacesAnEarlierOne) {
  open_new_project_with_services();
  qv_log::ScopedCapture log;
  ASSERT_TRUE(run("start_recording_session", R"({"anchorPrefix":"a"})"));
  ASSERT_TRUE(run("start_recording_session", R"({"anchorPrefix":"b"})"));
  ASSERT_TRUE(cast_->wait_for([&] { return cast_->started == 2; }));
  cast_->release();
  ASSERT_TRUE(wait_log(log, kStored));
  auto first = st().screencast.get();
  ASSERT_NE(first, nullptr);
  cast_->release();
  ASSERT_TRUE(wait_log(log, kStored, 2));
  auto second = st().screencast.get();
  EXPECT_NE(second, first);
  EXPECT_NE(second, nullptr);
  EXPECT_FALSE(first->running());
  first.reset();
  EXPECT_EQ(cast_->destroyed_count(), 1);  // the earlier source is gone; no live share is left over
  EXPECT_EQ(count_sleeps(std::chrono::milliseconds(400)), 2);
}

TEST_F(RecordingTest, CancelDuringTheSourceStartLeavesNoLiveSource) {
  open_new_project_with_services();
  qv_log::ScopedCapture log;
  ASSERT_TRUE(run("start_recording_session", R"({"anchorPrefix":"p"})"));
  ASSERT_TRUE(cast_->wait_for([&] { return cast_->started == 1; }));
  ASSERT_EQ(run("cancel_recording_session").value_or("<err>"), "null");
  cast_->release();
  ASSERT_TRUE(cast_->wait_for([&] { return cast_->destroyed == 1; }));
  EXPECT_EQ(st().screencast.get(), nullptr);
  EXPECT_TRUE(wait_log(log, kDiscarded));
  EXPECT_TRUE(log.sink().find(kStored).empty());
}

TEST_F(RecordingTest, CancelBetweenTheCheckAndTheStoreLeavesNoLiveSource) {
  open_new_project_with_services();
  qv_log::ScopedCapture log;
  ASSERT_TRUE(run("start_recording_session", R"({"anchorPrefix":"p"})"));
  ASSERT_TRUE(cast_->wait_for([&] { return cast_->started == 1; }));
  {
    // Hold the slot so that the thread, past its look at the state, waits to store.
    std::unique_lock slot(st().screencast.mutex);
    cast_->release();
    for (korvane_test::Deadline limit; !limit.passed() && count_sleeps(std::chrono::milliseconds(400)) == 0;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The cancel's first step; its emptying of the slot has to wait for the lock.
    st().recording_state.set(nullptr);
  }
  ASSERT_TRUE(cast_->wait_for([&] { return cast_->destroyed == 1; }));
  EXPECT_EQ(st().screencast.get(), nullptr);
  EXPECT_TRUE(wait_log(log, kDiscarded));
}

TEST_F(RecordingTest, SourceStartFailureFallsBack) {
  open_new_project_with_services();
  cast_->fail = "portal refused";
  qv_log::ScopedCapture log;
  ASSERT_TRUE(run("start_recording_session", R"({"anchorPrefix":"p"})"));
  cast_->release();
  ASSERT_TRUE(wait_log(log, "recording: ScreencastCapture nicht verfügbar — Fallback (Tracker + Portal-Screenshot)"));
  auto rec = log.sink().find("recording: ScreencastCapture nicht verfügbar — Fallback (Tracker + Portal-Screenshot)");
  EXPECT_EQ(rec[0].fields[0].value, "portal refused");
  EXPECT_EQ(st().screencast.get(), nullptr);
  EXPECT_EQ(armed_prefix(), "p");
}

TEST_F(RecordingTest, RestoreTokenIsReadTrimmedAndWrittenPrivately) {
  open_new_project_with_services();
  auto path = qv_app_lib::screencast_token_path();
  ASSERT_TRUE(path);
  write_file(*path, "  alt-token \n");
  ::chmod(path->c_str(), 0644);
  cast_->new_token = "neu-token";
  qv_log::ScopedCapture log;
  ASSERT_TRUE(run("start_recording_session", R"({"anchorPrefix":"p"})"));
  cast_->release();
  ASSERT_TRUE(wait_log(log, kStored));
  EXPECT_EQ(cast_->tokens.at(0), std::optional<std::string>("alt-token"));
  EXPECT_EQ(read_file(*path), "neu-token");
  struct stat s {};
  ASSERT_EQ(::stat(path->c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
}

TEST_F(RecordingTest, CancelFromEveryState) {
  enum class From { Idle, Armed, Recording };
  fs::path root = open_new_project_with_services();
  fs::path session = root / "recordings" / "1700000000";
  for (From from : {From::Idle, From::Armed, From::Recording}) {
    SCOPED_TRACE(static_cast<int>(from));
    shell2_.calls.clear();
    {
      std::lock_guard lock(recorder_->mutex);
      recorder_->notifications.clear();
    }
    if (from == From::Armed) {
      st().recording_state.set(std::make_shared<RecordingState>(RecordingState{RecordingArmed{"p"}}));
    }
    if (from == From::Recording) {
      write_file(session / "click_1.png", "frame");
      set_recording(session);
    }
    auto listener = std::make_shared<qv_app_lib::ListenerStop>();
    st().listener.set(listener);
    int destroyed = cast_->destroyed_count();
    // A source as the thread would have stored it.
    st().screencast.set(std::shared_ptr<ScreencastCapture>(new ScreencastCapture(), [c = cast_](ScreencastCapture* p) {
      delete p;
      std::lock_guard l(c->mutex);
      ++c->destroyed;
    }));
    qv_log::ScopedCapture log;
    ASSERT_EQ(run("cancel_recording_session").value_or("<err>"), "null");
    EXPECT_EQ(armed_prefix(), "<idle>");
    EXPECT_TRUE(listener->load());
    EXPECT_EQ(st().listener.get(), std::nullopt);
    EXPECT_EQ(st().screencast.get(), nullptr);
    EXPECT_EQ(cast_->destroyed_count(), destroyed + 1);
    EXPECT_EQ(shell2_.window_calls(), (std::vector<std::string>{"show", "focus", "emit:recording-cancelled:null"}));
    EXPECT_EQ(notes(), std::vector<std::string>{kCancelledNote});
    EXPECT_EQ(log.sink().find("recording cancelled", "qv_app_lib::commands").size(), 1u);
    if (from == From::Recording) {
      EXPECT_TRUE(fs::exists(session / "click_1.png"));
      EXPECT_FALSE(fs::exists(session / "timeline.json"));
    }
  }
}

TEST_F(RecordingTest, CleanupDeletesOnlyClickFrameFiles) {
  fs::path root = open_new_project_with_services();
  fs::path session = root / "recordings" / "1700000000";
  for (const char* f : {"click_1.png", "click_1_late.png", "scroll_2.png", "timeline.json", "click_9.png/inner.png",
                        "click_.pngx", "Click_3.png"}) {
    write_file(session / f, "x");
  }
  fs::path outside = root / "outside.png";
  write_file(outside, "keep");
  fs::create_symlink(outside, session / "click_5.png");
  fs::create_directory(session / "click_7.png");

  qv_log::ScopedCapture log;
  ASSERT_EQ(run("cleanup_recording_screenshots", R"({"sessionId":"1700000000"})").value_or("<err>"), "2");
  for (const char* gone : {"click_1.png", "click_1_late.png"}) EXPECT_FALSE(fs::exists(session / gone)) << gone;
  for (const char* kept : {"scroll_2.png", "timeline.json", "click_9.png/inner.png", "click_.pngx", "Click_3.png"}) {
    EXPECT_TRUE(fs::exists(session / kept)) << kept;
  }
  EXPECT_TRUE(fs::is_directory(session / "click_7.png"));
  EXPECT_TRUE(fs::is_symlink(session / "click_5.png"));
  EXPECT_EQ(read_file(outside), "keep");
  auto done = log.sink().find("recording cleanup done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields[0].value, "1700000000");
  EXPECT_EQ(done[0].fields[1].value, "2");

  EXPECT_EQ(run("cleanup_recording_screenshots", R"({"sessionId":"1700000000"})").value_or("<err>"), "0");
}

TEST_F(RecordingTest, CleanupRefusesIdsThatAreNotOneSessionDirectory) {
  using namespace std::string_literals;
  fs::path root = open_new_project_with_services();
  fs::path recordings = root / "recordings";
  // Frames wherever a bad id could lead.
  const std::vector<fs::path> bait = {root / "click_1.png", recordings / "click_1.png", recordings / "a/b/click_1.png",
                                      recordings / "x/click_1.png", recordings / "1700000000/click_1.png"};
  for (const auto& p : bait) write_file(p, "x");
  write_file(recordings / "plainfile", "x");
  fs::create_directory_symlink(recordings / "x", recordings / "linked");

  for (const auto& id : {".."s, "."s, "a/b"s, "x\0y"s, ""s, "..\0x"s, "/"s, "missing"s, "plainfile"s, "linked"s}) {
    SCOPED_TRACE(id);
    nlohmann::json args = {{"sessionId", id}};
    auto r = run("cleanup_recording_screenshots", args.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Session-Verzeichnis existiert nicht: " + (recordings / id).native());
    for (const auto& p : bait) EXPECT_TRUE(fs::exists(p)) << p;
  }
  st().project.set(std::nullopt);
  EXPECT_EQ(run("cleanup_recording_screenshots", R"({"sessionId":"1700000000"})").error(), "kein Projekt geöffnet");
}

}  // namespace
}  // namespace qv_app_test
