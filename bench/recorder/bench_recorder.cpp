// bench-recorder [clicks]: process_session on a synthetic recording of
// 1920x1080 frames (default 200 clicks, an early frame with the pointer and a
// late one without per click). Each way of holding the frames runs in a
// child process of its own, so that its peak resident size is its own; the
// two results must be identical. Prints wall times, peak RSS and ratios.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "do_zave/json.hpp"
#include "qv_app_lib/recorder/extract.hpp"
#include "qv_app_lib/recorder/image_io.hpp"
#include "qv_log/log.hpp"
#include "synthetic_frames.hpp"

extern char** environ;

namespace {

using namespace qv_app_lib::recorder;
using do_zave::RgbaImage;
namespace fs = std::filesystem;
using recorder_bench::fill;
using recorder_bench::paste_pointer;

constexpr std::uint32_t kW = 1920, kH = 1080;

std::pair<std::int32_t, std::int32_t> click_point(std::size_t i) {
  const std::size_t cell = i % 200;
  return {static_cast<std::int32_t>(48 + 96 * (cell % 20)), static_cast<std::int32_t>(54 + 108 * (cell / 20))};
}

// A desktop of 200 buttons, each with a pattern of its own.
RgbaImage base_desktop() {
  RgbaImage img(kW, kH);
  fill(img, 0, 0, kW, kH, 40, 44, 52);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(0, 255);
  for (std::size_t i = 0; i < 200; ++i) {
    auto [cx, cy] = click_point(i);
    fill(img, cx - 40, cy - 15, 80, 30, 200, 200, 210);
    for (int k = 0; k < 6; ++k) {
      fill(img, cx - 36 + k * 12, cy - 8, 8, 16, std::uint8_t(d(rng)), std::uint8_t(d(rng)), std::uint8_t(d(rng)));
    }
  }
  return img;
}

RecordingSession make_session(const fs::path& dir, std::size_t clicks) {
  RecordingSession s;
  s.session_id = "1700000000";
  s.dir = dir;
  s.anchor_prefix = "recorded";
  for (std::size_t i = 0; i < clicks; ++i) {
    auto [x, y] = click_point(i);
    s.events.push_back(ClickEvent{i * 700, qv_runtime::MouseButton::Left, fmt::format("click_{}.png", i + 1),
                                  fmt::format("click_{}_late.png", i + 1), x, y});
  }
  return s;
}

int child(const std::string& mode, const fs::path& session_dir, const fs::path& anchors_dir, const fs::path& out,
          std::size_t clicks) {
  qv_log::set_filter(*qv_log::Filter::parse("off"));
  const auto memory = mode == "bounded" ? FrameMemory::Bounded : FrameMemory::HoldAll;
  auto session = make_session(session_dir, clicks);
  auto r = process_session(session, anchors_dir, {}, 100, memory);
  if (!r) {
    std::fprintf(stderr, "process_session: %s\n", r.error().chain().c_str());
    return 1;
  }
  std::ofstream o(out, std::ios::binary);
  o << recording_summary_to_json(r->summary).dump() << "\n" << *do_zave::to_json_string(r->anchors);
  return 0;
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system: less sensitive to a loaded machine than wall time
  long max_rss_kb = 0;
};

Run run_child(const char* self, const std::string& mode, const fs::path& session_dir, const fs::path& anchors_dir,
              const fs::path& out, std::size_t clicks) {
  fs::create_directories(anchors_dir);
  std::vector<std::string> args = {self, "--child", mode, session_dir, anchors_dir, out, std::to_string(clicks)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s run failed\n", mode.c_str());
    std::exit(1);
  }
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return Run{secs, cpu, ru.ru_maxrss};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool same_tree(const fs::path& a, const fs::path& b, std::size_t& files) {
  for (const auto& e : fs::recursive_directory_iterator(a)) {
    if (!e.is_regular_file()) continue;
    ++files;
    if (slurp(e.path()) != slurp(b / fs::relative(e.path(), a))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--child") {
    return child(argv[2], argv[3], argv[4], argv[5], std::stoul(argv[6]));
  }
  const std::size_t clicks = argc > 1 ? std::stoul(argv[1]) : 200;
  char tmpl[] = "/tmp/bench-recorder-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path session_dir = root / "session";
  fs::create_directories(session_dir);

  std::printf("bench-recorder: %zu clicks, %zu frames of %ux%u, crop radius 100\n", clicks, clicks * 2, kW, kH);
  const RgbaImage base = base_desktop();
  for (std::size_t i = 0; i < clicks; ++i) {
    auto [x, y] = click_point(i);
    RgbaImage early = base;
    paste_pointer(early, x, y);
    fill(early, 1800, 10, 100, 14, std::uint8_t(i * 7), std::uint8_t(i * 13), 90);  // a clock that ticks
    RgbaImage late = base;
    fill(late, 1800, 10, 100, 14, std::uint8_t(i * 7 + 3), std::uint8_t(i * 13), 90);
    if (!write_png_rgba(session_dir / fmt::format("click_{}.png", i + 1), early) ||
        !write_png_rgba(session_dir / fmt::format("click_{}_late.png", i + 1), late)) {
      std::fprintf(stderr, "writing frames failed\n");
      return 1;
    }
  }

  const Run all = run_child(argv[0], "holdall", session_dir, root / "anchors_holdall", root / "holdall.out", clicks);
  const Run bounded = run_child(argv[0], "bounded", session_dir, root / "anchors_bounded", root / "bounded.out",
                                clicks);

  std::size_t files = 0;
  const bool same = slurp(root / "holdall.out") == slurp(root / "bounded.out") &&
                    same_tree(root / "anchors_holdall", root / "anchors_bounded", files);
  std::printf("  all frames decoded: %8.2f s wall %8.2f s cpu  peak RSS %8.1f MiB\n", all.seconds, all.cpu_seconds,
              all.max_rss_kb / 1024.0);
  std::printf("  bounded:            %8.2f s wall %8.2f s cpu  peak RSS %8.1f MiB\n", bounded.seconds,
              bounded.cpu_seconds, bounded.max_rss_kb / 1024.0);
  std::printf("  peak RSS bounded / all decoded: %.3f (target <= 0.2)\n", double(bounded.max_rss_kb) / all.max_rss_kb);
  std::printf("  wall time bounded / all decoded: %.2f, cpu time %.2f\n", bounded.seconds / all.seconds,
              bounded.cpu_seconds / all.cpu_seconds);
  std::printf("  results identical: %s (summary, anchors, %zu files)\n", same ? "yes" : "NO", files);
  std::error_code ec;
  fs::remove_all(root, ec);
  return same ? 0 : 1;
}
