#include "qv_shell/instance.hpp"

#include <fstream>
#include <utility>
#include <vector>

namespace qv_shell {

namespace {

constexpr const char* kApplicationXml =
    "<node>"
    "  <interface name='org.freedesktop.Application'>"
    "    <method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "    <method name='Open'>"
    "      <arg type='as' name='uris' direction='in'/><arg type='s' name='hint' direction='in'/>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "    <method name='ActivateAction'>"
    "      <arg type='s' name='action_name' direction='in'/><arg type='av' name='parameter' direction='in'/>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

constexpr const char* kClosingError = "org.korvane.Korvane.Error.Closing";
// How long an owner without Korvane's object is taken for a Korvane that is
// ending (it releases the name right after unexporting) before it counts as
// another program.
constexpr gint64 kEndingWithinUs = 3 * G_USEC_PER_SEC;

// DBus name request flags and answers (dbus-shared.h).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

std::string error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  gchar* remote = g_dbus_error_get_remote_error(error);
  std::string text = error->message;
  if (remote) {
    // The message GDBus builds already starts with the remote error's name.
    g_dbus_error_strip_remote_error(error);
    text = std::string(remote) + ": " + error->message;
    g_free(remote);
  }
  return text;
}

bool remote_error_is(GError* error, const char* name) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool same = remote != nullptr && g_strcmp0(remote, name) == 0;
  g_free(remote);
  return same;
}

GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* params, const GVariantType* reply,
                   GError** error) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, params, reply, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error);
}

// What a start from the menu can do when the session bus itself refuses.
constexpr const char* kRestartSession =
    "Abhilfe: sich ab- und wieder anmelden (ein neuer Sitzungsbus), dann Korvane erneut starten.";

// " (pid 1234, python3)" for the messages about another owner, `pid` being the
// word for it ("PID" in German); empty when the bus cannot tell.
std::string describe_owner(GDBusConnection* bus, const std::string& unique, const char* pid_word) {
  GVariant* r = call_bus(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", unique.c_str()), G_VARIANT_TYPE("(u)"),
                         nullptr);
  if (r == nullptr) return {};
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  std::string comm;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::getline(in, comm);
  return std::string(" (") + pid_word + " " + std::to_string(pid) + (comm.empty() ? "" : ", " + comm) + ")";
}

// The launcher's token that lets the raised window take the focus (Wayland's
// xdg-activation, X11's startup notification), passed on as GApplication does.
GVariant* platform_data() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN"); token && *token) {
    g_variant_builder_add(&b, "{sv}", "activation-token", g_variant_new_string(token));
  }
  if (const char* id = g_getenv("DESKTOP_STARTUP_ID"); id && *id) {
    g_variant_builder_add(&b, "{sv}", "desktop-startup-id", g_variant_new_string(id));
  }
  return g_variant_builder_end(&b);
}

std::string token_of(GVariant* data) {
  const gchar* token = nullptr;
  if (data && (g_variant_lookup(data, "activation-token", "&s", &token) ||
               g_variant_lookup(data, "desktop-startup-id", "&s", &token))) {
    return token;
  }
  return {};
}

}  // namespace

struct Instance::State {
  GDBusConnection* bus = nullptr;
  guint object = 0;
  std::string identifier;
  bool owned = false;
  ActivateHandler handler;
  // Second starts that came before the window existed, answered once it does.
  std::vector<std::pair<GDBusMethodInvocation*, std::string>> waiting;

  ~State() {
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (bus) g_object_unref(bus);
  }

  void answer(GDBusMethodInvocation* invocation, const std::string& token) {
    if (handler(token)) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, kClosingError, "Korvane is closing");
    }
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(method, "ActivateAction") == 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "Korvane has no application actions");
      return;
    }
    // Activate (a{sv}) and Open (as, s, a{sv}): Korvane opens no files given
    // on its command line, so both just bring the window.
    GVariant* platform = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
    std::string token = token_of(platform);
    g_variant_unref(platform);
    if (!self->handler) {
      self->waiting.emplace_back(invocation, std::move(token));
      return;
    }
    self->answer(invocation, token);
  }
};

