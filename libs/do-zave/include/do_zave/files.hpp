#pragma once
// File helpers shared by the writers of the project files.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <cstdint>

#include "do_zave/error.hpp"
#include "do_zave/utf8.hpp"

namespace do_zave {

// Owns one open file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Replaces `path` with exactly `bytes`: writes a temporary file in the same
// directory, fsyncs it, renames it over `path` and fsyncs the directory, so a
// crash leaves either the old file or the new one, never a torn one. The new
// file gets mode 0666 before the umask, like a plain create. On failure the
// temporary file is removed and `path` is untouched. Temporary files of
// `path` left by writers that died before their rename (their process is
// gone) are removed on the way.
// `mode` (before the umask) is that of the new file: 0600 keeps a secret
// from ever being readable by others, not even for a moment.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                               unsigned mode = 0666);
// The same for the file `name` in the open directory `dirfd`.
std::expected<void, IoError> write_file_atomic_at(int dirfd, const std::string& name, std::string_view bytes,
                                                  unsigned mode = 0666);

// Reads a whole file as UTF-8 text. Invalid UTF-8 gives the custom error
// "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

// Creates a directory and its missing parents (mode 0777 before the umask).
// An existing directory is no error; anything else in the way fails with the
// error of the first mkdir that could not be done ("File exists (os error
// 17)" for a plain file).
std::expected<void, IoError> create_dir_all(const std::filesystem::path& path);

// Opens an existing regular file for reading. The open never waits (a FIFO
// without writer would block it for good) and a device, pipe or directory
// is refused at once with "keine reguläre Datei".
std::expected<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path);

// Reads what is left of `fd`; more than `max_bytes` fails with "Datei größer
// als <n> MiB" before the excess is held in memory.
std::expected<std::string, IoError> read_fd_bounded(int fd, std::uint64_t max_bytes);

// The whole regular file at `path`, at most `max_bytes` long.
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// These functions refuse a path with a NUL byte ("file name
// contained an unexpected NUL byte") instead of acting on a shortened name.

// Whether a path or name from the page or a script carries a NUL byte (such
// a value would silently name a different file in the OS call).
bool contains_nul(std::string_view text);

}  // namespace do_zave
