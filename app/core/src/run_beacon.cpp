// The way back to a run whose window is hidden while no input device can
// report F9: a notification with a Stop action. (A second start of the
// program reaches the window through the bus name the shell owns.)
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"
#include "session_bus.hpp"

namespace qv_app_lib {

namespace {

constexpr const char* kBeaconTarget = "qv_app_lib::commands";

struct Beacon {
  std::string title;
  std::string body;
  RunBeaconCallbacks callbacks;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  guint32 notification = 0;
  // `shown` once the desktop has answered the notification (or it could not
  // be sent); `done` once it has been withdrawn and the connection closed.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool shown = false;
  bool done = false;
  ~Beacon() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

void call_safely(const std::function<void()>& f) {
  try {
    if (f) f();
  } catch (...) {
    qv_log::error(kBeaconTarget, "skript-lauf: aktion fehlgeschlagen");
  }
}

void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
  auto* b = static_cast<Beacon*>(data);
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(params, "(u&s)", &id, &action);
  if (id == 0 || id != b->notification) return;
  if (g_strcmp0(action, "stop") == 0) {
    call_safely(b->callbacks.stop);
  } else {
    call_safely(b->callbacks.show);
  }
}

GDBusConnection* own_session_connection() {
  auto conn = open_own_session_connection();
  if (conn) return *conn;
  qv_log::debug(kBeaconTarget, "skript-lauf: keine sitzungs-verbindung", {qv_log::field("error", conn.error())});
  return nullptr;
}

guint32 show_with_stop(GDBusConnection* conn, const Beacon& b) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const char* s : {"default", "Korvane zeigen"}) g_variant_builder_add(&actions, "s", s);
  // A beacon without a Stop (a recording's: F8 and F9 end it) offers none.
  if (b.callbacks.stop) {
    for (const char* s : {"stop", "Stopp"}) g_variant_builder_add(&actions, "s", s);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Low urgency: GNOME Shell puts it straight into its message list, with no
  // banner over the screen the script works on (a critical one stayed at the
  // top centre for the whole run); resident: it stays there, a click on it
  // bringing the window with its Stop, until the run withdraws it.
  g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(0));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify",
                                                g_variant_new("(susssasa{sv}i)", "Korvane", 0u, "", b.title.c_str(),
                                                              b.body.c_str(), &actions, &hints, 0),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    // The run's warning points the user at this notification: its loss is worth a warning.
    qv_log::warn(kBeaconTarget,
                 "benachrichtigung des laufs fehlgeschlagen — Stopp nur im Fenster oder per erneutem Start",
                 {qv_log::field("error", error ? error->message : "Notify failed")});
    if (error) g_error_free(error);
    return 0;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

}  // namespace

bool notifications_have_actions() {
  auto conn = open_own_session_connection();
  if (!conn) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(*conn, "org.freedesktop.Notifications",
                                                "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  bool actions = false;
  if (reply) {
    GVariantIter* caps = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(reply, "(as)", &caps);
    while (g_variant_iter_loop(caps, "&s", &cap)) {
      if (g_strcmp0(cap, "actions") == 0) actions = true;
    }
    g_variant_iter_free(caps);
    g_variant_unref(reply);
  } else {
    qv_log::warn(kBeaconTarget, "benachrichtigungs-server nicht erreichbar",
                 {qv_log::field("error", error ? error->message : "GetCapabilities failed")});
    g_clear_error(&error);
  }
  g_dbus_connection_close_sync(*conn, nullptr, nullptr);
  g_object_unref(*conn);
  return actions;
}

namespace {

void mark_shown(Beacon& b) {
  std::lock_guard lock(b.done_mutex);
  b.shown = true;
  b.done_cv.notify_all();
}

void run_beacon(const std::shared_ptr<Beacon>& b) {
  // Made before this thread's own context is pushed: a connection queues its
  // "closed" emission on the context it was made in, and that emission holds
  // the connection, which holds the context. On this context, which runs no
  // more after the close, it kept the context with its eventfd alive for
  // good, one per run.
  GDBusConnection* conn = own_session_connection();
  g_main_context_push_thread_default(b->context);
  if (conn != nullptr) {
    const guint signal = g_dbus_connection_signal_subscribe(conn, "org.freedesktop.Notifications",
                                                            "org.freedesktop.Notifications", "ActionInvoked",
                                                            "/org/freedesktop/Notifications", nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, on_action, b.get(), nullptr);
    b->notification = show_with_stop(conn, *b);
    mark_shown(*b);
    g_main_loop_run(b->loop);
    if (b->notification != 0) {
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "CloseNotification",
                                                g_variant_new("(u)", b->notification), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    g_dbus_connection_signal_unsubscribe(conn, signal);
  } else {
    mark_shown(*b);
    g_main_loop_run(b->loop);
  }
  // A signal that came after the loop had stopped waits here for its
  // delivery, holding the subscription, which holds the context; none comes
  // after the unsubscribe.
  while (g_main_context_iteration(b->context, FALSE)) {
  }
  g_main_context_pop_thread_default(b->context);
  if (conn != nullptr) {
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
}

gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

RunBeaconClose start_run_beacon(std::string title, std::string body, RunBeaconCallbacks callbacks) {
  auto b = std::make_shared<Beacon>();
  b->title = std::move(title);
  b->body = std::move(body);
  b->callbacks = std::move(callbacks);
  b->context = g_main_context_new();
  b->loop = g_main_loop_new(b->context, FALSE);
  try {
    std::thread([b] {
      try {
        run_beacon(b);
      } catch (...) {
        qv_log::error(kBeaconTarget, "skript-lauf: benachrichtigung fehlgeschlagen");
      }
      std::lock_guard lock(b->done_mutex);
      b->shown = true;
      b->done = true;
      b->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return [] {};
  }
  // The run starts once the desktop has its notification: a script that ends
  // at once would otherwise have its result shown before its start.
  {
    std::unique_lock lock(b->done_mutex);
    b->done_cv.wait_for(lock, std::chrono::seconds(3), [&] { return b->shown; });
  }
  // An idle source waits in the context until the loop runs, so a close that
  // comes before the loop has started is not lost.
  // Returns once the notification is withdrawn (a few seconds at most): the
  // program may end right after.
  return [b, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      GSource* idle = g_idle_source_new();
      g_source_set_callback(idle, quit_loop, g_main_loop_ref(b->loop),
                            reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
      g_source_attach(idle, b->context);
      g_source_unref(idle);
    });
    std::unique_lock lock(b->done_mutex);
    b->done_cv.wait_for(lock, std::chrono::seconds(4), [&] { return b->done; });
  };
}

}  // namespace qv_app_lib
