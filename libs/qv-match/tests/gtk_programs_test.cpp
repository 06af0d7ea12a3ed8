// Widgets of real GTK programs (gtk3-widget-factory, gtk3-demo) cut from
// screenshots of the GNOME test desktop and searched as the runtime searches
// them (an anchor's default strategies at its default threshold) on the
// screens a user meets: at rest, hovered, focus moved, the window dragged,
// the dark theme, other pages, other programs. A click on another widget is
// the worst answer a locate can give: Korvane may put a cut at a wrong place
// only where a plain full-size grey search does too. On its own screenshot a
// cut is found at its place with its true score, 1.0.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fixture_table.hpp"
#include "frames.hpp"
#include "qv_match/matcher.hpp"

namespace {

using do_zave::RgbaImage;
using qv_match::TemplateMatcher;
using namespace qv_match::testing;

std::string fixture(const char* name) {
  return std::string(KORVANE_SOURCE_DIR) + "/libs/qv-match/tests/fixtures/" + name + "/";
}

// The table, each line of it read.
Table read_checked_table(const std::string& folder) {
  Table table = read_table(folder);
  EXPECT_TRUE(table.opened) << folder;
  for (const std::string& line : table.bad_lines) ADD_FAILURE() << "unreadable line: " << line;
  return table;
}

struct Screenshot {
  cv::Mat grey;
  RgbaImage rgba;
};

enum class Outcome { Own, Wrong, None };

Outcome judge(std::optional<cv::Point> found, const std::optional<cv::Point>& own) {
  if (!found) return Outcome::None;
  // Edges of a changed rendering may sit a pixel or two over.
  if (own && std::abs(found->x - own->x) <= 2 && std::abs(found->y - own->y) <= 2) return Outcome::Own;
  return Outcome::Wrong;
}

struct Counts {
  int own = 0;
  int wrong = 0;
  int none = 0;
  void add(Outcome o) { ++(o == Outcome::Own ? own : o == Outcome::Wrong ? wrong : none); }
};

// What one search of the table gave: its counts, the lines it prints and
// the known lines it met.
struct SearchResult {
  Counts korvane;
  Counts baseline;
  std::string printed;
  std::set<std::pair<std::string, std::string>> known_used;
  long long ms = 0;
};

template <typename... Args>
void append(std::string& out, const char* format, Args... args) {
  const int length = std::snprintf(nullptr, 0, format, args...);
  if (length <= 0) return;
  std::string line(std::size_t(length) + 1, '\0');
  std::snprintf(line.data(), line.size(), format, args...);
  line.pop_back();
  out += line;
}

// Every cut of the search's group, searched as a locate does and as a plain
// grey search does; a wrong place of Korvane's where the plain one is not
// wrong fails.
SearchResult run_search(const Table& table, const Search& search, const std::map<std::string, Screenshot>& shots) {
  SearchResult result;
  const auto strategies = do_zave::default_strategies();
  const float threshold = 0.85f;
  TemplateMatcher matcher;
  const Screenshot& screen = shots.at(search.screenshot);
  const CapturedFrame frame = frame_of(screen.rgba);
  const auto started = std::chrono::steady_clock::now();
  for (const Cut& c : table.cuts) {
    if (c.group != search.group) continue;
    SCOPED_TRACE(::testing::Message() << c.name << " in " << search.screenshot);
    const Screenshot& source = shots.at(c.screenshot);
    if ((cv::Rect(cv::Point(0, 0), source.grey.size()) & c.at) != c.at) {
      ADD_FAILURE() << "cut outside its screenshot: " << c.at;
      continue;
    }
    const RgbaImage needle = cut(source.rgba, std::uint32_t(c.at.x), std::uint32_t(c.at.y), std::uint32_t(c.at.width),
                                 std::uint32_t(c.at.height));
    std::optional<cv::Point> own;
    if (search.shift) own = c.at.tl() + *search.shift;

    auto hit = matcher.match_template(frame, needle, strategies, threshold);
    std::optional<cv::Point> korvane_at;
    if (hit) korvane_at = cv::Point(hit->x, hit->y);

    cv::Mat map;
    cv::matchTemplate(screen.grey, source.grey(c.at), map, cv::TM_CCOEFF_NORMED);
    double best = 0;
    cv::Point best_at;
    cv::minMaxLoc(map, nullptr, &best, nullptr, &best_at);
    std::optional<cv::Point> baseline_at;
    if (best >= threshold) baseline_at = best_at;

    const Outcome k = judge(korvane_at, own);
    const Outcome b = judge(baseline_at, own);
    result.korvane.add(k);
    result.baseline.add(b);
    const auto known = table.known.find({search.screenshot, c.name});
    const bool is_known = known != table.known.end();
    if (is_known) result.known_used.insert(known->first);
    if (is_known && k == Outcome::Wrong) {
      append(result.printed, "known wrong place: %s in %s at (%d,%d) by %s, score %.5f: %s\n", c.name.c_str(),
             search.screenshot.c_str(), korvane_at->x, korvane_at->y,
             std::string(do_zave::strategy_name(hit->strategy)).c_str(), double(hit->score), known->second.c_str());
    } else if (is_known) {
      // A stale line would hide the case coming back.
      ADD_FAILURE() << "known case no longer at a wrong place, its line is to go: " << c.name << " in "
                    << search.screenshot;
    } else if (k == Outcome::Wrong && b != Outcome::Wrong) {
      ADD_FAILURE() << "found at " << *korvane_at << " by " << do_zave::strategy_name(hit->strategy) << ", score "
                    << hit->score << "; its own place: " << (own ? ::testing::PrintToString(*own) : "none")
                    << ", the plain search: " << (baseline_at ? ::testing::PrintToString(*baseline_at) : "none");
    }
    if (search.screenshot == c.screenshot && search.shift == cv::Point(0, 0) && !is_known) {
      // The very pixels of the cut are on the screen.
      EXPECT_EQ(k, Outcome::Own);
      if (hit) {
        EXPECT_EQ(hit->score, 1.0f);
      }
    }
  }
  result.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return result;
}

// Every search of the folder's table. The searches run side by side, as
// many as the CPUs the process may use (the matcher may be called from
// several threads at once); each screenshot is read once for all of them.
void search_fixture(const std::string& folder) {
  const Table table = read_checked_table(folder);
  ASSERT_FALSE(table.cuts.empty());
  std::map<std::string, Screenshot> shots;
  const auto load = [&](const std::string& name) {
    if (shots.contains(name)) return;
    const cv::Mat bgr = cv::imread(folder + name + ".png", cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty()) << name;
    Screenshot s;
    cv::cvtColor(bgr, s.grey, cv::COLOR_BGR2GRAY);
    s.rgba = rgba_of(bgr);
    shots.emplace(name, std::move(s));
  };
  for (const Search& search : table.searches) ASSERT_NO_FATAL_FAILURE(load(search.screenshot));
  for (const Cut& c : table.cuts) ASSERT_NO_FATAL_FAILURE(load(c.screenshot));

  std::vector<SearchResult> results(table.searches.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < results.size(); i = next++) {
      results[i] = run_search(table, table.searches[i], shots);
    }
  };
  cpu_set_t cpus;
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  std::vector<std::thread> workers;
  for (int i = 1; i < std::max(usable, 1); ++i) workers.emplace_back(work);
  work();
  for (std::thread& t : workers) t.join();

