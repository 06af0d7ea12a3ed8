// The portal backend on the real headless GNOME desktop set up as users set
// up their screens (tests/desktop/with-gnome-desktop with several virtual
// monitors or mutter's fractional scaling, the layout applied through
// mutter's DisplayConfig by tests/desktop/monitors.py): a window on each
// monitor logs every press, and a click at each monitor's corners and centre,
// given in pixels of the captured screen, must land on that pixel.
//
// KORVANE_TEST_MONITORS: the layout for monitors.py ("X,Y,SCALE[,primary] …").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <tuple>
#include <sstream>

#include <fmt/format.h>

#include "probe_window.hpp"
#include "qv_app_lib/pointer_watch.hpp"
#include "qv_input_linux/portal.hpp"
#include "remote_desktop_dialog.hpp"

namespace {

using namespace std::chrono_literals;
using qv_input_test::PointerProbe;

constexpr int kInset = 4;

struct Monitor {
  int index = 0;
  double x = 0, y = 0, w = 0, h = 0;  // as the window sees them
};

// mutter's layout as monitors.py prints it: the layout mode (1 logical, 2
// physical) and each logical monitor's position and scale.
struct MutterLayout {
  int mode = 0;
  std::vector<std::tuple<double, double, double>> logical;  // x, y, scale
};

MutterLayout mutter_layout() {
  MutterLayout out;
  const std::string cmd = fmt::format("/usr/bin/python3 {}/../../../tests/desktop/monitors.py show",
                                      KORVANE_INPUT_TESTS_DIR);
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) {
    std::istringstream in(buf);
    std::string word;
    in >> word;
    if (word == "layout-mode") in >> out.mode;
    double x = 0, y = 0, scale = 0;
    if (word == "logical" && in >> x >> y >> scale) out.logical.emplace_back(x, y, scale);
  }
  pclose(f);
  return out;
}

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

using Press = std::tuple<int, double, double>;

// The first press the probe logged after line `from` (as "N X Y") that is
// `wanted`, or when none comes within the limit the last press it logged
// then. A late press of an earlier click (one asked again on a busy machine)
// may come after the mark and must not stand for this click.
std::optional<Press> press_after(PointerProbe& probe, std::size_t from, std::chrono::milliseconds limit,
                                 const std::function<bool(const Press&)>& wanted) {
  std::optional<Press> last;
  for (korvane_test::Deadline end(limit); !end.passed(); std::this_thread::sleep_for(20ms)) {
    const auto lines = probe.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      std::string word;
      int n = 0;
      double x = 0, y = 0;
      if (in >> word && word == "press" && in >> n >> x >> y) {
        last = Press{n, x, y};
        if (wanted(*last)) return last;
      }
    }
  }
  return last;
}