std::string application_object_path(const std::string& identifier) {
  std::string path = "/" + identifier;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

Instance::~Instance() { delete state_; }

InstanceClaim Instance::claim(const std::string& identifier, std::chrono::milliseconds answer_within) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    InstanceClaim claim{InstanceRole::NoBus, "korvane: no session bus (" + error_text(error) +
                                                 "); a second start of Korvane cannot find this one"};
    if (error) g_error_free(error);
    return claim;
  }
  delete state_;
  state_ = new State;
  state_->bus = bus;
  state_->identifier = identifier;
  const std::string path = application_object_path(identifier);

  // Exported before the name is taken: whoever finds the name finds the object.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kApplicationXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&State::on_method, nullptr, nullptr, {}};
  state_->object = g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0], &vtable, state_, nullptr,
                                                     &error);
  g_dbus_node_info_unref(node);
  if (state_->object == 0) {
    InstanceClaim claim{InstanceRole::Refused,
                        "korvane: cannot export " + path + " on the session bus (" + error_text(error) +
                            "); not starting",
                        "Korvane kann sich nicht am Sitzungsbus anmelden (das Objekt " + path +
                            " lässt sich dort nicht bereitstellen). " + kRestartSession};
    g_clear_error(&error);
    return claim;
  }

  const gint64 deadline = g_get_monotonic_time() +
                          std::chrono::duration_cast<std::chrono::microseconds>(answer_within).count();
  const std::string seconds = std::to_string((answer_within.count() + 999) / 1000);
  // The owner last seen without our object, and since when.
  std::string unexported_owner;
  gint64 unexported_since = 0;
  for (;;) {
    GVariant* r = call_bus(bus, "RequestName", g_variant_new("(su)", identifier.c_str(), kDoNotQueue),
                           G_VARIANT_TYPE("(u)"), &error);
    if (r == nullptr) {
      InstanceClaim claim{InstanceRole::Refused,
                          "korvane: the session bus does not let Korvane own " + identifier + " (" + error_text(error) +
                              "); not starting",
                          "Der Sitzungsbus lässt Korvane den Namen " + identifier + " nicht nehmen. " +
                              kRestartSession};
      g_clear_error(&error);
      return claim;
    }
    guint32 answer = 0;
    g_variant_get(r, "(u)", &answer);
    g_variant_unref(r);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      state_->owned = true;
      return {InstanceRole::First, {}};
    }

    // Somebody else has it: ask that very connection (not whoever holds the
    // name a moment later) to show its window.
    r = call_bus(bus, "GetNameOwner", g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(s)"), nullptr);
    std::string owner;
    if (r) {
      const gchar* unique = nullptr;
      g_variant_get(r, "(&s)", &unique);
      owner = unique;
      g_variant_unref(r);
    }
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) {
      return {InstanceRole::Refused,
              "korvane: " + identifier + " did not become free within " + seconds + " s; not starting a second Korvane",
              "Ein Korvane, das sich gerade beendet, hat den Namen " + identifier + " nach " + seconds +
                  " s noch nicht freigegeben; ein zweites Korvane startet darum nicht. Abhilfe: einen Moment "
                  "warten und Korvane erneut starten."};
    }
    if (owner.empty()) {  // given up just now: request it again
      g_usleep(20 * 1000);
      continue;
    }
    r = g_dbus_connection_call_sync(bus, owner.c_str(), path.c_str(), "org.freedesktop.Application", "Activate",
                                    g_variant_new("(@a{sv})", platform_data()), nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(left_ms), nullptr, &error);
    if (r) {
      g_variant_unref(r);
      return {InstanceRole::Shown, "korvane: Korvane is already running; its window is shown"};
    }
    const bool gone = remote_error_is(error, kClosingError) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    // A Korvane that is ending takes its object off the bus a moment before
    // it lets the name go: for a short while that looks like a foreign owner.
    const bool unexported = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
    if (unexported && owner != unexported_owner) {
      unexported_owner = owner;
      unexported_since = g_get_monotonic_time();
    }
    if (unexported && g_get_monotonic_time() - unexported_since < kEndingWithinUs) {
      g_clear_error(&error);
      g_usleep(50 * 1000);
      continue;
    }
    if (gone) {
      // The running Korvane is closing: the name is free in a moment.
      g_clear_error(&error);
      g_usleep(50 * 1000);
      continue;
    }
    const std::string who = describe_owner(bus, owner, "pid");
    const std::string who_de = describe_owner(bus, owner, "PID");
    InstanceClaim claim;
    claim.role = InstanceRole::Refused;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      claim.message = "korvane: the running Korvane" + who + " did not answer within " + seconds +
                      " s; not starting a second one, which would write the same project. Wait for it or end it, "
                      "then start Korvane again";
      claim.notice = "Das laufende Korvane" + who_de + " antwortet seit " + seconds +
                     " s nicht. Ein zweites startet nicht, weil beide dasselbe Projekt schreiben würden. Abhilfe: "
                     "warten, bis es wieder antwortet, oder es beenden; dann Korvane erneut starten.";
    } else {
      claim.message = "korvane: the bus name " + identifier + " is held by another program" + who +
                      " that does not answer as Korvane does (" + error_text(error) +
                      "); not starting, so that no second program writes Korvane's projects";
      claim.notice = "Ein anderes Programm" + who_de + " hält den Bus-Namen " + identifier +
                     " und antwortet nicht wie Korvane. Korvane startet nicht, damit kein zweites Programm seine "
                     "Projekte schreibt. Abhilfe: dieses Programm beenden, dann Korvane erneut starten.";
    }
    g_clear_error(&error);
    return claim;
  }
}

void Instance::set_activate_handler(ActivateHandler handler) {
  if (!state_) return;
  state_->handler = std::move(handler);
  if (!state_->handler) return;
  auto waiting = std::exchange(state_->waiting, {});
  for (auto& [invocation, token] : waiting) state_->answer(invocation, token);
}

void Instance::release() {
  if (!state_ || !state_->bus) return;
  for (auto& [invocation, token] : std::exchange(state_->waiting, {})) {
    g_dbus_method_invocation_return_dbus_error(invocation, kClosingError, "Korvane is closing");
  }
  if (state_->object) g_dbus_connection_unregister_object(state_->bus, state_->object);
  state_->object = 0;
  if (state_->owned) {
    GVariant* r = call_bus(state_->bus, "ReleaseName", g_variant_new("(s)", state_->identifier.c_str()),
                           G_VARIANT_TYPE("(u)"), nullptr);
    if (r) g_variant_unref(r);
    state_->owned = false;
  }
  g_dbus_connection_flush_sync(state_->bus, nullptr, nullptr);
}

}  // namespace qv_shell
