// A script's click() followed by wait_for() must look at the screen as it is
// after its click, even while another capture (the page's, the probe's, the
// recorder's) has a Screenshot request out that was sent before the click.
// The real runtime and matcher on the portal backend, against a fake
// Screenshot portal that takes each picture when it gets the request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fake_screen_portal.hpp"
#include "korvane_wait.hpp"
#include "private_bus.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"
#include "qv_log/log.hpp"
#include "qv_match/matcher.hpp"
#include "qv_runtime/runtime.hpp"
#include "support/runtime_fakes.hpp"

using namespace capture_test;
using qv_capture_linux::PortalScreenshotCapture;
using qv_runtime::testing::noise_image;
using qv_runtime::testing::paste;
namespace fs = std::filesystem;

static auto* const bus_env = ::testing::AddGlobalTestEnvironment(new qv_portal::testing::PrivateBusEnvironment);

namespace {

void write_png(const fs::path& path, const do_zave::RgbaImage& img) {
  fs::create_directories(path.parent_path());
  cv::Mat rgba(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC4,
               const_cast<std::uint8_t*>(img.data.data()));
  cv::Mat bgra;
  cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
  ASSERT_TRUE(cv::imwrite(path.native(), bgra));
}

// The desktop the fake portal photographs; the input backend's click changes it.
struct Screen {
  std::mutex mutex;
  do_zave::RgbaImage now;
  do_zave::RgbaImage get() {
    std::lock_guard lock(mutex);
    return now;
  }
  void set(do_zave::RgbaImage img) {
    std::lock_guard lock(mutex);
    now = std::move(img);
  }
};

class FreshFrameTest : public ScreenPortalFixture {
 protected:
  void SetUp() override {
    ScreenPortalFixture::SetUp();
    if (IsSkipped()) return;
    char tmpl[] = "/tmp/korvane-fresh-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    ScreenPortalFixture::TearDown();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace

TEST_F(FreshFrameTest, WaitAfterAClickSeesTheScreenTheClickMade) {
  serve();
  const auto button = noise_image(40, 30, 2);
  const auto dialog = noise_image(60, 40, 3);
  auto before = noise_image(400, 300, 1);
  paste(before, button, 50, 50);
  auto after = before;
  paste(after, dialog, 250, 200);
  Screen screen;
  screen.set(before);

  // Each request is photographed when it arrives; the answer to the first
  // one sent after `hold` is set is held back until the test lets it go.
  std::mutex mutex;
  bool hold = false;
  int requests = 0;
  std::string held_sender, held_request, held_uri;
  on_call([&](Invocation& inv) {
    if (inv.method() != "Screenshot") return;
    const std::string path = inv.request_path_for(token_of(inv));
    inv.reply(g_variant_new("(o)", path.c_str()));
    std::lock_guard lock(mutex);
    const fs::path shot = dir_ / fmt::format("Screenshot-{}.png", ++requests);
    write_png(shot, screen.get());
    if (hold && held_request.empty()) {
      held_sender = inv.call().sender;
      held_request = path;
      held_uri = "file://" + shot.native();
      return;
    }
    inv.emit_response(path, 0, vardict_uri("file://" + shot.native()));
  });
  auto sent = [&] {
    std::lock_guard lock(mutex);
    return requests;
  };

  const fs::path anchors = dir_ / "anchors";
  write_png(anchors / "knopf" / "sample_0.png", button);
  write_png(anchors / "dialog" / "sample_0.png", dialog);
  auto clock = std::make_shared<qv_runtime::testing::FakeClock>();
  auto input = std::make_shared<qv_runtime::testing::RecordingInput>(clock);
  qv_runtime::Runtime rt(std::make_shared<PortalScreenshotCapture>(), input, qv_match::make_matcher(), anchors, clock);
  rt.upsert_anchor(do_zave::new_anchor("knopf", "knopf/sample_0.png"));
  rt.upsert_anchor(do_zave::new_anchor("dialog", "dialog/sample_0.png"));

  // Between the runtime's look for the button and its click, another capture
  // (the page's own instance) sends its request; the click then opens the dialog.
  std::string page_frame;
  std::thread page;
  bool page_sent = false;
  input->on_click([&] {
    const int seen = sent();
    {
      std::lock_guard lock(mutex);
      hold = true;
    }
    page = std::thread([&] {
      PortalScreenshotCapture own;
      auto f = own.capture_screen(0);
      page_frame = f ? fmt::format("{}x{}", f->image.width, f->image.height) : f.error().message();
    });
    page_sent = korvane_test::eventually([&] { return sent() == seen + 1; });
    screen.set(after);
  });
  qv_log::ScopedCapture logs("debug");
  auto clicked = rt.click("knopf");
  ASSERT_TRUE(clicked) << clicked.error().message();
  ASSERT_TRUE(page_sent);

  // The held answer goes out once the wait's capture is waiting behind it.
  std::thread release([&] {
    korvane_test::eventually([&] {
      for (const auto& r : logs.sink().records()) {
        if (r.message.find("waiting") != std::string::npos) return true;
      }
      return false;
    });
    std::lock_guard lock(mutex);
    fake_->run_on_thread([&] {
      g_dbus_connection_emit_signal(fake_->connection(), held_sender.c_str(), held_request.c_str(),
                                    "org.freedesktop.portal.Request", "Response",
                                    g_variant_new("(u@a{sv})", 0u, vardict_uri(held_uri)), nullptr);
      g_dbus_connection_flush_sync(fake_->connection(), nullptr, nullptr);
    });
  });
  auto seen = rt.wait_for("dialog", 0);
  release.join();
  page.join();
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->x, 250);
  EXPECT_EQ(seen->y, 200);
  // The page's capture got the picture it asked for, from before the click.
  EXPECT_EQ(page_frame, "400x300");
}
