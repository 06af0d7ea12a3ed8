// The ScreenCast probe, the portal session and the capture object.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <system_error>

#include "qv_capture_linux/screencast.hpp"
#include "qv_log/log.hpp"

namespace qv_capture_linux::screencast::pipewire_capture {

namespace {

constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr std::chrono::seconds kProbeTimeout{4};

std::expected<std::uint32_t, std::string> read_flags(qv_portal::CallContext& ctx, const qv_portal::Proxy& proxy,
                                                     const char* name, qv_portal::Deadline deadline) {
  auto v = proxy.get_property(ctx, name, deadline);
  if (!v) return std::unexpected(v.error().message);
  auto u = v->as_u32();
  if (!u) return std::unexpected(std::string(name) + " is not a u32");
  // Bits above the three defined flags cannot be read as a flag set.
  if (*u >= 8) return std::unexpected(std::string(name) + " holds undefined bits");
  return *u;
}

}  // namespace

// ---- probe ----------------------------------------------------------------------

std::expected<bool, std::string> read_screencast_capabilities(qv_portal::CallContext& ctx,
                                                              qv_portal::Deadline deadline) {
  auto proxy = qv_portal::Proxy::create(ctx, qv_portal::kPortalBusName, qv_portal::kPortalObjectPath,
                                        kScreenCastInterface, deadline);
  if (!proxy) return std::unexpected(proxy.error().message);
  if (proxy->version() < 2) return std::unexpected(std::string("ScreenCast version below 2"));
  auto cursor_modes = read_flags(ctx, *proxy, "AvailableCursorModes", deadline);
  if (!cursor_modes) return std::unexpected(cursor_modes.error());
  auto source_types = read_flags(ctx, *proxy, "AvailableSourceTypes", deadline);
  if (!source_types) return std::unexpected(source_types.error());
  return (*cursor_modes & 4u) != 0 && (*source_types & 1u) != 0;
}

bool probe_screencast_portal() {
  qv_portal::CallContext ctx;
  auto r = read_screencast_capabilities(ctx, qv_portal::deadline_in(kProbeTimeout));
  return r.value_or(false);
}

// ---- session ----------------------------------------------------------------------

ScreencastSession::ScreencastSession(ScreencastSession&& o) noexcept
    : monitors(std::move(o.monitors)),
      fd(std::exchange(o.fd, -1)),
      restore_token(std::move(o.restore_token)),
      session_handle(std::move(o.session_handle)) {}

ScreencastSession& ScreencastSession::operator=(ScreencastSession&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    monitors = std::move(o.monitors);
    fd = std::exchange(o.fd, -1);
    restore_token = std::move(o.restore_token);
    session_handle = std::move(o.session_handle);
  }
  return *this;
}

ScreencastSession::~ScreencastSession() {
  if (fd >= 0) ::close(fd);
}

CoreError zero_streams_error() { return CoreError::capture("ScreenCast lieferte 0 Streams — kein Monitor gewählt"); }

namespace {

std::string text_of(const qv_portal::Error& e) { return e.message; }

// Session.Close: the portal ends the share and the compositor its stream.
void close_portal_session(const std::string& handle) {
  if (handle.empty()) return;
  qv_portal::CallContext ctx;
  auto proxy = qv_portal::Proxy::plain(qv_portal::kPortalBusName, handle, qv_portal::kSessionInterface);
  if (!proxy) return;
  auto r = proxy->call(ctx, "Close", nullptr, qv_portal::deadline_in(std::chrono::seconds(2)));
  if (!r)
    qv_log::warn(kLogTarget, "ScreenCast-Session schließen fehlgeschlagen",
                 {qv_log::field("error", r.error().message)});
}

// Closes a session whose set-up failed half way, so no share stays open.
struct SessionGuard {
  std::string handle;
  ~SessionGuard() { close_portal_session(handle); }
  std::string release() { return std::exchange(handle, {}); }
};

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

std::optional<std::pair<std::int32_t, std::int32_t>> int_pair(const qv_portal::Variant& v) {
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(ii)"))) return std::nullopt;
  gint32 a = 0, b = 0;
  g_variant_get(v.get(), "(ii)", &a, &b);
  return std::make_pair(a, b);
}

}  // namespace

