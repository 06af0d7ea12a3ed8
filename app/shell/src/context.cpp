#include "qv_shell/context.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

namespace qv_shell {
namespace {

constexpr const char* kVersionText = "0.1.0";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

std::optional<std::uint64_t> parse_number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

struct ContextJob {
  std::string prefix;
  std::optional<ShellContext> context;
  std::string error;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    auto assets = AssetTable::from_resources(job->prefix);
    if (!assets) throw std::runtime_error(assets.error());
    job->context = generate_app_context(std::move(*assets));
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// Distance from point p to the segment a–b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  const double cx = ax + t * dx - px, cy = ay + t * dy - py;
  return std::sqrt(cx * cx + cy * cy);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view core = text;
  const auto plus = core.find('+');
  if (plus != std::string_view::npos) {
    if (!valid_identifiers(core.substr(plus + 1))) return std::nullopt;
    core = core.substr(0, plus);
  }
  const auto dash = core.find('-');
  if (dash != std::string_view::npos) {
    if (!valid_identifiers(core.substr(dash + 1))) return std::nullopt;
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  auto major = parse_number(core.substr(0, d1));
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(core.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch, std::string(text)};
}

std::vector<std::uint8_t> make_window_icon() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kIconSize) * kIconSize * 4);
  constexpr double radius = 7.0, inset = 1.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      // Coverage of the rounded square.
      const double lo = inset + radius, hi = kIconSize - inset - radius;
      const double qx = std::max({lo - cx, 0.0, cx - hi});
      const double qy = std::max({lo - cy, 0.0, cy - hi});
      const double outside = std::sqrt(qx * qx + qy * qy) - radius;
      const double cover = std::clamp(0.5 - outside, 0.0, 1.0);
      // Accent gradient #7c5cff → #5cc8ff along the diagonal.
      const double t = (cx + cy) / (2.0 * kIconSize);
      double r = 0x7c + t * (0x5c - 0x7c), g = 0x5c + t * (0xc8 - 0x5c), b = 0xff;
      // A white "K".
      const double d = std::min({segment_distance(cx, cy, 11, 8, 11, 24), segment_distance(cx, cy, 12, 16, 22, 8),
                                 segment_distance(cx, cy, 14, 14.5, 22, 24)});
      const double ink = std::clamp(2.0 - d, 0.0, 1.0);
      r += ink * (255 - r);
      g += ink * (255 - g);
      b += ink * (255 - b);
      auto* p = &px[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(r));
      p[1] = static_cast<std::uint8_t>(std::lround(g));
      p[2] = static_cast<std::uint8_t>(std::lround(b));
      p[3] = static_cast<std::uint8_t>(std::lround(cover * 255));
    }
  }
  return px;
}

ShellContext generate_app_context(AssetTable assets) {
  auto version = parse_version(kVersionText);
  if (!version) throw std::runtime_error(std::string("malformed version ") + kVersionText);
  ShellContext context;
  context.product_name = "Korvane";
  context.version = std::move(*version);
  context.package_name = "qv-app";
  context.identifier = "org.korvane.Korvane";
  context.window = WindowConfig{};
  context.icon_rgba = make_window_icon();
  context.assets = std::move(assets);
  return context;
}

ShellContext build_context_or_exit(std::string resource_prefix) {
  ContextJob job{std::move(resource_prefix), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_setname_np(thread, "gen-shell-ctx");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated shell context panicked during creation: %s\n", job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace qv_shell
