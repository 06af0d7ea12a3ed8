#pragma once
// Virtual input devices created through /dev/uinput. Every access to the
// device file goes through one small seam (open, ioctl, write, close) so the
// same device code can run against a recording stand-in where the machine
// has no uinput.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv_input_linux {

// The system calls on the device file. Each returns the call's result, or
// -errno on failure (never sets errno for the caller to read).
class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  virtual int open(const char* path, int flags) = 0;
  // `arg` is the ioctl's third argument: an integer or a pointer.
  virtual int ioctl(int fd, unsigned long request, std::uintptr_t arg) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t len) = 0;
  virtual void close(int fd) = 0;
};

// The seam devices use from now on; the real system calls unless replaced.
std::shared_ptr<DeviceIo> device_io();
// Replaces the seam for devices opened afterwards (tests); nullptr restores
// the real system calls. Open devices keep the seam they were opened with.
void set_device_io(std::shared_ptr<DeviceIo> io);

inline constexpr const char* kUinputPath = "/dev/uinput";

// One event of a batch, without its timestamp (always sent as zero).
struct InputEvent {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

struct AbsAxis {
  std::uint16_t code = 0;
  std::int32_t value = 0;
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t fuzz = 0;
  std::int32_t flat = 0;
  std::int32_t resolution = 0;
};

// What a device offers. Registered in this order: keys, absolute axes,
// relative axes.
struct DeviceSpec {
  std::string name;
  std::vector<std::uint16_t> keys;
  std::vector<AbsAxis> abs_axes;
  std::vector<std::uint16_t> rel_axes;
};

// The identity every device carries: USB, vendor 0x1234, product 0x5678, version 0x0111.
inline constexpr std::uint16_t kBusUsb = 0x03;
inline constexpr std::uint16_t kVendor = 0x1234;
inline constexpr std::uint16_t kProduct = 0x5678;
inline constexpr std::uint16_t kVersion = 0x0111;

// An open /dev/uinput handle on which a device has been created. Closing the
// handle (destruction) makes the kernel remove the device.
class VirtualDevice {
 public:
  // Opens /dev/uinput, sets name and identity, registers the capabilities and
  // creates the device. The error is the errno of the first failing step.
  static std::expected<VirtualDevice, int> create(const DeviceSpec& spec);

  VirtualDevice(VirtualDevice&& other) noexcept;
  VirtualDevice& operator=(VirtualDevice&& other) noexcept;
  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;
  ~VirtualDevice();

  // One report: the events with zero timestamps in one write, then one
  // SYN_REPORT in a second write. The error is an errno.
  std::expected<void, int> emit(std::span<const InputEvent> events);

 private:
  VirtualDevice(std::shared_ptr<DeviceIo> io, int fd) : io_(std::move(io)), fd_(fd) {}
  std::shared_ptr<DeviceIo> io_;
  int fd_ = -1;
};

// "Permission denied (os error 13)": the operating system's text for an errno.
std::string os_error_text(int err);

}  // namespace qv_input_linux
