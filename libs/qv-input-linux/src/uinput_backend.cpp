#include "qv_input_linux/uinput_backend.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qv_input_linux/layout.hpp"
#include "qv_log/log.hpp"

namespace qv_input_linux {
namespace {

constexpr std::string_view kTarget = "qv_input_linux";

using do_zave::CoreError;
using namespace std::chrono_literals;

constexpr std::array<std::uint16_t, 5> kModifierKeys = {KEY_LEFTSHIFT, KEY_LEFTCTRL, KEY_LEFTALT, KEY_RIGHTALT,
                                                        KEY_LEFTMETA};

CoreError os_error(int err) { return CoreError::input(os_error_text(err)); }

InputEvent key_ev(std::uint16_t code, std::int32_t value) { return {EV_KEY, code, value}; }

// Emits each event list as its own report while holding the device lock once.
VoidResult emit_reports(GuardedDevice& dev, std::initializer_list<std::span<const InputEvent>> reports) {
  std::lock_guard lock(dev.mutex);
  for (auto report : reports) {
    if (auto r = dev.device.emit(report); !r) return std::unexpected(os_error(r.error()));
  }
  return {};
}

}  // namespace

std::uint16_t button_code(MouseButton button) {
  return static_cast<std::uint16_t>((0x110u | static_cast<unsigned>(button)) & 0x1FFu);
}

std::uint16_t modifier_code(Modifier modifier) { return kModifierKeys[static_cast<std::size_t>(modifier)]; }

do_zave::CoreResult<std::uint16_t> key_code_for(const Key& key) {
  using qv_runtime::NamedKey;
  switch (key.kind) {
    case Key::Kind::Named:
      switch (key.named) {
        case NamedKey::Enter: return KEY_ENTER;
        case NamedKey::Escape: return KEY_ESC;
        case NamedKey::Tab: return KEY_TAB;
        case NamedKey::Backspace: return KEY_BACKSPACE;
        case NamedKey::Space: return KEY_SPACE;
        case NamedKey::Up: return KEY_UP;
        case NamedKey::Down: return KEY_DOWN;
        case NamedKey::Left: return KEY_LEFT;
        case NamedKey::Right: return KEY_RIGHT;
        case NamedKey::Home: return KEY_HOME;
        case NamedKey::End: return KEY_END;
        case NamedKey::PageUp: return KEY_PAGEUP;
        case NamedKey::PageDown: return KEY_PAGEDOWN;
        case NamedKey::Insert: return KEY_INSERT;
        case NamedKey::Delete: return KEY_DELETE;
      }
      break;
    case Key::Kind::F: {
      unsigned n = key.function;
      if (n >= 1 && n <= 10) return static_cast<std::uint16_t>(KEY_F1 + (n - 1));
      if (n == 11) return KEY_F11;
      if (n == 12) return KEY_F12;
      return std::unexpected(CoreError::input(fmt::format("F{} wird nicht unterstützt (gültig: F1..=F12)", n)));
    }
    case Key::Kind::Char: {
      auto strokes = char_to_strokes(key.ch);
      if (!strokes) return std::unexpected(CoreError::input(strokes.error().message()));
      return static_cast<std::uint16_t>(strokes->front().key);
    }
  }
  return std::unexpected(CoreError::input("unbekannte Taste"));
}

do_zave::CoreResult<VirtualDevice> create_virtual_keyboard() {
  DeviceSpec spec;
  spec.name = kKeyboardName;
  for (std::uint16_t code = 1; code <= 255; ++code) spec.keys.push_back(code);
  auto dev = VirtualDevice::create(spec);
  if (!dev) return std::unexpected(os_error(dev.error()));
  return std::move(*dev);
}

void AbsoluteAxes::screen_size(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  screen_w_ = width;
  screen_h_ = height;
}

std::expected<std::pair<std::int32_t, std::int32_t>, std::string> AbsoluteAxes::value(std::int32_t x,
                                                                                      std::int32_t y) const {
  std::lock_guard lock(mutex_);
  const std::uint32_t sw = screen_w_ != 0 ? screen_w_ : width_;
  const std::uint32_t sh = screen_h_ != 0 ? screen_h_ : height_;
  if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= sw || static_cast<std::uint32_t>(y) >= sh) {
    return std::unexpected(fmt::format("Position ({}, {}) liegt außerhalb des Bildschirms ({}×{})", x, y, sw, sh));
  }
  // The desktop takes value v of an axis 0..n-1 as the fraction v / n of
  // its layout, as pixel x is x / sw of the screen.
  const auto scaled = [](std::int32_t p, std::uint32_t screen, std::uint32_t axis) {
    if (screen == axis || axis == 0) return p;
    const auto v = std::llround(static_cast<double>(p) * axis / screen);
    return static_cast<std::int32_t>(std::min<long long>(v, static_cast<long long>(axis) - 1));
  };
  return std::pair{scaled(x, sw, width_), scaled(y, sh, height_)};
}

