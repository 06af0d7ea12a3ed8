#pragma once
// Test seams of the runtime: a capture backend serving synthetic frames, an
// input backend recording every call against a virtual clock, and that clock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv_runtime/backends.hpp"
#include "qv_runtime/clock.hpp"

namespace qv_runtime::testing {

// Virtual monotonic time: sleeping advances it at once and is recorded.
class FakeClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard lock(mutex_);
    now_ += d;
    sleeps_.push_back(d);
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<duration>(d);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::chrono::milliseconds total_sleep() const {
    std::lock_guard lock(mutex_);
    std::chrono::milliseconds sum{0};
    for (auto s : sleeps_) sum += s;
    return sum;
  }
  // Milliseconds since the clock's start.
  std::int64_t elapsed_ms() { return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count(); }

 private:
  mutable std::mutex mutex_;
  time_point start_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  time_point now_ = start_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Serves frames in order; the last one is repeated. A set error fails every capture.
class FakeCapture final : public CaptureBackend {
 public:
  void set_frames(std::vector<RgbaImage> frames) {
    std::lock_guard lock(mutex_);
    frames_ = std::move(frames);
    next_ = 0;
  }
  void set_frame(RgbaImage frame) { set_frames({std::move(frame)}); }
  void fail_with(std::optional<CoreError> err) {
    std::lock_guard lock(mutex_);
    error_ = std::move(err);
  }
  int captures() const {
    std::lock_guard lock(mutex_);
    return captures_;
  }

  CoreResult<std::vector<ScreenInfo>> list_screens() override { return std::vector<ScreenInfo>{}; }
  CoreResult<CapturedFrame> capture_screen(std::uint32_t screen_id) override {
    std::lock_guard lock(mutex_);
    ++captures_;
    if (error_) return std::unexpected(*error_);
    if (frames_.empty()) return std::unexpected(CoreError::capture("no frame"));
    const RgbaImage& img = frames_[std::min(next_, frames_.size() - 1)];
    if (next_ < frames_.size()) ++next_;
    return do_zave::new_captured_frame(img, screen_id, 96.0f);
  }
  CoreResult<CapturedFrame> capture_region(std::uint32_t, const Rect&) override {
    return std::unexpected(CoreError::unsupported());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RgbaImage> frames_;
  std::size_t next_ = 0;
  std::optional<CoreError> error_;
  int captures_ = 0;
};

// Records each input call with the virtual time it was made at.
class RecordingInput final : public InputBackend {
 public:
  struct Call {
    std::string op;  // "move", "click", "down", "up", "scroll", "key_down", "key_up", "combo", "type"
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::int64_t at_ms = 0;
    std::string detail;
  };

