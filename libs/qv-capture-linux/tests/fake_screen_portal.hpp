#pragma once
// The Screenshot and ScreenCast interfaces of a fake portal, for the tests of
// this library. Tests set `on_call` to decide each answer.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fake_portal.hpp"

namespace capture_test {

using qv_portal::Variant;
using qv_portal::testing::FakePortal;
using qv_portal::testing::Invocation;

inline constexpr const char* kScreenPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="PickColor">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// Only the Screenshot interface (a portal without ScreenCast).
inline constexpr const char* kScreenshotOnlyXml = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The handle token of a portal call whose last argument is the options.
inline std::string token_of(const Invocation& inv) {
  const Variant& p = inv.params();
  return p.child(p.n_children() - 1).lookup("handle_token").as_string().value_or("");
}

inline GVariant* vardict_uri(const std::string& uri) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "uri", g_variant_new_string(uri.c_str()));
  return g_variant_builder_end(&b);
}

// A fake portal with properties (by interface) and a per-call handler.
class ScreenPortalFixture : public ::testing::Test {
 protected:
  using Props = std::map<std::string, std::map<std::string, Variant>>;

  void SetUp() override {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run inside tests/with-test-env)";
    fake_ = std::make_unique<FakePortal>();
    if (!fake_->ok()) GTEST_SKIP() << "fake portal unavailable: " << fake_->error();
    set_prop("org.freedesktop.portal.Screenshot", "version", g_variant_new_uint32(2));
    set_prop("org.freedesktop.portal.ScreenCast", "version", g_variant_new_uint32(4));
    set_prop("org.freedesktop.portal.ScreenCast", "AvailableSourceTypes", g_variant_new_uint32(7));
    set_prop("org.freedesktop.portal.ScreenCast", "AvailableCursorModes", g_variant_new_uint32(7));
  }
  void TearDown() override { fake_.reset(); }

  // Exports the interfaces and takes the portal name.
  void serve(const char* xml = kScreenPortalXml) {
    fake_->export_object(qv_portal::kPortalObjectPath, xml, [this](Invocation& inv) {
      if (inv.call().interface == "org.freedesktop.DBus.Properties") {
        std::function<bool(Invocation&)> props_hook;
        Props props;
        {
          std::lock_guard lock(mutex_);
          props_hook = on_properties_;
          props = props_;
        }
        if (props_hook && props_hook(inv)) return;
        FakePortal::answer_properties(inv, props);
        return;
      }
      std::function<void(Invocation&)> handler;
      {
        std::lock_guard lock(mutex_);
        handler = on_call_;
      }
      if (handler) handler(inv);
    });
    ASSERT_TRUE(fake_->own_name());
  }

  void set_prop(const std::string& iface, const std::string& name, GVariant* value) {
    std::lock_guard lock(mutex_);
    props_[iface][name] = Variant::take(value);
  }
  void on_call(std::function<void(Invocation&)> h) {
    std::lock_guard lock(mutex_);
    on_call_ = std::move(h);
  }
  // Returns true when it answered (or chose to stay silent) itself.
  void on_properties(std::function<bool(Invocation&)> h) {
    std::lock_guard lock(mutex_);
    on_properties_ = std::move(h);
  }

  std::unique_ptr<FakePortal> fake_;
  std::mutex mutex_;
  Props props_;
  std::function<void(Invocation&)> on_call_;
  std::function<bool(Invocation&)> on_properties_;
};

}  // namespace capture_test
