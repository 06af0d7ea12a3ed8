// Capture on a real headless GNOME desktop (tests/desktop/with-gnome-desktop).

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvane_wait.hpp"
#include "mutter_remote.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"
#include "qv_capture_linux/screencast.hpp"

using namespace qv_capture_linux;
using namespace qv_capture_linux::screencast::pipewire_capture;
namespace fs = std::filesystem;

namespace {

class GnomeDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KORVANE_GNOME_DESKTOP")) {
      GTEST_SKIP() << "no headless GNOME desktop (run through tests/desktop/with-gnome-desktop)";
    }
  }
};

std::vector<fs::path> images_under_home() {
  std::vector<fs::path> out;
  const char* home = std::getenv("HOME");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".png") out.push_back(it->path());
  }
  return out;
}

// Share of pixels whose channels differ by at most 8 between an RGBA
// screenshot and an RGBA screencast frame of the same size.
double matching_share(const do_zave::RgbaImage& shot, const ScreencastFrame& frame) {
  std::size_t same = 0;
  const std::size_t n = std::size_t(shot.width) * shot.height;
  for (std::size_t i = 0; i < n; ++i) {
    bool ok = true;
    for (int c = 0; c < 3; ++c) {
      if (std::abs(int(shot.data[i * 4 + c]) - int(frame.data[i * 4 + c])) > 8) ok = false;
    }
    same += ok;
  }
  return n ? double(same) / double(n) : 0.0;
}

// One pixel of a fresh portal screenshot.
std::optional<CapturedFrame> g_last_screen;

std::optional<std::array<int, 3>> screen_pixel(int x, int y) {
  PortalScreenshotCapture cap;
  auto f = cap.capture_screen(0);
  if (f) g_last_screen = *f;
  if (!f || static_cast<std::uint32_t>(x) >= f->image.width || static_cast<std::uint32_t>(y) >= f->image.height) {
    return std::nullopt;
  }
  const std::uint8_t* p = f->image.pixel(x, y);
  return std::array<int, 3>{p[0], p[1], p[2]};
}

// Starts `cap` on a thread, accepting the share dialog when it shows.
bool start_accepting_dialog(ScreencastCapture& cap, korvane_desktop::MutterPointer& pointer) {
  auto started = std::async(std::launch::async, [&] { return cap.start(); });
  korvane_desktop::accept_share_dialog(pointer, screen_pixel, [&] {
    return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  auto r = started.get();
  if (!r) {
    ADD_FAILURE() << r.error().message();
    // What the screen showed last, for the record.
    if (g_last_screen) {
      const auto& img = g_last_screen->image;
      cv::Mat rgba(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC4,
                   const_cast<std::uint8_t*>(img.data.data()));
      cv::Mat bgr;
      cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
      cv::imwrite("/tmp/korvane-share-dialog-failure.png", bgr);
      std::fprintf(stderr, "last screen saved to /tmp/korvane-share-dialog-failure.png\n");
    }
  }
  return r.has_value();
}

}  // namespace

TEST_F(GnomeDesktopTest, ProbeFindsMonitorsAndMetadataCursors) { EXPECT_TRUE(probe_screencast_portal()); }

TEST_F(GnomeDesktopTest, ScreenshotOfTheWholeDesktopAndItsFileIsGone) {
  PortalScreenshotCapture cap;
  auto frame = cap.capture_screen(0);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->image.width, 1280u);
  EXPECT_EQ(frame->image.height, 720u);
  auto screens = cap.list_screens();
  EXPECT_EQ(screens->at(0).width, 1280u);
  EXPECT_EQ(screens->at(0).height, 720u);
  EXPECT_TRUE(images_under_home().empty()) << images_under_home().front();
}

