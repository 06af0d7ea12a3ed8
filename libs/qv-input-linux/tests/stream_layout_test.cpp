// Positions of the captured screen on the session's monitor streams, for the
// layouts users set up: side by side both ways, sizes that differ, monitors
// left out of the share, integer and fractional scales of the logical layout.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv_input_linux/stream_layout.hpp"

namespace {

using qv_input_linux::portal::StreamArea;
using qv_input_linux::portal::StreamLayout;

StreamLayout layout_of(std::vector<StreamArea> streams, std::uint32_t w, std::uint32_t h) {
  StreamLayout l(std::move(streams));
  l.set_screen(w, h);
  return l;
}

// "node x y" for an absolute motion, "+ dx dy" for a relative one after it.
std::string motion_text(const StreamLayout& l, std::int32_t x, std::int32_t y) {
  auto m = l.motion(x, y);
  if (!m) return "refused";
  std::string out = m->absolute ? fmt::format("{} {:.2f} {:.2f}", m->node_id, m->x, m->y) : "rel";
  if (m->dx != 0 || m->dy != 0) out += fmt::format(" + {:.2f} {:.2f}", m->dx, m->dy);
  return out;
}

TEST(StreamLayout, EveryMonitorsCornersAndCentreLandInTheirStream) {
  struct Case {
    const char* name;
    std::vector<StreamArea> streams;
    std::uint32_t w, h;
    std::vector<std::tuple<std::int32_t, std::int32_t, std::string>> points;
  };
  const Case cases[] = {
      {"second right",
       {{1, 0, 0, 1920, 1080}, {2, 1920, 0, 1280, 1024}},
       3200,
       1080,
       {{0, 0, "1 0.00 0.00"},
        {1919, 1079, "1 1919.00 1079.00"},
        {1920, 0, "2 0.00 0.00"},
        {3199, 1023, "2 1279.00 1023.00"},
        {2560, 512, "2 640.00 512.00"},
        {3199, 1024, "refused"},
        {3200, 0, "refused"}}},
      {"second left",
       {{1, 1280, 0, 1920, 1080}, {2, 0, 0, 1280, 1024}},
       3200,
       1080,
       {{1280, 0, "1 0.00 0.00"},
        {3199, 1079, "1 1919.00 1079.00"},
        {0, 0, "2 0.00 0.00"},
        {1279, 1023, "2 1279.00 1023.00"},
        {-1, 0, "refused"}}},
      {"scale 2, logical layout",
       {{1, 0, 0, 960, 540}},
       1920,
       1080,
       {{0, 0, "1 0.00 0.00"},
        {959, 539, "1 959.00 539.00"},
        {960, 540, "1 959.00 539.00 + 0.50 0.50"},
        {1919, 1079, "1 959.00 539.00 + 480.00 270.00"},
        {1919, 0, "1 959.00 0.00 + 480.00 0.00"}}},
      {"scale 1.5, two monitors",
       {{1, 0, 0, 1280, 720}, {2, 1280, 0, 1280, 720}},
       3840,
       1080,
       {{1919, 1079, "1 1279.00 719.00 + 426.67 240.00"},
        {1920, 0, "2 0.00 0.00"},
        {3839, 1079, "2 1279.00 719.00 + 426.67 240.00"}}},
  };
  for (const auto& c : cases) {
    const auto l = layout_of(c.streams, c.w, c.h);
    for (const auto& [x, y, want] : c.points) EXPECT_EQ(motion_text(l, x, y), want) << c.name << " " << x << "," << y;
  }
}

// The layout position a motion reaches is where the pixel asked for lies.
TEST(StreamLayout, MotionsEndOnThePixelAskedFor) {
  const std::tuple<double, std::int32_t, std::int32_t> screens[] = {
      {1.25, 1280, 720}, {1.5, 1920, 1080}, {2.0, 1920, 1080}};
  for (const auto& [scale, sw, sh] : screens) {
    const auto w = static_cast<std::int32_t>(sw / scale);
    const auto h = static_cast<std::int32_t>(sh / scale);
    const auto l = layout_of({{1, 0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}},
                             static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh));
    ASSERT_DOUBLE_EQ(l.scale(), scale);
    for (std::int32_t x : {0, 1, w - 1, w, 1000, sw - 1}) {
      for (std::int32_t y : {0, 1, h - 1, h, 700, sh - 1}) {
        auto m = l.motion(x, y);
        ASSERT_TRUE(m) << m.error();
        EXPECT_NEAR((m->x / scale + m->dx) * scale, x, 1e-6) << scale << " " << x << "," << y;
        EXPECT_NEAR((m->y / scale + m->dy) * scale, y, 1e-6) << scale << " " << x << "," << y;
        EXPECT_LT(m->x, w);
        EXPECT_LT(m->y, h);
      }
    }
  }
}

