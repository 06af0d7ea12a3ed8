#include "qv_shell/program.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "qv_shell/context.hpp"

namespace qv_shell {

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
