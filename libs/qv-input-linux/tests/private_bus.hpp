#pragma once
// Gives this test process a session bus of its own, so that its fake portal
// can own org.freedesktop.portal.Desktop while other test processes run
// theirs in parallel. Only done inside the test environment (which provides
// dbus-daemon and a bus); elsewhere the bus stays unset and the tests skip.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace qv_input_test {

class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
    // No service directories: a name nobody owns stays unowned instead of
    // starting whatever portal the machine has installed.
    char config_path[] = "/tmp/korvane-test-bus-XXXXXX";
    int config_fd = mkstemp(config_path);
    if (config_fd < 0) return;
    config_path_ = config_path;
    const std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bool written = ::write(config_fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
    ::close(config_fd);
    if (!written) return;
    int fds[2];
    // The write end stays inheritable: the daemon prints its address there.
    if (pipe(fds) != 0) return;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string print = "--print-address=" + std::to_string(fds[1]);
    const std::string config_arg = "--config-file=" + config_path_;
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", print.c_str(), nullptr};
    int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      return;
    }
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(fds[0]);
    if (address.empty()) {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!config_path_.empty()) ::unlink(config_path_.c_str());
  }

 private:
  pid_t pid_ = -1;
  std::string config_path_;
};

}  // namespace qv_input_test
