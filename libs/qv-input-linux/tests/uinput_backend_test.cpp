#include <fcntl.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "fake_uinput.hpp"
#include "qv_input_linux/uinput_backend.hpp"
#include "qv_log/log.hpp"

namespace {

using namespace std::chrono_literals;
using qv_input_linux::InputEvent;
using qv_input_linux::key_code_for;
using qv_input_linux::UinputBackend;
using qv_input_test::Clock;
using qv_input_test::Report;
using qv_input_test::ScopedFakeUinput;
using qv_runtime::Key;
using qv_runtime::Modifier;
using qv_runtime::MouseButton;
using qv_runtime::NamedKey;

constexpr const char* kMouse = "Korvane Virtual Mouse";
constexpr const char* kKeyboard = "Korvane Virtual Keyboard";

InputEvent key(std::uint16_t code, std::int32_t v) { return {EV_KEY, code, v}; }
std::vector<InputEvent> one(InputEvent e) { return {e}; }

std::vector<std::vector<InputEvent>> events_of(const std::vector<Report>& reports) {
  std::vector<std::vector<InputEvent>> out;
  for (const auto& r : reports) out.push_back(r.events);
  return out;
}

Clock::duration gap(const std::vector<Report>& r, std::size_t a, std::size_t b) { return r.at(b).at - r.at(a).at; }

class UinputBackendTest : public ::testing::Test {
 protected:
  std::unique_ptr<UinputBackend> make(std::uint32_t w = 1920, std::uint32_t h = 1080) {
    auto b = UinputBackend::create(w, h);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    fake->clear_writes();
    return b ? std::move(*b) : nullptr;
  }
  std::unique_ptr<UinputBackend> make_keyboard_only() {
    auto b = UinputBackend::keyboard_only();
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    fake->clear_writes();
    return b ? std::move(*b) : nullptr;
  }
  ScopedFakeUinput fake;
};

TEST_F(UinputBackendTest, CreatesMouseAndKeyboardWithTheirCapabilities) {
  struct Case {
    std::uint32_t w, h;
    int max_x, max_y;
  } cases[] = {{1920, 1080, 1919, 1079}, {0, 0, 0, 0}, {1, 2, 0, 1}};
  for (auto c : cases) {
    ScopedFakeUinput local;
    auto start = Clock::now();
    auto backend = UinputBackend::create(c.w, c.h);
    auto took = Clock::now() - start;
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    EXPECT_GE(took, 300ms);

    auto devices = local->devices();
    ASSERT_EQ(devices.size(), 2u);
    // The mouse's calls in order: name and identity, buttons, axes, wheel, create.
    std::vector<std::pair<unsigned long, std::uintptr_t>> mouse_calls;
    for (const auto& call : local->ioctls()) {
      if (call.fd != devices[0].fd) continue;
      bool by_value = call.request != UI_DEV_SETUP && call.request != UI_ABS_SETUP;
      mouse_calls.emplace_back(call.request, by_value ? call.value : 0);
    }
    EXPECT_EQ(mouse_calls, (std::vector<std::pair<unsigned long, std::uintptr_t>>{
                               {UI_DEV_SETUP, 0},
                               {UI_SET_EVBIT, EV_KEY},
                               {UI_SET_KEYBIT, 0x110},
                               {UI_SET_KEYBIT, 0x111},
                               {UI_SET_KEYBIT, 0x112},
                               {UI_SET_EVBIT, EV_ABS},
                               {UI_ABS_SETUP, 0},
                               {UI_ABS_SETUP, 0},
                               {UI_SET_EVBIT, EV_REL},
                               {UI_SET_RELBIT, REL_WHEEL},
                               {UI_DEV_CREATE, 0},
                           }));
    const auto& mouse = devices[0];
    EXPECT_EQ(mouse.name, kMouse);
    EXPECT_TRUE(mouse.created);
    EXPECT_EQ(mouse.open_flags & O_ACCMODE, O_WRONLY);
    EXPECT_TRUE(mouse.open_flags & O_CLOEXEC);
    EXPECT_EQ(mouse.id.bustype, 0x03);
    EXPECT_EQ(mouse.id.vendor, 0x1234);
    EXPECT_EQ(mouse.id.product, 0x5678);
    EXPECT_EQ(mouse.id.version, 0x0111);
    EXPECT_EQ(mouse.evbits, (std::vector<int>{EV_KEY, EV_ABS, EV_REL}));
    EXPECT_EQ(mouse.keybits, (std::vector<int>{0x110, 0x111, 0x112}));
    EXPECT_EQ(mouse.relbits, (std::vector<int>{REL_WHEEL}));
    ASSERT_EQ(mouse.abs_order, (std::vector<std::uint16_t>{ABS_X, ABS_Y}));
    for (auto [code, max] : {std::pair{ABS_X, c.max_x}, std::pair{ABS_Y, c.max_y}}) {
      const auto& a = mouse.abs.at(code);
      EXPECT_EQ(a.value, 0);
      EXPECT_EQ(a.minimum, 0);
      EXPECT_EQ(a.maximum, max) << c.w << "x" << c.h;
      EXPECT_EQ(a.fuzz, 0);
      EXPECT_EQ(a.flat, 0);
      EXPECT_EQ(a.resolution, 0);
    }

    const auto& kb = devices[1];
    EXPECT_EQ(kb.name, kKeyboard);
    EXPECT_TRUE(kb.created);
    EXPECT_EQ(kb.id.bustype, 0x03);
    EXPECT_EQ(kb.id.vendor, 0x1234);
    EXPECT_EQ(kb.id.product, 0x5678);
    EXPECT_EQ(kb.id.version, 0x0111);
    EXPECT_EQ(kb.evbits, (std::vector<int>{EV_KEY}));
    std::vector<int> all_keys;
    for (int k = 1; k <= 255; ++k) all_keys.push_back(k);
    EXPECT_EQ(kb.keybits, all_keys);
    EXPECT_TRUE(kb.relbits.empty());
    EXPECT_TRUE(kb.abs.empty());
    EXPECT_EQ((*backend)->calibration(), (std::pair<std::uint32_t, std::uint32_t>{c.w, c.h}));

    backend->reset();
    for (const auto& d : local->devices()) EXPECT_TRUE(d.closed) << d.name;
    for (const auto& d : local->devices()) EXPECT_TRUE(d.writes.empty()) << "no releases on teardown";
  }
}

TEST_F(UinputBackendTest, KeyboardOnlyHasNoMouse) {
  auto start = Clock::now();
  auto backend = make_keyboard_only();
  EXPECT_GE(Clock::now() - start, 300ms);
  ASSERT_TRUE(backend);
  ASSERT_EQ(fake->devices().size(), 1u);
  EXPECT_EQ(fake->devices()[0].name, kKeyboard);
  EXPECT_EQ(backend->calibration(), std::nullopt);

  const std::string expected = "input synthesis failed: kein Maus-Device (keyboard-only Backend)";
  std::vector<qv_runtime::VoidResult> results = {backend->move_to(1, 2), backend->click(MouseButton::Left),
                                                 backend->button_down(MouseButton::Left),
                                                 backend->button_up(MouseButton::Left), backend->scroll(0, 1)};
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), do_zave::CoreError::Kind::Input);
    EXPECT_EQ(r.error().message(), expected);
  }
  EXPECT_TRUE(backend->scroll(0, 0).has_value());
  EXPECT_TRUE(backend->scroll(3, 0).has_value());
  EXPECT_TRUE(fake->device(kKeyboard)->writes.empty());
}

