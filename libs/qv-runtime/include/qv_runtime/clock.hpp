#pragma once
// Monotonic time and sleeping as the runtime sees them. Production code uses
// the real clock; tests install a virtual one so that pauses, poll intervals
// and cache lifetimes can be checked without sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qv_runtime {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Sleeps as sleep_for but ends early once `stop` is set; false when it
  // was set (before or during the pause). A virtual clock need not override
  // it: it sleeps the whole pause at once and then looks at `stop`.
  virtual bool sleep_unless(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
    if (stop.load(std::memory_order_relaxed)) return false;
    sleep_for(duration);
    return !stop.load(std::memory_order_relaxed);
  }
};

// The steps in which a real pause looks at its stop flag: a Stop ends any
// wait of a script well within 100 ms.
inline constexpr std::chrono::milliseconds kStopCheckInterval{10};

using ClockHandle = std::shared_ptr<Clock>;

// The process-wide real clock (steady_clock and this_thread::sleep_for).
ClockHandle real_clock();

// A real pause of `d` that ends early once `stop` is set; false then.
bool sleep_real_unless(std::chrono::milliseconds d, const std::atomic<bool>& stop);

// `start` plus `ms` milliseconds, saturating at the clock's largest instant
// instead of overflowing.
Clock::time_point saturating_deadline(Clock::time_point start, std::uint64_t ms);

}  // namespace qv_runtime
