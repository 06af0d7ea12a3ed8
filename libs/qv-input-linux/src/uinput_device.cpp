#include "qv_input_linux/uinput_device.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "do_zave/error.hpp"

namespace qv_input_linux {
namespace {

class SystemDeviceIo final : public DeviceIo {
 public:
  int open(const char* path, int flags) override {
    int fd;
    do {
      fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -errno : fd;
  }
  int ioctl(int fd, unsigned long request, std::uintptr_t arg) override {
    int rc;
    do {
      rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -errno : rc;
  }
  ssize_t write(int fd, const void* data, std::size_t len) override {
    ssize_t n;
    do {
      n = ::write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
  }
  void close(int fd) override { ::close(fd); }
};

std::mutex g_io_mutex;
std::shared_ptr<DeviceIo>& io_slot() {
  static std::shared_ptr<DeviceIo> io = std::make_shared<SystemDeviceIo>();
  return io;
}

// Writes all bytes; a short write is continued where it stopped.
std::expected<void, int> write_all(DeviceIo& io, int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    ssize_t n = io.write(fd, p, len);
    if (n < 0) return std::unexpected(static_cast<int>(-n));
    if (n == 0) return std::unexpected(EIO);
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::shared_ptr<DeviceIo> device_io() {
  std::lock_guard lock(g_io_mutex);
  return io_slot();
}

void set_device_io(std::shared_ptr<DeviceIo> io) {
  std::lock_guard lock(g_io_mutex);
  io_slot() = io ? std::move(io) : std::make_shared<SystemDeviceIo>();
}

std::string os_error_text(int err) { return do_zave::IoError::from_errno(err).message(); }

std::expected<VirtualDevice, int> VirtualDevice::create(const DeviceSpec& spec) {
  auto io = device_io();
  int fd = io->open(kUinputPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(-fd);
  // From here the handle is owned; an early return closes it and nothing remains.
  VirtualDevice dev(io, fd);
  auto call = [&](unsigned long request, std::uintptr_t arg) -> int {
    int rc = io->ioctl(fd, request, arg);
    return rc < 0 ? -rc : 0;
  };

  uinput_setup setup{};
  setup.id.bustype = kBusUsb;
  setup.id.vendor = kVendor;
  setup.id.product = kProduct;
  setup.id.version = kVersion;
  std::strncpy(setup.name, spec.name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
  if (int e = call(UI_DEV_SETUP, reinterpret_cast<std::uintptr_t>(&setup))) return std::unexpected(e);

  if (!spec.keys.empty()) {
    if (int e = call(UI_SET_EVBIT, EV_KEY)) return std::unexpected(e);
    for (auto code : spec.keys) {
      if (int e = call(UI_SET_KEYBIT, code)) return std::unexpected(e);
    }
  }
  if (!spec.abs_axes.empty()) {
    if (int e = call(UI_SET_EVBIT, EV_ABS)) return std::unexpected(e);
    for (const auto& axis : spec.abs_axes) {
      uinput_abs_setup abs{};
      abs.code = axis.code;
      abs.absinfo.value = axis.value;
      abs.absinfo.minimum = axis.minimum;
      abs.absinfo.maximum = axis.maximum;
      abs.absinfo.fuzz = axis.fuzz;
      abs.absinfo.flat = axis.flat;
      abs.absinfo.resolution = axis.resolution;
      if (int e = call(UI_ABS_SETUP, reinterpret_cast<std::uintptr_t>(&abs))) return std::unexpected(e);
    }
  }
  if (!spec.rel_axes.empty()) {
    if (int e = call(UI_SET_EVBIT, EV_REL)) return std::unexpected(e);
    for (auto code : spec.rel_axes) {
      if (int e = call(UI_SET_RELBIT, code)) return std::unexpected(e);
    }
  }
  if (int e = call(UI_DEV_CREATE, 0)) return std::unexpected(e);
  return dev;
}

VirtualDevice::VirtualDevice(VirtualDevice&& other) noexcept
    : io_(std::move(other.io_)), fd_(std::exchange(other.fd_, -1)) {}

VirtualDevice& VirtualDevice::operator=(VirtualDevice&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) io_->close(fd_);
    io_ = std::move(other.io_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

VirtualDevice::~VirtualDevice() {
  if (fd_ >= 0) io_->close(fd_);
}

std::expected<void, int> VirtualDevice::emit(std::span<const InputEvent> events) {
  std::vector<input_event> batch(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    batch[i] = input_event{};
    batch[i].type = events[i].type;
    batch[i].code = events[i].code;
    batch[i].value = events[i].value;
  }
  if (!batch.empty()) {
    if (auto r = write_all(*io_, fd_, batch.data(), batch.size() * sizeof(input_event)); !r) return r;
  }
  input_event syn{};
  syn.type = EV_SYN;
  syn.code = SYN_REPORT;
  syn.value = 0;
  return write_all(*io_, fd_, &syn, sizeof syn);
}

}  // namespace qv_input_linux
