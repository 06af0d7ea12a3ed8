// korvane-desktop-grant: waits for the portal's RemoteDesktop dialog on the
// headless GNOME test desktop and answers it as a user does: "Allow remote
// interaction" switched on, then Share (mutter's own pointer, found in
// screenshots). Exits 0 once both clicks went out, 1 when they did not within
// the hang limit (saying which step failed). For the e2e tests written in
// Python, which wait longer than that for it.
//
// On a desktop of several monitors or another scale the dialog's look comes
// from KORVANE_TEST_DIALOG_SCALE, KORVANE_TEST_DIALOG_AREA ("X,Y,W,H": the
// primary monitor) and KORVANE_TEST_MORE_MONITORS (rows to tick beside the
// first), as for the monitor desktop tests.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "remote_desktop_dialog.hpp"

int main() {
  korvane_desktop::MutterPointer pointer;
  if (!pointer.ok()) {
    std::fprintf(stderr, "no RemoteDesktop session: %s\n", pointer.error().c_str());
    return 1;
  }
  korvane_desktop::DialogLook look;
  if (const char* scale = std::getenv("KORVANE_TEST_DIALOG_SCALE")) {
    look.scale = std::atof(scale);
    look.away = cv::Point(10, 700);
  }
  if (const char* area = std::getenv("KORVANE_TEST_DIALOG_AREA")) {
    cv::Rect r;
    if (std::sscanf(area, "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height) == 4) look.area = r;
  }
  if (const char* more = std::getenv("KORVANE_TEST_MORE_MONITORS")) look.more_monitors = std::atoi(more);
  std::string why;
  if (!korvane_desktop::grant_remote_interaction(pointer, korvane_test::hang_limit(), look, &why)) {
    std::fprintf(stderr, "no RemoteDesktop dialog answered: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
