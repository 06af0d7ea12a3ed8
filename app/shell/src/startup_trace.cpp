#include "startup_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace qv_shell {

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void trace_startup(const char* what) {
  static const bool on = [] {
    const char* v = std::getenv("QV_SHELL_TRACE_STARTUP");
    return v && *v && std::string_view(v) != "0";
  }();
  if (!on) return;
  std::fprintf(stderr, "korvane-trace %s monotonic_ns=%llu\n", what, static_cast<unsigned long long>(monotonic_ns()));
  std::fflush(stderr);
}

}  // namespace qv_shell
