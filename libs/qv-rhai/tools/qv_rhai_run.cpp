// qv-rhai-run FILE | qv-rhai-run -e 'SCRIPT'
// Runs a script with the standard library only; prints the final value's
// debug form when it is not (), and the rendered error on stderr (exit 1).
// Strings, arrays, maps and BLOBs have the hosts' size limits.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "qv_rhai/engine.hpp"

int main(int argc, char** argv) {
  std::string script;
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
  } else {
    std::fprintf(stderr, "usage: qv-rhai-run FILE | qv-rhai-run -e SCRIPT\n");
    return 2;
  }
  qv_rhai::Engine engine;
  engine.set_size_limits({});
  auto r = engine.eval(script);
  if (!r) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  if (!r->is_unit()) std::printf("%s\n", r->to_debug().c_str());
  return 0;
}
