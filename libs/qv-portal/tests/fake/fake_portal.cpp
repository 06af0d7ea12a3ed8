#include "fake_portal.hpp"

#include <unistd.h>

#include <gio/gunixfdlist.h>

#include <future>

namespace qv_portal::testing {

struct FakePortal::Object {
  FakePortal* owner = nullptr;
  std::string path;
  GDBusNodeInfo* info = nullptr;
  std::vector<unsigned> ids;
  MethodHandler handler;
};

// ---- Invocation -----------------------------------------------------------------

std::string Invocation::property_interface() const {
  auto s = call_.params.child(0).as_string();
  return s.value_or("");
}

std::string Invocation::property_name() const {
  auto s = call_.params.child(1).as_string();
  return s.value_or("");
}

void Invocation::reply(GVariant* body) {
  if (answered_) return;
  answered_ = true;
  g_dbus_method_invocation_return_value(inv_, body);
}

void Invocation::reply_with_fds(GVariant* body, const std::vector<int>& fds) {
  if (answered_) return;
  answered_ = true;
  GUnixFDList* list = g_unix_fd_list_new();
  for (int fd : fds) g_unix_fd_list_append(list, fd, nullptr);
  g_dbus_method_invocation_return_value_with_unix_fd_list(inv_, body, list);
  g_object_unref(list);
}

void Invocation::fail(const std::string& name, const std::string& message) {
  if (answered_) return;
  answered_ = true;
  g_dbus_method_invocation_return_dbus_error(inv_, name.c_str(), message.c_str());
}

void Invocation::emit_response(const std::string& request_path, std::uint32_t code, GVariant* results) {
  if (results == nullptr) results = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
  g_dbus_connection_emit_signal(conn_, call_.sender.c_str(), request_path.c_str(), kRequestInterface, "Response",
                                g_variant_new("(u@a{sv})", code, results), nullptr);
  g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
}

std::string Invocation::request_path_for(const std::string& token) const {
  return qv_portal::request_path(call_.sender, token);
}

// ---- FakePortal -----------------------------------------------------------------

FakePortal::FakePortal() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    error_ = "DBUS_SESSION_BUS_ADDRESS is not set (run inside tests/with-test-env)";
    return;
  }
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::promise<void> started;
  thread_ = std::thread([this, &started, addr = std::string(address)] {
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        addr.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) {
      error_ = err ? err->message : "cannot connect";
      if (err) g_error_free(err);
    } else {
      g_dbus_connection_set_exit_on_close(conn_, FALSE);
    }
    started.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  started.get_future().wait();
}

