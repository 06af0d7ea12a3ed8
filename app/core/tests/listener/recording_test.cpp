// A recording made the way a user makes it: F8, two clicks, "h", "i", F8 on
// umockdev's keyboard and mouse, screenshots from the screenshot service,
// and the recorder's post-processing on the listener thread of the last F8.

#include <sys/socket.h>

#include <deque>
#include <future>

#include "listener_fixture.hpp"
#include "qv_app_lib/dispatcher.hpp"
#include "qv_app_lib/recorder_host.hpp"
#include "qv_capture_linux/screencast.hpp"
#include "recorder_support.hpp"

namespace qv_listener_test {
namespace {

// The generated script without its pauses.
const std::string kScriptBody =
    "wait_for(\"recorded_1\", 5000);\n"
    "click(\"recorded_1\");\n"
    "wait_for(\"recorded_2\", 5000);\n"
    "right_click(\"recorded_2\");\n"
    "type_text(\"hi\");\n";

using qv_app_lib::RecordingArmed;
using qv_app_lib::RecordingState;
using recorder_test::RgbaImage;

class RecordingTest : public ListenerTest {
 protected:
  void adjust_services(qv_app_lib::Services& s) override {
    qv_app_lib::recorder::install_recorder(s);
    // Each click takes an early screenshot (pointer drawn) and, 200 ms later,
    // a late one (pointer gone): the recorder cuts its anchors from them.
    s.screenshot_once = [this]() -> do_zave::CoreResult<do_zave::CapturedFrame> {
      std::lock_guard lock(shots_mutex_);
      if (shots_.empty()) return std::unexpected(do_zave::CoreError::capture("no more frames"));
      RgbaImage img = shots_.front();
      shots_.pop_front();
      return do_zave::new_captured_frame(img, 0, 96.0f);
    };
  }

  // The running session's events, copied under the state's lock.
  std::vector<qv_app_lib::recorder::TimelineEvent> session_events() {
    std::lock_guard lock(state_->recording_state.mutex);
    const auto& cur = state_->recording_state.value;
    const auto* s = cur ? std::get_if<qv_app_lib::recorder::RecordingSession>(&cur->phase) : nullptr;
    return s ? s->events : std::vector<qv_app_lib::recorder::TimelineEvent>{};
  }
  // Waits until the n-th click's late screenshot is in the timeline, so the
  // screenshots are taken in the order the frames are queued.
  bool late_shot_of_click(std::size_t n) {
    return eventually([&] {
      std::size_t clicks = 0;
      for (const auto& e : session_events()) {
        const auto* c = std::get_if<qv_app_lib::recorder::ClickEvent>(&e);
        if (c && ++clicks == n) return c->late_screenshot.has_value();
      }
      return false;
    });
  }

  // Arms a recording through the page's command and watches its listener.
  void arm(bool keys_only) {
    qv_app_lib::Dispatcher dispatcher(state_, shell_);
    qv_app_lib::install_session_commands(dispatcher);
    std::promise<qv_app_lib::TextResult> answer;
    nlohmann::json args{{"anchorPrefix", "rec"}};
    if (keys_only) args["withoutClicks"] = true;
    ASSERT_TRUE(dispatcher.invoke_handler("start_recording_session", qv_app_lib::Args("start_recording_session", args),
                                          [&](qv_app_lib::TextResult r) { answer.set_value(std::move(r)); }));
    auto result = answer.get_future().get();
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(*result, "null");
    handles_.push_back(*state_->listener.get());
  }
  // The payload of the one "recording-done", once it came.
  nlohmann::json done_payload() {
    EXPECT_TRUE(eventually([&] { return !events("emit:recording-done").empty(); }, 30s));
    const auto done = events("emit:recording-done");
    if (done.empty()) return {};
    return nlohmann::json::parse(done[0].substr(std::string("emit:recording-done:").size()));
  }
  std::size_t clicks_recorded() {
    std::size_t n = 0;
    for (const auto& e : session_events()) n += std::holds_alternative<qv_app_lib::recorder::ClickEvent>(e);
    return n;
  }
  void click(const std::string& mse) {
    bed_.send(mse, {ev(EV_KEY, BTN_LEFT, 1), syn()});
    bed_.send(mse, {ev(EV_KEY, BTN_LEFT, 0), syn()});
  }
  bool in_log(std::string_view message) { return !logs(message).empty(); }

