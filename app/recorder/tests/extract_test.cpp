// Anchor extraction from recorded frames: real PNG files in a temporary
// project, synthetic 320x240 frames with a 12x19 pointer sprite, r = 40.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>

#include "do_zave/json.hpp"
#include "qv_app_lib/recorder/extract.hpp"
#include "qv_app_lib/recorder/image_io.hpp"
#include "qv_log/log.hpp"
#include "oversized_png.hpp"
#include "recorder_support.hpp"

namespace qv_app_lib::recorder {
namespace {

using namespace recorder_test;
constexpr std::uint32_t kR = 40;

struct ExtractTest : ::testing::Test {
  TempDir tmp;
  RecordingSession session;
  std::filesystem::path anchors_dir;
  std::uint32_t frame_no = 0;
  RgbaImage bg = textured(320, 240);

  void SetUp() override {
    session.session_id = "1700000000";
    session.dir = tmp.path / "recordings" / "1700000000";
    session.anchor_prefix = "recorded";
    anchors_dir = tmp.path / "anchors";
    std::filesystem::create_directories(session.dir);
    std::filesystem::create_directories(anchors_dir);
  }

  // Saves the frames and appends a click at (x, y); no late frame when `late` is null.
  void add_click(std::int32_t x, std::int32_t y, const RgbaImage& early, const RgbaImage* late = nullptr,
                 std::uint64_t t = 0, MouseButton b = MouseButton::Left) {
    ++frame_no;
    const std::string name = "click_" + std::to_string(frame_no) + ".png";
    write_png(session.dir / name, early);
    std::optional<std::string> late_name;
    if (late) {
      late_name = "click_" + std::to_string(frame_no) + "_late.png";
      write_png(session.dir / *late_name, *late);
    }
    session.events.push_back(ClickEvent{t, b, name, late_name, x, y});
  }
  void add_drag(std::int32_t fx, std::int32_t fy, std::int32_t tx, std::int32_t ty, const RgbaImage& frame,
                std::uint64_t t = 0) {
    ++frame_no;
    const std::string name = "click_" + std::to_string(frame_no) + ".png";
    write_png(session.dir / name, frame);
    session.events.push_back(DragEvent{t, MouseButton::Left, name, std::nullopt, fx, fy, tx, ty});
  }
  void add_scroll(std::int32_t x, std::int32_t y, std::int32_t dy, const RgbaImage* frame, std::uint64_t t = 0) {
    std::optional<std::string> name;
    if (frame) {
      name = "scroll_" + std::to_string(session.events.size()) + ".png";
      write_png(session.dir / *name, *frame);
    }
    session.events.push_back(ScrollEvent{t, 0, dy, x, y, name});
  }

