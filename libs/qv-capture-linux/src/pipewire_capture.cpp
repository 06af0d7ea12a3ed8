// The body of the "qv-pipewire" thread: one input stream per shared monitor,
// the newest frame per stream and the newest cursor position.

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <glib.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/param.h>
#include <spa/param/video/raw.h>

#include "pw_pods.h"
#include "qv_capture_linux/screencast.hpp"
#include "qv_log/log.hpp"

namespace qv_capture_linux::screencast::pipewire_capture {

namespace {

std::atomic<std::uint64_t> g_frame_counter{0};

struct StreamCallbackData {
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<StopFlag> stop;
  std::size_t index = 0;
  std::uint32_t negotiated_width = 0;
  std::uint32_t negotiated_height = 0;
  PixelFormat format = PixelFormat::RGBA;
  bool keep_frames = true;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  bool connected = false;  // reached PAUSED or STREAMING once
};

struct TimerData {
  std::shared_ptr<StopFlag> stop;
  pw_main_loop* loop = nullptr;
  GMainContext* signals = nullptr;  // the portal session's Closed signal arrives here
};

struct CoreData {
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<StopFlag> stop;
};

// strerror_r, not strerror: its buffer is shared with every other thread.
std::string errno_text(int err) {
  char buf[256] = {};
  return ::strerror_r(err < 0 ? -err : err, buf, sizeof buf);
}

bool stop_requested(StopFlag& stop) {
  std::lock_guard lock(stop.mutex);
  return stop.value;
}

}  // namespace

bool core_error_ends_share(std::uint32_t id, int res) {
  // Only the connection's own end: the server reports errors about objects
  // it no longer knows on the core as well ("unknown resource", which GNOME
  // sends a few ms after each end), and errors of a stream's own objects reach
  // that stream's state.
  return id == PW_ID_CORE && res == -EPIPE;
}

void mark_stream_ended(SharedState& shared, const std::string& reason) {
  {
    std::lock_guard lock(shared.mutex);
    if (shared.value.ended) return;
    shared.value.ended = reason;
  }
  shared.changed.notify_all();
  qv_log::warn(kLogTarget, "ScreenCast beendet — es kommen keine neuen Frames mehr", {qv_log::field("reason", reason)});
}

namespace {

void on_stream_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
  auto* d = static_cast<StreamCallbackData*>(data);
  qv_log::debug(kLoopLogTarget, "Stream-Zustand",
                {qv_log::field("monitor", d->index), qv_log::field("from", std::string(pw_stream_state_as_string(old))),
                 qv_log::field("to", std::string(pw_stream_state_as_string(state)))});
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) d->connected = true;
  // Our own stop disconnects the streams too; that is no end of the share.
  if (stop_requested(*d->stop)) return;
  if (state == PW_STREAM_STATE_ERROR) {
    mark_stream_ended(*d->shared, fmt::format("Stream {}: {}", d->index, error ? error : "Fehler"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED && d->connected) {
    mark_stream_ended(*d->shared, fmt::format("Stream {}: Verbindung getrennt", d->index));
  }
}

void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* c = static_cast<CoreData*>(data);
  if (stop_requested(*c->stop)) return;
  qv_log::debug(kLoopLogTarget, "PipeWire-Core-Fehler",
                {qv_log::field("id", id), qv_log::field("res", res),
                 qv_log::field("message", std::string(message ? message : ""))});
  if (core_error_ends_share(id, res)) {
    mark_stream_ended(*c->shared, fmt::format("PipeWire: {}", message ? message : errno_text(res)));
  }
}

void on_stream_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* d = static_cast<StreamCallbackData*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  std::uint32_t format = 0, w = 0, h = 0;
  if (korvane_parse_video_format(param, &format, &w, &h) != 0) {
    qv_log::warn(kLoopLogTarget, "param_changed: VideoInfoRaw konnte nicht geparst werden");
    return;
  }
  d->negotiated_width = w;
  d->negotiated_height = h;
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBx: d->format = PixelFormat::RGBx; break;
    case SPA_VIDEO_FORMAT_BGRx: d->format = PixelFormat::BGRx; break;
    case SPA_VIDEO_FORMAT_BGRA: d->format = PixelFormat::BGRA; break;
    default: d->format = PixelFormat::RGBA; break;
  }
  qv_log::debug(kLoopLogTarget, "Video-Format ausgehandelt",
                {qv_log::field("monitor", d->index), qv_log::field("w", w), qv_log::field("h", h)});
  std::lock_guard lock(d->shared->mutex);
  auto& slots = d->shared->value.slots;
  if (d->index < slots.size()) {
    slots[d->index].width = w;
    slots[d->index].height = h;
  }
}