  explicit RecordingInput(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls_of(std::string_view op) const {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  int calibration_calls() const {
    std::lock_guard lock(mutex_);
    return calibration_calls_;
  }
  void set_calibration(std::optional<std::pair<std::uint32_t, std::uint32_t>> c) { calibration_ = c; }
  void set_geometry(InputGeometry g) {
    std::lock_guard lock(mutex_);
    geometry_ = std::move(g);
  }
  // The screen size the runtime told last.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> told_screen() const {
    std::lock_guard lock(mutex_);
    return screen_;
  }
  // The first call of this op (and every later one) fails with an Input error.
  void fail_on(std::string op) {
    std::lock_guard lock(mutex_);
    fail_on_ = std::move(op);
  }

  VoidResult move_to(std::int32_t x, std::int32_t y) override { return record("move", x, y); }
  // Runs after each click is recorded: what the click does on the screen.
  void on_click(std::function<void()> effect) {
    std::lock_guard lock(mutex_);
    on_click_ = std::move(effect);
  }

  VoidResult click(MouseButton b) override {
    auto done = record("click", 0, 0, std::string(mouse_button_name(b)));
    std::function<void()> effect;
    {
      std::lock_guard lock(mutex_);
      effect = on_click_;
    }
    if (done && effect) effect();
    return done;
  }
  VoidResult button_down(MouseButton b) override { return record("down", 0, 0, std::string(mouse_button_name(b))); }
  VoidResult button_up(MouseButton b) override { return record("up", 0, 0, std::string(mouse_button_name(b))); }
  VoidResult scroll(std::int32_t dx, std::int32_t dy) override { return record("scroll", dx, dy); }
  VoidResult key_down(const Key& k) override { return record("key_down", static_cast<std::int32_t>(k.ch), 0); }
  VoidResult key_up(const Key& k) override { return record("key_up", static_cast<std::int32_t>(k.ch), 0); }
  VoidResult type_text(std::string_view text) override { return record("type", 0, 0, std::string(text)); }
  VoidResult press_combo(std::span<const Modifier> mods, const Key& k) override {
    std::string d;
    for (auto m : mods) d += fmt::format("{},", static_cast<int>(m));
    return record("combo", static_cast<std::int32_t>(k.ch), static_cast<std::int32_t>(mods.size()), d);
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> calibration() override {
    std::lock_guard lock(mutex_);
    ++calibration_calls_;
    return calibration_;
  }
  void screen_size(std::uint32_t w, std::uint32_t h) override {
    std::lock_guard lock(mutex_);
    screen_ = std::pair{w, h};
  }
  InputGeometry geometry() override {
    std::lock_guard lock(mutex_);
    return geometry_;
  }

 private:
  VoidResult record(std::string op, std::int32_t a, std::int32_t b, std::string detail = {}) {
    const auto at = clock_->elapsed_ms();
    std::lock_guard lock(mutex_);
    if (!fail_on_.empty() && fail_on_ == op) return std::unexpected(CoreError::input("device gone"));
    calls_.push_back(Call{std::move(op), a, b, at, std::move(detail)});
    return {};
  }

  std::shared_ptr<FakeClock> clock_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::string fail_on_;
  std::function<void()> on_click_;
  int calibration_calls_ = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> calibration_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_;
  InputGeometry geometry_;
};

// Seeded noise in blocks of `block` pixels: every patch is distinct, and the
// blocks survive the matcher's image pyramid.
inline RgbaImage noise_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed, std::uint32_t block = 4) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  const std::uint32_t bw = (w + block - 1) / block;
  const std::uint32_t bh = (h + block - 1) / block;
  std::vector<std::uint8_t> values(std::size_t(bw) * bh * 3);
  for (auto& v : values) v = static_cast<std::uint8_t>(dist(rng));
  RgbaImage img(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* v = &values[(std::size_t(y / block) * bw + x / block) * 3];
      std::uint8_t* p = img.pixel(x, y);
      p[0] = v[0], p[1] = v[1], p[2] = v[2], p[3] = 255;
    }
  }
  return img;
}

inline RgbaImage solid_image(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage img(w, h);
  for (std::size_t i = 0; i < img.data.size(); i += 4) {
    img.data[i] = r, img.data[i + 1] = g, img.data[i + 2] = b, img.data[i + 3] = 255;
  }
  return img;
}

// Copies `patch` into `frame` with its top-left corner at (x, y), clipped.
inline void paste(RgbaImage& frame, const RgbaImage& patch, std::int32_t x, std::int32_t y) {
  for (std::uint32_t py = 0; py < patch.height; ++py) {
    for (std::uint32_t px = 0; px < patch.width; ++px) {
      const std::int64_t fx = std::int64_t(x) + px, fy = std::int64_t(y) + py;
      if (fx < 0 || fy < 0 || fx >= frame.width || fy >= frame.height) continue;
      const std::uint8_t* s = patch.pixel(px, py);
      std::uint8_t* d = frame.pixel(static_cast<std::uint32_t>(fx), static_cast<std::uint32_t>(fy));
      d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = s[3];
    }
  }
}

inline RgbaImage crop_of(const RgbaImage& img, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  RgbaImage out(w, h);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      const std::uint8_t* s = img.pixel(x + c, y + r);
      std::uint8_t* d = out.pixel(c, r);
      d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = s[3];
    }
  }
  return out;
}

}  // namespace qv_runtime::testing
