// The hotkey listener on umockdev's input devices: which devices it watches,
// the pointer tracker, F8/F9 across several keyboards, the stop flag.

#include <cstdio>

#include "listener_fixture.hpp"

namespace qv_listener_test {
namespace {

TEST_F(ListenerTest, WatchesKeyboardsPointersAndTabletsButNotAnF8OnlyDevice) {
  const auto kbd = add(keyboard(3));
  const auto mse = add(mouse(5));
  const auto tab = add(tablet(7));
  const auto media = add(f8_only(9));
  start();
  // The hot-plug watcher looks at every node once its watch is set, the F8-only
  // device too, and closes what it does not watch: what stays open counts.
  EXPECT_TRUE(eventually([&] {
    return bed_.open_count(kbd) == 1u && bed_.open_count(mse) == 1u && bed_.open_count(tab) == 1u &&
           bed_.open_count(media) == 0u;
  })) << "awaited: keyboard, mouse and tablet open once each, the F8-only device closed; open now: "
      << bed_.open_count(kbd) << " " << bed_.open_count(mse) << " " << bed_.open_count(tab) << " "
      << bed_.open_count(media);
  auto active = logs("evdev-hotkey-listener aktiv");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(field_of(active[0], "devices"), "3");
  ASSERT_TRUE(eventually([&] { return threads_started() == 3; }));

  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& r : logs("listener-thread gestartet — device capabilities")) {
    seen[*field_of(r, "device")] = {*field_of(r, "name"),           *field_of(r, "has_keyboard_keys"),
                                    *field_of(r, "has_mouse_btns"), *field_of(r, "has_rel"),
                                    *field_of(r, "has_abs"),        *field_of(r, "abs_info")};
  }
  const std::map<std::string, std::vector<std::string>> want = {
      {kbd, {"Mock AT Keyboard", "true", "false", "false", "false", "None"}},
      {mse, {"Mock USB Optical Mouse", "false", "true", "true", "false", "None"}},
      {tab,
       {"Mock Pen Tablet Pen", "false", "false", "false", "true",
        "Some(AbsRanges { x_min: 0, x_max: 32767, y_min: 0, y_max: 32767 })"}},
  };
  EXPECT_EQ(seen, want);
}

TEST_F(ListenerTest, WithoutDevicesWarnsAndReturnsAnUnwatchedHandle) {
  auto h = start();
  EXPECT_FALSE(h->load());
  auto warn = logs(
      "evdev: keine Tastatur-Devices gefunden — Hotkey-Capture nicht verfügbar. Bist du in der "
      "`input`-Gruppe? (`groups | grep input`)");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, qv_log::Level::Warn);
  EXPECT_TRUE(logs("evdev-hotkey-listener aktiv").empty());
  // A keyboard plugged in after such a start is still watched; its F9 stops the start.
  const auto kbd = add(keyboard(3));
  ASSERT_TRUE(eventually([&] { return threads_started() == 1; }));
  EXPECT_EQ(logs("evdev: neues Eingabegerät beobachtet").size(), 1u);
  bed_.send(kbd, tap(KEY_F9));
  EXPECT_TRUE(bed_.wait_closed({kbd}).has_value());
}

// Which hotkeys a start can see: only a watched device with the key counts
// (an F8-only device is not watched, a keyboard without function keys lacks them).
TEST_F(ListenerTest, ReportsWhetherAWatchedDeviceHasF8AndF9) {
  add(mouse(5));
  add(tablet(7));
  add(f8_only(9));
  MockDevice letters{.number = 10, .name = "Mock Letters Only", .ev = {EV_KEY}};
  for (unsigned k = KEY_ESC; k <= KEY_SLASH; ++k) letters.keys.push_back(k);
  add(letters);
  auto without = start_listener();
  EXPECT_FALSE(without.f8);
  EXPECT_FALSE(without.f9);
  without.stop->store(true);

  add(keyboard(3));
  auto with = start_listener();
  EXPECT_TRUE(with.f8);
  EXPECT_TRUE(with.f9);
}

