#pragma once
// Pointer control of the headless GNOME test desktop through mutter's own
// org.gnome.Mutter.RemoteDesktop (linked to an org.gnome.Mutter.ScreenCast
// stream of the primary monitor, which absolute motion needs). Tests use it
// to accept the portal's share dialog and to move the pointer.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace korvane_desktop {

class MutterPointer {
 public:
  MutterPointer() {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) {
      fail(err);
      return;
    }
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!bus_) {
      fail(err);
      return;
    }
    g_dbus_connection_set_exit_on_close(bus_, FALSE);

    GVariant* r = call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                       "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr);
    if (!r) return;
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    rd_session_ = path;
    g_variant_unref(r);

    r = call("org.gnome.Mutter.RemoteDesktop", rd_session_.c_str(), "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"));
    if (!r) return;
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    const std::string session_id = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(r);

    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "remote-desktop-session-id", g_variant_new_string(session_id.c_str()));
    r = call("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
             "CreateSession", g_variant_new("(@a{sv})", g_variant_builder_end(&b)));
    if (!r) return;
    g_variant_get(r, "(&o)", &path);
    sc_session_ = path;
    g_variant_unref(r);

    GVariantBuilder p;
    g_variant_builder_init(&p, G_VARIANT_TYPE_VARDICT);
    r = call("org.gnome.Mutter.ScreenCast", sc_session_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
             g_variant_new("(s@a{sv})", "", g_variant_builder_end(&p)));
    if (!r) return;
    g_variant_get(r, "(&o)", &path);
    stream_ = path;
    g_variant_unref(r);

    r = call("org.gnome.Mutter.RemoteDesktop", rd_session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start",
             nullptr);
    if (!r) return;
    g_variant_unref(r);
    ok_ = true;
  }

  ~MutterPointer() {
    if (bus_) {
      if (!rd_session_.empty()) {
        GVariant* r = call("org.gnome.Mutter.RemoteDesktop", rd_session_.c_str(),
                           "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr);
        if (r) g_variant_unref(r);
      }
      g_object_unref(bus_);
    }
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  bool move(double x, double y) {
    GVariant* r = call("org.gnome.Mutter.RemoteDesktop", rd_session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                       "NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream_.c_str(), x, y));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

  bool key(std::uint32_t code) {
    for (gboolean pressed : {gboolean(TRUE), gboolean(FALSE)}) {
      GVariant* r = call("org.gnome.Mutter.RemoteDesktop", rd_session_.c_str(),
                         "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeycode",
                         g_variant_new("(ub)", code, pressed));
      if (!r) return false;
      g_variant_unref(r);
    }
    return true;
  }

  bool click(double x, double y) {
    if (!move(x, y)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (gboolean pressed : {gboolean(TRUE), gboolean(FALSE)}) {
      GVariant* r = call("org.gnome.Mutter.RemoteDesktop", rd_session_.c_str(),
                         "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerButton",
                         g_variant_new("(ib)", 272, pressed));  // BTN_LEFT
      if (!r) return false;
      g_variant_unref(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    return true;
  }

 private:
  void fail(GError* err) {
    error_ = err ? err->message : "unknown error";
    if (err) g_error_free(err);
  }

  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* params) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              10000, nullptr, &err);
    if (!r) fail(err);
    return r;
  }

  GDBusConnection* bus_ = nullptr;
  std::string rd_session_, sc_session_, stream_, error_;
  bool ok_ = false;
};

// Accepts the portal's ScreenCast share dialog on the 1280x720 desktop:
// waits (through `pixel`, a screenshot sampler) until the dialog's Share
// button shows, selects the monitor row, waits for Share to turn active and
// clicks it. Gives up (clicking Cancel, so the portal call returns) after
// `limit`. `done()` tells that the portal call has returned.
template <typename Pixel, typename Done>
bool accept_share_dialog(MutterPointer& pointer, Pixel pixel, Done done,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
  // Where the dialog's parts sit: on the desktop, and scaled down in the
  // overview (the shell may still open it at start-up).
  struct Layout {
    int share_x, share_y, row_x, row_y, cancel_x, cancel_y;
  };
  static constexpr Layout kLayouts[] = {{852, 248, 640, 401, 430, 248}, {842, 240, 640, 386, 441, 240}};
  // Share is pale blue while no monitor is chosen, full blue once one is.
  auto share_colour = [&](const Layout& l, bool active) {
    auto p = pixel(l.share_x, l.share_y);
    if (!p) return false;
    const int r = (*p)[0], g = (*p)[1], b = (*p)[2];
    return active ? (b > 180 && r < 100 && g < 170) : (b > 200 && r > 110 && r < 200);
  };
  const auto end = std::chrono::steady_clock::now() + limit;
  // The shell may leave the overview while the dialog is up, so the layout is
  // looked for again on every round.
  const Layout* found = nullptr;
  while (!done() && std::chrono::steady_clock::now() < end) {
    found = nullptr;
    bool active = false;
    for (const auto& l : kLayouts) {
      if (share_colour(l, true)) {
        found = &l;
        active = true;
      } else if (!found && share_colour(l, false)) {
        found = &l;
      }
    }
    if (found && active) {
      pointer.click(found->share_x, found->share_y);
    } else if (found) {
      pointer.click(found->row_x, found->row_y);
    }
    for (int i = 0; i < 8 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 50 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!done()) {
    // So the portal call returns.
    const Layout& l = found ? *found : kLayouts[0];
    pointer.click(l.cancel_x, l.cancel_y);
  }
  return done();
}

}  // namespace korvane_desktop