TEST_F(UinputBackendTest, CreationFailuresCarryTheOsTextAndLeaveNothingBehind) {
  {
    ScopedFakeUinput local;
    local->fail_open(0, EACCES);
    auto r = UinputBackend::create(800, 600);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), do_zave::CoreError::Kind::Input);
    EXPECT_EQ(r.error().text(), "Permission denied (os error 13)");
    EXPECT_TRUE(local->devices().empty());
    EXPECT_EQ(local->open_count(), 1) << "the keyboard is not tried after the mouse failed";
  }
  {
    ScopedFakeUinput local;
    local->fail_create(kKeyboard, ENOMEM);
    auto r = UinputBackend::create(800, 600);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Cannot allocate memory (os error 12)");
    for (const auto& d : local->devices()) EXPECT_TRUE(d.closed) << d.name << " must be closed again";
  }
  {
    ScopedFakeUinput local;
    local->fail_create(kMouse, EINVAL);
    auto r = UinputBackend::create(800, 600);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Invalid argument (os error 22)");
    ASSERT_EQ(local->devices().size(), 1u);
    EXPECT_TRUE(local->devices()[0].closed);
  }
  {
    ScopedFakeUinput local;
    local->fail_open(0, ENOENT);
    auto r = UinputBackend::keyboard_only();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "input synthesis failed: No such file or directory (os error 2)");
  }
}

