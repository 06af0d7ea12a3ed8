// Round trip of a cheap command (get_config) and of get_log_lines with a
// full ring through the dispatcher, beside one nlohmann::json parse + dump
// of the same payload. Prints microseconds per call and the ratios. Then a
// long argument: rename_anchor with a 1 MB and a 10 MB new name (refused as
// too long), milliseconds per MB of each; about 1 apart when linear.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qv_app_lib/app.hpp"
#include "qv_app_lib/state.hpp"
#include "qv_log/log.hpp"

namespace {

class NullShell : public qv_app_lib::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  std::expected<void, std::string> window_show() override { return {}; }
  std::expected<void, std::string> window_hide() override { return {}; }
  std::expected<void, std::string> window_set_focus() override { return {}; }
  std::expected<void, std::string> window_set_fullscreen(bool) override { return {}; }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override { return std::nullopt; }
  void run_on_main_thread(std::function<void()> task) override { task(); }
};

template <typename F>
double micros_per_call(int iterations, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count() / iterations;
}

std::string call(qv_app_lib::App& app, const std::string& cmd, const std::string& args) {
  std::string out;
  app.invoke_text(cmd, args, [&](qv_app_lib::TextResult r) { out = r ? *r : r.error(); });
  return out;
}

}  // namespace

int main() {
  NullShell shell;
  auto app = qv_app_lib::start_app(shell);
  // The ring full of typical lines; the console sink muted.
  qv_log::clear_sinks();
  {
    auto& ring = *app->state().log_ring;
    std::lock_guard lock(ring.mutex);
    for (int i = 0; i < 1000; ++i) {
      ring.lines.push_back({++ring.seq, "INFO",
                            fmt::format("anchor geladen name=Button {} path=/home/user/Korvane/default/anchors", i),
                            1700000000000ull + static_cast<unsigned>(i)});
    }
  }
  std::string config_answer = call(*app, "get_config", "{}");
  std::string lines_answer = call(*app, "get_log_lines", R"({"since":0})");

  const int n_small = 200000;
  const int n_big = 300;
  double t_config = micros_per_call(n_small, [&] { (void)call(*app, "get_config", "{}"); });
  double t_config_json = micros_per_call(n_small, [&] {
    auto v = nlohmann::json::parse(config_answer);
    auto s = v.dump();
    (void)s;
  });
  double t_lines = micros_per_call(n_big, [&] { (void)call(*app, "get_log_lines", R"({"since":0})"); });
  double t_lines_json = micros_per_call(n_big, [&] {
    auto v = nlohmann::json::parse(lines_answer);
    auto s = v.dump();
    (void)s;
  });

  std::printf("get_config round trip:        %8.2f us   json parse+dump of its answer: %8.2f us   ratio %.2f\n",
              t_config, t_config_json, t_config / t_config_json);
  std::printf("get_log_lines (1000 lines):   %8.2f us   json parse+dump of its answer: %8.2f us   ratio %.2f\n",
              t_lines, t_lines_json, t_lines / t_lines_json);
  std::printf("answer sizes: %zu and %zu bytes\n", config_answer.size(), lines_answer.size());

  auto rename_ms_per_mb = [&](std::size_t mb) {
    std::string args = R"({"oldName":"a","newName":")" + std::string(mb << 20, 'n') + "\"}";
    double best = 0;
    for (int i = 0; i < 5; ++i) {
      double t = micros_per_call(1, [&] {
        std::promise<void> done;
        app->invoke_text("rename_anchor", args, [&](qv_app_lib::TextResult) { done.set_value(); });
        done.get_future().wait();
      });
      best = i == 0 ? t : std::min(best, t);
    }
    return best / 1000.0 / static_cast<double>(mb);
  };
  double per_mb_1 = rename_ms_per_mb(1);
  double per_mb_10 = rename_ms_per_mb(10);
  std::printf("rename_anchor long newName:   %8.2f ms/MB at 1 MB   %8.2f ms/MB at 10 MB   ratio %.2f\n", per_mb_1,
              per_mb_10, per_mb_10 / per_mb_1);
  return 0;
}