  ProcessResult run(std::vector<std::string> taken = {}, FrameMemory mem = FrameMemory::Bounded) {
    auto r = process_session(session, anchors_dir, taken, kR, mem);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
    return r ? std::move(*r) : ProcessResult{};
  }
  RgbaImage sample(const std::string& anchor, int n = 0) {
    return read_png(anchors_dir / anchor / ("sample_" + std::to_string(n) + ".png"));
  }
};

TEST_F(ExtractTest, LateFrameWithoutThePointerGivesTheCursorFreeSample) {
  RgbaImage early = bg;
  paste_cursor(early, 100, 100);
  add_click(100, 100, early, &bg);
  const auto res = run();
  ASSERT_EQ(res.anchors.size(), 1u);
  EXPECT_EQ(res.summary.clicks_with_cursor_free_crop, 1u);
  EXPECT_EQ(res.summary.clicks_with_cursor_in_crop, 0u);
  EXPECT_EQ(res.summary.anchor_names, std::vector<std::string>{"recorded_1"});
  EXPECT_EQ(sample("recorded_1"), cut(bg, 60, 60, 80, 80));
  EXPECT_EQ(read_png(anchors_dir / "recorded_1" / "reference_full.png"), early);
  // The square with the pointer differs in about 2 %: it becomes an alternative.
  EXPECT_EQ(sample("recorded_1", 1), cut(early, 60, 60, 80, 80));
  EXPECT_EQ(
      *do_zave::to_json_string(res.anchors[0]),
      R"({"name":"recorded_1","samples":[{"path":"recorded_1/sample_0.png","click_offset":{"frac_x":0.5,"frac_y":0.5}},)"
      R"({"path":"recorded_1/sample_1.png","click_offset":{"frac_x":0.5,"frac_y":0.5}}],)"
      R"("search_region":null,"threshold":0.85,"strategies":["GrayscaleNcc","EqualizedNcc","EdgeBased"],"prefilter":false})");
}

TEST_F(ExtractTest, PointerInEveryFrameKeepsTheOwnSquareAtTheLowerThreshold) {
  RgbaImage a = bg, b = textured(320, 240, 99);
  paste_cursor(a, 100, 100);
  paste_cursor(b, 100, 100);
  add_click(100, 100, a);
  add_click(100, 100, b);
  const auto res = run();
  ASSERT_EQ(res.anchors.size(), 2u);
  EXPECT_EQ(res.summary.clicks_with_cursor_in_crop, 2u);
  EXPECT_FLOAT_EQ(res.anchors[0].threshold, 0.7f);
  EXPECT_EQ(sample("recorded_1"), cut(a, 60, 60, 80, 80));
  EXPECT_EQ(sample("recorded_2"), cut(b, 60, 60, 80, 80));
}

// A click near the screen's edge: its square is cut off by the edge, and the
// click point inside the cut is where the click was, not the cut's middle.
TEST_F(ExtractTest, ACutClippedByTheEdgeKeepsTheClickPoint) {
  RgbaImage early = bg;
  paste_cursor(early, 10, 15);
  add_click(10, 15, early, &bg);
  const auto res = run();
  ASSERT_EQ(res.anchors.size(), 1u);
  EXPECT_EQ(sample("recorded_1"), cut(bg, 0, 0, 50, 55));
  const auto offset = res.anchors[0].samples[0].click_offset;
  EXPECT_EQ(std::lround(offset.frac_x * 50), 10);
  EXPECT_EQ(std::lround(offset.frac_y * 55), 15);
}

// The step before shows a near copy (noise of ±40) of what the click's
// square shows, at another place, and its own place shows something else:
// the anchor would be found there. Every smaller or shifted cut is found
// there too, so the anchor stays as cut and the result names it with the step.
TEST_F(ExtractTest, AnAnchorThatNoCutTellsFromALookAlikeIsNamed) {
  const RgbaImage patch = textured(80, 80, 99);
  RgbaImage now = bg, before = bg;
  for (std::uint32_t y = 0; y < 80; ++y) std::memcpy(now.pixel(120, 80 + y), patch.pixel(0, y), 80 * 4);
  const RgbaImage other = textured(80, 80, 55);
  for (std::uint32_t y = 0; y < 80; ++y) std::memcpy(before.pixel(120, 80 + y), other.pixel(0, y), 80 * 4);
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> noise(-40, 40);
  for (std::uint32_t y = 0; y < 80; ++y) {
    for (std::uint32_t x = 0; x < 80; ++x) {
      const std::uint8_t* s = patch.pixel(x, y);
      std::uint8_t* d = before.pixel(230 + x, 150 + y);
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::clamp(int(s[c]) + noise(rng), 0, 255));
    }
  }
  RgbaImage early_before = before, early_now = now;
  paste_cursor(early_before, 40, 40);
  paste_cursor(early_now, 160, 120);
  add_click(40, 40, early_before, &before);
  add_click(160, 120, early_now, &now, 1000);
  const auto res = run();
  ASSERT_EQ(res.anchors.size(), 2u);
  EXPECT_EQ(sample("recorded_2"), patch);
  EXPECT_EQ(res.notices, (std::vector<StepNotice>{{StepNoticeKind::AmbiguousAnchor, 1, "recorded_2"}}));
}

// The late frame differs from the early one in `count` pixels laid out in
// rows of `box_w`: only a compact change of at least 30 pixels moves the point.
TEST_F(ExtractTest, EarlyLateCorrectionBoundaries) {
  struct Case {
    std::uint32_t count, box_w;
    bool moves;
  };
  for (const Case& c : {Case{30, 10, true}, Case{29, 10, false}, Case{40, 40, true}, Case{41, 41, false}}) {
    SCOPED_TRACE(testing::Message() << c.count << " pixels in rows of " << c.box_w);
    session.events.clear();
    std::filesystem::remove_all(anchors_dir);
    std::filesystem::create_directories(anchors_dir);
    RgbaImage late = bg;
    mark_pixels(late, 110, 105, c.box_w, c.count);
    add_click(100, 100, bg, &late);
    const auto res = run();
    ASSERT_EQ(res.anchors.size(), 1u);
    const RgbaImage expect = c.moves ? cut(late, 70, 65, 80, 80) : cut(late, 60, 60, 80, 80);
    EXPECT_EQ(sample("recorded_1"), expect);
  }
}

// Another frame is a cursor-free candidate only when its difference is small
// and compact; 80 changed pixels spread 50 wide are not.
TEST_F(ExtractTest, CandidateNeedsACompactDifference) {
  for (std::uint32_t width : {40u, 50u}) {
    SCOPED_TRACE(width);
    session.events.clear();
    std::filesystem::remove_all(anchors_dir);
    std::filesystem::create_directories(anchors_dir);
    RgbaImage other = bg;
    mark_pixels(other, 70, 70, width, 2 * width);
    add_click(100, 100, bg);
    add_click(260, 190, other);
    const auto res = run();
    ASSERT_EQ(res.anchors.size(), 2u);
    EXPECT_FLOAT_EQ(res.anchors[0].threshold, width == 40 ? 0.85f : 0.7f);
    EXPECT_FLOAT_EQ(res.anchors[1].threshold, 0.85f);  // the first frame shows its spot unchanged
  }
}

TEST_F(ExtractTest, AlternativesBetweenHalfAndFivePercentAtMostThree) {
  add_click(100, 100, bg);
  // Changes in rows 64 wide (never a candidate): 0.4 %, 1 %, 3 %, 4 %, 4.01 % of the 80x80 square.
  const std::uint32_t counts[] = {26, 64, 192, 256, 257};
  std::vector<RgbaImage> frames;
  std::uint32_t row = 60;
  for (std::uint32_t c : counts) {
    RgbaImage f = bg;
    mark_pixels(f, 62, row, 64, c);
    row += (c + 63) / 64;
    frames.push_back(f);
    add_click(260, 190, f);
  }
  const auto res = run();
  ASSERT_GE(res.anchors.size(), 1u);
  const auto& a = res.anchors[0];
  ASSERT_EQ(a.samples.size(), 4u);
  EXPECT_EQ(a.samples[3].path, std::filesystem::path("recorded_1/sample_3.png"));
  EXPECT_EQ(sample("recorded_1", 1), cut(frames[1], 60, 60, 80, 80));
  EXPECT_EQ(sample("recorded_1", 2), cut(frames[2], 60, 60, 80, 80));
  EXPECT_EQ(sample("recorded_1", 3), cut(frames[3], 60, 60, 80, 80));
  EXPECT_FALSE(std::filesystem::exists(anchors_dir / "recorded_1" / "sample_4.png"));
}

TEST_F(ExtractTest, NearDuplicateAlternativesAreChosenOnce) {
  add_click(100, 100, bg);
  RgbaImage f1 = bg, f2, f3 = bg;
  mark_pixels(f1, 62, 60, 64, 128);
  f2 = f1;
  mark_pixels(f2, 62, 100, 64, 1);
  mark_pixels(f3, 62, 110, 64, 400);  // 6.25 %
  add_click(260, 190, f1);
  add_click(260, 190, f2);
  add_click(260, 190, f3);
  const auto res = run();
  EXPECT_EQ(res.anchors[0].samples.size(), 2u);
}

TEST_F(ExtractTest, NamesAndDirectoriesAreUnique) {
  // An existing anchor whose directory the new name would share.
  std::filesystem::create_directories(anchors_dir / "my_app_1");
  write_png(anchors_dir / "my_app_1" / "sample_0.png", solid(5, 5, 1, 2, 3));
  session.anchor_prefix = "my app";
  add_click(100, 100, bg);
  auto res = run({"my_app_1"});
  EXPECT_EQ(res.summary.anchor_names, std::vector<std::string>{"my app_1_2"});
  EXPECT_EQ(res.anchors[0].samples[0].path, std::filesystem::path("my_app_1_2/sample_0.png"));
  EXPECT_EQ(read_png(anchors_dir / "my_app_1" / "sample_0.png"), solid(5, 5, 1, 2, 3));
  EXPECT_FALSE(std::filesystem::exists(anchors_dir / "my_app_1" / "reference_full.png"));

  std::filesystem::remove_all(anchors_dir);
  std::filesystem::create_directories(anchors_dir);
  session.anchor_prefix = "recorded";
  res = run({"recorded_1", "recorded_1_2"});
  EXPECT_EQ(res.summary.anchor_names, std::vector<std::string>{"recorded_1_3"});

  EXPECT_EQ(unique_anchor_name("x", {"x", "x_2"}), "x_3");
  EXPECT_EQ(sanitize_anchor_dir_name("ä b/c"), "__b_c");
  EXPECT_EQ(sanitize_anchor_dir_name("€"), "_");
  EXPECT_EQ(sanitize_anchor_dir_name(""), "anchor");
}

TEST_F(ExtractTest, DragEndIsNamedAfterItsStartAndUsedOnlyWhenDistinctive) {
  RgbaImage flat = bg;
  for (std::uint32_t y = 130; y < 240; ++y) {
    for (std::uint32_t x = 200; x < 320; ++x) {
      std::uint8_t* p = flat.pixel(x, y);
      p[0] = 200, p[1] = 200, p[2] = 200;
    }
  }
  add_drag(60, 60, 260, 190, flat);
  add_drag(60, 60, 260, 50, bg);
  const auto res = run();
  EXPECT_EQ(res.summary.anchor_names,
            (std::vector<std::string>{"recorded_1", "recorded_2", "recorded_1_ziel", "recorded_2_ziel"}));
  EXPECT_EQ(res.script_inputs.drag_end_by_event.at(0), (DragEnd{"recorded_1_ziel", false}));
  EXPECT_EQ(res.script_inputs.drag_end_by_event.at(1), (DragEnd{"recorded_2_ziel", true}));
  EXPECT_NE(res.summary.script.find("drag_rel(\"recorded_1\", 200, 130, 320, 240);\n"), std::string::npos);
  EXPECT_NE(res.summary.script.find("drag_to(\"recorded_2\", \"recorded_2_ziel\");\n"), std::string::npos);
  EXPECT_LT(luma_stddev(solid(4, 4, 10, 200, 30)), 1e-4);
  EXPECT_NEAR(luma_stddev(solid(2, 1, 0, 0, 0)), 0.0, 1e-9);
}

TEST_F(ExtractTest, ScrollRunsMergeWithinEightPixels) {
  add_scroll(200, 150, -1, &bg, 0);
  add_scroll(204, 154, -1, nullptr, 10);  // 8 px from the run's first event
  add_scroll(200, 150, -1, nullptr, 20);
  add_scroll(205, 154, -2, &bg, 30);  // 9 px: a run of its own
  const auto res = run();
  EXPECT_EQ(res.summary.anchor_names, (std::vector<std::string>{"recorded_scroll_1"}));
  ASSERT_EQ(res.script_inputs.scroll_plans.size(), 2u);
  EXPECT_EQ(res.script_inputs.scroll_plans.at(0), (ScrollPlan{PlainScroll{"recorded_scroll_1", 0, -3, 200, 150}}));
  // Within r of the first scroll anchor: no second anchor, the same target.
  EXPECT_EQ(res.script_inputs.scroll_plans.at(3), (ScrollPlan{PlainScroll{"recorded_scroll_1", 0, -2, 205, 154}}));
  EXPECT_FLOAT_EQ(res.anchors[0].threshold, 0.7f);
  EXPECT_FALSE(std::filesystem::exists(anchors_dir / "recorded_scroll_1" / "reference_full.png"));
  EXPECT_EQ(sample("recorded_scroll_1"), cut(bg, 160, 110, 80, 80));
}

TEST_F(ExtractTest, ScrollBeforeAClickScrollsUntilItsAnchor) {
  add_click(100, 100, bg);
  add_scroll(110, 90, -2, nullptr);
  add_scroll(110, 90, -1, nullptr);
  add_click(250, 180, bg);
  const auto res = run();
  EXPECT_EQ(res.script_inputs.scroll_plans.at(1),
            (ScrollPlan{UntilScroll{"recorded_1", "recorded_2", -3, 30, 110, 90, -3}}));
}

TEST_F(ExtractTest, ClickFarOutsideTheFrameFailsTheWholePass) {
  add_click(320 + 40, 100, bg);
  auto res = process_session(session, anchors_dir, {}, kR);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message, "crop speichern → " + (anchors_dir / "recorded_1" / "sample_0.png").string());
}

