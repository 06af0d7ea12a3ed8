#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app_fixture.hpp"
#include "private_bus.hpp"
#include "fake_screen_portal.hpp"
#include "qv_app_lib/log_layer.hpp"
#include "qv_log/log.hpp"

// A bus of this process's own: fakes that own well-known names must not meet
// those of tests running beside it.
static auto* const g_private_bus =
    ::testing::AddGlobalTestEnvironment(new qv_portal::testing::PrivateBusEnvironment);

namespace qv_app_test {
namespace {

using capture_test::Invocation;
using capture_test::token_of;
using capture_test::vardict_uri;

do_zave::CaptureCapability probe_with_real_services() {
  qv_app_lib::AppState state(qv_app_lib::default_services());
  qv_app_lib::run_capture_probe(state);
  return state.capture_capability.get();
}

std::string rendered(qv_log::CaptureSink& sink, std::string_view prefix) {
  for (const auto& r : sink.records()) {
    if (r.message.rfind(prefix, 0) == 0) return qv_app_lib::render_record(r);
  }
  return {};
}

// The test bus has no portal at all.
TEST(CaptureProbe, NoPortalOnTheBus) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "run inside tests/with-test-env";
  qv_log::ScopedCapture logs("info");
  auto cap = probe_with_real_services();
  EXPECT_EQ(cap, (do_zave::CaptureCapability{false, false, true}));
  EXPECT_EQ(rendered(logs.sink(), "capture-capability: screenshot"),
            "capture-capability: screenshot=false screencast=false screenshot=false screencast=false");
  EXPECT_EQ(logs.sink().find("capture-probe: Screenshot-Portal nicht verfügbar (Timeout/abgelehnt/kein Backend)",
                             "qv_app_lib::capture_probe")
                .size(),
            1u);
  EXPECT_FALSE(rendered(logs.sink(), "capture-capability: weder Screenshot").empty());
}

class CaptureProbePortal : public capture_test::ScreenPortalFixture {
 protected:
  void answer_png(int w, int h) {
    dir_ = make_temp_dir();
    fs::path file = dir_ / "shot.png";
    cv::Mat img(h, w, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    ASSERT_TRUE(cv::imwrite(file.native(), img));
    on_call([file](Invocation& inv) {
      if (inv.method() != "Screenshot") return;
      const std::string path = inv.request_path_for(token_of(inv));
      inv.reply(g_variant_new("(o)", path.c_str()));
      inv.emit_response(path, 0, vardict_uri("file://" + file.native()));
    });
  }
  void TearDown() override {
    capture_test::ScreenPortalFixture::TearDown();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(CaptureProbePortal, ScreenshotAndScreencastOffered) {
  answer_png(32, 16);
  serve();
  EXPECT_EQ(probe_with_real_services(), (do_zave::CaptureCapability{true, true, true}));
}

TEST_F(CaptureProbePortal, RefusedScreenshotAndNoMetadataCursor) {
  on_call([](Invocation& inv) {
    if (inv.method() != "Screenshot") return;
    const std::string path = inv.request_path_for(token_of(inv));
    inv.reply(g_variant_new("(o)", path.c_str()));
    inv.emit_response(path, 1, nullptr);
  });
  set_prop("org.freedesktop.portal.ScreenCast", "AvailableCursorModes", g_variant_new_uint32(3));
  serve();
  EXPECT_EQ(probe_with_real_services(), (do_zave::CaptureCapability{false, false, true}));
}

TEST_F(CaptureProbePortal, ScreencastWithoutMonitorSources) {
  answer_png(8, 8);
  set_prop("org.freedesktop.portal.ScreenCast", "AvailableSourceTypes", g_variant_new_uint32(2));
  serve();
  EXPECT_EQ(probe_with_real_services(), (do_zave::CaptureCapability{true, false, true}));
}

// Bootstrap starts the probe on its own thread; the page polls until probed.
using ProbeFromBootstrap = AppTest;
TEST_F(ProbeFromBootstrap, CapabilityBecomesProbed) {
  EXPECT_EQ(ok("get_capture_capability"), R"({"screenshot":false,"screencast":false,"probed":false})");
  ok("bootstrap");
  std::string cap;
  for (int i = 0; i < 300; ++i) {
    cap = ok("get_capture_capability");
    if (cap.find("\"probed\":true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cap, R"({"screenshot":true,"screencast":false,"probed":true})");
}

}  // namespace
}  // namespace qv_app_test

namespace qv_app_test {
namespace {

TEST(CaptureProbeFakes, EmptyScreenshotCountsAsUnavailable) {
  auto services = qv_app_lib::default_services();
  services.screenshot_once = [] { return do_zave::CoreResult<do_zave::CapturedFrame>(do_zave::new_captured_frame({}, 0, 96)); };
  services.probe_screencast = [] { return true; };
  qv_app_lib::AppState state(services);
  qv_log::ScopedCapture logs("info");
  qv_app_lib::run_capture_probe(state);
  EXPECT_EQ(state.capture_capability.get(), (do_zave::CaptureCapability{false, true, true}));
  EXPECT_EQ(logs.sink().find("capture-probe: Screenshot lieferte 0×0 — als nicht verfügbar gewertet").size(), 1u);
  EXPECT_TRUE(logs.sink().find("capture-capability: weder Screenshot- noch ScreenCast-Portal verfügbar — Bild-Anchors "
                               "können nicht aufgenommen werden (nur Tastatur/Maus-Koordinaten)")
                  .empty());
}

}  // namespace
}  // namespace qv_app_test
