#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "do_zave/files.hpp"
#include "do_zave/json.hpp"
#include "do_zave/project.hpp"
#include "test_util.hpp"

using namespace do_zave;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kLayout = {"anchors", "anchors/captures", "logs", "project.toml", "scripts"};

}  // namespace

TEST(ProjectDir, AnchorsTomlPathIsPureArithmetic) {
  EXPECT_EQ(anchors_toml_path(fs::path("/nowhere/p")), fs::path("/nowhere/p/anchors/anchors.toml"));
  EXPECT_EQ(anchors_toml_path(Project{"rel", {"x"}}), fs::path("rel/anchors/anchors.toml"));
  EXPECT_FALSE(fs::exists("/nowhere"));
}

TEST(ProjectDir, OpenWithoutProjectFileFailsAndCreatesNothing) {
  dz_test::TempDir dir;
  auto r = open_project_dir(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read " + (dir.path() / "project.toml").string());
  EXPECT_EQ(r.error().cause, "No such file or directory (os error 2)");
  EXPECT_TRUE(tree(dir.path()).empty());
}

TEST(ProjectDir, OpenWithBadProjectFileFailsWithParse) {
  dz_test::TempDir dir;
  const fs::path file = dir.path() / "project.toml";
  for (const char* text : {"title = \"x\"\n", "name = 5\n", "name = \"a\nb\"\n", "name = \"a\"\nname = \"b\"\n"}) {
    dz_test::spit(file, text);
    auto r = open_project_dir(dir.path());
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), "parse " + file.string());
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"project.toml"});
  }
  dz_test::spit(file, "title = \"x\"\n");
  EXPECT_EQ(open_project_dir(dir.path()).error().cause, "missing field `name`");
  dz_test::spit(file, "name = \"K\xe4se\"\n");
  EXPECT_EQ(open_project_dir(dir.path()).error().text(), "read " + file.string());
}

TEST(ProjectDir, OpenRecreatesMissingDirectoriesAndKeepsTheFile) {
  dz_test::TempDir dir;
  const std::string meta = "# mine\nname = 'Büro'\nother = [1, 2]\n";
  dz_test::spit(dir.path() / "project.toml", meta);
  auto r = open_project_dir(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(r->root, dir.path());
  EXPECT_EQ(r->meta.name, "Büro");
  EXPECT_EQ(tree(dir.path()), kLayout);
  EXPECT_EQ(dz_test::slurp(dir.path() / "project.toml"), meta);

  fs::remove_all(dir.path() / "anchors" / "captures");
  fs::remove_all(dir.path() / "scripts");
  fs::remove_all(dir.path() / "logs");
  ASSERT_TRUE(open_project_dir(dir.path()).has_value());
  EXPECT_EQ(tree(dir.path()), kLayout);
}

TEST(ProjectDir, OpenIgnoresDirectoriesThatCannotBeMade) {
  dz_test::TempDir dir;
  dz_test::spit(dir.path() / "project.toml", "name = \"x\"\n");
  dz_test::spit(dir.path() / "anchors", "a plain file in the way");
  auto r = open_project_dir(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  // anchors and anchors/captures fail; the later ones are still made.
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"anchors", "logs", "project.toml", "scripts"}));
}

TEST(ProjectDir, OpenKeepsTheRootAsGiven) {
  dz_test::TempDir dir;
  fs::create_directory(dir.path() / "p");
  dz_test::spit(dir.path() / "p" / "project.toml", "name = \"x\"\n");
  const fs::path odd = dir.path() / "p" / ".." / "p/";
  auto r = open_project_dir(odd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->root.native(), odd.native());
}

TEST(ProjectDir, CreateWritesTheLayoutAndDefaultName) {
  dz_test::TempDir dir;
  const fs::path root = dir.path() / "deep" / "new";
  auto r = create_project_dir(root, "Default");
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(*r, (Project{root, {"Default"}}));
  EXPECT_EQ(dz_test::slurp(root / "project.toml"), "name = \"Default\"\n");
  EXPECT_EQ(tree(root), kLayout);
  ASSERT_TRUE(open_project_dir(root).has_value());
  EXPECT_EQ(open_project_dir(root)->meta.name, "Default");
}

TEST(ProjectDir, CreateOverExistingProjectKeepsFilesAndRenames) {
  dz_test::TempDir dir;
  ASSERT_TRUE(create_project_dir(dir.path(), "Old").has_value());
  dz_test::spit(dir.path() / "scripts" / "a.rhai", "click(\"x\");\n");
  dz_test::spit(dir.path() / "anchors" / "anchors.toml", "anchors = []\n");
  ASSERT_TRUE(create_project_dir(dir.path(), "New \"one\"").has_value());
  EXPECT_EQ(dz_test::slurp(dir.path() / "project.toml"), "name = \"New \\\"one\\\"\"\n");
  EXPECT_EQ(dz_test::slurp(dir.path() / "scripts" / "a.rhai"), "click(\"x\");\n");
  EXPECT_EQ(dz_test::slurp(dir.path() / "anchors" / "anchors.toml"), "anchors = []\n");
  EXPECT_EQ(open_project_dir(dir.path())->meta.name, "New \"one\"");
}

