// The RemoteDesktop input backend: a worker thread owns the portal session;
// callers queue pointer commands and wait for one reply each.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <deque>
#include <future>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "qv_input_linux/portal.hpp"
#include "qv_log/log.hpp"

namespace qv_input_linux::portal {
namespace {

constexpr std::string_view kTarget = "qv_input_linux::portal";
using do_zave::CoreError;
using namespace std::chrono_literals;

using CommandResult = std::expected<void, std::string>;

// Start is answered while the permission dialog is still closing: on GNOME the
// keyboard focus came back to the window underneath up to 31 ms after the
// answer, and the keys typed before went nowhere ("Hallo" arrived as "allo").
// Neither the portal nor the shell tells an application when the focus has
// settled, so keys wait this long after each session setup.
constexpr std::chrono::milliseconds kDialogSettle{500};
using SetupReport = std::expected<void, std::string>;

// How long a motion's pointer may take to show in the session's streams
// once they are read: the desktop sends the cursor with its first frame,
// later when it is loaded.
constexpr std::chrono::milliseconds kPointerShown{1500};

}  // namespace

struct MoveCmd {
  std::int32_t x, y;  // pixels of the captured screen
};
struct ButtonCmd {
  std::uint32_t code;
  bool pressed;
};
struct ScrollCmd {
  std::int32_t dx, dy;
};
struct KeyCmd {
  std::uint32_t code;  // evdev key code, as the portal takes it
  bool pressed;
};
// Makes the session's keyboard exist before the first key (see
// prepare_session_keyboard).
struct PrepareKeysCmd {};
struct ShutdownCmd {};

struct PortalBackend::Command {
  std::variant<MoveCmd, ButtonCmd, ScrollCmd, KeyCmd, PrepareKeysCmd, ShutdownCmd> what;
  std::promise<CommandResult> reply{};  // nobody waits for Shutdown's
};

// Unbounded FIFO with any number of senders and one receiver. Dropping the
// receiver drops every queued command (their replies break); the receiver
// sees the end once the last sender is gone.
struct CommandChannel {
  std::mutex mutex;
  GMainContext* wake = nullptr;  // the worker's context, woken by a send
  std::deque<PortalBackend::Command> queue;
  int senders = 0;
  bool receiver_alive = true;
  // When keys may go out again after the permission dialog of the latest
  // session setup (steady clock ticks); see kDialogSettle.
  std::atomic<std::chrono::steady_clock::rep> keys_ready{0};
  // Whether the keys go through the session (no uinput keyboard): then every
  // new session gets its keyboard made before the first key.
  std::atomic<bool> session_keys{false};
  // The session's monitors and the captured screen's size: the worker maps
  // each move with it, callers read it for the geometry.
  std::mutex layout_mutex;
  StreamLayout layout;
  std::uint64_t layout_generation = 0;  // counts new sessions and screen sizes

  // The worker's context while it sets the session up: a start given up
  // interrupts its waits.
  std::mutex setup_mutex;
  qv_portal::CallContext* setup_ctx = nullptr;
  bool abandoned = false;

  void setup_begins(qv_portal::CallContext& ctx) {
    std::lock_guard lock(setup_mutex);
    setup_ctx = &ctx;
    if (abandoned) ctx.interrupt();
  }
  void setup_ends() {
    std::lock_guard lock(setup_mutex);
    setup_ctx = nullptr;
  }
  void unhook() {
    {
      std::lock_guard lock(setup_mutex);
      setup_ctx = nullptr;
    }
    std::lock_guard lock(mutex);
    wake = nullptr;
  }
  void abandon_setup() {
    std::lock_guard lock(setup_mutex);
    abandoned = true;
    if (setup_ctx) setup_ctx->interrupt();
  }

