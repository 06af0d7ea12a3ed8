#include "private_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

extern char** environ;

namespace qv_portal::testing {

namespace {

constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

PrivateBus::PrivateBus() {
  char tmpl[] = "/tmp/korvane-bus-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  std::string config = kConfig;
  config.replace(config.find("@DIR@"), 5, dir_);
  const std::string config_path = dir_ + "/bus.conf";
  if (FILE* f = std::fopen(config_path.c_str(), "w")) {
    std::fputs(config.c_str(), f);
    std::fclose(f);
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 3);
  const std::string config_arg = "--config-file=" + config_path;
  char* argv[] = {const_cast<char*>("dbus-daemon"),       const_cast<char*>(config_arg.c_str()),
                  const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                  const_cast<char*>("--print-address=3"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    error_ = "dbus-daemon could not be started";
    return;
  }
  pid_ = pid;
  std::string line;
  char c;
  while (read(pipefd[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(pipefd[0]);
  if (line.empty()) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  address_ = line;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void PrivateBusEnvironment::SetUp() {
  bus_ = new PrivateBus();
  if (bus_->ok()) {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

void PrivateBusEnvironment::TearDown() {
  // GIO's shared session connection (dconf behind GSettings holds one, for
  // instance) raises SIGTERM in the process when its bus goes away; the
  // daemon's end at the end of the binary is no reason to end it.
  if (bus_ != nullptr && bus_->ok()) {
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
  }
  delete bus_;
  bus_ = nullptr;
}

}  // namespace qv_portal::testing