UinputBackend::UinputBackend(std::optional<VirtualDevice> mouse, VirtualDevice keyboard, std::uint32_t width,
                             std::uint32_t height)
    : mouse_(mouse ? std::make_unique<GuardedDevice>(std::move(*mouse)) : nullptr),
      keyboard_(std::move(keyboard)),
      width_(width),
      height_(height),
      axes_(width, height) {}

do_zave::CoreResult<std::unique_ptr<UinputBackend>> UinputBackend::create(std::uint32_t width, std::uint32_t height) {
  qv_log::debug(kTarget, "creating uinput devices (mouse + keyboard)",
                {qv_log::field("screen_width", width), qv_log::field("screen_height", height)});
  DeviceSpec mouse_spec;
  mouse_spec.name = kMouseName;
  mouse_spec.keys = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};
  auto axis_max = [](std::uint32_t extent) {
    // Screens wider than the axis type can hold saturate instead of wrapping.
    return extent == 0 ? 0 : static_cast<std::int32_t>(std::min<std::uint32_t>(extent - 1, INT32_MAX));
  };
  mouse_spec.abs_axes = {AbsAxis{ABS_X, 0, 0, axis_max(width), 0, 0, 0},
                         AbsAxis{ABS_Y, 0, 0, axis_max(height), 0, 0, 0}};
  mouse_spec.rel_axes = {REL_WHEEL};
  auto mouse = VirtualDevice::create(mouse_spec);
  if (!mouse) return std::unexpected(os_error(mouse.error()));
  auto keyboard = create_virtual_keyboard();
  if (!keyboard) return std::unexpected(keyboard.error());  // the mouse closes with `mouse`
  std::this_thread::sleep_for(300ms);
  qv_log::debug(kTarget, "uinput devices ready");
  return std::make_unique<UinputBackend>(std::move(*mouse), std::move(*keyboard), width, height);
}

do_zave::CoreResult<std::unique_ptr<UinputBackend>> UinputBackend::keyboard_only() {
  qv_log::debug(kTarget, "creating uinput device (keyboard only)");
  auto keyboard = create_virtual_keyboard();
  if (!keyboard) return std::unexpected(keyboard.error());
  std::this_thread::sleep_for(300ms);
  qv_log::debug(kTarget, "uinput keyboard ready");
  return std::make_unique<UinputBackend>(std::nullopt, std::move(*keyboard), 0, 0);
}

VoidResult UinputBackend::emit_mouse(std::span<const InputEvent> events) {
  if (!mouse_) return std::unexpected(CoreError::input(kNoMouseText));
  return emit_reports(*mouse_, {events});
}

VoidResult UinputBackend::KeyboardSink::send(std::span<const InputEvent> events) {
  std::lock_guard lock(device_.mutex);
  for (const auto& ev : events) {
    if (auto r = device_.device.emit(std::span(&ev, 1)); !r) return std::unexpected(os_error(r.error()));
  }
  return {};
}

VoidResult UinputBackend::move_to(std::int32_t x, std::int32_t y) {
  if (!mouse_) return std::unexpected(CoreError::input(kNoMouseText));
  const auto at = axes_.value(x, y);
  if (!at) return std::unexpected(CoreError::input(fmt::format("move: {}", at.error())));
  const InputEvent ev[] = {{EV_ABS, ABS_X, at->first}, {EV_ABS, ABS_Y, at->second}};
  return emit_reports(*mouse_, {ev});
}