// The commands that hide the window, with the real listener on umockdev's
// devices: no F8 device refuses the recording before the window hides; no F9
// device still hides the window for a script run, whose notification says
// how to get back.
TEST_F(ListenerTest, NoHotkeyDeviceMeansTheWindowIsNeverHidden) {
  open_project();
  add(mouse(5));
  add(f8_only(9));
  auto app = hotkey_app();
  {
    std::lock_guard lock(shell_.mutex);
    shell_.calls.clear();
  }
  auto refused = qv_app_lib::start_recording_session(app, "p");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), qv_app_lib::kNoF8Device);
  EXPECT_EQ(state_->recording_state.get(), nullptr);
  auto runtime = state_->runtime.get();
  ASSERT_TRUE(runtime.has_value());
  qv_app_lib::run_script_worker(state_, shell_, *runtime, "let x = 1;");
  std::vector<std::string> windows;
  for (const auto& e : events("")) {
    if (e.rfind("emit:", 0) != 0) windows.push_back(e);
  }
  EXPECT_EQ(windows, (std::vector<std::string>{"hide", "show", "focus"}));
  ASSERT_FALSE(notes().empty());
  EXPECT_TRUE(notes().front().find("Ohne F9:") != std::string::npos) << notes().front();

  add(keyboard(3));
  {
    std::lock_guard lock(shell_.mutex);
    shell_.calls.clear();
  }
  ASSERT_TRUE(qv_app_lib::start_recording_session(app, "p").has_value());
  EXPECT_EQ(events(""), (std::vector<std::string>{"hide"}));
  ASSERT_TRUE(qv_app_lib::cancel_recording_session(app).has_value());
}

TEST_F(ListenerTest, TracksAbsoluteAndRelativeMotionInsideTheScreen) {
  state_->config.set(do_zave::AppConfig{1920, 1080, 100});
  const auto tab = add(tablet(7));
  const auto mse = add(mouse(5));
  start();
  using P = std::pair<std::int32_t, std::int32_t>;
  auto tracker_is = [&](P want) { return eventually([&] { return state_->cursor_tracker.get() == want; }); };

  // Full scale of 0..32767 is the last pixel column; half scale rounds down.
  bed_.send(tab, {ev(EV_ABS, ABS_X, 32767), ev(EV_ABS, ABS_Y, 16384), syn()});
  EXPECT_TRUE(tracker_is({1919, 539})) << state_->cursor_tracker.get().first;
  // A frame with only X keeps the last Y; values past the range pin to the edge.
  bed_.send(tab, {ev(EV_ABS, ABS_X, -50), syn()});
  EXPECT_TRUE(tracker_is({0, 539}));
  bed_.send(tab, {ev(EV_ABS, ABS_Y, 40000), syn()});
  EXPECT_TRUE(tracker_is({0, 1079}));

  // Relative motion stops at the edge and comes back from there.
  bed_.send(mse, {ev(EV_REL, REL_X, 700), ev(EV_REL, REL_Y, -300), syn()});
  EXPECT_TRUE(tracker_is({700, 779}));
  bed_.send(mse, {ev(EV_REL, REL_X, -5000), syn()});
  EXPECT_TRUE(tracker_is({0, 779}));
  bed_.send(mse, {ev(EV_REL, REL_X, 25), ev(EV_REL, REL_Y, 5000), syn()});
  EXPECT_TRUE(tracker_is({25, 1079}));
  // The wheel and the high-resolution wheel do not move the pointer.
  bed_.send(mse, {ev(EV_REL, REL_WHEEL, -1), ev(EV_REL, REL_WHEEL_HI_RES, -120), syn(), ev(EV_REL, REL_X, 1), syn()});
  EXPECT_TRUE(tracker_is({26, 1079}));

  // Every move goes on the tracker's trail with its time: the recorder asks
  // it whether the devices moved the pointer after a cursor sample.
  auto motion_after = [&](std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(state_->pointer_trail.mutex);
    return state_->pointer_trail.value.after(t);
  };
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(motion_after(before).has_value());
  bed_.send(mse, {ev(EV_REL, REL_Y, -79), syn()});
  EXPECT_TRUE(tracker_is({26, 1000}));
  // The listener notes the move on the trail just after it sets the tracker.
  ASSERT_TRUE(eventually([&] { return motion_after(before).has_value(); }));
  const auto moved = motion_after(before);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->now, P(26, 1000));
  EXPECT_EQ(moved->at_since, std::optional<P>(P(26, 1079)));
}

