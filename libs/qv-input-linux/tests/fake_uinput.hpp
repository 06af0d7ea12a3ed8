#pragma once
// A stand-in for the kernel's /dev/uinput at the device seam: it checks the
// calls the way the uinput driver does (setup before create, axis ranges,
// whole input_event writes only after create) and records every ioctl and
// every write with the time it arrived.

#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qv_input_linux/uinput_device.hpp"

namespace qv_input_test {

using Clock = std::chrono::steady_clock;

struct IoctlCall {
  int fd;
  unsigned long request;
  std::uintptr_t value;  // integer argument (the SET_*BIT ioctls)
};

struct Write {
  Clock::time_point at;
  std::vector<input_event> events;
};

struct FakeDevice {
  int fd = -1;
  int open_flags = 0;
  bool setup_done = false;
  std::string name;
  input_id id{};
  std::vector<int> evbits;  // in registration order
  std::vector<int> keybits;
  std::vector<int> relbits;
  std::map<std::uint16_t, input_absinfo> abs;
  std::vector<std::uint16_t> abs_order;
  bool created = false;
  bool closed = false;
  std::vector<Write> writes;
};

// One report as the desktop would see it: the events before a SYN_REPORT.
struct Report {
  Clock::time_point at;  // arrival of the SYN_REPORT
  std::vector<qv_input_linux::InputEvent> events;
};

class FakeUinput final : public qv_input_linux::DeviceIo {
 public:
  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, std::uintptr_t arg) override;
  ssize_t write(int fd, const void* data, std::size_t len) override;
  void close(int fd) override;

  // Failure injection.
  void fail_open(int nth, int err);                              // the nth open (0-based) fails
  void fail_create(const std::string& name, int err);            // UI_DEV_CREATE of that device
  void fail_write(const std::string& name, int after, int err);  // writes after `after` succeed
  void short_writes(bool on);                                    // accept at most one event per write

  // Inspection (copies, safe while other threads emit).
  std::vector<FakeDevice> devices() const;
  std::optional<FakeDevice> device(const std::string& name) const;  // the newest with that name
  std::vector<Report> reports(const std::string& name) const;
  // Every write of the device was either a batch of events or one SYN_REPORT
  // alone, strictly alternating, all with zero timestamps.
  ::testing::AssertionResult well_formed(const std::string& name) const;
  std::vector<IoctlCall> ioctls() const;
  void clear_writes();
  int open_count() const;

 private:
  FakeDevice* find(int fd);
  mutable std::mutex mutex_;
  std::vector<FakeDevice> devices_;
  std::vector<IoctlCall> ioctls_;
  int next_fd_ = 100;
  int opens_ = 0;
  std::map<int, int> open_failures_;
  std::map<std::string, int> create_failures_;
  struct WriteFailure {
    int after;
    int err;
  };
  std::map<std::string, WriteFailure> write_failures_;
  bool short_writes_ = false;
};

// Installs a fresh FakeUinput as the device seam for the scope.
class ScopedFakeUinput {
 public:
  ScopedFakeUinput() : fake_(std::make_shared<FakeUinput>()) { qv_input_linux::set_device_io(fake_); }
  ~ScopedFakeUinput() { qv_input_linux::set_device_io(nullptr); }
  FakeUinput& operator*() { return *fake_; }
  FakeUinput* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<FakeUinput> fake_;
};

}  // namespace qv_input_test
