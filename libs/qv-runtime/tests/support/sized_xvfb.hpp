#pragma once
// An Xvfb of a given size for the tests that need an X server of their own;
// the display number is the server's choice (-displayfd), so tests in
// parallel never meet.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

class SizedXvfb {
 public:
  explicit SizedXvfb(const char* geometry) {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      // -noreset: without it the server resets when its last client leaves, and
      // a connection made meanwhile (another thread's, a busy machine's) fails.
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry, "-nolisten", "tcp", "-noreset",
               nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~SizedXvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SizedXvfb(const SizedXvfb&) = delete;
  SizedXvfb& operator=(const SizedXvfb&) = delete;

  const std::optional<std::string>& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> display_;
};
