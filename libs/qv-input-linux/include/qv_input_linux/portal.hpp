#pragma once
// Pointer input through the desktop portal's RemoteDesktop service, keys
// through the uinput keyboard, or through the portal session as well where
// /dev/uinput cannot be opened. The portal conversation lives on one worker
// thread ("qv-portal-input") with its own main context; the interface
// operations hand each pointer request to it and wait for its reply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv_input_linux/stream_layout.hpp"
#include "qv_input_linux/uinput_backend.hpp"
#include "qv_portal/portal.hpp"

namespace qv_input_linux::portal {

inline constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";

// Device types of SelectDevices and the "devices" result of Start.
inline constexpr std::uint32_t kDeviceKeyboard = 1;
inline constexpr std::uint32_t kDevicePointer = 2;

struct PortalProxies {
  qv_portal::Proxy remote_desktop_proxy;
  qv_portal::Proxy screencast_proxy;  // only its connection is used
};

struct RemoteDesktopSetup {
  std::string session;  // object path of the portal session
  // One per monitor the user shared, in the order Start lists them.
  std::vector<StreamArea> streams;
  std::optional<std::string> restore_token;
  // Whether the session's streams were asked to carry the cursor as metadata.
  bool cursor_metadata = false;
};

// Where the desktop shows the pointer: the cursor metadata of the session's
// own monitor streams (PointerSample), read while it lives. The backend
// compares it with the position asked for after the first motion onto each
// monitor, so a motion that went elsewhere fails instead of a click there
// being reported as done.
class PointerWatch {
 public:
  virtual ~PointerWatch() = default;
  // The newest sample once one taken after `since` is there, or at `until`
  // the newest at all (none: the desktop has sent no cursor yet).
  virtual std::optional<PointerSample> sample_after(std::chrono::steady_clock::time_point since,
                                                    std::chrono::steady_clock::time_point until) = 0;
};

// Makes the watch of a session from its PipeWire descriptor (taken over) and
// its streams; an error says why the desktop's cursor cannot be read.
using PointerWatchFactory = std::function<std::expected<std::unique_ptr<PointerWatch>, std::string>(
    int pipewire_fd, const std::vector<StreamArea>& streams)>;

// The proxies of RemoteDesktop and ScreenCast on the portal, or
// "RemoteDesktop-Proxy (läuft xdg-desktop-portal?): {}" / "ScreenCast-Proxy: {}".
std::expected<PortalProxies, std::string> create_portal_proxies(qv_portal::CallContext& ctx);

// Two attempts: persist mode 2 with the stored token (if any), then persist
// mode 0 without a token. The error is the text of the last failure; past
// the deadline a request fails with "timed out" and no further attempt runs.
// With `cursor_metadata` the streams are asked to carry the cursor as
// metadata where the portal offers that.
std::expected<RemoteDesktopSetup, std::string> setup_remote_desktop_session(
    qv_portal::CallContext& ctx, const qv_portal::Proxy& remote_desktop, const qv_portal::Proxy& screencast,
    std::optional<std::string_view> restore_token, qv_portal::Deadline deadline = std::nullopt,
    bool cursor_metadata = false);

// Our own ScreenCast.SelectSources on the session, asking for every monitor
// (the dialog lets the user tick several), waiting at most 10 s for its
// Response once the call has been answered. With `cursor_metadata` it asks
// for the cursor as metadata (cursor_mode 4).
std::expected<void, std::string> select_screencast_sources(qv_portal::CallContext& ctx,
                                                           const qv_portal::Proxy& screencast, std::string_view session,
                                                           bool cursor_metadata = false);

// Whether the ScreenCast portal offers the cursor as metadata.
bool offers_cursor_metadata(qv_portal::CallContext& ctx, const qv_portal::Proxy& screencast);

// ScreenCast.OpenPipeWireRemote of the session: the descriptor its streams
// are read through.
std::expected<int, std::string> open_pipewire_remote(qv_portal::CallContext& ctx, const qv_portal::Proxy& screencast,
                                                     std::string_view session);

// Wheel steps: vertical (axis 0) first, then horizontal (axis 1); zero axes
// are not sent. The D-Bus error of the first failing call is returned as is.
qv_portal::VoidResult portal_scroll_steps(qv_portal::CallContext& ctx, const qv_portal::Proxy& remote_desktop,
                                          std::string_view session, std::int32_t dx, std::int32_t dy);

// Session.Close without waiting for its answer: the message goes out even
// from an interrupted context.
void close_portal_session(const qv_portal::Proxy& remote_desktop, std::string_view session);

// "qv_ss_{pid}_{n}" with n taken from the process-wide SelectSources counter.
std::string next_select_sources_token();

using TokenCallback = std::function<void(const std::string& token)>;

// How long a session start may take: the user has to answer the desktop's
// permission dialog, but an unanswered dialog or a hanging portal must not
// hold the caller for ever.
inline constexpr std::chrono::seconds kSessionStartLimit{120};

struct StartLimits {
  std::chrono::milliseconds deadline = kSessionStartLimit;
  // A stop requested here gives the start up at once.
  std::stop_token stop;
};

struct CommandChannel;

class PortalBackend final : public qv_runtime::InputBackend {
 public:
  // Starts the worker, waits until it has set up the session, then creates
  // the keyboard; without uinput the keys go through the session
  // (NotifyKeyboardKeycode). `on_token` receives every new restore token on
  // the worker thread, the first one before this returns. Past the deadline
  // or on a stop the start fails at once with what happened, and the worker
  // closes the session it was setting up (which takes its dialog away).
  // With `watch`, the first motion onto each monitor is checked against the
  // pointer the session's streams show (where the desktop sends it).
  static do_zave::CoreResult<std::unique_ptr<PortalBackend>> start(std::optional<std::string> stored_token,
                                                                   TokenCallback on_token, StartLimits limits = {},
                                                                   PointerWatchFactory watch = {});
  // Queues Shutdown for the worker; also run by the destructor.
  void shutdown();
  // Whether the worker still takes commands (it ends after Shutdown or when
  // its thread failed); a backend that no longer serves cannot be kept.
  bool serving() const;
  // Whether keys go through the virtual keyboard (false: through the session).
  bool has_uinput_keyboard() const { return keyboard_ != nullptr; }
  ~PortalBackend() override;

