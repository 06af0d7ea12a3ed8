#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include "support/runtime_fixture.hpp"
#include "oversized_png.hpp"

namespace qv_runtime::testing {
namespace {

class LocateTest : public RuntimeTest {
 protected:
  RgbaImage patch = noise_image(48, 40, 2);
};

TEST(CacheWindow, GeometryAroundTheCachedCentre) {
  struct Case {
    std::int32_t cx, cy;
    std::uint32_t tw, th, fw, fh;
    std::optional<Rect> want;
  };
  const std::vector<Case> cases = {
      {10, 10, 50, 30, 1920, 1080, Rect{{0, 0}, {110, 110}}},
      {960, 540, 400, 100, 1920, 1080, Rect{{752, 332}, {416, 416}}},  // m = 200
      {1870, 540, 50, 30, 1920, 1080, Rect{{1770, 440}, {150, 200}}},
      {1870, 540, 160, 30, 1920, 1080, std::nullopt},  // 150 wide cannot hold 160
      {500, 500, 185, 185, 1920, 1080, Rect{{400, 400}, {200, 200}}},
      {500, 500, 186, 10, 1920, 1080, Rect{{399, 399}, {202, 202}}},
      {-500, 10, 10, 10, 1920, 1080, std::nullopt},  // centre far off the frame
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache_window(c.cx, c.cy, c.tw, c.th, c.fw, c.fh), c.want) << c.cx << "," << c.cy << " " << c.tw;
  }
}

TEST(SamplePathText, DropsExtensionAndAnchorDirectory) {
  EXPECT_EQ(sample_path_text("ok_button/sample_2.png"), "sample_2");
  EXPECT_EQ(sample_path_text("icon.png"), "icon");
  EXPECT_EQ(sample_path_text("a/b/c.PNG"), "b/c");
  EXPECT_EQ(sample_path_text("noext"), "noext");
}

TEST_F(LocateTest, UnloadableSampleIsSkippedAndTheSecondCallHitsTheCache) {
  Runtime rt = make_runtime();
  Anchor a = add_anchor(rt, "btn", {patch});
  a.samples.insert(a.samples.begin(), Sample{"btn/missing.png", {}});
  rt.upsert_anchor(a);
  capture->set_frame(frame_with(patch, 300, 200));
  auto frame = capture->capture_screen(0);

  qv_log::ScopedCapture logs("debug");
  auto hit = rt.locate(a, *frame);
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_EQ(hit->matched_index, 1u);
  EXPECT_EQ(hit->x, 300);
  EXPECT_EQ(hit->y, 200);
  EXPECT_EQ(hit->w, 48u);
  const auto warns = logs.sink().find("asset load failed", "qv_runtime");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, qv_log::Level::Warn);
  ASSERT_EQ(warns[0].fields.size(), 1u);
  EXPECT_EQ(warns[0].fields[0].name, "error");
  EXPECT_EQ(warns[0].fields[0].value,
            "loading " + (anchors_dir / "btn/missing.png").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(logs.sink().find("anchor getroffen (vollbild)").size(), 1u);
  ASSERT_TRUE(rt.cached_position("btn"));
  EXPECT_EQ(rt.cached_position("btn")->center_x, 324);
  EXPECT_EQ(rt.cached_position("btn")->center_y, 220);

  auto again = rt.locate(a, *frame);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->x, 300);
  EXPECT_EQ(again->y, 200);
  EXPECT_EQ(again->matched_index, 1u);
  const LocateStats s = rt.locate_stats();
  EXPECT_EQ(s.fullscreen_hits, 1u);
  EXPECT_EQ(s.cache_hits, 1u);
  EXPECT_EQ(s.misses, 0u);
  const auto events = rt.recent_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].path, "cache");
  EXPECT_EQ(events[1].path, "fullscreen");
  EXPECT_TRUE(events[0].found);
  EXPECT_EQ(events[0].anchor, "btn");
  EXPECT_EQ(events[0].strategy, "GrayscaleNcc");
  EXPECT_EQ(events[0].matched_sample, std::optional<std::string>("sample_0"));
  EXPECT_GT(events[0].ts_ms, 1'600'000'000'000u);
  EXPECT_EQ(logs.sink().find("cache-hit", "qv_runtime").size(), 1u);
}