VoidResult UinputBackend::click(MouseButton button) {
  if (!mouse_) return std::unexpected(CoreError::input(kNoMouseText));
  const InputEvent down[] = {key_ev(button_code(button), 1)};
  if (auto r = emit_reports(*mouse_, {down}); !r) return r;
  // Unlocked pause: other threads may use the mouse meanwhile.
  std::this_thread::sleep_for(30ms);
  const InputEvent up[] = {key_ev(button_code(button), 0)};
  return emit_reports(*mouse_, {up});
}

VoidResult UinputBackend::button_down(MouseButton button) {
  const InputEvent ev[] = {key_ev(button_code(button), 1)};
  return emit_mouse(ev);
}

VoidResult UinputBackend::button_up(MouseButton button) {
  const InputEvent ev[] = {key_ev(button_code(button), 0)};
  return emit_mouse(ev);
}

VoidResult UinputBackend::scroll(std::int32_t /*dx*/, std::int32_t dy) {
  // The mouse has no horizontal wheel; only the vertical steps are sent.
  if (dy == 0) return {};
  const InputEvent ev[] = {{EV_REL, REL_WHEEL, dy}};
  return emit_mouse(ev);
}

VoidResult sink_key_event(KeySink& sink, const Key& key, std::int32_t value) {
  auto code = key_code_for(key);
  if (!code) return std::unexpected(code.error());
  const InputEvent ev[] = {key_ev(*code, value)};
  return sink.send(ev);
}

VoidResult check_typeable(std::string_view text) {
  if (auto strokes = text_to_strokes(text); !strokes)
    return std::unexpected(CoreError::input(strokes.error().message()));
  return {};
}

VoidResult sink_type_text(KeySink& sink, std::string_view text) {
  auto strokes = text_to_strokes(text);
  if (!strokes) return std::unexpected(CoreError::input(strokes.error().message()));
  std::vector<InputEvent> press;
  std::vector<InputEvent> release;
  for (const auto& stroke : *strokes) {
    const bool shift = (stroke.modifiers & kStrokeShift) != 0;
    const bool altgr = (stroke.modifiers & kStrokeAltGr) != 0;
    const auto key = static_cast<std::uint16_t>(stroke.key);
    press.clear();
    release.clear();
    if (shift) press.push_back(key_ev(KEY_LEFTSHIFT, 1));
    if (altgr) press.push_back(key_ev(KEY_RIGHTALT, 1));
    if (altgr) release.push_back(key_ev(KEY_RIGHTALT, 0));
    if (shift) release.push_back(key_ev(KEY_LEFTSHIFT, 0));
    if (auto r = sink.send(press); !r) return r;
    std::this_thread::sleep_for(3ms);
    const InputEvent tap[] = {key_ev(key, 1), key_ev(key, 0)};
    if (auto r = sink.send(tap); !r) return r;
    std::this_thread::sleep_for(3ms);
    if (auto r = sink.send(release); !r) return r;
    std::this_thread::sleep_for(8ms);
  }
  return {};
}

VoidResult sink_press_combo(KeySink& sink, std::span<const Modifier> modifiers, const Key& key) {
  auto code = key_code_for(key);
  if (!code) return std::unexpected(code.error());
  std::vector<InputEvent> down;
  std::vector<InputEvent> up;
  down.reserve(modifiers.size());
  up.reserve(modifiers.size());
  for (auto m : modifiers) down.push_back(key_ev(modifier_code(m), 1));
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) up.push_back(key_ev(modifier_code(*it), 0));
  if (auto r = sink.send(down); !r) return r;
  std::this_thread::sleep_for(3ms);
  const InputEvent tap[] = {key_ev(*code, 1), key_ev(*code, 0)};
  if (auto r = sink.send(tap); !r) return r;
  std::this_thread::sleep_for(3ms);
  return sink.send(up);
}

VoidResult UinputBackend::key_down(const Key& key) { return sink_key_event(keyboard_, key, 1); }
VoidResult UinputBackend::key_up(const Key& key) { return sink_key_event(keyboard_, key, 0); }
VoidResult UinputBackend::type_text(std::string_view text) { return sink_type_text(keyboard_, text); }
VoidResult UinputBackend::press_combo(std::span<const Modifier> modifiers, const Key& key) {
  return sink_press_combo(keyboard_, modifiers, key);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> UinputBackend::calibration() {
  if (!mouse_) return std::nullopt;
  return std::pair{width_, height_};
}

}  // namespace qv_input_linux
