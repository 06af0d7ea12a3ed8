// The file resolver for `import`: module files beneath one folder, reached
// without following any symbolic link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal.hpp"

namespace qv_rhai {

namespace {

constexpr std::size_t kMaxModuleBytes = std::size_t(16) << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<std::string, std::string> read_beneath(const std::string& root, std::string_view name) {
  std::string rel(name);
  if (!rel.ends_with(".rhai")) rel += ".rhai";
  if (rel.find('\0') != std::string::npos || rel.front() == '/') return std::unexpected("not a module name");
  std::vector<std::string> parts;
  for (std::size_t i = 0; i <= rel.size();) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string part = rel.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return std::unexpected("not a module name");
    parts.push_back(std::move(part));
    i = j + 1;
  }
  // The reason an entry could not be opened: a link is named as such.
  auto why = [](int at, const std::string& entry, int err) -> std::string {
    struct stat ls {};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at, entry.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(ls.st_mode))
      return entry + ": symbolic link refused";
    return entry + ": " + std::strerror(err);
  };
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(why(AT_FDCWD, root, errno));
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    int next = ::openat(dir.fd, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(why(dir.fd, parts[k], errno));
    ::close(dir.fd);
    dir.fd = next;
  }
  // O_NONBLOCK: a FIFO planted under the name must not hang the script.
  Fd file(::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return std::unexpected(why(dir.fd, parts.back(), errno));
  const auto too_large = [] { return "larger than " + std::to_string(kMaxModuleBytes >> 20) + " MiB"; };
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxModuleBytes) return std::unexpected(too_large());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(file.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::strerror(errno));
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.size() > kMaxModuleBytes) return std::unexpected(too_large());
  }
  return text;
}

}  // namespace

ModuleResolver file_module_resolver(std::string root) {
  return [root = std::move(root)](std::string_view name) -> std::expected<std::string, std::string> {
    if (name.empty()) return std::unexpected("not a module name");
    return read_beneath(root, name);
  };
}

}  // namespace qv_rhai