TEST_F(GnomeDesktopTest, ScreencastDeliversFramesAndFollowsThePointer) {
  korvane_desktop::MutterPointer pointer;
  ASSERT_TRUE(pointer.ok()) << pointer.error();
  std::vector<std::string> tokens;
  ScreencastCapture cap(std::nullopt, [&](const std::string& t) { tokens.push_back(t); });
  ASSERT_TRUE(start_accepting_dialog(cap, pointer));
  ASSERT_EQ(cap.monitors().size(), 1u);
  EXPECT_EQ(cap.monitors()[0].width, 1280u);
  EXPECT_TRUE(cap.monitors()[0].primary);

  // The first frame after the start (its time is printed; a busy machine takes longer).
  const auto t0 = std::chrono::steady_clock::now();
  CoreResult<ScreencastFrame> frame = std::unexpected(CoreError::other("none"));
  for (korvane_test::Deadline limit; !limit.passed();) {
    frame = cap.frame(0);
    if (frame) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(frame) << frame.error().message();
  std::printf(
      "first frame %lld ms after the start\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);

  // The pointer as the cursor metadata reports it.
  for (auto [x, y] : {std::pair{100, 200}, std::pair{640, 360}, std::pair{1000, 50}}) {
    ASSERT_TRUE(pointer.move(x, y));
    bool seen = false;
    for (korvane_test::Deadline limit; !seen && !limit.passed();) {
      auto c = cap.latest_cursor();
      seen = c && c->stream == 0 && c->x == x && c->y == y;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << "cursor never reached " << x << "," << y;
  }

  // The screenshot shows what the stream shows (cursor aside: metadata mode
  // keeps it out of the frames). The stream only sends frames on damage, so
  // the newest frame can still show the dimmed screen behind the closing share
  // dialog or the screenshot flash: give the compositor time to settle and try
  // again a few times.
  PortalScreenshotCapture shots;
  double best = 0;
  for (int i = 0; i < 6 && best < 0.97; ++i) {
    auto shot = shots.capture_screen(0);
    ASSERT_TRUE(shot) << shot.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto latest = cap.frame(0);
    ASSERT_TRUE(latest);
    ASSERT_EQ(shot->image.width, latest->width);
    ASSERT_EQ(shot->image.height, latest->height);
    best = std::max(best, matching_share(shot->image, *latest));
  }
  EXPECT_GE(best, 0.97);

  cap.stop();
  ASSERT_EQ(tokens.size(), 1u) << "GNOME returns a restore token";

  // The token brings the session back without the dialog.
  ScreencastCapture again(tokens[0]);
  auto restarted = std::async(std::launch::async, [&] { return again.start(); });
  const bool without_dialog = restarted.wait_for(korvane_test::hang_limit()) == std::future_status::ready;
  if (!without_dialog) {
    korvane_desktop::accept_share_dialog(pointer, screen_pixel, [&] {
      return restarted.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }
  EXPECT_TRUE(without_dialog);
  auto r = restarted.get();
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
}

// The desktop ends the share (here: mutter's stream node destroyed from
// outside, as "stop sharing" does): the capture notices, stops serving the
// last frame as the screen, and keeps the pointer sample honest.
TEST_F(GnomeDesktopTest, AShareEndedFromOutsideIsNoticedAndItsFrameNoLongerServed) {
  korvane_desktop::MutterPointer pointer;
  ASSERT_TRUE(pointer.ok()) << pointer.error();
  ScreencastCapture cap;
  ASSERT_TRUE(start_accepting_dialog(cap, pointer));
  for (korvane_test::Deadline limit; !cap.frame(0) && !limit.passed();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(cap.frame(0)) << cap.frame(0).error().message();

  // The pointer at rest: mutter sends no cursor metadata while it rests, so
  // the sample ages, but it stays where the pointer is.
  ASSERT_TRUE(pointer.move(321, 123));
  for (korvane_test::Deadline limit; !limit.passed();) {
    auto c = cap.latest_cursor();
    if (c && c->x == 321 && c->y == 123) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Frames may still come for a moment after the pointer arrives, each with
  // the cursor again: wait until none has come for a while.
  for (korvane_test::Deadline quiet_limit; !quiet_limit.passed();) {
    auto c = cap.latest_cursor();
    if (c && std::chrono::steady_clock::now() - c->timestamp > std::chrono::milliseconds(1600)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto rest = cap.latest_cursor();
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::make_pair(rest->x, rest->y), std::make_pair(321, 123));
  EXPECT_GT(std::chrono::steady_clock::now() - rest->timestamp, std::chrono::milliseconds(1500));
  EXPECT_TRUE(cap.running());
  EXPECT_FALSE(cap.ended());

  const std::string cmd = fmt::format("pw-cli destroy {} >/dev/null 2>&1", cap.monitors()[0].node_id);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (korvane_test::Deadline end_limit; !cap.ended() && !end_limit.passed();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(cap.ended()) << "the capture never noticed the end of the share";
  EXPECT_FALSE(cap.running());
  auto f = cap.frame(0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), CoreError::Kind::Capture);
  std::printf("share ended: %s\n", cap.ended()->c_str());
  cap.stop();
}