TEST_F(UinputBackendTest, PointerOperationsAreSingleReports) {
  auto b = make();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->move_to(5, 1000));
  ASSERT_TRUE(b->button_down(MouseButton::Left));
  ASSERT_TRUE(b->button_up(MouseButton::Left));
  ASSERT_TRUE(b->button_down(MouseButton::Right));
  ASSERT_TRUE(b->button_up(MouseButton::Middle));
  ASSERT_TRUE(b->scroll(0, -2));
  ASSERT_TRUE(b->scroll(0, 0));
  ASSERT_TRUE(b->scroll(7, 0));  // no horizontal wheel on this mouse
  ASSERT_TRUE(b->scroll(4, 3));
  auto reports = fake->reports(kMouse);
  EXPECT_EQ(events_of(reports), (std::vector<std::vector<InputEvent>>{
                                    {{EV_ABS, ABS_X, 5}, {EV_ABS, ABS_Y, 1000}},
                                    one(key(272, 1)),
                                    one(key(272, 0)),
                                    one(key(273, 1)),
                                    one(key(274, 0)),
                                    one({EV_REL, REL_WHEEL, -2}),
                                    one({EV_REL, REL_WHEEL, 3}),
                                }));
  EXPECT_TRUE(fake->well_formed(kMouse));
  EXPECT_TRUE(fake->device(kKeyboard)->writes.empty());
}

// The desktop spreads the absolute axes over its whole layout: a pixel of a
// screen captured at another size than the axes were made for (a monitor
// added, another arrangement) goes to the same fraction of the axes, and a
// position off the screen fails instead of being pushed to its edge (where
// the kernel would clamp it and the click would land elsewhere).
TEST_F(UinputBackendTest, PositionsFollowTheCapturedScreenAndOffTheScreenFail) {
  auto b = make(1920, 1080);
  ASSERT_TRUE(b);
  struct Case {
    std::uint32_t screen_w, screen_h;
    std::int32_t x, y;
    std::optional<std::pair<std::int32_t, std::int32_t>> sent;
  };
  const Case cases[] = {
      {0, 0, 1919, 1079, std::pair{1919, 1079}},  // no capture yet: the axes' own size
      {1920, 1080, 960, 540, std::pair{960, 540}},
      {3200, 1080, 3199, 1079, std::pair{1919, 1079}},  // a monitor more than at creation
      {3200, 1080, 1600, 0, std::pair{960, 0}},
      {960, 540, 480, 270, std::pair{960, 540}},
      {1920, 1080, -5, 5000, std::nullopt},
      {1920, 1080, 1920, 0, std::nullopt},
      {3200, 1080, 2500, 1080, std::nullopt},
  };
  for (const auto& c : cases) {
    b->screen_size(c.screen_w, c.screen_h);
    fake->clear_writes();
    auto r = b->move_to(c.x, c.y);
    ASSERT_EQ(r.has_value(), c.sent.has_value()) << c.x << "," << c.y;
    const auto reports = fake->reports(kMouse);
    if (!c.sent) {
      EXPECT_EQ(r.error().message(), fmt::format("input synthesis failed: move: Position ({}, {}) liegt außerhalb des "
                                                 "Bildschirms ({}×{})",
                                                 c.x, c.y, c.screen_w, c.screen_h));
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].events,
              (std::vector<InputEvent>{{EV_ABS, ABS_X, c.sent->first}, {EV_ABS, ABS_Y, c.sent->second}}))
        << c.x << "," << c.y;
  }
}