TEST_F(LocateTest, CacheLifetimeBoundIsInclusiveAndStaleEntriesStay) {
  ::setenv("QV_POSITION_CACHE_TTL_MS", "1000", 1);
  Runtime rt = make_runtime();
  const Anchor a = add_anchor(rt, "btn", {patch});
  const auto visible = do_zave::new_captured_frame(frame_with(patch, 300, 200), 0, 96);
  const auto absent = do_zave::new_captured_frame(noise_image(640, 360, 1), 0, 96);

  ASSERT_TRUE(rt.locate(a, visible));
  clock->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(rt.locate(a, visible));
  EXPECT_EQ(rt.recent_events()[0].path, "cache");

  const auto stored = rt.cached_position("btn")->stored_at;
  clock->advance(std::chrono::milliseconds(1000) + std::chrono::microseconds(1));
  EXPECT_FALSE(rt.locate(a, absent));
  EXPECT_EQ(rt.recent_events()[0].path, "miss");
  ASSERT_TRUE(rt.cached_position("btn"));  // ignored but kept
  EXPECT_EQ(rt.cached_position("btn")->stored_at, stored);
  ASSERT_TRUE(rt.locate(a, visible));
  EXPECT_EQ(rt.recent_events()[0].path, "fullscreen");
}

TEST_F(LocateTest, ZeroLifetimeNeverUsesTheCacheOnceTimeMoves) {
  ::setenv("QV_POSITION_CACHE_TTL_MS", "0", 1);
  Runtime rt = make_runtime();
  const Anchor a = add_anchor(rt, "btn", {patch});
  const auto visible = do_zave::new_captured_frame(frame_with(patch, 300, 200), 0, 96);
  ASSERT_TRUE(rt.locate(a, visible));
  clock->advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(rt.locate(a, visible));
  EXPECT_EQ(rt.locate_stats().cache_hits, 0u);
  EXPECT_EQ(rt.locate_stats().fullscreen_hits, 2u);
}

