// A project folder copied from someone else may hold symbolic links at any of
// its own paths. Whatever the commands and the runtime build do, nothing
// outside the project changes, and a command that is refused leaves the
// project as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app_fixture.hpp"
#include "do_zave/anchors_file.hpp"

namespace qv_app_test {
namespace {

// Every entry below `dir` (links not followed): type, size and content.
std::map<std::string, std::string> snapshot(const fs::path& dir, const std::vector<std::string>& skip_content = {}) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (fs::is_symlink(dir) || !fs::is_directory(dir)) {
    out[""] = fs::is_symlink(dir) ? "link" : read_file(dir);
    return out;
  }
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).native();
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link -> " + fs::read_symlink(it->path()).native();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      bool skip = std::find(skip_content.begin(), skip_content.end(), rel) != skip_content.end();
      out[rel] = skip ? "file" : fmt::format("{} bytes: {}", fs::file_size(it->path()), read_file(it->path()));
    }
  }
  return out;
}

class ProjectLinksTest : public AppTest {
 protected:
  // A project as another user made it: one anchor with its folder, two
  // scripts (one of recording 17), the recording's folder, a trash entry and
  // a file in logs/.
  void make_project(const fs::path& root) {
    write_file(root / "project.toml", "name = \"shared\"\n");
    do_zave::Anchor btn = do_zave::new_anchor("btn", "btn/sample_0.png");
    btn.samples.push_back(do_zave::Sample{"btn/sample_1.png", {}});
    do_zave::Anchor other = do_zave::new_anchor("other", "other/sample_0.png");
    do_zave::Anchor third = do_zave::new_anchor("third", "third/sample_0.png");
    do_zave::AnchorFile file{do_zave::anchors_to_defs({btn, other, third})};
    write_file(root / "anchors" / "anchors.toml", *do_zave::anchor_file_to_toml_string(file));
    write_png(root / "anchors" / "btn" / "sample_0.png");
    write_png(root / "anchors" / "btn" / "sample_1.png");
    write_png(root / "anchors" / "other" / "sample_0.png");
    write_png(root / "anchors" / "third" / "sample_0.png");
    write_file(root / "anchors" / "korvane.log", "the log of another run\n");
    fs::create_directories(root / "anchors" / "captures");
    write_png(root / "anchors" / "captures" / "capture_1.png");
    write_file(root / "scripts" / "s.rhai", "print(1);");
    write_file(root / "scripts" / "recording_17.rhai", "print(17);");
    write_png(root / "recordings" / "17" / "click_1.png");
    write_file(root / "recordings" / "17" / "timeline.json", "[]");
    write_file(root / ".trash" / "anchors" / "btn_5" / "sample_0.png", "old");
    write_file(root / "logs" / "keep.txt", "keep");
  }
  static void write_png(const fs::path& p) {
    fs::create_directories(p.parent_path());
    cv::Mat img(8, 8, CV_8UC4, cv::Scalar(10, 200, 30, 255));
    for (int y = 0; y < 8; ++y) img.at<cv::Vec4b>(y, y) = cv::Vec4b(250, 0, 0, 255);
    ASSERT_TRUE(cv::imwrite(p.native(), img));
  }
};

