#pragma once
// The pointer's recent motion as the input devices reported it: the cursor
// tracker's positions with the time of each move. It tells the recorder
// whether the ScreenCast's last cursor sample is older than the pointer's
// last move, and how far the pointer went since.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace qv_app_lib::recorder {

using TrailPosition = std::pair<std::int32_t, std::int32_t>;

// The devices' motion after some moment.
struct DeviceMotion {
  // Where the tracker stood at that moment; none when the trail no longer
  // reaches back so far.
  std::optional<TrailPosition> at_since;
  TrailPosition now;
};

class PointerTrail {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // About two seconds of a 1000 Hz mouse: moves within one millisecond are kept as one.
  static constexpr std::size_t kCapacity = 2048;

  void note(time_point at, TrailPosition position);
  // The motion after `since`; none when the devices showed none.
  std::optional<DeviceMotion> after(time_point since) const;

 private:
  struct Point {
    time_point at;
    TrailPosition position;
  };
  std::deque<Point> points_;
};

}  // namespace qv_app_lib::recorder
