// korvane: the application core inside its window.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qv_app_lib/app.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_app_lib/recorder_host.hpp"
#include "qv_app_lib/state.hpp"
#include "qv_shell/program.hpp"

#ifdef KORVANE_TEST_HOOKS
#include "qv_input_linux/uinput_device.hpp"

namespace {

// Test builds on machines without /dev/uinput: QV_TEST_UINPUT_LOG names a
// file that stands in for the device node. Every device "created" on it
// accepts its set-up ioctls, and the input events it sends are appended to
// the file as raw struct input_event records.
class UinputLogFile final : public qv_input_linux::DeviceIo {
 public:
  explicit UinputLogFile(std::string path) : path_(std::move(path)) {}
  int open(const char* path, int flags) override {
    if (std::strcmp(path, qv_input_linux::kUinputPath) != 0) {
      const int fd = ::open(path, flags | O_CLOEXEC);
      return fd < 0 ? -errno : fd;
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    return fd < 0 ? -errno : fd;
  }
  int ioctl(int, unsigned long, std::uintptr_t) override { return 0; }
  ssize_t write(int fd, const void* data, std::size_t len) override {
    const ssize_t n = ::write(fd, data, len);
    return n < 0 ? -errno : n;
  }
  void close(int fd) override { ::close(fd); }

 private:
  std::string path_;
};

void install_test_seams() {
  const char* log = std::getenv("QV_TEST_UINPUT_LOG");
  if (log && *log) qv_input_linux::set_device_io(std::make_shared<UinputLogFile>(log));
}

}  // namespace
#else
namespace {
void install_test_seams() {}
}  // namespace
#endif

int main(int argc, char** argv) {
  install_test_seams();
  // GTK's, WebKit's and GIO's own log records join the application's log.
  qv_app_lib::install_glib_log_bridge();
  qv_shell::run_program(argc, argv, [](qv_shell::Shell& shell) -> qv_shell::CommandHandler {
    qv_app_lib::Services services = qv_app_lib::default_services();
    qv_app_lib::recorder::install_recorder(services);
    std::shared_ptr<qv_app_lib::App> app = qv_app_lib::start_app(shell, std::move(services));
    // A second start brings the window back, during a run with its Stop.
    shell.set_activation_handler([app, &shell] { qv_app_lib::show_for_second_start(app->state(), shell); });
    // Closing the window stops a run first, so that its outcome is logged and
    // no notification of it stays on the desktop.
    shell.set_close_handler([app](std::function<void()> proceed) {
      qv_app_lib::end_for_close(app->state(), std::move(proceed));
    });
    // The answers go on as the bodies wrote them, never parsed and written again.
    return [app](std::string cmd, nlohmann::json args, qv_shell::CommandReply reply) {
      app->invoke_text_answer(std::move(cmd), std::move(args),
                              [reply](qv_app_lib::TextResult r) { reply.text(std::move(r)); });
    };
  });
}
