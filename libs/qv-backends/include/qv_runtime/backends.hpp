#pragma once
// The three interfaces through which the engine reaches the screen, the input
// devices and the matcher. Implementations are shared between threads and
// must serialise access to their devices themselves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "do_zave/error.hpp"
#include "do_zave/types.hpp"
#include "qv_runtime/input_types.hpp"

namespace qv_runtime {

using do_zave::CapturedFrame;
using do_zave::CoreError;
using do_zave::CoreResult;
using do_zave::MatchStrategy;
using do_zave::Rect;
using do_zave::RgbaImage;

using VoidResult = std::expected<void, CoreError>;

// One screen as the capture backend lists it.
struct ScreenInfo {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t id = 0;
  float dpi = 96.0f;
  bool primary = false;
  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

// The box found for a template, in pixels of the searched frame.
struct MatchHit {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::size_t matched_index = 0;
  float score = 0;
  MatchStrategy strategy = MatchStrategy::GrayscaleNcc;
  friend bool operator==(const MatchHit&, const MatchHit&) = default;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual CoreResult<std::vector<ScreenInfo>> list_screens() = 0;
  virtual CoreResult<CapturedFrame> capture_screen(std::uint32_t screen_id) = 0;
  virtual CoreResult<CapturedFrame> capture_region(std::uint32_t screen_id, const Rect& rect) = 0;
};

// How the input backend reaches the captured screen: shown in Diagnose and
// written with each click diagnosis.
struct InputGeometry {
  // The captured size and each monitor's rectangle in it; empty when the
  // backend has nothing to say (a single device scaled to the screen).
  std::string text;
  // The part of the captured screen no input reaches and the setting that
  // mends it; empty when every pixel is reachable.
  std::string unreachable;
  friend bool operator==(const InputGeometry&, const InputGeometry&) = default;
};

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual VoidResult move_to(std::int32_t x, std::int32_t y) = 0;
  virtual VoidResult click(MouseButton button) = 0;
  virtual VoidResult button_down(MouseButton button) = 0;
  virtual VoidResult button_up(MouseButton button) = 0;
  virtual VoidResult scroll(std::int32_t dx, std::int32_t dy) = 0;
  virtual VoidResult key_down(const Key& key) = 0;
  virtual VoidResult key_up(const Key& key) = 0;
  virtual VoidResult type_text(std::string_view text) = 0;
  // Whether every character of the text can be typed, sending nothing: a long
  // text typed piece by piece is refused whole before its first key.
  virtual VoidResult check_text(std::string_view /*text*/) { return {}; }
  virtual VoidResult press_combo(std::span<const Modifier> modifiers, const Key& key) = 0;
  // The extent the absolute pointer axes are scaled to, if the backend has one.
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> calibration() = 0;
  // The size of the captured screen whose pixels move_to is given, told after
  // every capture: a backend whose devices see the desktop in other units
  // (per monitor, at another scale) maps positions with it.
  virtual void screen_size(std::uint32_t /*width*/, std::uint32_t /*height*/) {}
  virtual InputGeometry geometry() { return {}; }
};

class AnchorMatcher {
 public:
  virtual ~AnchorMatcher() = default;
  virtual CoreResult<MatchHit> match_template(const CapturedFrame& haystack, const RgbaImage& templ,
                                              std::span<const MatchStrategy> strategies, float threshold) = 0;
  virtual bool supports_strategy(MatchStrategy strategy) = 0;
};

using CaptureHandle = std::shared_ptr<CaptureBackend>;
using InputHandle = std::shared_ptr<InputBackend>;
using MatcherHandle = std::shared_ptr<AnchorMatcher>;

}  // namespace qv_runtime
