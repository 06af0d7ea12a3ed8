// Runs inside tests/desktop/with-gnome-desktop: the real portals of a
// headless GNOME desktop.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/state.hpp"

namespace {

TEST(GnomeDesktopProbe, ScreenshotAndScreencastAreOffered) {
  if (!std::getenv("KORVANE_GNOME_DESKTOP"))
    GTEST_SKIP() << "no GNOME test desktop (run in tests/desktop/with-gnome-desktop)";
  qv_app_lib::AppState state(qv_app_lib::default_services());
  qv_app_lib::run_capture_probe(state);
  EXPECT_EQ(state.capture_capability.get(), (do_zave::CaptureCapability{true, true, true, std::nullopt}));
}

}  // namespace
