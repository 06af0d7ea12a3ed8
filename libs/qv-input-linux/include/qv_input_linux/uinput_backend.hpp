#pragma once
// The basic input backend: a virtual absolute mouse and a virtual keyboard on
// /dev/uinput, typing through the German layout.

#include <cstdint>
#include <memory>
#include <mutex>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "do_zave/error.hpp"
#include "qv_input_linux/uinput_device.hpp"
#include "qv_runtime/backends.hpp"

namespace qv_input_linux {

using qv_runtime::Key;
using qv_runtime::Modifier;
using qv_runtime::MouseButton;
using qv_runtime::VoidResult;

inline constexpr const char* kMouseName = "Korvane Virtual Mouse";
inline constexpr const char* kKeyboardName = "Korvane Virtual Keyboard";
inline constexpr const char* kNoMouseText = "kein Maus-Device (keyboard-only Backend)";

// BTN_LEFT / BTN_RIGHT / BTN_MIDDLE for the button.
std::uint16_t button_code(MouseButton button);
// KEY_LEFTSHIFT, KEY_LEFTCTRL, KEY_LEFTALT, KEY_RIGHTALT, KEY_LEFTMETA.
std::uint16_t modifier_code(Modifier modifier);
// The evdev key code of a key; a character gives the key of its first stroke
// without that stroke's modifiers.
do_zave::CoreResult<std::uint16_t> key_code_for(const Key& key);

// A device with the mutex that serialises its emissions.
struct GuardedDevice {
  explicit GuardedDevice(VirtualDevice d) : device(std::move(d)) {}
  std::mutex mutex;
  VirtualDevice device;
};

// Where key events go: the virtual keyboard, or the portal session when there
// is no uinput. `send` delivers each event as a report of its own, in order.
class KeySink {
 public:
  virtual ~KeySink() = default;
  virtual VoidResult send(std::span<const InputEvent> events) = 0;
};

// The key operations of every backend, over any sink: one key down or up, the
// strokes of a text (3 ms, 3 ms, 8 ms per stroke) and a chord (3 ms, 3 ms).
VoidResult sink_key_event(KeySink& sink, const Key& key, std::int32_t value);
VoidResult sink_type_text(KeySink& sink, std::string_view text);
// Whether the German layout has a stroke for every character of the text.
VoidResult check_typeable(std::string_view text);
VoidResult sink_press_combo(KeySink& sink, std::span<const Modifier> modifiers, const Key& key);

// Creates "Korvane Virtual Keyboard" with every key code 1..255.
do_zave::CoreResult<VirtualDevice> create_virtual_keyboard();

// The absolute axes of a virtual pointer (0..width-1, 0..height-1), which
// the desktop spreads over its whole layout, and the captured screen whose
// pixels positions are given in: a screen captured at another size than the
// axes were made for (monitors added or their arrangement changed since) is
// scaled over, and a position off the screen is refused instead of being
// pushed to its edge.
class AbsoluteAxes {
 public:
  AbsoluteAxes(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  void screen_size(std::uint32_t width, std::uint32_t height);
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> value(std::int32_t x, std::int32_t y) const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t screen_w_ = 0;
  std::uint32_t screen_h_ = 0;
};

class UinputBackend final : public qv_runtime::InputBackend {
 public:
  // Mouse with absolute axes 0..width-1 / 0..height-1 plus the keyboard;
  // waits 300 ms so the desktop has picked the devices up.
  static do_zave::CoreResult<std::unique_ptr<UinputBackend>> create(std::uint32_t width, std::uint32_t height);
  // The keyboard alone (no mouse, width and height 0); also waits 300 ms.
  static do_zave::CoreResult<std::unique_ptr<UinputBackend>> keyboard_only();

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

  UinputBackend(std::optional<VirtualDevice> mouse, VirtualDevice keyboard, std::uint32_t width, std::uint32_t height);

 private:
  VoidResult emit_mouse(std::span<const InputEvent> events);

  class KeyboardSink final : public KeySink {
   public:
    explicit KeyboardSink(VirtualDevice d) : device_(std::move(d)) {}
    VoidResult send(std::span<const InputEvent> events) override;

   private:
    GuardedDevice device_;
  };

  std::unique_ptr<GuardedDevice> mouse_;  // absent in keyboard-only mode
  KeyboardSink keyboard_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  AbsoluteAxes axes_;
};

}  // namespace qv_input_linux
