#include "qv_shell/color_scheme.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string_view>

namespace qv_shell {
namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The old Read method wraps the value in one variant more; unwrap them all.
std::optional<std::uint32_t> scheme_of(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<std::uint32_t> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
  g_variant_unref(v);
  return out;
}

}  // namespace

struct ColorSchemeWatcher::State {
  GDBusConnection* connection = nullptr;
  GCancellable* cancellable = nullptr;
  guint subscription = 0;
  Callback callback;
  // Set once a SettingChanged arrived: a late answer to the first read must
  // not overwrite a newer value.
  bool changed = false;
  bool dead = false;
  // Held by the watcher, the signal subscription and each outstanding call,
  // all on the same main context.
  int refs = 1;

  void report(GVariant* value) {
    if (dead) return;
    if (auto scheme = scheme_of(value)) callback(*scheme);
  }
  State* ref() {
    ++refs;
    return this;
  }
  static void unref(gpointer data) {
    auto* self = static_cast<State*>(data);
    if (--self->refs == 0) {
      if (self->cancellable) g_object_unref(self->cancellable);
      if (self->connection) g_object_unref(self->connection);
      delete self;
    }
  }
};

namespace {

void on_read_reply(GObject* source, GAsyncResult* result, gpointer data);

void start_read(ColorSchemeWatcher::State* state, const char* method) {
  g_dbus_connection_call(state->connection, kBusName, kPath, kInterface, method,
                         g_variant_new("(ss)", kNamespace, kKey), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         state->cancellable, on_read_reply, state->ref());
}

void on_read_reply(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  auto* state = static_cast<ColorSchemeWatcher::State*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    const bool unknown_method = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_clear_error(&error);
    // Portals older than version 2 only have Read.
    if (!state->dead && unknown_method) start_read(state, "Read");
  } else {
    if (!state->changed) {
      GVariant* value = g_variant_get_child_value(reply, 0);
      state->report(value);
      g_variant_unref(value);
    }
    g_variant_unref(reply);
  }
  ColorSchemeWatcher::State::unref(state);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  auto* state = static_cast<ColorSchemeWatcher::State*>(data);
  if (std::string_view(ns) == kNamespace && std::string_view(key) == kKey) {
    state->changed = true;
    state->report(value);
  }
  g_variant_unref(value);
}

}  // namespace

ColorSchemeWatcher::ColorSchemeWatcher(GDBusConnection* connection, Callback callback) : state_(new State) {
  state_->callback = std::move(callback);
  if (!connection) return;
  state_->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  state_->cancellable = g_cancellable_new();
  state_->subscription = g_dbus_connection_signal_subscribe(connection, kBusName, kInterface, "SettingChanged", kPath,
                                                            kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed,
                                                            state_->ref(), &State::unref);
  start_read(state_, "ReadOne");
}

ColorSchemeWatcher::~ColorSchemeWatcher() {
  state_->dead = true;
  if (state_->connection) {
    g_cancellable_cancel(state_->cancellable);
    g_dbus_connection_signal_unsubscribe(state_->connection, state_->subscription);
  }
  State::unref(state_);
}

void apply_color_scheme(std::uint32_t scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE, nullptr);
}

}  // namespace qv_shell
