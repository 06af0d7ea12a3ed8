#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "do_zave/phash.hpp"
#include "image_io.hpp"
#include "qv_log/log.hpp"
#include "qv_runtime/runtime.hpp"
#include "text_util.hpp"


namespace qv_runtime {
namespace {

constexpr std::string_view kTarget = "qv_runtime";

std::int32_t wrap_i32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); }

std::uint64_t micros(Clock::time_point from, Clock::time_point to) {
  const auto d = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// Whether an entry of this age may still be used (the bound is inclusive).
bool within_ttl(Clock::duration age, std::uint64_t ttl_ms) {
  constexpr std::uint64_t kNsPerMs = 1'000'000;
  if (ttl_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kNsPerMs) return true;
  const auto age_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
  return age_ns <= static_cast<std::int64_t>(ttl_ms * kNsPerMs);
}

struct Templates {
  std::vector<RgbaImage> images;
  std::vector<std::size_t> sample_index;
  std::uint32_t max_w = 0;
  std::uint32_t max_h = 0;
};

// The part of the frame inside `rect`, matched template by template; the
// first success wins, errors are dropped.
std::optional<MatchHit> search_in_rect(AnchorMatcher& matcher, const Anchor& anchor, const CapturedFrame& frame,
                                       const Templates& t, const Rect& rect) {
  const std::int64_t fw = frame.image.width;
  const std::int64_t fh = frame.image.height;
  const std::int64_t left = clamp64(rect.origin.x, 0, fw);
  const std::int64_t right = clamp64(std::int64_t(rect.origin.x) + std::int64_t(rect.size.w), 0, fw);
  const std::int64_t top = clamp64(rect.origin.y, 0, fh);
  const std::int64_t bottom = clamp64(std::int64_t(rect.origin.y) + std::int64_t(rect.size.h), 0, fh);
  if (left == right || top == bottom) return std::nullopt;
  if (right - left < t.max_w || bottom - top < t.max_h) return std::nullopt;
  const CapturedFrame crop = do_zave::new_captured_frame(
      detail::crop(frame.image, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                   static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)),
      frame.screen_id, frame.dpi);
  for (std::size_t k = 0; k < t.images.size(); ++k) {
    auto r = matcher.match_template(crop, t.images[k], anchor.strategies, anchor.threshold);
    if (!r) continue;
    MatchHit hit = *r;
    hit.x = wrap_i32(std::int64_t(hit.x) + left);
    hit.y = wrap_i32(std::int64_t(hit.y) + top);
    hit.matched_index = t.sample_index[k];
    return hit;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Rect> cache_window(std::int32_t center_x, std::int32_t center_y, std::uint32_t max_w, std::uint32_t max_h,
                                 std::uint32_t frame_w, std::uint32_t frame_h) {
  std::int64_t m = std::int64_t(std::max(max_w, max_h)) / 2;
  if (m < 92) m = 92;
  const std::int64_t reach = m + 8;
  const std::int64_t left = std::max<std::int64_t>(std::int64_t(center_x) - reach, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t(center_x) + reach, frame_w);
  const std::int64_t top = std::max<std::int64_t>(std::int64_t(center_y) - reach, 0);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(center_y) + reach, frame_h);
  if (right - left < std::int64_t(max_w) || bottom - top < std::int64_t(max_h)) return std::nullopt;
  return Rect{{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)},
              {static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)}};
}

std::string sample_path_text(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  if (p.has_filename() && p.has_extension()) p.replace_extension();
  std::vector<std::string> parts;
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s.empty() || (s == "." && !parts.empty())) continue;
    parts.push_back(s);
  }
  std::string out;
  const std::size_t first = parts.size() > 1 ? 1 : 0;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return detail::utf8_lossy(out);
}

void Runtime::store_position(const std::string& name, const MatchHit& hit) const {
  CachedPosition pos;
  pos.center_x = wrap_i32(std::int64_t(hit.x) + static_cast<std::int32_t>(hit.w) / 2);
  pos.center_y = wrap_i32(std::int64_t(hit.y) + static_cast<std::int32_t>(hit.h) / 2);
  pos.stored_at = clock_->now();
  std::lock_guard lock(position_cache_->mutex);
  position_cache_->entries.insert_or_assign(name, pos);
}

void Runtime::forget_position(std::string_view name) const {
  std::lock_guard lock(position_cache_->mutex);
  position_cache_->entries.erase(std::string(name));
}

std::optional<CachedPosition> Runtime::cached_position(std::string_view name) const {
  std::lock_guard lock(position_cache_->mutex);
  auto it = position_cache_->entries.find(std::string(name));
  if (it == position_cache_->entries.end()) return std::nullopt;
  return it->second;
}

void Runtime::push_locate_event(const std::string& anchor, std::string_view path, bool found, float score,
                                std::string strategy, std::uint64_t duration_us,
                                std::optional<std::string> matched_sample) const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  LocateEvent ev{ms < 0 ? 0 : static_cast<std::uint64_t>(ms),
                 anchor,
                 std::string(path),
                 found,
                 score,
                 std::move(strategy),
                 duration_us,
                 std::move(matched_sample)};
  std::lock_guard lock(events_->mutex);
  events_->ring.push_front(std::move(ev));
  while (events_->ring.size() > kEventRingCapacity) events_->ring.pop_back();
}