TEST_F(ListenerTest, AnAbsoluteDeviceWithoutBothAxesNeverMovesThePointer) {
  MockDevice slider{
      .number = 8, .name = "Mock Slider", .ev = {EV_KEY, EV_ABS}, .keys = {BTN_TOUCH}, .abs = {{ABS_X, {0, 0, 1000}}}};
  const auto dev = add(slider);
  state_->cursor_tracker.set({5, 6});
  start();
  ASSERT_TRUE(eventually([&] { return threads_started() == 1; }));
  auto started = logs("listener-thread gestartet — device capabilities");
  EXPECT_EQ(field_of(started[0], "has_abs"), "false");
  EXPECT_EQ(field_of(started[0], "abs_info"), "None");
  // The touch after the motion in the same read shows the motion was handled.
  bed_.send(dev, {ev(EV_ABS, ABS_X, 1000), syn(), ev(EV_KEY, BTN_TOUCH, 1), syn()});
  ASSERT_TRUE(eventually([&] { return !logs("KEY event received").empty(); }));
  EXPECT_EQ(state_->cursor_tracker.get(), (std::pair<std::int32_t, std::int32_t>{5, 6}));
}

TEST(AbsoluteAxis, ScalesInSixtyFourBits) {
  struct Case {
    std::int32_t value, min, max;
    std::uint32_t size;
    std::int64_t want;
  };
  const Case cases[] = {
      {32767, 0, 32767, 1920, 1919},
      {16384, 0, 32767, 1080, 539},
      {0, 0, 32767, 1920, 0},
      {-7, 0, 32767, 1920, 0},        // below the minimum
      {99999, 0, 32767, 1920, 1919},  // above the maximum
      {5, 5, 5, 1920, 0},             // empty range
      {9, 10, 5, 1920, 0},            // inverted range
      {100, 0, 200, 0, 0},            // no screen
      {150, 100, 200, 1001, 500},     // offset minimum
      {INT32_MAX, INT32_MIN, INT32_MAX, UINT32_MAX, std::int64_t{UINT32_MAX} - 1},
      {0, INT32_MIN, INT32_MAX, 3840, 1919},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv_app_lib::abs_axis_to_pixel(c.value, c.min, c.max, c.size), c.want)
        << c.value << " in " << c.min << ".." << c.max << " on " << c.size;
  }
}

TEST(RelativeMotion, SumsDoNotOverflow) {
  AppState state(qv_app_lib::Services{});
  state.config.set(do_zave::AppConfig{1920, 1080, 100});
  state.cursor_tracker.set({1919, 0});
  qv_app_lib::move_tracker(state, INT32_MAX, INT32_MIN);
  EXPECT_EQ(qv_app_lib::read_tracker_position(state), (std::pair<std::int32_t, std::int32_t>{1919, 0}));
  qv_app_lib::move_tracker(state, INT32_MIN, INT32_MAX);
  EXPECT_EQ(qv_app_lib::read_tracker_position(state), (std::pair<std::int32_t, std::int32_t>{0, 1079}));
}

TEST_F(ListenerTest, F8OnTwoKeyboardsTakesThePendingCaptureOnce) {
  const auto root = open_project();
  const auto k1 = add(keyboard(3, "Mock Keyboard One"));
  const auto k2 = add(keyboard(4, "Mock Keyboard Two"));
  const auto mse = add(mouse(5));
  auto app = hotkey_app();
  ASSERT_TRUE(qv_app_lib::start_capture_session(app, "btn", std::nullopt).has_value());
  auto stored = state_->listener.get();
  ASSERT_TRUE(stored.has_value());
  handles_.push_back(*stored);
  ASSERT_TRUE(eventually([&] { return threads_started() == 3; }));

  bed_.send_all({k1, k2}, key_frame(KEY_F8, 1));

  // Every thread of the start ends: the keyboards by F8, the mouse by the handled flag.
  auto closed = bed_.wait_closed({k1, k2, mse});
  ASSERT_TRUE(closed.has_value());
  ASSERT_TRUE(eventually([&] { return !events("emit:capture-").empty(); }));
  std::this_thread::sleep_for(50ms);  // a second capture thread would have reported by now
  const auto taken = events("emit:capture-");
  ASSERT_EQ(taken.size(), 1u) << taken.front();
  auto payload = nlohmann::json::parse(taken[0].substr(std::string("emit:capture-taken:").size()));
  EXPECT_EQ(payload["anchor_name"], "btn");
  EXPECT_TRUE(fs::is_regular_file(root / "anchors" / payload["capture_path"].get<std::string>()));
  EXPECT_TRUE((*stored)->load());
  EXPECT_FALSE(state_->listener.get().has_value());
  EXPECT_FALSE(state_->pending.get());
}

