#pragma once
// The one error value of capture, input, matching and the runtime.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace do_zave {

// An operating-system I/O error: an errno code, or a free text for errors
// that carry no code.
struct IoError {
  int code = 0;
  std::string text;

  static IoError from_errno(int code) { return IoError{code, {}}; }
  static IoError custom(std::string text) { return IoError{0, std::move(text)}; }
  // "No such file or directory (os error 2)", or the free text.
  std::string message() const;
  // "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }" style.
  std::string debug() const;
};

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    Capture = 0,
    Input = 1,
    Match = 2,
    UnknownAnchor = 3,
    BelowThreshold = 4,
    Timeout = 5,
    PermissionDenied = 6,
    Unsupported = 7,
    Io = 8,
    Other = 9,
  };

  static CoreError capture(std::string text) { return CoreError(Kind::Capture, std::move(text)); }
  static CoreError input(std::string text) { return CoreError(Kind::Input, std::move(text)); }
  static CoreError match(std::string text) { return CoreError(Kind::Match, std::move(text)); }
  static CoreError unknown_anchor(std::string name) { return CoreError(Kind::UnknownAnchor, std::move(name)); }
  static CoreError below_threshold(float score, float required) {
    CoreError e(Kind::BelowThreshold, {});
    e.score_ = score;
    e.required_ = required;
    return e;
  }
  static CoreError timeout(std::uint64_t ms) {
    CoreError e(Kind::Timeout, {});
    e.ms_ = ms;
    return e;
  }
  static CoreError permission_denied(std::string text) { return CoreError(Kind::PermissionDenied, std::move(text)); }
  static CoreError unsupported() { return CoreError(Kind::Unsupported, {}); }
  static CoreError io(IoError err) {
    CoreError e(Kind::Io, {});
    e.io_ = std::move(err);
    return e;
  }
  static CoreError io_errno(int code) { return io(IoError::from_errno(code)); }
  static CoreError other(std::string text) { return CoreError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text of the text kinds (empty for the others).
  const std::string& text() const { return text_; }
  float score() const { return score_; }
  float required() const { return required_; }
  std::uint64_t ms() const { return ms_; }
  const IoError& io_error() const { return io_; }

  // The user-facing message, e.g. "screen capture failed: {}".
  std::string message() const;
  // The structural form used by log records, e.g. Capture("x").
  std::string debug() const;

  friend bool operator==(const CoreError& a, const CoreError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.score_ == b.score_ && a.required_ == b.required_ &&
           a.ms_ == b.ms_ && a.io_.code == b.io_.code && a.io_.text == b.io_.text;
  }

 private:
  CoreError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  float score_ = 0;
  float required_ = 0;
  std::uint64_t ms_ = 0;
  IoError io_;
};

template <typename T>
using CoreResult = std::expected<T, CoreError>;

// Shortest decimal form of a 32-bit float that reads back to the same value,
// without exponent and without ".0" for whole values ("0.85", "1").
std::string format_f32_plain(float v);

}  // namespace do_zave