  VoidResult move_to(std::int32_t x, std::int32_t y) override;
  VoidResult click(MouseButton button) override;
  VoidResult button_down(MouseButton button) override;
  VoidResult button_up(MouseButton button) override;
  VoidResult scroll(std::int32_t dx, std::int32_t dy) override;
  VoidResult key_down(const Key& key) override;
  VoidResult key_up(const Key& key) override;
  VoidResult type_text(std::string_view text) override;
  VoidResult check_text(std::string_view text) override { return check_typeable(text); }
  VoidResult press_combo(std::span<const Modifier> modifiers, const Key& key) override;
  // The shared monitors' extent in pixels of the captured screen.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> calibration() override;
  void screen_size(std::uint32_t width, std::uint32_t height) override;
  qv_runtime::InputGeometry geometry() override;

  struct Command;
  explicit PortalBackend(std::unique_ptr<UinputBackend> keyboard, std::shared_ptr<CommandChannel> tx);

 private:
  VoidResult request(Command command);
  // Holds key operations back until the latest permission dialog has let go
  // of the keyboard focus.
  void wait_for_keys() const;

  // Keys as NotifyKeyboardKeycode requests, one per event.
  class SessionKeys final : public KeySink {
   public:
    explicit SessionKeys(PortalBackend& backend) : backend_(backend) {}
    VoidResult send(std::span<const InputEvent> events) override;

   private:
    PortalBackend& backend_;
  };

  std::unique_ptr<UinputBackend> keyboard_;  // none: keys go through the session
  SessionKeys session_keys_{*this};
  mutable std::mutex tx_mutex_;
  std::shared_ptr<CommandChannel> tx_;            // counted as a sender while held
  std::shared_ptr<CommandChannel> layout_owner_;  // outlives tx_ for geometry()
};

}  // namespace qv_input_linux::portal

namespace qv_input_linux {
using portal::PortalBackend;
}
