// The portal side of the RemoteDesktop backend: proxies, the two-attempt
// session setup with our own SelectSources, and wheel steps.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "qv_input_linux/portal.hpp"
#include "qv_log/log.hpp"

namespace qv_input_linux::portal {
namespace {

constexpr std::string_view kTarget = "qv_input_linux::portal";
using qv_portal::Proxy;
using qv_portal::Vardict;

std::atomic<std::uint64_t> g_select_sources_counter{0};

struct SetupAttempt {
  std::uint32_t persist_mode;
  std::optional<std::string_view> restore_token;
  qv_portal::Deadline deadline;  // of the whole setup
  bool cursor_metadata;
};

const char* persist_name(std::uint32_t mode) { return mode == 2 ? "ExplicitlyRevoked" : "DoNot"; }

GVariant* session_arg(std::string_view session) { return g_variant_new_object_path(std::string(session).c_str()); }

std::expected<RemoteDesktopSetup, std::string> configure_session(qv_portal::CallContext& ctx, const Proxy& rd,
                                                                 const Proxy& sc, const SetupAttempt& attempt,
                                                                 const std::string& session);

// One attempt at a session; the error is the attempt's failure text.
std::expected<RemoteDesktopSetup, std::string> run_attempt(qv_portal::CallContext& ctx, const Proxy& rd,
                                                           const Proxy& sc, const SetupAttempt& attempt) {
  // CreateSession
  const std::string create_token = qv_portal::new_handle_token();
  const std::string session_token = qv_portal::new_handle_token();
  GVariant* create_opts =
      Vardict().add_string("handle_token", create_token).add_string("session_handle_token", session_token).end();
  auto created = qv_portal::request(ctx, rd, "CreateSession", g_variant_new_tuple(&create_opts, 1), create_token,
                                    attempt.deadline);
  if (!created) return std::unexpected(fmt::format("create_session: {}", created.error().message));
  if (created->code != 0) {
    return std::unexpected(fmt::format("create_session: {}", qv_portal::response_error_text(created->code)));
  }
  std::string session;
  if (auto handle = created->results.lookup("session_handle").as_string()) {
    session = *handle;
  } else {
    auto unique = qv_portal::unique_name();
    if (!unique) return std::unexpected(fmt::format("create_session: {}", unique.error().message));
    session = qv_portal::session_path(*unique, session_token);
  }
  if (!g_variant_is_object_path(session.c_str())) {
    return std::unexpected(fmt::format("create_session: ungültiger session_handle {}", session));
  }
  auto setup = configure_session(ctx, rd, sc, attempt, session);
  // A session that did not come up is closed: with it goes any dialog of it
  // still open (a start given up while the user has not answered).
  if (!setup) close_portal_session(rd, session);
  return setup;
}

std::expected<RemoteDesktopSetup, std::string> configure_session(qv_portal::CallContext& ctx, const Proxy& rd,
                                                                 const Proxy& sc, const SetupAttempt& attempt,
                                                                 const std::string& session) {
  // SelectDevices: the response code is not examined.
  const std::string devices_token = qv_portal::new_handle_token();
  Vardict devices_opts;
  devices_opts.add_u32("types", kDeviceKeyboard | kDevicePointer).add_u32("persist_mode", attempt.persist_mode);
  if (attempt.restore_token) devices_opts.add_string("restore_token", *attempt.restore_token);
  devices_opts.add_string("handle_token", devices_token);
  GVariant* devices_args[] = {session_arg(session), devices_opts.end()};
  auto selected = qv_portal::request(ctx, rd, "SelectDevices", g_variant_new_tuple(devices_args, 2), devices_token,
                                     attempt.deadline);
  if (!selected) {
    qv_log::warn(kTarget, "portal: select_devices fehlgeschlagen — nächster Versuch",
                 {qv_log::field("error", selected.error().message),
                  qv_log::field("persist", persist_name(attempt.persist_mode))});
    return std::unexpected(fmt::format("select_devices: {}", selected.error().message));
  }

  if (auto sources = select_screencast_sources(ctx, sc, session, attempt.cursor_metadata); !sources) {
    qv_log::warn(kTarget, "portal: select_sources fehlgeschlagen — nächster Versuch",
                 {qv_log::field("error", sources.error())});
    return std::unexpected(fmt::format("select_sources: {}", sources.error()));
  }

  // Start
  const std::string start_token = qv_portal::new_handle_token();
  GVariant* start_args[] = {session_arg(session), g_variant_new_string(""),
                            Vardict().add_string("handle_token", start_token).end()};
  auto started = qv_portal::request(ctx, rd, "Start", g_variant_new_tuple(start_args, 3), start_token,
                                    attempt.deadline);
  if (!started) return std::unexpected(fmt::format("start: {}", started.error().message));
  if (started->code != 0) {
    return std::unexpected(fmt::format("start-Response (abgelehnt?): {}",
                                       qv_portal::response_error_text(started->code)));
  }
  const qv_portal::Variant& results = started->results;
  auto streams = results.lookup("streams");
  if (!streams || !g_variant_is_of_type(streams.get(), G_VARIANT_TYPE("a(ua{sv})"))) {
    return std::unexpected(std::string("kein ScreenCast-Stream in der Session"));
  }
  if (streams.n_children() == 0) return std::unexpected(std::string("leere Stream-Liste"));

  // A session whose pointer was not granted would accept the setup and then
  // refuse every motion; refuse it here so the caller can fall back.
  if (auto devices = results.lookup("devices").as_u32(); devices && (*devices & kDevicePointer) == 0) {
    return std::unexpected(
        fmt::format("kein Zeigegerät freigegeben (devices {}) — Fernsteuerung im Freigabe-Dialog erlauben", *devices));
  }

  RemoteDesktopSetup setup;
  setup.session = session;
  setup.cursor_metadata = attempt.cursor_metadata;
  for (std::size_t i = 0; i < streams.n_children(); ++i) {
    auto stream = streams.child(i);
    StreamArea area;
    area.node_id = stream.child(0).as_u32().value_or(0);
    area.width = 1920;
    area.height = 1080;
    const auto props = stream.child(1);
    if (auto size = props.lookup("size"); size && g_variant_is_of_type(size.get(), G_VARIANT_TYPE("(ii)"))) {
      area.width = static_cast<std::uint32_t>(std::max(0, *size.child(0).as_i32()));
      area.height = static_cast<std::uint32_t>(std::max(0, *size.child(1).as_i32()));
    }
    if (auto pos = props.lookup("position"); pos && g_variant_is_of_type(pos.get(), G_VARIANT_TYPE("(ii)"))) {
      area.x = *pos.child(0).as_i32();
      area.y = *pos.child(1).as_i32();
    }
    setup.streams.push_back(area);
  }
  if (auto token = results.lookup("restore_token").as_string()) setup.restore_token = *token;
  return setup;
}

}  // namespace

void close_portal_session(const Proxy& remote_desktop, std::string_view session) {
  if (session.empty()) return;
  g_dbus_connection_call(remote_desktop.bus(), remote_desktop.destination().c_str(), std::string(session).c_str(),
                         qv_portal::kSessionInterface, "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                         nullptr, nullptr, nullptr);
}

std::string next_select_sources_token() {
  const std::uint64_t n = g_select_sources_counter.fetch_add(1);
  return fmt::format("qv_ss_{}_{}", static_cast<long long>(::getpid()), n);
}

std::expected<PortalProxies, std::string> create_portal_proxies(qv_portal::CallContext& ctx) {
  auto rd = Proxy::create(ctx, qv_portal::kPortalBusName, qv_portal::kPortalObjectPath, kRemoteDesktopInterface);
  if (!rd)
    return std::unexpected(fmt::format("RemoteDesktop-Proxy (läuft xdg-desktop-portal?): {}", rd.error().message));
  auto sc = Proxy::create(ctx, qv_portal::kPortalBusName, qv_portal::kPortalObjectPath, kScreenCastInterface);
  if (!sc) return std::unexpected(fmt::format("ScreenCast-Proxy: {}", sc.error().message));
  return PortalProxies{std::move(*rd), std::move(*sc)};
}

std::expected<RemoteDesktopSetup, std::string> setup_remote_desktop_session(
    qv_portal::CallContext& ctx, const Proxy& remote_desktop, const Proxy& screencast,
    std::optional<std::string_view> restore_token, qv_portal::Deadline deadline, bool cursor_metadata) {
  // A portal that does not offer the cursor as metadata refuses SelectSources
  // asking for it.
  const bool cursor = cursor_metadata && offers_cursor_metadata(ctx, screencast);
  const SetupAttempt attempts[] = {{2, restore_token, deadline, cursor}, {0, std::nullopt, deadline, cursor}};
  std::string last_error = "kein Setup-Versuch ausgeführt";
  for (const auto& attempt : attempts) {
    // Given up, or out of time: no further dialog.
    if (ctx.interrupted() || (deadline && qv_portal::Clock::now() >= *deadline)) break;
    auto setup = run_attempt(ctx, remote_desktop, screencast, attempt);
    if (setup) return setup;
    last_error = std::move(setup.error());
  }
  return std::unexpected(last_error);
}

bool offers_cursor_metadata(qv_portal::CallContext& ctx, const Proxy& screencast) {
  constexpr std::uint32_t kCursorMetadata = 4;
  auto modes = screencast.get_property(ctx, "AvailableCursorModes", qv_portal::deadline_in(std::chrono::seconds(5)));
  if (!modes) return false;
  return (modes->as_u32().value_or(0) & kCursorMetadata) != 0;
}

std::expected<int, std::string> open_pipewire_remote(qv_portal::CallContext& ctx, const Proxy& screencast,
                                                     std::string_view session) {
  GVariant* args[] = {session_arg(session), Vardict().end()};
  auto r = screencast.call(ctx, "OpenPipeWireRemote", g_variant_new_tuple(args, 2),
                           qv_portal::deadline_in(std::chrono::seconds(10)));
  if (!r) return std::unexpected(fmt::format("OpenPipeWireRemote: {}", r.error().message));
  std::vector<int> fds = std::move(r->fds);
  gint32 index = -1;
  if (g_variant_is_of_type(r->body.get(), G_VARIANT_TYPE("(h)"))) g_variant_get(r->body.get(), "(h)", &index);
  int fd = -1;
  if (index >= 0 && static_cast<std::size_t>(index) < fds.size())
    fd = std::exchange(fds[static_cast<std::size_t>(index)], -1);
  for (int other : fds) {
    if (other >= 0) ::close(other);
  }
  if (fd < 0) return std::unexpected(std::string("OpenPipeWireRemote: die Antwort trägt keinen Deskriptor"));
  return fd;
}

std::expected<void, std::string> select_screencast_sources(qv_portal::CallContext& ctx, const Proxy& screencast,
                                                           std::string_view session, bool cursor_metadata) {
  const std::string token = next_select_sources_token();
  const char* unique = g_dbus_connection_get_unique_name(screencast.bus());
  if (unique == nullptr || *unique == '\0') return std::unexpected(std::string("kein unique bus name"));
  const std::string path = qv_portal::request_path(unique, token);

  auto request = Proxy::plain(qv_portal::kPortalBusName, path, qv_portal::kRequestInterface);
  if (!request) return std::unexpected(fmt::format("request proxy: {}", request.error().message));

  // Subscribed before the call goes out, so an early Response is not lost.
  std::optional<qv_portal::Variant> response;
  auto sub = request->subscribe(ctx, "Response", [&response](const qv_portal::Variant& body) {
    if (!response) response = body;
  });
  if (!sub) return std::unexpected(fmt::format("subscribe response: {}", sub.error().message));

  Vardict opts;
  opts.add_string("handle_token", token).add_u32("types", 1).add_bool("multiple", true);
  if (cursor_metadata) opts.add_u32("cursor_mode", 4);
  GVariant* args[] = {session_arg(session), opts.end()};
  auto reply = qv_portal::call(ctx, screencast.bus(), qv_portal::kPortalBusName, qv_portal::kPortalObjectPath,
                               kScreenCastInterface, "SelectSources", g_variant_new_tuple(args, 2));
  if (!reply) return std::unexpected(fmt::format("SelectSources-Aufruf: {}", reply.error().message));

  bool closed = false;
  const bool arrived = ctx.wait(
      [&] {
        closed = !response && g_dbus_connection_is_closed(screencast.bus());
        return response.has_value() || closed;
      },
      qv_portal::deadline_in(std::chrono::seconds(10)));
  if (closed) return std::unexpected(std::string("Response-Stream vorzeitig beendet"));
  if (!arrived) return std::unexpected(std::string("SelectSources: Timeout beim Warten auf Response"));
  if (!g_variant_is_of_type(response->get(), G_VARIANT_TYPE("(ua{sv})"))) {
    return std::unexpected(fmt::format("Response parsen: unerwarteter Typ {}", response->type_string()));
  }
  const std::uint32_t code = *response->child(0).as_u32();
  if (code != 0) return std::unexpected(fmt::format("SelectSources Response-Code {}", code));
  return {};
}

qv_portal::VoidResult portal_scroll_steps(qv_portal::CallContext& ctx, const Proxy& remote_desktop,
                                          std::string_view session, std::int32_t dx, std::int32_t dy) {
  auto axis = [&](std::uint32_t which, std::int32_t steps) -> qv_portal::VoidResult {
    GVariant* args[] = {session_arg(session), Vardict().end(), g_variant_new_uint32(which), g_variant_new_int32(steps)};
    auto r = remote_desktop.call(ctx, "NotifyPointerAxisDiscrete", g_variant_new_tuple(args, 4));
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // dy counts as the wheel (REL_WHEEL) does, positive away from the user,
  // up; the portal's vertical steps count positive down.
  if (dy != 0) {
    const std::int32_t down = dy == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max()
                                                                             : -dy;
    if (auto r = axis(0, down); !r) return r;
  }
  if (dx != 0) {
    if (auto r = axis(1, dx); !r) return r;
  }
  return {};
}

}  // namespace qv_input_linux::portal
