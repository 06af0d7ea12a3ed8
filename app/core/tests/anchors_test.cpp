#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "app_fixture.hpp"
#include "do_zave/anchors_file.hpp"

namespace qv_app_test {
namespace {

class AnchorsTest : public AppTest {
 protected:
  void SetUp() override { root_ = open_new_project("p"); }

  std::vector<do_zave::Anchor> file_anchors() {
    auto parsed = do_zave::parse_anchor_file(root_ / "anchors" / "anchors.toml");
    EXPECT_TRUE(parsed.has_value());
    std::vector<do_zave::Anchor> out;
    if (parsed) {
      for (auto& d : parsed->anchors) out.push_back(do_zave::anchor_from_def(d));
    }
    return out;
  }
  std::vector<std::string> file_names() {
    std::vector<std::string> n;
    for (auto& a : file_anchors()) n.push_back(a.name);
    return n;
  }
  static std::string anchor_json(const std::string& name, const std::vector<std::string>& samples) {
    nlohmann::ordered_json s = nlohmann::ordered_json::array();
    for (auto& p : samples) s.push_back({{"path", p}, {"click_offset", {{"frac_x", 0.5}, {"frac_y", 0.5}}}});
    nlohmann::ordered_json a = {{"name", name},
                                {"samples", s},
                                {"search_region", nullptr},
                                {"threshold", 0.85},
                                {"strategies", {"GrayscaleNcc"}},
                                {"prefilter", false}};
    return a.dump();
  }
  void save(const std::string& name, const std::vector<std::string>& samples) {
    for (auto& p : samples) write_file(root_ / "anchors" / p, "png bytes of " + p);
    EXPECT_EQ(ok("save_anchor", "{\"anchor\":" + anchor_json(name, samples) + "}"), "null");
  }
  std::vector<fs::path> trash_entries() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root_ / ".trash" / "anchors", ec)) out.push_back(e.path().filename());
    return out;
  }

  fs::path root_;
};

TEST_F(AnchorsTest, Lifecycle) {
  save("btn", {"btn/sample_0.png", "btn/sample_1.png"});
  save("B", {"B/sample_0.png"});
  save("a", {"a/sample_0.png"});
  EXPECT_EQ(file_names(), (std::vector<std::string>{"B", "a", "btn"}));
  std::string listed = ok("list_anchors");
  EXPECT_EQ(
      listed.rfind(R"([{"name":"B","samples":[{"path":"B/sample_0.png","click_offset":{"frac_x":0.5,"frac_y":0.5}}],)"
                   R"("search_region":null,"threshold":0.85,"strategies":["GrayscaleNcc"],"prefilter":false})",
                   0),
      0u)
      << listed;

  // rename: directory and sample paths follow
  std::string renamed = ok("rename_anchor", R"({"oldName":"btn","newName":"  Knopf 1 "})");
  EXPECT_NE(renamed.find(R"("name":"Knopf 1","samples":[{"path":"Knopf_1/sample_0.png")"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(root_ / "anchors" / "Knopf_1" / "sample_1.png"));
  EXPECT_FALSE(fs::exists(root_ / "anchors" / "btn"));
  EXPECT_EQ(file_names(), (std::vector<std::string>{"B", "Knopf 1", "a"}));

  // delete: to the trash
  EXPECT_EQ(ok("delete_anchor", R"({"name":"Knopf 1"})"), "null");
  EXPECT_EQ(file_names(), (std::vector<std::string>{"B", "a"}));
  EXPECT_FALSE(fs::exists(root_ / "anchors" / "Knopf_1"));
  auto trash = trash_entries();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].native().rfind("Knopf_1_", 0), 0u);

  // restore: the directory comes back, the record is registered as sent
  std::string record = anchor_json("Knopf 1", {"Knopf_1/sample_0.png", "Knopf_1/sample_1.png"});
  EXPECT_EQ(ok("restore_anchor", R"({"name":"Knopf 1","anchor":)" + record + "}"), "null");
  EXPECT_TRUE(fs::is_regular_file(root_ / "anchors" / "Knopf_1" / "sample_0.png"));
  EXPECT_TRUE(trash_entries().empty());
  EXPECT_EQ(file_names(), (std::vector<std::string>{"B", "Knopf 1", "a"}));

  // merge: the target gains the source's samples, the source's files stay
  std::string merged = ok("merge_anchor_into", R"({"sourceAnchor":"a","targetAnchor":"Knopf 1"})");
  EXPECT_NE(merged.find(R"({"path":"a/sample_0.png")"), std::string::npos);
  EXPECT_EQ(file_names(), (std::vector<std::string>{"B", "Knopf 1"}));
  EXPECT_TRUE(fs::exists(root_ / "anchors" / "a" / "sample_0.png"));
  auto anchors = file_anchors();
  ASSERT_EQ(anchors[1].samples.size(), 3u);
  EXPECT_EQ(anchors[1].samples[2].path, fs::path("a/sample_0.png"));

  // renaming the target keeps the merged path into the other directory
  std::string again = ok("rename_anchor", R"({"oldName":"Knopf 1","newName":"K"})");
  EXPECT_NE(again.find(R"({"path":"a/sample_0.png")"), std::string::npos);
  EXPECT_NE(again.find(R"({"path":"K/sample_0.png")"), std::string::npos);
}

