#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/runtime_fixture.hpp"

namespace qv_runtime::testing {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets an environment variable for the lifetime of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class OcrTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    tmp = root / "tmp";
    bin = root / "bin";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(bin);
    tmpdir.emplace("TMPDIR", tmp.string());
    rt.emplace(make_runtime());
    add_anchor(*rt, "Kunden-Nr.", {patch});
    capture->set_frame(frame_with(patch, 50, 60));
  }
  void TearDown() override {
    tmpdir.reset();
    RuntimeTest::TearDown();
  }

  // A fake tesseract first on PATH: records its arguments and the mode of
  // the image it was given, then behaves as FAKE_TESS_MODE says.
  void install_fake_tesseract(bool executable = true) {
    const auto script = bin / "tesseract";
    std::ofstream(script)
        << "#!/bin/sh\n"
           "printf '%s\\n' \"$@\" > \"$FAKE_TESS_ARGS\"\n"
           "stat -c %a \"$1\" >> \"$FAKE_TESS_ARGS\"\n"
           "case \"$FAKE_TESS_MODE\" in\n"
           "  fail) printf '  boom \\n' >&2; exit 1;;\n"
           "  ws) printf ' Hallo\\n\\f';;\n"
           "  big) head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2;;\n"
           "  signal) kill -9 $$;;\n"
           "  badutf8) printf 'a\\377b \\n';;\n"
           "esac\n";
    ::chmod(script.c_str(), executable ? 0755 : 0644);
    path_env.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    args_env.emplace("FAKE_TESS_ARGS", (root / "args.txt").string());
  }
  std::vector<std::string> fake_args() {
    std::vector<std::string> out;
    std::istringstream in(read_file(root / "args.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> leftover_temp_files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) out.push_back(e.path().filename().string());
    return out;
  }

  RgbaImage patch = noise_image(40, 30, 2);
  std::filesystem::path tmp, bin;
  std::optional<ScopedEnv> tmpdir, path_env, args_env, mode_env;
  std::optional<Runtime> rt;
};

TEST(SanitizeOcrName, KeepsAsciiLettersAndDigitsOnly) {
  EXPECT_EQ(sanitize_ocr_name("Kunden-Nr."), "Kunden_Nr_");
  EXPECT_EQ(sanitize_ocr_name("Knopf \xC3\x84-1"), "Knopf___1");
  EXPECT_EQ(sanitize_ocr_name("\xE2\x82\xAC/.."), "____");
  EXPECT_EQ(sanitize_ocr_name(""), "");
}

TEST_F(OcrTest, LanguageIsCheckedBeforeAnyCapture) {
  auto empty = rt->read_text("Kunden-Nr.", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "other: read_text: leeres Sprachkürzel — gib z. B. \"deu\" oder \"eng\" an.");
  for (const char* bad : {"Deu", "deu eng", "deu-eng", "d\xC3\xA4"}) {
    auto r = rt->read_text("Kunden-Nr.", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              std::string("other: read_text: ungültiges Sprachkürzel '") + bad +
                  "' — erlaubt sind nur Kleinbuchstaben und '+' (z. B. \"deu\", \"eng\" oder \"deu+eng\").");
  }
  EXPECT_EQ(capture->captures(), 0);
}

TEST_F(OcrTest, RunsTesseractOnAPrivateTempImageAndRemovesIt) {
  install_fake_tesseract();
  mode_env.emplace("FAKE_TESS_MODE", "ws");
  auto r = rt->read_text("Kunden-Nr.", "deu+eng");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, " Hallo");  // trailing white space only is trimmed
  const auto args = fake_args();
  ASSERT_EQ(args.size(), 5u);
  const std::string prefix = (tmp / ("korvane_ocr_" + std::to_string(::getpid()) + "_Kunden_Nr__")).string();
  EXPECT_EQ(args[0].rfind(prefix, 0), 0u) << args[0];
  EXPECT_EQ(args[0].substr(args[0].size() - 4), ".png");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 4),
            (std::vector<std::string>{"stdout", "-l", "deu+eng"}));
  EXPECT_EQ(args[4], "600");
  EXPECT_EQ(capture->captures(), 2);  // find, then the frame the area is cut from
  EXPECT_TRUE(leftover_temp_files().empty());
}

TEST_F(OcrTest, TesseractFailuresAndOutputs) {
  install_fake_tesseract();
  {
    mode_env.emplace("FAKE_TESS_MODE", "fail");
    auto r = rt->read_text("Kunden-Nr.", "deu");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "other: read_text: tesseract endete mit exit status: 1 — boom");
  }
  {
    mode_env.emplace("FAKE_TESS_MODE", "signal");
    auto r = rt->read_text("Kunden-Nr.", "deu");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "other: read_text: tesseract endete mit signal: 9 (SIGKILL) — ");
  }
  {
    // Both pipes are drained together: 1 MiB on each does not block.
    mode_env.emplace("FAKE_TESS_MODE", "big");
    auto r = rt->read_text("Kunden-Nr.", "deu");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1048576u);
  }
  {
    mode_env.emplace("FAKE_TESS_MODE", "badutf8");
    auto r = rt->read_text("Kunden-Nr.", "deu");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r,
              "a\xEF\xBF\xBD"
              "b");
  }
  EXPECT_TRUE(leftover_temp_files().empty());
}