TEST(StreamLayout, ScaleOnlyWhereTheScreenIsTheStreamsTimesOneFactor) {
  struct Case {
    std::vector<StreamArea> streams;
    std::uint32_t w, h;
    double scale;
  };
  const Case cases[] = {
      {{{1, 0, 0, 1280, 720}}, 1920, 1080, 1.5},
      {{{1, 0, 0, 1024, 576}}, 1280, 720, 1.25},
      {{{1, 0, 0, 1920, 1080}}, 1920, 1080, 1.0},
      {{{1, 0, 0, 1920, 1080}}, 3200, 1080, 1.0},  // one monitor of two shared
      {{}, 1920, 1080, 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(layout_of(c.streams, c.w, c.h).scale(), c.scale) << c.w;
}

TEST(StreamLayout, UnreachableBandsNameTheMonitorsAndTheFix) {
  const std::string fix =
      " — im Freigabe-Dialog der Fernsteuerung alle Monitore wählen (nach einem Neustart von Korvane fragt er erneut)";
  // Monitors of different heights leave a corner of no monitor: nothing to mend.
  EXPECT_EQ(layout_of({{1, 0, 0, 1920, 1080}, {2, 1920, 0, 1280, 1024}}, 3200, 1080).unreachable(), "");
  EXPECT_EQ(layout_of({{1, 0, 0, 1920, 1080}}, 3200, 1080).unreachable(),
            "x 1920–3199 liegt auf keinem freigegebenen Monitor (Bildschirm 3200×1080; Monitor 1: 1920×1080 bei (0, "
            "0))" +
                fix);
  EXPECT_EQ(layout_of({{2, 1280, 0, 1920, 1080}}, 3200, 1080).unreachable(),
            "x 0–1279 liegt auf keinem freigegebenen Monitor (Bildschirm 3200×1080; Monitor 1: 1920×1080 bei (1280, "
            "0))" +
                fix);
  EXPECT_EQ(layout_of({{1, 0, 0, 1280, 720}, {2, 0, 1800, 1280, 720}}, 1280, 2520).unreachable(),
            "y 720–1799 liegt auf keinem freigegebenen Monitor (Bildschirm 1280×2520; Monitor 1: 1280×720 bei (0, 0); "
            "Monitor 2: 1280×720 bei (0, 1800))" +
                fix);
  EXPECT_EQ(StreamLayout({{1, 0, 0, 1920, 1080}}).unreachable(), "") << "no screen captured yet";
}

}  // namespace

// Where a stream's cursor puts the pointer on the captured screen: its
// frames may be the monitor's pixels while the stream's size is in layout
// units (a fractional scale of the logical layout), and a second monitor's
// cursor is relative to its own stream.
TEST(StreamLayout, APointerTheStreamsShowIsPlacedOnTheScreen) {
  using qv_input_linux::portal::PointerSample;
  using Point = std::optional<std::pair<double, double>>;
  struct Case {
    const char* name;
    StreamLayout layout;
    PointerSample sample;
    Point expected;
  };
  const Case cases[] = {
      {"scale 1.5, frames in pixels",
       layout_of({{1, 0, 0, 1280, 720}}, 1920, 1080),
       {0, 959, 539, 1920, 1080, {}},
       std::pair{959.0, 539.0}},
      {"scale 2, frames in pixels",
       layout_of({{1, 0, 0, 960, 540}}, 1920, 1080),
       {0, 1915, 4, 1920, 1080, {}},
       std::pair{1915.0, 4.0}},
      {"second monitor, its own stream",
       layout_of({{1, 0, 0, 1920, 1080}, {2, 1920, 0, 1280, 1024}}, 3200, 1080),
       {1, 4, 1019, 1280, 1024, {}},
       std::pair{1924.0, 1019.0}},
      {"frame size not known yet",
       layout_of({{1, 1280, 0, 800, 600}}, 2080, 720),
       {0, 10, 20, 0, 0, {}},
       std::pair{1290.0, 20.0}},
      {"a stream the layout lacks", layout_of({{1, 0, 0, 800, 600}}, 800, 600), {3, 10, 20, 0, 0, {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = c.layout.on_screen(c.sample);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    EXPECT_NEAR(got->first, c.expected->first, 1e-9) << c.name;
    EXPECT_NEAR(got->second, c.expected->second, 1e-9) << c.name;
  }
  EXPECT_EQ(layout_of({{1, 0, 0, 1920, 1080}}, 1920, 1080).tolerance(), 2.0);
  EXPECT_EQ(layout_of({{1, 0, 0, 1280, 720}}, 1920, 1080).tolerance(), 2.5);
}
