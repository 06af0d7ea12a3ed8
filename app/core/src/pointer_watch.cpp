#include "qv_app_lib/pointer_watch.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "qv_capture_linux/screencast.hpp"

namespace qv_app_lib {
namespace {

namespace pw = qv_capture_linux::screencast::pipewire_capture;
using qv_input_linux::portal::PointerSample;
using qv_input_linux::portal::StreamArea;

class StreamPointerWatch final : public qv_input_linux::portal::PointerWatch {
 public:
  std::expected<void, std::string> start(int fd, const std::vector<StreamArea>& streams) {
    pw::ScreencastSession session;
    session.fd = fd;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const auto& s = streams[i];
      pw::MonitorStream m;
      m.name = fmt::format("monitor-{} (pw-node {})", i, s.node_id);
      m.x = s.x;
      m.y = s.y;
      m.width = s.width;
      m.height = s.height;
      m.stream_position = {s.x, s.y};
      m.stream_size = {static_cast<std::int32_t>(s.width), static_cast<std::int32_t>(s.height)};
      m.node_id = s.node_id;
      session.monitors.push_back(std::move(m));
    }
    // No session handle: the input backend owns the session and closes it.
    if (auto r = capture_.start_with_session(std::move(session), false); !r) {
      return std::unexpected(r.error().message());
    }
    return {};
  }

  std::optional<PointerSample> sample_after(std::chrono::steady_clock::time_point since,
                                            std::chrono::steady_clock::time_point until) override {
    const auto c = capture_.cursor_after(since, until);
    if (!c) return std::nullopt;
    // The capture gives the cursor in pixels of the stream's frames.
    const auto [w, h] = capture_.frame_size(c->stream);
    return PointerSample{c->stream, static_cast<double>(c->x), static_cast<double>(c->y), w, h, c->timestamp};
  }

 private:
  pw::ScreencastCapture capture_;
};

}  // namespace

qv_input_linux::portal::PointerWatchFactory stream_pointer_watch() {
  return [](int fd, const std::vector<StreamArea>& streams)
             -> std::expected<std::unique_ptr<qv_input_linux::portal::PointerWatch>, std::string> {
    auto watch = std::make_unique<StreamPointerWatch>();
    if (auto r = watch->start(fd, streams); !r) return std::unexpected(r.error());
    return watch;
  };
}

}  // namespace qv_app_lib
