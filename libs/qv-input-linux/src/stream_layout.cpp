// Positions of the captured screen mapped onto the session's monitor streams.
#include "qv_input_linux/stream_layout.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qv_input_linux::portal {
namespace {

constexpr double kUnit = 1e-9;
constexpr const char* kShareEveryMonitor =
    "im Freigabe-Dialog der Fernsteuerung alle Monitore wählen (nach einem Neustart von Korvane fragt er erneut)";

std::int64_t px(double layout, double scale) { return std::llround(layout * scale); }

// The pixel ranges of [0, extent) that no interval covers, as "a–b" texts.
std::vector<std::string> gaps(std::vector<std::pair<std::int64_t, std::int64_t>> covered, std::int64_t extent) {
  std::sort(covered.begin(), covered.end());
  std::vector<std::string> out;
  std::int64_t reached = 0;
  auto gap = [&](std::int64_t from, std::int64_t to) {
    // One pixel of rounding at a monitor's edge is no missing monitor.
    if (to - from > 1) out.push_back(fmt::format("{}–{}", from, to - 1));
  };
  for (const auto& [from, to] : covered) {
    if (from > reached) gap(reached, std::min(from, extent));
    reached = std::max(reached, to);
    if (reached >= extent) break;
  }
  if (reached < extent) gap(reached, extent);
  return out;
}

}  // namespace

void StreamLayout::set_screen(std::uint32_t width, std::uint32_t height) {
  screen_w_ = width;
  screen_h_ = height;
  scale_ = 1.0;
  std::int64_t extent_x = 0;
  std::int64_t extent_y = 0;
  for (const auto& s : streams_) {
    extent_x = std::max<std::int64_t>(extent_x, std::int64_t{s.x} + s.width);
    extent_y = std::max<std::int64_t>(extent_y, std::int64_t{s.y} + s.height);
  }
  if (extent_x <= 0 || extent_y <= 0 || width == 0 || height == 0) return;
  const double factor = static_cast<double>(width) / static_cast<double>(extent_x);
  if (factor > 1.0 + kUnit && std::abs(static_cast<double>(extent_y) * factor - height) <= 1.0) scale_ = factor;
}

std::pair<std::uint32_t, std::uint32_t> StreamLayout::extent() const {
  std::int64_t w = 0;
  std::int64_t h = 0;
  for (const auto& s : streams_) {
    w = std::max(w, px(std::int64_t{s.x} + s.width, scale_));
    h = std::max(h, px(std::int64_t{s.y} + s.height, scale_));
  }
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::expected<PointerMotion, std::string> StreamLayout::motion(std::int32_t x, std::int32_t y,
                                                               std::optional<std::pair<double, double>> from) const {
  const double lx = x / scale_;
  const double ly = y / scale_;
  const auto held = std::find_if(streams_.begin(), streams_.end(), [&](const StreamArea& s) {
    return lx >= s.x && lx < s.x + static_cast<double>(s.width) && ly >= s.y &&
           ly < s.y + static_cast<double>(s.height);
  });
  if (held == streams_.end()) {
    const bool on_screen = screen_w_ == 0 || (x >= 0 && y >= 0 && static_cast<std::uint32_t>(x) < screen_w_ &&
                                              static_cast<std::uint32_t>(y) < screen_h_);
    if (!on_screen)
      return std::unexpected(fmt::format("Position ({}, {}) liegt außerhalb des Bildschirms ({})", x, y, describe()));
    // Between monitors of different sizes lie pixels of no monitor at all;
    // only where a whole band lacks a stream was a monitor left out.
    const bool left_out = screen_w_ == 0 || !unreachable().empty();
    return std::unexpected(fmt::format("Position ({}, {}) liegt auf keinem freigegebenen Monitor ({}){}", x, y,
                                       describe(), left_out ? std::string(" — ") + kShareEveryMonitor : ""));
  }
  const StreamArea& s = *held;
  PointerMotion m{s.node_id, true, lx - s.x, ly - s.y, 0, 0, lx, ly};
  if (std::abs(scale_ - 1.0) < kUnit) return m;
  // The stream takes pixels of the monitor, but only up to its size in layout
  // units; beyond that a relative motion in layout units goes the rest.
  const double ax = m.x * scale_;
  const double ay = m.y * scale_;
  if (ax < s.width && ay < s.height) {
    m.x = ax;
    m.y = ay;
    return m;
  }
  if (from) {
    // A held button drags along from where the pointer is, without a jump.
    m.absolute = false;
    m.x = 0;
    m.y = 0;
    m.dx = lx - from->first;
    m.dy = ly - from->second;
    return m;
  }
  m.x = std::min(ax, static_cast<double>(s.width) - 1.0);
  m.y = std::min(ay, static_cast<double>(s.height) - 1.0);
  m.dx = lx - (s.x + m.x / scale_);
  m.dy = ly - (s.y + m.y / scale_);
  return m;
}

std::optional<std::pair<double, double>> StreamLayout::on_screen(const PointerSample& sample) const {
  if (sample.stream >= streams_.size()) return std::nullopt;
  const StreamArea& s = streams_[sample.stream];
  // Frames of another size than the stream (a monitor scaled in the
  // logical layout sends its pixels) are brought to layout units first.
  const double fx = sample.frame_width != 0 ? static_cast<double>(s.width) / sample.frame_width : 1.0;
  const double fy = sample.frame_height != 0 ? static_cast<double>(s.height) / sample.frame_height : 1.0;
  return std::pair{(s.x + sample.x * fx) * scale_, (s.y + sample.y * fy) * scale_};
}

std::string StreamLayout::describe() const {
  std::string out = screen_w_ == 0 ? std::string("Bildschirm noch nicht aufgenommen")
                                   : fmt::format("Bildschirm {}×{}", screen_w_, screen_h_);
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const auto& s = streams_[i];
    out += fmt::format("; Monitor {}: {}×{} bei ({}, {})", i + 1, px(s.width, scale_), px(s.height, scale_),
                       px(s.x, scale_), px(s.y, scale_));
  }
  if (std::abs(scale_ - 1.0) >= kUnit) out += fmt::format("; Skalierung {:.4g}", scale_);
  return out;
}

std::string StreamLayout::unreachable() const {
  if (screen_w_ == 0 || screen_h_ == 0) return {};
  std::vector<std::pair<std::int64_t, std::int64_t>> xs, ys;
  for (const auto& s : streams_) {
    xs.emplace_back(px(s.x, scale_), px(std::int64_t{s.x} + s.width, scale_));
    ys.emplace_back(px(s.y, scale_), px(std::int64_t{s.y} + s.height, scale_));
  }
  std::vector<std::string> parts;
  for (const auto& g : gaps(xs, screen_w_)) parts.push_back("x " + g);
  for (const auto& g : gaps(ys, screen_h_)) parts.push_back("y " + g);
  if (parts.empty()) return {};
  std::string where = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) where += ", " + parts[i];
  return fmt::format("{} liegt auf keinem freigegebenen Monitor ({}) — {}", where, describe(), kShareEveryMonitor);
}

}  // namespace qv_input_linux::portal