TEST_F(ExtractTest, UnreadableFramesAreSkippedAndAnEmptyRecordingHasNoAnchors) {
  qv_log::ScopedCapture logs;
  auto res = run();
  EXPECT_EQ(res.summary.event_count, 0u);
  EXPECT_TRUE(res.anchors.empty());
  EXPECT_EQ(res.summary.script, "// Auto-generated by Korvane Recorder (0 Events, Session 1700000000)\n\n");

  session.events.push_back(ClickEvent{0, MouseButton::Left, "missing.png", std::nullopt, 10, 10});
  std::ofstream(session.dir / "garbage.png") << "not an image";
  session.events.push_back(ClickEvent{0, MouseButton::Left, "garbage.png", std::nullopt, 10, 10});
  res = run();
  EXPECT_TRUE(res.anchors.empty());
  EXPECT_EQ(logs.sink().find("early screenshot laden fehlgeschlagen — überspringe").size(), 2u);
  EXPECT_EQ(res.summary.event_count, 2u);
}

// A recording's screenshots are read as samples are: a FIFO, a device, a
// link or a name leading out of the recording in a frame's place skips that
// frame at once with the reason; the good frame still gives its anchor.
TEST_F(ExtractTest, FramesThatAreNoRegularFilesOfTheRecordingAreSkippedAtOnce) {
  const std::filesystem::path fifo = session.dir / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", session.dir / "zero.png");
  write_png(tmp.path / "outside.png", bg);
  std::filesystem::create_symlink(tmp.path / "outside.png", session.dir / "linked.png");
  // Releases a read that would wait on the FIFO (the fault), so that the
  // test fails instead of hanging.
  std::atomic<bool> done{false};
  std::thread release([&] {
    while (!done) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  qv_log::ScopedCapture logs;
  const std::string link = "symbolischer Link verweigert: ";
  const std::pair<std::string, std::string> bad[] = {
      {"fifo.png", "keine reguläre Datei"},
      {"zero.png", link + (session.dir / "zero.png").string()},
      {"linked.png", link + (session.dir / "linked.png").string()},
      {"../../outside.png", "Pfad verlässt den Ordner " + session.dir.string() + ": ../../outside.png"},
  };
  for (const auto& [name, reason] : bad)
    session.events.push_back(ClickEvent{0, MouseButton::Left, name, std::nullopt, 10, 10});
  add_click(100, 100, bg);
  auto res = run();
  done = true;
  release.join();
  EXPECT_EQ(res.anchors.size(), 1u);
  const auto skipped = logs.sink().find("early screenshot laden fehlgeschlagen — überspringe");
  ASSERT_EQ(skipped.size(), std::size(bad));
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    SCOPED_TRACE(bad[i].first);
    EXPECT_EQ(skipped[i].fields[0].value, bad[i].second);
  }
}

TEST(ImageIo, DecodesByContentAndKeepsChannelOrder) {
  TempDir tmp;
  const RgbaImage red = solid(3, 2, 255, 10, 0);
  // A three-channel JPEG under a .png name.
  cv::Mat bgr(2, 3, CV_8UC3, cv::Scalar(0, 10, 255));
  std::vector<std::uint8_t> jpg;
  ASSERT_TRUE(cv::imencode(".jpg", bgr, jpg, {cv::IMWRITE_JPEG_QUALITY, 100}));
  std::ofstream(tmp.path / "frame.png", std::ios::binary).write(reinterpret_cast<const char*>(jpg.data()), jpg.size());
  auto img = decode_image_file(tmp.path / "frame.png");
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_GT(img->pixel(1, 1)[0], 240);
  EXPECT_LT(img->pixel(1, 1)[2], 15);
  EXPECT_EQ(img->pixel(1, 1)[3], 255);

  ASSERT_TRUE(write_png_rgba(tmp.path / "out.png", red));
  EXPECT_EQ(read_png(tmp.path / "out.png"), red);
  EXPECT_FALSE(write_png_rgba(tmp.path / "empty.png", RgbaImage()).has_value());
}

// A screenshot in a recording that claims more pixels than a screen has is
// refused from its header, whatever its name; content of no known picture
// format is not handed to the decoder at all.
TEST(ImageIo, RefusesPicturesLargerThanAScreenAndUnknownContent) {
  TempDir tmp;
  korvane_test::write_oversized_png(tmp.path / "click_0.jpg");
  auto big = decode_image_file(tmp.path / "click_0.jpg");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), korvane_test::oversized_refusal());
  // Radiance HDR, 2 x 2: a format the decoder library reads, but not one
  // whose header Korvane checks.
  std::ofstream(tmp.path / "click_1.png") << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n"
                                          << std::string(16, '\x80');
  auto hdr = decode_image_file(tmp.path / "click_1.png");
  ASSERT_FALSE(hdr);
  EXPECT_EQ(hdr.error(), "The image format could not be determined");
}

