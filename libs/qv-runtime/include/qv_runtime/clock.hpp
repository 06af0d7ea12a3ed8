#pragma once
// Monotonic time and sleeping as the runtime sees them. Production code uses
// the real clock; tests install a virtual one so that pauses, poll intervals
// and cache lifetimes can be checked without sleeping.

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
};

using ClockHandle = std::shared_ptr<Clock>;

// The process-wide real clock (steady_clock and this_thread::sleep_for).
ClockHandle real_clock();

// `start` plus `ms` milliseconds, saturating at the clock's largest instant
// instead of overflowing.
Clock::time_point saturating_deadline(Clock::time_point start, std::uint64_t ms);

}  // namespace qv_runtime
