#pragma once
// The desktop clipboard as text, through the X11 CLIPBOARD selection. A
// process-wide owner thread keeps serving written text to other programs
// after clipboard_write_text returns.

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

namespace qv_runtime::script_api {

enum class ClipboardErrorKind {
  ContentNotAvailable,
  ClipboardNotSupported,
  ClipboardOccupied,
  ConversionFailure,
  Unknown
};

struct ClipboardError {
  ClipboardErrorKind kind = ClipboardErrorKind::Unknown;
  std::string detail;  // for Unknown
  std::string message() const;
};

// Full script texts: "clipboard init: {}" / "clipboard read: {}"; a wait
// for the owner's answer ends at once when `stop` is set.
std::expected<std::string, std::string> clipboard_read_text(const std::atomic<bool>* stop = nullptr);
// Full script texts: "clipboard init: {}" / "clipboard write: {}".
std::expected<void, std::string> clipboard_write_text(std::string_view text);

}  // namespace qv_runtime::script_api
