#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qv_log/log.hpp"
#include "qv_runtime/key_strings.hpp"
#include "qv_runtime/runtime.hpp"

namespace qv_runtime {
namespace {

constexpr std::string_view kTarget = "qv_runtime";
constexpr std::chrono::milliseconds kSettle{80};
constexpr std::chrono::milliseconds kDragStep{10};
constexpr std::chrono::milliseconds kKeyHold{10};
constexpr int kDragSteps = 20;

std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// Offset into a box of `extent` pixels at fraction `frac`, in f32 as the
// recorder computed it.
std::int32_t scaled_offset(std::uint32_t extent, float frac) {
  const float product = static_cast<float>(extent) * frac;
  return round_saturate_i32(static_cast<double>(product));
}

// dx recorded on a screen `ref` wide, rescaled to one `frame` wide.
std::int32_t rescale(std::int32_t d, std::int32_t ref, std::int32_t frame) {
  if (ref == frame || ref <= 0 || frame <= 0) return d;
  return round_saturate_i32(static_cast<double>(frame) * static_cast<double>(d) / static_cast<double>(ref));
}

}  // namespace

std::int32_t round_saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::pair<std::int32_t, std::int32_t> click_point(const MatchHit& hit, const Anchor& anchor) {
  float fx = 0.5f;
  float fy = 0.5f;
  if (hit.matched_index < anchor.samples.size()) {
    fx = anchor.samples[hit.matched_index].click_offset.frac_x;
    fy = anchor.samples[hit.matched_index].click_offset.frac_y;
  }
  return {wrapping_add(hit.x, scaled_offset(hit.w, fx)), wrapping_add(hit.y, scaled_offset(hit.h, fy))};
}

VoidResult drag_pointer(InputBackend& input, Clock& clock, std::int32_t fx, std::int32_t fy, std::int32_t tx,
                        std::int32_t ty) {
  if (auto r = input.move_to(fx, fy); !r) return r;
  clock.sleep_for(kSettle);
  if (auto r = input.button_down(MouseButton::Left); !r) return r;
  clock.sleep_for(kSettle);
  const float sx = static_cast<float>(wrapping_sub(tx, fx));
  const float sy = static_cast<float>(wrapping_sub(ty, fy));
  for (int i = 1; i <= kDragSteps; ++i) {
    const float t = static_cast<float>(i) / 20.0f;
    const std::int32_t x = wrapping_add(fx, round_saturate_i32(static_cast<double>(t * sx)));
    const std::int32_t y = wrapping_add(fy, round_saturate_i32(static_cast<double>(t * sy)));
    if (auto r = input.move_to(x, y); !r) return r;
    clock.sleep_for(kDragStep);
  }
  if (auto r = input.move_to(tx, ty); !r) return r;
  clock.sleep_for(kSettle);
  return input.button_up(MouseButton::Left);
}

void log_click_diagnosis(const Runtime& runtime, std::string_view name, const MatchHit& hit,
                         std::pair<std::int32_t, std::int32_t> click, const CapturedFrame& frame,
                         std::string_view ctx) {
  if (!qv_log::enabled(qv_log::Level::Info, kTarget)) return;
  const auto calibration = runtime.input()->calibration();
  const std::string bounds = fmt::format("Rect {{ origin: Point {{ x: {}, y: {} }}, size: Size {{ w: {}, h: {} }} }}",
                                         hit.x, hit.y, hit.w, hit.h);
  const std::string cal = calibration ? fmt::format("Some(({}, {}))", calibration->first, calibration->second)
                                      : std::string("None");
  std::vector<qv_log::Field> fields = {qv_log::field("ctx", ctx),
                                       qv_log::field("anchor", name),
                                       qv_log::Field{"bounds", bounds},
                                       qv_log::field("matched_index", hit.matched_index),
                                       qv_log::field("click_x", click.first),
                                       qv_log::field("click_y", click.second),
                                       qv_log::field("screenshot_w", frame.image.width),
                                       qv_log::field("screenshot_h", frame.image.height),
                                       qv_log::Field{"calibration", cal}};
  // Where the input reaches on this screen (each monitor's rectangle), when
  // the backend maps positions itself.
  const auto geometry = runtime.input()->geometry();
  if (!geometry.text.empty()) fields.push_back(qv_log::Field{"geometry", geometry.text});
  if (!geometry.unreachable.empty()) fields.push_back(qv_log::Field{"unreachable", geometry.unreachable});
  qv_log::info(kTarget, "klick-diagnose: fundstelle + klickpunkt vs. kalibrierung", std::move(fields));
}

CoreResult<Runtime::Located> Runtime::locate_road(std::string_view name) const {
  auto anchor = get_anchor(name);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  auto frame = capture_screen0();
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto hit = locate(*anchor, *frame);
  if (!hit) return std::unexpected(std::move(hit.error()));
  return Located{std::move(*anchor), std::move(*frame), *hit};
}

VoidResult Runtime::click(std::string_view name) const {
  auto road = locate_road(name);
  if (!road) return std::unexpected(std::move(road.error()));
  const auto pt = click_point(road->hit, road->anchor);
  log_click_diagnosis(*this, name, road->hit, pt, road->frame, "click");
  if (auto r = input_->move_to(pt.first, pt.second); !r) return r;
  clock_->sleep_for(kSettle);
  return input_->click(MouseButton::Left);
}

VoidResult Runtime::double_click(std::string_view name) const {
  auto road = locate_road(name);
  if (!road) return std::unexpected(std::move(road.error()));
  const auto pt = click_point(road->hit, road->anchor);
  log_click_diagnosis(*this, name, road->hit, pt, road->frame, "double_click");
  if (auto r = input_->move_to(pt.first, pt.second); !r) return r;
  clock_->sleep_for(kSettle);
  if (auto r = input_->click(MouseButton::Left); !r) return r;
  clock_->sleep_for(kSettle);
  return input_->click(MouseButton::Left);
}

namespace {

VoidResult move_settle_click(InputBackend& input, Clock& clock, std::pair<std::int32_t, std::int32_t> pt,
                             MouseButton button) {
  if (auto r = input.move_to(pt.first, pt.second); !r) return r;
  clock.sleep_for(kSettle);
  return input.click(button);
}

}  // namespace

VoidResult Runtime::right_click(std::string_view name) const {
  auto road = locate_road(name);
  if (!road) return std::unexpected(std::move(road.error()));
  return move_settle_click(*input_, *clock_, click_point(road->hit, road->anchor), MouseButton::Right);
}

VoidResult Runtime::middle_click(std::string_view name) const {
  auto road = locate_road(name);
  if (!road) return std::unexpected(std::move(road.error()));
  return move_settle_click(*input_, *clock_, click_point(road->hit, road->anchor), MouseButton::Middle);
}

VoidResult Runtime::move_to_anchor(std::string_view name) const {
  auto road = locate_road(name);
  if (!road) return std::unexpected(std::move(road.error()));
  const auto pt = click_point(road->hit, road->anchor);
  return input_->move_to(pt.first, pt.second);
}

VoidResult Runtime::drag_to(std::string_view from, std::string_view to) const {
  // One frame for both anchors, so a drag sees a consistent screen.
  auto frame = capture_screen0();
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto a = get_anchor(from);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = get_anchor(to);
  if (!b) return std::unexpected(std::move(b.error()));
  auto ha = locate(*a, *frame);
  if (!ha) return std::unexpected(std::move(ha.error()));
  auto hb = locate(*b, *frame);
  if (!hb) return std::unexpected(std::move(hb.error()));
  const auto pa = click_point(*ha, *a);
  const auto pb = click_point(*hb, *b);
  return drag_pointer(*input_, *clock_, pa.first, pa.second, pb.first, pb.second);
}

VoidResult Runtime::drag_to_xy(std::string_view name, std::int32_t x, std::int32_t y) const {
  auto road = locate_road(name);
  if (!road) return std::unexpected(std::move(road.error()));
  const auto pt = click_point(road->hit, road->anchor);
  return drag_pointer(*input_, *clock_, pt.first, pt.second, x, y);
}

VoidResult Runtime::drag_rel(std::string_view name, std::int32_t dx, std::int32_t dy, std::int32_t ref_w,
                             std::int32_t ref_h) const {
  auto anchor = get_anchor(name);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  auto frame = capture_screen0();
  if (!frame) return std::unexpected(std::move(frame.error()));
  const auto fw = static_cast<std::int32_t>(frame->image.width);
  const auto fh = static_cast<std::int32_t>(frame->image.height);
  dx = rescale(dx, ref_w, fw);
  dy = rescale(dy, ref_h, fh);
  auto hit = locate(*anchor, *frame);
  if (!hit) return std::unexpected(std::move(hit.error()));
  const auto pt = click_point(*hit, *anchor);
  return drag_pointer(*input_, *clock_, pt.first, pt.second, wrapping_add(pt.first, dx), wrapping_add(pt.second, dy));
}

VoidResult Runtime::scroll_at_anchor(std::string_view name, std::int32_t dx, std::int32_t dy) const {
  auto road = locate_road(name);
  if (!road) return std::unexpected(std::move(road.error()));
  const auto pt = click_point(road->hit, road->anchor);
  if (auto r = input_->move_to(pt.first, pt.second); !r) return r;
  clock_->sleep_for(kSettle);
  return input_->scroll(dx, dy);
}

VoidResult Runtime::press_key(const Key& key) const {
  if (auto r = input_->key_down(key); !r) return r;
  clock_->sleep_for(kKeyHold);
  return input_->key_up(key);
}

VoidResult Runtime::press_combo(std::span<const Modifier> modifiers, const Key& key) const {
  return input_->press_combo(modifiers, key);
}

VoidResult Runtime::press_key(std::string_view key) const {
  auto parsed = key_strings::parse_key(key);
  if (!parsed) return std::unexpected(key_strings::key_string_error_text(parsed.error()));
  return press_key(*parsed);
}

VoidResult Runtime::press_combo(std::span<const std::string> modifiers, std::string_view key) const {
  auto parsed = key_strings::parse_key(key);
  if (!parsed) return std::unexpected(key_strings::key_string_error_text(parsed.error()));
  auto mods = key_strings::parse_modifiers(modifiers);
  if (!mods) return std::unexpected(key_strings::key_string_error_text(mods.error()));
  return press_combo(std::span<const Modifier>(*mods), *parsed);
}

}  // namespace qv_runtime