void on_stream_process(void* data) {
  auto* d = static_cast<StreamCallbackData*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(d->stream);
  if (b == nullptr) return;
  const std::uint32_t w = d->negotiated_width;
  const std::uint32_t h = d->negotiated_height;
  spa_buffer* buf = b->buffer;

  std::optional<ScreencastFrame> image;
  if (d->keep_frames && buf != nullptr && w != 0 && h != 0 && buf->n_datas >= 1 && buf->datas != nullptr &&
      buf->datas[0].data != nullptr) {
    const spa_data& block = buf->datas[0];
    std::size_t available = block.chunk != nullptr ? block.chunk->size : block.maxsize;
    std::size_t offset = block.chunk != nullptr ? std::min<std::size_t>(block.chunk->offset, block.maxsize) : 0;
    std::int32_t stride = block.chunk != nullptr ? block.chunk->stride : 0;
    if (offset + available > block.maxsize) available = block.maxsize > offset ? block.maxsize - offset : 0;
    image = convert_frame(static_cast<const std::uint8_t*>(block.data) + offset, available, w, h, stride, d->format);
    if (!image) {
      const std::size_t row = stride > 0 ? static_cast<std::size_t>(stride) : std::size_t(w) * 4;
      qv_log::trace(kLoopLogTarget, "process: Buffer kleiner als erwartet — evtl. Stride/Padding, Frame verworfen",
                    {qv_log::field("got", available), qv_log::field("needed", row * (h - 1) + std::size_t(w) * 4)});
    }
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> cursor;
  const std::uint32_t n_metas = buf != nullptr ? buf->n_metas : 0;
  for (std::uint32_t i = 0; i < n_metas; ++i) {
    const spa_meta& meta = buf->metas[i];
    if (meta.type != SPA_META_Cursor || meta.data == nullptr || meta.size < sizeof(spa_meta_cursor)) continue;
    const auto* c = static_cast<const spa_meta_cursor*>(meta.data);
    if (c->id != 0) cursor = std::make_pair(c->position.x, c->position.y);
    break;
  }

  pw_stream_queue_buffer(d->stream, b);

  const std::uint64_t n = g_frame_counter.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) {
    qv_log::info(kLoopLogTarget, "on_process: erster Frame verarbeitet (Pixel/Cursor-Diagnose)",
                 {qv_log::field("monitor", d->index), qv_log::field("image_some", image.has_value()),
                  qv_log::field("n_metas", n_metas), qv_log::field("cursor_some", cursor.has_value())});
  } else if (n % 120 == 0) {
    qv_log::debug(kLoopLogTarget, "on_process: Diagnose-Sample (Pixel/Cursor)",
                  {qv_log::field("monitor", d->index), qv_log::field("frame", n),
                   qv_log::field("image_some", image.has_value()), qv_log::field("n_metas", n_metas),
                   qv_log::field("cursor_some", cursor.has_value())});
  }

  std::lock_guard lock(d->shared->mutex);
  auto& value = d->shared->value;
  if (image && d->index < value.slots.size()) {
    value.slots[d->index].frame = std::move(*image);
    value.slots[d->index].width = w;
    value.slots[d->index].height = h;
  }
  if (cursor) {
    // Already in pixels of the stream's frames and relative to the stream:
    // at a fractional scale mutter reports the stream's size in layout units
    // and sends frames and cursor in the monitor's pixels.
    value.cursor = CursorSample{std::chrono::steady_clock::now(), d->index, cursor->first, cursor->second};
    d->shared->changed.notify_all();
  }
}

void on_stop_timer(void* data, uint64_t) {
  auto* t = static_cast<TimerData*>(data);
  if (t->signals) {
    while (g_main_context_iteration(t->signals, FALSE)) {
    }
  }
  if (stop_requested(*t->stop)) pw_main_loop_quit(t->loop);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_stream_state_changed;
  e.param_changed = on_stream_param_changed;
  e.process = on_stream_process;
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = on_core_error;
  return e;
}();

}  // namespace