  std::mutex shots_mutex_;
  std::deque<RgbaImage> shots_;
  qv_app_test::EnvGuard session_type_{"XDG_SESSION_TYPE", std::string("wayland")};
};

// The parts of a timeline entry that do not depend on timing.
std::string without_offset(nlohmann::json e) {
  e.erase("offset_ms");
  return e.dump();
}

TEST_F(RecordingTest, F8ClicksKeysF8GiveTimelineAnchorsAndScript) {
  const auto root = open_project();
  state_->config.set(do_zave::AppConfig{320, 240, 40});
  const RgbaImage screen = recorder_test::textured(320, 240, 11);
  RgbaImage first = screen, second = screen;
  recorder_test::paste_cursor(first, 80, 70);
  recorder_test::paste_cursor(second, 240, 60);
  shots_ = {first, screen, second, screen};

  const auto kbd = add(keyboard(3));
  const auto mse = add(mouse(5));
  // Armed by the page's command: prefix, its own listener, pointer and tracker at
  // the centre. This desktop has screenshots but no ScreenCast source.
  state_->capture_capability.set(do_zave::CaptureCapability{true, false, true, std::nullopt});
  {
    qv_app_lib::Dispatcher dispatcher(state_, shell_);
    qv_app_lib::install_session_commands(dispatcher);
    std::promise<qv_app_lib::TextResult> answer;
    ASSERT_TRUE(dispatcher.invoke_handler("start_recording_session",
                                          qv_app_lib::Args("start_recording_session",
                                                           nlohmann::json{{"anchorPrefix", "  recorded "}}),
                                          [&](qv_app_lib::TextResult r) { answer.set_value(std::move(r)); }));
    auto result = answer.get_future().get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "null");
  }
  auto listener = state_->listener.get();
  ASSERT_TRUE(listener.has_value());
  handles_.push_back(*listener);
  EXPECT_EQ(state_->cursor_tracker.get(), (std::pair<std::int32_t, std::int32_t>{160, 120}));
  EXPECT_EQ(shell_.window_calls(), std::vector<std::string>{"hide"});
  ASSERT_TRUE(eventually([&] { return threads_started() == 2; }));

  bed_.send(kbd, tap(KEY_F8));
  ASSERT_TRUE(eventually([&] { return !events("emit:recording-started").empty(); }));
  bed_.send(mse, {ev(EV_REL, REL_X, -80), ev(EV_REL, REL_Y, -50), syn()});
  bed_.send(mse, {ev(EV_KEY, BTN_LEFT, 1), syn()});
  bed_.send(mse, {ev(EV_KEY, BTN_LEFT, 0), syn()});
  ASSERT_TRUE(late_shot_of_click(1));
  bed_.send(mse, {ev(EV_REL, REL_X, 160), ev(EV_REL, REL_Y, -10), syn()});
  bed_.send(mse, {ev(EV_KEY, BTN_RIGHT, 1), syn()});
  bed_.send(mse, {ev(EV_KEY, BTN_RIGHT, 0), syn()});
  ASSERT_TRUE(late_shot_of_click(2));
  // Holding h repeats it; the repeat records nothing.
  auto h = key_frame(KEY_H, 1);
  for (auto e : key_frame(KEY_H, 2)) h.push_back(e);
  for (auto e : key_frame(KEY_H, 0)) h.push_back(e);
  bed_.send(kbd, h);
  bed_.send(kbd, tap(KEY_I));
  ASSERT_TRUE(eventually([&] { return session_events().size() == 7; })) << session_events().size();
  bed_.send(kbd, key_frame(KEY_F8, 1));

  ASSERT_TRUE(eventually([&] { return !events("emit:recording-done").empty(); }, 30s));
  // The stopping F8 ended the start: no thread reads the devices any more.
  ASSERT_TRUE(bed_.wait_closed({kbd, mse}).has_value());
  const auto done = events("emit:recording-done");
  ASSERT_EQ(done.size(), 1u);
  const auto payload = nlohmann::json::parse(done[0].substr(std::string("emit:recording-done:").size()));
  ASSERT_TRUE(payload.contains("result")) << payload.dump();
  const std::string id = payload["result"]["session_id"];
  EXPECT_EQ(payload["script_filename"], "recording_" + id + ".rhai");
  EXPECT_EQ(payload["result"]["anchor_names"], (nlohmann::json{"recorded_1", "recorded_2"}));
  EXPECT_EQ(payload["result"]["event_count"], 7);
  EXPECT_EQ(payload["result"]["clicks_with_cursor_free_crop"], 2);
  EXPECT_FALSE(state_->recording_state.get());

