#include "fake_uinput.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv_input_test {

FakeDevice* FakeUinput::find(int fd) {
  for (auto& d : devices_) {
    if (d.fd == fd && !d.closed) return &d;
  }
  return nullptr;
}

int FakeUinput::open(const char* path, int flags) {
  std::lock_guard lock(mutex_);
  int nth = opens_++;
  if (auto it = open_failures_.find(nth); it != open_failures_.end()) return -it->second;
  if (std::string(path) != "/dev/uinput") return -ENOENT;
  if ((flags & O_ACCMODE) == O_RDONLY) return -EINVAL;
  FakeDevice d;
  d.fd = next_fd_++;
  d.open_flags = flags;
  devices_.push_back(d);
  return d.fd;
}

int FakeUinput::ioctl(int fd, unsigned long request, std::uintptr_t arg) {
  std::lock_guard lock(mutex_);
  FakeDevice* d = find(fd);
  if (!d) return -EBADF;
  ioctls_.push_back(IoctlCall{fd, request, arg});
  switch (request) {
    case UI_DEV_SETUP: {
      if (d->created) return -EINVAL;
      uinput_setup setup;
      std::memcpy(&setup, reinterpret_cast<const void*>(arg), sizeof setup);
      if (setup.name[0] == '\0') return -EINVAL;
      d->name.assign(setup.name, strnlen(setup.name, UINPUT_MAX_NAME_SIZE));
      d->id = setup.id;
      d->setup_done = true;
      return 0;
    }
    case UI_ABS_SETUP: {
      if (d->created) return -EINVAL;
      uinput_abs_setup abs;
      std::memcpy(&abs, reinterpret_cast<const void*>(arg), sizeof abs);
      if (abs.code > ABS_MAX) return -ERANGE;
      if (abs.absinfo.minimum > abs.absinfo.maximum) return -EINVAL;
      if (!d->abs.contains(abs.code)) d->abs_order.push_back(abs.code);
      d->abs[abs.code] = abs.absinfo;
      return 0;
    }
    case UI_SET_EVBIT:
    case UI_SET_KEYBIT:
    case UI_SET_RELBIT: {
      if (d->created) return -EINVAL;
      int v = static_cast<int>(arg);
      auto& bits = request == UI_SET_EVBIT ? d->evbits : request == UI_SET_KEYBIT ? d->keybits : d->relbits;
      int max = request == UI_SET_EVBIT ? EV_MAX : request == UI_SET_KEYBIT ? KEY_MAX : REL_MAX;
      if (v < 0 || v > max) return -EINVAL;
      bits.push_back(v);
      return 0;
    }
    case UI_DEV_CREATE: {
      if (d->created || !d->setup_done) return -EINVAL;
      if (auto it = create_failures_.find(d->name); it != create_failures_.end()) return -it->second;
      d->created = true;
      return 0;
    }
    default: return -ENOTTY;
  }
}

ssize_t FakeUinput::write(int fd, const void* data, std::size_t len) {
  std::lock_guard lock(mutex_);
  FakeDevice* d = find(fd);
  if (!d) return -EBADF;
  if (!d->created) return -EINVAL;
  if (len < sizeof(input_event) || len % sizeof(input_event) != 0) return -EINVAL;
  if (auto it = write_failures_.find(d->name); it != write_failures_.end()) {
    if (static_cast<int>(d->writes.size()) >= it->second.after) return -it->second.err;
  }
  std::size_t n = len / sizeof(input_event);
  if (short_writes_) n = 1;
  Write w{Clock::now(), std::vector<input_event>(n)};
  std::memcpy(w.events.data(), data, n * sizeof(input_event));
  d->writes.push_back(std::move(w));
  return static_cast<ssize_t>(n * sizeof(input_event));
}

void FakeUinput::close(int fd) {
  std::lock_guard lock(mutex_);
  if (FakeDevice* d = find(fd)) d->closed = true;
}

void FakeUinput::fail_open(int nth, int err) {
  std::lock_guard lock(mutex_);
  open_failures_[nth] = err;
}

void FakeUinput::fail_create(const std::string& name, int err) {
  std::lock_guard lock(mutex_);
  create_failures_[name] = err;
}

void FakeUinput::fail_write(const std::string& name, int after, int err) {
  std::lock_guard lock(mutex_);
  write_failures_[name] = WriteFailure{after, err};
}

void FakeUinput::short_writes(bool on) {
  std::lock_guard lock(mutex_);
  short_writes_ = on;
}

std::vector<FakeDevice> FakeUinput::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::optional<FakeDevice> FakeUinput::device(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
    if (it->name == name) return *it;
  }
  return std::nullopt;
}

std::vector<Report> FakeUinput::reports(const std::string& name) const {
  std::vector<Report> out;
  auto d = device(name);
  if (!d) return out;
  Report current;
  for (const auto& w : d->writes) {
    for (const auto& ev : w.events) {
      if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
        current.at = w.at;
        out.push_back(std::move(current));
        current = Report{};
      } else {
        current.events.push_back({ev.type, ev.code, ev.value});
      }
    }
  }
  return out;
}

::testing::AssertionResult FakeUinput::well_formed(const std::string& name) const {
  auto d = device(name);
  if (!d) return ::testing::AssertionFailure() << "no device " << name;
  bool expect_batch = true;
  for (std::size_t i = 0; i < d->writes.size(); ++i) {
    const auto& w = d->writes[i];
    for (const auto& ev : w.events) {
      if (ev.input_event_sec != 0 || ev.input_event_usec != 0) {
        return ::testing::AssertionFailure() << "write " << i << " has a non-zero timestamp";
      }
      if (ev.type != EV_SYN && std::find(d->evbits.begin(), d->evbits.end(), ev.type) == d->evbits.end()) {
        return ::testing::AssertionFailure() << "write " << i << " uses unregistered type " << ev.type;
      }
      // The kernel drops events of codes the device did not register.
      auto has = [](const std::vector<int>& bits, int code) {
        return std::find(bits.begin(), bits.end(), code) != bits.end();
      };
      if ((ev.type == EV_KEY && !has(d->keybits, ev.code)) || (ev.type == EV_REL && !has(d->relbits, ev.code)) ||
          (ev.type == EV_ABS && !d->abs.contains(ev.code))) {
        return ::testing::AssertionFailure() << "write " << i << " uses unregistered code " << ev.code;
      }
    }
    bool is_syn = w.events.size() == 1 && w.events[0].type == EV_SYN && w.events[0].code == SYN_REPORT &&
                  w.events[0].value == 0;
    bool has_syn = std::any_of(w.events.begin(), w.events.end(), [](const input_event& e) { return e.type == EV_SYN; });
    if (expect_batch) {
      if (has_syn) return ::testing::AssertionFailure() << "write " << i << " should be a batch without SYN";
    } else if (!is_syn) {
      return ::testing::AssertionFailure() << "write " << i << " should be a lone SYN_REPORT";
    }
    expect_batch = !expect_batch;
  }
  if (!expect_batch) return ::testing::AssertionFailure() << "last batch has no SYN_REPORT";
  return ::testing::AssertionSuccess();
}

std::vector<IoctlCall> FakeUinput::ioctls() const {
  std::lock_guard lock(mutex_);
  return ioctls_;
}

void FakeUinput::clear_writes() {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) d.writes.clear();
}

int FakeUinput::open_count() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

}  // namespace qv_input_test
