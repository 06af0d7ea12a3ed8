#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "image_io.hpp"
#include "qv_log/log.hpp"
#include "qv_runtime/runtime.hpp"
#include "text_util.hpp"

namespace qv_runtime {
namespace {

constexpr std::string_view kTarget = "qv_runtime";
constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::chrono::milliseconds kChangeInterval{200};
constexpr std::chrono::milliseconds kScrollSettle{150};
constexpr int kChangedChannelDelta = 30;
constexpr double kChangedAreaShare = 0.05;
constexpr int kFindAllRounds = 32;

std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

struct Area {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
};

// Clipping of wait_for_change: at least one pixel wide and high unless the box
// starts at the frame's right or bottom edge.
Area change_box(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t fw, std::uint32_t fh) {
  const std::int64_t W = fw, H = fh;
  const std::int64_t left = std::clamp<std::int64_t>(x, 0, W);
  const std::int64_t top = std::clamp<std::int64_t>(y, 0, H);
  const std::int64_t right = std::clamp<std::int64_t>(wrapping_add(x, static_cast<std::int32_t>(w)), 0, W);
  const std::int64_t bottom = std::clamp<std::int64_t>(wrapping_add(y, static_cast<std::int32_t>(h)), 0, H);
  const std::int64_t width = std::min(std::max<std::int64_t>(right - left, 1), W - left);
  const std::int64_t height = std::min(std::max<std::int64_t>(bottom - top, 1), H - top);
  return Area{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(width),
              static_cast<std::uint32_t>(height)};
}

RgbaImage cut(const RgbaImage& img, const Area& a) { return detail::crop(img, a.left, a.top, a.width, a.height); }

// Share of pixels whose largest RGB difference exceeds the channel delta.
bool area_changed(const RgbaImage& base, const RgbaImage& now) {
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i + 3 < base.data.size(); i += 4) {
    int diff = 0;
    for (std::size_t c = 0; c < 3; ++c) diff = std::max(diff, std::abs(int(base.data[i + c]) - int(now.data[i + c])));
    if (diff > kChangedChannelDelta) ++changed;
  }
  const double pixels = double(base.width) * double(base.height);
  return double(changed) / pixels >= kChangedAreaShare;
}

std::string join_names(std::span<const std::string> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

ScriptMap hit_to_script_map(const MatchHit& hit) {
  const std::int32_t cx = wrapping_add(hit.x, static_cast<std::int32_t>(hit.w) / 2);
  const std::int32_t cy = wrapping_add(hit.y, static_cast<std::int32_t>(hit.h) / 2);
  return {
      {"x", std::int64_t{hit.x}},
      {"y", std::int64_t{hit.y}},
      {"w", std::int64_t{hit.w}},
      {"h", std::int64_t{hit.h}},
      {"center_x", std::int64_t{cx}},
      {"center_y", std::int64_t{cy}},
      {"score", static_cast<double>(hit.score)},
      {"strategy", std::string(do_zave::strategy_name(hit.strategy))},
  };
}

CoreResult<MatchHit> Runtime::find(std::string_view name) const {
  auto road = locate_road(name);
  if (!road) return std::unexpected(std::move(road.error()));
  return road->hit;
}

CoreResult<MatchHit> Runtime::wait_for(std::string_view name, std::uint64_t timeout_ms) const {
  auto anchor = get_anchor(name);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  const auto deadline = saturating_deadline(clock_->now(), timeout_ms);
  std::optional<CoreError> last;
  for (;;) {
    if (is_abort_requested()) return std::unexpected(stop_error("wait_for"));
    auto frame = capture_screen0();
    if (!frame) {
      last = std::move(frame.error());
    } else {
      auto hit = locate(*anchor, *frame);
      if (hit) return *hit;
      last = std::move(hit.error());
    }
    if (is_abort_requested()) return std::unexpected(stop_error("wait_for"));
    if (clock_->now() >= deadline) break;
    if (!pause(kPollInterval)) return std::unexpected(stop_error("wait_for"));
  }
  return std::unexpected(CoreError::other(fmt::format("timeout after {} ms while waiting for anchor '{}' (last: {})",
                                                      timeout_ms, name, last->message())));
}

CoreResult<std::vector<Anchor>> Runtime::resolve_anchor_list(std::span<const std::string> names) const {
  std::vector<Anchor> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto a = get_anchor(n);
    if (!a) return std::unexpected(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

CoreResult<std::string> Runtime::wait_for_any(std::span<const std::string> names, std::uint64_t timeout_ms) const {
  if (names.empty()) {
    return std::unexpected(
        CoreError::other("wait_for_any: Die Anchor-Liste ist leer — gib mindestens einen Anchor-Namen an."));
  }
  auto anchors = resolve_anchor_list(names);
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  const auto deadline = saturating_deadline(clock_->now(), timeout_ms);
  std::optional<CoreError> last;
  for (;;) {
    if (is_abort_requested()) return std::unexpected(stop_error("wait_for_any"));
    auto frame = capture_screen0();
    if (!frame) {
      last = std::move(frame.error());
    } else {
      for (std::size_t i = 0; i < anchors->size(); ++i) {
        auto hit = locate((*anchors)[i], *frame);
        if (hit) {
          qv_log::debug(kTarget, "wait_for_any: anchor gefunden",
                        {qv_log::field("name", names[i]), qv_log::Field{"score", detail::f32_debug(hit->score)}});
          return names[i];
        }
        last = std::move(hit.error());
      }
    }
    if (is_abort_requested()) return std::unexpected(stop_error("wait_for_any"));
    if (clock_->now() >= deadline) break;
    if (!pause(kPollInterval)) return std::unexpected(stop_error("wait_for_any"));
  }
  return std::unexpected(CoreError::other(fmt::format("timeout after {} ms while waiting for any of [{}] (last: {})",
                                                      timeout_ms, join_names(names), last->message())));
}

CoreResult<bool> Runtime::wait_for_change(std::string_view name, std::uint64_t timeout_ms) const {
  auto anchor = get_anchor(name);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  auto start = find(name);
  if (!start) return std::unexpected(std::move(start.error()));
  auto first = capture_screen0();
  if (!first) return std::unexpected(std::move(first.error()));
  const std::int32_t x0 = start->x, y0 = start->y;
  // The baseline stays the state at the start; it is never renewed.
  const RgbaImage baseline = cut(first->image,
                                 change_box(x0, y0, start->w, start->h, first->image.width, first->image.height));
  const auto deadline = saturating_deadline(clock_->now(), timeout_ms);
  std::uint32_t w = start->w, h = start->h;
  for (;;) {
    if (!pause(kChangeInterval)) return std::unexpected(stop_error("wait_for_change"));
    auto frame = capture_screen0();
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (auto hit = locate(*anchor, *frame)) {
      if (hit->x != x0 || hit->y != y0) return true;
      w = hit->w;
      h = hit->h;
    }
    const RgbaImage area = cut(frame->image, change_box(x0, y0, w, h, frame->image.width, frame->image.height));
    if (area.width != baseline.width || area.height != baseline.height) return true;
    if (static_cast<std::uint32_t>(baseline.width * baseline.height) == 0) return false;
    if (area_changed(baseline, area)) return true;
    if (clock_->now() >= deadline) return false;
  }
}

VoidResult Runtime::scroll_until(std::string_view name, std::uint32_t max_iter, std::int32_t dy) const {
  auto anchor = get_anchor(name);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  auto frame = capture_screen0();
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (locate(*anchor, *frame)) return {};
  for (std::uint32_t i = 0; i < max_iter; ++i) {
    if (is_abort_requested()) return std::unexpected(stop_error("scroll_until"));
    if (auto r = input_->scroll(0, dy); !r) return r;
    if (!pause(kScrollSettle)) return std::unexpected(stop_error("scroll_until"));
    auto next = capture_screen0();
    if (!next) return std::unexpected(std::move(next.error()));
    if (auto hit = locate(*anchor, *next)) {
      qv_log::debug(kTarget, "scroll_until: anchor gefunden",
                    {qv_log::field("name", name), qv_log::field("iter", i),
                     qv_log::Field{"score", detail::f32_debug(hit->score)}});
      return {};
    }
  }
  return std::unexpected(CoreError::other(
      fmt::format("scroll_until: anchor '{}' nicht gefunden nach {} Iterationen (dy={})", name, max_iter, dy)));
}

CoreResult<std::vector<MatchHit>> Runtime::find_all(std::string_view name) const {
  auto anchor = get_anchor(name);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  auto frame = capture_screen0();
  if (!frame) return std::unexpected(std::move(frame.error()));
  std::vector<MatchHit> hits;
  RgbaImage& img = frame->image;
  for (int round = 0; round < kFindAllRounds; ++round) {
    auto hit = locate(*anchor, *frame);
    if (!hit) break;
    hits.push_back(*hit);
    // Black out the occurrence so the next round finds the next one.
    const std::int64_t x0 = std::max<std::int64_t>(hit->x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(hit->y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(hit->x) + hit->w, img.width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(hit->y) + hit->h, img.height);
    for (std::int64_t y = y0; y < y1; ++y) {
      for (std::int64_t x = x0; x < x1; ++x) {
        std::uint8_t* p = img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        p[0] = p[1] = p[2] = 0;
        p[3] = 255;
      }
    }
  }
  if (hits.empty()) {
    return std::unexpected(CoreError::match(fmt::format("find_all: no occurrence of anchor '{}'", name)));
  }
  return hits;
}

}  // namespace qv_runtime
