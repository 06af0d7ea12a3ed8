#pragma once
// A runtime over a temporary anchors directory, the fake capture, the
// recording input, the virtual clock and the real template matcher.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "qv_log/log.hpp"
#include "qv_match/matcher.hpp"
#include "qv_runtime/runtime.hpp"
#include "support/runtime_fakes.hpp"

namespace qv_runtime::testing {

inline void write_png(const std::filesystem::path& path, const RgbaImage& img) {
  std::filesystem::create_directories(path.parent_path());
  cv::Mat rgba(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC4,
               const_cast<std::uint8_t*>(img.data.data()));
  cv::Mat bgra;
  cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(cv::imencode(".png", bgra, bytes));
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline RgbaImage read_png(const std::filesystem::path& path) {
  cv::Mat bgra = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  if (bgra.empty()) return {};
  cv::Mat rgba;
  cv::cvtColor(bgra, rgba, bgra.channels() == 4 ? cv::COLOR_BGRA2RGBA : cv::COLOR_BGR2RGBA);
  RgbaImage out(static_cast<std::uint32_t>(rgba.cols), static_cast<std::uint32_t>(rgba.rows));
  std::memcpy(out.data.data(), rgba.data, out.data.size());
  return out;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QV_POSITION_CACHE_TTL_MS");
    char tmpl[] = "/tmp/qv-runtime-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    anchors_dir = root / "anchors";
    std::filesystem::create_directories(anchors_dir);
    clock = std::make_shared<FakeClock>();
    capture = std::make_shared<FakeCapture>();
    input = std::make_shared<RecordingInput>(clock);
    matcher = qv_match::make_matcher();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  Runtime make_runtime() { return Runtime(capture, input, matcher, anchors_dir, clock); }

  // Writes each image as <name>/sample_<i>.png and registers the anchor.
  Anchor add_anchor(Runtime& rt, const std::string& name, const std::vector<RgbaImage>& samples) {
    Anchor a = do_zave::new_anchor(name, name + "/sample_0.png");
    a.samples.clear();
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::string rel = name + "/sample_" + std::to_string(i) + ".png";
      write_png(anchors_dir / rel, samples[i]);
      a.samples.push_back(do_zave::Sample{rel, {}});
    }
    rt.upsert_anchor(a);
    return a;
  }

  // A 640 x 360 noise frame with `patch` pasted at (x, y).
  static RgbaImage frame_with(const RgbaImage& patch, std::int32_t x, std::int32_t y, std::uint32_t w = 640,
                              std::uint32_t h = 360) {
    RgbaImage f = noise_image(w, h, 1);
    paste(f, patch, x, y);
    return f;
  }

  std::filesystem::path root;
  std::filesystem::path anchors_dir;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<FakeCapture> capture;
  std::shared_ptr<RecordingInput> input;
  MatcherHandle matcher;
};

}  // namespace qv_runtime::testing
