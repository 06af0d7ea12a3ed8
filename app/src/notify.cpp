// Desktop notifications over the session bus (org.freedesktop.Notifications).
#include <gio/gio.h>

#include <thread>

#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

VoidText send_notification(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  // A connection of our own: the shared one would tie this call to
  // whichever main context owns it.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (conn == nullptr) {
    std::string text = error ? error->message : "connection failed";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", "Korvane", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  VoidText result;
  if (reply == nullptr) {
    result = std::unexpected(std::string(error ? error->message : "Notify failed"));
    if (error) g_error_free(error);
  } else {
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return result;
}

void notify_desktop(std::string title, std::string body) {
  try {
    std::thread([title = std::move(title), body = std::move(body)] {
      auto r = send_notification(title, body);
      if (!r) {
        qv_log::warn("qv_app_lib::commands", "desktop notification fehlgeschlagen (ignoriert)",
                     {qv_log::field("error", r.error())});
      }
    }).detach();
  } catch (const std::system_error& e) {
    qv_log::warn("qv_app_lib::commands", "desktop notification fehlgeschlagen (ignoriert)",
                 {qv_log::field("error", e.what())});
  }
}

}  // namespace qv_app_lib