TEST(ProjectDir, CreateFailures) {
  dz_test::TempDir dir;
  dz_test::spit(dir.path() / "file", "x");
  const fs::path below_file = dir.path() / "file" / "proj";
  auto r = create_project_dir(below_file, "P");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "create root " + below_file.string());
  EXPECT_EQ(r.error().cause, "Not a directory (os error 20)");

  // A subdirectory that cannot be made: the I/O error alone, and no
  // project.toml, but what was made before stays.
  const fs::path root = dir.path() / "p";
  fs::create_directories(root / "anchors");
  dz_test::spit(root / "scripts", "in the way");
  auto sub = create_project_dir(root, "P");
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().message, "");
  EXPECT_EQ(sub.error().text(), "File exists (os error 17)");
  EXPECT_TRUE(fs::is_directory(root / "anchors" / "captures"));
  EXPECT_FALSE(fs::exists(root / "project.toml"));
}

TEST(ProjectDir, FirstExistingProject) {
  dz_test::TempDir dir;
  const fs::path gone = dir.path() / "gone";
  const fs::path dir_file = dir.path() / "dirfile";
  fs::create_directories(dir_file / "project.toml");
  const fs::path linked = dir.path() / "linked";
  fs::create_directory(linked);
  dz_test::spit(dir.path() / "real.toml", "name = \"x\"\n");
  fs::create_symlink(dir.path() / "real.toml", linked / "project.toml");
  const fs::path plain = dir.path() / "plain";
  ASSERT_TRUE(create_project_dir(plain, "P").has_value());
  const fs::path dangling = dir.path() / "dangling";
  fs::create_directory(dangling);
  fs::create_symlink(dir.path() / "nothing", dangling / "project.toml");

  EXPECT_EQ(first_existing_project({}), std::nullopt);
  EXPECT_EQ(first_existing_project({gone, dir_file, dangling}), std::nullopt);
  EXPECT_EQ(first_existing_project({gone, dir_file, dangling, linked, plain}), linked);
  EXPECT_EQ(first_existing_project({plain, linked}), plain);
}

TEST(SettingsToml, RecentsLayout) {
  struct Case {
    std::vector<fs::path> paths;
    const char* text;
  };
  const Case cases[] = {
      {{}, "paths = []\n"},
      {{"/home/u/Korvane"}, "paths = [\"/home/u/Korvane\"]\n"},
      {{"/a", "/b b", "/c\"\\ä"}, "paths = [\n    \"/a\",\n    \"/b b\",\n    \"/c\\\"\\\\ä\",\n]\n"},
  };
  for (const auto& c : cases) {
    auto text = recent_projects_to_toml_string(RecentProjects{c.paths});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    auto back = recent_projects_from_toml(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->paths, c.paths);
  }
  auto bad = recent_projects_to_toml_string(RecentProjects{{"/ok", fs::path(std::string("/\xff"))}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

TEST(SettingsToml, Readers) {
  EXPECT_EQ(recent_projects_from_toml("x = 1\npaths = ['/a', \"\"\"/b\"\"\"]\n")->paths,
            (std::vector<fs::path>{"/a", "/b"}));
  EXPECT_EQ(recent_projects_from_toml("x = 1\n").error().message, "missing field `paths`");
  const std::string wrong = recent_projects_from_toml("paths = [1]\n").error().message;
  EXPECT_TRUE(wrong.starts_with("TOML parse error at line 1, column 10\n")) << wrong;
  EXPECT_TRUE(wrong.ends_with("\ninvalid type: integer `1`, expected path string")) << wrong;
  EXPECT_TRUE(recent_projects_from_toml("paths = \"/a\"\n").error().message.ends_with("expected a sequence"));
  EXPECT_TRUE(recent_projects_from_toml("paths = [\n").error().message.starts_with("TOML parse error at line "));
  EXPECT_TRUE(recent_projects_from_toml("paths = []\npaths = []\n").error().message.starts_with("TOML parse error"));

  EXPECT_EQ(project_meta_to_toml_string(ProjectMeta{"Default"}).value(), "name = \"Default\"\n");
  EXPECT_EQ(project_meta_from_toml("name = \"a\"\nversion = 2\n")->name, "a");
  EXPECT_EQ(project_meta_from_toml("").error().message, "missing field `name`");
  EXPECT_TRUE(project_meta_from_toml("name = true\n")
                  .error()
                  .message.ends_with("invalid type: boolean `true`, expected a string"));
}

TEST(SettingsToml, WrittenFilesParseWithPython) {
  dz_test::TempDir dir;
  ASSERT_TRUE(create_project_dir(dir.path() / "p", "Ä \"quoted\" \\ \t name\x01").has_value());
  const RecentProjects recents{{dir.path() / "p", "/x y/ä", "/\x7f"}};
  ASSERT_TRUE(write_file_atomic(dir.path() / "recents.toml", recent_projects_to_toml_string(recents).value()));
  const std::string script =
      "import sys, tomllib\n"
      "p = tomllib.load(open(sys.argv[1] + '/p/project.toml', 'rb'))\n"
      "r = tomllib.load(open(sys.argv[1] + '/recents.toml', 'rb'))\n"
      "sys.stdout.write(repr(p['name']) + '|' + repr(r['paths'][1:]))\n";
  dz_test::spit(dir.path() / "check.py", script);
  auto r = dz_test::run_command("/usr/bin/python3 " + (dir.path() / "check.py").string() + " " + dir.path().string());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "'Ä \"quoted\" \\\\ \\t name\\x01'|['/x y/ä', '/\\x7f']");
}

TEST(ProjectJson, ProjectAndMeta) {
  EXPECT_EQ(to_json_string(Project{"/home/u/p", {"Default"}}).value(),
            R"({"root":"/home/u/p","meta":{"name":"Default"}})");
  EXPECT_EQ(to_json_string(ProjectMeta{"x"}).value(), R"({"name":"x"})");
}