  void session_started() {
    keys_ready.store((std::chrono::steady_clock::now() + kDialogSettle).time_since_epoch().count());
  }
  void wait_keys_ready() const {
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration{keys_ready.load()}});
  }

  bool receiving() {
    std::lock_guard lock(mutex);
    return receiver_alive;
  }
  bool send(PortalBackend::Command cmd) {
    std::lock_guard lock(mutex);
    if (!receiver_alive) return false;
    queue.push_back(std::move(cmd));
    if (wake) g_main_context_wakeup(wake);
    return true;
  }
  // The next command, or none once every sender is gone. Meanwhile the
  // worker's context runs, so the session's signals are heard while idle;
  // a send wakes it.
  std::optional<PortalBackend::Command> recv(qv_portal::CallContext& ctx) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        wake = ctx.context();
        if (!queue.empty()) {
          auto cmd = std::move(queue.front());
          queue.pop_front();
          return cmd;
        }
        if (senders == 0) return std::nullopt;
      }
      g_main_context_iteration(ctx.context(), TRUE);
    }
  }
  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mutex);
    --senders;
    if (wake) g_main_context_wakeup(wake);
  }
  void close_receiver() {
    std::deque<PortalBackend::Command> dropped;
    {
      std::lock_guard lock(mutex);
      receiver_alive = false;
      wake = nullptr;
      dropped.swap(queue);
    }
  }
};

