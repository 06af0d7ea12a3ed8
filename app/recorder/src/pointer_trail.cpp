#include "qv_app_lib/recorder/pointer_trail.hpp"

namespace qv_app_lib::recorder {

void PointerTrail::note(time_point at, TrailPosition position) {
  if (!points_.empty() && at - points_.back().at < std::chrono::milliseconds(1) && at >= points_.back().at) {
    points_.back().position = position;
    return;
  }
  points_.push_back(Point{at, position});
  if (points_.size() > kCapacity) points_.pop_front();
}

std::optional<DeviceMotion> PointerTrail::after(time_point since) const {
  if (points_.empty() || points_.back().at <= since) return std::nullopt;
  DeviceMotion motion;
  motion.now = points_.back().position;
  // The newest point at or before `since` is where the pointer stood then.
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
    if (it->at <= since) {
      motion.at_since = it->position;
      break;
    }
  }
  return motion;
}

}  // namespace qv_app_lib::recorder
