#include "qv_shell/program.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "qv_shell/context.hpp"
#include "qv_shell/dialogs.hpp"
#include "qv_shell/instance.hpp"
#include "test_hooks.hpp"

namespace qv_shell {

namespace {

// How long a second start waits for the running Korvane's answer: its main
// loop may be busy for a while on a loaded machine, but one that is stuck
// must not leave the second start waiting for ever.
constexpr std::chrono::milliseconds kAnswerWithin{20000};

constexpr const char* kRefusedTitle = "Korvane startet nicht";

// The notification server's name, or empty when none answers.
std::string notification_server(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "GetServerInformation", nullptr,
                                            G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr,
                                            nullptr);
  if (r == nullptr) return {};
  const gchar* name = nullptr;
  g_variant_get(r, "(&s&s&s&s)", &name, nullptr, nullptr, nullptr);
  std::string out = name ? name : "";
  g_variant_unref(r);
  return out;
}

void notify(GDBusConnection* bus, const std::string& body) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Korvane", 0u, "", kRefusedTitle, body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

void show_refusal_dialog(const std::string& notice) {
  if constexpr (kTestHooks) {
    // Test seam: the dialog is written to QV_TEST_DIALOG_LOG instead.
    if (auto script = DialogScript::from_env()) {
      script->record(
          nlohmann::json{{"kind", "message"}, {"title", kRefusedTitle}, {"message", notice}, {"level", "error"}});
      return;
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             kRefusedTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", notice.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Korvane");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// A start from the desktop's menu has no terminal: why it did not start and
// what to do is told as a desktop notification, and in a dialog too where
// the desktop shows no notification or only the first line of its body
// (GNOME Shell's banners), so that the whole text can be read.
void tell_on_desktop(const std::string& notice) {
  std::string server;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    server = notification_server(bus);
    if (!server.empty()) notify(bus, notice);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (server.empty() || server == "gnome-shell") show_refusal_dialog(notice);
}

}  // namespace

void run_program(int argc, char** argv, const AppStarter& start) {
  // Browser storage (localStorage of the page) lives under the program name.
  g_set_prgname("korvane");
  g_set_application_name("Korvane");

  ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") {
      options.automation = true;
    } else {
      std::fprintf(stderr, "korvane: ignoring unknown argument %s\n", argv[i]);
    }
  }
  ShellContext context = build_context_or_exit("/korvane/app");
  // One Korvane per session: the name is ours from here to the end, or the
  // Korvane that has it shows its window and this start ends.
  static Instance instance;
  const InstanceClaim claim = instance.claim(context.identifier, kAnswerWithin);
  switch (claim.role) {
    case InstanceRole::First: break;
    case InstanceRole::NoBus: std::fprintf(stderr, "%s\n", claim.message.c_str()); break;
    case InstanceRole::Shown:
      std::fprintf(stderr, "%s\n", claim.message.c_str());
      std::fflush(nullptr);
      _exit(0);
    case InstanceRole::Refused:
      std::fprintf(stderr, "%s\n", claim.message.c_str());
      std::fflush(nullptr);
      tell_on_desktop(claim.notice);
      _exit(1);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "korvane: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    std::fflush(nullptr);
    _exit(1);
  }
  // Lives until the process ends; the core holds on to it as its AppHandle.
  auto* shell = new Shell(std::move(context), options);
  shell->set_command_handler(start(*shell));
  instance.set_activate_handler([shell](const std::string& token) { return shell->activate(token); });
  const int status = shell->run();
  // The window is gone: a start from now on is the next Korvane.
  instance.release();
  // Threads the core started (probes, script runs, listeners) end with the
  // process; nothing waits for them.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace qv_shell
