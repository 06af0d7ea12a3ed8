// The window's placement against a window system that answers late or not
// at all: a stand-in window that records what the placement asks of it and
// draws frames only when the test lets it (no compositor here can be made to
// leave a window shown again unconfigured). The placement's timers run on the
// real GLib main loop.

#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvane_wait.hpp"
#include "qv_shell/window_placement.hpp"

namespace {

using qv_shell::PlacedWindow;
using qv_shell::WindowPlacement;
using qv_shell::WindowSize;

class RecordingWindow final : public PlacedWindow {
 public:
  bool shown = false;
  bool wayland = true;
  WindowSize current{1280, 800};
  WindowSize work_area{1280, 680};
  std::vector<std::string> calls;

  bool alive() const override { return true; }
  bool visible() const override { return shown; }
  bool mapped() const override { return shown; }
  bool placed_when_shown() const override { return wayland; }
  WindowSize size() const override { return current; }
  WindowSize fitted(WindowSize s) const override {
    return {std::min(s.width, work_area.width), std::min(s.height, work_area.height)};
  }
  void show() override {
    shown = true;
    calls.push_back("show");
  }
  void hide() override {
    shown = false;
    calls.push_back("hide");
  }
  void fullscreen() override { calls.push_back("fullscreen"); }
  void unfullscreen() override { calls.push_back("unfullscreen"); }
  void resize(WindowSize s) override {
    current = s;
    calls.push_back(fmt::format("resize {}x{}", s.width, s.height));
  }
  void remaximize() override { calls.push_back("remaximize"); }
  bool after_frames(int frames, std::function<void()> drawn) override {
    frames_asked = frames;
    drawn_ = std::move(drawn);
    return true;
  }
  void cancel_frames() override { drawn_ = nullptr; }

  // The compositor shows the window: the frames asked for are drawn.
  void draw_frames() {
    auto drawn = std::exchange(drawn_, nullptr);
    if (drawn) drawn();
  }
  bool asked(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }

  int frames_asked = 0;

 private:
  std::function<void()> drawn_;
};

class PlacementTest : public ::testing::Test {
 protected:
  PlacementTest() {
    auto owned = std::make_unique<RecordingWindow>();
    window = owned.get();
    placement = std::make_unique<WindowPlacement>(std::move(owned));
  }

  // Runs the main loop until `done` holds (the hang limit only catches a hang).
  template <class Done>
  bool loop_until(Done done) {
    return korvane_test::eventually([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return done();
    });
  }

  RecordingWindow* window;
  std::unique_ptr<WindowPlacement> placement;
};

TEST_F(PlacementTest, AFullScreenAskedOfAWindowShownAgainComesThoughTheCompositorNeverConfiguresIt) {
  placement->show();
  placement->set_fullscreen(true);
  EXPECT_FALSE(window->asked("fullscreen")) << "full screen before the window was placed";
  // No configure, no frame: the request still goes once the wait is up.
  EXPECT_TRUE(loop_until([&] { return window->asked("fullscreen"); }))
      << fmt::format("{}", fmt::join(window->calls, ", "));
}

TEST_F(PlacementTest, AFullScreenAskedWhilePlacingGoesOnTheSecondFrameAfterTheConfigure) {
  placement->show();
  placement->set_fullscreen(true);
  placement->configured();
  EXPECT_EQ(window->frames_asked, 2);
  EXPECT_FALSE(window->asked("fullscreen"));
  window->draw_frames();
  EXPECT_TRUE(window->asked("fullscreen"));
}

TEST_F(PlacementTest, AFullScreenAskedBeforeTheWindowIsHiddenAgainIsDropped) {
  placement->show();
  placement->set_fullscreen(true);
  placement->hide();
  placement->show();
  placement->configured();
  window->draw_frames();
  EXPECT_FALSE(window->asked("fullscreen")) << fmt::format("{}", fmt::join(window->calls, ", "));
}

TEST_F(PlacementTest, WithoutPlacementOnShowFullScreenGoesAtOnce) {
  window->wayland = false;
  placement->show();
  placement->set_fullscreen(true);
  EXPECT_TRUE(window->asked("fullscreen"));
}

// A floating window left full screen comes back at its last floating size,
// fitted to the work area, not at the size the window manager gives back.
TEST_F(PlacementTest, LeavingFullScreenRestoresTheLastFloatingSizeFittedToTheWorkArea) {
  window->wayland = false;
  placement->show();
  window->current = {1200, 750};
  placement->configured();
  placement->set_fullscreen(true);
  placement->state_changed(GDK_WINDOW_STATE_FULLSCREEN, GDK_WINDOW_STATE_FULLSCREEN);
  window->current = {1280, 720};
  placement->configured();  // the full-screen size, not the user's
  placement->set_fullscreen(false);
  window->current = {1280, 800};  // as the window manager gives it back
  placement->state_changed(GdkWindowState(0), GDK_WINDOW_STATE_FULLSCREEN);
  EXPECT_TRUE(loop_until([&] { return window->asked("resize 1200x680"); }))
      << fmt::format("{}", fmt::join(window->calls, ", "));
}

}  // namespace