void Runtime::record_hit(std::string_view phase, const Anchor& anchor, const MatchHit& hit, std::uint64_t us) const {
  {
    std::lock_guard lock(stats_->mutex);
    auto& s = stats_->value;
    if (phase == "cache") {
      s.cache_hits += 1;
      s.cache_us += us;
    } else if (phase == "region") {
      s.region_hits += 1;
      s.region_us += us;
    } else {
      s.fullscreen_hits += 1;
      s.fullscreen_us += us;
    }
  }
  std::optional<std::string> label;
  if (hit.matched_index < anchor.samples.size()) label = sample_path_text(anchor.samples[hit.matched_index].path);
  const std::string strategy(do_zave::strategy_name(hit.strategy));
  push_locate_event(anchor.name, phase, true, hit.score, strategy, us, std::move(label));
  if (phase == "cache") {
    qv_log::debug(kTarget, "cache-hit", {qv_log::field("name", anchor.name), qv_log::field("us", us)});
  } else if (phase == "region") {
    qv_log::debug(kTarget, "search-region-hit", {qv_log::field("name", anchor.name), qv_log::field("us", us)});
  } else {
    qv_log::debug(kTarget, "anchor getroffen (vollbild)",
                  {qv_log::field("name", anchor.name), qv_log::Field{"score", detail::f32_debug(hit.score)},
                   qv_log::field("strategy", strategy), qv_log::field("us", us)});
  }
  store_position(anchor.name, hit);
}

CoreResult<MatchHit> Runtime::locate(const Anchor& anchor, const CapturedFrame& frame) const {
  return locate_with(anchor, frame, abort_requested_.get());
}

CoreResult<MatchHit> Runtime::locate_with(const Anchor& anchor, const CapturedFrame& frame,
                                          const std::atomic<bool>* abort) const {
  const auto is_aborted = [abort] { return abort && abort->load(std::memory_order_relaxed); };
  const auto aborted = [&] {
    return std::unexpected(CoreError::match(fmt::format("anchor-suche '{}' abgebrochen (F9)", anchor.name)));
  };
  if (is_aborted()) return aborted();
  // Frames from the runtime's own captures are checked already; this one may come from elsewhere.
  if (auto ok = check_frame_buffer(frame); !ok) return std::unexpected(std::move(ok.error()));
  if (anchor.samples.empty()) {
    return std::unexpected(CoreError::match(fmt::format("anchor '{}' has no samples", anchor.name)));
  }

  // Samples are read on every call, so an edited file counts at once.
  Templates t;
  std::optional<std::string> load_error;
  for (std::size_t i = 0; i < anchor.samples.size(); ++i) {
    const std::filesystem::path full = anchors_dir_ / anchor.samples[i].path;
    auto img = detail::load_sample_image(anchors_dir_, anchor.samples[i].path);
    if (!img) {
      std::string text = fmt::format("loading {}: {}", full.string(), img.error());
      qv_log::warn(kTarget, "asset load failed", {qv_log::field("error", text)});
      load_error = std::move(text);
      continue;
    }
    t.max_w = std::max(t.max_w, img->width);
    t.max_h = std::max(t.max_h, img->height);
    t.images.push_back(std::move(*img));
    t.sample_index.push_back(i);
  }
  if (t.images.empty()) {
    return std::unexpected(CoreError::match(fmt::format("no variant matched for anchor '{}': {}", anchor.name,
                                                        load_error.value_or("no error captured"))));
  }

  // Cache phase: a small window around the last position.
  if (auto entry = cached_position(anchor.name);
      entry && within_ttl(clock_->now() - entry->stored_at, position_cache_ttl_ms_)) {
    if (auto window = cache_window(entry->center_x, entry->center_y, t.max_w, t.max_h, frame.image.width,
                                   frame.image.height)) {
      if (!anchor.prefilter || do_zave::phash_prefilter(frame, t.images, entry->center_x, entry->center_y)) {
        const auto t0 = clock_->now();
        if (auto hit = search_in_rect(*matcher_, anchor, frame, t, *window)) {
          record_hit("cache", anchor, *hit, micros(t0, clock_->now()));
          return *hit;
        }
      }
    }
  }

  // Region phase.
  if (anchor.search_region) {
    const auto t0 = clock_->now();
    if (auto hit = search_in_rect(*matcher_, anchor, frame, t, *anchor.search_region)) {
      record_hit("region", anchor, *hit, micros(t0, clock_->now()));
      return *hit;
    }
  }

  // Full-screen phase: the first template that reaches the threshold wins.
  const auto t0 = clock_->now();
  std::optional<std::string> search_error;
  for (std::size_t k = 0; k < t.images.size(); ++k) {
    if (is_aborted()) return aborted();
    auto r = matcher_->match_template(frame, t.images[k], anchor.strategies, anchor.threshold);
    if (r) {
      MatchHit hit = *r;
      hit.matched_index = t.sample_index[k];
      record_hit("fullscreen", anchor, hit, micros(t0, clock_->now()));
      return hit;
    }
    search_error = r.error().message();
  }

  const std::uint64_t us = micros(t0, clock_->now());
  {
    std::lock_guard lock(stats_->mutex);
    stats_->value.misses += 1;
  }
  push_locate_event(anchor.name, "miss", false, 0.0f, std::string(), us, std::nullopt);
  qv_log::warn(kTarget, "anchor nicht auf dem Bildschirm gefunden", {qv_log::field("anchor", anchor.name)});
  return std::unexpected(CoreError::match(fmt::format("no variant matched for anchor '{}': {}", anchor.name,
                                                      search_error.value_or("no error captured"))));
}

LocateStats Runtime::locate_stats() const {
  std::lock_guard lock(stats_->mutex);
  return stats_->value;
}

std::vector<LocateEvent> Runtime::recent_events() const {
  std::lock_guard lock(events_->mutex);
  return {events_->ring.begin(), events_->ring.end()};
}

void Runtime::reset_telemetry() const {
  {
    std::lock_guard lock(stats_->mutex);
    stats_->value = LocateStats{};
  }
  std::lock_guard lock(events_->mutex);
  events_->ring.clear();
}

}  // namespace qv_runtime
