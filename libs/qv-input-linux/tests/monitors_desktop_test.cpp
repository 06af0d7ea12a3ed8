// The portal backend on the real headless GNOME desktop set up as users set
// up their screens (tests/desktop/with-gnome-desktop with several virtual
// monitors or mutter's fractional scaling, the layout applied through
// mutter's DisplayConfig by tests/desktop/monitors.py): a window on each
// monitor logs every press, and a click at each monitor's corners and centre,
// given in pixels of the captured screen, must land on that pixel.
//
// KORVANE_TEST_MONITORS: the layout for monitors.py ("X,Y,SCALE[,primary] …").
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "probe_window.hpp"
#include "qv_input_linux/portal.hpp"
#include "remote_desktop_dialog.hpp"

namespace {

using namespace std::chrono_literals;
using qv_input_test::PointerProbe;

struct Monitor {
  int index = 0;
  double x = 0, y = 0, w = 0, h = 0;  // layout units
};

std::vector<Monitor> monitors_of(PointerProbe& probe) {
  std::vector<Monitor> out;
  for (const auto& line : probe.lines()) {
    std::istringstream in(line);
    std::string word;
    Monitor m;
    int scale = 0;
    if (in >> word && word == "monitor" && in >> m.index >> m.x >> m.y >> m.w >> m.h >> scale) out.push_back(m);
  }
  return out;
}

// The press the probe logged after line `from`, as "N X Y".
std::optional<std::tuple<int, double, double>> press_after(PointerProbe& probe, std::size_t from,
                                                           std::chrono::milliseconds limit) {
  for (korvane_test::Deadline end(limit); !end.passed(); std::this_thread::sleep_for(20ms)) {
    const auto lines = probe.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      std::string word;
      int n = 0;
      double x = 0, y = 0;
      if (in >> word && word == "press" && in >> n >> x >> y) return std::tuple{n, x, y};
    }
  }
  return std::nullopt;
}

TEST(GnomeMonitors, EveryMonitorsCornersAndCentreLandOnTheirPixel) {
  if (!std::getenv("KORVANE_GNOME_DESKTOP"))
    GTEST_SKIP() << "no GNOME test desktop (run in tests/desktop/with-gnome-desktop)";
  // The dialog grows with the primary monitor's scale; the pointer rests at
  // its left edge, which mutter's absolute range reaches at any scale.
  korvane_desktop::DialogLook look;
  if (const char* s = std::getenv("KORVANE_TEST_DIALOG_SCALE")) look = {std::atof(s), cv::Point(10, 700)};
  if (const char* layout = std::getenv("KORVANE_TEST_MONITORS")) {
    const std::string cmd = fmt::format("/usr/bin/python3 {}/../../../tests/desktop/monitors.py apply '{}'",
                                        KORVANE_INPUT_TESTS_DIR, layout);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  korvane_desktop::MutterPointer pointer;
  ASSERT_TRUE(pointer.ok()) << pointer.error();

  auto done = std::make_shared<std::promise<do_zave::CoreResult<std::unique_ptr<qv_input_linux::PortalBackend>>>>();
  auto started = done->get_future();
  std::thread([done] { done->set_value(qv_input_linux::PortalBackend::start(std::nullopt, {})); }).detach();
  ASSERT_TRUE(korvane_desktop::grant_remote_interaction(pointer, korvane_test::hang_limit(), look))
      << "RemoteDesktop dialog not answered";
  ASSERT_EQ(started.wait_for(korvane_test::hang_limit()), std::future_status::ready);
  auto backend = started.get();
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  auto& b = **backend;

  const cv::Mat screen = korvane_desktop::screenshot();
  ASSERT_FALSE(screen.empty());
  b.screen_size(static_cast<std::uint32_t>(screen.cols), static_cast<std::uint32_t>(screen.rows));
  std::printf("captured %dx%d; %s\n", screen.cols, screen.rows, b.geometry().text.c_str());

  PointerProbe probe("monitor_probe.py", "300");
  auto monitors = [&] { return monitors_of(probe); };
  ASSERT_TRUE(korvane_test::eventually([&] { return !monitors().empty(); }));
  for (const auto& m : monitors()) {
    ASSERT_TRUE(probe.wait_for(fmt::format("mapped {}", m.index), korvane_test::hang_limit()));
  }
  double extent = 0;
  for (const auto& m : monitors()) extent = std::max(extent, m.x + m.w);
  const double scale = screen.cols / extent;  // pixels of the captured screen per layout unit

  int landed = 0, missed = 0;
  for (const auto& m : monitors()) {
    // Corners one pixel in (a window's very edge may belong to the shell), and the centre.
    const int x0 = static_cast<int>(std::lround(m.x * scale)) + 1;
    const int y0 = static_cast<int>(std::lround(m.y * scale)) + 1;
    const int x1 = static_cast<int>(std::lround((m.x + m.w) * scale)) - 2;
    const int y1 = static_cast<int>(std::lround((m.y + m.h) * scale)) - 2;
    const std::pair<int, int> points[] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}, {(x0 + x1) / 2, (y0 + y1) / 2}};
    for (const auto& [px, py] : points) {
      // A window just shown may miss its first press: asked again until one arrives.
      std::optional<std::tuple<int, double, double>> press;
      for (int attempt = 0; attempt < 3 && !press; ++attempt) {
        const std::size_t mark = probe.lines().size();
        auto moved = b.move_to(px, py);
        ASSERT_TRUE(moved) << px << "," << py << ": " << moved.error().text();
        ASSERT_TRUE(b.click(qv_runtime::MouseButton::Left));
        press = press_after(probe, mark, korvane_test::hang_limit(5s));
      }
      ASSERT_TRUE(press) << "no press for " << px << "," << py << "; the probe saw: " << probe.last_lines();
      const auto [n, lx, ly] = *press;
      const double want_x = px / scale - m.x;
      const double want_y = py / scale - m.y;
      const bool on_pixel = n == m.index && std::abs(lx - want_x) <= 1.0 && std::abs(ly - want_y) <= 1.0;
      std::printf("pixel (%d, %d) -> monitor %d at (%.1f, %.1f), wanted monitor %d at (%.1f, %.1f): %s\n", px, py,
                  n, lx, ly, m.index, want_x, want_y, on_pixel ? "landed" : "ELSEWHERE");
      EXPECT_TRUE(on_pixel) << px << "," << py;
      (on_pixel ? landed : missed) += 1;
    }
  }
  std::printf("%d landed, %d elsewhere\n", landed, missed);
  // A position on no monitor fails with the reason, and nothing is pressed.
  auto outside = b.move_to(screen.cols, 0);
  ASSERT_FALSE(outside.has_value());
  std::printf("outside: %s\n", outside.error().text().c_str());
}

}  // namespace