TEST_F(LocateTest, DecoderIsChosenByExtension) {
  Runtime rt = make_runtime();
  write_png(anchors_dir / "x/as_text.txt", patch);
  write_png(anchors_dir / "x/upper.PNG", patch);
  write_png(anchors_dir / "x/png_as.jpg", patch);
  const auto frame = do_zave::new_captured_frame(frame_with(patch, 10, 20), 0, 96);
  Anchor a = do_zave::new_anchor("x", "x/as_text.txt");
  qv_log::ScopedCapture logs("warn");
  auto r = rt.locate(a, frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image matching failed: no variant matched for anchor 'x': loading " +
                                     (anchors_dir / "x/as_text.txt").string() +
                                     ": The file extension .txt was not recognized as an image format");
  a.samples[0].path = "x/png_as.jpg";
  EXPECT_FALSE(rt.locate(a, frame));
  a.samples[0].path = "x/upper.PNG";
  auto ok = rt.locate(a, frame);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->x, 10);
  // Load failures are warned about but never counted.
  EXPECT_EQ(rt.locate_stats(), (LocateStats{0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(logs.sink().find("asset load failed").size(), 2u);
}

// A sample small on disk whose header claims more pixels than a screen has
// is refused from the header, before anything is decoded (a 30000 x 30000
// grey PNG of 875 KB took 8 GB and two minutes a call); the anchor's other
// samples are still searched.
TEST_F(LocateTest, SampleWithMorePixelsThanAScreenIsRefusedFromItsHeader) {
  Runtime rt = make_runtime();
  write_png(anchors_dir / "x/ok.png", patch);
  korvane_test::write_oversized_png(anchors_dir / "x/huge.png");
  Anchor a = do_zave::new_anchor("x", "x/huge.png");
  a.samples.push_back(a.samples[0]);
  a.samples[1].path = "x/ok.png";
  const auto frame = do_zave::new_captured_frame(frame_with(patch, 10, 20), 0, 96);
  qv_log::ScopedCapture logs("warn");
  auto hit = rt.locate(a, frame);
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_EQ(hit->matched_index, 1u);
  auto warned = logs.sink().find("asset load failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at(0).value,
            "loading " + (anchors_dir / "x/huge.png").string() + ": " + korvane_test::oversized_refusal());
}

// Samples are read as the project's other files are: a FIFO, a device, a
// link (in a shared project, to any of them or to a picture elsewhere) or a
// file past the bound in a sample's place fails that sample at once with
// the reason, and the anchor's other samples still count. An absolute
// sample path stands for itself, but only a regular file is read there too.
TEST_F(LocateTest, SamplesAreReadBeneathTheAnchorsFolderRegularAndBounded) {
  Runtime rt = make_runtime();
  capture->set_frame(frame_with(patch, 30, 40));
  const auto frame = do_zave::new_captured_frame(frame_with(patch, 30, 40), 0, 96);
  write_png(root / "outside" / "elsewhere.png", patch);
  const std::filesystem::path fifo = root / "outside" / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Releases an open that would wait on the FIFO (the fault), so that the
  // test fails instead of hanging.
  std::atomic<bool> done{false};
  std::thread release([&] {
    while (!done) {
      for (const auto& f : {fifo, anchors_dir / "btn" / "sample_9.png"}) {
        const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::string not_regular = "keine reguläre Datei";
  struct Case {
    const char* what;
    std::string sample;
    std::function<void(const std::filesystem::path&)> plant;
    std::string reason;  // {path}: the joined path
  };
  const Case cases[] = {
      {"a FIFO", "btn/sample_9.png", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, not_regular},
      {"a link to a FIFO", "btn/sample_9.png", [&](const auto& p) { std::filesystem::create_symlink(fifo, p); },
       "symbolischer Link verweigert: {path}"},
      {"a link to /dev/zero", "btn/sample_9.png",
       [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, "symbolischer Link verweigert: {path}"},
      {"a link to a picture elsewhere", "btn/sample_9.png",
       [&](const auto& p) { std::filesystem::create_symlink(root / "outside" / "elsewhere.png", p); },
       "symbolischer Link verweigert: {path}"},
      {"a linked folder on the way", "linked/sample_0.png",
       [&](const auto&) { std::filesystem::create_directory_symlink(root / "outside", anchors_dir / "linked"); },
       "symbolischer Link verweigert: " + (anchors_dir / "linked").string()},
      {"a path out of the folder", "../outside/elsewhere.png", [](const auto&) {},
       "Pfad verlässt den Ordner " + anchors_dir.string() + ": ../outside/elsewhere.png"},
      {"a file past the bound", "btn/sample_9.png",
       [](const auto& p) {
         std::ofstream(p) << "x";
         std::filesystem::resize_file(p, (std::uintmax_t(64) << 20) + 1);
       },
       "Datei größer als 64 MiB"},
      {"a link to /dev/zero by its absolute path", (root / "outside" / "zero.png").string(),
       [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, not_regular},
      {"a FIFO by its absolute path", fifo.string(), [](const auto&) {}, not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(anchors_dir);
    Anchor a = add_anchor(rt, "btn", {patch});
    const std::filesystem::path joined = anchors_dir / c.sample;
    c.plant(joined);
    // The bad sample first: it fails alone, the good one is still found.
    a.samples.insert(a.samples.begin(), Sample{c.sample, {}});
    rt.upsert_anchor(a);
    qv_log::ScopedCapture logs("warn");
    auto hit = rt.locate(a, frame);
    ASSERT_TRUE(hit) << hit.error().message();
    EXPECT_EQ(hit->matched_index, 1u);
    std::string reason = c.reason;
    if (auto at = reason.find("{path}"); at != std::string::npos) reason.replace(at, 6, joined.string());
    const auto warns = logs.sink().find("asset load failed", "qv_runtime");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].fields[0].value, "loading " + joined.string() + ": " + reason);
    // Alone, it fails the locate with the reason, as the anchor test leaves it out.
    a.samples.resize(1);
    auto alone = rt.locate(a, frame);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message(),
              "image matching failed: no variant matched for anchor 'btn': loading " + joined.string() + ": " + reason);
    rt.upsert_anchor(a);
    auto tested = rt.test_anchor("btn");
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_TRUE(tested->per_sample.empty());
    rt.forget_position("btn");
  }
  done = true;
  release.join();
}

TEST_F(LocateTest, EarlyFailuresCountNothing) {
  Runtime rt = make_runtime();
  const auto frame = do_zave::new_captured_frame(frame_with(patch, 10, 20), 0, 96);
  Anchor none = do_zave::new_anchor("none", "n.png");
  none.samples.clear();
  auto r = rt.locate(none, frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image matching failed: anchor 'none' has no samples");

  Anchor broken = do_zave::new_anchor("broken", "b/one.png");
  broken.samples.push_back(Sample{"b/two.png", {}});
  r = rt.locate(broken, frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image matching failed: no variant matched for anchor 'broken': loading " +
                                     (anchors_dir / "b/two.png").string() + ": No such file or directory (os error 2)");

  const Anchor good = add_anchor(rt, "good", {patch});
  rt.request_abort();
  qv_log::ScopedCapture logs("trace");
  r = rt.locate(good, frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image matching failed: anchor-suche 'good' abgebrochen (F9)");
  EXPECT_TRUE(logs.sink().records().empty());
  EXPECT_EQ(rt.locate_stats(), LocateStats{});
  EXPECT_TRUE(rt.recent_events().empty());
  EXPECT_FALSE(rt.cached_position("good"));
}

TEST_F(LocateTest, MissCountsWarnsAndReportsTheLastSearchError) {
  Runtime rt = make_runtime();
  const Anchor a = add_anchor(rt, "gone", {patch, noise_image(30, 30, 3)});
  const auto frame = do_zave::new_captured_frame(noise_image(640, 360, 1), 0, 96);
  qv_log::ScopedCapture logs("warn");
  auto r = rt.locate(a, frame);
  ASSERT_FALSE(r);
  const std::string prefix =
      "image matching failed: no variant matched for anchor 'gone': match below threshold: score ";
  EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find(" < required 0.85"), std::string::npos);
  EXPECT_EQ(rt.locate_stats(), (LocateStats{0, 0, 0, 1, 0, 0, 0}));
  const auto ev = rt.recent_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].path, "miss");
  EXPECT_FALSE(ev[0].found);
  EXPECT_EQ(ev[0].score, 0.0f);
  EXPECT_EQ(ev[0].strategy, "");
  EXPECT_EQ(ev[0].matched_sample, std::nullopt);
  const auto w = logs.sink().find("anchor nicht auf dem Bildschirm gefunden", "qv_runtime");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].fields[0].name, "anchor");
  EXPECT_EQ(w[0].fields[0].value, "gone");
}

TEST_F(LocateTest, FirstMatchingSampleWinsOnTheFullScreen) {
  Runtime rt = make_runtime();
  const RgbaImage other = noise_image(48, 40, 9);
  RgbaImage f = frame_with(patch, 400, 100);
  paste(f, other, 50, 50);
  const Anchor a = add_anchor(rt, "two", {other, patch});
  auto hit = rt.locate(a, do_zave::new_captured_frame(f, 0, 96));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->matched_index, 0u);
  EXPECT_EQ(hit->x, 50);
}

TEST_F(LocateTest, SearchRegionIsClippedAndFallsBackToTheFullScreen) {
  Runtime rt = make_runtime();
  Anchor a = add_anchor(rt, "reg", {patch});
  const auto frame = do_zave::new_captured_frame(frame_with(patch, 580, 300), 0, 96);
  a.search_region = Rect{{500, 250}, {400, 400}};  // reaches past the frame
  auto hit = rt.locate(a, frame);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->x, 580);
  EXPECT_EQ(hit->y, 300);
  EXPECT_EQ(rt.recent_events()[0].path, "region");
  EXPECT_EQ(rt.locate_stats().region_hits, 1u);
  // The next call starts with the cache window around the region hit.
  ASSERT_TRUE(rt.locate(a, frame));
  EXPECT_EQ(rt.recent_events()[0].path, "cache");

  rt.forget_position("reg");
  a.search_region = Rect{{700, 400}, {100, 100}};  // entirely outside
  ASSERT_TRUE(rt.locate(a, frame));
  EXPECT_EQ(rt.recent_events()[0].path, "fullscreen");
}

TEST_F(LocateTest, PrefilterSkipsTheWindowWhenThePictureChanged) {
  Runtime rt = make_runtime();
  Anchor a = add_anchor(rt, "pf", {patch});
  a.prefilter = true;
  ASSERT_TRUE(rt.locate(a, do_zave::new_captured_frame(frame_with(patch, 300, 200), 0, 96)));
  // Same place again: the hash agrees, the cache phase decides.
  ASSERT_TRUE(rt.locate(a, do_zave::new_captured_frame(frame_with(patch, 300, 200), 0, 96)));
  EXPECT_EQ(rt.recent_events()[0].path, "cache");
  // Moved by 30 px: still inside the window, but the patch at the old centre
  // no longer looks like the sample, so the window is not searched.
  ASSERT_TRUE(rt.locate(a, do_zave::new_captured_frame(frame_with(patch, 330, 200), 0, 96)));
  EXPECT_EQ(rt.recent_events()[0].path, "fullscreen");
  a.prefilter = false;
  ASSERT_TRUE(rt.locate(a, do_zave::new_captured_frame(frame_with(patch, 360, 200), 0, 96)));
  EXPECT_EQ(rt.recent_events()[0].path, "cache");
}

TEST_F(LocateTest, EventRingKeepsTheNewest300AndResetClearsEverything) {
  Runtime rt = make_runtime();
  RgbaImage small = noise_image(16, 16, 4);
  RgbaImage f = noise_image(120, 80, 1);
  paste(f, small, 30, 30);
  const auto frame = do_zave::new_captured_frame(f, 0, 96);
  Anchor a = add_anchor(rt, "first", {small});
  ASSERT_TRUE(rt.locate(a, frame));
  a.name = "rest";
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(rt.locate(a, frame));
  auto events = rt.recent_events();
  ASSERT_EQ(events.size(), 300u);
  for (const auto& e : events) EXPECT_EQ(e.anchor, "rest");
  EXPECT_EQ(rt.locate_stats().cache_hits + rt.locate_stats().fullscreen_hits, 301u);

  rt.reset_telemetry();
  EXPECT_EQ(rt.locate_stats(), LocateStats{});
  EXPECT_TRUE(rt.recent_events().empty());
}

TEST_F(LocateTest, CopiesLocateFromSeveralThreadsAndSeeOneAbort) {
  Runtime rt = make_runtime();
  RgbaImage small = noise_image(16, 16, 4);
  RgbaImage f = noise_image(120, 80, 1);
  paste(f, small, 30, 30);
  const auto frame = do_zave::new_captured_frame(f, 0, 96);
  const Anchor a = add_anchor(rt, "dot", {small});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = rt, &a, &frame] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(copy.locate(a, frame));
    });
  }
  for (auto& t : threads) t.join();
  const LocateStats s = rt.locate_stats();
  EXPECT_EQ(s.cache_hits + s.fullscreen_hits, 100u);
  EXPECT_EQ(rt.recent_events().size(), 100u);

  std::thread([copy = rt] { copy.request_abort(); }).join();
  EXPECT_FALSE(rt.locate(a, frame));
  EXPECT_EQ(rt.locate_stats(), s);
}

