#include "fake_remote_desktop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace qv_input_test {
namespace {

using qv_portal::Variant;
using qv_portal::testing::Invocation;

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerMotion"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/portal/desktop";

constexpr const char* kBackendXml = R"(<node>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

constexpr const char* kSessionXml = R"(<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
  </interface>
</node>)";

std::string option_string(const Variant& dict, const char* key) { return dict.lookup(key).as_string().value_or(""); }

GVariant* empty_dict() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

}  // namespace

FakeRemoteDesktop::FakeRemoteDesktop() {
  if (!portal_.ok()) return;
  portal_.export_object(kPath, kXml, [this](Invocation& inv) { handle(inv); });
  portal_.export_object(kPath, kBackendXml,
                        [](Invocation& inv) { inv.fail("org.freedesktop.DBus.Error.Failed", "-"); });
  ok_ = portal_.own_name() && portal_.own_name(kBackendName);
}

void FakeRemoteDesktop::backend_leaves() { portal_.release_name(kBackendName); }

void FakeRemoteDesktop::script(std::vector<AttemptScript> attempts) {
  std::lock_guard lock(mutex_);
  scripts_ = std::move(attempts);
  script_base_ = attempt_ + 1;
}

void FakeRemoteDesktop::fail_notifications(std::vector<std::pair<std::string, std::string>> errors) {
  std::lock_guard lock(mutex_);
  notify_failures_.assign(errors.begin(), errors.end());
}

void FakeRemoteDesktop::delay_notifications(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  notify_delay_ = d;
}

void FakeRemoteDesktop::drop_remote_desktop() {
  std::lock_guard lock(mutex_);
  remote_desktop_ = false;
}

void FakeRemoteDesktop::close_latest_session() {
  const auto creates = portal_.calls_of("CreateSession");
  if (creates.empty()) return;
  g_dbus_connection_emit_signal(portal_.connection(), creates.back().sender.c_str(), latest_session().c_str(),
                                "org.freedesktop.portal.Session", "Closed", g_variant_new("(@a{sv})", empty_dict()),
                                nullptr);
  g_dbus_connection_flush_sync(portal_.connection(), nullptr, nullptr);
}

std::vector<std::string> FakeRemoteDesktop::closed_sessions() const {
  std::vector<std::string> out;
  for (const auto& c : calls_of("Close")) out.push_back(c.path);
  return out;
}

std::string FakeRemoteDesktop::latest_session() const {
  std::lock_guard lock(mutex_);
  return latest_session_;
}

