// korvane-desktop-share: waits for the portal's ScreenCast share dialog on
// the headless GNOME test desktop and answers it as a user does (the monitor
// row, then Share), through mutter's own pointer, the screen seen in portal
// screenshots. Exits 0 once the dialog has come and gone, 1 when none was
// answered within the hang limit. For the e2e tests written in Python.
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>

#include "remote_desktop_dialog.hpp"

int main() {
  using namespace std::chrono_literals;
  korvane_desktop::MutterPointer pointer;
  if (!pointer.ok()) {
    std::fprintf(stderr, "no RemoteDesktop session: %s\n", pointer.error().c_str());
    return 1;
  }
  cv::Mat shot;
  auto taken = std::chrono::steady_clock::time_point{};
  auto fresh = [&] {
    if (std::chrono::steady_clock::now() - taken > 150ms) {
      shot = korvane_desktop::screenshot();
      taken = std::chrono::steady_clock::now();
    }
    return !shot.empty();
  };
  auto pixel = [&](int x, int y) -> std::optional<std::array<int, 3>> {
    if (!fresh() || x >= shot.cols || y >= shot.rows) return std::nullopt;
    const auto p = shot.at<cv::Vec3b>(y, x);  // BGR
    return std::array<int, 3>{p[2], p[1], p[0]};
  };
  // Up once a blue Share button was seen at one of the dialog's places;
  // answered once it is gone again.
  bool seen = false;
  auto done = [&] {
    if (!fresh()) return false;
    bool up = false;
    for (const cv::Point at : {cv::Point(852, 248), cv::Point(842, 240)}) {
      const auto p = shot.at<cv::Vec3b>(at.y, at.x);
      up = up || (p[0] > 180 && p[2] < 200);
    }
    seen = seen || up;
    return seen && !up;
  };
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(korvane_test::hang_limit());
  if (!korvane_desktop::accept_share_dialog(pointer, pixel, done, limit)) {
    std::fprintf(stderr, "no ScreenCast dialog answered\n");
    return 1;
  }
  return 0;
}
