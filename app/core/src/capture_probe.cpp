// Finds out once, in the background, whether the desktop offers screenshots
// and the ScreenCast stream.
#include <pthread.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

std::optional<std::string_view> effective_session_type(std::optional<std::string_view> session_type,
                                                       std::optional<std::string_view> display,
                                                       std::optional<std::string_view> wayland_display) {
  // startx leaves "tty", xinit without logind none at all.
  if (session_type && !session_type->empty() && *session_type != "tty") return session_type;
  const bool x_display = display && !display->empty();
  const bool wayland = wayland_display && !wayland_display->empty();
  if (x_display && !wayland) return std::string_view("x11");
  return session_type;
}

std::optional<std::string> sway_without_current_desktop(std::optional<std::string_view> swaysock,
                                                        std::optional<std::string_view> current_desktop) {
  if (!swaysock || swaysock->empty() || (current_desktop && !current_desktop->empty())) return std::nullopt;
  return std::string(
      "Sway setzt kein XDG_CURRENT_DESKTOP, daher nutzt das Portal nicht das wlroots-Backend — in "
      "~/.config/sway/config die Zeile „exec dbus-update-activation-environment --systemd WAYLAND_DISPLAY "
      "XDG_CURRENT_DESKTOP=sway“ eintragen, dann ab- und wieder anmelden");
}