  // The timeline: the release of the starting F8, both clicks at the tracked
  // pointer, h and i; the F8 that stopped is not in it.
  const auto dir = root / "recordings" / id;
  const auto timeline = nlohmann::json::parse(recorder_test::slurp(dir / "timeline.json"));
  std::vector<std::string> got;
  for (const auto& e : timeline) got.push_back(without_offset(e));
  const std::vector<std::string> want = {
      R"({"code":66,"kind":"key_up"})",
      R"({"button":"Left","kind":"click","late_screenshot":"click_1_late.png","screenshot":"click_1.png","x":80,"y":70})",
      R"({"button":"Right","kind":"click","late_screenshot":"click_2_late.png","screenshot":"click_2.png","x":240,"y":60})",
      R"({"code":35,"kind":"key_down"})",
      R"({"code":35,"kind":"key_up"})",
      R"({"code":23,"kind":"key_down"})",
      R"({"code":23,"kind":"key_up"})",
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(fs::is_regular_file(dir / "click_1.png"));
  EXPECT_TRUE(fs::is_regular_file(dir / "click_2_late.png"));

  // Both anchors are registered, in the anchors file and on disk.
  const std::string toml = recorder_test::slurp(root / "anchors" / "anchors.toml");
  EXPECT_NE(toml.find("recorded_1"), std::string::npos) << toml;
  EXPECT_NE(toml.find("recorded_2"), std::string::npos) << toml;
  EXPECT_TRUE(fs::is_regular_file(root / "anchors" / "recorded_1" / "sample_0.png"));
  EXPECT_TRUE(fs::is_regular_file(root / "anchors" / "recorded_2" / "sample_0.png"));
  auto runtime = state_->runtime.get();
  ASSERT_TRUE(runtime.has_value());
  std::vector<std::string> names;
  for (const auto& a : runtime->all_anchors()) names.push_back(a.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"recorded_1", "recorded_2"}));

  // The script replays it; pauses depend on how fast this machine ran the test.
  std::string script;
  std::istringstream in(recorder_test::slurp(root / "scripts" / ("recording_" + id + ".rhai")));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("sleep_ms(")) script += line + "\n";
  }
  EXPECT_EQ(script, "// Auto-generated by Korvane Recorder (7 Events, Session " + id + ")\n\n" + kScriptBody);

  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "Korvane — Aufnahme läuft | Die Aufnahme hat begonnen. F8 beendet sie, F9 bricht ab.",
                         "Korvane — Aufnahme beendet | Aufnahme gestoppt. Sie wird jetzt verarbeitet…"}));
}

TEST_F(RecordingTest, WheelsAndOtherButtonsGoIntoTheRunningRecording) {
  const auto root = open_project();
  state_->config.set(do_zave::AppConfig{320, 240, 40});
  shots_ = {recorder_test::textured(320, 240, 3)};
  auto session = qv_app_lib::recorder::RecordingSession::create(root / "recordings", "rec");
  ASSERT_TRUE(session.has_value());
  const auto dir = session->dir;
  state_->recording_state.set(std::make_shared<RecordingState>(RecordingState{std::move(*session)}));
  state_->cursor_tracker.set({100, 50});
  const auto mse = add(mouse(5));
  start();
  ASSERT_TRUE(eventually([&] { return threads_started() == 1; }));
  // A vertical notch, a horizontal one at the same place (one gesture), the
  // side button; the high-resolution wheel is ignored.
  bed_.send(mse, {ev(EV_REL, REL_WHEEL, -1), ev(EV_REL, REL_WHEEL_HI_RES, -120), syn()});
  bed_.send(mse, {ev(EV_REL, REL_HWHEEL, 2), syn()});
  bed_.send(mse, {ev(EV_KEY, BTN_SIDE, 1), syn(), ev(EV_KEY, BTN_SIDE, 0), syn()});
  ASSERT_TRUE(eventually([&] { return session_events().size() == 4; })) << session_events().size();
  std::vector<std::string> got;
  for (const auto& e : session_events())
    got.push_back(without_offset(nlohmann::json::parse(qv_app_lib::recorder::timeline_event_to_json(e).dump())));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"dx":0,"dy":-1,"kind":"scroll","screenshot":"scroll_1.png","x":100,"y":50})",
                     R"({"dx":2,"dy":0,"kind":"scroll","screenshot":null,"x":100,"y":50})",
                     R"({"code":275,"kind":"key_down"})",
                     R"({"code":275,"kind":"key_up"})",
                 }));
  EXPECT_TRUE(fs::is_regular_file(dir / "scroll_1.png"));
}

