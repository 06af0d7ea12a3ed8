// A fresh locate through the matcher (default strategies, default threshold)
// against one plain full-size grey cv::matchTemplate of the same needle, on a
// synthetic 1920x1080 desktop full of near-identical icons, buttons and cards.
// Both are timed in the same run, alternating round by round, and the best
// round of each counts: the machine may be busy with other work. Build in
// Release for meaningful figures.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "desktop.hpp"
#include "do_zave/types.hpp"
#include "qv_match/matcher.hpp"
#include "qv_match/strategies.hpp"

namespace {

using do_zave::RgbaImage;
using qv_match::testing::Desktop;
using Clock = std::chrono::steady_clock;

double ms_of(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

RgbaImage cut(const RgbaImage& src, const cv::Rect& r) {
  RgbaImage out(std::uint32_t(r.width), std::uint32_t(r.height));
  for (int y = 0; y < r.height; ++y) {
    std::copy_n(src.pixel(std::uint32_t(r.x), std::uint32_t(r.y + y)), std::size_t(r.width) * 4,
                out.pixel(0, std::uint32_t(y)));
  }
  return out;
}

struct Kind {
  const char* name;
  const std::vector<cv::Rect>* widgets;
  std::size_t timed;  // which widget is timed
};

struct Row {
  double ratio = 0;
  bool correct = false;
};

// Every widget of a kind must be found at its own spot; one of them is timed.
Row run_kind(const Kind& kind, int rounds, const Desktop& desktop, const do_zave::CapturedFrame& frame,
             const cv::Mat& grey_screen, qv_match::TemplateMatcher& matcher) {
  const std::vector<do_zave::MatchStrategy> strategies = do_zave::default_strategies();
  const float threshold = 0.85f;
  bool all_found = true;
  for (const cv::Rect& r : *kind.widgets) {
    auto hit = matcher.match_template(frame, cut(desktop.image, r), strategies, threshold);
    all_found = all_found && hit && hit->x == r.x && hit->y == r.y;
  }

  const cv::Rect spot = (*kind.widgets)[kind.timed];
  const RgbaImage templ = cut(desktop.image, spot);
  const cv::Mat grey_templ = grey_screen(spot).clone();
  double baseline = std::numeric_limits<double>::infinity();
  double locate = std::numeric_limits<double>::infinity();
  cv::Point baseline_at;
  do_zave::CoreResult<qv_runtime::MatchHit> hit = std::unexpected(do_zave::CoreError::match("not run"));
  for (int round = 0; round <= rounds; ++round) {
    const double b = ms_of([&] {
      cv::Mat result;
      cv::matchTemplate(grey_screen, grey_templ, result, cv::TM_CCOEFF_NORMED);
      cv::minMaxLoc(result, nullptr, nullptr, nullptr, &baseline_at);
    });
    const double l = ms_of([&] { hit = matcher.match_template(frame, templ, strategies, threshold); });
    if (round == 0) continue;  // warm-up: allocations, OpenCV's lazy set-up
    baseline = std::min(baseline, b);
    locate = std::min(locate, l);
  }
  const bool timed_found = hit && hit->x == spot.x && hit->y == spot.y && baseline_at == spot.tl();
  const Row row{baseline / locate, all_found && timed_found};
  std::printf("  %-7s %3dx%-3d  plain %8.2f ms  locate %7.2f ms  %6.1fx  %s (%zu of a kind, %s at (%d,%d))\n",
              kind.name, spot.width, spot.height, baseline, locate, row.ratio,
              row.correct ? "all positions correct" : "WRONG POSITION", kind.widgets->size(),
              hit ? do_zave::strategy_name(hit->strategy).data() : "miss", hit ? hit->x : -1, hit ? hit->y : -1);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const Desktop desktop = qv_match::testing::synthetic_desktop(1.0);
  const do_zave::CapturedFrame frame = do_zave::new_captured_frame(desktop.image, 0, 96.0f);
  qv_match::TemplateMatcher matcher;
  // The plain search gets its grey screenshot ready-made: it is timed for the
  // sliding search alone, while a locate converts the screenshot itself.
  const cv::Mat grey_screen = qv_match::strategies::rgba_to_grey_mat(desktop.image).value();
  const Kind kinds[] = {{"icon", &desktop.icons, 7}, {"button", &desktop.buttons, 12}, {"card", &desktop.cards, 4}};

  const int all_threads = std::max(2, int(std::thread::hardware_concurrency()));
  std::vector<int> thread_counts = {1, 2};
  if (all_threads > 2) thread_counts.push_back(all_threads);
  bool met = true;
  std::printf("fresh locate vs one plain full-size grey matchTemplate, 1920x1080 desktop, best of %d rounds, "
              "OpenCV %s\n",
              rounds, CV_VERSION);
  for (const int threads : thread_counts) {
    cv::setNumThreads(threads);
    const double target = threads == 1 ? 10.0 : 20.0;
    std::printf("\n%d thread(s), target >= %.0fx:\n", cv::getNumThreads(), target);
    for (const Kind& kind : kinds) {
      const Row row = run_kind(kind, rounds, desktop, frame, grey_screen, matcher);
      met = met && row.correct && row.ratio >= target;
    }
  }
  std::printf("\n%s\n", met ? "all targets met" : "targets NOT met");
  return met ? 0 : 1;
}
