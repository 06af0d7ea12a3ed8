// A project of 100, 1000 and 10 000 anchors through the commands as the page
// sends them: open_project, list_anchors, runtime_status, then one anchor's
// save, rename and delete. Meanwhile a second thread plays the window's main
// loop, sending get_config, runtime_status and list_anchors one after another,
// and keeps the longest time a call held it (until the handler returned): how
// long the main loop stood still. Prints milliseconds per step and the ratios 1000/100
// and 10 000/1000 (about 10 where a step grows with the number of anchors,
// about 1 where it does not). The hand-over of the list to the window is
// timed both ways on the same answer: as the JSON text the body wrote
// (wrapped for the page, as the shell does) and as a tree parsed from it and
// written again (the window's way before).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "do_zave/anchors_file.hpp"
#include "do_zave/types.hpp"
#include "qv_app_lib/app.hpp"
#include "qv_log/log.hpp"

namespace fs = std::filesystem;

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

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Sends a command and waits for its answer (Serial ones answer from their lane).
std::string call(qv_app_lib::App& app, const std::string& cmd, const std::string& args) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  app.invoke_text(cmd, args, [done](qv_app_lib::TextResult r) { done->set_value(r ? *r : "ERROR " + r.error()); });
  return answer.get();
}

std::string anchor_json(const std::string& name, const std::string& sample) {
  nlohmann::ordered_json a = {{"name", name},
                              {"samples", {{{"path", sample}, {"click_offset", {{"frac_x", 0.5}, {"frac_y", 0.5}}}}}},
                              {"search_region", nullptr},
                              {"threshold", 0.85},
                              {"strategies", {"GrayscaleNcc"}},
                              {"prefilter", false}};
  return a.dump();
}

// A project folder with n anchors, each with one sample file.
void make_project(qv_app_lib::App& app, const fs::path& root, int n) {
  std::string made = call(app, "create_project", nlohmann::json{{"path", root.string()}, {"name", "bench"}}.dump());
  if (made.starts_with("ERROR")) {
    std::fprintf(stderr, "create_project: %s\n", made.c_str());
    std::exit(1);
  }
  std::vector<do_zave::Anchor> anchors;
  for (int i = 0; i < n; ++i) {
    std::string name = fmt::format("Knopf {:05}", i);
    fs::path rel = fs::path(name) / "sample_0.png";
    fs::create_directories(root / "anchors" / name);
    std::ofstream(root / "anchors" / rel, std::ios::binary) << "png bytes of " << name;
    anchors.push_back(do_zave::new_anchor(name, rel));
  }
  auto text = do_zave::anchor_file_to_toml_string(do_zave::AnchorFile{do_zave::anchors_to_defs(std::move(anchors))});
  std::ofstream(root / "anchors" / "anchors.toml", std::ios::binary) << *text;
}

