// The lock that keeps two Korvanes (two session buses, two logins of one
// user) from writing the same project: an flock on the project's directory,
// so no file is added to the user's project and a crash releases it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "do_zave/files.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {
constexpr const char* kTarget = "qv_app_lib::commands";

// The process that holds an flock on the file (dev, ino), as /proc/locks
// lists it: "1: FLOCK  ADVISORY  WRITE 4241 fe:00:10952715 0 EOF".
std::optional<long> flock_holder(dev_t dev, ino_t ino) {
  std::ifstream in("/proc/locks");
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(dev), minor(dev), ino);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file_field;
    long pid = 0;
    if (!(fields >> number >> kind >> mode >> access >> pid >> file_field)) continue;
    if (kind == "FLOCK" && file_field == file && pid > 0) return pid;
  }
  return std::nullopt;
}

std::string open_elsewhere(std::optional<long> holder, const fs::path& root) {
  return fmt::format(
      "Das Projekt ist bereits in einer anderen Korvane-Instanz geöffnet ({}etwa in einer anderen Sitzung): {} — "
      "dort ein anderes Projekt öffnen oder Korvane beenden, dann erneut versuchen",
      holder ? fmt::format("pid {}, ", *holder) : std::string(), do_zave::utf8_lossy(root.native()));
}

}  // namespace

ProjectClaim::~ProjectClaim() {
  std::lock_guard lock(locks_->mutex);
  auto& held = locks_->held;
  auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.dev == dev_ && h.ino == ino_; });
  if (it == held.end() || --it->claims > 0) return;
  ::close(it->fd);
  held.erase(it);
}

std::expected<ProjectClaimHandle, std::string> claim_project_dir(AppState& state, const fs::path& root) {
  if (do_zave::contains_nul(root.native())) return nullptr;
  // Close-on-exec: a run_shell command or the browser started from here must
  // not keep the project locked after this Korvane has left it.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto locks = state.project_locks;
  std::lock_guard lock(locks->mutex);
  // Another path to a directory this Korvane holds (a reopen, a link) shares
  // its lock: a second open file description would conflict with it.
  for (auto& h : locks->held) {
    if (h.dev == st.st_dev && h.ino == st.st_ino) {
      ::close(fd);
      ++h.claims;
      return std::make_shared<const ProjectClaim>(locks, st.st_dev, st.st_ino);
    }
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      const auto holder = flock_holder(st.st_dev, st.st_ino);
      qv_log::warn(kTarget, "projekt ist in einer anderen Korvane-Instanz geöffnet — nicht geöffnet",
                   {qv_log::field("root", root.native()), qv_log::field("pid", holder.value_or(0))});
      return std::unexpected(open_elsewhere(holder, root));
    }
    qv_log::warn(kTarget,
                 "projekt kann nicht gesperrt werden — eine Korvane-Instanz einer anderen Sitzung könnte es "
                 "ebenfalls öffnen",
                 {qv_log::field("root", root.native()), qv_log::field("error", std::string(std::strerror(e)))});
    return nullptr;
  }
  locks->held.push_back({st.st_dev, st.st_ino, fd, 1});
  return std::make_shared<const ProjectClaim>(locks, st.st_dev, st.st_ino);
}

void make_project_current(AppState& state, const do_zave::Project& project, ProjectClaimHandle claim) {
  // The folder as it is now: a write that later finds another one (or none)
  // at its path is refused with where it went.
  auto pinned = do_zave::RootPin::pin(project.root);
  std::shared_ptr<const do_zave::RootPin> pin = pinned ? *pinned : nullptr;
  ProjectClaimHandle left;
  std::shared_ptr<const do_zave::RootPin> left_pin;
  {
    std::scoped_lock lock(state.project.mutex, state.project_claim.mutex, state.project_pin.mutex);
    state.project.value = project;
    left = std::exchange(state.project_claim.value, std::move(claim));
    left_pin = std::exchange(state.project_pin.value, std::move(pin));
  }
  // `left` and `left_pin` (the project switched away from) are released here, outside the locks.
}

std::optional<std::string> project_lost(const AppState& state) {
  auto pin = state.project_pin.get();
  if (!pin) return std::nullopt;
  if (auto lost = pin->lost()) return lost->message();
  return std::nullopt;
}

}  // namespace qv_app_lib