bool wlroots_session(std::optional<std::string_view> swaysock, std::optional<std::string_view> current_desktop) {
  if (swaysock && !swaysock->empty()) return true;
  std::string desktop(current_desktop.value_or(""));
  for (char& c : desktop) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view known : {"sway", "wlroots", "wayfire", "river", "hyprland"}) {
    if (desktop.find(known) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> wlroots_missing_backends(std::string_view error, const std::filesystem::path& portals_dir) {
  // The portal offers no Screenshot interface at all: on wlroots -wlr gives
  // the screenshots and -gtk the Access backend the portal requires beside it.
  const bool no_interface = error.find("org.freedesktop.portal.Screenshot") != std::string_view::npos &&
                            (error.find("No such interface") != std::string_view::npos ||
                             error.find("UnknownInterface") != std::string_view::npos);
  if (!no_interface) return std::nullopt;
  std::vector<std::string> missing;
  for (const auto& [file, package] :
       {std::pair{"wlr.portal", "xdg-desktop-portal-wlr"}, std::pair{"gtk.portal", "xdg-desktop-portal-gtk"}}) {
    std::error_code ec;
    if (!std::filesystem::exists(portals_dir / file, ec)) missing.emplace_back(package);
  }
  if (missing.empty()) return std::nullopt;
  const bool gtk_only = missing.size() == 1 && missing.front() == "xdg-desktop-portal-gtk";
  return fmt::format("{} {} — {}mit „sudo apt install {}“ installieren, dann ab- und wieder anmelden",
                     fmt::join(missing, " und "), missing.size() == 1 ? "fehlt" : "fehlen",
                     gtk_only ? "ohne sein Access-Backend bietet das Portal auf Sway/wlroots kein Screenshot an; " : "",
                     fmt::join(missing, " "));
}

namespace {
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}
std::optional<std::string> known_missing_portal() {
  return desktop_without_screenshot_portal(effective_session_type(env_text("XDG_SESSION_TYPE"), env_text("DISPLAY"),
                                                                  env_text("WAYLAND_DISPLAY")),
                                           env_text("XDG_CURRENT_DESKTOP"));
}
// Why the probe's screenshot failed, as the status line says it: the desktop
// known to lack the portal, the Sway mend, or the portal's answer.
std::string screenshot_failure(const std::string& error) {
  if (auto missing = known_missing_portal()) return *missing;
  if (wlroots_session(env_text("SWAYSOCK"), env_text("XDG_CURRENT_DESKTOP"))) {
    // Where the portal reads its backends from (XDG_DESKTOP_PORTAL_DIR, as the portal itself).
    const auto dir = env_text("XDG_DESKTOP_PORTAL_DIR");
    const std::filesystem::path portals = dir && !dir->empty()
                                              ? std::filesystem::path(*dir)
                                              : std::filesystem::path("/usr/share/xdg-desktop-portal/portals");
    if (auto missing = wlroots_missing_backends(error, portals)) {
      return fmt::format("{} (kein Screenshot: {})", *missing, error);
    }
  }
  if (auto mend = sway_without_current_desktop(env_text("SWAYSOCK"), env_text("XDG_CURRENT_DESKTOP"))) {
    return fmt::format("{} (kein Screenshot: {})", *mend, error);
  }
  return "kein Screenshot: " + error;
}
}  // namespace

void run_capture_probe(AppState& state) {
  bool screenshot = false;
  std::optional<std::string> unavailable;
  auto frame = state.services.screenshot_once();
  if (!frame) {
    unavailable = screenshot_failure(frame.error().message());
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
  {
    std::lock_guard lock(state.capture_capability.mutex);
    // A capture that worked while the probe waited out its limit counts.
    if (!screenshot && state.capture_capability.value.screenshot) {
      screenshot = true;
      unavailable.reset();
    }
    state.capture_capability.value = do_zave::CaptureCapability{screenshot, screencast, true, std::move(unavailable)};
  }
}

void note_screenshot_worked(AppState& state, std::uint32_t width, std::uint32_t height) {
  bool corrected = false;
  {
    std::lock_guard lock(state.capture_capability.mutex);
    auto& cap = state.capture_capability.value;
    if (!cap.screenshot || cap.unavailable) {
      cap.screenshot = true;
      cap.unavailable.reset();
      corrected = true;
    }
  }
  if (corrected) {
    qv_log::info(kTarget, "capture-capability: Screenshot funktioniert doch — Status korrigiert");
  }
  if (width == 0 || height == 0) return;
  bool resized = false;
  do_zave::AppConfig old;
  {
    std::lock_guard lock(state.config.mutex);
    auto& config = state.config.value;
    if (config.screen_width != width || config.screen_height != height) {
      old = config;
      config.screen_width = width;
      config.screen_height = height;
      resized = true;
    }
  }
  if (resized) {
    qv_log::info(kTarget, "bildschirmgröße aus einem späteren Screenshot erkannt — config angepasst",
                 {qv_log::field("detected_w", width), qv_log::field("detected_h", height),
                  qv_log::field("old_w", old.screen_width), qv_log::field("old_h", old.screen_height)});
  }
}

namespace {
class NotingCapture final : public qv_runtime::CaptureBackend {
 public:
  NotingCapture(AppState& state, qv_runtime::CaptureHandle inner) : state_(state), inner_(std::move(inner)) {}
  do_zave::CoreResult<std::vector<qv_runtime::ScreenInfo>> list_screens() override { return inner_->list_screens(); }
  do_zave::CoreResult<do_zave::CapturedFrame> capture_screen(std::uint32_t screen_id) override {
    auto frame = inner_->capture_screen(screen_id);
    if (frame && frame->image.width != 0 && frame->image.height != 0) {
      note_screenshot_worked(state_, frame->image.width, frame->image.height);
    }
    return frame;
  }
  do_zave::CoreResult<do_zave::CapturedFrame> capture_region(std::uint32_t screen_id,
                                                             const do_zave::Rect& rect) override {
    auto frame = inner_->capture_region(screen_id, rect);
    if (frame) {
      // The region's picture does not tell the screen's size; the backend's
      // screen list does, after a screenshot it took.
      std::uint32_t w = 0, h = 0;
      if (auto screens = inner_->list_screens(); screens && !screens->empty()) {
        w = screens->front().width;
        h = screens->front().height;
      }
      note_screenshot_worked(state_, w, h);
    }
    return frame;
  }

 private:
  AppState& state_;
  qv_runtime::CaptureHandle inner_;
};
}  // namespace

qv_runtime::CaptureHandle capture_noting_success(AppState& state, qv_runtime::CaptureHandle inner) {
  if (!inner) return inner;
  return std::make_shared<NotingCapture>(state, std::move(inner));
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