TEST_F(ListenerTest, EventsAfterATakingF8InTheSameReadAreDropped) {
  open_project();
  const auto kbd = add(keyboard(3));
  auto app = hotkey_app();
  ASSERT_TRUE(qv_app_lib::start_capture_session(app, "btn", std::nullopt).has_value());
  handles_.push_back(*state_->listener.get());
  ASSERT_TRUE(eventually([&] { return threads_started() == 1; }));
  auto batch = key_frame(KEY_F8, 1);
  auto a = key_frame(KEY_A, 1);
  batch.insert(batch.end(), a.begin(), a.end());
  bed_.send(kbd, batch);
  ASSERT_TRUE(bed_.wait_closed({kbd}).has_value());
  // The capture thread is detached: it must be done before the process may end.
  ASSERT_TRUE(eventually([&] { return !events("emit:capture-").empty(); }));
  std::vector<std::string> keys;
  for (const auto& r : logs("KEY event received")) keys.push_back(*field_of(r, "code"));
  EXPECT_EQ(keys, std::vector<std::string>{"66"});
  // Read together, F8 ends its thread in that read, without the closing debug
  // line. The test bed's terminal may hand one write over in two reads (seen
  // on a loaded machine): then the thread ends at its next wait, with the
  // line, and the A is dropped all the same.
  if (!logs("hotkey-thread beendet").empty()) {
    std::printf("note: the terminal split the write; F8 ended the thread at its next wait\n");
  }
}

TEST_F(ListenerTest, F9OnTwoKeyboardsWithNothingArmedOnlyStopsTheListener) {
  open_project();
  const auto k1 = add(keyboard(3, "Mock Keyboard One"));
  const auto k2 = add(keyboard(4, "Mock Keyboard Two"));
  const auto mse = add(mouse(5));
  auto h = start();
  state_->listener.set(h);
  ASSERT_TRUE(eventually([&] { return threads_started() == 3; }));
  bed_.send_all({k1, k2}, key_frame(KEY_F9, 1));

  ASSERT_TRUE(bed_.wait_closed({k1, k2, mse}).has_value());
  EXPECT_EQ(logs("trigger_cancel: entry").size(), 1u);
  EXPECT_TRUE(h->load());
  EXPECT_FALSE(state_->listener.get().has_value());
  EXPECT_TRUE(shell_.window_calls().empty());
  EXPECT_TRUE(notes().empty());
  auto runtime = state_->runtime.get();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_TRUE(runtime->is_abort_requested());
}

TEST_F(ListenerTest, F9StopsARunningScript) {
  open_project();
  const auto kbd = add(keyboard(3));
  auto runtime = state_->runtime.get();
  ASSERT_TRUE(runtime.has_value());
  // The script worker starts its own listener for the run and stops it at the end.
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    qv_app_lib::run_script_worker(state_, shell_, *runtime, "loop { }");
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return threads_started() == 1; }));
  bed_.send(kbd, key_frame(KEY_F9, 1));
  const bool stopped = eventually([&] { return finished.load(); });
  if (!stopped) runtime->request_abort();
  worker.join();
  ASSERT_TRUE(stopped);
  // The run's last notification goes out on a thread of its own.
  const std::string aborted = "Korvane — Skript abgebrochen | Das Skript wurde per F9 gestoppt.";
  EXPECT_TRUE(eventually([&] {
    const auto n = notes();
    return !n.empty() && n.back() == aborted;
  })) << "awaited the notification: "
      << aborted;
  EXPECT_TRUE(bed_.wait_closed({kbd}).has_value());
}

TEST_F(ListenerTest, EveryThreadClosesItsDeviceSoonAfterTheStopFlag) {
  const auto kbd = add(keyboard(3));
  const auto mse = add(mouse(5));
  const auto tab = add(tablet(7));
  auto h = start();
  ASSERT_TRUE(eventually([&] { return threads_started() == 3; }));
  // Idle reads first, so every thread waits in poll() when the flag comes.
  std::this_thread::sleep_for(60ms);
  h->store(true);
  auto took = bed_.wait_closed({kbd, mse, tab});
  ASSERT_TRUE(took.has_value()) << "a thread kept its device after the stop flag";
  RecordProperty("closed_after_ms", static_cast<int>(took->count()));
  std::printf("all three devices closed %lld ms after the stop flag (the eventfd wakes them at once)\n",
              static_cast<long long>(took->count()));
  std::set<std::string> ended;
  for (const auto& r : logs("hotkey-thread beendet")) ended.insert(*field_of(r, "device"));
  EXPECT_EQ(ended, (std::set<std::string>{kbd, mse, tab}));
}