FakePortal::~FakePortal() {
  if (!thread_.joinable()) return;
  run_on_thread([this] {
    for (auto& obj : objects_) {
      for (unsigned id : obj->ids) g_dbus_connection_unregister_object(conn_, id);
    }
    // Unanswered invocations still hold the reference GDBus handed over.
    for (auto& inv : pending_) {
      if (!inv->answered()) g_object_unref(inv->inv_);
    }
    pending_.clear();
  });
  if (conn_ != nullptr) {
    release_name();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  }
  g_main_loop_quit(loop_);
  thread_.join();
  // Drain what the unregistrations queued.
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  for (auto& obj : objects_) g_dbus_node_info_unref(obj->info);
  for (auto& c : calls_) {
    for (int fd : c.fds) close(fd);
  }
  if (conn_) g_object_unref(conn_);
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void FakePortal::run_on_thread(const std::function<void()>& fn) {
  struct Job {
    const std::function<void()>* fn;
    std::promise<void> done;
  } job{&fn, {}};
  g_main_context_invoke(
      ctx_,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->fn)();
        j->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  job.done.get_future().wait();
}

void FakePortal::on_method_call(GDBusConnection* conn, const gchar* sender, const gchar* path, const gchar* iface,
                                const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* obj = static_cast<Object*>(data);
  FakePortal* self = obj->owner;
  auto invocation = std::make_unique<Invocation>();
  invocation->inv_ = inv;
  invocation->conn_ = conn;
  invocation->call_.sender = sender ? sender : "";
  invocation->call_.path = path;
  invocation->call_.interface = iface;
  invocation->call_.method = method;
  invocation->call_.params = Variant::ref(params);
  GDBusMessage* msg = g_dbus_method_invocation_get_message(inv);
  if (GUnixFDList* fds = g_dbus_message_get_unix_fd_list(msg)) {
    for (int i = 0; i < g_unix_fd_list_get_length(fds); ++i) {
      invocation->call_.fds.push_back(g_unix_fd_list_get(fds, i, nullptr));
    }
  }
  MethodHandler handler;
  {
    std::lock_guard lock(self->mutex_);
    RecordedCall copy = invocation->call_;
    copy.fds.clear();
    self->calls_.push_back(copy);
    self->calls_.back().fds = invocation->call_.fds;  // closed at destruction
    handler = obj->handler;
  }
  if (handler) {
    handler(*invocation);
  } else {
    invocation->fail("org.freedesktop.DBus.Error.NotSupported", "no handler");
  }
  if (!invocation->answered()) {
    // Keep the invocation (and its reference) so the caller hears nothing.
    std::lock_guard lock(self->mutex_);
    self->pending_.push_back(std::move(invocation));
  }
}

void FakePortal::export_object(const std::string& path, const std::string& xml, MethodHandler handler) {
  run_on_thread([&] {
    GError* err = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), &err);
    if (info == nullptr) {
      error_ = err ? err->message : "bad xml";
      if (err) g_error_free(err);
      return;
    }
    auto obj = std::make_unique<Object>();
    obj->owner = this;
    obj->path = path;
    obj->info = info;
    obj->handler = std::move(handler);
    static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {nullptr}};
    for (GDBusInterfaceInfo** it = info->interfaces; it && *it; ++it) {
      unsigned id = g_dbus_connection_register_object(conn_, path.c_str(), *it, &vtable, obj.get(), nullptr, &err);
      if (id == 0) {
        error_ = err ? err->message : "register failed";
        if (err) g_clear_error(&err);
      } else {
        obj->ids.push_back(id);
      }
    }
    std::lock_guard lock(mutex_);
    objects_.push_back(std::move(obj));
  });
}

void FakePortal::set_handler(const std::string& path, MethodHandler handler) {
  std::lock_guard lock(mutex_);
  for (auto& obj : objects_) {
    if (obj->path == path) obj->handler = handler;
  }
}

bool FakePortal::own_name(const std::string& name) {
  if (!conn_) return false;
  GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return false;
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  return code == 1 || code == 4;
}

void FakePortal::release_name(const std::string& name) {
  if (!conn_ || g_dbus_connection_is_closed(conn_)) return;
  GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

std::vector<RecordedCall> FakePortal::calls() const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedCall> out = calls_;
  for (auto& c : out) c.fds.clear();
  return out;
}

std::vector<RecordedCall> FakePortal::calls_of(const std::string& method) const {
  std::vector<RecordedCall> out;
  for (auto& c : calls()) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

void FakePortal::clear_calls() {
  std::lock_guard lock(mutex_);
  for (auto& c : calls_) {
    for (int fd : c.fds) close(fd);
  }
  calls_.clear();
}

bool FakePortal::answer_properties(Invocation& inv,
                                   const std::map<std::string, std::map<std::string, Variant>>& props) {
  if (inv.call().interface != "org.freedesktop.DBus.Properties") return false;
  const std::string iface = inv.property_interface();
  auto it = props.find(iface);
  if (inv.method() == "Get") {
    const std::string name = inv.property_name();
    if (it == props.end() || !it->second.count(name)) {
      inv.fail("org.freedesktop.DBus.Error.InvalidArgs", "No such property “" + name + "”");
      return true;
    }
    inv.reply(g_variant_new("(v)", it->second.at(name).get()));
    return true;
  }
  if (inv.method() == "GetAll") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    if (it != props.end()) {
      for (auto& [k, v] : it->second) g_variant_builder_add(&b, "{sv}", k.c_str(), v.get());
    }
    inv.reply(g_variant_new("(a{sv})", &b));
    return true;
  }
  inv.fail("org.freedesktop.DBus.Error.PropertyReadOnly", "read only");
  return true;
}

}  // namespace qv_portal::testing
