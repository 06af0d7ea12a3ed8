// Desktop notifications over the session bus (org.freedesktop.Notifications).
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"
#include "session_bus.hpp"

namespace qv_app_lib {

namespace {

constexpr const char* kNotifyTarget = "qv_app_lib::capture_hotkey";
constexpr gint32 kNotificationExpireMs = 8000;

void release_connection(GDBusConnection* conn) {
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

void close_notification(GDBusConnection* conn, guint32 id) {
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "CloseNotification",
                                            g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                            nullptr);
  if (r) g_variant_unref(r);
}

// The notifications shown and not yet withdrawn. GNOME Shell keeps a banner
// on the screen for as long as the user is idle, whatever the expiry asked
// for: each one is withdrawn after its time, or at once when a run hides the
// window or the program ends, so that no banner stays over the screen a
// script looks at. One thread withdraws them as they fall due (a sleeping
// thread for each one kept a thread more per run for 8 s).
class Shown {
 public:
  // Withdrawals so far: a notification asked for before the latest one goes
  // as soon as it is shown.
  std::uint64_t epoch() const { return epoch_.load(); }
  void add(GDBusConnection* conn, guint32 id, std::uint64_t asked_in) {
    if (asked_in != epoch_.load()) {
      finish(Entry{conn, id, {}});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (!expiring_) {
        try {
          std::thread([this] { expire(); }).detach();
          expiring_ = true;
        } catch (const std::system_error&) {
        }
      }
      if (expiring_) {
        open_.emplace(next_++, Entry{conn, id, std::chrono::steady_clock::now() + kExpire});
        cv_.notify_one();
        return;
      }
    }
    finish(Entry{conn, id, {}});
  }
  void withdraw_all() {
    ++epoch_;
    std::map<std::uint64_t, Entry> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(open_);
    }
    for (auto& [key, e] : all) finish(e);
  }

 private:
  static constexpr std::chrono::milliseconds kExpire{kNotificationExpireMs};
  struct Entry {
    GDBusConnection* conn;
    guint32 id;
    std::chrono::steady_clock::time_point due;
  };
  // The withdrawing thread: all expire after the same time, so the oldest
  // entry is always the next one due.
  void expire() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (open_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto first = open_.begin();
      if (std::chrono::steady_clock::now() < first->second.due) {
        cv_.wait_until(lock, first->second.due);
        continue;
      }
      const Entry e = first->second;
      open_.erase(first);
      lock.unlock();
      finish(e);
      lock.lock();
    }
  }
  static void finish(const Entry& e) {
    if (e.id != 0) close_notification(e.conn, e.id);
    release_connection(e.conn);
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> open_;
  std::uint64_t next_ = 0;
  bool expiring_ = false;
  std::atomic<std::uint64_t> epoch_{0};
};

// Never destroyed: its thread may still be waiting while the process exits.
Shown& shown() {
  static auto* s = new Shown;
  return *s;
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
// out on and gets the notification's id.
std::expected<std::pair<GDBusConnection*, guint32>, std::string> show_notification(const std::string& title,
                                                                                   const std::string& body) {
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
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return std::pair{conn, id};
}

}  // namespace

VoidText send_notification(const std::string& title, const std::string& body) {
  auto shown = show_notification(title, body);
  if (!shown) return std::unexpected(shown.error());
  release_connection(shown->first);
  return {};
}

namespace {

// One sender thread for the process keeps the notifications in the order
// they were asked for ("started" before "finished") without blocking callers.
class Notifier {
 public:
  void post(std::string title, std::string body) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(title), std::move(body), shown().epoch()});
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
      Item next;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      auto sent = show_notification(next.title, next.body);
      if (sent) {
        shown().add(sent->first, sent->second, next.asked_in);
      } else {
        qv_log::debug(kNotifyTarget, "desktop notification fehlgeschlagen (ignoriert)",
                      {qv_log::field("error", sent.error())});
      }
    }
  }
  struct Item {
    std::string title, body;
    std::uint64_t asked_in;
  };
  std::mutex mutex_;
  std::deque<Item> queue_;
  bool running_ = false;
};

// Never destroyed: its thread may still be sending while the process exits.
Notifier& notifier() {
  static auto* n = new Notifier;
  return *n;
}

}  // namespace

void notify_desktop(std::string title, std::string body) { notifier().post(std::move(title), std::move(body)); }

void withdraw_desktop_notifications() { shown().withdraw_all(); }

}  // namespace qv_app_lib