// A frame whose buffer is shorter than its size would be read (and blacked
// out by find_all) past its end; every road a frame takes into the runtime
// refuses it with a Match error instead.
TEST_F(LocateTest, ShortFrameBufferIsRefusedOnEveryRoad) {
  RgbaImage full = frame_with(patch, 300, 200);
  RgbaImage short_frame = full;
  short_frame.data.resize(full.data.size() / 2);
  const std::string want = "image matching failed: screen frame of 640x360 pixels holds 460800 bytes instead of 921600";
  struct Case {
    const char* name;
    std::function<std::optional<CoreError>(Runtime&)> run;
  };
  auto err = [](auto r) -> std::optional<CoreError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Case> cases = {
      {"locate",
       [&](Runtime& rt) {
         CapturedFrame f = do_zave::new_captured_frame(short_frame, 0, 96.0f);
         return err(rt.locate(*rt.get_anchor("btn"), f));
       }},
      {"find", [&](Runtime& rt) { return err(rt.find("btn")); }},
      {"click", [&](Runtime& rt) { return err(rt.click("btn")); }},
      {"find_all", [&](Runtime& rt) { return err(rt.find_all("btn")); }},
      {"wait_for_change", [&](Runtime& rt) { return err(rt.wait_for_change("btn", 0)); }},
      {"screenshot_region", [&](Runtime& rt) { return err(rt.screenshot_region("btn", (root / "s.png").string())); }},
      {"read_text", [&](Runtime& rt) { return err(rt.read_text("btn", "eng")); }},
      {"screenshot", [&](Runtime& rt) { return err(rt.screenshot()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt = make_runtime();
    add_anchor(rt, "btn", {patch});
    capture->set_frame(short_frame);
    auto e = c.run(rt);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), CoreError::Kind::Match);
    EXPECT_EQ(e->message(), want);
  }
  // The first frame is whole and found; the short one after it is refused.
  Runtime rt = make_runtime();
  add_anchor(rt, "btn", {patch});
  capture->set_frames({full, short_frame});
  ASSERT_TRUE(rt.find("btn"));
  auto changed = rt.wait_for_change("btn", 0);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), want);
  EXPECT_FALSE(std::filesystem::exists(root / "s.png"));
}

}  // namespace
}  // namespace qv_runtime::testing
