// The hotkey session state: F8/F9 dispatch and the single capture commands.
#include <opencv2/imgcodecs.hpp>

#include <thread>

#include "app_fixture.hpp"
#include "qv_app_lib/capture_hotkey.hpp"
#include "korvane_wait.hpp"

namespace qv_app_test {
namespace {

using qv_app_lib::HotkeyApp;
using qv_app_lib::PendingCapture;
using qv_app_lib::RecordingArmed;
using qv_app_lib::RecordingState;

class HotkeyTest : public AppTest {
 protected:
  HotkeyApp hk() {
    HotkeyApp a{app_state(), shell_, {}, {}};
    a.stop_recording = [this](HotkeyApp&, std::atomic<bool>& handled) {
      ++stops_;
      handled.store(true);
    };
    return a;
  }
  std::shared_ptr<qv_app_lib::AppState> app_state() {
    app();
    // The fixture's App owns the state; share it without taking ownership.
    return std::shared_ptr<qv_app_lib::AppState>(&state(), [](qv_app_lib::AppState*) {});
  }
  std::vector<std::string> notifications() {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->notifications;
  }
  // Waits for the detached capture thread's event.
  std::vector<std::string> wait_calls(std::size_t n) {
    for (korvane_test::Deadline limit; !limit.passed() && shell_.window_calls().size() < n;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return shell_.window_calls();
  }
  int stops_ = 0;
};

enum class Rec { Idle, Armed, Recording };

TEST_F(HotkeyTest, F8AndF9Table) {
  struct Case {
    bool pending;
    Rec rec;
    bool f9;
    bool handled_before;
    bool want_return;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_notes;
    Rec want_rec;
    bool want_pending;
    int want_stops;
  };
  const std::string cancelled_note =
      "Korvane — Aufnahme abgebrochen | Die Aufnahme wurde verworfen (keine Verarbeitung).";
  std::vector<Case> cases = {
      // F8
      {false, Rec::Idle, false, false, false, {}, {}, Rec::Idle, false, 0},
      {false, Rec::Armed, false, false, false, {}, {}, Rec::Armed, false, 0},  // no project: stays armed
      {false, Rec::Recording, false, false, true, {}, {}, Rec::Recording, false, 1},
      {true, Rec::Armed, false, true, true, {}, {}, Rec::Armed, true, 0},  // another thread claimed it
      // F9
      {false, Rec::Idle, true, false, false, {}, {}, Rec::Idle, false, 0},
      {true, Rec::Idle, true, false, false, {"show", "focus", "emit:capture-cancelled:null"}, {}, Rec::Idle, false, 0},
      {false,
       Rec::Armed,
       true,
       false,
       false,
       {"show", "focus", "emit:recording-cancelled:null"},
       {cancelled_note},
       Rec::Idle,
       false,
       0},
      {true,
       Rec::Recording,
       true,
       false,
       false,
       {"show", "focus", "emit:capture-cancelled:null", "emit:recording-cancelled:null"},
       {cancelled_note},
       Rec::Idle,
       false,
       0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    auto& st = state();
    shell_.calls.clear();
    recorder_->notifications.clear();
    stops_ = 0;
    st.pending.set(c.pending ? std::make_shared<PendingCapture>(PendingCapture{"a"}) : nullptr);
    if (c.rec == Rec::Idle) st.recording_state.set(nullptr);
    if (c.rec == Rec::Armed)
      st.recording_state.set(std::make_shared<RecordingState>(RecordingState{RecordingArmed{"p"}}));
    if (c.rec == Rec::Recording) {
      qv_app_lib::recorder::RecordingSession s;
      s.session_id = "1";
      st.recording_state.set(std::make_shared<RecordingState>(RecordingState{std::move(s)}));
    }
    auto listener = std::make_shared<qv_app_lib::ListenerStop>();
    st.listener.set(listener);
    std::atomic<bool> handled{c.handled_before};
    auto app = hk();
    bool ret = false;
    if (c.f9) {
      qv_app_lib::trigger_cancel(app);
      EXPECT_TRUE(listener->load());
      EXPECT_FALSE(st.listener.get().has_value());
    } else {
      ret = qv_app_lib::handle_f8_press(app, handled);
      EXPECT_EQ(ret, c.want_return);
    }
    EXPECT_EQ(shell_.window_calls(), c.want_calls);
    EXPECT_EQ(notifications(), c.want_notes);
    auto rec = st.recording_state.get();
    Rec got = !rec ? Rec::Idle : std::holds_alternative<RecordingArmed>(rec->phase) ? Rec::Armed : Rec::Recording;
    EXPECT_EQ(got, c.want_rec);
    EXPECT_EQ(st.pending.get() != nullptr, c.want_pending);
    EXPECT_EQ(stops_, c.want_stops);
  }
}

TEST_F(HotkeyTest, F8WhileArmedStartsTheRecordingOnce) {
  auto root = open_new_project();
  auto& st = state();
  st.recording_state.set(std::make_shared<RecordingState>(RecordingState{RecordingArmed{"btn"}}));
  auto app = hk();
  std::atomic<bool> handled{false};
  EXPECT_FALSE(qv_app_lib::handle_f8_press(app, handled));
  auto calls = shell_.window_calls();
  ASSERT_EQ(calls.size(), 1u);
  auto rec = st.recording_state.get();
  ASSERT_TRUE(rec);
  const auto& session = std::get<qv_app_lib::recorder::RecordingSession>(rec->phase);
  EXPECT_EQ(calls[0], "emit:recording-started:" + (nlohmann::json{{"session_id", session.session_id}}).dump());
  EXPECT_EQ(session.anchor_prefix, "btn");
  EXPECT_TRUE(fs::is_directory(root / "recordings" / session.session_id));
  const std::vector<std::string> started{
      "beacon: Korvane — Aufnahme läuft | Die Aufnahme hat begonnen. F8 beendet sie, F9 bricht ab."};
  EXPECT_TRUE(korvane_test::eventually([&] { return notifications() == started; })) << notifications().size();
}

// The recording's notification is put up as the run's is (low urgency,
// resident: no banner over the recorded screen) with no Stop, a click on it
// is noted in the recording, and it goes when the recording ends, by the
// stop or by F9.
TEST_F(HotkeyTest, TheRecordingsNotificationIsQuietNotedWhenClickedAndWithdrawnAtTheEnd) {
  open_new_project();
  auto& st = state();
  const std::string started =
      "beacon: Korvane — Aufnahme läuft | Die Aufnahme hat begonnen. F8 beendet sie, F9 bricht ab.";
  for (const bool by_f9 : {false, true}) {
    SCOPED_TRACE(by_f9 ? "F9" : "stop");
    {
      std::lock_guard lock(recorder_->mutex);
      recorder_->notifications.clear();
      recorder_->beacon = {};
    }
    st.recording_state.set(std::make_shared<RecordingState>(RecordingState{RecordingArmed{"p"}}));
    auto app = hk();
    std::atomic<bool> handled{false};
    EXPECT_FALSE(qv_app_lib::handle_f8_press(app, handled));
    ASSERT_TRUE(korvane_test::eventually([&] { return notifications() == std::vector<std::string>{started}; }));
    qv_app_lib::RunBeaconCallbacks callbacks;
    {
      std::lock_guard lock(recorder_->mutex);
      callbacks = recorder_->beacon;
    }
    EXPECT_FALSE(callbacks.stop) << "F8 and F9 end a recording: its notification has no Stop";
    ASSERT_TRUE(callbacks.show);
    callbacks.show();  // the user clicked the notification
    std::size_t noted = 0;
    qv_app_lib::StateRecordingSessions sessions(app_state());
    EXPECT_TRUE(sessions.with_recording([&](auto& s) { noted = s.notification_clicks.size(); }));
    EXPECT_EQ(noted, 1u);
    EXPECT_EQ(notifications().size(), 1u) << "withdrawn before the recording ended";
    if (by_f9) {
      qv_app_lib::trigger_cancel(app);
    } else {
      EXPECT_TRUE(sessions.take_recording().has_value());  // as the stop takes it
    }
    EXPECT_TRUE(korvane_test::eventually([&] {
      const auto notes = notifications();
      return std::find(notes.begin(), notes.end(), "beacon closed") != notes.end();
    }));
  }
}

TEST_F(HotkeyTest, CaptureSessionByHotkeyKeepsTheUntrimmedName) {
  auto root = open_new_project();
  EXPECT_EQ(err("start_capture_session", R"({"anchorName":" \t "})"), "anchor_name darf nicht leer sein");
  EXPECT_FALSE(state().pending.get());
  shell_.calls.clear();
  EXPECT_EQ(ok("start_capture_session", R"({"anchorName":" Btn 1 "})"), "null");
  auto listener = state().listener.get();
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(shell_.window_calls(), std::vector<std::string>{"hide"});
  // Two keyboards of one start report F8 at once: one capture.
  std::atomic<bool> handled{false};
  auto app = hk();
  bool r1 = false, r2 = false;
  std::thread t1([&] { r1 = qv_app_lib::handle_f8_press(app, handled); });
  std::thread t2([&] { r2 = qv_app_lib::handle_f8_press(app, handled); });
  t1.join();
  t2.join();
  EXPECT_TRUE(r1 || r2);  // a late thread may already find nothing armed
  EXPECT_TRUE((*listener)->load());
  auto calls = wait_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  auto payload = nlohmann::json::parse(calls[1].substr(std::string("emit:capture-taken:").size()));
  EXPECT_EQ(payload["anchor_name"], " Btn 1 ");
  std::string path = payload["capture_path"];
  EXPECT_TRUE(path.starts_with("captures/capture_")) << path;
  cv::Mat img = cv::imread((root / "anchors" / path).native(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(img.channels(), 4);
  ASSERT_EQ(img.cols, 64);
  ASSERT_EQ(img.rows, 48);
  const auto* want = screen_->image.pixel(5, 7);
  auto got = img.at<cv::Vec4b>(7, 5);  // BGRA
  EXPECT_EQ(got[2], want[0]);
  EXPECT_EQ(got[1], want[1]);
  EXPECT_EQ(got[0], want[2]);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(shell_.window_calls().size(), 2u);
}

// Waiting for F8 alone with no device that reports it would leave the window
// hidden for good: refused before it hides; a countdown still captures. The
// page can ask beforehand, without arming anything.
TEST_F(HotkeyTest, CaptureByHotkeyAloneNeedsAnF8Device) {
  open_new_project();
  EXPECT_EQ(ok("get_hotkey_keys"), R"({"f8":true})");
  hotkeys_seen_ = false;
  EXPECT_EQ(ok("get_hotkey_keys"), R"({"f8":false})");
  EXPECT_FALSE(state().listener.get().has_value());
  shell_.calls.clear();
  EXPECT_EQ(err("start_capture_session", R"({"anchorName":"a"})"), qv_app_lib::kNoF8ForCapture);
  EXPECT_TRUE(shell_.window_calls().empty());
  EXPECT_FALSE(state().pending.get());
  EXPECT_FALSE(state().listener.get().has_value());
  EXPECT_EQ(ok("start_capture_session", R"({"anchorName":"a","countdownSeconds":1})"), "null");
  EXPECT_EQ(wait_calls(2).front(), "hide");
}

TEST_F(HotkeyTest, CountdownClampsAndCapturesWithoutAProject) {
  EXPECT_EQ(qv_app_lib::clamp_countdown(0), 1u);
  EXPECT_EQ(qv_app_lib::clamp_countdown(61), 60u);
  EXPECT_EQ(qv_app_lib::clamp_countdown(4000000000u), 60u);
  EXPECT_EQ(qv_app_lib::clamp_countdown(7), 7u);
  // The fake sleep returns at once, so the countdown fires at once.
  EXPECT_EQ(ok("start_capture_session", R"({"anchorName":"a","countdownSeconds":4000000000})"), "null");
  auto calls = wait_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], R"(emit:capture-error:{"error":"kein Projekt geöffnet"})");
  {
    std::lock_guard lock(recorder_->mutex);
    EXPECT_EQ(recorder_->sleeps.back(), std::chrono::seconds(60));
  }
}

TEST_F(HotkeyTest, CancelCaptureSessionAndCaptureScreen) {
  EXPECT_EQ(err("capture_screen"), "kein Projekt geöffnet");
  auto listener = std::make_shared<qv_app_lib::ListenerStop>();
  state().listener.set(listener);
  state().pending.set(std::make_shared<PendingCapture>(PendingCapture{"x"}));
  EXPECT_EQ(ok("cancel_capture_session"), "null");
  EXPECT_TRUE(listener->load());
  EXPECT_FALSE(state().pending.get());
  EXPECT_EQ(shell_.window_calls(), (std::vector<std::string>{"show", "focus"}));
  open_new_project();
  screen_->fail = true;
  EXPECT_EQ(err("capture_screen"), "capture: screen capture failed: no portal");
  screen_->fail = false;
  EXPECT_TRUE(ok("capture_screen").starts_with("\"captures/capture_"));
}

}  // namespace
}  // namespace qv_app_test

namespace qv_app_test {
namespace {

TEST_F(HotkeyTest, RecorderSeesOnlyARunningRecording) {
  qv_app_lib::StateRecordingSessions sessions(app_state());
  auto& st = state();
  st.recording_state.set(std::make_shared<RecordingState>(RecordingState{RecordingArmed{"p"}}));
  EXPECT_FALSE(sessions.with_recording([](auto&) {}));
  EXPECT_FALSE(sessions.take_recording());
  EXPECT_TRUE(st.recording_state.get());  // armed stays armed
  qv_app_lib::recorder::RecordingSession s;
  s.session_id = "42";
  st.recording_state.set(std::make_shared<RecordingState>(RecordingState{std::move(s)}));
  EXPECT_TRUE(sessions.with_recording([](auto& r) { r.frame_counter = 3; }));
  auto taken = sessions.take_recording();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->session_id, "42");
  EXPECT_EQ(taken->frame_counter, 3u);
  EXPECT_FALSE(st.recording_state.get());
  EXPECT_FALSE(sessions.take_recording());
}

}  // namespace
}  // namespace qv_app_test
