#include <gtest/gtest.h>

#include <chrono>

#include "fake_uinput.hpp"
#include "qv_input_linux/tablet.hpp"
#include "qv_log/log.hpp"

namespace {

using namespace std::chrono_literals;
using qv_input_linux::InputEvent;
using qv_input_linux::TabletBackend;
using qv_input_test::Clock;
using qv_input_test::ScopedFakeUinput;
using qv_runtime::Key;
using qv_runtime::MouseButton;

constexpr const char* kTablet = "Korvane Virtual Tablet";
constexpr const char* kScroll = "Korvane Virtual Scroll";
constexpr const char* kKeyboard = "Korvane Virtual Keyboard";

using Reports = std::vector<std::vector<InputEvent>>;

Reports events_of(const std::vector<qv_input_test::Report>& reports) {
  Reports out;
  for (const auto& r : reports) out.push_back(r.events);
  return out;
}

const InputEvent kPen{EV_KEY, BTN_TOOL_PEN, 1};

class TabletTest : public ::testing::Test {
 protected:
  std::unique_ptr<TabletBackend> make(std::uint32_t w = 2560, std::uint32_t h = 1440) {
    auto b = TabletBackend::create(w, h);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    fake->clear_writes();
    return b ? std::move(*b) : nullptr;
  }
  ScopedFakeUinput fake;
};

TEST_F(TabletTest, CreatesTabletWheelAndKeyboard) {
  qv_log::ScopedCapture capture;
  auto start = Clock::now();
  auto b = make();
  EXPECT_GE(Clock::now() - start, 600ms);
  ASSERT_TRUE(b);
  auto devices = fake->devices();
  ASSERT_EQ(devices.size(), 3u);
  const auto& tablet = devices[0];
  EXPECT_EQ(tablet.name, kTablet);
  EXPECT_EQ(tablet.evbits, (std::vector<int>{EV_KEY, EV_ABS}));
  EXPECT_EQ(tablet.keybits, (std::vector<int>{320, 330, 331, 332}));
  ASSERT_EQ(tablet.abs_order, (std::vector<std::uint16_t>{ABS_X, ABS_Y}));
  EXPECT_EQ(tablet.abs.at(ABS_X).maximum, 2559);
  EXPECT_EQ(tablet.abs.at(ABS_Y).maximum, 1439);
  for (auto code : {ABS_X, ABS_Y}) {
    EXPECT_EQ(tablet.abs.at(code).minimum, 0);
    EXPECT_EQ(tablet.abs.at(code).resolution, 10);
    EXPECT_EQ(tablet.abs.at(code).fuzz, 0);
    EXPECT_EQ(tablet.abs.at(code).flat, 0);
  }
  const auto& wheel = devices[1];
  EXPECT_EQ(wheel.name, kScroll);
  EXPECT_EQ(wheel.evbits, (std::vector<int>{EV_REL}));
  EXPECT_EQ(wheel.relbits, (std::vector<int>{REL_HWHEEL, REL_WHEEL}));
  EXPECT_TRUE(wheel.keybits.empty());
  EXPECT_EQ(devices[2].name, kKeyboard);
  for (const auto& d : devices) {
    EXPECT_EQ(d.id.bustype, 0x03);
    EXPECT_EQ(d.id.vendor, 0x1234);
    EXPECT_EQ(d.id.product, 0x5678);
    EXPECT_EQ(d.id.version, 0x0111);
  }
  EXPECT_EQ(b->calibration(), (std::pair<std::uint32_t, std::uint32_t>{2560, 1440}));
  auto active = capture.sink().find("Tablett-Eingabe aktiv (absolute Maus ohne Portal)", "qv_input_linux::tablet");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].level, qv_log::Level::Info);

  b.reset();
  for (const auto& d : fake->devices()) EXPECT_TRUE(d.closed) << d.name;
}

TEST_F(TabletTest, CreationFailuresCloseWhatWasCreated) {
  struct Case {
    std::string failing;
    std::string text;
  } cases[] = {
      {kTablet, "tablet emit: Permission denied (os error 13)"},
      {kScroll, "tablet emit: Permission denied (os error 13)"},
      {kKeyboard, "Permission denied (os error 13)"},  // the keyboard's own error
  };
  for (const auto& c : cases) {
    ScopedFakeUinput local;
    local->fail_create(c.failing, EACCES);
    auto r = TabletBackend::create(100, 100);
    ASSERT_FALSE(r.has_value()) << c.failing;
    EXPECT_EQ(r.error().kind(), do_zave::CoreError::Kind::Input);
    EXPECT_EQ(r.error().text(), c.text);
    for (const auto& d : local->devices()) EXPECT_TRUE(d.closed) << d.name << " after " << c.failing;
  }
}

