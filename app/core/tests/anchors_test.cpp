#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
  EXPECT_EQ(listed.rfind(R"([{"name":"B","samples":[{"path":"B/sample_0.png","click_offset":{"frac_x":0.5,"frac_y":0.5}}],)"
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

TEST_F(AnchorsTest, NamesToDirectories) {
  struct Row {
    std::string in, out;
  };
  for (const auto& r : std::vector<Row>{{"", "anchor"}, {"Größe", "Gr__e"}, {"../x", "___x"}, {"ü", "_"},
                                        {"Login Button", "Login_Button"}, {"neun-zei_", "neun-zei_"}}) {
    EXPECT_EQ(qv_app_lib::safe_file_name(r.in), r.out) << r.in;
  }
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
