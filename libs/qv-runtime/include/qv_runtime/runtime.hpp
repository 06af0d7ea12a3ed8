#pragma once
// The engine of one open project: the anchor registry, the locate pipeline
// with its position cache and telemetry, and every operation the script API
// and the commands run on anchors. A Runtime is a bundle of shared handles:
// copies are cheap and all copies see the same registry, cache, statistics,
// flags, event ring and backends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "do_zave/anchors_file.hpp"
#include "do_zave/error.hpp"
#include "do_zave/types.hpp"
#include "qv_runtime/backends.hpp"
#include "qv_runtime/clock.hpp"
#include "qv_runtime/input_types.hpp"
#include "qv_runtime/records.hpp"

namespace qv_runtime {

using do_zave::Anchor;
using do_zave::Sample;

// Lifetime of a cached position when QV_POSITION_CACHE_TTL_MS is unusable.
inline constexpr std::uint64_t kDefaultPositionCacheTtlMs = 30'000;
// Room of the locate event ring.
inline constexpr std::size_t kEventRingCapacity = 300;

// The value of QV_POSITION_CACHE_TTL_MS in milliseconds: white space trimmed,
// an optional "+", then decimal digits fitting 64 bits; anything else (and an
// unset variable) gives 30 000.
std::uint64_t parse_position_cache_ttl(std::optional<std::string_view> raw);
// Reads the variable from the environment and parses it.
std::uint64_t position_cache_ttl_from_env();

// The centre of the last box found for an anchor and when it was stored.
struct CachedPosition {
  std::int32_t center_x = 0;
  std::int32_t center_y = 0;
  Clock::time_point stored_at{};
};

// Anchor name -> anchor, behind a read-write lock. Readers copy out what they
// need, so no capture or matching ever runs under the lock.
class AnchorRegistry {
 public:
  std::optional<Anchor> get(std::string_view name) const;
  // Every anchor, sorted by name in byte order.
  std::vector<Anchor> all_sorted() const;
  std::size_t size() const;
  // Whether `pred` holds for an anchor; it runs under the read lock, on the
  // anchors in no particular order, and must not touch the registry.
  bool any(const std::function<bool(const Anchor&)>& pred) const;
  void upsert(Anchor anchor);
  bool remove(std::string_view name);
  // Stores every anchor in order under one write lock, calling `on_store`
  // for each just before it is stored; later equal names replace earlier ones.
  template <typename OnStore>
  void upsert_all(std::vector<Anchor> anchors, OnStore&& on_store) {
    std::unique_lock lock(mutex_);
    for (auto& a : anchors) {
      on_store(a);
      std::string key = a.name;
      anchors_.insert_or_assign(std::move(key), std::move(a));
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Anchor> anchors_;
};

// A script-facing scalar; the script API turns it into the interpreter's value.
using ScriptScalar = std::variant<std::int64_t, double, std::string>;
struct ScriptMapEntry {
  std::string key;
  ScriptScalar value;
  friend bool operator==(const ScriptMapEntry&, const ScriptMapEntry&) = default;
};
// The script's view of a hit: x, y, w, h, center_x, center_y (integers),
// score (float) and strategy (text), in that order.
using ScriptMap = std::vector<ScriptMapEntry>;

ScriptMap hit_to_script_map(const MatchHit& hit);

// Click point of a hit: box origin plus the matched sample's click offset
// times the box size (the box centre when the index is not a sample's).
std::pair<std::int32_t, std::int32_t> click_point(const MatchHit& hit, const Anchor& anchor);

// Rounds half away from zero and converts to i32 with saturation (NaN -> 0).
std::int32_t round_saturate_i32(double value);

// Drag with the left button from (fx, fy) to (tx, ty): move, press, 20
// interpolated moves, final move, release, with the pauses between them.
VoidResult drag_pointer(InputBackend& input, Clock& clock, std::int32_t fx, std::int32_t fy, std::int32_t tx,
                        std::int32_t ty);

// The label of a sample in events and anchor tests: the path without its
// extension and, when it has several components, without the first one.
std::string sample_path_text(const std::filesystem::path& path);

// Keeps ASCII letters and digits, replaces every other character by "_".
std::string sanitize_ocr_name(std::string_view name);

// The error for a tesseract that could not be started (errno of the start).
CoreError tesseract_spawn_error(int error_code);

// The window around a cached centre searched by the cache phase, for the
// largest template width and height; nullopt when it cannot hold them.
std::optional<Rect> cache_window(std::int32_t center_x, std::int32_t center_y, std::uint32_t max_w, std::uint32_t max_h,
                                 std::uint32_t frame_w, std::uint32_t frame_h);

// Fails with a Match error when the frame's pixel buffer is shorter than
// width x height x 4 bytes: every frame that enters the runtime is checked
// once, so the searches and crops may index it freely.
VoidResult check_frame_buffer(const CapturedFrame& frame);

// What a waiting call ends with when the run's Stop (or F9) came: Other
// "{call}: abgebrochen (Stopp)".
CoreError stop_error(std::string_view call);

class Runtime {
 public:
  // An empty registry, cache, statistics and event ring, both flags clear.
  // The cache lifetime is read from QV_POSITION_CACHE_TTL_MS here, once.
  Runtime(CaptureHandle capture, InputHandle input, MatcherHandle matcher, std::filesystem::path anchors_dir,
          ClockHandle clock = real_clock());

  // --- read access -------------------------------------------------------
  const std::filesystem::path& anchors_dir() const { return anchors_dir_; }
  std::uint64_t position_cache_ttl_ms() const { return position_cache_ttl_ms_; }
  const CaptureHandle& capture() const { return capture_; }
  const InputHandle& input() const { return input_; }
  const MatcherHandle& matcher() const { return matcher_; }
  const ClockHandle& clock() const { return clock_; }

  // --- registry ----------------------------------------------------------
  CoreResult<Anchor> get_anchor(std::string_view name) const;
  std::vector<Anchor> all_anchors() const;
  std::vector<Anchor> anchors_sorted() const { return all_anchors(); }
  std::size_t anchor_count() const;
  // Looks at the anchors in place, without copying them (see AnchorRegistry::any).
  bool any_anchor(const std::function<bool(const Anchor&)>& pred) const;
  void upsert_anchor(Anchor anchor);
  bool remove_anchor(std::string_view name);
  VoidResult load_anchors(const std::filesystem::path& path);
  // Registers every anchor of an anchors file read already.
  void load_anchors(do_zave::AnchorFile file);

  // --- flags -------------------------------------------------------------
  void request_abort() const;
  bool is_abort_requested() const;
  void clear_abort() const;
  // The flag itself, for the waiting calls of the script API that look at it.
  const std::atomic<bool>& abort_flag() const { return *abort_requested_; }
  // A pause on the runtime's clock that a Stop ends early; false then.
  bool pause(std::chrono::milliseconds duration) const { return clock_->sleep_unless(duration, *abort_requested_); }
  bool anchor_missed() const;
  void set_anchor_missed(bool missed) const;

  // --- locate pipeline ---------------------------------------------------
  CoreResult<MatchHit> locate(const Anchor& anchor, const CapturedFrame& frame) const;
  void forget_position(std::string_view name) const;
  std::optional<CachedPosition> cached_position(std::string_view name) const;

  // --- telemetry ---------------------------------------------------------
  LocateStats locate_stats() const;
  std::vector<LocateEvent> recent_events() const;
  void reset_telemetry() const;

  // --- actions -----------------------------------------------------------
  VoidResult click(std::string_view name) const;
  VoidResult double_click(std::string_view name) const;
  VoidResult right_click(std::string_view name) const;
  VoidResult middle_click(std::string_view name) const;
  VoidResult move_to_anchor(std::string_view name) const;
  VoidResult drag_to(std::string_view from, std::string_view to) const;
  VoidResult drag_to_xy(std::string_view name, std::int32_t x, std::int32_t y) const;
  VoidResult drag_rel(std::string_view name, std::int32_t dx, std::int32_t dy, std::int32_t ref_w,
                      std::int32_t ref_h) const;
  VoidResult scroll_at_anchor(std::string_view name, std::int32_t dx, std::int32_t dy) const;
  // Key down, 10 ms, key up / the backend's combo, for keys already parsed.
  VoidResult press_key(const Key& key) const;
  VoidResult press_combo(std::span<const Modifier> modifiers, const Key& key) const;
  // The text forms parse the key first, then the modifiers (key_strings);
  // a bad name is Other with the key-string text and sends nothing.
  VoidResult press_key(std::string_view key) const;
  VoidResult press_combo(std::span<const std::string> modifiers, std::string_view key) const;

  // --- waits and searches ------------------------------------------------
  CoreResult<MatchHit> find(std::string_view name) const;
  CoreResult<MatchHit> wait_for(std::string_view name, std::uint64_t timeout_ms) const;
  CoreResult<std::string> wait_for_any(std::span<const std::string> names, std::uint64_t timeout_ms) const;
  CoreResult<bool> wait_for_change(std::string_view name, std::uint64_t timeout_ms) const;
  VoidResult scroll_until(std::string_view name, std::uint32_t max_iter, std::int32_t dy) const;
  CoreResult<std::vector<MatchHit>> find_all(std::string_view name) const;
  CoreResult<std::vector<Anchor>> resolve_anchor_list(std::span<const std::string> names) const;

  // --- screenshots and text recognition ----------------------------------
  VoidResult screenshot() const;
  CoreResult<std::string> screenshot_region(std::string_view name, std::string_view path) const;
  CoreResult<std::string> read_text(std::string_view name, std::string_view lang) const;

  // --- diagnostics -------------------------------------------------------
  CoreResult<AnchorTestResult> test_anchor(std::string_view name) const;
  CoreResult<MoveTestResult> move_test(std::string_view name) const;

  // --- script run (defined with the script API) --------------------------
  // Clears both flags, then runs the script to its end.
  VoidResult run_script(std::string_view script) const;
  // The same with the abort flag as it is: for a caller that cleared it when
  // it claimed the run, so that a Stop given since then is not lost.
  VoidResult run_script_keeping_abort(std::string_view script) const;
  // The interpreter's text of the script's syntax error ("Syntax error: …
  // (line L, position P)"), or nothing when it parses; nothing of it runs.
  std::optional<std::string> syntax_error(std::string_view script) const;

 private:
  struct PositionCache {
    std::mutex mutex;
    std::unordered_map<std::string, CachedPosition> entries;
  };
  struct Stats {
    std::mutex mutex;
    LocateStats value;
  };
  struct Events {
    std::mutex mutex;
    std::deque<LocateEvent> ring;
  };
  struct Located {
    Anchor anchor;
    CapturedFrame frame;
    MatchHit hit;
  };

  // locate, ended early when `abort` is set; the anchor test and the move
  // test pass none: they must work, and never touch, whatever a run's flag says.
  CoreResult<MatchHit> locate_with(const Anchor& anchor, const CapturedFrame& frame,
                                   const std::atomic<bool>* abort) const;
  // get_anchor, capture screen 0, locate.
  CoreResult<Located> locate_road(std::string_view name) const;
  CoreResult<CapturedFrame> capture_screen0() const;
  // Screen 0, given up when `abort` is set while the backend is at it.
  CoreResult<CapturedFrame> capture_screen0_with(const std::atomic<bool>* abort) const;
  // Finds the anchor, takes a fresh screenshot and cuts the found box out of
  // it; an empty box fails with `empty_region_error` as a Match error.
  CoreResult<RgbaImage> crop_found(std::string_view name, std::string empty_region_error) const;
  void store_position(const std::string& name, const MatchHit& hit) const;
  void push_locate_event(const std::string& anchor, std::string_view path, bool found, float score,
                         std::string strategy, std::uint64_t duration_us,
                         std::optional<std::string> matched_sample) const;
  void record_hit(std::string_view phase, const Anchor& anchor, const MatchHit& hit, std::uint64_t us) const;

  std::filesystem::path anchors_dir_;
  std::uint64_t position_cache_ttl_ms_ = kDefaultPositionCacheTtlMs;
  CaptureHandle capture_;
  InputHandle input_;
  MatcherHandle matcher_;
  ClockHandle clock_;
  std::shared_ptr<AnchorRegistry> registry_;
  std::shared_ptr<PositionCache> position_cache_;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<std::atomic<bool>> abort_requested_;
  std::shared_ptr<std::atomic<bool>> anchor_missed_;
  std::shared_ptr<Events> events_;
};

// Writes the INFO record that puts a found box and its click point next to
// the pointer's calibration; does nothing (and asks the backend nothing)
// when INFO is filtered out for qv_runtime.
void log_click_diagnosis(const Runtime& runtime, std::string_view name, const MatchHit& hit,
                         std::pair<std::int32_t, std::int32_t> click, const CapturedFrame& frame, std::string_view ctx);

}  // namespace qv_runtime