TEST_F(UinputBackendTest, ClickPausesThirtyMillisecondsBetweenPressAndRelease) {
  auto b = make();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->click(MouseButton::Right));
  auto reports = fake->reports(kMouse);
  ASSERT_EQ(events_of(reports), (std::vector<std::vector<InputEvent>>{one(key(273, 1)), one(key(273, 0))}));
  EXPECT_GE(gap(reports, 0, 1), 30ms);
  EXPECT_TRUE(fake->well_formed(kMouse));
}

TEST_F(UinputBackendTest, FailedEmissionsStopAtOnce) {
  auto b = make();
  ASSERT_TRUE(b);
  fake->fail_write(kMouse, 0, EIO);
  auto r = b->click(MouseButton::Left);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Input/output error (os error 5)");
  EXPECT_TRUE(fake->device(kMouse)->writes.empty()) << "no release after a failed press";

  // Fails after Shift went down: the rest of the text is not typed.
  fake->fail_write(kKeyboard, 2, ENOSPC);
  auto t = b->type_text("Ab");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "No space left on device (os error 28)");
  EXPECT_EQ(events_of(fake->reports(kKeyboard)), (std::vector<std::vector<InputEvent>>{one(key(42, 1))}));
}

TEST_F(UinputBackendTest, ShortWritesAreCompleted) {
  auto b = make();
  ASSERT_TRUE(b);
  fake->short_writes(true);
  ASSERT_TRUE(b->move_to(10, 20));
  EXPECT_EQ(events_of(fake->reports(kMouse)),
            (std::vector<std::vector<InputEvent>>{{{EV_ABS, ABS_X, 10}, {EV_ABS, ABS_Y, 20}}}));
}

TEST(KeyCodes, NamedFunctionAndCharacterKeys) {
  struct Case {
    Key key;
    int code;
  } cases[] = {
      {Key::of(NamedKey::Enter), 28},
      {Key::of(NamedKey::Escape), 1},
      {Key::of(NamedKey::Tab), 15},
      {Key::of(NamedKey::Backspace), 14},
      {Key::of(NamedKey::Space), 57},
      {Key::of(NamedKey::Up), 103},
      {Key::of(NamedKey::Down), 108},
      {Key::of(NamedKey::Left), 105},
      {Key::of(NamedKey::Right), 106},
      {Key::of(NamedKey::Home), 102},
      {Key::of(NamedKey::End), 107},
      {Key::of(NamedKey::PageUp), 104},
      {Key::of(NamedKey::PageDown), 109},
      {Key::of(NamedKey::Insert), 110},
      {Key::of(NamedKey::Delete), 111},
      {Key::f(1), 59},
      {Key::f(5), 63},
      {Key::f(10), 68},
      {Key::f(11), 87},
      {Key::f(12), 88},
      {Key::character(U'a'), 30},
      {Key::character(U'A'), 30},
      {Key::character(U'@'), 16},
      {Key::character(U'é'), 13},
      {Key::character(U'Z'), 21},
      {Key::character(U'€'), 18},
      {Key::character(U'\n'), 28},
  };
  for (const auto& c : cases) {
    auto code = key_code_for(c.key);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, c.code);
  }
  struct Bad {
    Key key;
    const char* text;
  } bad[] = {
      {Key::f(13), "F13 wird nicht unterstützt (gültig: F1..=F12)"},
      {Key::f(0), "F0 wird nicht unterstützt (gültig: F1..=F12)"},
      {Key::f(24), "F24 wird nicht unterstützt (gültig: F1..=F12)"},
      {Key::character(U'ë'), "Zeichen 'ë' (U+00EB) ist im DE-Layout nicht direkt tippbar"},
  };
  for (const auto& c : bad) {
    auto code = key_code_for(c.key);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().kind(), do_zave::CoreError::Kind::Input);
    EXPECT_EQ(code.error().text(), c.text);
  }
}

