// A fresh locate through the matcher (default strategies, default threshold)
// against one plain full-size grey cv::matchTemplate of the same needle, on
// synthetic 1920x1080 desktops full of near-identical widgets. Both are timed
// in the same run, alternating round by round, and the best round of each
// counts: the machine may be busy with other work. Build in Release for
// meaningful figures.
//
// Built as bench-match-ab (bench/match/ab.sh REV), the matcher of another
// commit is timed in the same rounds as a third side, and each needle's
// locate is also printed as a ratio to that matcher's.
//
// Three tables for each thread count:
// - widgets (icon, button, card): locate against the plain search;
// - small needles (under 32 pixels a side, toolbar icons, menu entries): each
//   also against a 32 x 32 needle's locate of the same run, per pixel of the
//   needle;
// - exact copy: low-texture top edges of buttons among near-identical ones,
//   where a look-alike scores 0.97 to 0.999 and the exact copy must win;
// - no exact copy: the widgets cut from the desktop, searched on a changed
//   desktop (one pixel of each widget changed, noise of +-3, scaled to 0.98),
//   the common case of a screen that is not pixel-identical to the cut;
// - misses: the 128 x 44 button where it is not (its dialog's buttons
//   painted over, a noise needle of its size, the desktop scaled by 1.25)
//   against its hit on the same screen (on the scaled one, pasted there), at
//   1920 x 1080, 2400 x 1350 and 3840 x 2160, and its inverted cut (found
//   inverted, a dark theme's case); then what one attempt of the
//   runtime's waits costs while the anchor is not there;
// - the programs' screenshots of the matcher's fixture tests (GTK 3 on the
//   GNOME desktop, other toolkits and themes, 1280 x 720): every search of
//   their tables, once, on one thread; the searches that find nothing
//   against a plain full-size search of the same cut.

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "desktop.hpp"
#include "do_zave/types.hpp"
#include "fixture_table.hpp"
#include "frames.hpp"
#include "qv_match/matcher.hpp"
#include "qv_match/strategies.hpp"
#include "qv_runtime/runtime.hpp"
#include "runtime_fakes.hpp"

#ifdef KORVANE_MATCH_AB
// The matcher of the other commit, built under a namespace of its own.
std::shared_ptr<qv_runtime::AnchorMatcher> make_other_matcher();
#endif

