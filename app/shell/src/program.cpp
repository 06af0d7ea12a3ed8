#include "qv_shell/program.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "qv_shell/context.hpp"

namespace qv_shell {

namespace {

// While a script run hides the window of a running Korvane, that instance
// holds its identifier as a bus name: starting the program again shows the
// running window (with the run and its Stop) instead of a second instance.
bool show_running_instance(const std::string& identifier) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  std::string path = "/" + identifier;
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, identifier.c_str(), path.c_str(), (identifier + ".Run").c_str(),
                                                "Show", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000,
                                                nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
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
  if (!options.automation && show_running_instance(context.identifier)) {
    std::fprintf(stderr, "korvane: a running Korvane is executing a script; its window is shown\n");
    std::fflush(nullptr);
    _exit(0);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "korvane: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    std::fflush(nullptr);
    _exit(1);
  }
  // Lives until the process ends; the core holds on to it as its AppHandle.
  auto* shell = new Shell(std::move(context), options);
  shell->set_command_handler(start(*shell));
  const int status = shell->run();
  // Threads the core started (probes, script runs, listeners) end with the
  // process; nothing waits for them.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace qv_shell
