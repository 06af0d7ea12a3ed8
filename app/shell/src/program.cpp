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
#include "qv_shell/instance.hpp"

namespace qv_shell {

namespace {

// How long a second start waits for the running Korvane's answer: its main
// loop may be busy for a while on a loaded machine, but one that is stuck
// must not leave the second start waiting for ever.
constexpr std::chrono::milliseconds kAnswerWithin{20000};

// A start from the desktop's menu has no terminal: why it did not start is
// told as a desktop notification too (nothing happens without a server).
void tell_on_desktop(const std::string& message) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  std::string body = message;
  if (body.rfind("korvane: ", 0) == 0) body.erase(0, 9);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Korvane", 0u, "", "Korvane startet nicht", body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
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
      tell_on_desktop(claim.message);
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