TEST_F(AnchorsTest, ErrorTexts) {
  save("a", {"a/sample_0.png"});
  save("b", {"b/sample_0.png"});
  struct Case {
    std::string cmd, args, error;
  };
  std::vector<Case> cases = {
      {"delete_anchor", R"({"name":"nope"})", "kein Anchor mit Namen 'nope'"},
      {"rename_anchor", R"({"oldName":"a","newName":"  "})", "Neuer Name darf nicht leer sein"},
      {"rename_anchor", R"({"oldName":"a","newName":" a "})", "alter und neuer Name sind identisch"},
      {"rename_anchor", R"({"oldName":"x","newName":"y"})", "Anchor 'x' nicht gefunden"},
      {"rename_anchor", R"({"oldName":"a","newName":"b"})", "Anchor 'b' existiert bereits"},
      {"merge_anchor_into", R"({"sourceAnchor":"a","targetAnchor":"a"})",
       "Quell- und Ziel-Anchor müssen unterschiedlich sein"},
      {"merge_anchor_into", R"({"sourceAnchor":"x","targetAnchor":"a"})", "Quell-Anchor 'x' nicht gefunden"},
      {"merge_anchor_into", R"({"sourceAnchor":"a","targetAnchor":"x"})", "Ziel-Anchor 'x' nicht gefunden"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.error) << c.cmd << " " << c.args;
  fs::create_directories(root_ / "anchors" / "c");
  EXPECT_EQ(err("rename_anchor", R"({"oldName":"a","newName":"c"})"),
            fmt::format("Zielordner '{}' existiert bereits", (root_ / "anchors" / "c").native()));
  EXPECT_TRUE(fs::exists(root_ / "anchors" / "a" / "sample_0.png"));
}

TEST_F(AnchorsTest, RestoreTakesOnlyThisAnchorsNewestTrashEntry) {
  fs::path trash = root_ / ".trash" / "anchors";
  write_file(trash / "btn_ok_1700000001" / "sample_0.png", "ok");
  write_file(trash / "btn_1700000000" / "sample_0.png", "btn old");
  write_file(trash / "btn_1600000000" / "sample_0.png", "btn older");
  write_file(trash / "btn_x1700000009" / "sample_0.png", "not a candidate");
  EXPECT_EQ(ok("restore_anchor", R"({"name":"btn","anchor":)" + anchor_json("btn", {"btn/sample_0.png"}) + "}"),
            "null");
  EXPECT_EQ(read_file(root_ / "anchors" / "btn" / "sample_0.png"), "btn old");
  EXPECT_TRUE(fs::exists(trash / "btn_ok_1700000001"));
  EXPECT_EQ(file_names(), (std::vector<std::string>{"btn"}));
}

// Two names sharing one directory: removing or renaming one never takes
// the other's images along.
TEST_F(AnchorsTest, SharedDirectoryStaysWithTheOtherAnchor) {
  save("a b", {"a_b/sample_0.png"});
  save("a_b", {"a_b/sample_1.png"});
  EXPECT_EQ(ok("delete_anchor", R"({"name":"a b"})"), "null");
  EXPECT_TRUE(fs::exists(root_ / "anchors" / "a_b" / "sample_1.png"));
  EXPECT_TRUE(trash_entries().empty());
  save("a.b", {"a_b/sample_0.png"});
  std::string r = ok("rename_anchor", R"({"oldName":"a.b","newName":"zz"})");
  EXPECT_NE(r.find(R"({"path":"a_b/sample_0.png")"), std::string::npos) << r;
  EXPECT_TRUE(fs::exists(root_ / "anchors" / "a_b" / "sample_1.png"));
  EXPECT_FALSE(fs::exists(root_ / "anchors" / "zz"));
}

// The table the anchor editor's folder note is tested against too.
TEST_F(AnchorsTest, NamesToDirectories) {
  std::ifstream in(KORVANE_SOURCE_DIR "/app/core/tests/data/anchor_dir_names.json");
  const auto table = nlohmann::json::parse(in);
  ASSERT_FALSE(table["names"].empty());
  for (const auto& row : table["names"]) {
    const std::string name = row[0];
    EXPECT_EQ(qv_app_lib::anchor_dir_name(name), row[1].get<std::string>()) << name;
  }
}

// The project's captures folder is no anchor's: an anchor named "captures"
// keeps its files in "captures_1", and nothing done to it moves the captures.
TEST_F(AnchorsTest, CapturesFolderNeverGoesWithAnAnchor) {
  write_file(root_ / "anchors" / "captures" / "capture_1.png", "capture");
  fs::path src = home_ / "pic.png";
  write_file(src, "pic");
  EXPECT_EQ(ok("add_anchor_image", nlohmann::json{{"anchorName", "captures"}, {"sourcePath", src.native()}}.dump()),
            R"("captures_1/sample_0.png")");
  save("captures", {"captures_1/sample_0.png"});
  EXPECT_EQ(ok("delete_anchor", R"({"name":"captures"})"), "null");
  EXPECT_EQ(read_file(root_ / "anchors" / "captures" / "capture_1.png"), "capture");
  ASSERT_EQ(trash_entries().size(), 1u);
  EXPECT_EQ(trash_entries()[0].native().rfind("captures_1_", 0), 0u);

  save("x", {"x/sample_0.png"});
  std::string r = ok("rename_anchor", R"({"oldName":"x","newName":"captures"})");
  EXPECT_NE(r.find(R"({"path":"captures_1/sample_0.png")"), std::string::npos) << r;
  EXPECT_TRUE(fs::exists(root_ / "anchors" / "captures_1" / "sample_0.png"));
  r = ok("rename_anchor", R"({"oldName":"captures","newName":"y"})");
  EXPECT_NE(r.find(R"({"path":"y/sample_0.png")"), std::string::npos) << r;
  EXPECT_EQ(read_file(root_ / "anchors" / "captures" / "capture_1.png"), "capture");
  EXPECT_FALSE(fs::exists(root_ / "anchors" / "captures_1"));
}

// The renamed directory has every file of the old one (subfolders too); the
// old one is gone; a name longer than a directory name can be is refused
// before anything happens.
TEST_F(AnchorsTest, RenameMovesTheWholeDirectoryAndRefusesOverlongNames) {
  save("btn", {"btn/sample_0.png"});
  write_file(root_ / "anchors" / "btn" / "reference_full.png", "ref");
  write_file(root_ / "anchors" / "btn" / "sub" / "note.png", "note");
  ok("rename_anchor", R"({"oldName":"btn","newName":"Knopf"})");
  EXPECT_EQ(read_file(root_ / "anchors" / "Knopf" / "sample_0.png"), "png bytes of btn/sample_0.png");
  EXPECT_EQ(read_file(root_ / "anchors" / "Knopf" / "reference_full.png"), "ref");
  EXPECT_EQ(read_file(root_ / "anchors" / "Knopf" / "sub" / "note.png"), "note");
  EXPECT_FALSE(fs::exists(root_ / "anchors" / "btn"));

  std::string longest(255, 'z');
  EXPECT_NE(ok("rename_anchor", nlohmann::json{{"oldName", "Knopf"}, {"newName", longest}}.dump()), "");
  EXPECT_TRUE(fs::exists(root_ / "anchors" / longest / "sample_0.png"));
  // 256 characters, or 300 bytes of umlauts beyond 255 characters.
  for (const std::string& name : {std::string(256, 'y'), std::string(" ") + std::string(256, 'a') + " ", [] {
                                    std::string s;
                                    for (int i = 0; i < 256; ++i) s += "ü";
                                    return s;
                                  }()}) {
    EXPECT_EQ(err("rename_anchor", nlohmann::json{{"oldName", longest}, {"newName", name}}.dump()),
              "Neuer Name ist zu lang (höchstens 255 Zeichen)");
  }
  EXPECT_EQ(file_names(), (std::vector<std::string>{longest}));
}

// A name as long as a rename or a save accepts can be deleted and restored:
// its trash entry fits a file name and is found again, also between two long
// names that begin alike. A delete that fails leaves everything in place.
TEST_F(AnchorsTest, LongNamesAreDeletedAndRestoredWhole) {
  for (std::size_t n : {244u, 250u, 255u}) {
    SCOPED_TRACE(n);
    const std::string one = std::string(n - 1, 'L') + "1";
    const std::string two = std::string(n - 1, 'L') + "2";
    for (const auto& name : {one, two}) save(name, {name + "/sample_0.png"});
    for (const auto& name : {one, two}) EXPECT_EQ(ok("delete_anchor", nlohmann::json{{"name", name}}.dump()), "null");
    EXPECT_EQ(file_names(), std::vector<std::string>{});
    for (const auto& e : trash_entries()) EXPECT_LE(e.native().size(), 255u) << e;
    for (const auto& name : {two, one}) {
      std::string args = "{\"name\":" + nlohmann::json(name).dump() +
                         ",\"anchor\":" + anchor_json(name, {name + "/sample_0.png"}) + "}";
      EXPECT_EQ(ok("restore_anchor", args), "null");
      EXPECT_EQ(read_file(root_ / "anchors" / name / "sample_0.png"), "png bytes of " + name + "/sample_0.png");
    }
    EXPECT_EQ(file_names(), (std::vector<std::string>{one, two}));
    for (const auto& name : {one, two}) (void)ok("delete_anchor", nlohmann::json{{"name", name}}.dump());
    fs::remove_all(root_ / ".trash");
  }
  const std::string name(255, 'M');
  save(name, {name + "/sample_0.png"});
  write_file(root_ / ".trash", "a file where the trash should be");
  EXPECT_EQ(err("delete_anchor", nlohmann::json{{"name", name}}.dump()).rfind("trash-ordner anlegen: ", 0), 0u);
  EXPECT_EQ(file_names(), (std::vector<std::string>{name}));
  EXPECT_NE(ok("list_anchors").find(name), std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / "anchors" / name / "sample_0.png"));
}

