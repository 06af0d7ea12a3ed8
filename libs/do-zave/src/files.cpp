#include "do_zave/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <random>

#include <fmt/format.h>

namespace do_zave {
namespace {

// Closes a descriptor on scope exit unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.{:016x}.tmp", ::getpid(), rng());
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The OS would silently cut such a path at the NUL and act on another file.
bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

IoError nul_error() { return IoError::custom("file name contained an unexpected NUL byte"); }

bool is_hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The writer pid of `entry` when it is one of our temporary files for
// `target_name` (".<name>.<pid>.<16 hex digits>.tmp").
std::optional<pid_t> temp_file_owner(std::string_view entry, std::string_view target_name) {
  if (entry.size() < target_name.size() + 2 || entry[0] != '.' || entry.substr(1, target_name.size()) != target_name ||
      entry[target_name.size() + 1] != '.') {
    return std::nullopt;
  }
  std::string_view rest = entry.substr(target_name.size() + 2);  // "<pid>.<hex>.tmp"
  constexpr std::string_view kEnd = ".tmp";
  if (rest.size() < kEnd.size() || rest.substr(rest.size() - kEnd.size()) != kEnd) return std::nullopt;
  rest.remove_suffix(kEnd.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || !is_hex16(rest.substr(dot + 1))) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dot, pid);
  if (ec != std::errc() || end != rest.data() + dot || pid <= 0) return std::nullopt;
  return pid;
}

// A writer killed between creating its temporary file and the rename leaves
// the file behind; those of `path` whose process is gone are removed. Files
// of live processes (this one included) may still be in use and stay.
void remove_stale_temp_files(int dirfd, const std::string& target_name) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const auto pid = temp_file_owner(e->d_name, target_name);
    if (!pid || *pid == self) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                               unsigned mode) {
  if (has_nul(path)) return std::unexpected(nul_error());
  std::filesystem::path dir = path.parent_path();
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return std::unexpected(IoError::from_errno(errno));
  return write_file_atomic_at(d.fd, path.filename().native(), bytes, mode);
}

std::expected<void, IoError> write_file_atomic_at(int dirfd, const std::string& name, std::string_view bytes,
                                                  unsigned mode) {
  if (has_nul(name)) return std::unexpected(nul_error());
  // The temporary file lives beside the target so the rename stays within one
  // file system; a leading dot keeps it out of directory listings.
  const std::string tmp = "." + name + temp_suffix();
  remove_stale_temp_files(dirfd, name);
  Fd file{::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode)};
  if (file.fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto fail = [&](int code) {
    if (file.fd >= 0) ::close(file.release());
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return std::unexpected(IoError::from_errno(code));
  };
  if (!write_all(file.fd, bytes)) return fail(errno);
  if (::fsync(file.fd) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here cannot be undone and the
  // new content is already in place, so it is not reported.
  ::fsync(dirfd);
  return {};
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(nul_error());
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(out)) return std::unexpected(IoError::custom("stream did not contain valid UTF-8"));
  return out;
}

namespace {
bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::expected<void, IoError> create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (has_nul(path)) return std::unexpected(nul_error());
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int code = errno;
  if (code != ENOENT) {
    if (is_dir(path)) return {};
    return std::unexpected(IoError::from_errno(code));
  }
  // A parent is missing: make it first ("a/b/" has parent "a/b", handled as
  // "a/b" already existing once it is made).
  std::filesystem::path parent = path.parent_path();
  if (parent == path) return std::unexpected(IoError::custom("failed to create whole tree"));
  if (auto r = create_dir_all(parent); !r) return r;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  code = errno;
  if (is_dir(path)) return {};
  return std::unexpected(IoError::from_errno(code));
}

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(nul_error());
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom("keine reguläre Datei"));
  return fd;
}

std::expected<std::string, IoError> read_fd_bounded(int fd, std::uint64_t max_bytes) {
  auto too_large = [&] { return IoError::custom(fmt::format("Datei größer als {} MiB", max_bytes >> 20)); };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(too_large());
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read stops at the bound as well.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large());
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  return read_fd_bounded(fd->get(), max_bytes);
}

}  // namespace do_zave
