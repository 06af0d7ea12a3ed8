#pragma once
// Absolute pointer through a virtual pen tablet, for desktops where a virtual
// absolute mouse lands inaccurately and no portal is wanted. Keys go through
// the keyboard-only uinput backend.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "qv_input_linux/uinput_backend.hpp"

namespace qv_input_linux::tablet {

inline constexpr const char* kTabletName = "Korvane Virtual Tablet";
inline constexpr const char* kScrollName = "Korvane Virtual Scroll";

// BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2 for Left, Right, Middle.
std::uint16_t tablet_button_code(MouseButton button);

class TabletBackend final : public qv_runtime::InputBackend {
 public:
  // Tablet axes 0..width-1 / 0..height-1 (resolution 10), the wheel device
  // and the keyboard; takes at least 600 ms.
  static do_zave::CoreResult<std::unique_ptr<TabletBackend>> create(std::uint32_t width, std::uint32_t height);

  VoidResult move_to(std::int32_t x, std::int32_t y) override;
  VoidResult click(MouseButton button) override;
  VoidResult button_down(MouseButton button) override;
  VoidResult button_up(MouseButton button) override;
  VoidResult scroll(std::int32_t dx, std::int32_t dy) override;
  VoidResult key_down(const Key& key) override;
  VoidResult key_up(const Key& key) override;
  VoidResult type_text(std::string_view text) override;
  VoidResult check_text(std::string_view text) override { return check_typeable(text); }
  VoidResult press_combo(std::span<const Modifier> modifiers, const Key& key) override;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> calibration() override;
  void screen_size(std::uint32_t width, std::uint32_t height) override { axes_.screen_size(width, height); }

  TabletBackend(std::unique_ptr<UinputBackend> keyboard, VirtualDevice tablet, VirtualDevice scroll,
                std::uint32_t width, std::uint32_t height);

 private:
  VoidResult press_at_last_position(MouseButton button);

  std::unique_ptr<UinputBackend> keyboard_;
  GuardedDevice tablet_;
  GuardedDevice scroll_;
  std::mutex position_mutex_;
  std::pair<std::int32_t, std::int32_t> last_position_{0, 0};  // axis values
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  AbsoluteAxes axes_;
};

}  // namespace qv_input_linux::tablet

namespace qv_input_linux {
using tablet::TabletBackend;
}