CoreResult<ScreencastSession> open_screencast_session(qv_portal::CallContext& ctx,
                                                      const std::optional<std::string>& restore_token) {
  using qv_portal::Vardict;
  auto proxy = qv_portal::Proxy::create(ctx, qv_portal::kPortalBusName, qv_portal::kPortalObjectPath,
                                        kScreenCastInterface);
  if (!proxy) {
    return std::unexpected(CoreError::capture(
        "ScreenCast portal proxy konnte nicht erstellt werden (läuft xdg-desktop-portal-gnome/-kde/-wlr?): " +
        text_of(proxy.error())));
  }

  // CreateSession
  std::string session_handle;
  {
    const std::string token = qv_portal::new_handle_token();
    Vardict opts;
    opts.add_string("handle_token", token).add_string("session_handle_token", qv_portal::new_handle_token());
    auto r = qv_portal::request(ctx, *proxy, "CreateSession", g_variant_new("(@a{sv})", opts.end()), token);
    if (!r) return std::unexpected(CoreError::capture("ScreenCast create_session failed: " + text_of(r.error())));
    if (r->code != 0) {
      return std::unexpected(
          CoreError::capture("ScreenCast create_session failed: " + qv_portal::response_error_text(r->code)));
    }
    auto handle = r->results.lookup("session_handle").as_string();
    if (!handle || !g_variant_is_object_path(handle->c_str())) {
      return std::unexpected(CoreError::capture(
          "ScreenCast create_session failed: Response carries no session_handle: " + r->results.print()));
    }
    session_handle = *handle;
  }
  SessionGuard guard{session_handle};

  // SelectSources: monitors only, several allowed, cursor as metadata, remembered.
  {
    const std::string token = qv_portal::new_handle_token();
    Vardict opts;
    opts.add_string("handle_token", token).add_u32("types", 1).add_bool("multiple", true).add_u32("cursor_mode", 4);
    if (restore_token) opts.add_string("restore_token", *restore_token);
    opts.add_u32("persist_mode", 2);
    auto r = qv_portal::request(ctx, *proxy, "SelectSources",
                                g_variant_new("(o@a{sv})", session_handle.c_str(), opts.end()), token);
    if (!r) return std::unexpected(CoreError::capture("ScreenCast select_sources failed: " + text_of(r.error())));
  }

  // Start: the share dialog, without a time limit.
  qv_portal::Variant results;
  {
    const std::string token = qv_portal::new_handle_token();
    Vardict opts;
    opts.add_string("handle_token", token);
    auto r = qv_portal::request(ctx, *proxy, "Start",
                                g_variant_new("(os@a{sv})", session_handle.c_str(), "", opts.end()), token);
    if (!r) return std::unexpected(CoreError::capture("ScreenCast start failed: " + text_of(r.error())));
    if (r->code != 0) {
      return std::unexpected(CoreError::capture("ScreenCast start error response (User hat vermutlich abgelehnt): " +
                                                qv_portal::response_error_text(r->code)));
    }
    results = r->results;
  }

  ScreencastSession session;
  if (auto t = results.lookup("restore_token"); t && g_variant_is_of_type(t.get(), G_VARIANT_TYPE_STRING)) {
    session.restore_token = *t.as_string();
  }
  qv_portal::Variant streams = results.lookup("streams");
  if (!streams || !g_variant_is_of_type(streams.get(), G_VARIANT_TYPE("a(ua{sv})")) || streams.n_children() == 0) {
    return std::unexpected(zero_streams_error());
  }
  for (std::size_t i = 0; i < streams.n_children(); ++i) {
    qv_portal::Variant s = streams.child(i);
    const std::uint32_t node = *s.child(0).as_u32();
    qv_portal::Variant props = s.child(1);
    auto pos = int_pair(props.lookup("position")).value_or(std::make_pair(0, 0));
    auto size = int_pair(props.lookup("size")).value_or(std::make_pair(0, 0));
    MonitorStream m;
    m.name = fmt::format("monitor-{} (pw-node {})", i, node);
    m.x = pos.first;
    m.y = pos.second;
    m.width = static_cast<std::uint32_t>(std::max(size.first, 0));
    m.height = static_cast<std::uint32_t>(std::max(size.second, 0));
    m.stream_position = pos;
    m.stream_size = size;
    m.node_id = node;
    m.primary = pos.first == 0 && pos.second == 0;
    session.monitors.push_back(std::move(m));
  }
  bool any_primary = false;
  for (const auto& m : session.monitors) any_primary = any_primary || m.primary;
  if (!any_primary) session.monitors.front().primary = true;

  {
    Vardict opts;
    auto r = proxy->call(ctx, "OpenPipeWireRemote", g_variant_new("(o@a{sv})", session_handle.c_str(), opts.end()));
    if (!r) return std::unexpected(CoreError::capture("open_pipe_wire_remote failed: " + text_of(r.error())));
    std::vector<int> fds = r->fds;
    gint32 index = -1;
    if (g_variant_is_of_type(r->body.get(), G_VARIANT_TYPE("(h)"))) g_variant_get(r->body.get(), "(h)", &index);
    if (index < 0 || static_cast<std::size_t>(index) >= fds.size()) {
      close_all(fds);
      return std::unexpected(CoreError::capture("open_pipe_wire_remote failed: reply carries no file descriptor"));
    }
    session.fd = fds[static_cast<std::size_t>(index)];
    fds.erase(fds.begin() + index);
    close_all(fds);
  }

  qv_log::info(kLogTarget,
               fmt::format("ScreencastCapture: Portal-Session offen, {} Monitor-Stream(s), PipeWire-FD {}",
                           session.monitors.size(), session.fd),
               {qv_log::field("count", session.monitors.size()), qv_log::field("restored", restore_token.has_value()),
                qv_log::field("got_token", session.restore_token.has_value())});
  session.session_handle = guard.release();
  return session;
}