namespace {

using do_zave::RgbaImage;
using qv_match::testing::Desktop;
using Clock = std::chrono::steady_clock;

double ms_of(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The CPUs this process may run on (taskset, a container's CPU set), which
// may be far fewer than the machine has.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, int(std::thread::hardware_concurrency()));
}

RgbaImage cut(const RgbaImage& src, const cv::Rect& r) {
  RgbaImage out(std::uint32_t(r.width), std::uint32_t(r.height));
  for (int y = 0; y < r.height; ++y) {
    std::copy_n(src.pixel(std::uint32_t(r.x), std::uint32_t(r.y + y)), std::size_t(r.width) * 4,
                out.pixel(0, std::uint32_t(y)));
  }
  return out;
}

// One screenshot, ready for both sides: the plain search gets its grey image
// ready-made, since it is timed for the sliding search alone, while a locate
// converts the screenshot itself.
struct Screen {
  const RgbaImage* image;
  do_zave::CapturedFrame frame;
  cv::Mat grey;
};

Screen screen_of(const RgbaImage& image) {
  return {&image, do_zave::new_captured_frame(image, 0, 96.0f), qv_match::strategies::rgba_to_grey_mat(image).value()};
}

// Needles of one kind: every one must be found at its own spot, one is timed.
// The needles are cut from `source` (the screen's own image when none) and
// lie on the screen at their spot times `scale`, give or take `slack` pixels.
struct Case {
  std::string name;
  const Screen* screen;
  std::vector<cv::Rect> needles;
  std::size_t timed = 0;
  const RgbaImage* source = nullptr;
  double scale = 1.0;
  int slack = 0;

  RgbaImage needle(const cv::Rect& r) const { return cut(source ? *source : *screen->image, r); }
  bool at_own_spot(const cv::Rect& r, cv::Point found) const {
    const cv::Point own(int(std::lround(r.x * scale)), int(std::lround(r.y * scale)));
    return std::abs(found.x - own.x) <= slack && std::abs(found.y - own.y) <= slack;
  }
};

struct Row {
  double plain = 0;   // ms
  double locate = 0;  // ms
  double other = 0;   // ms, the other commit's matcher (bench-match-ab)
  bool correct = false;
};

// Whether `matcher` finds every needle of `c` at its own spot.
bool all_found(const Case& c, qv_runtime::AnchorMatcher& matcher, const char* which) {
  const std::vector<do_zave::MatchStrategy> strategies = do_zave::default_strategies();
  bool all = true;
  for (const cv::Rect& r : c.needles) {
    auto hit = matcher.match_template(c.screen->frame, c.needle(r), strategies, 0.85f);
    const bool found = hit && c.at_own_spot(r, {hit->x, hit->y});
    if (!found) {
      std::printf("  %s%s at (%d,%d): found %s at (%d,%d), score %.4f\n", which, c.name.c_str(), r.x, r.y,
                  hit ? do_zave::strategy_name(hit->strategy).data() : "nothing", hit ? hit->x : -1, hit ? hit->y : -1,
                  hit ? hit->score : 0.0f);
    }
    all = all && found;
  }
  return all;
}

Row run_case(const Case& c, int rounds, qv_runtime::AnchorMatcher& matcher, qv_runtime::AnchorMatcher* other) {
  const std::vector<do_zave::MatchStrategy> strategies = do_zave::default_strategies();
  const float threshold = 0.85f;
  const bool found = all_found(c, matcher, "");
  if (other) (void)all_found(c, *other, "other matcher: ");

  const cv::Rect spot = c.needles[c.timed];
  const RgbaImage templ = c.needle(spot);
  const cv::Mat grey_templ = qv_match::strategies::rgba_to_grey_mat(templ).value();
  Row row;
  row.plain = std::numeric_limits<double>::infinity();
  row.locate = std::numeric_limits<double>::infinity();
  row.other = std::numeric_limits<double>::infinity();
  cv::Point plain_at;
  do_zave::CoreResult<qv_runtime::MatchHit> hit = std::unexpected(do_zave::CoreError::match("not run"));
  const auto locate = [&] {
    return ms_of([&] { hit = matcher.match_template(c.screen->frame, templ, strategies, threshold); });
  };
  const auto locate_other = [&] {
    return ms_of([&] { (void)other->match_template(c.screen->frame, templ, strategies, threshold); });
  };
  for (int round = 0; round <= rounds; ++round) {
    const double b = ms_of([&] {
      cv::Mat result;
      cv::matchTemplate(c.screen->grey, grey_templ, result, cv::TM_CCOEFF_NORMED);
      cv::minMaxLoc(result, nullptr, nullptr, nullptr, &plain_at);
    });
    // The two matchers take turns at going first, so that neither always
    // runs on the caches the other warmed.
    double l = 0;
    double o = std::numeric_limits<double>::infinity();
    if (other && round % 2 == 1) {
      o = locate_other();
      l = locate();
    } else {
      l = locate();
      if (other) o = locate_other();
    }
    if (round == 0) continue;  // warm-up: allocations, OpenCV's lazy set-up
    row.plain = std::min(row.plain, b);
    row.locate = std::min(row.locate, l);
    row.other = std::min(row.other, o);
  }
  row.correct = found && hit && c.at_own_spot(spot, {hit->x, hit->y}) && c.at_own_spot(spot, plain_at);
  std::printf("  %-12s %3dx%-3d  plain %7.2f ms  locate %6.2f ms  %6.1fx", c.name.c_str(), spot.width, spot.height,
              row.plain, row.locate, row.plain / row.locate);
  if (other) {
    std::printf("  other %6.1fx  locate/other %4.2f", row.plain / row.other, row.locate / row.other);
  }
  return row;
}

void print_found(const Case& c, const Row& row) {
  std::printf("  %s (%zu of a kind)\n", row.correct ? "all positions correct" : "WRONG POSITION", c.needles.size());
}

// The same cut of every widget, moved by `offset` and of `size`.
std::vector<cv::Rect> cuts_of(const std::vector<cv::Rect>& widgets, cv::Point offset, cv::Size size) {
  std::vector<cv::Rect> out;
  for (const cv::Rect& w : widgets) out.emplace_back(w.tl() + offset, size);
  return out;
}

cv::Mat view_of(RgbaImage& image) { return {int(image.height), int(image.width), CV_8UC4, image.data.data()}; }

RgbaImage image_of(const cv::Mat& rgba) {
  return RgbaImage(std::uint32_t(rgba.cols), std::uint32_t(rgba.rows),
                   std::vector<std::uint8_t>(rgba.datastart, rgba.dataend));
}

// The desktop with one pixel of every widget changed: at its centre.
RgbaImage one_pixel_changed(const Desktop& desktop) {
  RgbaImage out = desktop.image;
  for (const auto* kind : {&desktop.icons, &desktop.buttons, &desktop.cards}) {
    for (const cv::Rect& w : *kind) {
      std::uint8_t* p = out.pixel(std::uint32_t(w.x + w.width / 2), std::uint32_t(w.y + w.height / 2));
      for (int i = 0; i < 3; ++i) p[i] = std::uint8_t(p[i] + 60);
    }
  }
  return out;
}

RgbaImage with_noise(const Desktop& desktop, int amplitude) {
  RgbaImage out = desktop.image;
  cv::Mat noise(int(out.height), int(out.width), CV_16SC4);
  cv::RNG rng(11);
  rng.fill(noise, cv::RNG::UNIFORM, -amplitude, amplitude + 1);
  cv::Mat wide;
  view_of(out).convertTo(wide, CV_16SC4);
  wide += noise;
  cv::Mat back;
  wide.convertTo(back, CV_8UC4);
  back.copyTo(view_of(out));
  for (std::size_t i = 3; i < out.data.size(); i += 4) out.data[i] = 255;
  return out;
}

RgbaImage scaled(const Desktop& desktop, double factor) {
  RgbaImage source = desktop.image;
  cv::Mat out;
  cv::resize(view_of(source), out, cv::Size(), factor, factor, cv::INTER_AREA);
  return image_of(out);
}

// The desktop with `r` painted in the dialog's background: the widgets gone.
RgbaImage without(const RgbaImage& image, const cv::Rect& r) {
  RgbaImage out = image;
  cv::rectangle(view_of(out), r, cv::Scalar(238, 238, 238, 255), cv::FILLED);
  return out;
}

RgbaImage pasted(const RgbaImage& image, const RgbaImage& patch, cv::Point at) {
  RgbaImage out = image;
  RgbaImage source = patch;
  view_of(source).copyTo(view_of(out)(cv::Rect(at, cv::Size(int(patch.width), int(patch.height)))));
  return out;
}

RgbaImage inverted(const RgbaImage& image) {
  RgbaImage out = image;
  for (std::size_t i = 0; i < out.data.size(); i += 4) {
    for (int c = 0; c < 3; ++c) out.data[i + std::size_t(c)] = std::uint8_t(255 - out.data[i + std::size_t(c)]);
  }
  return out;
}

// A 3840 x 2160 screen: the desktop, and beside and below it the desktop
// mirrored, flipped and both, which hold no copy of its widgets.
RgbaImage uhd_screen(const RgbaImage& desktop) {
  RgbaImage source = desktop;
  const cv::Mat d = view_of(source);
  cv::Mat top;
  cv::Mat bottom;
  cv::Mat mirrored;
  cv::Mat flipped;
  cv::Mat both;
  cv::flip(d, mirrored, 1);
  cv::flip(d, flipped, 0);
  cv::flip(d, both, -1);
  cv::hconcat(d, mirrored, top);
  cv::hconcat(flipped, both, bottom);
  cv::Mat whole;
  cv::vconcat(top, bottom, whole);
  return image_of(whole);
}

// One locate of the default chain at 0.85, timed as the other rows.
struct Timed {
  double ms = std::numeric_limits<double>::infinity();
  bool found = false;
  float score = 0;
};

Timed time_locate(qv_runtime::AnchorMatcher& matcher, const do_zave::CapturedFrame& frame, const RgbaImage& needle,
                  int rounds) {
  const std::vector<do_zave::MatchStrategy> strategies = do_zave::default_strategies();
  Timed t;
  for (int round = 0; round <= rounds; ++round) {
    do_zave::CoreResult<qv_runtime::MatchHit> hit = std::unexpected(do_zave::CoreError::match("not run"));
    const double ms = ms_of([&] { hit = matcher.match_template(frame, needle, strategies, 0.85f); });
    t.found = hit.has_value();
    t.score = hit ? hit->score : hit.error().score();
    if (round > 0) t.ms = std::min(t.ms, ms);
  }
  return t;
}

// What one attempt of wait_for and wait_for_any costs while the anchors are
// not on the screen: the wall time of a wait of 10 pauses over its attempts.
// `gone` first finds the anchor, so that each attempt searches its cached
// place before the whole screen.
struct WaitScreens {
  std::string label;
  const Screen* hit;   // the button at its place
  const Screen* miss;  // its dialog's buttons painted over
};

void wait_rows(const RgbaImage& button, const RgbaImage& noise, const std::vector<WaitScreens>& screens, int rounds) {
  char dir_template[] = "/tmp/bench-match-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return;
  const std::filesystem::path dir = dir_template;
  const auto write = [&](const char* name, const RgbaImage& image) {
    cv::Mat bgr;
    cv::cvtColor(cv::Mat(int(image.height), int(image.width), CV_8UC4, const_cast<std::uint8_t*>(image.data.data())),
                 bgr, cv::COLOR_RGBA2BGR);
    cv::imwrite((dir / name).string(), bgr);
  };
  write("button.png", button);
  write("noise.png", noise);
  std::printf(
      "\n waits while the anchor is not there: one attempt (capture + locate), best of %d waits of 10 pauses:\n",
      rounds);
  for (const WaitScreens& w : screens) {
    const Screen& hit_screen = *w.hit;
    const Screen& miss_screen = *w.miss;
    // Time passes only by the waits' own pauses, so that an attempt is timed
    // without the 100 ms it sleeps after it.
    auto clock = std::make_shared<qv_runtime::testing::FakeClock>();
    auto capture = std::make_shared<qv_runtime::testing::FakeCapture>();
    qv_runtime::Runtime rt(capture, std::make_shared<qv_runtime::testing::RecordingInput>(clock),
                           qv_match::make_matcher(), dir, clock);
    rt.upsert_anchor(do_zave::new_anchor("button", "button.png"));
    rt.upsert_anchor(do_zave::new_anchor("noise", "noise.png"));
    const std::vector<std::string> both = {"button", "noise"};
    double copy = std::numeric_limits<double>::infinity();
    double fresh = copy;
    double gone = copy;
    double any = copy;
    double hit = copy;
    int attempts = 0;
    for (int round = 0; round <= rounds; ++round) {
      capture->set_frame(*hit_screen.image);
      rt.forget_position("button");
      const double h = ms_of([&] { (void)rt.wait_for("button", 1000); });
      capture->set_frame(*miss_screen.image);
      const double c = ms_of([&] { (void)capture->capture_screen(0); });
      rt.forget_position("button");
      const int before = capture->captures();
      const double f = ms_of([&] { (void)rt.wait_for("button", 1000); });
      attempts = capture->captures() - before;
      capture->set_frame(*hit_screen.image);
      (void)rt.find("button");
      capture->set_frame(*miss_screen.image);
      const double g = ms_of([&] { (void)rt.wait_for("button", 1000); });
      rt.forget_position("button");
      const double a = ms_of([&] { (void)rt.wait_for_any(both, 1000); });
      if (round == 0) continue;
      copy = std::min(copy, c);
      hit = std::min(hit, h);
      fresh = std::min(fresh, f / attempts);
      gone = std::min(gone, g / attempts);
      any = std::min(any, a / attempts);
    }
    std::printf(
        "  %-10s capture (a copy here) %5.2f ms; attempt of wait_for: found %6.2f ms, not there %6.2f ms (%4.1fx), "
        "gone after a hit %6.2f ms (%4.1fx); wait_for_any of two not there %6.2f ms (%4.1fx); %d attempts a wait\n",
        w.label.c_str(), copy, hit, fresh, fresh / hit, gone, gone / hit, any, any / hit, attempts);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// The searches of the fixture tables as the tests run them (the default
// strategies at 0.85), each timed once on one thread: the times of those
// that find something and of those that find nothing, each of the latter
// also against one plain full-size grey matchTemplate of its cut, and with
// the other matcher where there is one (its locate / this locate per
// search). No target: the tables' screens are what users meet, so these
// times say what a search of a real program costs.
void program_rows(qv_runtime::AnchorMatcher& matcher, qv_runtime::AnchorMatcher* other) {
  struct Times {
    std::vector<double> found;
    std::vector<double> missed;
    std::vector<double> missed_vs_plain;
    std::vector<double> missed_by_other;  // the other matcher's time of each of `missed`
  } times;
  const std::vector<do_zave::MatchStrategy> strategies = do_zave::default_strategies();
  for (const char* folder : {"gtk", "programs"}) {
    const std::string dir = std::string(KORVANE_SOURCE_DIR) + "/libs/qv-match/tests/fixtures/" + folder + "/";
    const qv_match::testing::Table table = qv_match::testing::read_table(dir);
    if (!table.opened || !table.bad_lines.empty()) {
      std::printf("  %s: its table could not be read\n", dir.c_str());
      return;
    }
    std::map<std::string, cv::Mat> shots;
    const auto shot = [&](const std::string& name) -> const cv::Mat& {
      auto [it, added] = shots.try_emplace(name);
      if (added) it->second = cv::imread(dir + name + ".png", cv::IMREAD_COLOR);
      return it->second;
    };
    for (const qv_match::testing::Search& search : table.searches) {
      const cv::Mat& screen_bgr = shot(search.screenshot);
      if (screen_bgr.empty()) continue;
      const RgbaImage screen = qv_match::testing::rgba_of(screen_bgr);
      const do_zave::CapturedFrame frame = do_zave::new_captured_frame(screen, 0, 96.0f);
      cv::Mat screen_grey;
      cv::cvtColor(screen_bgr, screen_grey, cv::COLOR_BGR2GRAY);
      for (const qv_match::testing::Cut& c : table.cuts) {
        if (c.group != search.group) continue;
        const cv::Mat& source = shot(c.screenshot);
        if (source.empty() || (cv::Rect(cv::Point(0, 0), source.size()) & c.at) != c.at) continue;
        const RgbaImage needle = qv_match::testing::rgba_of(source(c.at).clone());
        bool found = false;
        const double ms = ms_of([&] { found = matcher.match_template(frame, needle, strategies, 0.85f).has_value(); });
        if (found) {
          times.found.push_back(ms);
          continue;
        }
        times.missed.push_back(ms);
        cv::Mat needle_grey;
        cv::cvtColor(source(c.at), needle_grey, cv::COLOR_BGR2GRAY);
        const double plain = ms_of([&] {
          cv::Mat map;
          cv::matchTemplate(screen_grey, needle_grey, map, cv::TM_CCOEFF_NORMED);
        });
        times.missed_vs_plain.push_back(ms / plain);
        if (other) {
          times.missed_by_other.push_back(
              ms_of([&] { (void)other->match_template(frame, needle, strategies, 0.85f); }));
        }
      }
    }
  }
  // The median and the 90th percentile.
  const auto spread = [](std::vector<double> v) {
    std::ranges::sort(v);
    if (v.empty()) return std::pair{0.0, 0.0};
    return std::pair{v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
  };
  const auto [found_median, found_p90] = spread(times.found);
  const auto [missed_median, missed_p90] = spread(times.missed);
  const auto [plain_median, plain_p90] = spread(times.missed_vs_plain);
  std::printf("  found      %3zu searches: median %6.2f ms, p90 %6.2f ms\n", times.found.size(), found_median,
              found_p90);
  std::printf(
      "  not found  %3zu searches: median %6.2f ms, p90 %6.2f ms; per search x the plain search: median "
      "%4.2f, p90 %4.2f\n",
      times.missed.size(), missed_median, missed_p90, plain_median, plain_p90);
  if (other) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < times.missed.size(); ++i) ratios.push_back(times.missed[i] / times.missed_by_other[i]);
    const auto [other_median, other_p90] = spread(ratios);
    const double ours = std::accumulate(times.missed.begin(), times.missed.end(), 0.0);
    const double theirs = std::accumulate(times.missed_by_other.begin(), times.missed_by_other.end(), 0.0);
    std::printf("  not found, locate/other: all of them %4.2f; per search median %4.2f, p90 %4.2f\n", ours / theirs,
                other_median, other_p90);
  }
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // bench-match ROUNDS TEXT: only the needles whose name holds TEXT.
  const std::string only = argc > 2 ? argv[2] : "";
  const auto wanted = [&](const Case& c) { return c.name.find(only) != std::string::npos; };
  const Desktop desktop = qv_match::testing::synthetic_desktop(1.0);
  const qv_match::testing::ButtonWall wall = qv_match::testing::button_wall();
  const Screen desk = screen_of(desktop.image);
  const Screen walls = screen_of(wall.image);
  qv_match::TemplateMatcher matcher;
#ifdef KORVANE_MATCH_AB
  const std::shared_ptr<qv_runtime::AnchorMatcher> other_matcher = make_other_matcher();
  qv_runtime::AnchorMatcher* other = other_matcher.get();
#else
  qv_runtime::AnchorMatcher* other = nullptr;
#endif

  const std::vector<Case> widgets = {{"icon", &desk, desktop.icons, 7},
                                     {"button", &desk, desktop.buttons, 12},
                                     {"card", &desk, desktop.cards, 4},
                                     {"card 128", &desk, cuts_of(desktop.cards, {36, 11}, {128, 128}), 4}};
  // Cuts of the 25 buttons around the last letter of the label, the one
  // character that tells two buttons apart; the first is the yardstick.
  const auto of_buttons = [&](const char* name, cv::Point offset, cv::Size size) {
    return Case{name, &desk, cuts_of(desktop.buttons, offset, size), 12};
  };
  const std::vector<Case> small = {
      of_buttons("label 32", {76, 7}, {32, 32}),     of_buttons("label 64x32", {40, 7}, {64, 32}),
      of_buttons("label 128x32", {0, 7}, {128, 32}), of_buttons("label 16", {84, 14}, {16, 16}),
      of_buttons("label 24", {80, 10}, {24, 24}),    of_buttons("label 31", {76, 7}, {31, 31}),
      of_buttons("label 48x20", {60, 12}, {48, 20}), of_buttons("label 64x31", {40, 7}, {64, 31}),
      of_buttons("label 128x31", {0, 7}, {128, 31}), {"small icons", &desk, desktop.small_icons, 3},
      {"menu entry", &desk, desktop.strips, 5},
  };
  std::vector<cv::Rect> edges;
  for (const cv::Rect& b : wall.buttons) edges.push_back(qv_match::testing::top_edge(b));
  // Button 104's top edge lost to a look-alike at 0.979 before.
  const Case exact{"top edge", &walls, edges, 103};

  // The widgets on desktops that hold no exact copy of them.
  const RgbaImage pixel_image = one_pixel_changed(desktop);
  const RgbaImage noise_image = with_noise(desktop, 3);
  const double factor = 0.98;
  const RgbaImage scaled_image = scaled(desktop, factor);
  const Screen pixel_screen = screen_of(pixel_image);
  const Screen noise_screen = screen_of(noise_image);
  const Screen scaled_screen = screen_of(scaled_image);
  std::vector<Case> no_copy;
  for (const auto& [kind, screen, scale, slack] :
       {std::tuple{"1 px", &pixel_screen, 1.0, 0}, std::tuple{"noise 3", &noise_screen, 1.0, 0},
        std::tuple{"scaled", &scaled_screen, factor, 2}}) {
    for (const Case& w : widgets) {
      Case c = w;
      c.name = w.name + ", " + kind;
      c.screen = screen;
      c.source = &desktop.image;
      c.scale = scale;
      c.slack = slack;
      no_copy.push_back(c);
    }
  }

  // The 128 x 44 button where it is not, against its hit on the same screen.
  const cv::Rect button_spot = desktop.buttons[12];
  const RgbaImage button = cut(desktop.image, button_spot);
  const RgbaImage inverted_button = inverted(button);
  const RgbaImage noise_needle = qv_match::testing::textured_noise(128, 44, 3);
  // Its look-alikes go with it: the 25 buttons differ in one letter each.
  cv::Rect grid = desktop.buttons.front();
  for (const cv::Rect& b : desktop.buttons) grid |= b;
  const RgbaImage absent_image = without(desktop.image, grid);
  const Desktop larger = qv_match::testing::synthetic_desktop(1.25);
  const RgbaImage uhd_image = uhd_screen(desktop.image);
  const RgbaImage uhd_absent_image = uhd_screen(absent_image);
  const Screen absent_screen = screen_of(absent_image);
  const Screen larger_screen = screen_of(larger.image);
  const Screen uhd = screen_of(uhd_image);
  const Screen uhd_absent = screen_of(uhd_absent_image);
  // The scaled desktop's hit: the button pasted on it as it is.
  const RgbaImage larger_with_button = pasted(larger.image, button, {40, 900});
  const Screen larger_hit = screen_of(larger_with_button);
  struct Miss {
    const char* what;
    const Screen* screen;
    const RgbaImage* needle;
    bool found;  // as it must come out
  };
  struct Resolution {
    const char* name;
    const Screen* hit;
    std::vector<Miss> misses;
  };
  const std::vector<Resolution> resolutions = {
      {"1920x1080",
       &desk,
       {{"buttons painted over", &absent_screen, &button, false},
        {"noise needle", &desk, &noise_needle, false},
        {"inverted cut", &desk, &inverted_button, true}}},
      {"2400x1350", &larger_hit, {{"desktop scaled 1.25", &larger_screen, &button, false}}},
      {"3840x2160",
       &uhd,
       {{"buttons painted over", &uhd_absent, &button, false},
        {"noise needle", &uhd, &noise_needle, false},
        {"inverted cut", &uhd, &inverted_button, true}}}};
  const bool misses_wanted = std::string("misses").find(only) != std::string::npos;
  const bool programs_wanted = std::string("programs").find(only) != std::string::npos;

  const int cpus = usable_cpus();
  std::vector<int> thread_counts = {1};
  if (cpus >= 2) thread_counts.push_back(2);
  if (cpus > 2) thread_counts.push_back(cpus);
  bool met = true;
  // Each timed needle's locate against the other matcher's, per thread count.
  struct Versus {
    int threads;
    std::string name;
    cv::Size size;
    double ratio;
  };
  std::vector<Versus> versus;
  const auto note = [&](int threads, const Case& c, const Row& row) {
    if (other) versus.push_back({threads, c.name, c.needles[c.timed].size(), row.locate / row.other});
  };
  std::printf(
      "fresh locate vs one plain full-size grey matchTemplate, 1920x1080 desktops, best of %d rounds, "
      "OpenCV %s, %d usable CPU(s)\n",
      rounds, CV_VERSION, cpus);
  for (const int threads : thread_counts) {
    cv::setNumThreads(threads);
    const double target = threads == 1 ? 10.0 : 20.0;
    std::printf("\n%d thread(s), target >= %.0fx the plain search:\n", cv::getNumThreads(), target);
    for (const Case& c : widgets) {
      if (!wanted(c)) continue;
      const Row row = run_case(c, rounds, matcher, other);
      print_found(c, row);
      note(threads, c, row);
      met = met && row.correct && row.plain / row.locate >= target;
    }

    // A needle's correlation costs per pixel of it at every stage, so a
    // needle wider than 32 x 32 cannot keep to 1.3 times the 32 x 32
    // needle's time (a 128 x 32 label has four times its pixels and the same
    // stages, since the shorter side decides how deep they go). The target
    // is 1.3 times per pixel: the time over the 32 x 32 locate, over the
    // needle's pixels in units of 32 x 32 (at least one).
    std::printf("\n small needles, target <= 1.3x the 32x32 needle's locate per pixel of the needle:\n");
    double yardstick = 0;
    for (const Case& c : small) {
      if (!wanted(c)) continue;
      const Row row = run_case(c, rounds, matcher, other);
      if (yardstick == 0) yardstick = row.locate;
      const double vs_32 = row.locate / yardstick;
      const cv::Size size = c.needles[c.timed].size();
      const double per_pixel = vs_32 / std::max(1.0, double(size.area()) / (32.0 * 32.0));
      std::printf("  %4.2fx of 32x32, %4.2fx per pixel", vs_32, per_pixel);
      print_found(c, row);
      note(threads, c, row);
      met = met && row.correct && per_pixel <= 1.3;
    }

    if (wanted(exact)) {
      std::printf("\n exact copy among look-alikes, target >= %.0fx the plain search:\n", target);
      const Row row = run_case(exact, rounds, matcher, other);
      print_found(exact, row);
      note(threads, exact, row);
      met = met && row.correct && row.plain / row.locate >= target;
    }

    // Only where they are found: a changed screen may lose a widget to a
    // look-alike for the plain search as for a locate.
    std::printf("\n no exact copy on the screen:\n");
    for (const Case& c : no_copy) {
      if (!wanted(c)) continue;
      const Row r = run_case(c, rounds, matcher, other);
      print_found(c, r);
      note(threads, c, r);
    }

    if (misses_wanted) {
      // The inverted cut is found inverted at its place (a light cut on a
      // dark theme): through the edge strategy, whose edge images cost more
      // than a search of them; it has no target.
      std::printf("\n misses of the 128x44 button, target <= 3x its locate where it is found on the same screen:\n");
      for (const Resolution& res : resolutions) {
        const Timed hit = time_locate(matcher, res.hit->frame, button, rounds);
        std::printf("  %-9s found %6.2f ms%s\n", res.name, hit.ms, hit.found ? "" : "  NOT FOUND");
        met = met && hit.found;
        for (const Miss& m : res.misses) {
          const Timed t = time_locate(matcher, m.screen->frame, *m.needle, rounds);
          const bool right = t.found == m.found;
          std::printf("    %-19s %s %6.2f ms  %5.1fx the hit  score %.3f%s", m.what, t.found ? "found" : "miss ", t.ms,
                      t.ms / hit.ms, t.score, right ? "" : "  WRONG OUTCOME");
          if (other) {
            const Timed o = time_locate(*other, m.screen->frame, *m.needle, rounds);
            std::printf("  other %6.2f ms  locate/other %4.2f", o.ms, t.ms / o.ms);
          }
          std::printf("\n");
          met = met && right && (m.found || t.ms <= 3.0 * hit.ms);
        }
      }
      wait_rows(button, noise_needle, {{"1920x1080", &desk, &absent_screen}, {"3840x2160", &uhd, &uhd_absent}},
                std::max(1, rounds / 3));
    }
    if (programs_wanted && threads == 1) {
      std::printf("\n the programs' screenshots of the fixture tests (1280x720), every search once:\n");
      program_rows(matcher, other);
    }
  }
  if (other) {
    // Best rounds of the same run. A run of a commit against itself on this
    // shared 8-core machine (5 rounds) stayed within 0.87-1.13 on one thread
    // and 0.86-1.45 on two: only larger differences are told apart.
    const auto noise = [](int threads) { return threads == 1 ? 0.15 : 0.5; };
    bool faster = true;
    std::printf(
        "\nlocate / other commit's locate (best rounds of this run; as fast within noise: <= %.2f on one "
        "thread, <= %.2f on more):\n",
        1.0 + noise(1), 1.0 + noise(2));
    for (const Versus& v : versus) {
      const bool ordinary = std::min(v.size.width, v.size.height) >= 32;
      const bool ok = v.ratio <= 1.0 + noise(v.threads);
      std::printf("  %d thread(s)  %-12s %3dx%-3d  %5.2f%s\n", v.threads, v.name.c_str(), v.size.width, v.size.height,
                  v.ratio, ok ? "" : (ordinary ? "  SLOWER" : "  slower (small needle)"));
      faster = faster && (ok || !ordinary);
    }
    std::printf("%s\n", faster ? "every ordinary needle as fast as the other commit's"
                               : "an ordinary needle is SLOWER than with the other commit's matcher");
  }
  std::printf("\n%s\n", met ? "all targets met" : "targets NOT met");
  return met ? 0 : 1;
}
