// Times match_template per strategy on a synthetic 1920x1080 screenshot and
// compares each with one plain full-size grey cv::matchTemplate of the same
// template, all measured in this run. Build in Release for meaningful figures.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "do_zave/types.hpp"
#include "qv_match/matcher.hpp"
#include "qv_match/strategies.hpp"

namespace {

using do_zave::MatchStrategy;
using do_zave::RgbaImage;
using Clock = std::chrono::steady_clock;

// Blocks of noise with grain and a few flat rectangles: screen-like texture.
RgbaImage synthetic_screen(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  RgbaImage img(w, h);
  const std::uint32_t bw = (w + 3) / 4;
  std::vector<std::uint8_t> blocks(std::size_t(bw) * ((h + 3) / 4) * 3);
  for (auto& b : blocks) b = std::uint8_t(rng());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixel(x, y);
      const std::uint8_t* b = &blocks[(std::size_t(y / 4) * bw + x / 4) * 3];
      for (int c = 0; c < 3; ++c) p[c] = std::uint8_t(std::clamp(int(b[c]) + int(rng() % 33) - 16, 0, 255));
      p[3] = 255;
    }
  }
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t rx = rng() % w, ry = rng() % h, rw = 10 + rng() % 120, rh = 10 + rng() % 60;
    const std::uint8_t r = std::uint8_t(rng()), g = std::uint8_t(rng()), b = std::uint8_t(rng());
    for (std::uint32_t y = ry; y < std::min(h, ry + rh); ++y)
      for (std::uint32_t x = rx; x < std::min(w, rx + rw); ++x) {
        std::uint8_t* p = img.pixel(x, y);
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
  }
  return img;
}

RgbaImage cut(const RgbaImage& src, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  RgbaImage out(w, h);
  for (std::uint32_t yy = 0; yy < h; ++yy) std::copy_n(src.pixel(x, y + yy), std::size_t(w) * 4, out.pixel(0, yy));
  return out;
}

// Best wall time of `runs` calls, in milliseconds: the least disturbed by
// other work on a shared machine, and taken alike for baseline and strategies.
double best_ms(int runs, const std::function<void()>& body) {
  body();  // warm-up: allocations, OpenCV's lazy initialisation
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return *std::min_element(times.begin(), times.end());
}

// One table: the baseline and every strategy for both templates.
bool run_table(int runs, const RgbaImage& screen, const do_zave::CapturedFrame& frame, const cv::Mat& grey_screen,
               qv_match::TemplateMatcher& matcher) {
  struct Needle {
    std::uint32_t x, y, w, h;
  };
  bool target_met = true;
  std::printf("\n=== 1920x1080 synthetic screen, best of %d runs, OpenCV %s, %d thread(s) ===\n", runs,
              CV_VERSION, cv::getNumThreads());
  for (const Needle n : {Needle{1021, 613, 64, 64}, Needle{377, 190, 128, 44}}) {
    const RgbaImage templ = cut(screen, n.x, n.y, n.w, n.h);
    cv::Mat grey_templ;
    cv::cvtColor(qv_match::strategies::rgba_to_bgr_mat(templ).value(), grey_templ, cv::COLOR_BGR2GRAY);

    cv::Point baseline_loc;
    const double baseline = best_ms(runs, [&] {
      cv::Mat result;
      cv::matchTemplate(grey_screen, grey_templ, result, cv::TM_CCOEFF_NORMED);
      cv::minMaxLoc(result, nullptr, nullptr, nullptr, &baseline_loc);
    });
    std::printf("\ntemplate %ux%u at (%u,%u)\n", n.w, n.h, n.x, n.y);
    std::printf("  %-34s %9.2f ms   1.00x  hit (%d,%d)\n", "baseline grey cv::matchTemplate", baseline,
                baseline_loc.x, baseline_loc.y);

    for (MatchStrategy s : {MatchStrategy::GrayscaleNcc, MatchStrategy::EqualizedNcc, MatchStrategy::EdgeBased,
                            MatchStrategy::OrbFeatures}) {
      const MatchStrategy only[] = {s};
      do_zave::CoreResult<qv_runtime::MatchHit> hit = std::unexpected(do_zave::CoreError::match("not run"));
      const double ms = best_ms(runs, [&] { hit = matcher.match_template(frame, templ, only, -1.0f); });
      const double ratio = baseline / ms;
      std::string where = hit ? "hit (" + std::to_string(hit->x) + "," + std::to_string(hit->y) + ") score " +
                                    std::to_string(hit->score)
                              : "error: " + hit.error().message();
      std::printf("  %-34s %9.2f ms %6.2fx  %s\n", ("match_template " + std::string(do_zave::strategy_name(s))).c_str(),
                  ms, ratio, where.c_str());
      if (s == MatchStrategy::GrayscaleNcc) {
        const bool same_hit = hit && hit->x == baseline_loc.x && hit->y == baseline_loc.y;
        const bool fast = ratio >= 15.0;
        std::printf("    GrayscaleNcc target >= 15x with the baseline's hit: %s (%s, %s)\n",
                    fast && same_hit ? "met" : "NOT met", fast ? "fast enough" : "too slow",
                    same_hit ? "same hit" : "different hit");
        target_met = target_met && fast && same_hit;
      }
    }
  }
  return target_met;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const RgbaImage screen = synthetic_screen(1920, 1080, 2024);
  const do_zave::CapturedFrame frame = do_zave::new_captured_frame(screen, 0, 96.0f);
  qv_match::TemplateMatcher matcher;

  // The baseline searches a grey screenshot that is already prepared, so it
  // counts only the sliding search itself.
  cv::Mat grey_screen;
  cv::cvtColor(qv_match::strategies::rgba_to_bgr_mat(screen).value(), grey_screen, cv::COLOR_BGR2GRAY);

  // The target holds for the default configuration; the single-thread table
  // shows how much of the gain comes from running bands side by side.
  const bool target_met = run_table(runs, screen, frame, grey_screen, matcher);
  cv::setNumThreads(1);
  const bool single_met = run_table(runs, screen, frame, grey_screen, matcher);
  std::printf("\noverall (default threads): %s; on one thread: %s\n", target_met ? "target met" : "target NOT met",
              single_met ? "met" : "not met");
  return 0;
}
