#pragma once
// Error values of the writers and readers of the JSON and TOML forms.

#include <string>

namespace do_zave {

// A writer could not produce its text: a path or a name that is not valid
// UTF-8 (the readers refuse such a file as a whole, so it is never written).
struct SerializeError {
  std::string message;
  friend bool operator==(const SerializeError&, const SerializeError&) = default;
};

inline constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";

inline SerializeError invalid_utf8_path_error() { return SerializeError{kInvalidUtf8Path}; }

inline constexpr const char* kInvalidUtf8Name = "name contains invalid UTF-8 characters";

inline SerializeError invalid_utf8_name_error() { return SerializeError{kInvalidUtf8Name}; }

// A reader refused its input; the message is the full error text
// ("missing field `threshold`", "invalid length 4, expected …").
struct DeserializeError {
  std::string message;
  friend bool operator==(const DeserializeError&, const DeserializeError&) = default;
};

}  // namespace do_zave
