#pragma once
// The table of a folder of program screenshots (cuts.txt): the widgets cut
// from them, the screens each group of cuts is searched on, and the known
// cases of a wrong place with the reason. Read by the fixture tests and by
// bench-match.

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace qv_match::testing {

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
  // Lines that could not be read, and whether the file could be opened.
  std::vector<std::string> bad_lines;
  bool opened = false;
};

inline Table read_table(const std::string& folder) {
  Table table;
  std::ifstream in(folder + "cuts.txt");
  table.opened = in.good();
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind[0] == '#') continue;
    if (kind == "cut") {
      Cut c;
      words >> c.name >> c.screenshot >> c.at.x >> c.at.y >> c.at.width >> c.at.height;
      if (words.fail()) table.bad_lines.push_back(line);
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
      if (words.fail()) table.bad_lines.push_back(line);
      table.searches.push_back(s);
    } else if (kind == "known") {
      std::string screenshot, name, reason;
      words >> screenshot >> name;
      std::getline(words >> std::ws, reason);
      if (words.bad() || name.empty()) table.bad_lines.push_back(line);
      table.known[{screenshot, name}] = reason;
    } else {
      table.bad_lines.push_back(line);
    }
  }
  return table;
}

}  // namespace qv_match::testing
