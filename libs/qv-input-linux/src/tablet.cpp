#include "qv_input_linux/tablet.hpp"

#include <linux/input-event-codes.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "qv_log/log.hpp"

namespace qv_input_linux::tablet {
namespace {

constexpr std::string_view kTarget = "qv_input_linux::tablet";
using do_zave::CoreError;
using namespace std::chrono_literals;

CoreError tablet_error(int err) { return CoreError::input(fmt::format("tablet emit: {}", os_error_text(err))); }

VoidResult emit(GuardedDevice& dev, std::span<const InputEvent> events) {
  if (auto r = dev.device.emit(events); !r) return std::unexpected(tablet_error(r.error()));
  return {};
}

std::int32_t axis_max(std::uint32_t extent) {
  return extent == 0 ? 0 : static_cast<std::int32_t>(std::min<std::uint32_t>(extent - 1, INT32_MAX));
}

}  // namespace

std::uint16_t tablet_button_code(MouseButton button) {
  return static_cast<std::uint16_t>(BTN_TOUCH + static_cast<unsigned>(button));
}

TabletBackend::TabletBackend(std::unique_ptr<UinputBackend> keyboard, VirtualDevice tablet, VirtualDevice scroll,
                             std::uint32_t width, std::uint32_t height)
    : keyboard_(std::move(keyboard)),
      tablet_(std::move(tablet)),
      scroll_(std::move(scroll)),
      width_(width),
      height_(height),
      axes_(width, height) {}

do_zave::CoreResult<std::unique_ptr<TabletBackend>> TabletBackend::create(std::uint32_t width, std::uint32_t height) {
  qv_log::debug(kTarget, "creating virtual tablet + scroll + keyboard",
                {qv_log::field("width", width), qv_log::field("height", height)});
  DeviceSpec tablet_spec;
  tablet_spec.name = kTabletName;
  tablet_spec.keys = {BTN_TOOL_PEN, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2};
  tablet_spec.abs_axes = {AbsAxis{ABS_X, 0, 0, axis_max(width), 0, 0, 10},
                          AbsAxis{ABS_Y, 0, 0, axis_max(height), 0, 0, 10}};
  auto tablet = VirtualDevice::create(tablet_spec);
  if (!tablet) return std::unexpected(tablet_error(tablet.error()));

  DeviceSpec scroll_spec;
  scroll_spec.name = kScrollName;
  scroll_spec.rel_axes = {REL_HWHEEL, REL_WHEEL};
  auto scroll = VirtualDevice::create(scroll_spec);
  if (!scroll) return std::unexpected(tablet_error(scroll.error()));

  auto keyboard = UinputBackend::keyboard_only();
  if (!keyboard) return std::unexpected(keyboard.error());
  std::this_thread::sleep_for(300ms);
  qv_log::info(kTarget, "Tablett-Eingabe aktiv (absolute Maus ohne Portal)",
               {qv_log::field("width", width), qv_log::field("height", height)});
  return std::make_unique<TabletBackend>(std::move(*keyboard), std::move(*tablet), std::move(*scroll), width, height);
}

VoidResult TabletBackend::move_to(std::int32_t x, std::int32_t y) {
  const auto at = axes_.value(x, y);
  if (!at) return std::unexpected(CoreError::input(fmt::format("move: {}", at.error())));
  {
    std::lock_guard lock(position_mutex_);
    last_position_ = *at;
  }
  std::lock_guard lock(tablet_.mutex);
  const InputEvent pen[] = {{EV_KEY, BTN_TOOL_PEN, 1}};
  if (auto r = emit(tablet_, pen); !r) return r;
  const InputEvent pos[] = {{EV_ABS, ABS_X, at->first}, {EV_ABS, ABS_Y, at->second}};
  if (auto r = emit(tablet_, pos); !r) return r;
  qv_log::info(kTarget, "tablet: abs-position gesendet",
               {qv_log::field("x", x), qv_log::field("y", y), qv_log::field("range_w", width_),
                qv_log::field("range_h", height_)});
  return {};
}

// Pen into proximity at the remembered position, then the button: a press
// works even when nothing was moved before it.
VoidResult TabletBackend::press_at_last_position(MouseButton button) {
  std::pair<std::int32_t, std::int32_t> pos;
  {
    std::lock_guard lock(position_mutex_);
    pos = last_position_;
  }
  std::lock_guard lock(tablet_.mutex);
  const InputEvent pen[] = {{EV_KEY, BTN_TOOL_PEN, 1}};
  if (auto r = emit(tablet_, pen); !r) return r;
  const InputEvent at[] = {{EV_ABS, ABS_X, pos.first}, {EV_ABS, ABS_Y, pos.second}};
  if (auto r = emit(tablet_, at); !r) return r;
  const InputEvent press[] = {{EV_KEY, tablet_button_code(button), 1}};
  return emit(tablet_, press);
}

VoidResult TabletBackend::click(MouseButton button) {
  if (auto r = press_at_last_position(button); !r) return r;
  std::this_thread::sleep_for(20ms);
  return button_up(button);
}

VoidResult TabletBackend::button_down(MouseButton button) { return press_at_last_position(button); }

VoidResult TabletBackend::button_up(MouseButton button) {
  std::lock_guard lock(tablet_.mutex);
  const InputEvent release[] = {{EV_KEY, tablet_button_code(button), 0}};
  return emit(tablet_, release);
}

VoidResult TabletBackend::scroll(std::int32_t dx, std::int32_t dy) {
  if (dx == 0 && dy == 0) return {};
  std::vector<InputEvent> batch;
  if (dy != 0) batch.push_back({EV_REL, REL_WHEEL, dy});
  if (dx != 0) batch.push_back({EV_REL, REL_HWHEEL, dx});
  std::lock_guard lock(scroll_.mutex);
  return emit(scroll_, batch);
}

VoidResult TabletBackend::key_down(const Key& key) { return keyboard_->key_down(key); }
VoidResult TabletBackend::key_up(const Key& key) { return keyboard_->key_up(key); }
VoidResult TabletBackend::type_text(std::string_view text) { return keyboard_->type_text(text); }
VoidResult TabletBackend::press_combo(std::span<const Modifier> modifiers, const Key& key) {
  return keyboard_->press_combo(modifiers, key);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> TabletBackend::calibration() {
  return std::pair{width_, height_};
}

}  // namespace qv_input_linux::tablet