// The main loop's stand-in: Inline commands back to back until stopped.
class MainLoop {
 public:
  // QV_BENCH_NO_MAIN_LOOP=1 leaves it out (for profiling the steps alone).
  explicit MainLoop(qv_app_lib::App& app) : app_(app) {
    if (const char* off = std::getenv("QV_BENCH_NO_MAIN_LOOP"); off && *off == '1') stop_ = true;
    thread_ = std::thread([this] {
      const char* cmds[] = {"get_config", "runtime_status", "list_anchors"};
      for (int i = 0; !stop_; ++i) {
        // The loop stands still until the handler returns; an answer from
        // another lane comes later, as a queued reply.
        auto done = std::make_shared<std::promise<void>>();
        auto answered = done->get_future();
        auto t0 = Clock::now();
        app_.invoke_text(cmds[i % 3], "{}", [done](qv_app_lib::TextResult) { done->set_value(); });
        double took = ms_since(t0);
        answered.wait();
        double seen = longest_.load();
        while (took > seen && !longest_.compare_exchange_weak(seen, took)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~MainLoop() {
    stop_ = true;
    thread_.join();
  }
  double longest() const { return longest_.load(); }

 private:
  qv_app_lib::App& app_;
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  std::thread thread_;
};

struct Row {
  double open, list, status, save, rename, remove, blocked;
  double handover_text, handover_tree;
};

// The list's answer made ready for the page: best of three.
template <typename F>
double best_ms(F&& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, ms_since(t0));
  }
  return best;
}

Row measure(const fs::path& base, int n) {
  NullShell shell;
  auto app = qv_app_lib::start_app(shell);
  qv_log::clear_sinks();
  fs::path root = base / fmt::format("p{}", n);
  make_project(*app, root, n);
  Row r{};
  MainLoop loop(*app);
  auto step = [&](const std::string& cmd, const std::string& args) {
    auto t0 = Clock::now();
    std::string out = call(*app, cmd, args);
    double ms = ms_since(t0);
    if (out.starts_with("ERROR")) {
      std::fprintf(stderr, "%s: %s\n", cmd.c_str(), out.substr(0, 300).c_str());
      std::exit(1);
    }
    return std::make_pair(ms, out);
  };
  auto [open_ms, opened] = step("open_project", nlohmann::json{{"path", root.string()}}.dump());
  r.open = open_ms;
  auto [list_ms, listed] = step("list_anchors", "{}");
  r.list = list_ms;
  if (nlohmann::json::parse(listed).size() != static_cast<std::size_t>(n)) {
    std::fprintf(stderr, "list_anchors: %zu anchors, not %d\n", nlohmann::json::parse(listed).size(), n);
    std::exit(1);
  }
  std::size_t sink = 0;
  r.handover_text = best_ms([&] {
    std::string page = "{\"ok\":" + listed + "}";
    sink += page.size();
  });
  r.handover_tree = best_ms([&] {
    nlohmann::json tree = nlohmann::json::parse(listed);
    std::string page = nlohmann::json{{"ok", std::move(tree)}}.dump();
    sink += page.size();
  });
  if (sink == 0) std::exit(1);
  r.status = step("runtime_status", "{}").first;
  fs::create_directories(root / "anchors" / "Neu");
  std::ofstream(root / "anchors" / "Neu" / "sample_0.png", std::ios::binary) << "png bytes";
  r.save = step("save_anchor", "{\"anchor\":" + anchor_json("Neu", "Neu/sample_0.png") + "}").first;
  r.rename = step("rename_anchor", R"({"oldName":"Neu","newName":"Anders"})").first;
  r.remove = step("delete_anchor", R"({"name":"Anders"})").first;
  r.blocked = loop.longest();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> sizes = argc > 1 ? std::vector<int>{std::atoi(argv[1])} : std::vector<int>{100, 1000, 10000};
  char tmpl[] = "/tmp/bench-anchors-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path base(tmpl);
  // Recent projects go to this folder, not to the user's configuration.
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  std::map<int, Row> rows;
  for (int n : sizes) rows[n] = measure(base, n);
  fs::remove_all(base);

  std::printf("%-8s %10s %10s %10s %10s %10s %10s %14s %14s %14s\n", "anchors", "open ms", "list ms", "status ms",
              "save ms", "rename ms", "delete ms", "main loop ms", "hand-over ms", "as tree ms");
  for (auto& [n, r] : rows)
    std::printf("%-8d %10.1f %10.1f %10.2f %10.1f %10.1f %10.1f %14.1f %14.2f %14.1f\n", n, r.open, r.list, r.status,
                r.save, r.rename, r.remove, r.blocked, r.handover_text, r.handover_tree);
  auto ratio = [&](int a, int b, const char* label) {
    if (!rows.count(a) || !rows.count(b)) return;
    const Row &x = rows[a], &y = rows[b];
    std::printf("ratio %-6s %9.1fx %9.1fx %9.1fx %9.1fx %9.1fx %9.1fx %13.1fx\n", label, y.open / x.open,
                y.list / x.list, y.status / x.status, y.save / x.save, y.rename / x.rename, y.remove / x.remove,
                y.blocked / x.blocked);
  };
  ratio(100, 1000, "1k/100");
  ratio(1000, 10000, "10k/1k");
  if (rows.count(10000)) {
    const Row& big = rows[10000];
    std::printf(
        "10 000 anchors: open %.0f ms, list %.0f ms (target under 1000 each), main loop still for %.0f ms at "
        "most (target 100)\n",
        big.open, big.list, big.blocked);
    std::printf(
        "10 000 anchors: the list's hand-over to the window takes %.2f ms as the body's text, %.1f ms as a tree "
        "parsed and written again (%.0fx)\n",
        big.handover_text, big.handover_tree, big.handover_tree / big.handover_text);
  }
  return 0;
}
