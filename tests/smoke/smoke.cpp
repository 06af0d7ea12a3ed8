// Checks that the built libraries link and work together; stands in for the
// application until its window exists.
#include <cstdio>

#include "do_zave/error.hpp"
#include "do_zave/types.hpp"
#include "qv_log/log.hpp"

int main() {
  qv_log::set_filter(qv_log::Filter::from_env());
  qv_log::add_sink(qv_log::ConsoleSink::from_env());
  auto anchor = do_zave::new_anchor("login", "login/sample_0.png");
  qv_log::info("korvane", "smoke check",
               {qv_log::field("anchor", anchor.name),
                qv_log::field("threshold", do_zave::format_f32_plain(anchor.threshold))});
  std::puts("korvane: libraries built and linked; the application window is not built yet");
  return 0;
}