TEST_F(OcrTest, MissingOrUnstartableTesseract) {
  path_env.emplace("PATH", bin.string());
  auto missing = rt->read_text("Kunden-Nr.", "deu");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "other: read_text: tesseract ist nicht installiert — bitte das Paket 'tesseract-ocr' (plus Sprachdaten) "
            "installieren.");
  EXPECT_TRUE(leftover_temp_files().empty());

  install_fake_tesseract(/*executable=*/false);
  path_env.emplace("PATH", bin.string());
  auto denied = rt->read_text("Kunden-Nr.", "deu");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "other: read_text: tesseract konnte nicht gestartet werden: Permission denied (os error 13)");
  EXPECT_TRUE(leftover_temp_files().empty());
}

TEST_F(OcrTest, TempImageIsNeverWrittenThroughAPlantedLink) {
  install_fake_tesseract();
  ASSERT_TRUE(rt->read_text("Kunden-Nr.", "deu"));
  const std::string used = fake_args().at(0);
  const std::size_t us = used.rfind('_');
  const std::uint64_t next = std::stoull(used.substr(us + 1)) + 1;
  const auto planted = tmp / fmt::format("korvane_ocr_{}_Kunden_Nr__{}.png", ::getpid(), next);
  const auto victim = root / "victim.txt";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, planted);

  auto r = rt->read_text("Kunden-Nr.", "deu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image matching failed: read_text: Tempbild " + planted.string() +
                                     " konnte nicht geschrieben werden: File exists (os error 17)");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(planted));  // someone else's file is left alone
}

TEST_F(OcrTest, EmptyAreaOnTheSecondFrame) {
  RgbaImage f = noise_image(640, 360, 1);
  paste(f, patch, 600, 300);
  capture->set_frames({f, noise_image(100, 100, 3)});
  auto r = rt->read_text("Kunden-Nr.", "deu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image matching failed: read_text: leere Region für Anchor 'Kunden-Nr.'");
  capture->set_frames({f, noise_image(100, 100, 3)});
  auto s = rt->screenshot_region("Kunden-Nr.", "/tmp/never.png");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "image matching failed: screenshot_region: empty region for anchor 'Kunden-Nr.'");
}

TEST_F(OcrTest, RealTesseractReadsAWordRenderedIntoTheFrame) {
  if (!std::filesystem::exists("/usr/bin/tesseract")) GTEST_SKIP() << "tesseract-ocr is not installed";
  cv::Mat bgr(360, 640, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::putText(bgr, "Hallo", cv::Point(200, 200), cv::FONT_HERSHEY_DUPLEX, 2.5, cv::Scalar(0, 0, 0), 4, cv::LINE_AA);
  cv::rectangle(bgr, cv::Rect(180, 130, 260, 100), cv::Scalar(40, 40, 200), 3);
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  RgbaImage frame(640, 360);
  std::memcpy(frame.data.data(), rgba.data, frame.data.size());
  add_anchor(*rt, "label", {crop_of(frame, 186, 136, 248, 88)});
  capture->set_frame(frame);
  auto r = rt->read_text("label", "deu");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Hallo");
  EXPECT_TRUE(leftover_temp_files().empty());
}

TEST_F(OcrTest, ScreenshotRegionWritesThePngWhereAsked) {
  const auto abs = root / "out" / "abs.png";
  auto r = rt->screenshot_region("Kunden-Nr.", abs.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, abs.string());
  EXPECT_EQ(read_png(abs), patch);

  auto rel = rt->screenshot_region("Kunden-Nr.", "captures/a.png");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, (anchors_dir / "captures/a.png").string());
  EXPECT_EQ(read_png(anchors_dir / "captures/a.png"), patch);

  // A file where a directory is needed, a directory where the file should go.
  std::ofstream(root / "plain") << "x";
  auto dir_err = rt->screenshot_region("Kunden-Nr.", (root / "plain" / "x.png").string());
  EXPECT_EQ(dir_err.error().message(), "image matching failed: create_dir_all: Not a directory (os error 20)");
  auto save_err = rt->screenshot_region("Kunden-Nr.", anchors_dir.string());
  EXPECT_EQ(save_err.error().message(),
            "image matching failed: save " + anchors_dir.string() + ": Is a directory (os error 21)");

  // A NUL byte would cut the name: "b.png\0.txt" must not write "b.png".
  const std::string with_nul = std::string("captures/b.png") + '\0' + ".txt";
  auto nul_err = rt->screenshot_region("Kunden-Nr.", with_nul);
  ASSERT_FALSE(nul_err);
  EXPECT_EQ(nul_err.error().kind(), CoreError::Kind::Match);
  EXPECT_EQ(nul_err.error().message(), "image matching failed: save " + (anchors_dir / with_nul).string() +
                                           ": file name contained an unexpected NUL byte");
  EXPECT_FALSE(std::filesystem::exists(anchors_dir / "captures/b.png"));
}

TEST_F(OcrTest, ScreenshotOnlyLogs) {
  {
    qv_log::ScopedCapture logs("info");
    ASSERT_TRUE(rt->screenshot());
    const auto rec = logs.sink().find("screenshot", "qv_runtime");
    ASSERT_EQ(rec.size(), 1u);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : rec[0].fields) fields.emplace_back(f.name, f.value);
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                          {"display", "0"}, {"size", "Size { w: 640, h: 360 }"}, {"dpi", "96.0"}}));
  }
  {
    qv_log::ScopedCapture logs("warn");
    ASSERT_TRUE(rt->screenshot());
    EXPECT_TRUE(logs.sink().records().empty());
  }
  std::size_t files = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(anchors_dir); it != decltype(it)(); ++it) {
    if (it->is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 1u);  // only the anchor's sample
  capture->fail_with(CoreError::capture("denied"));
  EXPECT_EQ(rt->screenshot().error().message(), "screen capture failed: denied");
}

}  // namespace
}  // namespace qv_runtime::testing