TEST_F(UinputBackendTest, KeyDownAndUpSendTheBareKey) {
  auto b = make_keyboard_only();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->key_down(Key::character(U'Z')));
  ASSERT_TRUE(b->key_up(Key::character(U'Z')));
  ASSERT_TRUE(b->key_down(Key::character(U'€')));
  ASSERT_TRUE(b->key_down(Key::of(NamedKey::Escape)));
  auto f13 = b->key_down(Key::f(13));
  ASSERT_FALSE(f13.has_value());
  EXPECT_EQ(f13.error().message(), "input synthesis failed: F13 wird nicht unterstützt (gültig: F1..=F12)");
  EXPECT_FALSE(b->key_up(Key::character(U'ë')).has_value());
  EXPECT_EQ(events_of(fake->reports(kKeyboard)),
            (std::vector<std::vector<InputEvent>>{one(key(21, 1)), one(key(21, 0)), one(key(18, 1)), one(key(1, 1))}));
  EXPECT_TRUE(fake->well_formed(kKeyboard));
}

TEST_F(UinputBackendTest, TypeTextFollowsTheStrokeRhythm) {
  auto b = make_keyboard_only();
  ASSERT_TRUE(b);
  auto start = Clock::now();
  ASSERT_TRUE(b->type_text("A@"));
  auto took = Clock::now() - start;
  auto r = fake->reports(kKeyboard);
  ASSERT_EQ(events_of(r), (std::vector<std::vector<InputEvent>>{one(key(42, 1)), one(key(30, 1)), one(key(30, 0)),
                                                                one(key(42, 0)), one(key(100, 1)), one(key(16, 1)),
                                                                one(key(16, 0)), one(key(100, 0))}));
  EXPECT_TRUE(fake->well_formed(kKeyboard));
  // Modifier, 3 ms, key down/up, 3 ms, modifier up, 8 ms, per stroke.
  EXPECT_GE(gap(r, 0, 1), 3ms);
  EXPECT_GE(gap(r, 2, 3), 3ms);
  EXPECT_GE(gap(r, 3, 4), 8ms);
  EXPECT_GE(gap(r, 4, 5), 3ms);
  EXPECT_GE(gap(r, 6, 7), 3ms);
  EXPECT_GE(took, 28ms) << "two strokes of at least 14 ms each, the last 8 ms included";
}

TEST_F(UinputBackendTest, TypeTextOfDeadKeysAndPlainStrokes) {
  auto b = make_keyboard_only();
  ASSERT_TRUE(b);
  auto start = Clock::now();
  ASSERT_TRUE(b->type_text("é"));
  EXPECT_GE(Clock::now() - start, 28ms);
  EXPECT_EQ(events_of(fake->reports(kKeyboard)),
            (std::vector<std::vector<InputEvent>>{one(key(13, 1)), one(key(13, 0)), one(key(18, 1)), one(key(18, 0))}));
  ASSERT_TRUE(b->type_text(""));
  // A circumflex alone is its dead key and a space; the degree sign is Shift + that key.
  fake->clear_writes();
  ASSERT_TRUE(b->type_text("^°"));
  EXPECT_EQ(events_of(fake->reports(kKeyboard)),
            (std::vector<std::vector<InputEvent>>{one(key(41, 1)), one(key(41, 0)), one(key(57, 1)), one(key(57, 0)),
                                                  one(key(42, 1)), one(key(41, 1)), one(key(41, 0)), one(key(42, 0))}));
}

