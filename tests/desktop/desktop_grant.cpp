// korvane-desktop-grant: waits for the portal's RemoteDesktop dialog on the
// headless GNOME test desktop and answers it as a user does: "Allow remote
// interaction" switched on, then Share (mutter's own pointer, found in
// screenshots). Exits 0 once both clicks went out, 1 when no dialog came
// within the hang limit. For the e2e tests written in Python.
#include <cstdio>

#include "remote_desktop_dialog.hpp"

int main() {
  korvane_desktop::MutterPointer pointer;
  if (!pointer.ok()) {
    std::fprintf(stderr, "no RemoteDesktop session: %s\n", pointer.error().c_str());
    return 1;
  }
  if (!korvane_desktop::grant_remote_interaction(pointer)) {
    std::fprintf(stderr, "no RemoteDesktop dialog answered\n");
    return 1;
  }
  return 0;
}
