#pragma once
// The D-Bus client layer for the desktop portal: one session-bus connection
// per process, fresh handle tokens, Request objects subscribed before their
// call is sent, plain a{sv} calls and proxies with signal subscriptions.
//
// Synchronous conversations run on a `CallContext`: a private GMainContext
// pushed as the thread default while it exists. Every asynchronous GDBus
// operation started through this layer is dispatched to that context, and
// the blocking helpers drive it until their result (or deadline) arrives.
// A worker thread that talks to the portal for its whole life simply keeps
// one CallContext alive on that thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

namespace qv_portal {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
inline constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

using Clock = std::chrono::steady_clock;
// An absolute point after which a wait gives up; nullopt waits without limit.
using Deadline = std::optional<Clock::time_point>;

// Deadline `d` from now (saturating).
Deadline deadline_in(std::chrono::milliseconds d);

struct Error {
  enum class Kind : std::uint8_t {
    Failed,           // the bus, the peer or the call failed
    Timeout,          // the deadline passed first
    NoSuchInterface,  // the peer does not implement the interface (or is absent)
    Interrupted,      // CallContext::interrupt() gave the wait up
  };
  Kind kind = Kind::Failed;
  // "org.freedesktop.DBus.Error.ServiceUnknown: The name … was not provided …"
  // for remote errors, the local error text otherwise.
  std::string message;
  // The remote D-Bus error name, empty for local errors.
  std::string dbus_name;

  static Error failed(std::string message, std::string dbus_name = {});
  static Error timeout();
  static Error interrupted();
  // Builds an error from a GError (does not free it).
  static Error from_gerror(const GError* err);
};

template <typename T>
using Result = std::expected<T, Error>;
using VoidResult = std::expected<void, Error>;

// Owning reference to a GVariant (floating references are sunk).
class Variant {
 public:
  Variant() = default;
  // Takes ownership of `v` (a full reference, or a floating one which is sunk).
  static Variant take(GVariant* v);
  // Adds a reference of its own.
  static Variant ref(GVariant* v);
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  std::string type_string() const;
  // g_variant_print with type annotations: "('', {'handle_token': <'a'>})".
  std::string print() const;
  // Child `i` of a tuple or array.
  Variant child(std::size_t i) const;
  std::size_t n_children() const;
  // Value of `key` in an a{sv} dictionary, unboxed; empty when absent.
  Variant lookup(std::string_view key) const;
  // Keys of an a{sv} dictionary in wire order.
  std::vector<std::string> keys() const;

  std::optional<std::string> as_string() const;  // s or o
  std::optional<std::uint32_t> as_u32() const;
  std::optional<std::int32_t> as_i32() const;
  std::optional<bool> as_bool() const;

 private:
  GVariant* v_ = nullptr;
};

// Builds an a{sv} dictionary whose entries keep the order in which they are
// added (the wire order of the options).
class Vardict {
 public:
  Vardict();
  ~Vardict();
  Vardict(const Vardict&) = delete;
  Vardict& operator=(const Vardict&) = delete;
  // `value` may be floating; it is consumed.
  Vardict& add(std::string_view key, GVariant* value);
  Vardict& add_string(std::string_view key, std::string_view value);
  Vardict& add_bool(std::string_view key, bool value);
  Vardict& add_u32(std::string_view key, std::uint32_t value);
  // The finished dictionary as a floating GVariant; the builder is empty afterwards.
  GVariant* end();

 private:
  GVariantBuilder builder_;
  bool open_ = true;
};

// ---- connection, tokens and paths ------------------------------------------

// The process-wide session-bus connection, opened at the first call with
// exit-on-close switched off. The connection lives for the whole process.
// A failure is not cached: a later call tries again.
Result<GDBusConnection*> session_bus();
// The connection's unique bus name (":1.42").
Result<std::string> unique_name();
// ":1.42" -> "1_42": leading colons removed, dots replaced by underscores.
std::string sender_part(std::string_view unique_name);
// A fresh handle token: "korvane_" and 10 random ASCII letters and digits.
std::string new_handle_token();
// "/org/freedesktop/portal/desktop/request/{sender}/{token}".
std::string request_path(std::string_view unique_name, std::string_view token);
// "/org/freedesktop/portal/desktop/session/{sender}/{token}".
std::string session_path(std::string_view unique_name, std::string_view token);

// ---- private main context ---------------------------------------------------

// A private GMainContext, pushed as the thread default from construction to
// destruction; both must happen on the same thread. Outstanding operations
// are cancelled and drained by the destructor, so nothing started in it
// outlives it.
class CallContext {
 public:
  CallContext();
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  GMainContext* context() const { return ctx_; }
  GCancellable* cancellable() const { return cancellable_; }

  // Iterates the context until `done()` holds or `deadline` passes. After
  // every wake-up `done()` is tested before the deadline, so a result that
  // arrives in the same step as the deadline counts. True when done.
  // An interrupted context's waits give up at once (false).
  bool wait(const std::function<bool()>& done, Deadline deadline = std::nullopt);
  // Gives up every wait on this context, now and later; safe from any thread
  // while the context exists.
  void interrupt();
  bool interrupted() const { return interrupted_.load(); }
  // Runs the context for `d` (for tests and pauses that must keep signals flowing).
  void pump_for(std::chrono::milliseconds d);

  // Book-keeping of started operations (used by this layer).
  void op_started() { ++outstanding_; }
  void op_finished() { --outstanding_; }