// When anchors.toml cannot be written, no command leaves a change behind: the
// list shows what the file holds, the folders are where the file says, and
// the error carries the system's reason.
TEST_F(AnchorsTest, AFailedWriteChangesNothing) {
  save("a", {"a/sample_0.png"});
  save("b", {"b/sample_0.png"});
  write_file(root_ / ".trash" / "anchors" / "t_1700000000" / "sample_0.png", "t");
  const std::string listed = ok("list_anchors");
  const std::string file_before = read_file(root_ / "anchors" / "anchors.toml");
  // A directory in place of the file makes every rewrite fail.
  fs::rename(root_ / "anchors" / "anchors.toml", home_ / "kept.toml");
  fs::create_directories(root_ / "anchors" / "anchors.toml" / "x");
  const std::string failed = "persist anchors: toml write: Is a directory (os error 21)";
  auto j = [](nlohmann::json v) { return v.dump(); };
  struct Case {
    std::string cmd, args;
  };
  const std::vector<Case> cases = {
      {"save_anchor", "{\"anchor\":" + anchor_json("c", {"c/sample_0.png"}) + "}"},
      {"save_anchor", "{\"anchor\":" + anchor_json("a", {}) + "}"},
      {"delete_anchor", j({{"name", "a"}})},
      {"rename_anchor", j({{"oldName", "a"}, {"newName", "renamed"}})},
      {"merge_anchor_into", j({{"sourceAnchor", "a"}, {"targetAnchor", "b"}})},
      {"restore_anchor", "{\"name\":\"t\",\"anchor\":" + anchor_json("t", {"t/sample_0.png"}) + "}"},
      {"delete_anchor_sample", j({{"anchorName", "b"}, {"sampleFile", "b/sample_0.png"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(c.cmd, c.args), failed) << c.cmd;
    EXPECT_EQ(ok("list_anchors"), listed) << c.cmd;
    for (const char* dir : {"a", "b"}) EXPECT_TRUE(fs::exists(root_ / "anchors" / dir / "sample_0.png")) << c.cmd;
    for (const char* dir : {"renamed", "t"}) EXPECT_FALSE(fs::exists(root_ / "anchors" / dir)) << c.cmd;
    EXPECT_EQ(trash_entries(), std::vector<fs::path>{"t_1700000000"}) << c.cmd;
  }
  fs::remove_all(root_ / "anchors" / "anchors.toml");
  fs::rename(home_ / "kept.toml", root_ / "anchors" / "anchors.toml");
  EXPECT_EQ(read_file(root_ / "anchors" / "anchors.toml"), file_before);
}

// A rename meeting a copy that a killed rename left (marked as the rename's
// own) removes it and goes on; a folder the user made stays, even one
// holding only a hard link of a sample, and the rename is refused.
TEST_F(AnchorsTest, RenameClearsTheCopyAKilledRenameLeft) {
  save("btn", {"btn/sample_0.png"});
  write_file(root_ / "anchors" / "btn" / "reference_full.png", "ref");
  fs::path copy = root_ / "anchors" / "Knopf";
  fs::create_directories(copy);
  fs::create_hard_link(root_ / "anchors" / "btn" / "sample_0.png", copy / "sample_0.png");
  write_file(copy / ".korvane-rename", "");
  fs::path own = root_ / "anchors" / "Mine";
  fs::create_directories(own);
  fs::create_hard_link(root_ / "anchors" / "btn" / "sample_0.png", own / "sample_0.png");
  fs::path own_link = root_ / "anchors" / "Linked";
  fs::create_directories(own_link);
  fs::create_hard_link(root_ / "anchors" / "btn" / "sample_0.png", own_link / "sample_0.png");
  write_file(own / "notes.png", "not a link of any anchor's file");
  EXPECT_EQ(err("rename_anchor", R"({"oldName":"btn","newName":"Mine"})"),
            fmt::format("Zielordner '{}' existiert bereits", own.native()));
  EXPECT_EQ(err("rename_anchor", R"({"oldName":"btn","newName":"Linked"})"),
            fmt::format("Zielordner '{}' existiert bereits", own_link.native()));
  EXPECT_TRUE(fs::exists(own_link / "sample_0.png"));
  EXPECT_EQ(read_file(own / "notes.png"), "not a link of any anchor's file");
  EXPECT_NE(ok("rename_anchor", R"({"oldName":"btn","newName":"Knopf"})"), "");
  EXPECT_EQ(file_names(), (std::vector<std::string>{"Knopf"}));
  EXPECT_EQ(read_file(copy / "reference_full.png"), "ref");
  EXPECT_FALSE(fs::exists(root_ / "anchors" / "btn"));
  EXPECT_TRUE(fs::exists(own / "notes.png"));
  EXPECT_FALSE(fs::exists(copy / ".korvane-rename"));
}

// Opening a project removes only what a killed rename of its own left (the
// marked folders); the folders the user made below anchors/ stay as they are.
TEST_F(AnchorsTest, OpeningKeepsTheUsersOwnFolders) {
  save("btn", {"btn/sample_0.png"});
  fs::path a = root_ / "anchors";
  fs::create_directories(a / "empty");
  fs::create_directories(a / "nested" / "deeper" / "deepest");
  fs::create_directories(a / "linked");
  fs::create_hard_link(a / "btn" / "sample_0.png", a / "linked" / "sample_0.png");
  // What a rename killed after its links left, and one killed while its new
  // folder was still being made.
  fs::create_directories(a / "Knopf");
  fs::create_hard_link(a / "btn" / "sample_0.png", a / "Knopf" / "sample_0.png");
  write_file(a / "Knopf" / ".korvane-rename", "");
  write_file(a / ".korvane-tmp-1-0" / ".korvane-rename", "");
  // The anchor's own folder marked by a rename killed before its write keeps
  // its files and loses the mark.
  write_file(a / "btn" / ".korvane-rename", "");
  app_.reset();
  ok("open_project", nlohmann::json{{"path", root_.native()}}.dump());
  EXPECT_TRUE(fs::is_directory(a / "empty"));
  EXPECT_TRUE(fs::is_directory(a / "nested" / "deeper" / "deepest"));
  EXPECT_EQ(read_file(a / "linked" / "sample_0.png"), "png bytes of btn/sample_0.png");
  EXPECT_FALSE(fs::exists(a / "Knopf"));
  EXPECT_FALSE(fs::exists(a / ".korvane-tmp-1-0"));
  EXPECT_EQ(read_file(a / "btn" / "sample_0.png"), "png bytes of btn/sample_0.png");
  EXPECT_FALSE(fs::exists(a / "btn" / ".korvane-rename"));
}

// A restore onto a name whose folder is now a link is refused with the link
// error and changes nothing: the images stay in the trash, the list as it was.
TEST_F(AnchorsTest, RestoreOntoALinkIsRefused) {
  save("btn", {"btn/sample_0.png"});
  ok("delete_anchor", R"({"name":"btn"})");
  auto entries = trash_entries();
  ASSERT_EQ(entries.size(), 1u);
  fs::path outside = home_ / "outside";
  write_file(outside / "sample_0.png", "outside");
  fs::create_directory_symlink(outside, root_ / "anchors" / "btn");
  const std::string listed = ok("list_anchors");
  const std::string file = read_file(root_ / "anchors" / "anchors.toml");
  EXPECT_EQ(err("restore_anchor", "{\"name\":\"btn\",\"anchor\":" + anchor_json("btn", {"btn/sample_0.png"}) + "}"),
            "symbolischer Link verweigert: " + (root_ / "anchors" / "btn").native());
  EXPECT_EQ(ok("list_anchors"), listed);
  EXPECT_EQ(read_file(root_ / "anchors" / "anchors.toml"), file);
  EXPECT_EQ(trash_entries(), entries);
  EXPECT_EQ(read_file(root_ / ".trash" / "anchors" / entries[0] / "sample_0.png"), "png bytes of btn/sample_0.png");
}

// Every command that takes a name refuses a NUL in it before anything is
// written: the OS would cut the name and act on another file.
TEST_F(AnchorsTest, NamesWithNulAreRefused) {
  save("a", {"a/sample_0.png"});
  const std::string nul = "Name enthält ein NUL-Byte";
  auto j = [](nlohmann::json v) { return v.dump(); };
  std::string rec = anchor_json(std::string("B\0x", 3), {"a/sample_0.png"});
  struct Case {
    std::string cmd, args, error;
  };
  std::vector<Case> cases = {
      {"rename_anchor", j({{"oldName", "a"}, {"newName", std::string("b\0", 2)}}), nul},
      {"rename_anchor", j({{"oldName", std::string("a\0", 2)}, {"newName", "b"}}), nul},
      {"save_anchor", "{\"anchor\":" + rec + "}", nul},
      {"save_anchor", "{\"anchor\":" + anchor_json("ok", {std::string("a/s\0.png", 8)}) + "}", nul},
      {"restore_anchor", "{\"name\":\"B\\u0000x\",\"anchor\":" + anchor_json("B", {}) + "}", nul},
      {"delete_anchor", j({{"name", std::string("a\0", 2)}}), nul},
      {"merge_anchor_into", j({{"sourceAnchor", "a"}, {"targetAnchor", std::string("a\0", 2)}}), nul},
      {"get_anchor_reference_full", j({{"anchorName", std::string("Btn\0", 4)}}), nul},
      {"add_anchor_image", j({{"anchorName", std::string("a\0b", 3)}, {"sourcePath", "/etc/hostname"}}), nul},
      {"crop_capture_to_anchor",
       j({{"captureRelativePath", "a/sample_0.png"},
          {"anchorName", std::string("a\0", 2)},
          {"x", 0},
          {"y", 0},
          {"w", 1},
          {"h", 1}}),
       nul},
      {"delete_anchor_sample", j({{"anchorName", std::string("a\0", 2)}, {"sampleFile", "a/sample_0.png"}}), nul},
      {"extract_sample_as_anchor",
       j({{"sourceAnchor", "a"}, {"sampleRelativePath", "a/sample_0.png"}, {"newAnchorName", std::string("n\0", 2)}}),
       nul},
      {"test_anchor", j({{"name", std::string("a\0", 2)}}), nul},
      {"move_to_anchor", j({{"name", std::string("a\0", 2)}}), nul},
      {"start_capture_session", j({{"anchorName", std::string("a\0", 2)}}), nul},
      {"start_recording_session", j({{"anchorPrefix", std::string("r\0", 2)}}), nul},
      {"create_project", j({{"path", (home_ / "q").native()}, {"name", std::string("q\0", 2)}}), nul},
      {"save_script", j({{"name", std::string("a\0b", 3)}, {"content", "x"}}), "ungültiger Skript-Name"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.error) << c.cmd << " " << c.args;
  EXPECT_EQ(file_names(), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(fs::exists(root_ / "scripts" / "a_b.rhai"));
  EXPECT_FALSE(fs::exists(root_ / "anchors" / "a_b"));
  EXPECT_FALSE(fs::exists(home_ / "q"));
}

// A kill at any point of a rename leaves an anchors file whose every sample
// path exists, and no image lost. Each child renames and is killed at the
// k-th file effect; the last one runs through.
class RenameKillTest : public AppTest {};

TEST_F(RenameKillTest, EveryPathInTheAnchorsFileExistsAfterAKillAtAnyStep) {
  const std::vector<std::string> files = {"sample_0.png", "sample_1.png", "reference_full.png"};
  bool ran_through = false;
  int kills = 0;
  for (int k = 1; k < 50 && !ran_through; ++k) {
    fs::path root = home_ / fmt::format("p{}", k);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      open_new_project(root.filename().native());
      nlohmann::ordered_json samples = nlohmann::ordered_json::array();
      for (const auto& f : files) {
        write_file(root / "anchors" / "btn" / f, "bytes of " + f);
        if (f != "reference_full.png")
          samples.push_back({{"path", "btn/" + f}, {"click_offset", {{"frac_x", 0.5}, {"frac_y", 0.5}}}});
      }
      nlohmann::ordered_json a = {{"name", "btn"},
                                  {"samples", samples},
                                  {"search_region", nullptr},
                                  {"threshold", 0.85},
                                  {"strategies", {"GrayscaleNcc"}},
                                  {"prefilter", false}};
      if (!call("save_anchor", "{\"anchor\":" + a.dump() + "}")) ::_exit(3);
      int steps = 0;
      state().services.file_step = [&steps, k](std::string_view) {
        if (++steps == k) ::raise(SIGKILL);
      };
      ::_exit(call("rename_anchor", R"({"oldName":"btn","newName":"Knopf"})") ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << k;
      ran_through = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << k;
      ++kills;
    }
    auto parsed = do_zave::parse_anchor_file(root / "anchors" / "anchors.toml");
    ASSERT_TRUE(parsed.has_value()) << "step " << k;
    ASSERT_EQ(parsed->anchors.size(), 1u);
    const auto& anchor = parsed->anchors[0];
    ASSERT_EQ(anchor.samples.size(), 2u);
    for (const auto& s : anchor.samples) {
      EXPECT_TRUE(fs::is_regular_file(root / "anchors" / s.path)) << "step " << k << ": " << s.path;
    }
    // The directory the file names holds every image of the anchor.
    fs::path dir = (root / "anchors" / anchor.samples[0].path).parent_path();
    for (const auto& f : files) EXPECT_EQ(read_file(dir / f), "bytes of " + f) << "step " << k << ": " << f;
    if (ran_through) {
      EXPECT_EQ(anchor.name, "Knopf");
      EXPECT_FALSE(fs::exists(root / "anchors" / "btn"));
    }
    // What the kill left never blocks the name: opening the project clears
    // the copies no anchor uses, and the rename, done again, succeeds.
    ok("open_project", nlohmann::json{{"path", root.native()}}.dump());
    std::set<std::string> dirs;
    for (auto& e : fs::directory_iterator(root / "anchors")) {
      if (e.is_directory()) dirs.insert(e.path().filename().native());
    }
    const std::string dir_name = anchor.samples[0].path.begin()->native();
    EXPECT_EQ(dirs, (std::set<std::string>{"captures", dir_name})) << "step " << k;
    const std::string next = anchor.name == "btn" ? "Knopf" : "btn";
    EXPECT_TRUE(call("rename_anchor", nlohmann::json{{"oldName", anchor.name}, {"newName", next}}.dump()).has_value())
        << "step " << k;
    for (const auto& f : files) EXPECT_EQ(read_file(root / "anchors" / next / f), "bytes of " + f) << "step " << k;
    app_.reset();
  }
  EXPECT_TRUE(ran_through);
  // The new folder made, three links, the old one marked, the write, the new
  // one unmarked, the old one renamed away, its three files, its mark and
  // itself removed.
  EXPECT_EQ(kills, 13);
}

// Deletes, restores, renames and saves of ten anchors, the process killed at
// a random point: at a random file step of a command, or from outside after a
// random time. After the project is opened again every anchor is either
// listed with all its files or in the trash and restorable, each exactly
// once, and nothing else is left in anchors/.
class MixedKillTest : public AppTest {
 protected:
  static constexpr int kAnchors = 10;
  static inline const std::vector<std::string> kFiles = {"sample_0.png", "sample_1.png", "reference_full.png"};

  static std::string content(int id, const std::string& file) { return fmt::format("{}:{}", id, file); }
  // Names are "a<id>" or, once renamed, "r<id>_<n>".
  static int id_of(const std::string& name) { return std::stoi(name.substr(1)); }
  static std::string record(const std::string& name, double threshold = 0.85) {
    nlohmann::ordered_json samples = nlohmann::ordered_json::array();
    for (int k = 0; k < 2; ++k) {
      samples.push_back({{"path", fmt::format("{}/sample_{}.png", name, k)},
                         {"click_offset", {{"frac_x", 0.5}, {"frac_y", 0.5}}}});
    }
    return nlohmann::ordered_json{{"name", name},
                                  {"samples", samples},
                                  {"search_region", nullptr},
                                  {"threshold", threshold},
                                  {"strategies", {"GrayscaleNcc"}},
                                  {"prefilter", false}}
        .dump();
  }

  // The child: makes the project, tells `ready`, then runs commands until it is killed.
  [[noreturn]] void run_child(const fs::path& root, unsigned seed, int kill_at_step, int ready) {
    open_new_project(root.filename().native());
    std::map<int, std::string> listed, deleted;
    for (int id = 0; id < kAnchors; ++id) {
      std::string name = fmt::format("a{}", id);
      for (const auto& f : kFiles) write_file(root / "anchors" / name / f, content(id, f));
      if (!call("save_anchor", "{\"anchor\":" + record(name) + "}")) ::_exit(3);
      listed[id] = name;
    }
    int steps = 0;
    if (kill_at_step > 0) {
      state().services.file_step = [&steps, kill_at_step](std::string_view) {
        if (++steps == kill_at_step) ::raise(SIGKILL);
      };
    }
    char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(5);
    std::mt19937 rng(seed);
    auto pick = [&](std::map<int, std::string>& m) {
      auto it = m.begin();
      std::advance(it, static_cast<long>(rng() % m.size()));
      return it;
    };
    for (int op = 0; op < 400; ++op) {
      unsigned kind = rng() % 4;
      if (kind == 1 && deleted.empty()) kind = 0;
      if (kind != 1 && listed.empty()) kind = 1;
      if (kind == 0) {
        auto it = pick(listed);
        if (!call("delete_anchor", nlohmann::json{{"name", it->second}}.dump())) ::_exit(6);
        deleted[it->first] = it->second;
        listed.erase(it);
      } else if (kind == 1) {
        auto it = pick(deleted);
        if (!call("restore_anchor", "{\"name\":\"" + it->second + "\",\"anchor\":" + record(it->second) + "}")) {
          ::_exit(7);
        }
        listed[it->first] = it->second;
        deleted.erase(it);
      } else if (kind == 2) {
        auto it = pick(listed);
        std::string next = fmt::format("r{}_{}", it->first, op);
        if (!call("rename_anchor", nlohmann::json{{"oldName", it->second}, {"newName", next}}.dump())) ::_exit(8);
        it->second = next;
      } else {
        auto it = pick(listed);
        if (!call("save_anchor", "{\"anchor\":" + record(it->second, 0.5 + op % 40 / 100.0) + "}")) ::_exit(9);
      }
    }
    ::_exit(0);
  }

  // The folder `dir` holds exactly the three files of anchor `id`.
  static void expect_whole(const fs::path& dir, int id) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().native());
    EXPECT_EQ(names, std::set<std::string>(kFiles.begin(), kFiles.end())) << dir;
    for (const auto& f : kFiles) EXPECT_EQ(read_file(dir / f), content(id, f)) << dir / f;
  }
};

TEST_F(MixedKillTest, EveryAnchorIsListedWithItsFilesOrRestorableFromTheTrash) {
  constexpr int kTrials = 60;
  int inside_kills = 0, outside_kills = 0;
  for (int t = 0; t < kTrials; ++t) {
    SCOPED_TRACE(fmt::format("trial {}", t));
    fs::path root = home_ / fmt::format("p{}", t);
    std::mt19937 rng(1000u + static_cast<unsigned>(t));
    // Even trials die at a file step of a command, odd ones from outside.
    const int kill_at_step = t % 2 == 0 ? 1 + static_cast<int>(rng() % 60) : 0;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      run_child(root, 77u * static_cast<unsigned>(t), kill_at_step, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (started && kill_at_step == 0) {
      ::usleep(static_cast<useconds_t>(rng() % 40000));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started);
    if (WIFSIGNALED(status)) {
      ASSERT_EQ(WTERMSIG(status), SIGKILL);
      ++(kill_at_step > 0 ? inside_kills : outside_kills);
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    ok("open_project", nlohmann::json{{"path", root.native()}}.dump());
    std::map<int, int> seen;
    std::set<std::string> dirs_listed;
    auto parsed = do_zave::parse_anchor_file(root / "anchors" / "anchors.toml");
    ASSERT_TRUE(parsed.has_value());
    for (const auto& def : parsed->anchors) {
      int id = id_of(def.name);
      ++seen[id];
      dirs_listed.insert(def.name);
      ASSERT_EQ(def.samples.size(), 2u) << def.name;
      for (const auto& s : def.samples) EXPECT_TRUE(fs::is_regular_file(root / "anchors" / s.path)) << s.path;
      expect_whole(root / "anchors" / def.name, id);
    }
    std::vector<std::string> trashed;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root / ".trash" / "anchors", ec)) {
      std::string entry = e.path().filename().native();
      std::string name = entry.substr(0, entry.rfind('_'));
      ++seen[id_of(name)];
      expect_whole(e.path(), id_of(name));
      trashed.push_back(name);
    }
    for (int id = 0; id < kAnchors; ++id) EXPECT_EQ(seen[id], 1) << "anchor " << id;
    // Every deleted one comes back whole.
    for (const auto& name : trashed) {
      ok("restore_anchor", "{\"name\":\"" + name + "\",\"anchor\":" + record(name) + "}");
      expect_whole(root / "anchors" / name, id_of(name));
      dirs_listed.insert(name);
    }
    // A rewrite also clears the temporary file of a writer that was killed.
    if (!dirs_listed.empty()) ok("save_anchor", "{\"anchor\":" + record(*dirs_listed.begin()) + "}");
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(root / "anchors")) left.insert(e.path().filename().native());
    std::set<std::string> expected = dirs_listed;
    expected.insert({"anchors.toml", "korvane.log", "captures"});
    EXPECT_EQ(left, expected);
    app_.reset();
    if (HasFailure()) break;
  }
  // Both kinds of kill happened (a child may also run all its commands).
  EXPECT_GT(inside_kills, kTrials / 4);
  EXPECT_GT(outside_kills, kTrials / 4);
}

// A writer killed in the middle of a rewrite leaves a complete anchors file.
TEST(AnchorsFileCrash, KilledWriterLeavesAReadableFile) {
  fs::path dir = make_temp_dir();
  fs::path toml = dir / "anchors" / "anchors.toml";
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      qv_runtime::Runtime rt(std::make_shared<FakeCapture>(do_zave::RgbaImage(1, 1)), std::make_shared<FakeInput>(),
                             nullptr, dir / "anchors");
      for (int i = 0; i < 400; ++i) {
        rt.upsert_anchor(do_zave::new_anchor(fmt::format("anchor number {:04}", i),
                                             fmt::format("anchor_number_{:04}/sample_0.png", i)));
      }
      for (int i = 0;; ++i) {
        rt.upsert_anchor(do_zave::new_anchor(fmt::format("extra {}", i % 50), "x/sample_0.png"));
        (void)qv_app_lib::write_anchors_toml(toml, rt);
      }
    }
    ::usleep(static_cast<useconds_t>(30000 + round * 17000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!fs::exists(toml)) continue;
    auto parsed = do_zave::parse_anchor_file(toml);
    ASSERT_TRUE(parsed.has_value()) << "round " << round << ": " << parsed.error().message();
    EXPECT_GE(parsed->anchors.size(), 400u);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qv_app_test
