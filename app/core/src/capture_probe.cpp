// Finds out once, in the background, whether the desktop offers screenshots
// and the ScreenCast stream.
#include <pthread.h>

#include <thread>

#include <fmt/format.h>

#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {
constexpr const char* kTarget = "qv_app_lib::capture_probe";
// Linux thread names hold 15 bytes.
constexpr const char* kThreadName = "qv-capture-prob";
}  // namespace

void run_capture_probe(AppState& state) {
  bool screenshot = false;
  auto frame = state.services.screenshot_once();
  if (!frame) {
    qv_log::info(kTarget, "capture-probe: Screenshot-Portal nicht verfügbar (Timeout/abgelehnt/kein Backend)",
                 {qv_log::field("error", frame.error().message())});
  } else if (frame->image.width == 0 || frame->image.height == 0) {
    qv_log::warn(kTarget, "capture-probe: Screenshot lieferte 0×0 — als nicht verfügbar gewertet");
  } else {
    screenshot = true;
  }
  bool screencast = state.services.probe_screencast();
  if (!screencast) {
    qv_log::info(kTarget,
                 "capture-probe: ScreenCast-Portal nicht verfügbar (Metadata/Monitor nicht angeboten oder kein Backend)");
  }
  qv_log::info(kTarget, fmt::format("capture-capability: screenshot={} screencast={}", screenshot, screencast),
               {qv_log::field("screenshot", screenshot), qv_log::field("screencast", screencast)});
  if (!screenshot && !screencast) {
    qv_log::warn(kTarget,
                 "capture-capability: weder Screenshot- noch ScreenCast-Portal verfügbar — Bild-Anchors können nicht "
                 "aufgenommen werden (nur Tastatur/Maus-Koordinaten)");
  }
  state.capture_capability.set(do_zave::CaptureCapability{screenshot, screencast, true});
}

void spawn_capture_probe(std::shared_ptr<AppState> state) {
  try {
    std::thread t([state] {
      pthread_setname_np(pthread_self(), kThreadName);
      try {
        run_capture_probe(*state);
      } catch (...) {
        // The capability simply stays unprobed.
      }
    });
    t.detach();
  } catch (const std::system_error& e) {
    qv_log::warn(kTarget, "capture-probe-thread konnte nicht starten", {qv_log::field("error", e.what())});
  }
}

}  // namespace qv_app_lib
