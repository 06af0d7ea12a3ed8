#pragma once
// Result records of the commands and the runtime's match telemetry. They
// are only ever written as JSON (json.hpp), never read back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "do_zave/project.hpp"

namespace do_zave {

// One recent project as the page lists it.
struct RecentEntry {
  std::filesystem::path path;
  std::string name;
  bool exists = false;
  friend bool operator==(const RecentEntry&, const RecentEntry&) = default;
};

struct BootstrapResult {
  Project project;
  AppConfig config;
  std::vector<RecentEntry> recents;
  friend bool operator==(const BootstrapResult&, const BootstrapResult&) = default;
};

struct RuntimeStatus {
  bool ready = false;
  std::uint64_t anchor_count = 0;
  // Why the runtime has no mouse and keyboard; the key is written only then.
  std::optional<std::string> input_unavailable;
  // The desktop's keyboard layout when it is not German (typing sends German keys).
  std::optional<std::string> keyboard_layout;
  // How the input reaches the captured screen (each monitor's rectangle),
  // and the part it cannot reach with the setting that mends it; each key is
  // written only when the input backend says something.
  std::optional<std::string> input_geometry;
  std::optional<std::string> input_unreachable;
  // Why it has no input yet (the desktop's permission dialog is open); only then.
  std::optional<std::string> input_waiting;
  // Where the open project's folder went, or that it is gone; only then.
  std::optional<std::string> project_lost;
  friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

struct SampleDeleteResult {
  bool anchor_deleted = false;
  std::uint64_t remaining_samples = 0;
  friend bool operator==(const SampleDeleteResult&, const SampleDeleteResult&) = default;
};

// Which capture services the desktop offers; all false until probed.
struct CaptureCapability {
  bool screenshot = false;
  bool screencast = false;
  bool probed = false;
  // Why no capture is possible on this desktop; the key is written only then.
  std::optional<std::string> unavailable{};
  friend bool operator==(const CaptureCapability&, const CaptureCapability&) = default;
};

struct StrategyScore {
  std::string strategy;
  float score = 0.0f;
  bool found = false;
  bool available = false;
  friend bool operator==(const StrategyScore&, const StrategyScore&) = default;
};

struct SampleScore {
  std::string name;
  float score = 0.0f;
  bool found = false;
  friend bool operator==(const SampleScore&, const SampleScore&) = default;
};

struct AnchorTestResult {
  bool found = false;
  bool matched = false;
  float score = 0.0f;
  float threshold = 0.0f;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::string strategy;  // empty when nothing matched
  std::vector<StrategyScore> per_strategy;
  std::vector<SampleScore> per_sample;
  friend bool operator==(const AnchorTestResult&, const AnchorTestResult&) = default;
};

struct MoveTestResult {
  bool found = false;
  std::int32_t click_x = 0;
  std::int32_t click_y = 0;
  float score = 0.0f;
  float threshold = 0.0f;
  friend bool operator==(const MoveTestResult&, const MoveTestResult&) = default;
};

// Locate counters; sums and counters wrap at 2^64.
struct LocateStats {
  std::uint64_t cache_hits = 0;
  std::uint64_t region_hits = 0;
  std::uint64_t fullscreen_hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t cache_us = 0;
  std::uint64_t region_us = 0;
  std::uint64_t fullscreen_us = 0;
  friend bool operator==(const LocateStats&, const LocateStats&) = default;
};

// One locate call of the event ring.
struct LocateEvent {
  std::uint64_t ts_ms = 0;
  std::string anchor{};
  std::string path{};  // "cache", "region", "fullscreen" or "miss"
  bool found = false;
  float score = 0.0f;
  std::string strategy{};  // empty for a miss
  std::uint64_t duration_us = 0;
  std::optional<std::string> matched_sample{};  // none for a miss
  friend bool operator==(const LocateEvent&, const LocateEvent&) = default;
};

}  // namespace do_zave
