#pragma once
// A private session bus for fake-portal tests: a dbus-daemon without any
// service directories, so nothing on the machine (a real xdg-desktop-portal,
// for one) is activated behind the fakes' backs. Register it once per test
// binary:
//
//   static auto* const bus_env =
//       ::testing::AddGlobalTestEnvironment(new qv_portal::testing::PrivateBusEnvironment);
//
// It exports DBUS_SESSION_BUS_ADDRESS for the process and stops the daemon
// (by its pid) at the end. Without dbus-daemon the variable is unset, so the
// bus tests skip.

#include <gtest/gtest.h>

#include <string>

namespace qv_portal::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  int pid_ = -1;
  std::string dir_;
  std::string address_;
  std::string error_;
};

class PrivateBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  PrivateBus* bus_ = nullptr;
};

}  // namespace qv_portal::testing
