#pragma once
// The input backend of a runtime whose RemoteDesktop session the desktop has
// not granted yet: its permission dialog may stay open for as long as the
// user leaves it. The runtime is stored at once, so anchors, captures, saves
// and the page work meanwhile; each input action fails with kInputWaiting
// until the session is there (or the backend chosen when it failed), then
// goes to that backend.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "qv_runtime/backends.hpp"

namespace qv_app_lib {

inline constexpr const char* kInputWaiting =
    "Eingabe wartet auf die Freigabe im Dialog des Desktops (Fernsteuerung erlauben) — bis dahin kein Klicken und "
    "Tippen";

class PendingInput final : public qv_runtime::InputBackend {
 public:
  // Hands every later action to `backend`; the first call wins.
  void bind(qv_runtime::InputHandle backend);
  // The backend once bound; null while the desktop is asked.
  qv_runtime::InputHandle bound() const;
  // bound(), waiting at most `limit` for it.
  qv_runtime::InputHandle wait_bound(std::chrono::milliseconds limit) const;

  qv_runtime::VoidResult move_to(std::int32_t x, std::int32_t y) override;
  qv_runtime::VoidResult click(qv_runtime::MouseButton button) override;
  qv_runtime::VoidResult button_down(qv_runtime::MouseButton button) override;
  qv_runtime::VoidResult button_up(qv_runtime::MouseButton button) override;
  qv_runtime::VoidResult scroll(std::int32_t dx, std::int32_t dy) override;
  qv_runtime::VoidResult key_down(const qv_runtime::Key& key) override;
  qv_runtime::VoidResult key_up(const qv_runtime::Key& key) override;
  qv_runtime::VoidResult type_text(std::string_view text) override;
  qv_runtime::VoidResult check_text(std::string_view text) override;
  qv_runtime::VoidResult press_combo(std::span<const qv_runtime::Modifier> modifiers,
                                     const qv_runtime::Key& key) override;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> calibration() override;
  // The captured screen's size is kept while the desktop is asked and handed
  // to the backend when it comes: a portal input maps positions with it.
  void screen_size(std::uint32_t width, std::uint32_t height) override;
  qv_runtime::InputGeometry geometry() override;

 private:
  template <typename Action>
  qv_runtime::VoidResult forward(Action&& action);

  mutable std::mutex mutex_;
  mutable std::condition_variable bound_cv_;
  qv_runtime::InputHandle backend_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_;
};

// What the runtime's input is now: a PendingInput's backend once bound,
// null while it waits; any other backend as it is.
qv_runtime::InputHandle current_input(const qv_runtime::InputHandle& input);

}  // namespace qv_app_lib
