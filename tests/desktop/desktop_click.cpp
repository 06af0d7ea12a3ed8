// korvane-desktop-click click|move X Y: one left click at (X, Y), or only a
// pointer motion there, on the headless GNOME test desktop, made by mutter's
// own RemoteDesktop as a user's pointer would (the shell counts it as user
// activity). For tests written in other languages (the e2e tests in Python).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "mutter_remote.hpp"

int main(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? argv[1] : "";
  if (mode != "click" && mode != "move") {
    std::fprintf(stderr, "usage: %s click|move X Y\n", argv[0]);
    return 2;
  }
  const double x = std::atof(argv[2]);
  const double y = std::atof(argv[3]);
  korvane_desktop::MutterPointer pointer;
  if (!pointer.ok()) {
    std::fprintf(stderr, "no RemoteDesktop session: %s\n", pointer.error().c_str());
    return 1;
  }
  // mutter adds the session's virtual pointer to the seat a moment after Start
  // and may drop what comes before; the caller checks the effect and asks again.
  // The pointer comes in from the left, so the shell sees it enter what is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i <= 10; ++i) {
    if (!pointer.move(x - 50 + 5 * i, y)) {
      std::fprintf(stderr, "pointer motion failed: %s\n", pointer.error().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (mode == "move") return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!pointer.click(x, y)) {
    std::fprintf(stderr, "click failed: %s\n", pointer.error().c_str());
    return 1;
  }
  // The session's end removes its pointer: not before the shell has taken the release.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
