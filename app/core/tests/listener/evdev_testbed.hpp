#pragma once
// Input event devices for the listener tests: umockdev puts /dev/input/eventN
// nodes into the process (the binary runs under umockdev-wrapper), answers
// the evdev ioctls from records written here and delivers the input_events
// the test writes into each node's PTY master. The listener's own code opens,
// queries and reads them unchanged.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "korvane_wait.hpp"
namespace qv_listener_test {

struct AbsAxis {
  std::int32_t value = 0;
  std::int32_t min = 0;
  std::int32_t max = 0;
};

struct MockDevice {
  int number = 0;
  std::string name{};
  std::vector<unsigned> ev{};    // EV_* types besides EV_SYN
  std::vector<unsigned> keys{};  // KEY_* and BTN_* codes
  std::vector<unsigned> rel{};   // REL_* axes
  std::map<unsigned, AbsAxis> abs{};
  std::vector<unsigned> held{};  // keys and buttons EVIOCGKEY reports as down
};

inline std::string hex(const std::vector<unsigned char>& bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

inline std::vector<unsigned char> bit_bytes(std::size_t n, const std::vector<unsigned>& bits) {
  std::vector<unsigned char> b(n, 0);
  for (unsigned bit : bits) b.at(bit / 8) |= static_cast<unsigned char>(1U << (bit % 8));
  return b;
}

inline std::vector<unsigned char> le32(std::initializer_list<std::int32_t> values) {
  std::vector<unsigned char> out;
  for (std::int32_t v : values) {
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(u >> (8 * i)));
  }
  return out;
}

// The device as a keyboard/mouse/tablet of these capabilities; names of the
// records as umockdev's ioctl replay knows them, data sized as the reader asks.
inline std::string ioctl_record(const MockDevice& d) {
  std::vector<unsigned> ev = {EV_SYN};
  ev.insert(ev.end(), d.ev.begin(), d.ev.end());
  std::vector<unsigned> abs_bits;
  for (const auto& [axis, _] : d.abs) abs_bits.push_back(axis);
  std::vector<unsigned char> name(d.name.begin(), d.name.end());
  name.push_back(0);
  const std::size_t name_len = name.size();
  name.resize(256, 0);
  std::string out = fmt::format("@DEV /dev/input/event{}\n", d.number);
  out += "EVIOCGVERSION 0 01000100\n";
  out += fmt::format("EVIOCGNAME {} {}\n", name_len, hex(name));
  out += fmt::format("EVIOCGBIT(0) 8 {}\n", hex(bit_bytes(8, ev)));
  out += fmt::format("EVIOCGBIT(1) 96 {}\n", hex(bit_bytes(96, d.keys)));
  out += fmt::format("EVIOCGBIT(2) 8 {}\n", hex(bit_bytes(8, d.rel)));
  out += fmt::format("EVIOCGBIT(3) 8 {}\n", hex(bit_bytes(8, abs_bits)));
  out += fmt::format("EVIOCGKEY 96 {}\n", hex(bit_bytes(96, d.held)));
  for (const auto& [axis, a] : d.abs) {
    out += fmt::format("EVIOCGABS({}) 0 {}\n", axis, hex(le32({a.value, a.min, a.max, 0, 0, 0})));
  }
  return out;
}

inline std::string sysfs_description(const MockDevice& d) {
  const int n = d.number;
  return fmt::format(
      "P: /devices/virtual/input/input{0}/event{0}\n"
      "N: input/event{0}\n"
      "E: DEVNAME=/dev/input/event{0}\n"
      "E: SUBSYSTEM=input\n"
      "E: MAJOR=13\n"
      "E: MINOR={1}\n"
      "A: dev=13:{1}\n"
      "\n"
      "P: /devices/virtual/input/input{0}\n"
      "E: SUBSYSTEM=input\n"
      "E: NAME=\"{2}\"\n"
      "A: name={2}\n",
      n, 64 + n, d.name);
}

inline MockDevice keyboard(int number, std::string name = "Mock AT Keyboard") {
  MockDevice d{number, std::move(name), {EV_KEY, EV_MSC, EV_REP}, {}, {}, {}, {}};
  for (unsigned k = KEY_ESC; k <= KEY_F12; ++k) d.keys.push_back(k);
  return d;
}

inline MockDevice mouse(int number) {
  return MockDevice{number,
                    "Mock USB Optical Mouse",
                    {EV_KEY, EV_REL, EV_MSC},
                    {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA},
                    {REL_X, REL_Y, REL_HWHEEL, REL_WHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES},
                    {},
                    {}};
}

// A pen tablet: absolute axes, pen buttons but no BTN_LEFT.
inline MockDevice tablet(int number) {
  return MockDevice{number,
                    "Mock Pen Tablet Pen",
                    {EV_KEY, EV_ABS},
                    {BTN_TOOL_PEN, BTN_TOUCH, BTN_STYLUS},
                    {},
                    {{ABS_X, {100, 0, 32767}}, {ABS_Y, {200, 0, 32767}}, {ABS_PRESSURE, {0, 0, 2047}}},
                    {}};
}

// Media keys with F8 but no KEY_A, no BTN_LEFT and no axes.
inline MockDevice f8_only(int number) { return MockDevice{number, "Mock Media Keys", {EV_KEY}, {KEY_F8}, {}, {}, {}}; }

inline input_event ev(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}
inline input_event syn() { return ev(EV_SYN, SYN_REPORT, 0); }
inline std::vector<input_event> key_frame(std::uint16_t code, std::int32_t value) {
  return {ev(EV_MSC, MSC_SCAN, code), ev(EV_KEY, code, value), syn()};
}
// Press and release as two frames.
inline std::vector<input_event> tap(std::uint16_t code) {
  auto v = key_frame(code, 1);
  auto up = key_frame(code, 0);
  v.insert(v.end(), up.begin(), up.end());
  return v;
}

class EvdevTestbed {
 public:
  EvdevTestbed() : dir_(make_dir()), tb_(umockdev_testbed_new()) {}
  ~EvdevTestbed() {
    g_object_unref(tb_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  EvdevTestbed(const EvdevTestbed&) = delete;
  EvdevTestbed& operator=(const EvdevTestbed&) = delete;

  static bool in_mock_environment() { return umockdev_in_mock_environment() != 0; }

  // Adds the device and returns its node path.
  std::string add(const MockDevice& d) {
    const std::string path = fmt::format("/dev/input/event{}", d.number);
    GError* err = nullptr;
    // The ioctl answers first, then the node: a listener that opens the node
    // as soon as it appears (inotify) must find them, or the preload ends
    // the process ("Failed to connect to ioctl socket").
    const auto record = dir_ / fmt::format("event{}.ioctl", d.number);
    std::ofstream(record) << ioctl_record(d);
    if (!umockdev_testbed_load_ioctl(tb_, path.c_str(), record.c_str(), &err)) {
      ADD_FAILURE() << "umockdev ioctl " << path << ": " << (err ? err->message : "?");
      g_clear_error(&err);
    }
    if (!umockdev_testbed_add_from_string(tb_, sysfs_description(d).c_str(), &err)) {
      ADD_FAILURE() << "umockdev add " << path << ": " << (err ? err->message : "?");
      g_clear_error(&err);
      return path;
    }
    const int master = umockdev_testbed_get_dev_fd(tb_, path.c_str());
    EXPECT_GE(master, 0) << path;
    masters_[path] = master;
    char pts[64] = {};
    if (master >= 0 && ::ptsname_r(master, pts, sizeof pts) == 0) pts_[path] = pts;
    return path;
  }

  // One write() to the node: the reader may get all of it in one read.
  void send(const std::string& path, const std::vector<input_event>& events) {
    const int master = masters_.at(path);
    const auto len = static_cast<ssize_t>(events.size() * sizeof(input_event));
    ASSERT_EQ(::write(master, events.data(), static_cast<std::size_t>(len)), len) << path;
  }
  // The same to several nodes back to back, as near to "at once" as it gets.
  void send_all(const std::vector<std::string>& paths, const std::vector<input_event>& events) {
    for (const auto& p : paths) send(p, events);
  }

  // Hangs up the node's terminal, the nearest umockdev gets to an unplug:
  // every reader's read() then returns 0 instead of data or "would block".
  // The raw syscall passes the preload, which would answer the ioctl itself.
  void unplug(const std::string& path) {
    const int fd = ::open(pts_.at(path).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << pts_.at(path);
    EXPECT_EQ(::syscall(SYS_ioctl, fd, TIOCVHANGUP, 0), 0) << std::strerror(errno);
    ::close(fd);
  }

  // Takes the node out of /dev/input and unplugs the device, as the kernel
  // does when a keyboard goes away. The node goes first: a dead device
  // cannot be opened again, this test bed's terminal could, and a look at
  // /dev/input in between (the hot-plug watcher's first) would watch it anew.
  void remove(const std::string& path, int number) {
    umockdev_testbed_remove_device(tb_, fmt::format("/sys/devices/virtual/input/input{0}/event{0}", number).c_str());
    umockdev_testbed_remove_device(tb_, fmt::format("/sys/devices/virtual/input/input{}", number).c_str());
    unplug(path);
  }

  // How many descriptors of this process have the node open.
  std::size_t open_count(const std::string& path) const {
    auto it = pts_.find(path);
    if (it == pts_.end()) return 0;
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const dirent* e = ::readdir(d)) {
        char link[256] = {};
        const std::string p = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = ::readlink(p.c_str(), link, sizeof link - 1);
        if (len > 0 && it->second == std::string(link, static_cast<std::size_t>(len))) ++n;
      }
      ::closedir(d);
    }
    return n;
  }

  // Waits until no descriptor has any of the nodes open; the time it took,
  // or nothing after `limit`.
  std::optional<std::chrono::milliseconds> wait_closed(
      const std::vector<std::string>& paths, std::chrono::milliseconds limit = korvane_test::hang_limit()) const {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      bool open = false;
      for (const auto& p : paths) open = open || open_count(p) > 0;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (!open) return took;
      if (took > limit) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  static std::filesystem::path make_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-evdev.XXXXXX").native();
    const char* made = ::mkdtemp(tmpl.data());
    return made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
  }

  std::filesystem::path dir_;
  UMockdevTestbed* tb_;
  std::map<std::string, int> masters_;
  std::map<std::string, std::string> pts_;
};

// Polls `ready` every few milliseconds for up to `limit`.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = korvane_test::hang_limit()) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qv_listener_test