 private:
  GMainContext* ctx_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  int outstanding_ = 0;
  std::atomic<bool> interrupted_{false};
};

// ---- calls --------------------------------------------------------------------

// The reply of a method call: its body and the descriptors it carried.
struct CallReply {
  Variant body;
  std::vector<int> fds;  // owned by the receiver (O_CLOEXEC)
};

// A method call in flight on a CallContext.
class PendingCall {
 public:
  PendingCall() = default;
  bool done() const;
  // The outcome once done() holds.
  const Result<CallReply>& result() const;

  struct State;
  explicit PendingCall(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Starts a plain method call. `params` may be floating (consumed) or null.
// `fds` are duplicated into the message; the caller keeps its own.
PendingCall start_call(CallContext& ctx, GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                       const char* method, GVariant* params, const std::vector<int>& fds = {});
// Starts the call and waits for its reply.
Result<CallReply> call(CallContext& ctx, GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                       const char* method, GVariant* params, Deadline deadline = std::nullopt,
                       const std::vector<int>& fds = {});

// A signal subscription whose match rule the bus has acknowledged. The
// callback runs on the CallContext that was current at subscription and gets
// the signal's body. Unsubscribes (and removes the rule) when destroyed.
class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  bool active() const { return id_ != 0; }
  void reset();

  struct Callback;
  Subscription(GDBusConnection* bus, unsigned id, std::string rule, Callback* cb)
      : bus_(bus), id_(id), rule_(std::move(rule)), cb_(cb) {}

 private:
  GDBusConnection* bus_ = nullptr;
  unsigned id_ = 0;
  std::string rule_;
  Callback* cb_ = nullptr;
};

using SignalHandler = std::function<void(const Variant& body)>;

// Subscribes to `signal` of `iface` at `path`, sent by `sender`: first the
// match rule is added with an acknowledged AddMatch call, then the handler
// is attached. Fails when the bus refuses the rule or the deadline passes.
Result<Subscription> subscribe(CallContext& ctx, GDBusConnection* bus, const char* sender, const char* path,
                               const char* iface, const char* signal, SignalHandler handler,
                               Deadline deadline = std::nullopt);

using OwnerHandler =
    std::function<void(const std::string& name, const std::string& old_owner, const std::string& new_owner)>;

// The bus's NameOwnerChanged for `name`, or with `whole_namespace` for every
// name beneath it ("org.freedesktop.impl.portal.desktop" covers
// "….desktop.gnome"); an empty new owner means the name left the bus.
Result<Subscription> watch_name_owner(CallContext& ctx, GDBusConnection* bus, const std::string& name,
                                      bool whole_namespace, OwnerHandler handler, Deadline deadline = std::nullopt);

// ---- proxies ------------------------------------------------------------------

// A proxy for one object path and interface of one peer on the shared
// session connection. Holds no GDBus state of its own beyond the bus.
class Proxy {
 public:
  // A proxy that reads the interface's "version" property while it is made:
  // a peer that does not implement the interface (or is not on the bus) makes
  // this fail with Kind::NoSuchInterface; any other read failure assumes
  // version 1. The deadline bounds the read.
  static Result<Proxy> create(CallContext& ctx, std::string dest, std::string path, std::string iface,
                              Deadline deadline = std::nullopt);
  // A proxy without the version read (Request and Session objects).
  static Result<Proxy> plain(std::string dest, std::string path, std::string iface);

  const std::string& destination() const { return dest_; }
  const std::string& path() const { return path_; }
  const std::string& interface() const { return iface_; }
  std::uint32_t version() const { return version_; }
  GDBusConnection* bus() const { return bus_; }

  PendingCall start_call(CallContext& ctx, const char* method, GVariant* params,
                         const std::vector<int>& fds = {}) const;
  Result<CallReply> call(CallContext& ctx, const char* method, GVariant* params, Deadline deadline = std::nullopt,
                         const std::vector<int>& fds = {}) const;
  // org.freedesktop.DBus.Properties.Get of this interface; the unboxed value.
  Result<Variant> get_property(CallContext& ctx, const char* name, Deadline deadline = std::nullopt) const;
  Result<Subscription> subscribe(CallContext& ctx, const char* signal, SignalHandler handler,
                                 Deadline deadline = std::nullopt) const;

 private:
  GDBusConnection* bus_ = nullptr;
  std::string dest_, path_, iface_;
  std::uint32_t version_ = 1;
};

// ---- requests -----------------------------------------------------------------

// The body of a Request's Response signal.
struct Response {
  std::uint32_t code = 0;  // 0 success, 1 cancelled by the user, 2 other
  Variant results;         // a{sv}
  Response() = default;
  Response(std::uint32_t c, Variant r) : code(c), results(std::move(r)) {}
};

// One portal request: subscribes to Response on the Request object derived
// from the unique name and `token`, then calls `method` on `proxy` with
// `params` (which must already carry `token` as "handle_token"), and waits
// for the first Response while the call runs. Fails as soon as the call or
// the subscription fails; a Response counts even if it overtakes the reply.
// The object path the call returns is not compared with the computed one.
// With a deadline, Kind::Timeout when it passes first; Kind::Interrupted when
// the context is interrupted first (nothing is sent to the Request object
// then).
Result<Response> request(CallContext& ctx, const Proxy& proxy, const char* method, GVariant* params,
                         std::string_view token, Deadline deadline = std::nullopt, const std::vector<int>& fds = {});
// "Portal request didn't succeed: Cancelled" (1) / "Other" (2) / "Unknown({code})".
std::string response_error_text(std::uint32_t code);

}  // namespace qv_portal