CoreResult<ScreencastSession> open_screencast_with_token_fallback(qv_portal::CallContext& ctx,
                                                                  const std::optional<std::string>& restore_token) {
  auto first = open_screencast_session(ctx, restore_token);
  if (first || !restore_token) return first;
  qv_log::warn(kLogTarget,
               "ScreenCast mit gespeichertem restore_token fehlgeschlagen — Token wird verworfen, erneuter Versuch mit "
               "Freigabe-Dialog",
               {qv_log::field("error", first.error().message())});
  return open_screencast_session(ctx, std::nullopt);
}

// ---- capture object -----------------------------------------------------------------

ScreencastCapture::ScreencastCapture(std::optional<std::string> restore_token, TokenCallback on_restore_token)
    : restore_token_(std::move(restore_token)),
      shared_(std::make_shared<SharedState>()),
      stop_(std::make_shared<StopFlag>()),
      on_restore_token_(std::move(on_restore_token)) {}

ScreencastCapture::~ScreencastCapture() { stop(); }

std::expected<void, CoreError> ScreencastCapture::start() {
  if (thread_.joinable()) return {};
  CoreResult<ScreencastSession> session;
  {
    qv_portal::CallContext ctx;
    session = open_screencast_with_token_fallback(ctx, restore_token_);
  }
  if (!session) return std::unexpected(session.error());
  return start_with_session(std::move(*session));
}

std::expected<void, CoreError> ScreencastCapture::start_with_session(ScreencastSession session, bool keep_frames) {
  if (thread_.joinable()) return {};
  monitors_ = session.monitors;
  session_handle_ = std::exchange(session.session_handle, {});
  if (session.restore_token) {
    restore_token_ = session.restore_token;
    if (on_restore_token_) on_restore_token_(*restore_token_);
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->value.slots.assign(monitors_.size(), FrameSlot{});
    shared_->value.cursor.reset();
    shared_->value.ended.reset();
  }
  {
    std::lock_guard lock(stop_->mutex);
    stop_->value = false;
  }
  PipewireThreadInputs inputs;
  for (const auto& m : monitors_) inputs.node_ids.push_back(m.node_id);
  inputs.shared = shared_;
  inputs.stop = stop_;
  inputs.fd = session.release_fd();
  inputs.session_handle = session_handle_;
  inputs.keep_frames = keep_frames;
  try {
    thread_ = std::thread([in = std::move(inputs)]() mutable {
      pthread_setname_np(pthread_self(), "qv-pipewire");
      pipewire_thread_body(std::move(in));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(CoreError::capture(std::string("PipeWire-Thread konnte nicht starten: ") + e.what()));
  }
  return {};
}

CoreResult<ScreencastFrame> ScreencastCapture::frame(std::size_t index) const {
  std::lock_guard lock(shared_->mutex);
  const auto& slots = shared_->value.slots;
  if (index >= slots.size())
    return std::unexpected(CoreError::other(fmt::format("Monitor-Index {} existiert nicht", index)));
  if (shared_->value.ended) {
    return std::unexpected(CoreError::capture(fmt::format("ScreenCast beendet: {}", *shared_->value.ended)));
  }
  if (!slots[index].frame) {
    return std::unexpected(CoreError::capture(
        fmt::format("Monitor {} hat noch keinen Frame geliefert — kurz warten und erneut versuchen", index)));
  }
  return *slots[index].frame;
}

std::optional<CursorSample> ScreencastCapture::latest_cursor() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->value.cursor;
}

std::optional<CursorSample> ScreencastCapture::cursor_after(std::chrono::steady_clock::time_point since,
                                                            std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_until(lock, until, [&] {
    const auto& c = shared_->value.cursor;
    return (c && c->timestamp > since) || shared_->value.ended.has_value();
  });
  return shared_->value.cursor;
}

std::pair<std::uint32_t, std::uint32_t> ScreencastCapture::frame_size(std::size_t index) const {
  std::lock_guard lock(shared_->mutex);
  const auto& slots = shared_->value.slots;
  if (index >= slots.size()) return {0, 0};
  return {slots[index].width, slots[index].height};
}

std::optional<std::string> ScreencastCapture::ended() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->value.ended;
}

void ScreencastCapture::stop() {
  {
    std::lock_guard lock(stop_->mutex);
    stop_->value = true;
  }
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (const std::system_error& e) {
      qv_log::warn(kLogTarget, fmt::format("PipeWire-Thread join fehlgeschlagen: {}", e.what()));
    }
  }
  close_portal_session(std::exchange(session_handle_, {}));
}

}  // namespace qv_capture_linux::screencast::pipewire_capture
