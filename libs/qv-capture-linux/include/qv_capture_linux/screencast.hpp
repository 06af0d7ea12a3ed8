#pragma once
// The recorder's continuous frame source: a ScreenCast portal session and a
// PipeWire thread that keeps the newest frame per monitor and the newest
// cursor position.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "do_zave/error.hpp"
#include "qv_portal/portal.hpp"

namespace qv_capture_linux::screencast::pipewire_capture {

using do_zave::CoreError;
using do_zave::CoreResult;

inline constexpr const char* kLogTarget = "qv_capture_linux::screencast::pipewire_capture";
inline constexpr const char* kLoopLogTarget = "qv_capture_linux::screencast::pipewire_capture::pipewire_loop";

// ---- probe ----------------------------------------------------------------------

// Whether the ScreenCast portal offers monitor sources and metadata cursors.
// Never fails; answers within about 4 seconds.
bool probe_screencast_portal();
// The probe's reading on `ctx`, bounded by `deadline`; errors as texts.
std::expected<bool, std::string> read_screencast_capabilities(qv_portal::CallContext& ctx,
                                                              qv_portal::Deadline deadline);

// ---- portal session -------------------------------------------------------------

struct MonitorStream {
  std::string name;  // "monitor-{i} (pw-node {node})"
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::pair<std::int32_t, std::int32_t> stream_position{0, 0};
  std::pair<std::int32_t, std::int32_t> stream_size{0, 0};
  std::uint32_t node_id = 0;
  bool primary = false;
  friend bool operator==(const MonitorStream&, const MonitorStream&) = default;
};

// Owns the PipeWire descriptor until it is handed on.
struct ScreencastSession {
  std::vector<MonitorStream> monitors;
  int fd = -1;
  std::optional<std::string> restore_token;
  // The portal's session object; closing it ends the share (empty: none).
  std::string session_handle;

  ScreencastSession() = default;
  ScreencastSession(ScreencastSession&& o) noexcept;
  ScreencastSession& operator=(ScreencastSession&& o) noexcept;
  ScreencastSession(const ScreencastSession&) = delete;
  ScreencastSession& operator=(const ScreencastSession&) = delete;
  ~ScreencastSession();
  // Gives up ownership of the descriptor.
  int release_fd() { return std::exchange(fd, -1); }
};

CoreResult<ScreencastSession> open_screencast_session(qv_portal::CallContext& ctx,
                                                      const std::optional<std::string>& restore_token);
CoreResult<ScreencastSession> open_screencast_with_token_fallback(qv_portal::CallContext& ctx,
                                                                  const std::optional<std::string>& restore_token);
CoreError zero_streams_error();

// ---- frames and the shared state ------------------------------------------------

// Packed RGBA (alpha 255 for formats without alpha), rows top to bottom.
struct ScreencastFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;  // width * 4 * height bytes
};

struct CursorSample {
  std::chrono::steady_clock::time_point timestamp;
  std::size_t stream = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct FrameSlot {
  std::optional<ScreencastFrame> frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ScreencastShared {
  std::vector<FrameSlot> slots;
  std::optional<CursorSample> cursor;
  // Set once when a stream, the PipeWire connection or the portal session
  // ends; the frames kept are then a frozen past and are no longer served.
  std::optional<std::string> ended;
};

struct SharedState {
  std::mutex mutex;
  ScreencastShared value;
  // Told each new cursor sample and the end of the share.
  std::condition_variable changed;
};

struct StopFlag {
  std::mutex mutex;
  bool value = false;
};

// ---- the PipeWire thread --------------------------------------------------------

struct PipewireThreadInputs {
  std::vector<std::uint32_t> node_ids;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<StopFlag> stop;
  int fd = -1;                 // handed to PipeWire
  std::string session_handle;  // the portal session whose Closed signal ends the share
  // Whether frames are copied out; without, the streams serve only their
  // cursor (the pointer check of the input backend).
  bool keep_frames = true;
};

void pipewire_thread_body(PipewireThreadInputs inputs);
std::expected<void, CoreError> run_pipewire_capture(int fd, const std::vector<std::uint32_t>& node_ids,
                                                    const std::shared_ptr<SharedState>& shared,
                                                    const std::shared_ptr<StopFlag>& stop,
                                                    const std::string& session_handle = {}, bool keep_frames = true);
// Whether a PipeWire core error (object id, negative errno) is the end of the
// connection, and with it of the share.
bool core_error_ends_share(std::uint32_t id, int res);
// Records the end of the share (the first reason wins) and logs it once.
void mark_stream_ended(SharedState& shared, const std::string& reason);
CoreError video_format_pod_error();
CoreError cursor_meta_pod_error();

// Pixel layouts a stream may negotiate (SPA video format ids).
enum class PixelFormat : std::uint32_t { RGBx = 7, BGRx = 8, RGBA = 11, BGRA = 12 };

// Copies a w x h frame out of a buffer laid out with `stride` bytes per row
// (0 = packed) in `format`, converting to RGBA with opaque alpha where the
// format has none. Empty when the buffer is too small.
std::optional<ScreencastFrame> convert_frame(const std::uint8_t* data, std::size_t available, std::uint32_t width,
                                             std::uint32_t height, std::int32_t stride, PixelFormat format);

// ---- the capture object -----------------------------------------------------------

class ScreencastCapture {
 public:
  using TokenCallback = std::function<void(const std::string&)>;

  explicit ScreencastCapture(std::optional<std::string> restore_token = std::nullopt,
                             TokenCallback on_restore_token = {});
  ~ScreencastCapture();
  ScreencastCapture(const ScreencastCapture&) = delete;
  ScreencastCapture& operator=(const ScreencastCapture&) = delete;

  // Opens the portal session (blocks while the share dialog is open) and
  // starts the "qv-pipewire" thread. Does nothing while running.
  std::expected<void, CoreError> start();
  // A copy of the newest frame of monitor `index`.
  CoreResult<ScreencastFrame> frame(std::size_t index) const;
  std::optional<CursorSample> latest_cursor() const;
  // The newest cursor sample once one taken after `since` is there, or at
  // `until` whatever is newest then (none: no sample at all yet).
  std::optional<CursorSample> cursor_after(std::chrono::steady_clock::time_point since,
                                           std::chrono::steady_clock::time_point until) const;
  // The frame size monitor `index` negotiated (cursor samples are in it);
  // zero before the stream has one.
  std::pair<std::uint32_t, std::uint32_t> frame_size(std::size_t index) const;
  // Why the share ended (stream, PipeWire or portal session), none while live.
  std::optional<std::string> ended() const;
  // Sets the stop flag, joins the thread and closes the portal session (the
  // desktop's share ends); the last data stays readable.
  void stop();

  const std::vector<MonitorStream>& monitors() const { return monitors_; }
  const std::optional<std::string>& restore_token() const { return restore_token_; }
  bool running() const { return thread_.joinable() && !ended(); }

  // Starts the thread on a session opened elsewhere (the test seam below the
  // portal; start() uses it after the portal conversation).
  // Without `keep_frames` no frame is copied out: only the cursor is kept.
  std::expected<void, CoreError> start_with_session(ScreencastSession session, bool keep_frames = true);

 private:
  std::vector<MonitorStream> monitors_;
  std::optional<std::string> restore_token_;
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<StopFlag> stop_;
  std::thread thread_;
  TokenCallback on_restore_token_;
  std::string session_handle_;
};

}  // namespace qv_capture_linux::screencast::pipewire_capture
