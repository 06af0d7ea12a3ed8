#include "qv_portal/portal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>

#include <array>
#include <limits>
#include <mutex>
#include <random>

namespace qv_portal {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// Method replies are not timed out by the bus layer: the only limits are the
// callers' deadlines.
constexpr int kNoCallTimeout = G_MAXINT;

}  // namespace

Deadline deadline_in(std::chrono::milliseconds d) {
  auto now = Clock::now();
  if (d.count() < 0) return now;
  if (d > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + d;
}

// ---- Error --------------------------------------------------------------------

Error Error::failed(std::string message, std::string dbus_name) {
  return Error{Kind::Failed, std::move(message), std::move(dbus_name)};
}

Error Error::timeout() { return Error{Kind::Timeout, "timed out", {}}; }

Error Error::interrupted() { return Error{Kind::Interrupted, "interrupted", {}}; }

Error Error::from_gerror(const GError* err) {
  if (err == nullptr) return failed("unknown error");
  if (g_dbus_error_is_remote_error(err)) {
    gchar* name = g_dbus_error_get_remote_error(err);
    GError* copy = g_error_copy(err);
    g_dbus_error_strip_remote_error(copy);
    Error e = failed(std::string(name ? name : "") + ": " + copy->message, name ? name : "");
    g_error_free(copy);
    g_free(name);
    return e;
  }
  return failed(err->message ? err->message : "unknown error");
}

// ---- Variant ------------------------------------------------------------------

Variant Variant::take(GVariant* v) {
  Variant out;
  if (v != nullptr) {
    if (g_variant_is_floating(v)) g_variant_ref_sink(v);
    out.v_ = v;
  }
  return out;
}

Variant Variant::ref(GVariant* v) {
  Variant out;
  if (v != nullptr) out.v_ = g_variant_ref_sink(v);
  return out;
}

Variant::Variant(const Variant& other) : v_(other.v_ ? g_variant_ref(other.v_) : nullptr) {}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    GVariant* old = v_;
    v_ = other.v_ ? g_variant_ref(other.v_) : nullptr;
    if (old) g_variant_unref(old);
  }
  return *this;
}

Variant::Variant(Variant&& other) noexcept : v_(other.v_) { other.v_ = nullptr; }

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    if (v_) g_variant_unref(v_);
    v_ = other.v_;
    other.v_ = nullptr;
  }
  return *this;
}

Variant::~Variant() {
  if (v_) g_variant_unref(v_);
}

std::string Variant::type_string() const { return v_ ? g_variant_get_type_string(v_) : ""; }

std::string Variant::print() const {
  if (!v_) return "";
  gchar* s = g_variant_print(v_, TRUE);
  std::string out(s);
  g_free(s);
  return out;
}

Variant Variant::child(std::size_t i) const {
  if (!v_ || !g_variant_is_container(v_) || i >= g_variant_n_children(v_)) return {};
  return take(g_variant_get_child_value(v_, i));
}

std::size_t Variant::n_children() const { return (v_ && g_variant_is_container(v_)) ? g_variant_n_children(v_) : 0; }

Variant Variant::lookup(std::string_view key) const {
  if (!v_ || !g_variant_is_of_type(v_, G_VARIANT_TYPE_VARDICT)) return {};
  std::string k(key);
  return take(g_variant_lookup_value(v_, k.c_str(), nullptr));
}

std::vector<std::string> Variant::keys() const {
  std::vector<std::string> out;
  if (!v_ || !g_variant_is_of_type(v_, G_VARIANT_TYPE_VARDICT)) return out;
  const std::size_t n = g_variant_n_children(v_);
  for (std::size_t i = 0; i < n; ++i) {
    GVariant* entry = g_variant_get_child_value(v_, i);
    GVariant* key = g_variant_get_child_value(entry, 0);
    out.emplace_back(g_variant_get_string(key, nullptr));
    g_variant_unref(key);
    g_variant_unref(entry);
  }
  return out;
}

