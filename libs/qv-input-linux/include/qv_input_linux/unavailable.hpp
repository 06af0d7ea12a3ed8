#pragma once
// The input backend of a runtime that found no way to send input: every
// action fails with the reason, so anchors, captures and scripts without
// input still work.

#include <string>

#include "qv_runtime/backends.hpp"

namespace qv_input_linux {

class UnavailableInput final : public qv_runtime::InputBackend {
 public:
  explicit UnavailableInput(std::string reason) : reason_(std::move(reason)) {}

  // Why input is unavailable and how to mend it, as the status line shows it.
  const std::string& reason() const { return reason_; }

  qv_runtime::VoidResult move_to(std::int32_t, std::int32_t) override { return refuse(); }
  qv_runtime::VoidResult click(qv_runtime::MouseButton) override { return refuse(); }
  qv_runtime::VoidResult button_down(qv_runtime::MouseButton) override { return refuse(); }
  qv_runtime::VoidResult button_up(qv_runtime::MouseButton) override { return refuse(); }
  qv_runtime::VoidResult scroll(std::int32_t, std::int32_t) override { return refuse(); }
  qv_runtime::VoidResult key_down(const qv_runtime::Key&) override { return refuse(); }
  qv_runtime::VoidResult key_up(const qv_runtime::Key&) override { return refuse(); }
  qv_runtime::VoidResult type_text(std::string_view) override { return refuse(); }
  qv_runtime::VoidResult press_combo(std::span<const qv_runtime::Modifier>, const qv_runtime::Key&) override {
    return refuse();
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> calibration() override { return std::nullopt; }

 private:
  qv_runtime::VoidResult refuse() const { return std::unexpected(qv_runtime::CoreError::input(reason_)); }
  std::string reason_;
};

}  // namespace qv_input_linux
