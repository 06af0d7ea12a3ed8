// The baseline of bench-shell: get_config called straight through the
// application core's entry point, without page, bridge or main loop.
// Prints the median of 200 calls in nanoseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "qv_app_lib/app.hpp"

namespace {

class NullHandle final : public qv_app_lib::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  std::expected<void, std::string> window_show() override { return {}; }
  std::expected<void, std::string> window_hide() override { return {}; }
  std::expected<void, std::string> window_set_focus() override { return {}; }
  std::expected<void, std::string> window_set_fullscreen(bool) override { return {}; }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override { return std::nullopt; }
  void run_on_main_thread(std::function<void()> task) override { task(); }
};

long long one_call(qv_app_lib::App& app) {
  std::promise<qv_app_lib::CommandResult> done;
  auto answer = done.get_future();
  const auto t0 = std::chrono::steady_clock::now();
  app.invoke("get_config", nlohmann::json::object(),
             [&done](qv_app_lib::CommandResult r) { done.set_value(std::move(r)); });
  auto result = answer.get();
  const auto t1 = std::chrono::steady_clock::now();
  if (!result) std::fprintf(stderr, "get_config failed: %s\n", result.error().c_str());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
}

}  // namespace

int main() {
  NullHandle handle;
  auto app = qv_app_lib::start_app(handle);
  for (int i = 0; i < 50; ++i) one_call(*app);
  std::vector<long long> ns;
  for (int i = 0; i < 200; ++i) ns.push_back(one_call(*app));
  std::nth_element(ns.begin(), ns.begin() + ns.size() / 2, ns.end());
  std::printf("%lld\n", ns[ns.size() / 2]);
}