CoreError video_format_pod_error() {
  return CoreError::capture("Video-Format-Pod konnte nicht aus Bytes gelesen werden");
}

CoreError cursor_meta_pod_error() {
  return CoreError::capture("Cursor-Meta-Pod konnte nicht aus Bytes gelesen werden");
}

std::optional<ScreencastFrame> convert_frame(const std::uint8_t* data, std::size_t available, std::uint32_t width,
                                             std::uint32_t height, std::int32_t stride, PixelFormat format) {
  const std::size_t row_bytes = std::size_t(width) * 4;
  const std::size_t row_stride = stride > 0 && static_cast<std::size_t>(stride) >= row_bytes
                                     ? static_cast<std::size_t>(stride)
                                     : row_bytes;
  if (width == 0 || height == 0) return std::nullopt;
  const std::size_t needed = row_stride * (height - 1) + row_bytes;
  if (needed > available) return std::nullopt;
  ScreencastFrame f;
  f.width = width;
  f.height = height;
  f.data.resize(row_bytes * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = data + row_stride * y;
    std::uint8_t* dst = f.data.data() + row_bytes * y;
    switch (format) {
      case PixelFormat::RGBA: std::memcpy(dst, src, row_bytes); break;
      case PixelFormat::RGBx:
        for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
          dst[0] = src[0];
          dst[1] = src[1];
          dst[2] = src[2];
          dst[3] = 255;
        }
        break;
      case PixelFormat::BGRA:
      case PixelFormat::BGRx: {
        const bool opaque = format == PixelFormat::BGRx;
        for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
          dst[0] = src[2];
          dst[1] = src[1];
          dst[2] = src[0];
          dst[3] = opaque ? 255 : src[3];
        }
        break;
      }
    }
  }
  return f;
}