  Counts korvane_total;
  Counts baseline_total;
  // The known lines that named a cut searched on their screenshot: any other
  // would stand for nothing, and a mended case listed under a misspelt name
  // would go on unseen.
  std::set<std::pair<std::string, std::string>> known_used;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Search& search = table.searches[i];
    const SearchResult& r = results[i];
    std::fputs(r.printed.c_str(), stdout);
    std::printf("%-22s %-20s Korvane %2d own / %2d wrong / %2d none; plain %2d / %2d / %2d (%lld ms)\n",
                search.screenshot.c_str(), search.group.c_str(), r.korvane.own, r.korvane.wrong, r.korvane.none,
                r.baseline.own, r.baseline.wrong, r.baseline.none, r.ms);
    korvane_total.own += r.korvane.own;
    korvane_total.wrong += r.korvane.wrong;
    korvane_total.none += r.korvane.none;
    baseline_total.own += r.baseline.own;
    baseline_total.wrong += r.baseline.wrong;
    baseline_total.none += r.baseline.none;
    known_used.insert(r.known_used.begin(), r.known_used.end());
  }
  for (const auto& [key, reason] : table.known) {
    EXPECT_TRUE(known_used.contains(key))
        << "known " << key.first << " " << key.second << " names no cut searched on that screenshot";
  }
  std::printf("all searches: Korvane %d own place / %d wrong place / %d not found; plain %d / %d / %d\n",
              korvane_total.own, korvane_total.wrong, korvane_total.none, baseline_total.own, baseline_total.wrong,
              baseline_total.none);
}

TEST(GtkPrograms, NoWidgetIsFoundAtAWrongPlaceWhereAPlainSearchIsRight) { search_fixture(fixture("gtk")); }

// The same on other toolkits, shot on a bare X server: gtk4-widget-factory,
// adwaita-1-demo, the Qt widget gallery, a Tk form, xterm and a page in
// chromium, each light and dark, moved, hovered, on another page, absent.
TEST(OtherPrograms, NoWidgetIsFoundAtAWrongPlaceWhereAPlainSearchIsRight) { search_fixture(fixture("programs")); }

}  // namespace
