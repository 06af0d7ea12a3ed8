// Times one locate of a 64x64 anchor on a 1920x1080 frame with a fresh
// position cache and with a cache hit, and prints both as ratios to one plain
// full-size grey cv::matchTemplate measured in the same run.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "qv_match/matcher.hpp"
#include "qv_runtime/runtime.hpp"

namespace {

using qv_runtime::CoreError;
using qv_runtime::CoreResult;
using qv_runtime::VoidResult;

// The locate pipeline never captures or sends input.
struct NoCapture final : qv_runtime::CaptureBackend {
  CoreResult<std::vector<qv_runtime::ScreenInfo>> list_screens() override { return {}; }
  CoreResult<do_zave::CapturedFrame> capture_screen(std::uint32_t) override {
    return std::unexpected(CoreError::unsupported());
  }
  CoreResult<do_zave::CapturedFrame> capture_region(std::uint32_t, const do_zave::Rect&) override {
    return std::unexpected(CoreError::unsupported());
  }
};
struct NoInput final : qv_runtime::InputBackend {
  VoidResult move_to(std::int32_t, std::int32_t) override { return {}; }
  VoidResult click(qv_runtime::MouseButton) override { return {}; }
  VoidResult button_down(qv_runtime::MouseButton) override { return {}; }
  VoidResult button_up(qv_runtime::MouseButton) override { return {}; }
  VoidResult scroll(std::int32_t, std::int32_t) override { return {}; }
  VoidResult key_down(const qv_runtime::Key&) override { return {}; }
  VoidResult key_up(const qv_runtime::Key&) override { return {}; }
  VoidResult type_text(std::string_view) override { return {}; }
  VoidResult press_combo(std::span<const qv_runtime::Modifier>, const qv_runtime::Key&) override { return {}; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> calibration() override { return std::nullopt; }
};

cv::Mat noise_bgr(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 255);
  cv::Mat small((h + 3) / 4, (w + 3) / 4, CV_8UC3);
  for (int y = 0; y < small.rows; ++y)
    for (int x = 0; x < small.cols; ++x)
      small.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(d(rng)), uchar(d(rng)), uchar(d(rng)));
  cv::Mat big;
  cv::resize(small, big, cv::Size(small.cols * 4, small.rows * 4), 0, 0, cv::INTER_NEAREST);
  return big(cv::Rect(0, 0, w, h)).clone();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-runtime-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;

  cv::Mat frame_bgr = noise_bgr(1920, 1080, 1);
  const cv::Mat needle_bgr = noise_bgr(64, 64, 2);
  needle_bgr.copyTo(frame_bgr(cv::Rect(1201, 633, 64, 64)));
  cv::imwrite((dir / "needle.png").string(), needle_bgr);

  cv::Mat rgba;
  cv::cvtColor(frame_bgr, rgba, cv::COLOR_BGR2RGBA);
  do_zave::RgbaImage img(1920, 1080);
  std::memcpy(img.data.data(), rgba.data, img.data.size());
  const do_zave::CapturedFrame frame = do_zave::new_captured_frame(std::move(img), 0, 96.0f);

  qv_runtime::Runtime rt(std::make_shared<NoCapture>(), std::make_shared<NoInput>(), qv_match::make_matcher(), dir);
  const qv_runtime::Anchor anchor = do_zave::new_anchor("needle", "needle.png");

  cv::Mat frame_grey, needle_grey, result;
  cv::cvtColor(frame_bgr, frame_grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(needle_bgr, needle_grey, cv::COLOR_BGR2GRAY);

  // The three measurements are interleaved round by round, so a change in
  // machine load affects all of them alike and the ratios stay meaningful.
  bool ok = true;
  std::vector<double> base_t, full_t, cache_t;
  const auto time_us = [](const std::function<void()>& fn) {
    const auto a = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count();
  };
  for (int round = 0; round < 15; ++round) {
    base_t.push_back(time_us([&] { cv::matchTemplate(frame_grey, needle_grey, result, cv::TM_CCOEFF_NORMED); }));
    rt.forget_position("needle");
    full_t.push_back(time_us([&] {
      auto hit = rt.locate(anchor, frame);
      ok = ok && hit && hit->x == 1201 && hit->y == 633;
    }));
    for (int i = 0; i < 5; ++i) {
      cache_t.push_back(time_us([&] {
        auto hit = rt.locate(anchor, frame);
        ok = ok && hit && hit->x == 1201 && hit->y == 633;
      }));
    }
  }
  const double baseline = median(base_t);
  const double full = median(full_t);
  const double cached = median(cache_t);
  const auto stats = rt.locate_stats();

  std::printf("locate of a 64x64 anchor on 1920x1080 (median wall time)\n");
  std::printf("  plain grey cv::matchTemplate, full size : %10.1f us\n", baseline);
  std::printf("  locate, fresh cache                     : %10.1f us   baseline/locate = %6.2fx\n", full,
              baseline / full);
  std::printf("  locate, cache hit                       : %10.1f us   baseline/locate = %6.2fx (target >= 30x)\n",
              cached, baseline / cached);
  std::printf("  hits found at the pasted place          : %s (cache hits %llu, full-screen hits %llu)\n",
              ok ? "yes" : "NO", static_cast<unsigned long long>(stats.cache_hits),
              static_cast<unsigned long long>(stats.fullscreen_hits));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