std::expected<void, CoreError> run_pipewire_capture(int fd, const std::vector<std::uint32_t>& node_ids,
                                                    const std::shared_ptr<SharedState>& shared,
                                                    const std::shared_ptr<StopFlag>& stop,
                                                    const std::string& session_handle, bool keep_frames) {
  static std::once_flag init_once;
  std::call_once(init_once, [] { pw_init(nullptr, nullptr); });

  pw_main_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_source* timer = nullptr;
  std::vector<std::unique_ptr<StreamCallbackData>> streams;
  spa_hook core_listener{};
  bool core_listening = false;
  CoreData core_data{shared, stop};
  // The portal ends a share it closed itself (or the user stopped) with the
  // session's Closed signal; it is read on this thread between loop turns.
  qv_portal::CallContext signals;
  qv_portal::Subscription closed;
  TimerData timer_data{stop, nullptr, signals.context()};

  // Everything that exists is released in reverse order, on every path.
  auto teardown = [&] {
    if (timer && loop) pw_loop_destroy_source(pw_main_loop_get_loop(loop), timer);
    for (auto& s : streams) {
      spa_hook_remove(&s->listener);
      if (s->stream) pw_stream_destroy(s->stream);
    }
    streams.clear();
    if (core_listening) spa_hook_remove(&core_listener);
    core_listening = false;
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_main_loop_destroy(loop);
  };
  auto fail = [&](std::string text) -> std::expected<void, CoreError> {
    teardown();
    return std::unexpected(CoreError::capture(std::move(text)));
  };

  loop = pw_main_loop_new(nullptr);
  if (loop == nullptr) {
    if (fd >= 0) ::close(fd);
    return fail("pw MainLoop: " + errno_text(errno));
  }
  context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
  if (context == nullptr) {
    if (fd >= 0) ::close(fd);
    return fail("pw Context: " + errno_text(errno));
  }
  if (fd < 0) return fail("pw connect_fd: invalid file descriptor");
  core = pw_context_connect_fd(context, fd, nullptr, 0);
  if (core == nullptr) return fail("pw connect_fd: " + errno_text(errno));
  pw_core_add_listener(core, &core_listener, &kCoreEvents, &core_data);
  core_listening = true;

  if (!session_handle.empty()) {
    auto session = qv_portal::Proxy::plain(qv_portal::kPortalBusName, session_handle, qv_portal::kSessionInterface);
    std::optional<qv_portal::Result<qv_portal::Subscription>> sub;
    if (session) {
      sub = session->subscribe(
          signals, "Closed",
          [shared](const qv_portal::Variant&) { mark_stream_ended(*shared, "Portal-Session geschlossen"); },
          qv_portal::deadline_in(std::chrono::seconds(2)));
    }
    if (sub && *sub) {
      closed = std::move(**sub);
    } else {
      qv_log::warn(kLoopLogTarget,
                   "Closed-Signal der ScreenCast-Session nicht abonniert — ein Ende der Freigabe wird "
                   "nur am Stream erkannt");
    }
  }

  for (std::size_t i = 0; i < node_ids.size(); ++i) {
    auto data = std::make_unique<StreamCallbackData>();
    data->shared = shared;
    data->stop = stop;
    data->index = i;
    data->keep_frames = keep_frames;
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    const std::string name = fmt::format("korvane-monitor-{}", i);
    data->stream = pw_stream_new(core, name.c_str(), props);
    if (data->stream == nullptr) return fail("pw Stream::new: " + errno_text(errno));
    pw_stream_add_listener(data->stream, &data->listener, &kStreamEvents, data.get());
    StreamCallbackData* raw = data.get();
    streams.push_back(std::move(data));

    std::uint8_t format_buf[1024];
    spa_pod_builder fb = SPA_POD_BUILDER_INIT(format_buf, sizeof format_buf);
    const spa_pod* format = korvane_build_format_pod(&fb);
    if (format == nullptr) return fail("Pod serialize: buffer too small");
    if (!spa_pod_is_object(format)) return fail(video_format_pod_error().text());
    std::uint8_t meta_buf[256];
    spa_pod_builder mb = SPA_POD_BUILDER_INIT(meta_buf, sizeof meta_buf);
    const spa_pod* meta = korvane_build_cursor_meta_pod(&mb);
    if (meta == nullptr) return fail("Cursor-Meta-Pod serialize: buffer too small");
    if (!spa_pod_is_object(meta)) return fail(cursor_meta_pod_error().text());

    const spa_pod* params[2] = {format, meta};
    int rc = pw_stream_connect(raw->stream, PW_DIRECTION_INPUT, node_ids[i],
                               static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                            PW_STREAM_FLAG_DONT_RECONNECT),
                               params, 2);
    if (rc < 0) return fail("pw Stream::connect: " + errno_text(rc));
  }

  timer_data.loop = loop;
  timer = pw_loop_add_timer(pw_main_loop_get_loop(loop), on_stop_timer, &timer_data);
  if (timer == nullptr) return fail("pw Timer update: " + errno_text(errno));
  timespec value{0, 100'000'000};
  timespec interval{0, 100'000'000};
  int rc = pw_loop_update_timer(pw_main_loop_get_loop(loop), timer, &value, &interval, false);
  if (rc < 0) return fail("pw Timer update: " + errno_text(rc));

  qv_log::debug(kLoopLogTarget, fmt::format("PipeWire-MainLoop startet ({} Stream(s))", streams.size()));
  pw_main_loop_run(loop);
  qv_log::debug(kLoopLogTarget, "PipeWire-MainLoop beendet");
  for (auto& s : streams) pw_stream_disconnect(s->stream);
  teardown();
  return {};
}

void pipewire_thread_body(PipewireThreadInputs in) {
  try {
    auto r = run_pipewire_capture(in.fd, in.node_ids, in.shared, in.stop, in.session_handle, in.keep_frames);
    if (!r) {
      qv_log::error(kLogTarget, fmt::format("PipeWire-Capture-Thread abgebrochen: {}", r.error().message()));
      mark_stream_ended(*in.shared, r.error().message());
    }
  } catch (const std::exception& e) {
    // Nothing may escape a thread body: it would end the whole process.
    qv_log::error(kLogTarget, fmt::format("PipeWire-Capture-Thread abgebrochen: {}", e.what()));
    mark_stream_ended(*in.shared, e.what());
  } catch (...) {
    qv_log::error(kLogTarget, "PipeWire-Capture-Thread abgebrochen: unknown exception");
    mark_stream_ended(*in.shared, "unknown exception");
  }
}

}  // namespace qv_capture_linux::screencast::pipewire_capture
