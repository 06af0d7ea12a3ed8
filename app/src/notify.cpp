// Desktop notifications over the session bus (org.freedesktop.Notifications).
#include <gio/gio.h>

#include <deque>
#include <mutex>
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

namespace {

// One sender thread for the process keeps the notifications in the order
// they were asked for ("started" before "finished") without blocking callers.
class Notifier {
 public:
  void post(std::string title, std::string body) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(title), std::move(body));
    if (!running_) {
      running_ = true;
      try {
        std::thread([this] { drain(); }).detach();
      } catch (const std::system_error& e) {
        running_ = false;
        queue_.clear();
        qv_log::warn("qv_app_lib::commands", "desktop notification fehlgeschlagen (ignoriert)",
                     {qv_log::field("error", e.what())});
      }
    }
  }

 private:
  void drain() {
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      auto r = send_notification(next.first, next.second);
      if (!r) {
        qv_log::warn("qv_app_lib::commands", "desktop notification fehlgeschlagen (ignoriert)",
                     {qv_log::field("error", r.error())});
      }
    }
  }
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool running_ = false;
};

// Never destroyed: its thread may still be sending while the process exits.
Notifier& notifier() {
  static auto* n = new Notifier;
  return *n;
}

}  // namespace

void notify_desktop(std::string title, std::string body) { notifier().post(std::move(title), std::move(body)); }

}  // namespace qv_app_lib
