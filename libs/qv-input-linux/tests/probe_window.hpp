#pragma once
// A probe window of tests/ (pointer_probe.py, entry_probe.py,
// monitor_probe.py) run as a child, and the lines it prints.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv_input_test {

class PointerProbe {
 public:
  explicit PointerProbe(const char* name = "pointer_probe.py", const char* seconds = "120") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string script = std::string(KORVANE_INPUT_TESTS_DIR) + "/" + name;
    const char* argv[] = {"/usr/bin/python3", script.c_str(), seconds, nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string line;
      char c;
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line.push_back(c);
          continue;
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        line.clear();
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  ~PointerProbe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  bool wait_for(const std::string& wanted, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l == wanted) return true;
      }
      return false;
    });
  }
  // A line equal to `wanted` among those from index `from` on.
  bool wait_for_after(const std::string& wanted, std::size_t from, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i] == wanted) return true;
      }
      return false;
    });
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string last_lines() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = lines_.size() > 8 ? lines_.size() - 8 : 0; i < lines_.size(); ++i) out += lines_[i] + "; ";
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qv_input_test
