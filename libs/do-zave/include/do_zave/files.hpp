#pragma once
// File helpers shared by the writers of the project files.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "do_zave/error.hpp"
#include "do_zave/utf8.hpp"

namespace do_zave {

// Replaces `path` with exactly `bytes`: writes a temporary file in the same
// directory, fsyncs it, renames it over `path` and fsyncs the directory, so a
// crash leaves either the old file or the new one, never a torn one. The new
// file gets mode 0666 before the umask, like a plain create. On failure the
// temporary file is removed and `path` is untouched. Temporary files of
// `path` left by writers that died before their rename (their process is
// gone) are removed on the way.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file as UTF-8 text. Invalid UTF-8 gives the custom error
// "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

// Creates a directory and its missing parents (mode 0777 before the umask).
// An existing directory is no error; anything else in the way fails with the
// error of the first mkdir that could not be done ("File exists (os error
// 17)" for a plain file).
std::expected<void, IoError> create_dir_all(const std::filesystem::path& path);

// These three functions refuse a path with a NUL byte ("file name
// contained an unexpected NUL byte") instead of acting on a shortened name.

// Whether a path or name from the page or a script carries a NUL byte (such
// a value would silently name a different file in the OS call).
bool contains_nul(std::string_view text);

}  // namespace do_zave
