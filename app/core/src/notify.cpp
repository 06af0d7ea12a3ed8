// Desktop notifications over the session bus (org.freedesktop.Notifications).
#include <gio/gio.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"
#include "session_bus.hpp"

namespace qv_app_lib {

namespace {

constexpr const char* kNotifyTarget = "qv_app_lib::capture_hotkey";
constexpr gint32 kNotificationExpireMs = 8000;
// Some daemons drop a notification once its sender leaves the bus: the
// connection is kept a little longer than the notification is shown.
constexpr auto kKeepConnection = std::chrono::milliseconds(8500);

void release_connection(GDBusConnection* conn) {
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

// Holds the connection of a shown notification on a thread of its own.
void keep_then_release(GDBusConnection* conn) {
  try {
    std::thread([conn] {
      std::this_thread::sleep_for(kKeepConnection);
      release_connection(conn);
    }).detach();
  } catch (const std::system_error&) {
    release_connection(conn);
  }
}

}  // namespace

std::expected<GDBusConnection*, std::string> open_own_session_connection() {
  GError* error = nullptr;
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
  return conn;
}

namespace {

// Shows the notification; on success the caller owns the connection it went
// out on.
std::expected<GDBusConnection*, std::string> show_notification(const std::string& title, const std::string& body) {
  auto opened = open_own_session_connection();
  if (!opened) return std::unexpected(opened.error());
  GDBusConnection* conn = *opened;
  GError* error = nullptr;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify",
                                                g_variant_new("(susssasa{sv}i)", "Korvane", 0u, "", title.c_str(),
                                                              body.c_str(), &actions, &hints, kNotificationExpireMs),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::string text = error ? error->message : "Notify failed";
    if (error) g_error_free(error);
    release_connection(conn);
    return std::unexpected(text);
  }
  g_variant_unref(reply);
  return conn;
}

}  // namespace

VoidText send_notification(const std::string& title, const std::string& body) {
  auto shown = show_notification(title, body);
  if (!shown) return std::unexpected(shown.error());
  release_connection(*shown);
  return {};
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
        qv_log::debug(kNotifyTarget, "desktop notification fehlgeschlagen (ignoriert)",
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
      auto shown = show_notification(next.first, next.second);
      if (shown) {
        keep_then_release(*shown);
      } else {
        qv_log::debug(kNotifyTarget, "desktop notification fehlgeschlagen (ignoriert)",
                      {qv_log::field("error", shown.error())});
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
