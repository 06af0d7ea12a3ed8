// qv-rhai-run FILE | qv-rhai-run -e 'SCRIPT'
// Runs a script with the standard library only (modules from the script's
// folder, for -e the current one); prints the final value's
// debug form when it is not (), and the rendered error on stderr (exit 1).
// Strings, arrays, maps and BLOBs have the hosts' size limits.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "qv_rhai/engine.hpp"

namespace {
const char kUsage[] =
    "usage: qv-rhai-run FILE | qv-rhai-run -e SCRIPT\n"
    "Runs a Rhai script with the standard library; prints the final value\n"
    "when it is not (), an error on stderr (exit status 1).\n"
    "  -e SCRIPT   run the script given as text\n"
    "  -h, --help  show this help\n"
    "`import \"m\"` reads m.rhai from the script's folder (for -e the current one).\n";
}  // namespace

int main(int argc, char** argv) {
  std::string script;
  std::string module_root = ".";
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "-e") {
    script = argv[2];
  } else if (argc == 2) {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "qv-rhai-run: cannot read %s\n", argv[1]);
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    script = ss.str();
    // Modules beside the script: `import "loop"` reads loop.rhai in its folder.
    std::string path = argv[1];
    auto slash = path.rfind('/');
    if (slash != std::string::npos) module_root = slash == 0 ? "/" : path.substr(0, slash);
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  qv_rhai::Engine engine;
  engine.set_size_limits({});
  engine.set_module_resolver(qv_rhai::file_module_resolver(module_root));
  auto r = engine.eval(script);
  if (!r) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  if (!r->is_unit()) std::printf("%s\n", r->to_debug().c_str());
  return 0;
}