TEST_F(TabletTest, MoveThenClickPutsThePenAtThePosition) {
  auto b = make();
  ASSERT_TRUE(b);
  qv_log::ScopedCapture capture;
  ASSERT_TRUE(b->move_to(100, 200));
  ASSERT_TRUE(b->click(MouseButton::Left));
  auto r = fake->reports(kTablet);
  const InputEvent at[] = {{EV_ABS, ABS_X, 100}, {EV_ABS, ABS_Y, 200}};
  ASSERT_EQ(
      events_of(r),
      (Reports{{kPen}, {at[0], at[1]}, {kPen}, {at[0], at[1]}, {{EV_KEY, BTN_TOUCH, 1}}, {{EV_KEY, BTN_TOUCH, 0}}}));
  EXPECT_GE(r[5].at - r[4].at, 20ms);
  EXPECT_TRUE(fake->well_formed(kTablet));
  auto sent = capture.sink().find("tablet: abs-position gesendet", "qv_input_linux::tablet");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : sent[0].fields) fields.emplace_back(f.name, f.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"x", "100"}, {"y", "200"}, {"range_w", "2560"}, {"range_h", "1440"}}));
}

TEST_F(TabletTest, ButtonsWithoutMoveGoToOriginAndReleaseAlone) {
  auto b = make();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->button_down(MouseButton::Right));
  ASSERT_TRUE(b->button_up(MouseButton::Right));
  ASSERT_TRUE(b->button_up(MouseButton::Middle));
  ASSERT_TRUE(b->move_to(3, 900));
  // Off the screen it fails, and the pen stays where it was.
  EXPECT_FALSE(b->move_to(-3, 9000));
  ASSERT_TRUE(b->button_down(MouseButton::Middle));
  const InputEvent origin[] = {{EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, 0}};
  const InputEvent moved[] = {{EV_ABS, ABS_X, 3}, {EV_ABS, ABS_Y, 900}};
  EXPECT_EQ(events_of(fake->reports(kTablet)), (Reports{{kPen},
                                                        {origin[0], origin[1]},
                                                        {{EV_KEY, BTN_STYLUS, 1}},
                                                        {{EV_KEY, BTN_STYLUS, 0}},
                                                        {{EV_KEY, BTN_STYLUS2, 0}},
                                                        {kPen},
                                                        {moved[0], moved[1]},
                                                        {kPen},
                                                        {moved[0], moved[1]},
                                                        {{EV_KEY, BTN_STYLUS2, 1}}}));
}

TEST_F(TabletTest, ScrollIsOneReportOnTheWheelDevice) {
  auto b = make();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->scroll(2, 0));
  ASSERT_TRUE(b->scroll(0, 0));
  ASSERT_TRUE(b->scroll(-1, 3));
  EXPECT_EQ(events_of(fake->reports(kScroll)),
            (Reports{{{EV_REL, REL_HWHEEL, 2}}, {{EV_REL, REL_WHEEL, 3}, {EV_REL, REL_HWHEEL, -1}}}));
  EXPECT_TRUE(fake->well_formed(kScroll));
  EXPECT_TRUE(fake->reports(kTablet).empty());
}

TEST_F(TabletTest, EmissionFailuresAndKeysThroughTheKeyboard) {
  auto b = make();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->type_text("a"));
  EXPECT_EQ(events_of(fake->reports(kKeyboard)), (Reports{{{EV_KEY, 30, 1}}, {{EV_KEY, 30, 0}}}));
  auto f13 = b->key_down(Key::f(13));
  ASSERT_FALSE(f13.has_value());
  EXPECT_EQ(f13.error().text(), "F13 wird nicht unterstützt (gültig: F1..=F12)");

  fake->fail_write(kTablet, 0, EIO);
  auto click = b->click(MouseButton::Left);
  ASSERT_FALSE(click.has_value());
  EXPECT_EQ(click.error().text(), "tablet emit: Input/output error (os error 5)");
  EXPECT_TRUE(fake->reports(kTablet).empty());
  fake->fail_write(kScroll, 0, EIO);
  EXPECT_EQ(b->scroll(0, 1).error().text(), "tablet emit: Input/output error (os error 5)");
}

}  // namespace