TEST_F(UinputBackendTest, UntypeableTextTypesNothing) {
  auto b = make_keyboard_only();
  ASSERT_TRUE(b);
  auto r = b->type_text("abc Zoë");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "input synthesis failed: Zeichen 'ë' (U+00EB) ist im DE-Layout nicht direkt tippbar");
  EXPECT_TRUE(fake->device(kKeyboard)->writes.empty());
}

TEST_F(UinputBackendTest, PressComboReleasesInReverse) {
  auto b = make_keyboard_only();
  ASSERT_TRUE(b);
  const Modifier mods[] = {Modifier::Ctrl, Modifier::Shift};
  ASSERT_TRUE(b->press_combo(mods, Key::character(U't')));
  auto r = fake->reports(kKeyboard);
  ASSERT_EQ(events_of(r), (std::vector<std::vector<InputEvent>>{one(key(29, 1)), one(key(42, 1)), one(key(20, 1)),
                                                                one(key(20, 0)), one(key(42, 0)), one(key(29, 0))}));
  EXPECT_GE(gap(r, 1, 2), 3ms);
  EXPECT_GE(gap(r, 3, 4), 3ms);
  EXPECT_TRUE(fake->well_formed(kKeyboard));
}

TEST_F(UinputBackendTest, PressComboEdgeCases) {
  auto b = make_keyboard_only();
  ASSERT_TRUE(b);
  auto start = Clock::now();
  ASSERT_TRUE(b->press_combo({}, Key::of(NamedKey::Enter)));
  EXPECT_GE(Clock::now() - start, 6ms);
  EXPECT_EQ(events_of(fake->reports(kKeyboard)),
            (std::vector<std::vector<InputEvent>>{one(key(28, 1)), one(key(28, 0))}));
  fake->clear_writes();

  // Every modifier by its table code; a duplicate is pressed and released twice.
  const Modifier all[] = {Modifier::Shift, Modifier::Ctrl, Modifier::Alt,
                          Modifier::AltGr, Modifier::Meta, Modifier::Ctrl};
  ASSERT_TRUE(b->press_combo(all, Key::f(4)));
  std::vector<std::vector<InputEvent>> expected;
  for (int code : {42, 29, 56, 100, 125, 29}) expected.push_back(one(key(code, 1)));
  expected.push_back(one(key(62, 1)));
  expected.push_back(one(key(62, 0)));
  for (int code : {29, 125, 100, 56, 29, 42}) expected.push_back(one(key(code, 0)));
  EXPECT_EQ(events_of(fake->reports(kKeyboard)), expected);
  fake->clear_writes();

  const Modifier ctrl[] = {Modifier::Ctrl};
  auto bad = b->press_combo(ctrl, Key::f(13));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "F13 wird nicht unterstützt (gültig: F1..=F12)");
  EXPECT_TRUE(fake->device(kKeyboard)->writes.empty());
}

TEST_F(UinputBackendTest, CreationIsLoggedAtDebug) {
  qv_log::ScopedCapture capture;
  auto b = make(640, 480);
  ASSERT_TRUE(b);
  auto start = capture.sink().find("creating uinput devices (mouse + keyboard)", "qv_input_linux");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].level, qv_log::Level::Debug);
  ASSERT_EQ(start[0].fields.size(), 2u);
  EXPECT_EQ(start[0].fields[0].name, "screen_width");
  EXPECT_EQ(start[0].fields[0].value, "640");
  EXPECT_EQ(start[0].fields[1].name, "screen_height");
  EXPECT_EQ(start[0].fields[1].value, "480");
  EXPECT_EQ(capture.sink().find("uinput devices ready", "qv_input_linux").size(), 1u);
}

}  // namespace
