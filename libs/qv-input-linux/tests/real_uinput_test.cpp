// The backends on the machine's real /dev/uinput: where the kernel has none,
// construction fails with the system's own text; where it has one, the
// kernel lists the devices with their identity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "qv_input_linux/tablet.hpp"
#include "qv_input_linux/uinput_backend.hpp"

namespace {

std::string proc_input_devices() {
  std::ifstream in("/proc/bus/input/devices");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RealUinput, MissingDeviceNodeGivesTheSystemsText) {
  if (access("/dev/uinput", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/uinput";
  auto b = qv_input_linux::UinputBackend::create(1920, 1080);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "input synthesis failed: No such file or directory (os error 2)");
  auto t = qv_input_linux::TabletBackend::create(1920, 1080);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "tablet emit: No such file or directory (os error 2)");
}

TEST(RealUinput, KernelListsTheDevicesWithTheirIdentity) {
  if (access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "no writable /dev/uinput on this machine";
  auto b = qv_input_linux::UinputBackend::create(1920, 1080);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  const std::string devices = proc_input_devices();
  for (const char* name : {"Korvane Virtual Mouse", "Korvane Virtual Keyboard"}) {
    auto at = devices.find(std::string("N: Name=\"") + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    auto block = devices.rfind("I: ", at);
    ASSERT_NE(block, std::string::npos);
    EXPECT_EQ(devices.substr(block, devices.find('\n', block) - block),
              "I: Bus=0003 Vendor=1234 Product=5678 Version=0111");
  }
  b->reset();
  EXPECT_EQ(proc_input_devices().find("Korvane Virtual Mouse"), std::string::npos) << "removed on close";
}

}  // namespace
