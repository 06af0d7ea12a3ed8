#pragma once
// Directories reached strictly beneath a root with no symbolic link followed.
// A project folder is something users copy and share: a link planted inside
// it (anchors/evil -> /home/user) must never make a write, rename or delete
// land outside. Linux 5.6+ resolves a whole path so with openat2
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); elsewhere, or when a seccomp
// filter refuses the call, a walk opens one component at a time with
// O_NOFOLLOW. Both refuse a link with the same error text.

#include <sys/types.h>

#include <cstdint>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "do_zave/error.hpp"
#include "do_zave/files.hpp"

namespace do_zave {

// The text of a refused link: "symbolischer Link verweigert: <path>".
IoError link_refused(const std::filesystem::path& where);
bool is_link_refusal(const IoError& e);

// Every name but "." and ".." in the open directory `dirfd`; errno on failure.
std::expected<std::vector<std::string>, int> list_dir_at(int dirfd);

// Removes the directory `name` in `parent` with everything in it. Nothing is
// followed at any depth: a link inside is removed as the link, and a link
// at `name` itself is not a directory to remove (ENOTDIR). `step` runs after
// each removal. 0, or -errno of the first failure.
int remove_tree_at(int parent, const std::string& name, const std::function<void()>& step = {});

// The folder of a project the program has open. While a pin is held,
// Beneath::open of that path checks that the path still leads to the pinned
// folder: moved, removed or replaced under the program, its writes would
// otherwise land in whatever stands at the old path now (a ghost folder
// grows there, the moved project gets nothing). The refusal says where the
// folder went, or that it is gone.
class RootPin {
 public:
  // Pins the folder now at `root` (links to it followed).
  static std::expected<std::shared_ptr<const RootPin>, IoError> pin(const std::filesystem::path& root);
  ~RootPin();
  RootPin(const RootPin&) = delete;
  RootPin& operator=(const RootPin&) = delete;

  // Why `root` no longer leads to the pinned folder; nothing while it does.
  std::optional<IoError> lost() const;
  const std::filesystem::path& root() const { return root_; }

  // Used by Beneath::open: the refusal for `root` opened as `fd` (-1: the
  // open failed), or nothing when no pin holds that path or `fd` is its folder.
  static std::optional<IoError> check(const std::filesystem::path& root, int fd);

 private:
  RootPin(std::filesystem::path root, std::string key, UniqueFd fd, dev_t dev, ino_t ino)
      : root_(std::move(root)), key_(std::move(key)), fd_(std::move(fd)), dev_(dev), ino_(ino) {}
  bool holds(int fd) const;
  IoError refusal() const;

  std::filesystem::path root_;
  std::string key_;
  UniqueFd fd_;  // the pinned folder itself, wherever it is now
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

class Beneath {
 public:
  enum class Resolve { Auto, Walk };

  // Opens `root` itself; links on the way to the root are followed (it is the
  // user's own choice of folder). A pinned root that no longer leads to its
  // folder is refused (RootPin).
  static std::expected<Beneath, IoError> open(const std::filesystem::path& root, Resolve how = Resolve::Auto);
  // The same without the pin's check: a folder the user picks now (a project
  // opened or made), whatever was pinned at that path before.
  static std::expected<Beneath, IoError> open_unpinned(const std::filesystem::path& root);

  // The directory `rel` beneath the root ("" is the root itself); with
  // `create`, missing components are made (mode 0777 before the umask).
  // Absolute paths and ".." components are refused like links.
  std::expected<UniqueFd, IoError> dir(const std::filesystem::path& rel, bool create = false) const;

  // The directory holding `rel` and the last component's name, for the
  // *at() calls on that name (which must then not follow a link either).
  std::expected<std::pair<UniqueFd, std::string>, IoError> parent(const std::filesystem::path& rel,
                                                                  bool create = false) const;

  // Opens the existing regular file `rel` for reading (O_NOFOLLOW,
  // O_NONBLOCK so a FIFO never blocks); anything else is refused.
  std::expected<UniqueFd, IoError> open_regular(const std::filesystem::path& rel) const;

  // The whole regular file `rel` as UTF-8 text, at most `max_bytes` long
  // (open_regular, then the bound of read_fd_bounded).
  std::expected<std::string, IoError> read_text(const std::filesystem::path& rel, std::uint64_t max_bytes) const;

  // Opens the file `rel` for writing (O_WRONLY | O_CREAT | O_NOFOLLOW |
  // O_CLOEXEC plus `flags`, e.g. O_TRUNC or O_EXCL; O_RDWR among them opens
  // it for reading too) with `mode`; with
  // `create_dirs` the missing directories on the way are made. A link at
  // the file itself is refused like one on the way; so is anything but a
  // regular file ("keine reguläre Datei"), and the open never waits for a
  // FIFO's reader.
  std::expected<UniqueFd, IoError> open_write(const std::filesystem::path& rel, int flags, mode_t mode,
                                              bool create_dirs = false) const;

  // write_file_atomic_at on `rel`: a link there is refused, not replaced.
  std::expected<void, IoError> write_atomic(const std::filesystem::path& rel, std::string_view bytes,
                                            bool create_dirs = false) const;

  // remove_tree_at on `rel` (a directory below the root, never the root).
  std::expected<void, IoError> remove_tree(const std::filesystem::path& rel) const;

  // `full` relative to the root when it lies lexically below it.
  std::optional<std::filesystem::path> relative(const std::filesystem::path& full) const;

  const std::filesystem::path& root() const { return root_; }
  int fd() const { return fd_.get(); }

 private:
  Beneath(std::filesystem::path root, UniqueFd fd, Resolve how)
      : root_(std::move(root)), fd_(std::move(fd)), how_(how) {}
  std::expected<UniqueFd, IoError> walk(const std::filesystem::path& rel, bool create) const;

  std::filesystem::path root_;
  UniqueFd fd_;
  Resolve how_ = Resolve::Auto;
};

// The most of a sample image that is read, as much as the page's own image
// reads take.
inline constexpr std::uint64_t kMaxSampleBytes = std::uint64_t(64) << 20;

// The bytes of an anchor's sample `path`, read as the project's other files
// are: a relative path beneath `anchors_dir` with no link followed, an
// absolute one as it stands; either way a regular file only, opened without
// waiting on a FIFO, at most kMaxSampleBytes long.
std::expected<std::string, IoError> read_sample_file(const std::filesystem::path& anchors_dir,
                                                     const std::filesystem::path& path);

}  // namespace do_zave