TEST_F(ProjectLinksTest, NothingOutsideChangesAndRefusedCommandsChangeNothing) {
  const std::vector<std::string> links = {"project.toml",   "anchors",    "anchors/korvane.log", "anchors/anchors.toml",
                                          "scripts",        "recordings", "recordings/17",       ".trash",
                                          ".trash/anchors", "logs"};
  fs::path picture = home_ / "picture.png";
  write_png(picture);
  auto j = [](nlohmann::json v) { return v.dump(); };
  const std::string anchor_x = R"({"anchor":{"name":"x","samples":[{"path":"x/sample_0.png","click_offset":)"
                               R"({"frac_x":0.5,"frac_y":0.5}}],"search_region":null,"threshold":0.85,)"
                               R"("strategies":["GrayscaleNcc"],"prefilter":false}})";
  const std::string anchor_btn = R"({"name":"btn","anchor":{"name":"btn","samples":[{"path":"btn/sample_0.png",)"
                                 R"("click_offset":{"frac_x":0.5,"frac_y":0.5}}],"search_region":null,)"
                                 R"("threshold":0.85,"strategies":["GrayscaleNcc"],"prefilter":false}})";
  // Where a command must meet the link (the others only must not reach out).
  const std::vector<std::string> met = {"anchors", "anchors/anchors.toml", "scripts", "recordings", "recordings/17",
                                        ".trash",  ".trash/anchors"};
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    app_.reset();
    fs::path root = home_ / ("p_" + std::to_string(&link - links.data()));
    fs::path outside = home_ / ("outside_" + std::to_string(&link - links.data()));
    make_project(root);
    // The real thing goes outside; a link to it takes its place.
    fs::create_directories(outside);
    fs::path target = outside / fs::path(link).filename();
    fs::rename(root / link, target);
    fs::create_symlink(target, root / link);
    const auto outside_before = snapshot(outside);

    // The runtime build (open, reinit, create over it) and every command
    // that writes or deletes, in an order where each finds work to do.
    struct Step {
      std::string cmd, args;
    };
    const std::vector<Step> steps = {
        {"open_project", j({{"path", root.native()}})},
        {"reinit_runtime", "{}"},
        {"save_anchor", anchor_x},
        {"save_script", j({{"name", "s"}, {"content", "print(2);"}})},
        {"save_script", j({{"name", "neu"}, {"content", "print(3);"}})},
        {"cleanup_recording_screenshots", j({{"sessionId", "17"}})},
        {"delete_script", j({{"name", "recording_17"}})},
        {"delete_script", j({{"name", "s"}})},
        {"add_anchor_image", j({{"anchorName", "btn"}, {"sourcePath", picture.native()}})},
        {"import_capture", j({{"sourcePath", picture.native()}})},
        {"crop_capture_to_anchor", j({{"captureRelativePath", "captures/capture_1.png"},
                                      {"anchorName", "btn"},
                                      {"x", 0},
                                      {"y", 0},
                                      {"w", 4},
                                      {"h", 4}})},
        {"crop_sample_in_place",
         j({{"sampleRelativePath", "btn/sample_0.png"}, {"x", 0}, {"y", 0}, {"w", 4}, {"h", 4}})},
        {"remove_anchor_image", j({{"relativePath", "btn/sample_1.png"}})},
        {"capture_screen_hidden", "{}"},
        {"extract_sample_as_anchor",
         j({{"sourceAnchor", "third"}, {"sampleRelativePath", "third/sample_0.png"}, {"newAnchorName", "ext"}})},
        {"merge_anchor_into", j({{"sourceAnchor", "ext"}, {"targetAnchor", "x"}})},
        {"delete_anchor_sample", j({{"anchorName", "btn"}, {"sampleFile", "btn/sample_1.png"}})},
        {"delete_anchor_sample", j({{"anchorName", "other"}, {"sampleFile", "other/sample_0.png"}})},
        {"rename_anchor", j({{"oldName", "btn"}, {"newName", "knopf"}})},
        {"delete_anchor", j({{"name", "knopf"}})},
        {"delete_anchor", j({{"name", "btn"}})},
        {"restore_anchor", anchor_btn},
        {"create_project", j({{"path", root.native()}, {"name", "again"}})},
    };
    int refused_links = 0;
    for (const auto& s : steps) {
      SCOPED_TRACE(s.cmd + " " + s.args);
      // The run log grows with every command; its content is not the point.
      const auto project_before = snapshot(root, {"anchors/korvane.log"});
      const std::string listed_before = state().runtime.get() ? ok("list_anchors") : std::string();
      auto r = call(s.cmd, s.args);
      if (!r) {
        if (r.error().find("symbolischer Link verweigert: ") != std::string::npos) ++refused_links;
        EXPECT_EQ(snapshot(root, {"anchors/korvane.log"}), project_before) << r.error();
        if (!listed_before.empty()) {
          EXPECT_EQ(ok("list_anchors"), listed_before) << r.error();
        }
      }
      EXPECT_EQ(snapshot(outside), outside_before) << (r ? *r : r.error());
    }
    if (std::find(met.begin(), met.end(), link) != met.end()) {
      EXPECT_GT(refused_links, 0);
    }
    EXPECT_TRUE(fs::is_symlink(root / link));
  }
}

