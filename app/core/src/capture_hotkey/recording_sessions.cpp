#include "qv_app_lib/capture_hotkey.hpp"

namespace qv_app_lib {

bool StateRecordingSessions::with_recording(const std::function<void(recorder::RecordingSession&)>& f) {
  std::lock_guard lock(state_->recording_state.mutex);
  auto& cur = state_->recording_state.value;
  auto* session = cur ? std::get_if<recorder::RecordingSession>(&cur->phase) : nullptr;
  if (!session) return false;
  f(*session);
  return true;
}

std::optional<recorder::RecordingSession> StateRecordingSessions::take_recording() {
  std::shared_ptr<RecordingState> old;
  {
    std::lock_guard lock(state_->recording_state.mutex);
    auto& cur = state_->recording_state.value;
    if (!cur || !std::holds_alternative<recorder::RecordingSession>(cur->phase)) return std::nullopt;
    old = std::exchange(cur, nullptr);
  }
  return std::move(std::get<recorder::RecordingSession>(old->phase));
}

}  // namespace qv_app_lib
