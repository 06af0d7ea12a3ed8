#pragma once
// Error values of the writers and readers of the JSON and TOML forms.

#include <string>

namespace do_zave {

// A writer could not produce its text. The only cause is a path that is not
// valid UTF-8.
struct SerializeError {
  std::string message;
  friend bool operator==(const SerializeError&, const SerializeError&) = default;
};

inline constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";

inline SerializeError invalid_utf8_path_error() { return SerializeError{kInvalidUtf8Path}; }

// A reader refused its input; the message is the full error text
// ("missing field `threshold`", "invalid length 4, expected …").
struct DeserializeError {
  std::string message;
  friend bool operator==(const DeserializeError&, const DeserializeError&) = default;
};

}  // namespace do_zave
