#include "qv_app_lib/pending_input.hpp"

namespace qv_app_lib {

void PendingInput::bind(qv_runtime::InputHandle backend) {
  {
    std::lock_guard lock(mutex_);
    if (backend_ || !backend) return;
    // Told under the lock, so no action reaches it before the size does.
    if (screen_) backend->screen_size(screen_->first, screen_->second);
    backend_ = std::move(backend);
  }
  bound_cv_.notify_all();
}

qv_runtime::InputHandle PendingInput::bound() const {
  std::lock_guard lock(mutex_);
  return backend_;
}

qv_runtime::InputHandle PendingInput::wait_bound(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  bound_cv_.wait_for(lock, limit, [this] { return backend_ != nullptr; });
  return backend_;
}

template <typename Action>
qv_runtime::VoidResult PendingInput::forward(Action&& action) {
  // The backend is called outside the lock: an action may take long (typing).
  auto backend = bound();
  if (!backend) return std::unexpected(qv_runtime::CoreError::input(kInputWaiting));
  return action(*backend);
}

qv_runtime::VoidResult PendingInput::move_to(std::int32_t x, std::int32_t y) {
  return forward([&](qv_runtime::InputBackend& b) { return b.move_to(x, y); });
}
qv_runtime::VoidResult PendingInput::click(qv_runtime::MouseButton button) {
  return forward([&](qv_runtime::InputBackend& b) { return b.click(button); });
}
qv_runtime::VoidResult PendingInput::button_down(qv_runtime::MouseButton button) {
  return forward([&](qv_runtime::InputBackend& b) { return b.button_down(button); });
}
qv_runtime::VoidResult PendingInput::button_up(qv_runtime::MouseButton button) {
  return forward([&](qv_runtime::InputBackend& b) { return b.button_up(button); });
}
qv_runtime::VoidResult PendingInput::scroll(std::int32_t dx, std::int32_t dy) {
  return forward([&](qv_runtime::InputBackend& b) { return b.scroll(dx, dy); });
}
qv_runtime::VoidResult PendingInput::key_down(const qv_runtime::Key& key) {
  return forward([&](qv_runtime::InputBackend& b) { return b.key_down(key); });
}
qv_runtime::VoidResult PendingInput::key_up(const qv_runtime::Key& key) {
  return forward([&](qv_runtime::InputBackend& b) { return b.key_up(key); });
}
qv_runtime::VoidResult PendingInput::type_text(std::string_view text) {
  return forward([&](qv_runtime::InputBackend& b) { return b.type_text(text); });
}
qv_runtime::VoidResult PendingInput::check_text(std::string_view text) {
  return forward([&](qv_runtime::InputBackend& b) { return b.check_text(text); });
}
qv_runtime::VoidResult PendingInput::press_combo(std::span<const qv_runtime::Modifier> modifiers,
                                                 const qv_runtime::Key& key) {
  return forward([&](qv_runtime::InputBackend& b) { return b.press_combo(modifiers, key); });
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> PendingInput::calibration() {
  auto backend = bound();
  return backend ? backend->calibration() : std::nullopt;
}

void PendingInput::screen_size(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  screen_ = std::pair{width, height};
  if (backend_) backend_->screen_size(width, height);
}

qv_runtime::InputGeometry PendingInput::geometry() {
  auto backend = bound();
  return backend ? backend->geometry() : qv_runtime::InputGeometry{};
}

qv_runtime::InputHandle current_input(const qv_runtime::InputHandle& input) {
  if (auto* pending = dynamic_cast<PendingInput*>(input.get())) return pending->bound();
  return input;
}

}  // namespace qv_app_lib
