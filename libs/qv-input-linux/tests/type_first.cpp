// One fresh program run on the test desktop: sets up the RemoteDesktop portal
// session and, as its very first action, types the text given. Exits 0 when
// the backend reported the text typed.
#include <cstdio>

#include "qv_input_linux/portal.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TEXT\n", argv[0]);
    return 2;
  }
  auto backend = qv_input_linux::PortalBackend::start(std::nullopt, {});
  if (!backend) {
    std::fprintf(stderr, "type-first: %s\n", backend.error().message().c_str());
    return 1;
  }
  if (auto typed = (*backend)->type_text(argv[1]); !typed) {
    std::fprintf(stderr, "type-first: %s\n", typed.error().message().c_str());
    return 1;
  }
  return 0;
}