TEST_F(ListenerTest, AnUnpluggedDeviceEndsOnlyItsOwnThread) {
  const auto kbd = add(keyboard(3));
  const auto mse = add(mouse(5));
  start();
  ASSERT_TRUE(eventually([&] { return threads_started() == 2; }));
  bed_.remove(mse, 5);
  ASSERT_TRUE(bed_.wait_closed({mse}).has_value());
  auto failed = logs("fetch_events fehlgeschlagen");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, qv_log::Level::Warn);
  EXPECT_EQ(field_of(failed[0], "device"), mse);
  EXPECT_EQ(field_of(failed[0], "error"), "end of file");
  auto ended = logs("hotkey-thread beendet");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(field_of(ended[0], "device"), mse);
  // The keyboard still reads.
  EXPECT_EQ(bed_.open_count(kbd), 1u);
  bed_.send(kbd, tap(KEY_B));
  EXPECT_TRUE(eventually([&] {
    auto keys = logs("KEY event received");
    return std::any_of(keys.begin(), keys.end(), [](const auto& r) { return field_of(r, "code") == "48"; });
  }));
}

// The uinput backend's own keyboard types what a script says: its F9 must
// not abort the run, so Korvane's virtual devices are never watched.
TEST_F(ListenerTest, KorvanesOwnVirtualDevicesAreNotWatched) {
  add(keyboard(3, "Korvane Virtual Keyboard"));
  add(mouse(4));  // "Mock USB Optical Mouse"
  auto virtual_mouse = mouse(6);
  virtual_mouse.name = "Korvane Virtual Mouse";
  add(virtual_mouse);
  auto started = start_listener();
  ASSERT_TRUE(eventually([&] { return threads_started() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(threads_started(), 1u);
  EXPECT_EQ(field_of(logs("listener-thread gestartet — device capabilities")[0], "device"), "/dev/input/event4");
  EXPECT_FALSE(started.f8);
  EXPECT_FALSE(started.f9);
  EXPECT_TRUE(started.pointer);
}

// A keyboard that goes away and comes back (KVM switch, Bluetooth) while a
// capture waits for F8: the new device is watched and its F8 takes the capture.
TEST_F(ListenerTest, AKeyboardThatReconnectsWhileArmedStillTakesTheCapture) {
  const auto root = open_project();
  const auto kbd = add(keyboard(3));
  auto app = hotkey_app();
  ASSERT_TRUE(qv_app_lib::start_capture_session(app, "btn", std::nullopt).has_value());
  handles_.push_back(*state_->listener.get());
  ASSERT_TRUE(eventually([&] { return threads_started() == 1; }));
  bed_.remove(kbd, 3);
  ASSERT_TRUE(bed_.wait_closed({kbd}).has_value());
  const auto again = add(keyboard(4, "Mock Keyboard Reconnected"));
  ASSERT_TRUE(eventually([&] { return threads_started() == 2; }));
  EXPECT_EQ(logs("evdev: neues Eingabegerät beobachtet").size(), 1u);
  bed_.send(again, key_frame(KEY_F8, 1));
  ASSERT_TRUE(eventually([&] { return !events("emit:capture-").empty(); }));
  EXPECT_TRUE(events("emit:capture-")[0].starts_with("emit:capture-taken:")) << events("emit:capture-")[0];
}

// The last F8 keyboard gone for good: the armed capture ends and the hidden
// window comes back with the reason, instead of waiting for a key that cannot come.
TEST_F(ListenerTest, AnArmedCaptureEndsWhenTheLastF8KeyboardIsGone) {
  open_project();
  const auto kbd = add(keyboard(3));
  const auto mse = add(mouse(5));
  auto app = hotkey_app();
  ASSERT_TRUE(qv_app_lib::start_capture_session(app, "btn", std::nullopt).has_value());
  handles_.push_back(*state_->listener.get());
  ASSERT_TRUE(eventually([&] { return threads_started() == 2; }));
  EXPECT_EQ(shell_.window_calls(), std::vector<std::string>{"hide"});
  bed_.remove(kbd, 3);
  ASSERT_TRUE(eventually([&] { return !events("emit:capture-").empty(); }));
  const auto shown = events("emit:capture-");
  ASSERT_EQ(shown.size(), 1u);
  const auto payload = nlohmann::json::parse(shown[0].substr(std::string("emit:capture-error:").size()));
  EXPECT_EQ(payload["error"], qv_app_lib::kF8GoneCapture);
  EXPECT_FALSE(state_->pending.get());
  const auto calls = shell_.window_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show"), calls.end());
  // The mouse's thread ends with the start.
  EXPECT_TRUE(bed_.wait_closed({mse}).has_value());
}

}  // namespace
}  // namespace qv_listener_test
