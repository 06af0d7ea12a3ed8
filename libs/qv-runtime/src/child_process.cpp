#include "child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace qv_runtime::detail {

int check_spawn_args(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return EINVAL;
  }
  return 0;
}

void make_children_waitable() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  const bool ignored = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
  if (ignored) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr);
  } else if (current.sa_flags & SA_NOCLDWAIT) {
    // Keep whoever's handler is installed, only without the automatic reaping.
    current.sa_flags &= ~SA_NOCLDWAIT;
    ::sigaction(SIGCHLD, &current, nullptr);
  }
}

std::expected<int, int> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

}  // namespace qv_runtime::detail
