// Cost of one frame: a portal screenshot (PNG written by the shell, read,
// decoded and deleted) against a copy of the newest screencast frame.
// Run on the headless GNOME desktop:
//   tests/desktop/with-gnome-desktop <build>/bench/capture/capture-bench

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "mutter_remote.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"
#include "qv_capture_linux/screencast.hpp"

using namespace qv_capture_linux;
using namespace qv_capture_linux::screencast::pipewire_capture;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

std::optional<std::array<int, 3>> screen_pixel(int x, int y) {
  PortalScreenshotCapture cap;
  auto f = cap.capture_screen(0);
  if (!f || static_cast<std::uint32_t>(x) >= f->image.width || static_cast<std::uint32_t>(y) >= f->image.height) {
    return std::nullopt;
  }
  const std::uint8_t* p = f->image.pixel(x, y);
  return std::array<int, 3>{p[0], p[1], p[2]};
}

}  // namespace

int main() {
  if (!std::getenv("KORVANE_GNOME_DESKTOP")) {
    std::puts("capture-bench: skipped (run through tests/desktop/with-gnome-desktop)");
    return 0;
  }
  constexpr int kShots = 20;
  constexpr int kFrames = 500;

  PortalScreenshotCapture portal;
  if (!portal.capture_screen(0)) {  // warm-up: bus connection, portal start
    std::puts("capture-bench: portal screenshot failed");
    return 1;
  }
  std::vector<double> shot_ms;
  for (int i = 0; i < kShots; ++i) {
    const auto t0 = Clock::now();
    auto f = portal.capture_screen(0);
    shot_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!f) {
      std::printf("capture-bench: %s\n", f.error().message().c_str());
      return 1;
    }
  }

  korvane_desktop::MutterPointer pointer;
  ScreencastCapture cast;
  auto started = std::async(std::launch::async, [&] { return cast.start(); });
  if (pointer.ok()) {
    korvane_desktop::accept_share_dialog(pointer, screen_pixel, [&] {
      return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }
  auto ok = started.get();
  if (!ok) {
    std::printf("capture-bench: screencast failed: %s\n", ok.error().message().c_str());
    return 1;
  }
  const auto limit = Clock::now() + std::chrono::seconds(5);
  while (!cast.frame(0) && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> frame_ms;
  std::size_t bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    const auto t0 = Clock::now();
    auto f = cast.frame(0);
    frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!f) {
      std::printf("capture-bench: %s\n", f.error().message().c_str());
      return 1;
    }
    bytes = f->data.size();
  }
  cast.stop();

  const double shot = median_ms(shot_ms);
  const double frame = median_ms(frame_ms);
  std::printf("portal capture_screen(0): median %.3f ms over %d (1280x720)\n", shot, kShots);
  std::printf("screencast frame(0):      median %.3f ms over %d (%zu bytes)\n", frame, kFrames, bytes);
  std::printf("ratio portal/screencast:  %.1fx (target >= 20x)\n", frame > 0 ? shot / frame : 0.0);
  return 0;
}
