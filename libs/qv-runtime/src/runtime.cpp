#include "qv_runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "do_zave/anchors_file.hpp"
#include "do_zave/utf8.hpp"
#include "qv_log/log.hpp"
#include "text_util.hpp"


namespace qv_runtime {
namespace {

constexpr std::string_view kTarget = "qv_runtime";

class RealClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  bool sleep_unless(std::chrono::milliseconds d, const std::atomic<bool>& stop) override {
    return sleep_real_unless(d, stop);
  }
};

}  // namespace

bool sleep_real_unless(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kStopCheckInterval));
  }
}

ClockHandle real_clock() {
  static const ClockHandle clock = std::make_shared<RealClock>();
  return clock;
}

Clock::time_point saturating_deadline(Clock::time_point start, std::uint64_t ms) {
  using ns = Clock::time_point::duration;
  const auto room = (Clock::time_point::max() - start).count();  // nanoseconds left
  constexpr std::uint64_t kNsPerMs = 1'000'000;
  if (room <= 0 || ms > static_cast<std::uint64_t>(room) / kNsPerMs) return Clock::time_point::max();
  return start + ns(static_cast<ns::rep>(ms * kNsPerMs));
}

std::uint64_t parse_position_cache_ttl(std::optional<std::string_view> raw) {
  if (!raw || !do_zave::is_valid_utf8(*raw)) return kDefaultPositionCacheTtlMs;
  std::string_view s = detail::trim_unicode_white_space(*raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultPositionCacheTtlMs;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultPositionCacheTtlMs;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultPositionCacheTtlMs;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t position_cache_ttl_from_env() {
  const char* v = std::getenv("QV_POSITION_CACHE_TTL_MS");
  if (!v) return parse_position_cache_ttl(std::nullopt);
  return parse_position_cache_ttl(std::string_view(v));
}

// --- registry ---------------------------------------------------------------

std::optional<Anchor> AnchorRegistry::get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = anchors_.find(std::string(name));
  if (it == anchors_.end()) return std::nullopt;
  return it->second;
}

std::vector<Anchor> AnchorRegistry::all_sorted() const {
  std::vector<Anchor> out;
  std::shared_lock lock(mutex_);
  // Sorted as pointers, copied once in order: moving whole anchors about in
  // the sort cost more than the copy.
  std::vector<const Anchor*> order;
  order.reserve(anchors_.size());
  for (const auto& [_, a] : anchors_) order.push_back(&a);
  // std::string compares by char, which is signed here: compare bytes unsigned.
  std::sort(order.begin(), order.end(), [](const Anchor* a, const Anchor* b) {
    return std::lexicographical_compare(a->name.begin(), a->name.end(), b->name.begin(), b->name.end(),
                                        [](char x, char y) {
                                          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                        });
  });
  out.reserve(order.size());
  for (const Anchor* a : order) out.push_back(*a);
  return out;
}

std::size_t AnchorRegistry::size() const {
  std::shared_lock lock(mutex_);
  return anchors_.size();
}

bool AnchorRegistry::any(const std::function<bool(const Anchor&)>& pred) const {
  std::shared_lock lock(mutex_);
  for (const auto& [_, a] : anchors_)
    if (pred(a)) return true;
  return false;
}

void AnchorRegistry::upsert(Anchor anchor) {
  std::unique_lock lock(mutex_);
  std::string key = anchor.name;
  anchors_.insert_or_assign(std::move(key), std::move(anchor));
}

bool AnchorRegistry::remove(std::string_view name) {
  std::unique_lock lock(mutex_);
  return anchors_.erase(std::string(name)) > 0;
}

// --- runtime ----------------------------------------------------------------

Runtime::Runtime(CaptureHandle capture, InputHandle input, MatcherHandle matcher, std::filesystem::path anchors_dir,
                 ClockHandle clock)
    : anchors_dir_(std::move(anchors_dir)),
      position_cache_ttl_ms_(position_cache_ttl_from_env()),
      capture_(std::move(capture)),
      input_(std::move(input)),
      matcher_(std::move(matcher)),
      clock_(clock ? std::move(clock) : real_clock()),
      registry_(std::make_shared<AnchorRegistry>()),
      position_cache_(std::make_shared<PositionCache>()),
      stats_(std::make_shared<Stats>()),
      abort_requested_(std::make_shared<std::atomic<bool>>(false)),
      anchor_missed_(std::make_shared<std::atomic<bool>>(false)),
      events_(std::make_shared<Events>()) {}

CoreResult<Anchor> Runtime::get_anchor(std::string_view name) const {
  auto a = registry_->get(name);
  if (!a) return std::unexpected(CoreError::unknown_anchor(std::string(name)));
  return std::move(*a);
}

std::vector<Anchor> Runtime::all_anchors() const { return registry_->all_sorted(); }

std::size_t Runtime::anchor_count() const { return registry_->size(); }

bool Runtime::any_anchor(const std::function<bool(const Anchor&)>& pred) const { return registry_->any(pred); }

void Runtime::upsert_anchor(Anchor anchor) { registry_->upsert(std::move(anchor)); }

bool Runtime::remove_anchor(std::string_view name) { return registry_->remove(name); }

VoidResult Runtime::load_anchors(const std::filesystem::path& path) {
  auto file = do_zave::parse_anchor_file(path);
  if (!file) return std::unexpected(do_zave::anchor_file_error_to_core(file.error()));
  load_anchors(std::move(*file));
  return {};
}

void Runtime::load_anchors(do_zave::AnchorFile file) {
  std::vector<Anchor> anchors;
  anchors.reserve(file.anchors.size());
  for (auto& def : file.anchors) anchors.push_back(do_zave::anchor_from_def(std::move(def)));
  registry_->upsert_all(std::move(anchors), [](const Anchor& a) {
    qv_log::debug(kTarget, "anchor geladen", {qv_log::field("name", a.name)});
  });
}

CoreError stop_error(std::string_view call) { return CoreError::other(fmt::format("{}: abgebrochen (Stopp)", call)); }

void Runtime::request_abort() const { abort_requested_->store(true, std::memory_order_relaxed); }
bool Runtime::is_abort_requested() const { return abort_requested_->load(std::memory_order_relaxed); }
void Runtime::clear_abort() const { abort_requested_->store(false, std::memory_order_relaxed); }
bool Runtime::anchor_missed() const { return anchor_missed_->load(std::memory_order_relaxed); }
void Runtime::set_anchor_missed(bool missed) const { anchor_missed_->store(missed, std::memory_order_relaxed); }

VoidResult check_frame_buffer(const CapturedFrame& frame) {
  const std::uint64_t need = std::uint64_t(frame.image.width) * frame.image.height * 4;
  if (frame.image.data.size() >= need) return {};
  return std::unexpected(CoreError::match(fmt::format("screen frame of {}x{} pixels holds {} bytes instead of {}",
                                                      frame.image.width, frame.image.height, frame.image.data.size(),
                                                      need)));
}

namespace {

// A screenshot through the portal may take seconds; a Stop must not wait for
// it. The capture runs on a thread of its own that finishes alone, its frame
// dropped, when the caller has been stopped meanwhile.
CoreResult<CapturedFrame> capture_unless_stopped(const CaptureHandle& capture, const std::atomic<bool>* stop) {
  if (!stop || stop->load(std::memory_order_relaxed)) return capture->capture_screen(0);
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<CoreResult<CapturedFrame>> result;
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, capture] {
      auto r = capture->capture_screen(0);
      std::lock_guard lock(pending->mutex);
      pending->result.emplace(std::move(r));
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return capture->capture_screen(0);
  }
  std::unique_lock lock(pending->mutex);
  while (!pending->result) {
    if (stop->load(std::memory_order_relaxed)) return std::unexpected(stop_error("screenshot"));
    pending->done.wait_for(lock, kStopCheckInterval);
  }
  return std::move(*pending->result);
}

}  // namespace

CoreResult<CapturedFrame> Runtime::capture_screen0() const { return capture_screen0_with(abort_requested_.get()); }

CoreResult<CapturedFrame> Runtime::capture_screen0_with(const std::atomic<bool>* abort) const {
  auto frame = capture_unless_stopped(capture_, abort);
  if (!frame) return frame;
  if (auto ok = check_frame_buffer(*frame); !ok) return std::unexpected(std::move(ok.error()));
  // Positions found in this frame are pixels of it: the input maps them.
  if (input_) input_->screen_size(frame->image.width, frame->image.height);
  return frame;
}

}  // namespace qv_runtime
