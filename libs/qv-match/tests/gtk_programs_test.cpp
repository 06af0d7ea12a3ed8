// Widgets of real GTK programs (gtk3-widget-factory, gtk3-demo) cut from
// screenshots of the GNOME test desktop and searched as the runtime searches
// them (an anchor's default strategies at its default threshold) on the
// screens a user meets: at rest, hovered, focus moved, the window dragged,
// the dark theme, other pages, other programs. A click on another widget is
// the worst answer a locate can give: Korvane may put a cut at a wrong place
// only where a plain full-size grey search does too. On its own screenshot a
// cut is found at its place with its true score, 1.0.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frames.hpp"
#include "qv_match/matcher.hpp"

namespace {

using do_zave::RgbaImage;
using qv_match::TemplateMatcher;
using namespace qv_match::testing;

std::string fixture(const char* name) {
  return std::string(KORVANE_SOURCE_DIR) + "/libs/qv-match/tests/fixtures/" + name + "/";
}

struct Cut {
  std::string name;
  std::string screenshot;
  std::string group;
  cv::Rect at;
};

struct Search {
  std::string screenshot;
  std::string group;
  std::optional<cv::Point> shift;  // none: the cuts are not on this screen
};

struct Table {
  std::vector<Cut> cuts;
  std::vector<Search> searches;
  // (screenshot, cut) -> why Korvane puts it at a wrong place there
  std::map<std::pair<std::string, std::string>, std::string> known;
};

Table read_table(const std::string& folder) {
  Table table;
  std::ifstream in(folder + "cuts.txt");
  EXPECT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind[0] == '#') continue;
    if (kind == "cut") {
      Cut c;
      words >> c.name >> c.screenshot >> c.at.x >> c.at.y >> c.at.width >> c.at.height;
      EXPECT_FALSE(words.fail()) << line;
      if (!(words >> c.group)) c.group = c.screenshot;
      table.cuts.push_back(c);
    } else if (kind == "search") {
      Search s;
      std::string dx;
      words >> s.screenshot >> s.group >> dx;
      if (dx != "absent") {
        int dy = 0;
        words >> dy;
        s.shift = cv::Point(std::atoi(dx.c_str()), dy);
      }
      EXPECT_FALSE(words.fail()) << line;
      table.searches.push_back(s);
    } else if (kind == "known") {
      std::string screenshot, name, reason;
      words >> screenshot >> name;
      std::getline(words >> std::ws, reason);
      EXPECT_FALSE(words.bad() || name.empty()) << line;
      table.known[{screenshot, name}] = reason;
    } else {
      ADD_FAILURE() << "unknown line: " << line;
    }
  }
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

// Searches every cut of the folder's table as a locate does and as a plain
// grey search does; a wrong place of Korvane's where the plain one is not
// wrong fails.
void search_fixture(const std::string& folder) {
  const Table table = read_table(folder);
  ASSERT_FALSE(table.cuts.empty());
  std::map<std::string, Screenshot> shots;
  const auto shot = [&](const std::string& name) -> const Screenshot& {
    auto it = shots.find(name);
    if (it == shots.end()) {
      const cv::Mat bgr = cv::imread(folder + name + ".png", cv::IMREAD_COLOR);
      EXPECT_FALSE(bgr.empty()) << name;
      Screenshot s;
      cv::cvtColor(bgr, s.grey, cv::COLOR_BGR2GRAY);
      s.rgba = rgba_of(bgr);
      it = shots.emplace(name, std::move(s)).first;
    }
    return it->second;
  };

  const auto strategies = do_zave::default_strategies();
  const float threshold = 0.85f;
  TemplateMatcher matcher;
  Counts korvane_total;
  Counts baseline_total;
  // The known lines that named a cut searched on their screenshot: any other
  // would stand for nothing, and a mended case listed under a misspelt name
  // would go on unseen.
  std::set<std::pair<std::string, std::string>> known_used;
  for (const Search& search : table.searches) {
    const Screenshot& screen = shot(search.screenshot);
    const CapturedFrame frame = frame_of(screen.rgba);
    const auto started = std::chrono::steady_clock::now();
    Counts korvane;
    Counts baseline;
    for (const Cut& c : table.cuts) {
      if (c.group != search.group) continue;
      SCOPED_TRACE(::testing::Message() << c.name << " in " << search.screenshot);
      const Screenshot& source = shot(c.screenshot);
      ASSERT_TRUE((cv::Rect(cv::Point(0, 0), source.grey.size()) & c.at) == c.at) << c.at;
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
      korvane.add(k);
      baseline.add(b);
      const auto known = table.known.find({search.screenshot, c.name});
      const bool is_known = known != table.known.end();
      if (is_known) known_used.insert(known->first);
      if (is_known && k == Outcome::Wrong) {
        std::printf("known wrong place: %s in %s at (%d,%d) by %s, score %.5f: %s\n", c.name.c_str(),
                    search.screenshot.c_str(), korvane_at->x, korvane_at->y,
                    std::string(do_zave::strategy_name(hit->strategy)).c_str(), double(hit->score),
                    known->second.c_str());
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
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("%-22s %-20s Korvane %2d own / %2d wrong / %2d none; plain %2d / %2d / %2d (%lld ms)\n",
                search.screenshot.c_str(), search.group.c_str(), korvane.own, korvane.wrong, korvane.none, baseline.own,
                baseline.wrong, baseline.none, static_cast<long long>(took.count()));
    korvane_total.own += korvane.own;
    korvane_total.wrong += korvane.wrong;
    korvane_total.none += korvane.none;
    baseline_total.own += baseline.own;
    baseline_total.wrong += baseline.wrong;
    baseline_total.none += baseline.none;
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
