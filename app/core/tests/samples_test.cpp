#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app_fixture.hpp"
#include "do_zave/anchors_file.hpp"
#include "oversized_png.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"

namespace qv_app_test {
namespace {

class SamplesTest : public AppTest {
 protected:
  void SetUp() override { root_ = open_new_project("p"); }
  fs::path anchors() const { return root_ / "anchors"; }

  static void write_png(const fs::path& p, const do_zave::RgbaImage& img) {
    fs::create_directories(p.parent_path());
    cv::Mat rgba(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC4,
                 const_cast<std::uint8_t*>(img.data.data()));
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    ASSERT_TRUE(cv::imwrite(p.native(), bgra));
  }
  static do_zave::RgbaImage read_png(const fs::path& p) {
    auto r = qv_capture_linux::decode_image_by_extension(p);
    EXPECT_TRUE(r.has_value()) << p;
    return r ? *r : do_zave::RgbaImage();
  }
  static std::string unquote(const std::string& json) { return nlohmann::json::parse(json).get<std::string>(); }

  fs::path root_;
};

TEST_F(SamplesTest, CropOfACaptureIsClampedAndPixelExact) {
  auto img = gradient(100, 50);
  write_png(anchors() / "captures" / "cap.png", img);
  std::string args = R"({"captureRelativePath":"captures/cap.png","anchorName":"A","x":150,"y":10,"w":20,"h":20})";
  EXPECT_EQ(unquote(ok("crop_capture_to_anchor", args)), "A/sample_0.png");
  auto crop = read_png(anchors() / "A" / "sample_0.png");
  ASSERT_EQ(crop.width, 1u);
  ASSERT_EQ(crop.height, 20u);
  for (std::uint32_t y = 0; y < 20; ++y) {
    EXPECT_EQ(0, std::memcmp(crop.pixel(0, y), img.pixel(99, 10 + y), 4)) << y;
  }
  EXPECT_EQ(unquote(ok("crop_capture_to_anchor", args)), "A/sample_1.png");

  EXPECT_EQ(err("crop_capture_to_anchor",
                R"({"captureRelativePath":"captures/cap.png","anchorName":"A","x":0,"y":0,"w":0,"h":5})"),
            "Crop-Region ist leer");
  EXPECT_EQ(err("crop_capture_to_anchor",
                R"({"captureRelativePath":"captures/none.png","anchorName":"A","x":0,"y":0,"w":0,"h":5})"),
            fmt::format("Capture nicht gefunden: {}", (anchors() / "captures" / "none.png").native()));
  EXPECT_EQ(err("crop_capture_to_anchor",
                R"({"captureRelativePath":"captures/a..b.png","anchorName":"A","x":0,"y":0,"w":1,"h":1})"),
            "ungültiger Capture-Pfad");
  EXPECT_EQ(err("crop_capture_to_anchor",
                R"({"captureRelativePath":"captures/cap.png","anchorName":"  ","x":0,"y":0,"w":1,"h":1})"),
            "anchor_name darf nicht leer sein");
}

TEST_F(SamplesTest, CropInPlaceKeepsTheSourceByteForByte) {
  auto img = gradient(40, 30);
  write_png(anchors() / "Btn" / "sample_0.png", img);
  std::string before = read_file(anchors() / "Btn" / "sample_0.png");
  EXPECT_EQ(
      unquote(ok("crop_sample_in_place", R"({"sampleRelativePath":"Btn/sample_0.png","x":5,"y":6,"w":10,"h":100})")),
      "Btn/sample_1.png");
  EXPECT_EQ(read_file(anchors() / "Btn" / "sample_0.png"), before);
  auto crop = read_png(anchors() / "Btn" / "sample_1.png");
  ASSERT_EQ(crop.width, 10u);
  ASSERT_EQ(crop.height, 24u);
  EXPECT_EQ(0, std::memcmp(crop.pixel(3, 4), img.pixel(8, 10), 4));
  EXPECT_EQ(err("crop_sample_in_place", R"({"sampleRelativePath":"/etc/passwd","x":0,"y":0,"w":1,"h":1})"),
            "ungültiger Sample-Pfad");
  // A JPEG sample is cropped into a JPEG beside it.
  cv::Mat jpg(20, 20, CV_8UC3, cv::Scalar(10, 200, 30));
  ASSERT_TRUE(cv::imwrite((anchors() / "Btn" / "photo.jpg").native(), jpg));
  EXPECT_EQ(unquote(ok("crop_sample_in_place", R"({"sampleRelativePath":"Btn/photo.jpg","x":0,"y":0,"w":5,"h":5})")),
            "Btn/sample_0.jpg");
  EXPECT_EQ(read_png(anchors() / "Btn" / "sample_0.jpg").width, 5u);
}

TEST_F(SamplesTest, AddImageFillsGapsAndKeepsBytes) {
  fs::path src = home_ / "shot.PNG";
  write_file(src, "not really a png");
  write_file(anchors() / "Btn" / "sample_0.png", "0");
  write_file(anchors() / "Btn" / "sample_2.png", "2");
  nlohmann::json args = {{"anchorName", "Btn"}, {"sourcePath", src.native()}};
  EXPECT_EQ(unquote(ok("add_anchor_image", args.dump())), "Btn/sample_1.png");
  EXPECT_EQ(read_file(anchors() / "Btn" / "sample_1.png"), "not really a png");
  fs::path jpeg = home_ / "shot.jpeg";
  write_file(jpeg, "j");
  EXPECT_EQ(
      unquote(ok("add_anchor_image", nlohmann::json{{"anchorName", "Btn"}, {"sourcePath", jpeg.native()}}.dump())),
      "Btn/sample_0.jpeg");
  fs::path bare = home_ / "README";
  write_file(bare, "r");
  EXPECT_EQ(unquote(ok("add_anchor_image",
                       nlohmann::json{{"anchorName", "  My Button "}, {"sourcePath", bare.native()}}.dump())),
            "__My_Button_/sample_0.png");
  EXPECT_EQ(err("add_anchor_image", nlohmann::json{{"anchorName", "   "}, {"sourcePath", bare.native()}}.dump()),
            "anchor_name darf nicht leer sein");
  EXPECT_EQ(err("add_anchor_image", nlohmann::json{{"anchorName", "x"}, {"sourcePath", "/nope"}}.dump()),
            "Quelldatei nicht gefunden: /nope");
}

// A link planted at a free sample name is never written through.
TEST_F(SamplesTest, LinksAtSampleNamesAreNotFollowed) {
  fs::path outside = home_ / "outside.png";
  fs::create_directories(anchors() / "L");
  fs::create_symlink(outside, anchors() / "L" / "sample_0.png");  // dangling
  fs::path src = home_ / "x.png";
  write_file(src, "data");
  EXPECT_EQ(unquote(ok("add_anchor_image", nlohmann::json{{"anchorName", "L"}, {"sourcePath", src.native()}}.dump())),
            "L/sample_1.png");
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(SamplesTest, ImportsInOneSecondKeepBothFiles) {
  fs::path a = home_ / "a.WEBP";
  fs::path b = home_ / "b.webp";
  write_file(a, "first");
  write_file(b, "second");
  std::string ra = unquote(ok("import_capture", nlohmann::json{{"sourcePath", a.native()}}.dump()));
  std::string rb = unquote(ok("import_capture", nlohmann::json{{"sourcePath", b.native()}}.dump()));
  EXPECT_EQ(ra.rfind("captures/import_", 0), 0u);
  EXPECT_TRUE(ra.ends_with(".webp"));
  EXPECT_NE(ra, rb);
  EXPECT_EQ(read_file(anchors() / ra), "first");
  EXPECT_EQ(read_file(anchors() / rb), "second");
}

TEST_F(SamplesTest, DataUrlsAndReferenceLookups) {
  write_png(anchors() / "x" / "a.png", gradient(30, 20));
  const std::string png = read_file(anchors() / "x" / "a.png");
  cv::Mat bgr(20, 30, CV_8UC3, cv::Scalar(10, 200, 30));
  ASSERT_TRUE(cv::imwrite((anchors() / "x" / "b.JPG").native(), bgr));
  write_file(anchors() / "x" / "c.svg", "<svg/>");
  write_file(anchors() / "x" / "d", "d");
  EXPECT_EQ(unquote(ok("read_image_data_url", R"({"path":"x/a.png"})")),
            "data:image/png;base64," + qv_app_lib::base64_encode(png));
  EXPECT_EQ(unquote(ok("read_image_data_url", R"({"path":"x/b.JPG"})")),
            "data:image/jpeg;base64," + qv_app_lib::base64_encode(read_file(anchors() / "x" / "b.JPG")));
  EXPECT_EQ(unquote(ok("read_image_data_url", R"({"path":"x/c.svg"})")).rfind("data:application/octet-stream;", 0), 0u);
  EXPECT_EQ(unquote(ok("read_image_data_url", R"({"path":"x/d"})")), "data:application/octet-stream;base64,ZA==");
  std::string abs = (anchors() / "x" / "d").native();
  EXPECT_EQ(unquote(ok("read_image_data_url", nlohmann::json{{"path", abs}}.dump())),
            "data:application/octet-stream;base64,ZA==");

  EXPECT_EQ(ok("get_anchor_reference_full", R"({"anchorName":"x"})"), "null");
  write_file(anchors() / "x" / "reference_full.png", "r");
  EXPECT_EQ(unquote(ok("get_anchor_reference_full", R"({"anchorName":"x"})")), "x/reference_full.png");
  EXPECT_EQ(ok("remove_anchor_image", R"({"relativePath":"x/reference_full.png"})"), "null");
  EXPECT_FALSE(fs::exists(anchors() / "x" / "reference_full.png"));
  EXPECT_EQ(ok("remove_anchor_image", R"({"relativePath":"x"})"), "null");
  EXPECT_EQ(err("remove_anchor_image", R"({"relativePath":"../p/project.toml"})"), "ungültiger Pfad");
}

// The page is told a picture cannot be shown instead of getting one it
// would show broken or not at all: cut off, with a bad checksum, of another
// format than its name says, or larger than Korvane decodes.
TEST_F(SamplesTest, DataUrlsOfPicturesThatCannotBeShownAreRefused) {
  write_png(anchors() / "x" / "a.png", gradient(30, 20));
  const std::string png = read_file(anchors() / "x" / "a.png");
  std::string bad_crc = png;
  bad_crc[bad_crc.size() - 13] = static_cast<char>(bad_crc[bad_crc.size() - 13] ^ 0xFF);  // the IDAT chunk's CRC
  const auto& big = korvane_test::oversized_png();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut.png", png.substr(0, png.size() / 2)},
      {"empty.png", ""},
      {"crc.png", bad_crc},
      {"png.jpg", png},
      {"text.webp", "not a picture"},
      {"huge.png", std::string(big.begin(), big.end())},
      {"cut.gif", "GIF8"},
  };
  const std::vector<std::string> reasons = {
      "Format error decoding Png: the data could not be decoded",
      "Format error decoding Png: the data is not a Png image",
      "Format error decoding Png: the data could not be decoded",
      "Format error decoding Jpeg: the data is not a Jpeg image",
      "Format error decoding WebP: the data is not a WebP image",
      korvane_test::oversized_refusal(),
      "Format error decoding Gif: the data is not a Gif image",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, bytes] = cases[i];
    write_file(anchors() / "x" / name, bytes);
    EXPECT_EQ(err("read_image_data_url", nlohmann::json{{"path", "x/" + name}}.dump()),
              fmt::format("Bild {} kann nicht angezeigt werden: {}", (anchors() / "x" / name).native(), reasons[i]));
  }
  // A GIF is checked by its header (the decoder has none for it).
  write_file(anchors() / "x" / "ok.gif", std::string("GIF89a\x02\x00\x02\x00\x00\x00\x00;", 14));
  EXPECT_EQ(unquote(ok("read_image_data_url", R"({"path":"x/ok.gif"})")).rfind("data:image/gif;base64,", 0), 0u);
}

// A picture too large to decode is not taken into the project, whichever way
// it comes; other files are copied as they are.
TEST_F(SamplesTest, ImportsOfPicturesLargerThanAScreenAreRefused) {
  const fs::path huge = home_ / "huge.png";
  korvane_test::write_oversized_png(huge);
  const std::string refusal = fmt::format("Bild {} wird nicht übernommen: {}", huge.native(),
                                          korvane_test::oversized_refusal());
  EXPECT_EQ(err("add_anchor_image", nlohmann::json{{"anchorName", "A"}, {"sourcePath", huge.native()}}.dump()),
            refusal);
  EXPECT_EQ(err("import_capture", nlohmann::json{{"sourcePath", huge.native()}}.dump()), refusal);
  EXPECT_FALSE(fs::exists(anchors() / "A"));
  EXPECT_FALSE(fs::exists(anchors() / "captures") && !fs::is_empty(anchors() / "captures"));
  // The same bytes under a name of no picture type are a plain file.
  const fs::path raw = home_ / "huge.bin";
  fs::copy_file(huge, raw);
  EXPECT_EQ(
      unquote(ok("import_capture", nlohmann::json{{"sourcePath", raw.native()}}.dump())).rfind("captures/import_", 0),
      0u);
}

// The crop commands decode the file they opened beneath the project, and a
// picture too large to decode is refused from its header.
TEST_F(SamplesTest, CropsOfPicturesLargerThanAScreenAreRefused) {
  fs::create_directories(anchors() / "Btn");
  korvane_test::write_oversized_png(anchors() / "captures" / "huge.png");
  korvane_test::write_oversized_png(anchors() / "Btn" / "sample_0.png");
  EXPECT_EQ(err("crop_capture_to_anchor",
                R"({"captureRelativePath":"captures/huge.png","anchorName":"A","x":0,"y":0,"w":10,"h":10})"),
            "öffnen capture: " + korvane_test::oversized_refusal());
  EXPECT_EQ(err("crop_sample_in_place", R"({"sampleRelativePath":"Btn/sample_0.png","x":0,"y":0,"w":10,"h":10})"),
            "öffnen sample: " + korvane_test::oversized_refusal());
  EXPECT_FALSE(fs::exists(anchors() / "A"));
  EXPECT_FALSE(fs::exists(anchors() / "Btn" / "sample_1.png"));
}

// A crop decodes the file it opened and checked beneath the project. Here the
// capture's name flips between a picture and a FIFO without writer all the
// while: each crop either gets the picture or refuses the FIFO, and none
// opens the name again (an open that would wait on the FIFO for good, or
// read another file than the one checked).
TEST_F(SamplesTest, CropsDecodeTheFileTheyOpened) {
  const fs::path captures = anchors() / "captures";
  write_png(captures / "pic.png", gradient(40, 30));
  ASSERT_EQ(::mkfifo((captures / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::link((captures / "pic.png").c_str(), (captures / "cap.png").c_str()), 0);
  std::atomic<bool> done{false};
  std::thread flip([&] {
    for (int i = 0; !done; ++i) {
      const fs::path from = captures / (i % 2 == 0 ? "fifo" : "pic.png");
      const fs::path tmp = captures / "next";
      if (::link(from.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), (captures / "cap.png").c_str());
    }
  });
  // Lets an open that waits on the FIFO go on (it then reads nothing), so
  // that the fault shows as a failed crop instead of a hang.
  std::thread release([&] {
    while (!done) {
      const int fd = ::open((captures / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string refused = fmt::format("Capture nicht gefunden: {}", (captures / "cap.png").native());
  std::vector<std::string> wrong;
  int cropped = 0;
  for (int i = 0; i < 150; ++i) {
    auto r = call("crop_capture_to_anchor",
                  R"({"captureRelativePath":"captures/cap.png","anchorName":"A","x":0,"y":0,"w":5,"h":5})");
    if (r) {
      ++cropped;
    } else if (r.error() != refused) {
      wrong.push_back(r.error());
    }
  }
  done = true;
  flip.join();
  release.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " crops failed otherwise, the first: " << wrong.front();
  EXPECT_GT(cropped, 0);
}

// remove_anchor_image takes only pictures inside an anchor's folder: the
// anchors file, the run log, the captures and other files stay.
TEST_F(SamplesTest, RemoveImageRefusesWhatIsNoAnchorPicture) {
  write_file(anchors() / "x" / "a.png", "a");
  write_file(anchors() / "x" / "notes.txt", "n");
  write_file(anchors() / "captures" / "capture_1.png", "c");
  write_file(anchors() / "top.png", "t");
  ok("save_anchor", R"({"anchor":{"name":"x","samples":[],"search_region":null,"threshold":0.85,)"
                    R"("strategies":["GrayscaleNcc"],"prefilter":false}})");
  ASSERT_TRUE(fs::exists(anchors() / "anchors.toml"));
  ASSERT_TRUE(fs::exists(anchors() / "korvane.log"));
  for (std::string rel : {"anchors.toml", "korvane.log", "captures/capture_1.png", "x/notes.txt", "top.png"}) {
    EXPECT_EQ(err("remove_anchor_image", nlohmann::json{{"relativePath", rel}}.dump()),
              fmt::format("löschen verweigert: '{}' ist kein Bild in einem Anchor-Ordner", rel));
    EXPECT_TRUE(fs::exists(anchors() / rel)) << rel;
  }
  // A merged sample lies in another anchor's folder; the cropper removes it there.
  EXPECT_EQ(ok("remove_anchor_image", R"({"relativePath":"x/a.png"})"), "null");
  EXPECT_FALSE(fs::exists(anchors() / "x" / "a.png"));
  for (std::string rel : {"x/gone.png", "x", "nope/b.png"}) {
    EXPECT_EQ(ok("remove_anchor_image", nlohmann::json{{"relativePath", rel}}.dump()), "null") << rel;
  }
}

// A shared project whose folders link outside: nothing there is written,
// renamed or deleted; every command answers the link refusal.
TEST_F(SamplesTest, LinksOutOfTheProjectAreRefused) {
  fs::path outside = home_ / "outside";
  write_png(outside / "victim.png", gradient(8, 8));
  write_file(outside / "sample_0.png", "keep");
  fs::create_directory_symlink(outside, anchors() / "evil");
  fs::path src = home_ / "pic.png";
  write_png(src, gradient(4, 4));
  nlohmann::ordered_json evil = {
      {"name", "evil"},
      {"samples",
       {{{"path", "evil/victim.png"}, {"click_offset", {{"frac_x", 0.5}, {"frac_y", 0.5}}}},
        {{"path", "evil/sample_0.png"}, {"click_offset", {{"frac_x", 0.5}, {"frac_y", 0.5}}}}}},
      {"search_region", nullptr},
      {"threshold", 0.85},
      {"strategies", {"GrayscaleNcc"}},
      {"prefilter", false}};
  ok("save_anchor", nlohmann::json{{"anchor", evil}}.dump());
  const std::string refused = "symbolischer Link verweigert: " + (anchors() / "evil").native();
  auto j = [](nlohmann::json v) { return v.dump(); };
  struct Case {
    std::string cmd, args, error;
  };
  std::vector<Case> cases = {
      {"add_anchor_image", j({{"anchorName", "evil"}, {"sourcePath", src.native()}}), refused},
      {"crop_sample_in_place", j({{"sampleRelativePath", "evil/victim.png"}, {"x", 0}, {"y", 0}, {"w", 2}, {"h", 2}}),
       refused},
      {"crop_capture_to_anchor",
       j({{"captureRelativePath", "evil/victim.png"}, {"anchorName", "ok"}, {"x", 0}, {"y", 0}, {"w", 2}, {"h", 2}}),
       refused},
      {"crop_capture_to_anchor",
       j({{"captureRelativePath", "captures/none.png"},
          {"anchorName", "evil"},
          {"x", 0},
          {"y", 0},
          {"w", 2},
          {"h", 2}}),
       "Capture nicht gefunden: " + (anchors() / "captures" / "none.png").native()},
      {"remove_anchor_image", j({{"relativePath", "evil/victim.png"}}), refused},
      {"delete_anchor_sample", j({{"anchorName", "evil"}, {"sampleFile", "evil/victim.png"}}), refused},
      {"extract_sample_as_anchor",
       j({{"sourceAnchor", "evil"}, {"sampleRelativePath", "evil/victim.png"}, {"newAnchorName", "n"}}), refused},
      {"rename_anchor", j({{"oldName", "evil"}, {"newName", "good"}}), "ordner umbenennen: " + refused},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.error) << c.cmd << " " << c.args;
  // A cut into the linked folder, through a link at the leaf, also stays out.
  write_png(anchors() / "real" / "s.png", gradient(8, 8));
  fs::create_symlink(outside / "victim.png", anchors() / "real" / "leaf.png");
  EXPECT_EQ(err("remove_anchor_image", R"({"relativePath":"real/leaf.png"})"),
            "symbolischer Link verweigert: " + (anchors() / "real" / "leaf.png").native());
  EXPECT_EQ(err("crop_sample_in_place", R"({"sampleRelativePath":"real/leaf.png","x":0,"y":0,"w":2,"h":2})"),
            "symbolischer Link verweigert: " + (anchors() / "real" / "leaf.png").native());
  // Deleting the anchor leaves the link in place and moves nothing outside.
  EXPECT_EQ(ok("delete_anchor", R"({"name":"evil"})"), "null");
  EXPECT_TRUE(fs::is_symlink(anchors() / "evil"));

  // captures/ and anchors/ themselves as links.
  fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(anchors() / "captures");
  fs::create_directory_symlink(elsewhere, anchors() / "captures");
  EXPECT_EQ(err("import_capture", j({{"sourcePath", src.native()}})),
            "symbolischer Link verweigert: " + (anchors() / "captures").native());
  EXPECT_EQ(err("capture_screen_hidden"), "symbolischer Link verweigert: " + (anchors() / "captures").native());
  fs::rename(anchors(), root_ / "anchors_real");
  fs::create_directory_symlink(elsewhere, anchors());
  EXPECT_EQ(err("save_anchor", nlohmann::json{{"anchor", evil}}.dump()),
            "persist anchors: symbolischer Link verweigert: " + anchors().native());
  EXPECT_EQ(err("add_anchor_image", j({{"anchorName", "b"}, {"sourcePath", src.native()}})),
            "symbolischer Link verweigert: " + anchors().native());

  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(home_ / "outside")) left.push_back(e.path().filename().native());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"sample_0.png", "victim.png"}));
  EXPECT_EQ(read_file(outside / "sample_0.png"), "keep");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// /dev/zero and a FIFO without writer are answered at once (they used to
// hold the command lane for good); a file over the bound is refused too.
TEST_F(SamplesTest, DevicesPipesAndHugeFilesAreRefusedAtOnce) {
  fs::path fifo = home_ / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path big = home_ / "big.png";
  write_file(big, "");
  fs::resize_file(big, (std::uint64_t(64) << 20) + 1);
  for (const fs::path& p : {fs::path("/dev/zero"), fifo}) {
    EXPECT_EQ(err("read_image_data_url", nlohmann::json{{"path", p.native()}}.dump()),
              fmt::format("öffnen {}: keine reguläre Datei", p.native()));
    EXPECT_EQ(err("read_text_from_path", nlohmann::json{{"sourcePath", p.native()}}.dump()),
              fmt::format("read {}: keine reguläre Datei", p.native()));
    EXPECT_EQ(err("add_anchor_image", nlohmann::json{{"anchorName", "a"}, {"sourcePath", p.native()}}.dump()),
              fmt::format("Quelldatei nicht gefunden: {}", p.native()));
  }
  EXPECT_EQ(err("read_image_data_url", nlohmann::json{{"path", big.native()}}.dump()),
            fmt::format("öffnen {}: Datei größer als 64 MiB", big.native()));
  EXPECT_EQ(err("read_text_from_path", nlohmann::json{{"sourcePath", big.native()}}.dump()),
            fmt::format("read {}: Datei größer als 64 MiB", big.native()));
  // The lane is free again.
  EXPECT_EQ(ok("list_anchors"), "[]");
  write_file(home_ / "s.rhai", "let x = 1;");
  EXPECT_EQ(ok("read_text_from_path", nlohmann::json{{"sourcePath", (home_ / "s.rhai").native()}}.dump()),
            R"("let x = 1;")");
}

TEST(SampleRules, ExtensionsAndMime) {
  using qv_app_lib::extension_or_png;
  using qv_app_lib::mime_for;
  EXPECT_EQ(extension_or_png("shot.PNG"), "png");
  EXPECT_EQ(extension_or_png("a.tar.gz"), "gz");
  EXPECT_EQ(extension_or_png(".png"), "png");
  EXPECT_EQ(extension_or_png("shot."), "");
  EXPECT_EQ(mime_for("shot."), "application/octet-stream");
  EXPECT_EQ(mime_for("x.WebP"), "image/webp");
  EXPECT_EQ(qv_app_lib::base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(qv_app_lib::base64_encode("fo"), "Zm8=");
}

class SampleRegistryTest : public SamplesTest {
 protected:
  void save(const std::string& name, const std::vector<std::string>& samples) {
    nlohmann::ordered_json s = nlohmann::ordered_json::array();
    for (auto& p : samples) {
      if (!fs::exists(anchors() / p)) write_file(anchors() / p, "img " + p);
      s.push_back({{"path", p}, {"click_offset", {{"frac_x", 0.25}, {"frac_y", 0.5}}}});
    }
    nlohmann::ordered_json a = {{"name", name}, {"samples", s}, {"threshold", 0.9}, {"strategies", {"EdgeBased"}}};
    ok("save_anchor", "{\"anchor\":" + a.dump() + "}");
  }
  std::vector<do_zave::AnchorDef> file() {
    auto parsed = do_zave::parse_anchor_file(anchors() / "anchors.toml");
    EXPECT_TRUE(parsed.has_value());
    return parsed ? parsed->anchors : std::vector<do_zave::AnchorDef>{};
  }
};

TEST_F(SampleRegistryTest, DeleteSamples) {
  save("Btn", {"Btn/sample_0.png", "Btn/sample_1.png", "Btn/sample_2.png", "Other/sample_0.png"});
  EXPECT_EQ(ok("delete_anchor_sample", R"({"anchorName":"Btn","sampleFile":"Btn//sample_1.png"})"),
            R"({"anchor_deleted":false,"remaining_samples":3})");
  EXPECT_FALSE(fs::exists(anchors() / "Btn" / "sample_1.png"));
  ASSERT_EQ(file().size(), 1u);
  EXPECT_EQ(file()[0].samples.size(), 3u);
  EXPECT_EQ(err("delete_anchor_sample", R"({"anchorName":"Btn","sampleFile":"Other/sample_0.png"})"),
            fmt::format("Sample-Datei liegt außerhalb des Anchor-Verzeichnisses '{}'", (anchors() / "Btn").native()));
  EXPECT_EQ(err("delete_anchor_sample", R"({"anchorName":"Btn","sampleFile":"Btn/nope.png"})"),
            "Sample 'Btn/nope.png' ist kein Sample von 'Btn'");
  EXPECT_EQ(err("delete_anchor_sample", R"({"anchorName":"X","sampleFile":"Btn/nope.png"})"),
            "Anchor 'X' nicht gefunden");
  EXPECT_EQ(err("delete_anchor_sample", R"({"anchorName":"X","sampleFile":"../x"})"), "ungültiger Sample-Pfad");

  save("Solo", {"Solo/sample_0.png"});
  EXPECT_EQ(ok("delete_anchor_sample", R"({"anchorName":"Solo","sampleFile":"Solo/sample_0.png"})"),
            R"({"anchor_deleted":true,"remaining_samples":0})");
  EXPECT_FALSE(fs::exists(anchors() / "Solo"));
  bool in_trash = false;
  for (auto& e : fs::directory_iterator(root_ / ".trash" / "anchors")) {
    in_trash |= fs::exists(e.path() / "sample_0.png") && e.path().filename().native().rfind("Solo_", 0) == 0;
  }
  EXPECT_TRUE(in_trash);
  EXPECT_EQ(file().size(), 1u);
}

TEST_F(SampleRegistryTest, ExtractSampleAsAnchor) {
  save("Btn", {"Btn/sample_0.jpg"});
  EXPECT_EQ(err("extract_sample_as_anchor",
                R"({"sourceAnchor":"Btn","sampleRelativePath":"Btn/sample_0.jpg","newAnchorName":"  Btn "})"),
            "Neuer Name muss sich vom Quell-Anchor unterscheiden");
  EXPECT_EQ(err("extract_sample_as_anchor",
                R"({"sourceAnchor":"Btn","sampleRelativePath":"Btn/sample_0.jpg","newAnchorName":"   "})"),
            "Neuer Anchor-Name darf nicht leer sein");
  fs::create_directories(anchors() / "a_b");
  EXPECT_EQ(err("extract_sample_as_anchor",
                R"({"sourceAnchor":"Btn","sampleRelativePath":"Btn/sample_0.jpg","newAnchorName":"a b"})"),
            "Ein Anchor-Verzeichnis 'a_b' existiert bereits — bitte einen anderen Namen wählen.");
  std::string created = ok("extract_sample_as_anchor",
                           R"({"sourceAnchor":"Btn","sampleRelativePath":"Btn/sample_0.jpg","newAnchorName":" Neu "})");
  EXPECT_EQ(created,
            R"({"name":"Neu","samples":[{"path":"Neu/sample_0.jpg","click_offset":{"frac_x":0.5,"frac_y":0.5}}],)"
            R"("search_region":null,"threshold":0.85,"strategies":["GrayscaleNcc","EqualizedNcc","EdgeBased"],)"
            R"("prefilter":false})");
  EXPECT_EQ(read_file(anchors() / "Neu" / "sample_0.jpg"), "img Btn/sample_0.jpg");
  EXPECT_TRUE(fs::exists(anchors() / "Btn" / "sample_0.jpg"));
  auto f = file();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].name, "Btn");
  EXPECT_TRUE(f[0].samples.empty());
  EXPECT_EQ(f[1].name, "Neu");
}

}  // namespace
}  // namespace qv_app_test
