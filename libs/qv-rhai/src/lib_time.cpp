// Timestamps and sleeping.
#include <chrono>
#include <thread>

#include "internal.hpp"

namespace qv_rhai {

namespace {

std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void register_time(Engine::Impl& e) {
  LibAdder fn{e};

  // sleep(seconds): in short steps, so a stop request ends it promptly
  for (K k : {K::Int, K::Float}) {
    fn("sleep", {k}, [](Ctx& ctx, Args a) -> NativeResult {
      double secs = a[0].is_int() ? static_cast<double>(a[0].as_int()) : a[0].as_float();
      if (!(secs > 0)) return Value();
      auto& impl = ctx.engine().impl();
      auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(std::min(secs, 1e9)));
      for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        if (impl.progress && impl.progress(0)) lib_fail(ErrorKind::Terminated, "Script terminated");
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now,
                                                                                  std::chrono::milliseconds(10)));
      }
      return Value();
    });
  }
  fn("timestamp", {}, [](Ctx&, Args) -> NativeResult { return Value::timestamp(now_nanos()); });
  fn("elapsed", {K::Timestamp},
     [](Ctx&, Args a) -> NativeResult { return Value(static_cast<double>(now_nanos() - a[0].as_timestamp()) / 1e9); });
}

}  // namespace qv_rhai