TEST(GnomeMonitors, EveryMonitorsCornersAndCentreLandOnTheirPixel) {
  if (!std::getenv("KORVANE_GNOME_DESKTOP"))
    GTEST_SKIP() << "no GNOME test desktop (run in tests/desktop/with-gnome-desktop)";
  // The dialog grows with the primary monitor's scale; the pointer rests at
  // its left edge, which mutter's absolute range reaches at any scale.
  korvane_desktop::DialogLook look;
  if (const char* s = std::getenv("KORVANE_TEST_DIALOG_SCALE")) {
    look.scale = std::atof(s);
    look.away = cv::Point(10, 700);
  }
  // KORVANE_TEST_DIALOG_AREA="X,Y,W,H": the primary monitor, where the dialog
  // shows; every further monitor is ticked in it.
  if (const char* a = std::getenv("KORVANE_TEST_DIALOG_AREA")) {
    cv::Rect r;
    ASSERT_EQ(std::sscanf(a, "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height), 4) << a;
    look.area = r;
  }
  if (const char* n = std::getenv("KORVANE_TEST_MORE_MONITORS")) look.more_monitors = std::atoi(n);
  if (const char* layout = std::getenv("KORVANE_TEST_MONITORS")) {
    const std::string cmd = fmt::format("/usr/bin/python3 {}/../../../tests/desktop/monitors.py apply '{}'",
                                        KORVANE_INPUT_TESTS_DIR, layout);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  korvane_desktop::MutterPointer pointer;
  ASSERT_TRUE(pointer.ok()) << pointer.error();

  auto done = std::make_shared<std::promise<do_zave::CoreResult<std::unique_ptr<qv_input_linux::PortalBackend>>>>();
  auto started = done->get_future();
  // Every motion is checked against the pointer the session's streams show,
  // as the program checks it (KORVANE_TEST_POINTER_CHECK=0: unchecked, to
  // compare what the check costs).
  const char* check = std::getenv("KORVANE_TEST_POINTER_CHECK");
  const bool checked = !check || std::string_view(check) != "0";
  std::thread([done, checked] {
    done->set_value(qv_input_linux::PortalBackend::start(std::nullopt, {}, {},
                                                         checked ? qv_app_lib::stream_pointer_watch()
                                                                 : qv_input_linux::portal::PointerWatchFactory{}));
  }).detach();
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
  // Each monitor's rectangle in pixels of the captured screen and how many
  // pixels one unit of its window is. In mutter's physical layout the
  // toolkit gives monitors in pixels and each has its own scale; in the
  // logical layout it gives layout units, and a unit is the captured
  // screen's pixels per layout unit.
  const MutterLayout layout = mutter_layout();
  double extent = 0;
  for (const auto& m : monitors()) extent = std::max(extent, m.x + m.w);
  struct Placement {
    double x, y, w, h, unit;
  };
  auto placement = [&](const Monitor& m) {
    double scale = 1;
    for (const auto& [lx, ly, ls] : layout.logical) {
      if (lx == m.x && ly == m.y) scale = ls;
    }
    if (layout.mode == 2) return Placement{m.x, m.y, m.w, m.h, scale};
    const double s = screen.cols / extent;
    return Placement{m.x * s, m.y * s, m.w * s, m.h * s, s};
  };
  for (const auto& m : monitors()) {
    const auto p = placement(m);
    std::printf("monitor %d: %gx%g pixels at (%g, %g), %g a unit of its window\n", m.index, p.w, p.h, p.x, p.y, p.unit);
    ASSERT_TRUE(probe.wait_for(fmt::format("mapped {}", m.index), korvane_test::hang_limit()));
    // Full screen on its monitor: a window still being made so takes presses
    // in its title bar.
    const std::string full = fmt::format("configured {} {} {}", m.index, std::lround(p.w / p.unit),
                                         std::lround(p.h / p.unit));
    ASSERT_TRUE(probe.wait_for(full, korvane_test::hang_limit())) << full << ": " << probe.last_lines();
  }

  int landed = 0, missed = 0;
  std::chrono::steady_clock::duration moving{};
  int moves = 0;
  for (const auto& m : monitors()) {
    const auto p = placement(m);
    // Corners a few pixels in, where a button there would be (a window's
    // very edge may belong to the shell), and the centre.
    const int x0 = static_cast<int>(std::lround(p.x)) + kInset;
    const int y0 = static_cast<int>(std::lround(p.y)) + kInset;
    const int x1 = static_cast<int>(std::lround(p.x + p.w)) - 1 - kInset;
    const int y1 = static_cast<int>(std::lround(p.y + p.h)) - 1 - kInset;
    // The centre first: the first press on a monitor moves the focus there,
    // and the shell then configures the windows anew; a press at a window's
    // top edge meanwhile would hit a title bar.
    const std::pair<int, int> points[] = {{(x0 + x1) / 2, (y0 + y1) / 2}, {x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    for (const auto& [px, py] : points) {
      // A window just shown may miss its first press: asked again until one arrives.
      const double want_x = (px - p.x) / p.unit;
      const double want_y = (py - p.y) / p.unit;
      const auto on_pixel_of = [&](const Press& press) {
        const auto [n, lx, ly] = press;
        return n == m.index && std::abs(lx - want_x) <= 1.0 && std::abs(ly - want_y) <= 1.0;
      };
      std::optional<Press> press;
      for (int attempt = 0; attempt < 3 && !press; ++attempt) {
        const std::size_t mark = probe.lines().size();
        const auto before = std::chrono::steady_clock::now();
        auto moved = b.move_to(px, py);
        moving += std::chrono::steady_clock::now() - before;
        ++moves;
        ASSERT_TRUE(moved) << px << "," << py << ": " << moved.error().text();
        ASSERT_TRUE(b.click(qv_runtime::MouseButton::Left));
        press = press_after(probe, mark, korvane_test::hang_limit(5s), on_pixel_of);
      }
      ASSERT_TRUE(press) << "no press for " << px << "," << py << "; the probe saw: " << probe.last_lines();
      const auto [n, lx, ly] = *press;
      const bool on_pixel = on_pixel_of(*press);
      std::printf("pixel (%d, %d) -> monitor %d at (%.1f, %.1f), wanted monitor %d at (%.1f, %.1f): %s\n", px, py, n,
                  lx, ly, m.index, want_x, want_y, on_pixel ? "landed" : "ELSEWHERE");
      EXPECT_TRUE(on_pixel) << px << "," << py << "; the probe saw: " << probe.last_lines();
      (on_pixel ? landed : missed) += 1;
    }
  }
  std::printf("%d landed, %d elsewhere; a move took %.2f ms on average (%s)\n", landed, missed,
              std::chrono::duration<double, std::milli>(moving).count() / std::max(1, moves),
              checked ? "checked against the desktop's pointer" : "unchecked");
  // A position on no monitor fails with the reason, and nothing is pressed.
  auto outside = b.move_to(screen.cols, 0);
  ASSERT_FALSE(outside.has_value());
  std::printf("outside: %s\n", outside.error().text().c_str());
}

}  // namespace
