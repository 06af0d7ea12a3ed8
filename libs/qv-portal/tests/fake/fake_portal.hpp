#pragma once
// A stand-in for org.freedesktop.portal.Desktop on the test session bus: a
// GDBus server on its own connection and thread that exports interfaces from
// introspection XML and hands every method call (Properties.Get/GetAll
// included) to a handler the test sets. Handlers can reply, fail, stay
// silent, and emit Request.Response signals before or after their reply.
//
// Link the CMake target `qv-portal-fake`. Tests that need it must run inside
// tests/with-test-env (a private session bus); see libs/qv-portal/README.md.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "qv_portal/portal.hpp"

namespace qv_portal::testing {

// One method call the fake received.
struct RecordedCall {
  std::string sender;     // unique name of the caller
  std::string path;       // object path
  std::string interface;  // for Properties calls: "org.freedesktop.DBus.Properties"
  std::string method;
  Variant params;        // the body, e.g. ('', {'handle_token': <'x'>, …})
  std::vector<int> fds;  // descriptors passed in (closed by the fake)
};

class FakePortal;

// A method call being handled. Unless replied to or failed, it stays
// unanswered (a silent portal) until the fake is destroyed.
class Invocation {
 public:
  const RecordedCall& call() const { return call_; }
  const std::string& method() const { return call_.method; }
  const Variant& params() const { return call_.params; }
  // For Properties.Get: the interface and property asked for.
  std::string property_interface() const;
  std::string property_name() const;

  // `body` may be floating; consumed. Null means an empty reply.
  void reply(GVariant* body);
  // Replies with descriptors attached (duplicated; the caller keeps its own).
  void reply_with_fds(GVariant* body, const std::vector<int>& fds);
  void fail(const std::string& dbus_error_name, const std::string& message);
  // Emits Response(code, results) on `request_path` to the caller.
  void emit_response(const std::string& request_path, std::uint32_t code, GVariant* results);
  // The request path the caller listens on for handle token `token`.
  std::string request_path_for(const std::string& token) const;

  bool answered() const { return answered_; }

 private:
  friend class FakePortal;
  GDBusMethodInvocation* inv_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  RecordedCall call_;
  bool answered_ = false;
};

using MethodHandler = std::function<void(Invocation&)>;

class FakePortal {
 public:
  // Connects to the session bus of the environment (DBUS_SESSION_BUS_ADDRESS)
  // on a connection of its own and starts its thread. Does not own the
  // portal name yet.
  FakePortal();
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // False when no test bus is available (tests should skip then).
  bool ok() const { return conn_ != nullptr; }
  std::string error() const { return error_; }

  // Exports the interfaces described by `xml` (a <node> document) at `path`.
  // Every call to them, and every Properties call for them, goes to `handler`
  // on the fake's thread.
  void export_object(const std::string& path, const std::string& xml, MethodHandler handler);
  // Replaces the handler of an exported path.
  void set_handler(const std::string& path, MethodHandler handler);

  // Takes and gives up the name org.freedesktop.portal.Desktop (or `name`).
  bool own_name(const std::string& name = kPortalBusName);
  void release_name(const std::string& name = kPortalBusName);

  // Every call received so far (all paths), in arrival order.
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls_of(const std::string& method) const;
  void clear_calls();

  // Runs `fn` on the fake's thread and waits for it.
  void run_on_thread(const std::function<void()>& fn);

  GDBusConnection* connection() const { return conn_; }

  // A Properties handler helper: answers Get/GetAll from `props` (interface →
  // name → value); unknown names fail with InvalidArgs "No such property".
  static bool answer_properties(Invocation& inv, const std::map<std::string, std::map<std::string, Variant>>& props);

 private:
  struct Object;
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             GDBusMethodInvocation*, gpointer);

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::string error_;
  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  std::vector<std::unique_ptr<Object>> objects_;
  std::vector<std::unique_ptr<Invocation>> pending_;  // unanswered invocations
  unsigned owner_id_ = 0;
};

}  // namespace qv_portal::testing