// A busy mouse overflows the kernel's queue: the release of the held button
// is lost (SYN_DROPPED). The key state read again shows the button up and a
// second one down, and the recording gets the click and the press it missed.
TEST_F(RecordingTest, LostEventsAreResynchronisedFromTheKeyState) {
  const auto root = open_project();
  state_->config.set(do_zave::AppConfig{320, 240, 40});
  shots_ = {recorder_test::textured(320, 240, 3), recorder_test::textured(320, 240, 4),
            recorder_test::textured(320, 240, 5), recorder_test::textured(320, 240, 6)};
  auto session = qv_app_lib::recorder::RecordingSession::create(root / "recordings", "rec");
  ASSERT_TRUE(session.has_value());
  state_->recording_state.set(std::make_shared<RecordingState>(RecordingState{std::move(*session)}));
  state_->cursor_tracker.set({100, 50});
  auto busy = mouse(5);
  busy.held = {BTN_RIGHT};  // pressed while events were dropped
  const auto mse = add(busy);
  start();
  ASSERT_TRUE(eventually([&] { return threads_started() == 1; }));
  bed_.send(mse, {ev(EV_KEY, BTN_LEFT, 1), syn()});
  // The torn frame after SYN_DROPPED is discarded up to its SYN_REPORT.
  bed_.send(mse, {ev(EV_SYN, SYN_DROPPED, 0), ev(EV_REL, REL_X, 40), ev(EV_KEY, BTN_LEFT, 0), syn()});
  ASSERT_TRUE(late_shot_of_click(1));
  bed_.send(mse, {ev(EV_KEY, BTN_RIGHT, 0), syn()});
  ASSERT_TRUE(late_shot_of_click(2));
  std::vector<std::string> got;
  for (const auto& e : session_events()) {
    auto j = nlohmann::json::parse(qv_app_lib::recorder::timeline_event_to_json(e).dump());
    got.push_back(j["kind"].get<std::string>() + " " + j.value("button", "") + " " + std::to_string(j.value("x", -1)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"click Left 100", "click Right 100"}));
  EXPECT_EQ(logs("evdev: Ereignisse verloren (SYN_DROPPED) — Tastenzustand neu gelesen").size(), 1u);
}

// The keyboard with F8 goes away during a recording and does not come back:
// the recording ends there, what was recorded is processed, and the result
// says why it ended.
TEST_F(RecordingTest, ARecordingWhoseF8KeyboardIsGoneKeepsWhatWasRecorded) {
  const auto root = open_project();
  state_->config.set(do_zave::AppConfig{320, 240, 40});
  auto session = qv_app_lib::recorder::RecordingSession::create(root / "recordings", "rec");
  ASSERT_TRUE(session.has_value());
  state_->recording_state.set(std::make_shared<RecordingState>(RecordingState{std::move(*session)}));
  const auto kbd = add(keyboard(3));
  const auto mse = add(mouse(5));
  state_->listener.set(start());
  ASSERT_TRUE(eventually([&] { return threads_started() == 2; }));
  bed_.send(kbd, tap(KEY_H));
  ASSERT_TRUE(eventually([&] { return session_events().size() == 2; }));
  bed_.remove(kbd, 3);
  ASSERT_TRUE(eventually([&] { return !events("emit:recording-done").empty(); }, 30s));
  const auto done = events("emit:recording-done");
  const auto payload = nlohmann::json::parse(done[0].substr(std::string("emit:recording-done:").size()));
  ASSERT_TRUE(payload.contains("result")) << payload.dump();
  EXPECT_EQ(payload["result"]["event_count"], 2);
  EXPECT_EQ(payload.value("f8_lost", false), true);
  EXPECT_FALSE(state_->recording_state.get());
  EXPECT_TRUE(bed_.wait_closed({mse}).has_value());
}

