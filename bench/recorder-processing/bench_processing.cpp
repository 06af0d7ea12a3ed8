// bench-recorder-processing [clicks...]: process_session on synthetic
// recordings like a user's demonstration on a 1280x720 desktop (default 11,
// 22 and 44 clicks; 22 clicks make the 78 events of the task the recorder was
// tried on): per click its frames, a typed character (key down, key up) and,
// every fifth click, a run of three wheel notches. Each click changes the
// desktop a little (the field it clicked shows a mark), as real clicks do.
// Two ways of recording: from the ScreenCast (no pointer in the frames, the
// late frame a copy of the early one) and from screenshots (the pointer in
// the early frame, the late one 200 ms later without it). Prints, in one run,
// the time per event of each length, the ratio of the longest's to the
// shortest's (the pass compares every point with every frame, so it grows
// with the length) and the share of each step of the pass.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv_app_lib/recorder/extract.hpp"
#include "qv_app_lib/recorder/image_io.hpp"
#include "qv_log/log.hpp"
#include "synthetic_frames.hpp"

namespace {

using namespace qv_app_lib::recorder;
using do_zave::RgbaImage;
namespace fs = std::filesystem;
using recorder_bench::fill;
using recorder_bench::paste_pointer;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1280, kH = 720;
constexpr std::uint32_t kRadius = 100;

// Where click i lands: 8 x 6 widgets of a form.
std::pair<std::int32_t, std::int32_t> click_point(std::size_t i) {
  const std::size_t cell = i % 48;
  return {static_cast<std::int32_t>(80 + 160 * (cell % 8)), static_cast<std::int32_t>(60 + 120 * (cell / 8))};
}

RgbaImage base_desktop() {
  RgbaImage img(kW, kH);
  fill(img, 0, 0, kW, kH, 236, 236, 236);
  fill(img, 0, 0, kW, 28, 30, 30, 30);  // the top bar
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(0, 255);
  for (std::size_t i = 0; i < 48; ++i) {
    auto [cx, cy] = click_point(i);
    fill(img, cx - 60, cy - 16, 120, 32, 255, 255, 255);
    fill(img, cx - 60, cy - 16, 120, 1, 160, 160, 160);
    for (int k = 0; k < 8; ++k) {  // a label: strokes of their own shade
      fill(img, cx - 54 + k * 13, cy - 8, 3 + k % 4, 16, std::uint8_t(d(rng) / 3), std::uint8_t(d(rng) / 3),
           std::uint8_t(d(rng) / 3));
    }
  }
  return img;
}

// Writes the frames of `clicks` clicks into `dir` and returns the session.
RecordingSession make_recording(const fs::path& dir, std::size_t clicks, bool screencast) {
  fs::create_directories(dir);
  RecordingSession s;
  s.session_id = "1700000000";
  s.dir = dir;
  s.anchor_prefix = "recorded";
  RgbaImage screen = base_desktop();
  std::uint64_t t = 0;
  std::uint32_t scrolls = 0;
  for (std::size_t i = 0; i < clicks; ++i) {
    auto [x, y] = click_point(i);
    RgbaImage early = screen;
    if (!screencast) paste_pointer(early, x, y);
    const std::string e = fmt::format("click_{}.png", i + 1), l = fmt::format("click_{}_late.png", i + 1);
    // The click marks its field: a later screenshot and every frame after show it.
    fill(screen, x + 30, y - 6, 12, 12, 40, 120, 200);
    if (!write_png_rgba(dir / e, early) || !write_png_rgba(dir / l, screencast ? early : screen)) std::exit(1);
    t += 900;
    s.events.push_back(ClickEvent{t, qv_runtime::MouseButton::Left, e, l, x, y});
    s.events.push_back(KeyDownEvent{t + 300, 30});
    s.events.push_back(KeyUpEvent{t + 380, 30});
    if (i % 5 == 4) {
      const std::string shot = fmt::format("scroll_{}.png", ++scrolls);
      if (!write_png_rgba(dir / shot, screen)) std::exit(1);
      for (int n = 0; n < 3; ++n)
        s.events.push_back(ScrollEvent{t + 500 + 100 * std::uint64_t(n), 0, -1, x, y + 40,
                                       n == 0 ? std::optional(shot) : std::nullopt});
    }
  }
  return s;
}

struct Measured {
  std::size_t events = 0;
  std::size_t anchors = 0;
  double seconds = 0;
  std::map<std::uint32_t, double> step_seconds;
};

Measured measure(const fs::path& root, std::size_t clicks, bool screencast) {
  const std::string tag = fmt::format("{}_{}", screencast ? "cast" : "shots", clicks);
  const auto session = make_recording(root / ("rec_" + tag), clicks, screencast);
  const auto anchors_dir = root / ("anchors_" + tag);
  fs::create_directories(anchors_dir);
  Measured m;
  m.events = session.events.size();
  ProcessOptions options;
  std::uint32_t step = 0;
  Clock::time_point step_start;
  options.progress = [&](const ProcessProgress& p) {
    if (p.step == step) return;
    const auto now = Clock::now();
    if (step != 0) m.step_seconds[step] += std::chrono::duration<double>(now - step_start).count();
    step = p.step;
    step_start = now;
  };
  const auto t0 = Clock::now();
  auto r = process_session(session, anchors_dir, {}, kRadius, options);
  const auto t1 = Clock::now();
  if (!r) {
    std::fprintf(stderr, "process_session: %s\n", r.error().chain().c_str());
    std::exit(1);
  }
  if (step != 0) m.step_seconds[step] += std::chrono::duration<double>(t1 - step_start).count();
  m.seconds = std::chrono::duration<double>(t1 - t0).count();
  m.anchors = r->anchors.size();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  qv_log::set_filter(*qv_log::Filter::parse("off"));
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {11, 22, 44};
  char tmpl[] = "/tmp/bench-recorder-processing-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;

  std::printf("bench-recorder-processing: %ux%u frames, crop radius %u\n", kW, kH, kRadius);
  const char* names[] = {"", "frames", "compare", "places", "anchors"};
  for (const bool screencast : {true, false}) {
    std::printf(" %s:\n", screencast ? "from the ScreenCast" : "from screenshots");
    std::vector<Measured> all;
    for (const std::size_t clicks : sizes) {
      const Measured m = measure(root, clicks, screencast);
      all.push_back(m);
      std::printf("  %3zu clicks, %3zu events, %3zu anchors: %7.2f s, %6.1f ms per event", clicks, m.events, m.anchors,
                  m.seconds, 1000.0 * m.seconds / double(m.events));
      for (const auto& [s, secs] : m.step_seconds) std::printf("  %s %.0f%%", names[s], 100.0 * secs / m.seconds);
      std::printf("\n");
    }
    if (all.size() > 1) {
      const auto per = [](const Measured& m) { return m.seconds / double(m.events); };
      std::printf("  per-event time, %zu events / %zu events: %.2f (events x%.1f)\n", all.back().events,
                  all.front().events, per(all.back()) / per(all.front()),
                  double(all.back().events) / double(all.front().events));
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