namespace {

// Keeps the sender count while alive.
struct SenderGuard {
  explicit SenderGuard(std::shared_ptr<CommandChannel> c) : channel(std::move(c)) { channel->add_sender(); }
  ~SenderGuard() {
    if (channel) channel->drop_sender();
  }
  SenderGuard(SenderGuard&& o) noexcept : channel(std::move(o.channel)) {}
  std::shared_ptr<CommandChannel> channel;
};

struct ReceiverGuard {
  std::shared_ptr<CommandChannel> channel;
  ~ReceiverGuard() { channel->close_receiver(); }
};

bool is_invalid_session(const std::string& text) {
  return text.find("Invalid session") != std::string::npos || text.find("InvalidSession") != std::string::npos;
}

struct WorkerState {
  WorkerState(CommandChannel& c, qv_portal::CallContext& x, PortalProxies& p, RemoteDesktopSetup s,
              std::optional<std::string> token, TokenCallback& cb, PointerWatchFactory& watch)
      : channel(c),
        ctx(x),
        proxies(p),
        session(std::move(s)),
        stored_token(std::move(token)),
        on_token(cb),
        make_watch(watch) {}
  CommandChannel& channel;
  qv_portal::CallContext& ctx;
  PortalProxies& proxies;
  RemoteDesktopSetup session;
  std::optional<std::string> stored_token;
  TokenCallback& on_token;
  PointerWatchFactory& make_watch;
  // The monitors whose first motion showed the pointer where it was sent,
  // for the layout of this generation (a new session or screen size checks
  // them again).
  std::vector<bool> confirmed;
  std::uint64_t confirmed_for = 0;
  bool unchecked_said = false;
  // Where our last motion put the pointer (layout units), and how many
  // buttons are held: a drag beyond the absolute range moves relatively.
  std::optional<std::pair<double, double>> pointer;
  int held_buttons = 0;
  // Why the session ended under us (its Closed signal, a portal service
  // leaving the bus); the next command sets up a new one or fails with it.
  std::optional<std::string> ended;
  std::vector<std::string> backends;  // services that implement RemoteDesktop
  qv_portal::Subscription closed;
  qv_portal::Subscription frontend_owner;
  qv_portal::Subscription backend_owner;
};

constexpr const char* kBackendNamespace = "org.freedesktop.impl.portal.desktop";

void session_ended(WorkerState& w, std::string reason) {
  if (w.ended) return;
  qv_log::warn(kTarget, "portal-session beendet", {qv_log::field("reason", reason)});
  w.ended = std::move(reason);
}

void watch_session(WorkerState& w) {
  w.ended.reset();
  auto sub = qv_portal::subscribe(
      w.ctx, w.proxies.remote_desktop_proxy.bus(), qv_portal::kPortalBusName, w.session.session.c_str(),
      qv_portal::kSessionInterface, "Closed",
      [&w](const qv_portal::Variant&) { session_ended(w, "das Portal hat die Sitzung geschlossen"); },
      qv_portal::deadline_in(std::chrono::seconds(5)));
  if (sub) {
    w.closed = std::move(*sub);
  } else {
    qv_log::warn(kTarget, "portal: Closed der session nicht abonniert", {qv_log::field("error", sub.error().message)});
  }
}

// The portal and the services behind it that implement RemoteDesktop: when
// one leaves the bus (a crash), the session it held is gone, while the
// portal still answers every Notify call.
void watch_portal_services(WorkerState& w) {
  GDBusConnection* bus = w.proxies.remote_desktop_proxy.bus();
  const auto limit = qv_portal::deadline_in(std::chrono::seconds(5));
  auto left = [&w](const std::string& name, const std::string&, const std::string& owner) {
    if (!owner.empty()) return;
    const bool ours = name == qv_portal::kPortalBusName ||
                      std::find(w.backends.begin(), w.backends.end(), name) != w.backends.end();
    if (ours) session_ended(w, fmt::format("{} hat den Bus verlassen", name));
  };
  // Watched before they are listed, so none leaves unnoticed in between.
  if (auto sub = qv_portal::watch_name_owner(w.ctx, bus, qv_portal::kPortalBusName, false, left, limit)) {
    w.frontend_owner = std::move(*sub);
  }
  if (auto sub = qv_portal::watch_name_owner(w.ctx, bus, kBackendNamespace, true, left, limit)) {
    w.backend_owner = std::move(*sub);
  }
  auto names = qv_portal::call(w.ctx, bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", nullptr, limit);
  if (!names) return;
  const auto list = names->body.child(0);
  for (std::size_t i = 0; i < list.n_children(); ++i) {
    const std::string name = list.child(i).as_string().value_or("");
    if (name.rfind(std::string(kBackendNamespace) + ".", 0) != 0) continue;
    auto xml = qv_portal::call(w.ctx, bus, name.c_str(), qv_portal::kPortalObjectPath,
                               "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, limit);
    if (!xml) continue;
    const std::string text = xml->body.child(0).as_string().value_or("");
    if (text.find("org.freedesktop.impl.portal.RemoteDesktop") != std::string::npos) w.backends.push_back(name);
  }
}

// Whether the pointer of the session's streams can be read at all; says
// once per session why not.
bool pointer_checkable(WorkerState& w) {
  if (!w.make_watch) return false;
  if (w.session.cursor_metadata) return true;
  if (!w.unchecked_said) {
    qv_log::info(kTarget, "zeigerprüfung nicht verfügbar — das Portal liefert den Zeiger nicht als Metadaten");
    w.unchecked_said = true;
  }
  return false;
}

// The first motion onto each monitor of a session, and of each screen size,
// is checked against where the desktop then shows the pointer: its streams
// are read (cursor metadata only) for that check and let go again, since a
// desktop sends each reader a frame per redraw of the screen. A pointer
// shown elsewhere (beyond a pixel and the layout's rounding) fails the
// motion with both places, so no click there is reported as done; that
// monitor is checked again at its next motion.
CommandResult check_pointer(WorkerState& w, const MoveCmd& m, const PointerMotion& motion) {
  if (!pointer_checkable(w)) return {};
  // Nearly every motion is onto a monitor already confirmed: the layout is
  // copied only for a check.
  StreamLayout layout;
  std::size_t index = 0;
  {
    std::lock_guard lock(w.channel.layout_mutex);
    const auto& streams = w.channel.layout.streams();
    const auto held = std::find_if(streams.begin(), streams.end(),
                                   [&](const StreamArea& s) { return s.node_id == motion.node_id; });
    if (held == streams.end()) return {};
    index = static_cast<std::size_t>(held - streams.begin());
    if (w.confirmed_for != w.channel.layout_generation || w.confirmed.size() != streams.size()) {
      w.confirmed.assign(streams.size(), false);
      w.confirmed_for = w.channel.layout_generation;
    }
    if (w.confirmed[index]) return {};
    layout = w.channel.layout;
  }

  const auto opened = std::chrono::steady_clock::now();
  auto fd = open_pipewire_remote(w.ctx, w.proxies.screencast_proxy, w.session.session);
  std::expected<std::unique_ptr<PointerWatch>, std::string> watch = fd ? w.make_watch(*fd, w.session.streams)
                                                                       : std::unexpected(fd.error());
  if (!watch) {
    qv_log::warn(kTarget, "zeigerprüfung nicht möglich — die Bewegung bleibt ungeprüft",
                 {qv_log::field("error", watch.error())});
    w.confirmed[index] = true;
    return {};
  }
  const auto off = [&](const PointerSample& sample) {
    const auto p = layout.on_screen(sample);
    if (!p) return std::numeric_limits<double>::infinity();
    return std::max(std::abs(p->first - m.x), std::abs(p->second - m.y));
  };
  // Read after the motion went out; a first frame drawn before the desktop
  // took it may still show the old place.
  const auto until = opened + kPointerShown;
  std::optional<PointerSample> seen;
  for (auto since = opened;;) {
    auto sample = (*watch)->sample_after(since, until);
    if (!sample || sample->at <= since) break;
    seen = sample;
    if (off(*sample) <= layout.tolerance()) break;
    since = sample->at;
  }
  const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count();
  if (!seen) {
    qv_log::warn(kTarget, "zeigerprüfung: der Desktop zeigt keinen Zeiger — die Bewegung bleibt ungeprüft",
                 {qv_log::field("monitor", index + 1)});
    w.confirmed[index] = true;
    return {};
  }
  if (off(*seen) <= layout.tolerance()) {
    qv_log::info(kTarget, "zeigerprüfung: zeiger am ziel",
                 {qv_log::field("monitor", index + 1), qv_log::field("x", m.x), qv_log::field("y", m.y),
                  qv_log::field("ms", std::lround(waited))});
    w.confirmed[index] = true;
    return {};
  }
  const auto at = layout.on_screen(*seen);
  const std::string where = at ? fmt::format("({:.0f}, {:.0f})", at->first, at->second) : std::string("?");
  qv_log::warn(kTarget, "zeigerprüfung: zeiger nicht am ziel",
               {qv_log::field("asked_x", m.x), qv_log::field("asked_y", m.y), qv_log::field("seen", where),
                qv_log::field("monitor", seen->stream + 1), qv_log::field("geometry", layout.describe())});
  return std::unexpected(fmt::format(
      "move: der Desktop zeigt den Zeiger nach der Bewegung bei {} statt bei ({}, {}) — ein Klick träfe dort nicht "
      "({})",
      where, m.x, m.y, layout.describe()));
}

void use_streams(CommandChannel& channel, const std::vector<StreamArea>& streams) {
  std::lock_guard lock(channel.layout_mutex);
  StreamLayout fresh(streams);
  // The screen's size stays until the next capture tells another.
  if (auto w = channel.layout.screen_width(); w != 0) fresh.set_screen(w, channel.layout.screen_height());
  channel.layout = std::move(fresh);
  ++channel.layout_generation;
}

// The compositor creates a session's virtual keyboard at its first key
// press (mutter does), and on a seat with no other keyboard the windows get
// a keyboard, and with it the focus, only a moment after that: the first keys
// of a fresh start's first typing went nowhere ("Grüße" arrived as "üße").
// A Shift pressed and released alone types nothing and makes the keyboard
// exist before any key of a script; the settle counts from here.
CommandResult prepare_session_keyboard(WorkerState& w) {
  constexpr std::int32_t kLeftShift = 42;
  CommandResult result;
  for (const std::uint32_t state : {1u, 0u}) {
    GVariant* args[] = {g_variant_new_object_path(w.session.session.c_str()), qv_portal::Vardict().end(),
                        g_variant_new_int32(kLeftShift), g_variant_new_uint32(state)};
    auto r = w.proxies.remote_desktop_proxy.call(w.ctx, "NotifyKeyboardKeycode", g_variant_new_tuple(args, 4));
    if (!r) {
      qv_log::debug(kTarget, "portal: tastatur der session nicht vorbereitet",
                    {qv_log::field("error", r.error().message)});
      result = std::unexpected(fmt::format("key: {}", r.error().message));
      break;
    }
  }
  w.channel.session_started();
  return result;
}

std::expected<void, std::string> rebuild_portal_session(WorkerState& w) {
  // A new session shows the dialog again, with the start's limit: the
  // command waiting for it must not wait for ever.
  auto fresh = setup_remote_desktop_session(w.ctx, w.proxies.remote_desktop_proxy, w.proxies.screencast_proxy,
                                            w.stored_token ? std::optional<std::string_view>(*w.stored_token)
                                                           : std::nullopt,
                                            qv_portal::deadline_in(kSessionStartLimit), bool(w.make_watch));
  if (!fresh) {
    qv_log::error(kTarget, "portal-session-neuaufbau fehlgeschlagen", {qv_log::field("error", fresh.error())});
    return std::unexpected(fresh.error());
  }
  // The user may have shared other monitors this time.
  w.session = std::move(*fresh);
  use_streams(w.channel, w.session.streams);
  w.pointer.reset();
  if (w.channel.session_keys.load()) {
    (void)prepare_session_keyboard(w);
  } else {
    w.channel.session_started();
  }
  if (w.session.restore_token && w.on_token) w.on_token(*w.session.restore_token);
  watch_session(w);
  w.unchecked_said = false;
  qv_log::info(kTarget, "portal-session neu aufgebaut");
  return {};
}

std::string_view command_prefix(const PortalBackend::Command& cmd) {
  if (std::holds_alternative<MoveCmd>(cmd.what)) return "move";
  if (std::holds_alternative<ButtonCmd>(cmd.what)) return "button";
  if (std::holds_alternative<ScrollCmd>(cmd.what)) return "scroll";
  return "key";
}

// A command that finds its session ended sets up a new one first, or fails
// saying so: the portal would answer its Notify calls and send them nowhere.
CommandResult renew_ended_session(WorkerState& w, const PortalBackend::Command& cmd) {
  const std::string reason = *w.ended;
  qv_log::warn(kTarget, "portal-session beendet — fordere Berechtigung erneut an", {qv_log::field("reason", reason)});
  if (auto r = rebuild_portal_session(w); !r) {
    return std::unexpected(fmt::format("{}: RemoteDesktop-Sitzung beendet ({}), neuer Aufbau fehlgeschlagen: {}",
                                       command_prefix(cmd), reason, r.error()));
  }
  if (std::holds_alternative<KeyCmd>(cmd.what)) w.channel.wait_keys_ready();
  return {};
}

CommandResult run_command(WorkerState& w, const PortalBackend::Command& cmd) {
  auto& rd = w.proxies.remote_desktop_proxy;
  const std::string& session = w.session.session;
  auto fail = [](std::string_view prefix, const qv_portal::Error& e) {
    return std::unexpected(fmt::format("{}: {}", prefix, e.message));
  };
  if (const auto* m = std::get_if<MoveCmd>(&cmd.what)) {
    std::expected<PointerMotion, std::string> motion;
    {
      std::lock_guard lock(w.channel.layout_mutex);
      motion = w.channel.layout.motion(m->x, m->y, w.held_buttons > 0 ? w.pointer : std::nullopt);
    }
    if (!motion) return std::unexpected(fmt::format("move: {}", motion.error()));
    w.pointer.reset();
    if (motion->absolute) {
      GVariant* args[] = {g_variant_new_object_path(session.c_str()), qv_portal::Vardict().end(),
                          g_variant_new_uint32(motion->node_id), g_variant_new_double(motion->x),
                          g_variant_new_double(motion->y)};
      auto r = rd.call(w.ctx, "NotifyPointerMotionAbsolute", g_variant_new_tuple(args, 5));
      if (!r) return fail("move", r.error());
    }
    if (motion->dx != 0 || motion->dy != 0) {
      GVariant* args[] = {g_variant_new_object_path(session.c_str()), qv_portal::Vardict().end(),
                          g_variant_new_double(motion->dx), g_variant_new_double(motion->dy)};
      auto r = rd.call(w.ctx, "NotifyPointerMotion", g_variant_new_tuple(args, 4));
      if (!r) return fail("move", r.error());
    }
    w.pointer = std::pair{motion->layout_x, motion->layout_y};
    return check_pointer(w, *m, *motion);
  }
  // Buttons and keys: (session, options, code as i, state as u).
  auto press = [&](const char* method, std::string_view prefix, std::uint32_t code, bool pressed) -> CommandResult {
    GVariant* args[] = {g_variant_new_object_path(session.c_str()), qv_portal::Vardict().end(),
                        g_variant_new_int32(static_cast<std::int32_t>(code)), g_variant_new_uint32(pressed ? 1u : 0u)};
    auto r = rd.call(w.ctx, method, g_variant_new_tuple(args, 4));
    if (!r) return fail(prefix, r.error());
    return {};
  };
  if (const auto* b = std::get_if<ButtonCmd>(&cmd.what)) {
    auto r = press("NotifyPointerButton", "button", b->code, b->pressed);
    if (r) w.held_buttons = b->pressed ? w.held_buttons + 1 : std::max(0, w.held_buttons - 1);
    return r;
  }
  if (const auto* s = std::get_if<ScrollCmd>(&cmd.what)) {
    auto r = portal_scroll_steps(w.ctx, rd, session, s->dx, s->dy);
    if (!r) return fail("scroll", r.error());
    return {};
  }
  if (const auto* k = std::get_if<KeyCmd>(&cmd.what)) return press("NotifyKeyboardKeycode", "key", k->code, k->pressed);
  if (std::holds_alternative<PrepareKeysCmd>(cmd.what)) return prepare_session_keyboard(w);
  return {};
}

void portal_input_thread(std::shared_ptr<CommandChannel> channel, std::promise<SetupReport> setup,
                         std::optional<std::string> stored_token, TokenCallback on_token,
                         PointerWatchFactory make_watch) {
  pthread_setname_np(pthread_self(), "qv-portal-input");
  ReceiverGuard rx{std::move(channel)};
  try {
    qv_portal::CallContext ctx;
    // Whatever ends this block, no sender wakes or interrupts the context
    // once it is gone.
    struct Unhook {
      CommandChannel& channel;
      ~Unhook() { channel.unhook(); }
    } unhook{*rx.channel};
    rx.channel->setup_begins(ctx);
    auto proxies = create_portal_proxies(ctx);
    if (!proxies) {
      rx.channel->setup_ends();
      setup.set_value(std::unexpected(proxies.error()));
      return;
    }
    auto first = setup_remote_desktop_session(
        ctx, proxies->remote_desktop_proxy, proxies->screencast_proxy,
        stored_token ? std::optional<std::string_view>(*stored_token) : std::nullopt, std::nullopt, bool(make_watch));
    rx.channel->setup_ends();
    if (!first) {
      setup.set_value(std::unexpected(first.error()));
      return;
    }
    if (ctx.interrupted()) {
      // Granted after the caller gave up: nobody will use it.
      close_portal_session(proxies->remote_desktop_proxy, first->session);
      setup.set_value(std::unexpected(std::string("aufgegeben")));
      return;
    }
    // Stored before start() returns.
    if (first->restore_token && on_token) on_token(*first->restore_token);
    rx.channel->session_started();
    use_streams(*rx.channel, first->streams);
    WorkerState w{*rx.channel, ctx, *proxies, std::move(*first), std::move(stored_token), on_token, make_watch};
    watch_portal_services(w);
    watch_session(w);
    setup.set_value({});

    while (true) {
      auto cmd = rx.channel->recv(ctx);
      if (!cmd || std::holds_alternative<ShutdownCmd>(cmd->what)) {
        qv_log::debug(kTarget, "portal-input-thread beendet — session wird geschlossen");
        close_portal_session(proxies->remote_desktop_proxy, w.session.session);
        break;
      }
      CommandResult result = w.ended ? renew_ended_session(w, *cmd) : CommandResult{};
      if (result) result = run_command(w, *cmd);
      if (!result && is_invalid_session(result.error())) {
        qv_log::warn(kTarget,
                     "portal-session ungültig (Bildschirmfreigabe widerrufen?) — fordere Berechtigung erneut an");
        if (rebuild_portal_session(w)) {
          // The rebuild showed the permission dialog again: a key goes out
          // once the focus is back, as after the first setup.
          if (std::holds_alternative<KeyCmd>(cmd->what)) rx.channel->wait_keys_ready();
          result = run_command(w, *cmd);
        }
      }
      cmd->reply.set_value(std::move(result));
    }
  } catch (const std::exception& e) {
    // Nothing may escape a detached thread; a setup not yet reported breaks
    // its promise and start() reports the early end.
    qv_log::error(kTarget, "portal-input-thread abgebrochen", {qv_log::field("error", e.what())});
  } catch (...) {
    qv_log::error(kTarget, "portal-input-thread abgebrochen");
  }
}

}  // namespace

PortalBackend::PortalBackend(std::unique_ptr<UinputBackend> keyboard, std::shared_ptr<CommandChannel> tx)
    : keyboard_(std::move(keyboard)), tx_(tx), layout_owner_(std::move(tx)) {
  tx_->add_sender();
}

do_zave::CoreResult<std::unique_ptr<PortalBackend>> PortalBackend::start(
    std::optional<std::string> stored_token, TokenCallback on_token, StartLimits limits, PointerWatchFactory watch) {
  auto channel = std::make_shared<CommandChannel>();
  SenderGuard sender(channel);  // keeps the worker serving until the backend holds its own
  std::promise<SetupReport> setup;
  auto setup_result = setup.get_future();
  try {
    std::thread worker(portal_input_thread, channel, std::move(setup), std::move(stored_token), std::move(on_token),
                       std::move(watch));
    worker.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(CoreError::input(fmt::format("portal-thread spawn: {}", os_error_text(e.code().value()))));
  }

  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // In slices, so a stop is seen within one.
    if (setup_result.wait_for(std::min<std::chrono::steady_clock::duration>(left, 100ms)) == std::future_status::ready)
      break;
    if (limits.stop.stop_requested()) {
      channel->abandon_setup();
      return std::unexpected(CoreError::input("RemoteDesktop-Portal: Sitzungsstart abgebrochen"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      channel->abandon_setup();
      return std::unexpected(CoreError::input(
          fmt::format("RemoteDesktop-Portal: keine Antwort binnen {:g} s (Freigabe-Dialog unbeantwortet oder Portal "
                      "hängt) — Sitzungsstart aufgegeben",
                      std::chrono::duration<double>(limits.deadline).count())));
    }
  }
  SetupReport report;
  try {
    report = setup_result.get();
  } catch (const std::future_error&) {
    return std::unexpected(CoreError::input("Portal-Thread vor dem Setup beendet"));
  }
  if (!report) return std::unexpected(CoreError::input(fmt::format("RemoteDesktop-Portal: {}", report.error())));

  // The session was asked for the keyboard as well: without /dev/uinput the
  // keys go through it, so a desktop user needs no device access at all.
  auto keyboard = UinputBackend::keyboard_only();
  std::unique_ptr<UinputBackend> uinput_keyboard;
  if (keyboard) {
    uinput_keyboard = std::move(*keyboard);
  } else {
    qv_log::warn(kTarget, "uinput-Tastatur nicht verfügbar — Tasten über das RemoteDesktop-Portal",
                 {qv_log::field("error", keyboard.error().message())});
  }
  const bool session_keys = !uinput_keyboard;
  channel->session_keys.store(session_keys);
  auto backend = std::make_unique<PortalBackend>(std::move(uinput_keyboard), channel);
  if (session_keys) (void)backend->request(Command{PrepareKeysCmd{}});
  const auto extent = backend->calibration().value_or(std::pair{0u, 0u});
  std::string monitors;
  {
    std::lock_guard lock(channel->layout_mutex);
    monitors = channel->layout.describe();
  }
  qv_log::info(kTarget, "RemoteDesktop-Portal-Eingabe aktiv",
               {qv_log::field("width", extent.first), qv_log::field("height", extent.second),
                qv_log::field("monitors", monitors)});
  return backend;
}

void PortalBackend::shutdown() {
  std::lock_guard lock(tx_mutex_);
  if (tx_) tx_->send(Command{ShutdownCmd{}});
}

PortalBackend::~PortalBackend() {
  shutdown();
  std::lock_guard lock(tx_mutex_);
  if (tx_) {
    tx_->drop_sender();
    tx_.reset();
  }
}

bool PortalBackend::serving() const {
  std::lock_guard lock(tx_mutex_);
  return tx_ && tx_->receiving();
}

VoidResult PortalBackend::request(Command command) {
  auto result = command.reply.get_future();
  {
    std::lock_guard lock(tx_mutex_);
    if (!tx_ || !tx_->send(std::move(command))) {
      return std::unexpected(CoreError::input("portal-thread nicht mehr erreichbar"));
    }
  }
  CommandResult r;
  try {
    r = result.get();
  } catch (const std::future_error&) {
    return std::unexpected(CoreError::input("portal-thread antwortet nicht"));
  }
  if (!r) return std::unexpected(CoreError::input(std::move(r.error())));
  return {};
}

VoidResult PortalBackend::move_to(std::int32_t x, std::int32_t y) { return request(Command{MoveCmd{x, y}}); }

VoidResult PortalBackend::click(MouseButton button) {
  if (auto r = button_down(button); !r) return r;
  std::this_thread::sleep_for(20ms);
  return button_up(button);
}

VoidResult PortalBackend::button_down(MouseButton button) {
  return request(Command{ButtonCmd{button_code(button), true}});
}

VoidResult PortalBackend::button_up(MouseButton button) {
  return request(Command{ButtonCmd{button_code(button), false}});
}

VoidResult PortalBackend::scroll(std::int32_t dx, std::int32_t dy) {
  if (dx == 0 && dy == 0) return {};
  return request(Command{ScrollCmd{dx, dy}});
}

VoidResult PortalBackend::SessionKeys::send(std::span<const InputEvent> events) {
  for (const auto& ev : events) {
    if (auto r = backend_.request(Command{KeyCmd{ev.code, ev.value != 0}}); !r) return r;
  }
  return {};
}

void PortalBackend::wait_for_keys() const {
  std::chrono::steady_clock::time_point ready;
  {
    std::lock_guard lock(tx_mutex_);
    if (!tx_) return;
    ready = std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration{tx_->keys_ready.load()}};
  }
  std::this_thread::sleep_until(ready);
}

VoidResult PortalBackend::key_down(const Key& key) {
  wait_for_keys();
  return keyboard_ ? keyboard_->key_down(key) : sink_key_event(session_keys_, key, 1);
}
VoidResult PortalBackend::key_up(const Key& key) {
  wait_for_keys();
  return keyboard_ ? keyboard_->key_up(key) : sink_key_event(session_keys_, key, 0);
}
VoidResult PortalBackend::type_text(std::string_view text) {
  wait_for_keys();
  return keyboard_ ? keyboard_->type_text(text) : sink_type_text(session_keys_, text);
}
VoidResult PortalBackend::press_combo(std::span<const Modifier> modifiers, const Key& key) {
  wait_for_keys();
  return keyboard_ ? keyboard_->press_combo(modifiers, key) : sink_press_combo(session_keys_, modifiers, key);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> PortalBackend::calibration() {
  std::lock_guard lock(layout_owner_->layout_mutex);
  return layout_owner_->layout.extent();
}

void PortalBackend::screen_size(std::uint32_t width, std::uint32_t height) {
  std::string described, unreachable;
  {
    std::lock_guard lock(layout_owner_->layout_mutex);
    auto& layout = layout_owner_->layout;
    if (layout.screen_width() == width && layout.screen_height() == height) return;
    layout.set_screen(width, height);
    ++layout_owner_->layout_generation;
    described = layout.describe();
    unreachable = layout.unreachable();
  }
  qv_log::info(kTarget, "eingabe-geometrie", {qv_log::field("geometry", described)});
  if (!unreachable.empty()) {
    qv_log::warn(kTarget, "eingabe erreicht nicht den ganzen bildschirm", {qv_log::field("reason", unreachable)});
  }
}

qv_runtime::InputGeometry PortalBackend::geometry() {
  std::lock_guard lock(layout_owner_->layout_mutex);
  return {layout_owner_->layout.describe(), layout_owner_->layout.unreachable()};
}

}  // namespace qv_input_linux::portal