// Only a keyboard is readable: the page hears so before anything hides, and
// a recording the user then chooses to make is marked as one without clicks.
TEST_F(RecordingTest, WithoutAPointerDeviceTheUserIsAskedAndTheResultMarked) {
  open_project();
  const auto kbd = add(keyboard(3));
  state_->capture_capability.set(do_zave::CaptureCapability{.screenshot = true, .screencast = false, .probed = true});
  qv_app_lib::Dispatcher dispatcher(state_, shell_);
  qv_app_lib::install_session_commands(dispatcher);
  auto arm = [&](nlohmann::json args) {
    std::promise<qv_app_lib::TextResult> answer;
    EXPECT_TRUE(dispatcher.invoke_handler("start_recording_session", qv_app_lib::Args("start_recording_session", args),
                                          [&](qv_app_lib::TextResult r) { answer.set_value(std::move(r)); }));
    return answer.get_future().get();
  };
  auto first = arm({{"anchorPrefix", "rec"}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, R"({"armed":false,"reason":"no_pointer_device"})");
  EXPECT_TRUE(shell_.window_calls().empty());
  EXPECT_FALSE(state_->recording_state.get());
  ASSERT_TRUE(bed_.wait_closed({kbd}).has_value());

  auto second = arm({{"anchorPrefix", "rec"}, {"withoutClicks", true}});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, "null");
  handles_.push_back(*state_->listener.get());
  ASSERT_TRUE(eventually([&] { return threads_started() == 2; }));
  bed_.send(kbd, tap(KEY_F8));
  ASSERT_TRUE(eventually([&] { return !events("emit:recording-started").empty(); }));
  bed_.send(kbd, tap(KEY_H));
  bed_.send(kbd, key_frame(KEY_F8, 1));
  ASSERT_TRUE(eventually([&] { return !events("emit:recording-done").empty(); }, 30s));
  const auto done = events("emit:recording-done");
  const auto payload = nlohmann::json::parse(done[0].substr(std::string("emit:recording-done:").size()));
  ASSERT_TRUE(payload.contains("result")) << payload.dump();
  EXPECT_EQ(payload.value("without_clicks", false), true);
}

// Mice that come and go while a recording is armed or running: the result
// says from when on clicks were missing, and only what was missing.
TEST_F(RecordingTest, AMouseThatComesWhileArmedKeysOnlyGivesAResultWithClicks) {
  open_project();
  state_->config.set(do_zave::AppConfig{320, 240, 40});
  shots_ = {recorder_test::textured(320, 240, 5), recorder_test::textured(320, 240, 5)};
  const auto kbd = add(keyboard(3));
  state_->capture_capability.set(do_zave::CaptureCapability{true, false, true, std::nullopt});
  arm(/*keys_only=*/true);
  ASSERT_TRUE(eventually([&] { return threads_started() == 1; }));
  const auto mse = add(mouse(5));
  ASSERT_TRUE(eventually([&] { return threads_started() == 2; }));
  ASSERT_TRUE(eventually([&] { return in_log("recording: Zeigegerät verfügbar — Klicks werden aufgenommen"); }));
  bed_.send(kbd, tap(KEY_F8));
  ASSERT_TRUE(eventually([&] { return !events("emit:recording-started").empty(); }));
  click(mse);
  ASSERT_TRUE(late_shot_of_click(1));
  bed_.send(kbd, key_frame(KEY_F8, 1));
  const auto payload = done_payload();
  ASSERT_TRUE(payload.contains("result")) << payload.dump();
  EXPECT_FALSE(payload.contains("without_clicks")) << payload.dump();
  EXPECT_FALSE(payload.contains("pointer_gaps")) << payload.dump();
  EXPECT_NE(payload["result"]["script"].get<std::string>().find("click("), std::string::npos) << payload.dump();
}

TEST_F(RecordingTest, AMouseUnpluggedWhileRecordingIsNamedWithTheTimeClicksStopped) {
  open_project();
  state_->config.set(do_zave::AppConfig{320, 240, 40});
  shots_ = {recorder_test::textured(320, 240, 5), recorder_test::textured(320, 240, 5)};
  const auto kbd = add(keyboard(3));
  const auto mse = add(mouse(5));
  state_->capture_capability.set(do_zave::CaptureCapability{true, false, true, std::nullopt});
  arm(false);
  ASSERT_TRUE(eventually([&] { return threads_started() == 2; }));
  bed_.send(kbd, tap(KEY_F8));
  ASSERT_TRUE(eventually([&] { return !events("emit:recording-started").empty(); }));
  click(mse);
  ASSERT_TRUE(late_shot_of_click(1));
  bed_.remove(mse, 5);
  ASSERT_TRUE(eventually([&] { return in_log("recording: kein Zeigegerät mehr — Klicks werden nicht aufgenommen"); }));
  bed_.send(kbd, tap(KEY_H));
  ASSERT_TRUE(eventually([&] { return session_events().size() == 4; })) << "F8 up, click, h";
  bed_.send(kbd, key_frame(KEY_F8, 1));
  const auto payload = done_payload();
  ASSERT_TRUE(payload.contains("pointer_gaps")) << payload.dump();
  ASSERT_EQ(payload["pointer_gaps"].size(), 1u) << payload.dump();
  EXPECT_GE(payload["pointer_gaps"][0]["from_ms"].get<std::uint64_t>(), 200u) << "after the click and its late shot";
  EXPECT_TRUE(payload["pointer_gaps"][0]["to_ms"].is_null());
  EXPECT_FALSE(payload.contains("without_clicks"));
}