std::optional<std::string> Variant::as_string() const {
  if (v_ && (g_variant_is_of_type(v_, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v_, G_VARIANT_TYPE_OBJECT_PATH))) {
    return std::string(g_variant_get_string(v_, nullptr));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> Variant::as_u32() const {
  if (v_ && g_variant_is_of_type(v_, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v_);
  return std::nullopt;
}

std::optional<std::int32_t> Variant::as_i32() const {
  if (v_ && g_variant_is_of_type(v_, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v_);
  return std::nullopt;
}

std::optional<bool> Variant::as_bool() const {
  if (v_ && g_variant_is_of_type(v_, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v_) != FALSE;
  return std::nullopt;
}

// ---- Vardict ------------------------------------------------------------------

Vardict::Vardict() { g_variant_builder_init(&builder_, G_VARIANT_TYPE_VARDICT); }

Vardict::~Vardict() {
  if (open_) g_variant_builder_clear(&builder_);
}

Vardict& Vardict::add(std::string_view key, GVariant* value) {
  std::string k(key);
  g_variant_builder_add(&builder_, "{sv}", k.c_str(), value);
  return *this;
}

Vardict& Vardict::add_string(std::string_view key, std::string_view value) {
  std::string v(value);
  return add(key, g_variant_new_string(v.c_str()));
}

Vardict& Vardict::add_bool(std::string_view key, bool value) { return add(key, g_variant_new_boolean(value)); }

Vardict& Vardict::add_u32(std::string_view key, std::uint32_t value) { return add(key, g_variant_new_uint32(value)); }

GVariant* Vardict::end() {
  GVariant* v = g_variant_builder_end(&builder_);
  g_variant_builder_init(&builder_, G_VARIANT_TYPE_VARDICT);
  return v;
}

// ---- connection ---------------------------------------------------------------

namespace {
std::mutex g_bus_mutex;
GDBusConnection* g_bus = nullptr;
}  // namespace

Result<GDBusConnection*> session_bus() {
  std::lock_guard lock(g_bus_mutex);
  if (g_bus != nullptr && !g_dbus_connection_is_closed(g_bus)) return g_bus;
  GError* err = nullptr;
  // A private connection rather than GIO's shared singleton: nobody else in
  // the process can close it or turn exit-on-close back on.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) {
    Error e = Error::from_gerror(err);
    g_error_free(err);
    return std::unexpected(e);
  }
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (conn == nullptr) {
    Error e = Error::from_gerror(err);
    g_error_free(err);
    return std::unexpected(e);
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  if (g_bus != nullptr) g_object_unref(g_bus);
  g_bus = conn;
  return g_bus;
}

Result<std::string> unique_name() {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  const gchar* name = g_dbus_connection_get_unique_name(*bus);
  if (name == nullptr) return std::unexpected(Error::failed("connection has no unique name"));
  return std::string(name);
}

std::string sender_part(std::string_view unique) {
  std::size_t start = 0;
  while (start < unique.size() && unique[start] == ':') ++start;
  std::string out(unique.substr(start));
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

std::string new_handle_token() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string token = "korvane_";
  for (int i = 0; i < 10; ++i) token.push_back(kAlphabet[pick(rng)]);
  return token;
}

std::string request_path(std::string_view unique, std::string_view token) {
  return std::string("/org/freedesktop/portal/desktop/request/") + sender_part(unique) + "/" + std::string(token);
}

std::string session_path(std::string_view unique, std::string_view token) {
  return std::string("/org/freedesktop/portal/desktop/session/") + sender_part(unique) + "/" + std::string(token);
}

// ---- CallContext --------------------------------------------------------------

CallContext::CallContext() : ctx_(g_main_context_new()), cancellable_(g_cancellable_new()) {
  g_main_context_push_thread_default(ctx_);
}

CallContext::~CallContext() {
  g_cancellable_cancel(cancellable_);
  // Cancelled calls and released subscriptions still report back through this
  // context; run it until they have, so no callback outlives it. Bounded in
  // case a caller leaked a subscription.
  const auto limit = Clock::now() + std::chrono::seconds(2);
  while (outstanding_ > 0 && Clock::now() < limit) {
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, ctx_);
    g_main_context_iteration(ctx_, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx_);
  g_object_unref(cancellable_);
  g_main_context_unref(ctx_);
}

void CallContext::interrupt() {
  interrupted_.store(true);
  g_main_context_wakeup(ctx_);
}

bool CallContext::wait(const std::function<bool()>& done, Deadline deadline) {
  if (done()) return true;
  if (interrupted()) return false;
  bool expired = false;
  GSource* timer = nullptr;
  if (deadline) {
    auto now = Clock::now();
    if (now >= *deadline) return done();
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    if (ms > std::numeric_limits<guint>::max()) ms = std::numeric_limits<guint>::max();
    timer = g_timeout_source_new(static_cast<guint>(ms));
    // Lower priority than the bus traffic: a reply ready in the same step wins.
    g_source_set_priority(timer, G_PRIORITY_LOW);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, ctx_);
  }
  bool ok = false;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    if (expired || interrupted() || (deadline && Clock::now() >= *deadline)) break;
    g_main_context_iteration(ctx_, TRUE);
  }
  if (timer) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return ok;
}

void CallContext::pump_for(std::chrono::milliseconds d) {
  wait([] { return false; }, deadline_in(d));
}

// ---- calls --------------------------------------------------------------------

struct PendingCall::State {
  CallContext* ctx = nullptr;
  bool done = false;
  Result<CallReply> result = std::unexpected(Error::failed("call not finished"));
};

bool PendingCall::done() const { return state_ && state_->done; }

const Result<CallReply>& PendingCall::result() const {
  static const Result<CallReply> not_started = std::unexpected(Error::failed("call not started"));
  return state_ ? state_->result : not_started;
}

namespace {

void call_finished(GObject* source, GAsyncResult* res, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<PendingCall::State>*>(data);
  auto& st = **holder;
  GError* err = nullptr;
  GUnixFDList* out_fds = nullptr;
  GVariant* body = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &out_fds, res, &err);
  if (body == nullptr) {
    st.result = std::unexpected(Error::from_gerror(err));
    g_error_free(err);
  } else {
    CallReply reply;
    reply.body = Variant::take(body);
    if (out_fds != nullptr) {
      gint n = 0;
      gint* fds = g_unix_fd_list_steal_fds(out_fds, &n);
      for (gint i = 0; i < n; ++i) {
        // GIO hands descriptors out close-on-exec already; make sure anyway.
        int flags = fcntl(fds[i], F_GETFD);
        if (flags >= 0) fcntl(fds[i], F_SETFD, flags | FD_CLOEXEC);
        reply.fds.push_back(fds[i]);
      }
      g_free(fds);
    }
    st.result = std::move(reply);
  }
  if (out_fds) g_object_unref(out_fds);
  st.done = true;
  st.ctx->op_finished();
  delete holder;
}

}  // namespace

PendingCall start_call(CallContext& ctx, GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                       const char* method, GVariant* params, const std::vector<int>& fds) {
  auto state = std::make_shared<PendingCall::State>();
  state->ctx = &ctx;
  GUnixFDList* fd_list = nullptr;
  if (!fds.empty()) {
    fd_list = g_unix_fd_list_new();
    for (int fd : fds) {
      GError* err = nullptr;
      if (g_unix_fd_list_append(fd_list, fd, &err) < 0) {
        state->done = true;
        state->result = std::unexpected(Error::from_gerror(err));
        g_error_free(err);
        g_object_unref(fd_list);
        if (params && g_variant_is_floating(params)) g_variant_unref(g_variant_ref_sink(params));
        return PendingCall(state);
      }
    }
  }
  ctx.op_started();
  g_dbus_connection_call_with_unix_fd_list(bus, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                           kNoCallTimeout, fd_list, ctx.cancellable(), call_finished,
                                           new std::shared_ptr<PendingCall::State>(state));
  if (fd_list) g_object_unref(fd_list);
  return PendingCall(state);
}

Result<CallReply> call(CallContext& ctx, GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                       const char* method, GVariant* params, Deadline deadline, const std::vector<int>& fds) {
  PendingCall pending = start_call(ctx, bus, dest, path, iface, method, params, fds);
  if (!ctx.wait([&] { return pending.done(); }, deadline)) {
    return std::unexpected(ctx.interrupted() ? Error::interrupted() : Error::timeout());
  }
  return pending.result();
}

// ---- subscriptions ------------------------------------------------------------

struct Subscription::Callback {
  CallContext* ctx = nullptr;
  SignalHandler handler;
};

namespace {

void signal_received(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* body,
                     gpointer data) {
  auto* cb = static_cast<Subscription::Callback*>(data);
  if (cb->handler) cb->handler(Variant::ref(body));
}

void subscription_released(gpointer data) {
  auto* cb = static_cast<Subscription::Callback*>(data);
  cb->ctx->op_finished();
  delete cb;
}

}  // namespace

Subscription::~Subscription() { reset(); }

Subscription::Subscription(Subscription&& other) noexcept
    : bus_(other.bus_), id_(other.id_), rule_(std::move(other.rule_)), cb_(other.cb_) {
  other.bus_ = nullptr;
  other.id_ = 0;
  other.cb_ = nullptr;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    bus_ = other.bus_;
    id_ = other.id_;
    rule_ = std::move(other.rule_);
    cb_ = other.cb_;
    other.bus_ = nullptr;
    other.id_ = 0;
    other.cb_ = nullptr;
  }
  return *this;
}

void Subscription::reset() {
  if (id_ != 0 && bus_ != nullptr) {
    g_dbus_connection_signal_unsubscribe(bus_, id_);
    if (!g_dbus_connection_is_closed(bus_)) {
      // No reply wanted: the rule goes away with the bus's next read.
      g_dbus_connection_call(bus_, kBusName, kBusPath, kBusName, "RemoveMatch", g_variant_new("(s)", rule_.c_str()),
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
  }
  id_ = 0;
  bus_ = nullptr;
  cb_ = nullptr;
}

namespace {

// What a subscription matches beyond sender, interface, member and path.
struct Arg0 {
  const char* value = nullptr;
  bool whole_namespace = false;
};

Result<Subscription> subscribe_matching(CallContext& ctx, GDBusConnection* bus, const char* sender, const char* path,
                                        const char* iface, const char* signal, Arg0 arg0, SignalHandler handler,
                                        Deadline deadline) {
  std::string rule = "type='signal'";
  if (sender) rule += std::string(",sender='") + sender + "'";
  rule += std::string(",interface='") + iface + "',member='" + signal + "',path='" + path + "'";
  if (arg0.value) rule += std::string(arg0.whole_namespace ? ",arg0namespace='" : ",arg0='") + arg0.value + "'";
  // An acknowledged AddMatch: once it returns, the bus routes the signal to us.
  auto added = call(ctx, bus, kBusName, kBusPath, kBusName, "AddMatch", g_variant_new("(s)", rule.c_str()), deadline);
  if (!added) return std::unexpected(added.error());
  auto* cb = new Subscription::Callback{&ctx, std::move(handler)};
  ctx.op_started();
  // The bus routes by well-known name; GDBus itself only filters unique names.
  const char* local_sender = (sender && g_dbus_is_unique_name(sender)) ? sender : nullptr;
  const auto flags = static_cast<GDBusSignalFlags>(
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE | (arg0.whole_namespace ? G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE : 0));
  unsigned id = g_dbus_connection_signal_subscribe(bus, local_sender, iface, signal, path, arg0.value, flags,
                                                   signal_received, cb, subscription_released);
  return Subscription(bus, id, std::move(rule), cb);
}

}  // namespace

Result<Subscription> subscribe(CallContext& ctx, GDBusConnection* bus, const char* sender, const char* path,
                               const char* iface, const char* signal, SignalHandler handler, Deadline deadline) {
  return subscribe_matching(ctx, bus, sender, path, iface, signal, {}, std::move(handler), deadline);
}

Result<Subscription> watch_name_owner(CallContext& ctx, GDBusConnection* bus, const std::string& name,
                                      bool whole_namespace, OwnerHandler handler, Deadline deadline) {
  return subscribe_matching(
      ctx, bus, kBusName, kBusPath, kBusName, "NameOwnerChanged", Arg0{name.c_str(), whole_namespace},
      [handler = std::move(handler)](const Variant& body) {
        if (!g_variant_is_of_type(body.get(), G_VARIANT_TYPE("(sss)"))) return;
        handler(*body.child(0).as_string(), *body.child(1).as_string(), *body.child(2).as_string());
      },
      deadline);
}

// ---- Proxy --------------------------------------------------------------------

namespace {

// Errors that say the peer does not have the interface at all (or is absent),
// as opposed to a property that cannot be read.
bool means_no_such_interface(const Error& e) {
  static constexpr std::array kNames = {
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.UnknownObject",  "org.freedesktop.DBus.Error.UnknownInterface",
      "org.freedesktop.DBus.Error.UnknownMethod",  "org.freedesktop.DBus.Error.Disconnected",
  };
  if (e.dbus_name.empty()) return true;  // a local failure: no connection, closed bus
  for (const char* n : kNames) {
    if (e.dbus_name == n) return true;
  }
  return e.dbus_name == "org.freedesktop.DBus.Error.InvalidArgs" &&
         e.message.find("No such interface") != std::string::npos;
}

}  // namespace

Result<Proxy> Proxy::plain(std::string dest, std::string path, std::string iface) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  Proxy p;
  p.bus_ = *bus;
  p.dest_ = std::move(dest);
  p.path_ = std::move(path);
  p.iface_ = std::move(iface);
  return p;
}

Result<Proxy> Proxy::create(CallContext& ctx, std::string dest, std::string path, std::string iface,
                            Deadline deadline) {
  auto p = plain(std::move(dest), std::move(path), std::move(iface));
  if (!p) return p;
  auto version = p->get_property(ctx, "version", deadline);
  if (!version) {
    if (version.error().kind == Error::Kind::Timeout) return std::unexpected(version.error());
    if (means_no_such_interface(version.error())) {
      Error e = version.error();
      e.kind = Error::Kind::NoSuchInterface;
      return std::unexpected(e);
    }
    p->version_ = 1;
  } else if (auto v = version->as_u32()) {
    p->version_ = *v;
  } else {
    p->version_ = 1;
  }
  return p;
}

PendingCall Proxy::start_call(CallContext& ctx, const char* method, GVariant* params,
                              const std::vector<int>& fds) const {
  return qv_portal::start_call(ctx, bus_, dest_.c_str(), path_.c_str(), iface_.c_str(), method, params, fds);
}

Result<CallReply> Proxy::call(CallContext& ctx, const char* method, GVariant* params, Deadline deadline,
                              const std::vector<int>& fds) const {
  return qv_portal::call(ctx, bus_, dest_.c_str(), path_.c_str(), iface_.c_str(), method, params, deadline, fds);
}

Result<Variant> Proxy::get_property(CallContext& ctx, const char* name, Deadline deadline) const {
  auto reply = qv_portal::call(ctx, bus_, dest_.c_str(), path_.c_str(), kPropertiesInterface, "Get",
                               g_variant_new("(ss)", iface_.c_str(), name), deadline);
  if (!reply) return std::unexpected(reply.error());
  Variant boxed = reply->body.child(0);
  if (!boxed || !g_variant_is_of_type(boxed.get(), G_VARIANT_TYPE_VARIANT)) {
    return std::unexpected(Error::failed("unexpected reply to Properties.Get: " + reply->body.print()));
  }
  return Variant::take(g_variant_get_variant(boxed.get()));
}

Result<Subscription> Proxy::subscribe(CallContext& ctx, const char* signal, SignalHandler handler,
                                      Deadline deadline) const {
  return qv_portal::subscribe(ctx, bus_, dest_.c_str(), path_.c_str(), iface_.c_str(), signal, std::move(handler),
                              deadline);
}

// ---- requests -----------------------------------------------------------------

std::string response_error_text(std::uint32_t code) {
  switch (code) {
    case 1: return "Portal request didn't succeed: Cancelled";
    case 2: return "Portal request didn't succeed: Other";
    default: return "Portal request didn't succeed: Unknown(" + std::to_string(code) + ")";
  }
}

Result<Response> request(CallContext& ctx, const Proxy& proxy, const char* method, GVariant* params,
                         std::string_view token, Deadline deadline, const std::vector<int>& fds) {
  Variant args = Variant::take(params);
  auto unique = unique_name();
  if (!unique) return std::unexpected(unique.error());
  const std::string path = request_path(*unique, token);

  std::optional<Result<Response>> outcome;
  auto sub = qv_portal::subscribe(
      ctx, proxy.bus(), proxy.destination().c_str(), path.c_str(), kRequestInterface, "Response",
      [&outcome](const Variant& body) {
        if (outcome) return;  // only the first Response counts
        if (!g_variant_is_of_type(body.get(), G_VARIANT_TYPE("(ua{sv})"))) {
          outcome = std::unexpected(Error::failed("unreadable Response body " + body.print()));
          return;
        }
        outcome = Response(*body.child(0).as_u32(), body.child(1));
      },
      deadline);
  if (!sub) return std::unexpected(sub.error());

  PendingCall pending = proxy.start_call(ctx, method, args.get(), fds);
  const bool finished = ctx.wait(
      [&] { return outcome.has_value() || (pending.done() && !pending.result().has_value()); }, deadline);
  if (!finished) return std::unexpected(ctx.interrupted() ? Error::interrupted() : Error::timeout());
  if (outcome) return *outcome;
  return std::unexpected(pending.result().error());
}

}  // namespace qv_portal