// The project's own files are read as they are written: beneath the root, a
// regular file only, never through a link, never waiting on a FIFO, and no
// more than a stated size. A FIFO, a link or a huge file in their place makes
// the open fail at once (the run log is only warned about); the anchors
// file's error says why, project.toml's is the open's own "read <path>".
TEST_F(ProjectLinksTest, ProjectFilesAreReadBeneathTheRootAndBounded) {
  fs::path outside = home_ / "outside";
  write_file(outside / "project.toml", "name = \"elsewhere\"\n");
  write_file(outside / "s.rhai", "print(\"outside\");");
  // Releases an open that blocks on the FIFO (before the fix), so the test
  // fails instead of hanging.
  auto release = [](const fs::path& fifo) {
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> plant;
    std::string error;  // "" when the open goes ahead
  };
  const std::vector<Case> cases = {
      {"fifo at korvane.log",
       [](const fs::path& r) {
         fs::remove(r / "anchors" / "korvane.log");
         ASSERT_EQ(::mkfifo((r / "anchors" / "korvane.log").c_str(), 0600), 0);
       },
       ""},
      {"fifo at project.toml",
       [](const fs::path& r) {
         fs::remove(r / "project.toml");
         ASSERT_EQ(::mkfifo((r / "project.toml").c_str(), 0600), 0);
       },
       "öffnen: read {root}/project.toml"},
      {"fifo at anchors.toml",
       [](const fs::path& r) {
         fs::remove(r / "anchors" / "anchors.toml");
         ASSERT_EQ(::mkfifo((r / "anchors" / "anchors.toml").c_str(), 0600), 0);
       },
       "anchor toml load: keine reguläre Datei"},
      {"anchors.toml -> /dev/zero",
       [](const fs::path& r) {
         fs::remove(r / "anchors" / "anchors.toml");
         fs::create_symlink("/dev/zero", r / "anchors" / "anchors.toml");
       },
       "anchor toml load: symbolischer Link verweigert: {root}/anchors/anchors.toml"},
      {"project.toml -> outside",
       [&](const fs::path& r) {
         fs::remove(r / "project.toml");
         fs::create_symlink(outside / "project.toml", r / "project.toml");
       },
       "öffnen: read {root}/project.toml"},
      {"anchors.toml over the bound",
       [](const fs::path& r) { fs::resize_file(r / "anchors" / "anchors.toml", (std::uintmax_t(64) << 20) + 1); },
       "anchor toml load: Datei größer als 64 MiB"},
      {"project.toml over the bound",
       [](const fs::path& r) { fs::resize_file(r / "project.toml", (std::uintmax_t(1) << 20) + 1); },
       "öffnen: read {root}/project.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.reset();
    fs::path root = home_ / ("p_" + std::to_string(&c - cases.data()));
    make_project(root);
    c.plant(root);
    auto r = call("open_project", nlohmann::json{{"path", root.native()}}.dump());
    for (const char* f : {"project.toml", "anchors/anchors.toml", "anchors/korvane.log"}) release(root / f);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(ok("list_anchors").find("\"btn\"") != std::string::npos, true);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      std::string expected = c.error;
      for (auto at = expected.find("{root}"); at != std::string::npos; at = expected.find("{root}")) {
        expected.replace(at, 6, root.native());
      }
      EXPECT_EQ(r.error(), expected);
    }
  }
  EXPECT_EQ(read_file(outside / "project.toml"), "name = \"elsewhere\"\n");

  // A script is read beneath the root too: a link at scripts/ or at the
  // script itself is refused, and nothing from outside is shown.
  app_.reset();
  fs::path root = home_ / "scripts_link";
  make_project(root);
  ok("open_project", nlohmann::json{{"path", root.native()}}.dump());
  fs::create_symlink(outside / "s.rhai", root / "scripts" / "out.rhai");
  EXPECT_EQ(err("read_script", R"({"name":"out"})"),
            "symbolischer Link verweigert: " + (root / "scripts" / "out.rhai").native());
  EXPECT_EQ(ok("read_script", R"({"name":"s"})"), "\"print(1);\"");
  fs::rename(root / "scripts", home_ / "moved_scripts");
  fs::create_directory_symlink(outside, root / "scripts");
  EXPECT_EQ(err("read_script", R"({"name":"s"})"), "symbolischer Link verweigert: " + (root / "scripts").native());
}

}  // namespace
}  // namespace qv_app_test
