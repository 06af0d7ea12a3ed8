// libFuzzer entry: any input is compiled and, when it parses, evaluated.
// Runs are bounded by operation count and allocated bytes so endless or
// exploding scripts end as ordinary terminations instead of time-outs.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv_rhai/engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv_rhai::Engine engine;
  engine.on_print([](std::string_view) {});
  engine.on_debug([](std::string_view, int, int) {});
  engine.on_progress([](std::uint64_t ops) {
    return ops > 20000 || __sanitizer_get_current_allocated_bytes() > (std::size_t(256) << 20);
  });
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto r = engine.eval(src);
  if (r) (void)r->to_debug();
  return 0;
}