TEST_F(RecordingTest, AMouseGoneWhileArmedAndBackWhileRecordingGivesClicksFromThenOn) {
  open_project();
  state_->config.set(do_zave::AppConfig{320, 240, 40});
  shots_ = {recorder_test::textured(320, 240, 5), recorder_test::textured(320, 240, 5)};
  const auto kbd = add(keyboard(3));
  const auto mse = add(mouse(5));
  state_->capture_capability.set(do_zave::CaptureCapability{true, false, true, std::nullopt});
  arm(false);
  ASSERT_TRUE(eventually([&] { return threads_started() == 2; }));
  bed_.remove(mse, 5);
  ASSERT_TRUE(eventually([&] { return in_log("recording: kein Zeigegerät mehr — Klicks werden nicht aufgenommen"); }));
  bed_.send(kbd, tap(KEY_F8));
  ASSERT_TRUE(eventually([&] { return !events("emit:recording-started").empty(); }));
  bed_.send(kbd, tap(KEY_H));
  ASSERT_TRUE(eventually([&] { return session_events().size() == 3; })) << "F8 up, h";
  const auto again = add(mouse(6));
  ASSERT_TRUE(eventually([&] { return threads_started() == 3; }));
  ASSERT_TRUE(
      eventually([&] { return logs("recording: Zeigegerät verfügbar — Klicks werden aufgenommen").size() == 1; }));
  click(again);
  ASSERT_TRUE(late_shot_of_click(1));
  bed_.send(kbd, key_frame(KEY_F8, 1));
  const auto payload = done_payload();
  ASSERT_TRUE(payload.contains("pointer_gaps")) << payload.dump();
  ASSERT_EQ(payload["pointer_gaps"].size(), 1u) << payload.dump();
  EXPECT_EQ(payload["pointer_gaps"][0]["from_ms"], 0);
  EXPECT_FALSE(payload["pointer_gaps"][0]["to_ms"].is_null());
  EXPECT_FALSE(payload.contains("without_clicks"));
  EXPECT_EQ(clicks_recorded(), 0u) << "the session was handed on";
}

// The share ends while the recording waits for F8 (PipeWire's connection
// gone): the result says it ended before the recording began.
TEST_F(RecordingTest, AShareThatEndedWhileArmedIsNamedAsEndedBeforeTheRecording) {
  open_project();
  const auto kbd = add(keyboard(3));
  add(mouse(5));
  state_->capture_capability.set(do_zave::CaptureCapability{true, false, true, std::nullopt});
  arm(false);
  ASSERT_TRUE(eventually([&] { return threads_started() == 2; }));
  using qv_capture_linux::screencast::pipewire_capture::ScreencastCapture;
  auto cast = std::make_shared<ScreencastCapture>();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);  // the other end of the PipeWire connection is gone
  qv_capture_linux::screencast::pipewire_capture::ScreencastSession session;
  session.monitors = {qv_capture_linux::screencast::pipewire_capture::MonitorStream{
      "monitor-0 (pw-node 7)", 0, 0, 320, 240, {0, 0}, {320, 240}, 7, true}};
  session.fd = fds[0];
  ASSERT_TRUE(cast->start_with_session(std::move(session)).has_value());
  ASSERT_TRUE(eventually([&] { return cast->ended().has_value(); }));
  state_->screencast.set(cast);

  bed_.send(kbd, tap(KEY_F8));
  ASSERT_TRUE(eventually([&] { return !events("emit:recording-started").empty(); }));
  bed_.send(kbd, tap(KEY_H));
  ASSERT_TRUE(eventually([&] { return session_events().size() == 3; }));
  bed_.send(kbd, key_frame(KEY_F8, 1));
  const auto payload = done_payload();
  ASSERT_TRUE(payload.contains("result")) << payload.dump();
  EXPECT_EQ(payload.value("screencast_ended", ""), *cast->ended());
  EXPECT_EQ(payload.value("screencast_ended_before_start", false), true) << payload.dump();
}

}  // namespace
}  // namespace qv_listener_test
