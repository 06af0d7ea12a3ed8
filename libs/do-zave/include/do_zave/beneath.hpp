#pragma once
// Directories reached strictly beneath a root with no symbolic link followed.
// A project folder is something users copy and share: a link planted inside
// it (anchors/evil -> /home/user) must never make a write, rename or delete
// land outside. Linux 5.6+ resolves a whole path so with openat2
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); elsewhere, or when a seccomp
// filter refuses the call, a walk opens one component at a time with
// O_NOFOLLOW. Both refuse a link with the same error text.

#include <expected>
#include <filesystem>
#include <string>

#include "do_zave/error.hpp"
#include "do_zave/files.hpp"

namespace do_zave {

// The text of a refused link: "symbolischer Link verweigert: <path>".
IoError link_refused(const std::filesystem::path& where);
bool is_link_refusal(const IoError& e);

class Beneath {
 public:
  enum class Resolve { Auto, Walk };

  // Opens `root` itself; links on the way to the root are followed (it is the
  // user's own choice of folder).
  static std::expected<Beneath, IoError> open(const std::filesystem::path& root, Resolve how = Resolve::Auto);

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

}  // namespace do_zave