// Bounded frame memory must give exactly what holding every frame gives.
TEST_F(ExtractTest, BoundedAndHoldAllAgree) {
  RgbaImage e1 = bg, l1 = bg, e2 = bg, f3 = textured(320, 240, 5), e4 = bg;
  paste_cursor(e1, 100, 100);
  paste_cursor(l1, 130, 110);
  paste_cursor(e2, 250, 60);
  paste_cursor(e4, 90, 95);
  mark_pixels(f3, 80, 80, 64, 100);
  add_click(100, 100, e1, &l1, 100);
  add_click(250, 60, e2, &e2, 200, MouseButton::Right);
  add_drag(90, 95, 200, 200, f3, 300);
  add_scroll(40, 200, -1, &bg, 400);
  add_click(95, 98, e4, &bg, 500);
  session.events.push_back(KeyDownEvent{600, 35});
  const auto bounded = run();
  const auto bounded_dir = anchors_dir;
  anchors_dir = tmp.path / "anchors_all";
  std::filesystem::create_directories(anchors_dir);
  const auto all = run({}, FrameMemory::HoldAll);
  EXPECT_EQ(bounded.summary, all.summary);
  EXPECT_EQ(bounded.anchors, all.anchors);
  EXPECT_EQ(bounded.script_inputs, all.script_inputs);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bounded_dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const auto rel = std::filesystem::relative(entry.path(), bounded_dir);
    EXPECT_EQ(slurp(entry.path()), slurp(anchors_dir / rel)) << rel;
  }
  EXPECT_GT(files, 8u);
}

}  // namespace
}  // namespace qv_app_lib::recorder

