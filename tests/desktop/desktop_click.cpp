// korvane-desktop-click move X Y: a pointer motion to (X, Y) on the headless
// GNOME test desktop, made by mutter's own RemoteDesktop as a user's pointer
// would (the shell counts it as user activity). For tests written in other
// languages (the e2e tests in Python).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "mutter_remote.hpp"

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "move") {
    std::fprintf(stderr, "usage: %s move X Y\n", argv[0]);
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
  for (double dx : {-9.0, -6.0, -3.0, 0.0}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (!pointer.move(x + dx, y)) {
      std::fprintf(stderr, "pointer motion failed: %s\n", pointer.error().c_str());
      return 1;
    }
  }
  return 0;
}
