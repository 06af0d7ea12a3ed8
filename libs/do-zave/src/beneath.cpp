#include "do_zave/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <climits>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace do_zave {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of a relative path; nullopt for an absolute path or "..".
std::optional<std::vector<std::string>> components(const fs::path& rel) {
  if (rel.is_absolute()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : rel) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    out.push_back(s);
  }
  return out;
}

IoError escapes(const fs::path& root, const fs::path& rel) {
  return IoError::custom(fmt::format("Pfad verlässt den Ordner {}: {}", root.native(), rel.native()));
}

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; -errno on failure
// (-ENOSYS where the kernel or a filter lacks it).
int openat2_beneath(int dirfd, const fs::path& rel) {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const char* p = rel.empty() ? "." : rel.c_str();
  long fd = ::syscall(SYS_openat2, dirfd, p, &how, sizeof how);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

bool is_link_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

IoError link_refused(const fs::path& where) {
  return IoError::custom(fmt::format("symbolischer Link verweigert: {}", where.native()));
}

bool is_link_refusal(const IoError& e) { return e.code == 0 && e.text.starts_with("symbolischer Link verweigert: "); }

namespace {

// The pins held, by path; a path opened as a project twice (two programs in
// one process) has two.
std::mutex& pins_mutex() {
  static std::mutex m;
  return m;
}
std::vector<const RootPin*>& pins() {
  static std::vector<const RootPin*> all;
  return all;
}

// "/a/b/./c/" and "/a/b/c" are one path.
std::string pin_key(const fs::path& root) {
  fs::path p = root.lexically_normal();
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::expected<std::shared_ptr<const RootPin>, IoError> RootPin::pin(const fs::path& root) {
  if (contains_nul(root.native()))
    return std::unexpected(IoError::custom("file name contained an unexpected NUL byte"));
  UniqueFd fd{::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  std::shared_ptr<const RootPin> made(new RootPin(root, pin_key(root), std::move(fd), st.st_dev, st.st_ino));
  std::lock_guard lock(pins_mutex());
  pins().push_back(made.get());
  return made;
}

RootPin::~RootPin() {
  std::lock_guard lock(pins_mutex());
  std::erase(pins(), this);
}

bool RootPin::holds(int fd) const {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

IoError RootPin::refusal() const {
  // Where the pinned folder is now, as the kernel names it; a removed one
  // has no links left (and its name gets " (deleted)").
  struct stat st {};
  const bool removed = ::fstat(fd_.get(), &st) != 0 || st.st_nlink == 0;
  std::string now;
  if (!removed) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd_.get()).c_str(), buf, sizeof buf);
    if (n > 0) now.assign(buf, static_cast<std::size_t>(n));
  }
  if (removed || now.empty() || now.ends_with(" (deleted)")) {
    return IoError::custom(fmt::format(
        "Der Projektordner {} wurde gelöscht — nichts wurde geschrieben; ein anderes Projekt öffnen oder anlegen",
        root_.native()));
  }
  return IoError::custom(fmt::format(
      "Der Projektordner {} wurde verschoben nach {} — nichts wurde geschrieben; das Projekt dort neu öffnen",
      root_.native(), now));
}

std::optional<IoError> RootPin::lost() const {
  UniqueFd fd{::open(root_.empty() ? "." : root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (holds(fd.get())) return std::nullopt;
  return refusal();
}

std::optional<IoError> RootPin::check(const fs::path& root, int fd) {
  const std::string key = pin_key(root);
  std::lock_guard lock(pins_mutex());
  const RootPin* newest = nullptr;
  for (const RootPin* p : pins()) {
    if (p->key_ != key) continue;
    if (p->holds(fd)) return std::nullopt;
    newest = p;
  }
  if (newest == nullptr) return std::nullopt;
  return newest->refusal();
}

std::expected<Beneath, IoError> Beneath::open_unpinned(const fs::path& root) {
  if (contains_nul(root.native()))
    return std::unexpected(IoError::custom("file name contained an unexpected NUL byte"));
  UniqueFd fd{::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  return Beneath(root, std::move(fd), Resolve::Auto);
}

std::expected<Beneath, IoError> Beneath::open(const fs::path& root, Resolve how) {
  if (contains_nul(root.native()))
    return std::unexpected(IoError::custom("file name contained an unexpected NUL byte"));
  UniqueFd fd{::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  const int err = errno;
  if (auto lost = RootPin::check(root, fd.get())) return std::unexpected(std::move(*lost));
  if (!fd) return std::unexpected(IoError::from_errno(err));
  return Beneath(root, std::move(fd), how);
}

std::expected<UniqueFd, IoError> Beneath::walk(const fs::path& rel, bool create) const {
  auto parts = components(rel);
  if (!parts) return std::unexpected(escapes(root_, rel));
  UniqueFd cur{::dup(fd_.get())};
  if (!cur) return std::unexpected(IoError::from_errno(errno));
  fs::path at = root_;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    at /= name;
    UniqueFd next{::openat(cur.get(), name.c_str(), kDirFlags)};
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::from_errno(errno));
      }
      next = UniqueFd{::openat(cur.get(), name.c_str(), kDirFlags)};
    }
    if (!next) {
      int err = errno;
      // O_NOFOLLOW with O_DIRECTORY answers ENOTDIR for a link; ELOOP elsewhere.
      if ((err == ELOOP || err == ENOTDIR) && is_link_at(cur.get(), name)) return std::unexpected(link_refused(at));
      // As mkdir -p: a file where the last directory should be is "exists".
      if (err == ENOTDIR && create && i + 1 == parts->size()) err = EEXIST;
      return std::unexpected(IoError::from_errno(err));
    }
    cur = std::move(next);
  }
  return cur;
}

std::expected<UniqueFd, IoError> Beneath::dir(const fs::path& rel, bool create) const {
  if (contains_nul(rel.native())) return std::unexpected(IoError::custom("file name contained an unexpected NUL byte"));
  if (how_ == Resolve::Auto) {
    int fd = openat2_beneath(fd_.get(), rel);
    if (fd >= 0) return UniqueFd{fd};
    // A link or an escape is named by the walk, which finds the component;
    // a missing kernel call or a missing directory to create goes there too.
    bool walk_it = fd == -ELOOP || fd == -EXDEV || fd == -ENOSYS || fd == -EPERM || fd == -E2BIG ||
                   ((fd == -ENOENT || fd == -ENOTDIR) && create);
    if (!walk_it) return std::unexpected(IoError::from_errno(-fd));
  }
  return walk(rel, create);
}

std::expected<std::pair<UniqueFd, std::string>, IoError> Beneath::parent(const fs::path& rel, bool create) const {
  auto parts = components(rel);
  if (!parts || parts->empty()) return std::unexpected(escapes(root_, rel));
  fs::path dir_rel;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) dir_rel /= (*parts)[i];
  auto d = dir(dir_rel, create);
  if (!d) return std::unexpected(d.error());
  return std::make_pair(std::move(*d), parts->back());
}

std::expected<UniqueFd, IoError> Beneath::open_regular(const fs::path& rel) const {
  auto p = parent(rel);
  if (!p) return std::unexpected(p.error());
  auto& [dirfd, name] = *p;
  UniqueFd fd{::openat(dirfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!fd) {
    int err = errno;
    if (err == ELOOP && is_link_at(dirfd.get(), name)) return std::unexpected(link_refused(root_ / rel));
    return std::unexpected(IoError::from_errno(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom("keine reguläre Datei"));
  return fd;
}

std::expected<UniqueFd, IoError> Beneath::open_write(const fs::path& rel, int flags, mode_t mode,
                                                     bool create_dirs) const {
  auto p = parent(rel, create_dirs);
  if (!p) return std::unexpected(p.error());
  auto& [dirfd, name] = *p;
  // O_NONBLOCK: a FIFO in the file's place would block the open until some
  // reader came; it is refused below like any other file that is not regular.
  const int access = (flags & O_ACCMODE) == O_RDWR ? O_RDWR : O_WRONLY;
  UniqueFd fd{::openat(dirfd.get(), name.c_str(),
                       access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (flags & ~O_ACCMODE), mode)};
  struct stat st {};
  if (!fd) {
    int err = errno;
    if ((err == ELOOP || err == EEXIST) && is_link_at(dirfd.get(), name))
      return std::unexpected(link_refused(root_ / rel));
    if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode)) {
      return std::unexpected(IoError::custom("keine reguläre Datei"));
    }
    return std::unexpected(IoError::from_errno(err));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom("keine reguläre Datei"));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, IoError> Beneath::read_text(const fs::path& rel, std::uint64_t max_bytes) const {
  auto fd = open_regular(rel);
  if (!fd) return std::unexpected(fd.error());
  auto text = read_fd_bounded(fd->get(), max_bytes);
  if (!text) return std::unexpected(text.error());
  if (!is_valid_utf8(*text)) return std::unexpected(IoError::custom("stream did not contain valid UTF-8"));
  return text;
}

std::expected<void, IoError> Beneath::write_atomic(const fs::path& rel, std::string_view bytes,
                                                   bool create_dirs) const {
  auto p = parent(rel, create_dirs);
  if (!p) return std::unexpected(p.error());
  auto& [dirfd, name] = *p;
  // The rename would replace a link with our file; the user's link is kept
  // and the write refused, as for a link on the way.
  if (is_link_at(dirfd.get(), name)) return std::unexpected(link_refused(root_ / rel));
  return write_file_atomic_at(dirfd.get(), name, bytes);
}

std::expected<void, IoError> Beneath::remove_tree(const fs::path& rel) const {
  auto p = parent(rel);
  if (!p) return std::unexpected(p.error());
  auto& [dirfd, name] = *p;
  if (is_link_at(dirfd.get(), name)) return std::unexpected(link_refused(root_ / rel));
  if (int r = remove_tree_at(dirfd.get(), name); r != 0) return std::unexpected(IoError::from_errno(-r));
  return {};
}

std::optional<fs::path> Beneath::relative(const fs::path& full) const {
  auto rel = full.lexically_normal().lexically_relative(root_.lexically_normal());
  if (rel.empty() || rel == "." || rel.native().starts_with("..")) return std::nullopt;
  return rel;
}

std::expected<std::vector<std::string>, int> list_dir_at(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

int remove_tree_at(int parent, const std::string& name, const std::function<void()>& step) {
  UniqueFd dir{::openat(parent, name.c_str(), kDirFlags)};
  if (!dir) return -errno;
  auto names = list_dir_at(dir.get());
  if (!names) return -names.error();
  for (const auto& entry : *names) {
    struct stat st {};
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (S_ISDIR(st.st_mode)) {
      if (int r = remove_tree_at(dir.get(), entry, step); r != 0) return r;
    } else {
      if (::unlinkat(dir.get(), entry.c_str(), 0) != 0) return -errno;
      if (step) step();
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return -errno;
  if (step) step();
  return 0;
}

std::expected<std::string, IoError> read_sample_file(const fs::path& anchors_dir, const fs::path& path) {
  if (contains_nul(path.native()))
    return std::unexpected(IoError::custom("file name contained an unexpected NUL byte"));
  if (path.is_absolute()) return read_regular_file(path, kMaxSampleBytes);
  auto tree = Beneath::open(anchors_dir);
  if (!tree) return std::unexpected(tree.error());
  auto fd = tree->open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  return read_fd_bounded(fd->get(), kMaxSampleBytes);
}

}  // namespace do_zave