namespace qv_app_lib::recorder {
namespace {

// Random recordings: pointers, late frames present or not, small marks near
// the click points, drags and scrolls; both ways of holding frames agree.
TEST(ExtractAgreement, RandomRecordings) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    TempDir tmp;
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const RgbaImage bg = textured(200, 150, seed);
    RecordingSession s;
    s.session_id = "1";
    s.dir = tmp.path / "rec";
    s.anchor_prefix = "r";
    std::filesystem::create_directories(s.dir);
    for (int e = 0; e < 7; ++e) {
      const int x = pick(-5, 205), y = pick(-5, 155);
      auto frame = [&](bool pointer) {
        RgbaImage f = bg;
        if (pick(0, 2) == 0)
          mark_pixels(f, std::uint32_t(std::clamp(x, 0, 150)), std::uint32_t(std::clamp(y, 0, 100)),
                      std::uint32_t(pick(5, 45)), std::uint32_t(pick(10, 120)));
        if (pointer) paste_cursor(f, x, y);
        return f;
      };
      const std::string early = "click_" + std::to_string(e) + ".png";
      write_png(s.dir / early, frame(pick(0, 1) == 1));
      std::optional<std::string> late;
      if (pick(0, 2) > 0) {
        late = "click_" + std::to_string(e) + "_late.png";
        write_png(s.dir / *late, frame(pick(0, 3) == 0));
      }
      switch (pick(0, 2)) {
        case 0: s.events.push_back(ClickEvent{std::uint64_t(e) * 100, MouseButton::Left, early, late, x, y}); break;
        case 1:
          s.events.push_back(DragEvent{std::uint64_t(e) * 100, MouseButton::Left, early, late, x, y, pick(-5, 205),
                                       pick(0, 150)});
          break;
        default: s.events.push_back(ScrollEvent{std::uint64_t(e) * 100, 0, pick(-2, 2), x, y, early}); break;
      }
    }
    auto a = process_session(s, tmp.path / "a", {}, 30, FrameMemory::Bounded);
    auto b = process_session(s, tmp.path / "b", {}, 30, FrameMemory::HoldAll);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error().message.substr(0, 10), b.error().message.substr(0, 10));
      continue;
    }
    EXPECT_EQ(a->summary, b->summary);
    EXPECT_EQ(a->anchors, b->anchors);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path / "a")) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(slurp(entry.path()), slurp(tmp.path / "b" / std::filesystem::relative(entry.path(), tmp.path / "a")));
    }
  }
}

}  // namespace
}  // namespace qv_app_lib::recorder