std::vector<TimedCall> FakeRemoteDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<TimedCall> FakeRemoteDesktop::calls_of(const std::string& method) const {
  std::vector<TimedCall> out;
  for (auto& c : calls()) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

int FakeRemoteDesktop::attempts() const {
  std::lock_guard lock(mutex_);
  return attempt_ + 1;
}

AttemptScript FakeRemoteDesktop::current_script() const {
  const int i = attempt_ - script_base_;
  if (i >= 0 && i < static_cast<int>(scripts_.size())) return scripts_[static_cast<std::size_t>(i)];
  return AttemptScript{};
}

void FakeRemoteDesktop::handle(Invocation& inv) {
  const auto& call = inv.call();
  AttemptScript s;
  bool rd_present;
  std::chrono::milliseconds delay{0};
  std::optional<std::pair<std::string, std::string>> notify_failure;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(TimedCall{std::chrono::steady_clock::now(), call.interface, call.method, call.path, call.params});
    if (call.method == "CreateSession") ++attempt_;
    s = current_script();
    rd_present = remote_desktop_;
    delay = notify_delay_;
    if (call.method.rfind("Notify", 0) == 0 && !notify_failures_.empty()) {
      notify_failure = notify_failures_.front();
      notify_failures_.pop_front();
    }
  }

  if (call.interface == "org.freedesktop.DBus.Properties") {
    std::map<std::string, std::map<std::string, Variant>> props;
    if (rd_present) {
      props["org.freedesktop.portal.RemoteDesktop"] = {
          {"version", Variant::take(g_variant_new_uint32(1))},
          {"AvailableDeviceTypes", Variant::take(g_variant_new_uint32(7))}};
    }
    props["org.freedesktop.portal.ScreenCast"] = {{"version", Variant::take(g_variant_new_uint32(4))},
                                                  {"AvailableSourceTypes", Variant::take(g_variant_new_uint32(3))},
                                                  {"AvailableCursorModes", Variant::take(g_variant_new_uint32(7))}};
    if (!rd_present && inv.property_interface() == "org.freedesktop.portal.RemoteDesktop") {
      inv.fail("org.freedesktop.DBus.Error.InvalidArgs", "No such interface “org.freedesktop.portal.RemoteDesktop”");
      return;
    }
    qv_portal::testing::FakePortal::answer_properties(inv, props);
    return;
  }

  const Variant& p = call.params;
  if (call.method == "CreateSession") {
    if (s.create_fails) return inv.fail("org.freedesktop.DBus.Error.Failed", "CreateSession kaputt");
    Variant opts = p.child(0);
    const std::string req = inv.request_path_for(option_string(opts, "handle_token"));
    const std::string session = qv_portal::session_path(call.sender, option_string(opts, "session_handle_token"));
    portal_.export_object(session, kSessionXml, [this](Invocation& i) { handle(i); });
    {
      std::lock_guard lock(mutex_);
      latest_session_ = session;
    }
    inv.reply(g_variant_new("(o)", req.c_str()));
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    inv.emit_response(req, 0, g_variant_builder_end(&b));
  } else if (call.method == "SelectDevices") {
    if (s.select_devices_fails) return inv.fail("org.freedesktop.DBus.Error.AccessDenied", "SelectDevices verweigert");
    const std::string req = inv.request_path_for(option_string(p.child(1), "handle_token"));
    inv.reply(g_variant_new("(o)", req.c_str()));
    inv.emit_response(req, 0, empty_dict());
  } else if (call.method == "SelectSources") {
    using S = AttemptScript::Sources;
    if (s.sources == S::CallFails) return inv.fail("org.freedesktop.DBus.Error.InvalidArgs", "Invalid session");
    const std::string req = inv.request_path_for(option_string(p.child(1), "handle_token"));
    if (s.sources == S::ResponseFirst) inv.emit_response(req, 0, empty_dict());
    inv.reply(g_variant_new("(o)", req.c_str()));
    switch (s.sources) {
      case S::Ok: inv.emit_response(req, 0, empty_dict()); break;
      case S::Code: inv.emit_response(req, s.sources_code, empty_dict()); break;
      case S::WrongPath: inv.emit_response(req + "_other", 0, empty_dict()); break;
      case S::BadBody:
        g_dbus_connection_emit_signal(portal_.connection(), call.sender.c_str(), req.c_str(),
                                      "org.freedesktop.portal.Request", "Response", g_variant_new("(s)", "kaputt"),
                                      nullptr);
        g_dbus_connection_flush_sync(portal_.connection(), nullptr, nullptr);
        break;
      default: break;  // Silent, or already answered
    }
  } else if (call.method == "Start") {
    if (s.start_fails) return inv.fail("org.freedesktop.DBus.Error.Failed", "Start kaputt");
    const std::string req = inv.request_path_for(option_string(p.child(2), "handle_token"));
    inv.reply(g_variant_new("(o)", req.c_str()));
    if (s.start_silent) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (s.start_code == 0) {
      if (s.devices) g_variant_builder_add(&b, "{sv}", "devices", g_variant_new_uint32(*s.devices));
      if (!s.no_streams) {
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        for (const auto& st : s.streams) {
          GVariantBuilder props;
          g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
          if (st.position) {
            g_variant_builder_add(&props, "{sv}", "position",
                                  g_variant_new("(ii)", st.position->first, st.position->second));
          }
          if (st.size) {
            g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", st.size->first, st.size->second));
          }
          g_variant_builder_add(&streams, "(u@a{sv})", st.node_id, g_variant_builder_end(&props));
        }
        g_variant_builder_add(&b, "{sv}", "streams", g_variant_builder_end(&streams));
      }
      if (s.restore_token)
        g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(s.restore_token->c_str()));
    }
    inv.emit_response(req, s.start_code, g_variant_builder_end(&b));
  } else if (call.method == "OpenPipeWireRemote") {
    // A descriptor as the portal hands one over; what reads it is the test's.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    inv.reply_with_fds(g_variant_new("(h)", 0), {fd});
    ::close(fd);
  } else if (call.method == "Close") {
    inv.reply(nullptr);
  } else if (call.method.rfind("Notify", 0) == 0) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (notify_failure) return inv.fail(notify_failure->first, notify_failure->second);
    inv.reply(nullptr);
  } else {
    inv.fail("org.freedesktop.DBus.Error.UnknownMethod", "unknown method " + call.method);
  }
}

}  // namespace qv_input_test
