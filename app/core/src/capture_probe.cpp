// Finds out once, in the background, whether the desktop offers screenshots
// and the ScreenCast stream.
#include <pthread.h>

#include <cstdlib>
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

std::optional<std::string> desktop_without_screenshot_portal(std::optional<std::string_view> session_type,
                                                             std::optional<std::string_view> current_desktop) {
  if (!session_type || *session_type != "x11") return std::nullopt;
  std::string_view desktop = current_desktop.value_or("");
  // GNOME's and KDE's portal backends carry a Screenshot portal on X11 too.
  for (std::string_view known : {"GNOME", "KDE"}) {
    if (desktop.find(known) != std::string_view::npos) return std::nullopt;
  }
  return fmt::format(
      "dieser X11-Desktop ({}) hat unter Debian 12 kein Screenshot-Portal — Bildschirmaufnahme und "
      "Anchor-Suche gehen nur unter GNOME, KDE oder Sway/wlroots (mit xdg-desktop-portal-wlr)",
      desktop.empty() ? std::string_view("XDG_CURRENT_DESKTOP nicht gesetzt") : desktop);
}

namespace {
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}
std::optional<std::string> known_missing_portal() {
  return desktop_without_screenshot_portal(env_text("XDG_SESSION_TYPE"), env_text("XDG_CURRENT_DESKTOP"));
}
}  // namespace

void run_capture_probe(AppState& state) {
  bool screenshot = false;
  std::optional<std::string> unavailable;
  auto frame = state.services.screenshot_once();
  if (!frame) {
    unavailable = known_missing_portal().value_or("kein Screenshot: " + frame.error().message());
    qv_log::info(kTarget, "capture-probe: Screenshot-Portal nicht verfügbar (Timeout/abgelehnt/kein Backend)",
                 {qv_log::field("error", frame.error().message())});
  } else if (frame->image.width == 0 || frame->image.height == 0) {
    qv_log::warn(kTarget, "capture-probe: Screenshot lieferte 0×0 — als nicht verfügbar gewertet");
    unavailable = "kein Screenshot: das Screenshot-Portal lieferte ein leeres Bild (0×0)";
  } else {
    screenshot = true;
  }
  bool screencast = state.services.probe_screencast();
  if (!screencast) {
    qv_log::info(
        kTarget,
        "capture-probe: ScreenCast-Portal nicht verfügbar (Metadata/Monitor nicht angeboten oder kein Backend)");
  }
  qv_log::info(kTarget, fmt::format("capture-capability: screenshot={} screencast={}", screenshot, screencast),
               {qv_log::field("screenshot", screenshot), qv_log::field("screencast", screencast)});
  if (!screenshot && !screencast) {
    qv_log::warn(kTarget,
                 "capture-capability: weder Screenshot- noch ScreenCast-Portal verfügbar — Bild-Anchors können nicht "
                 "aufgenommen werden (nur Tastatur/Maus-Koordinaten)");
  }
  // Typing sends the German layout's keys; say so where the desktop has another.
  if (auto layout = desktop_keyboard_layout(); layout && !is_german_layout(*layout)) {
    qv_log::warn(kTarget, "tastaturlayout des desktops ist nicht deutsch — getippter Text kommt falsch an",
                 {qv_log::field("layout", *layout)});
    state.foreign_keyboard_layout.set(*layout);
  }
  state.capture_capability.set(do_zave::CaptureCapability{screenshot, screencast, true, std::move(unavailable)});
}

void spawn_capture_probe(std::shared_ptr<AppState> state) {
  // Where the desktop is known to lack the portal the page says so at once,
  // before the probe has answered.
  if (auto missing = known_missing_portal()) {
    state->capture_capability.set(do_zave::CaptureCapability{false, false, false, std::move(missing)});
  }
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
