// The open project's folder moved or removed under the program: every
// command that would write into it fails with where it went (or that it is
// gone), nothing is written at the old place, and the status says so.
#include <sys/stat.h>

#include <map>

#include "app_fixture.hpp"

namespace qv_app_test {
namespace {

class ProjectMovedTest : public AppTest {
 protected:
  void SetUp() override {
    root_ = open_new_project("p");
    ok("save_anchor", anchor_args("a"));
    ok("save_script", R"({"name":"s","content":"1"})");
  }
  static std::string anchor_args(const std::string& name) {
    return nlohmann::json{
        {"anchor",
         {{"name", name}, {"samples", nlohmann::json::array()}, {"threshold", 0.9}, {"strategies", {"GrayscaleNcc"}}}}}
        .dump();
  }
  // Every file below `dir`, relative, sorted.
  static std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      out.push_back(fs::relative(it->path(), dir).native());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root_;
};

// Each command that writes into the project, with arguments that would
// change it (the capture made before the folder went).
struct Write {
  const char* cmd;
  std::string args;
};
std::vector<Write> writes(const std::string& capture) {
  return {
      {"save_anchor", R"({"anchor":{"name":"b","samples":[],"threshold":0.9,"strategies":["GrayscaleNcc"]}})"},
      {"save_script", R"({"name":"neu","content":"2"})"},
      {"rename_anchor", R"({"oldName":"a","newName":"c"})"},
      {"delete_anchor", R"({"name":"a"})"},
      {"delete_script", R"({"name":"s"})"},
      {"crop_capture_to_anchor",
       nlohmann::json{{"captureRelativePath", capture}, {"anchorName", "d"}, {"x", 0}, {"y", 0}, {"w", 8}, {"h", 8}}
           .dump()},
      {"capture_screen", "{}"},
      {"run_script", R"({"script":"log_info(\"x\");"})"},
      {"reinit_runtime", "{}"},
  };
}

// What the project held, file by file with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The run log is the project's own and goes on with the moved folder.
    if (it->is_regular_file() && it->path().filename() != "korvane.log") {
      out[fs::relative(it->path(), dir).native()] = read_file(it->path());
    }
  }
  return out;
}

// The folder moved, removed, or moved with another folder made at its path:
// every write is refused saying where the project is (or that it is gone),
// nothing lands at the old path, the moved project stays as it was, and the
// status says so. (Each answered ok, while a ghost folder grew at the old
// path and the moved project received nothing.)
TEST_F(ProjectMovedTest, WritesAreRefusedWithWhereTheProjectWent) {
  const std::string capture = nlohmann::json::parse(ok("capture_screen")).get<std::string>();
  const fs::path moved = home_ / "woanders";
  const std::string moved_text = fmt::format(
      "Der Projektordner {} wurde verschoben nach {} — nichts wurde geschrieben; das Projekt dort neu öffnen",
      root_.native(), moved.native());
  const std::string gone_text = fmt::format(
      "Der Projektordner {} wurde gelöscht — nichts wurde geschrieben; ein anderes Projekt öffnen oder anlegen",
      root_.native());
  enum class Change { Moved, Removed, Replaced };
  for (Change change : {Change::Moved, Change::Removed, Change::Replaced}) {
    SCOPED_TRACE(static_cast<int>(change));
    // A fresh project for each case, open in the program.
    if (!fs::exists(root_)) {
      ok("create_project", nlohmann::json{{"path", root_.native()}, {"name", "p"}}.dump());
      ok("save_anchor", anchor_args("a"));
      ok("save_script", R"({"name":"s","content":"1"})");
    }
    const auto held = contents(root_);
    std::string expected = moved_text;
    if (change == Change::Removed) {
      fs::remove_all(root_);
      expected = gone_text;
    } else {
      fs::rename(root_, moved);
      if (change == Change::Replaced) write_file(root_ / "fremd.txt", "fremd");
    }
    for (const auto& w : writes(capture)) {
      const std::string error = err(w.cmd, w.args);
      EXPECT_NE(error.find(expected), std::string::npos) << w.cmd << ": " << error;
    }
    EXPECT_EQ(nlohmann::json::parse(ok("runtime_status")).value("project_lost", ""), expected);
    if (change == Change::Replaced) {
      EXPECT_EQ(files_below(root_), std::vector<std::string>{"fremd.txt"}) << "written into the folder now there";
      fs::remove_all(root_);
    } else {
      EXPECT_FALSE(fs::exists(root_)) << "a folder grew at the old path";
    }
    if (change != Change::Removed) {
      EXPECT_EQ(contents(moved), held) << "the moved project was changed";
      // Opened where it is now, it takes the writes again.
      ok("open_project", nlohmann::json{{"path", moved.native()}}.dump());
      EXPECT_FALSE(nlohmann::json::parse(ok("runtime_status")).contains("project_lost"));
      EXPECT_EQ(ok("save_script", R"({"name":"neu","content":"2"})"), R"("neu.rhai")");
      EXPECT_EQ(read_file(moved / "scripts" / "neu.rhai"), "2");
      fs::rename(moved, root_);
      ok("open_project", nlohmann::json{{"path", root_.native()}}.dump());
    }
  }
}

// A project opened at the path where an earlier open project stood (moved
// away since) opens as the folder that is there now.
TEST_F(ProjectMovedTest, ANewProjectAtTheOldPathOpens) {
  fs::rename(root_, home_ / "woanders");
  ok("create_project", nlohmann::json{{"path", root_.native()}, {"name", "neu"}}.dump());
  EXPECT_FALSE(nlohmann::json::parse(ok("runtime_status")).contains("project_lost"));
  EXPECT_EQ(ok("save_script", R"({"name":"x","content":"3"})"), R"("x.rhai")");
  EXPECT_EQ(read_file(root_ / "scripts" / "x.rhai"), "3");
  EXPECT_FALSE(fs::exists(home_ / "woanders" / "scripts" / "x.rhai"));
}

}  // namespace
}  // namespace qv_app_test
