// libFuzzer entry: any input is compiled and, when it parses, evaluated.
// Runs are bounded by operation count and allocated bytes so endless or
// exploding scripts end as ordinary terminations instead of time-outs.
//
// With QV_RHAI_FUZZ_TRACE=FILE set, each input's printed lines and its result
// (the final value's debug form when it is not (), or the error text) are
// appended to FILE in the form qv-rhai-run writes them to stdout and stderr:
// the test command compares the two over the seed corpus, so a seed that
// fails or is cut short in the sanitized build shows up instead of silently
// taking the fuzzer's time.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv_rhai/engine.hpp"

namespace {

constexpr std::uint64_t kMaxOperations = 20000;

FILE* trace_file() {
  static FILE* f = [] {
    const char* path = std::getenv("QV_RHAI_FUZZ_TRACE");
    return path && *path ? std::fopen(path, "ae") : nullptr;
  }();
  return f;
}

void trace(std::string_view text) {
  if (FILE* f = trace_file()) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool tracing = trace_file() != nullptr;
  qv_rhai::Engine engine;
  engine.on_print([tracing](std::string_view s) {
    if (tracing) trace(std::string(s) + "\n");
  });
  engine.on_debug([tracing](std::string_view s, int line, int pos) {
    if (tracing) trace(std::to_string(line) + ":" + std::to_string(pos) + " | " + std::string(s) + "\n");
  });
  engine.on_progress([](std::uint64_t ops) {
    return ops > kMaxOperations || __sanitizer_get_current_allocated_bytes() > (std::size_t(256) << 20);
  });
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto r = engine.eval(src);
  if (r) {
    std::string shown = r->to_debug();
    if (tracing && !r->is_unit()) trace(shown + "\n");
  } else if (tracing) {
    trace(r.error().message + "\n");
  }
  return 0;
}
