#pragma once
// Where a pixel of the captured screen goes among the RemoteDesktop session's
// monitor streams. The portal gives each stream a position and size in the
// desktop's layout units; the captured screen is in pixels, which differ from
// those units when the desktop scales its layout (fractional scaling): mutter
// then reads an absolute position as pixels of the monitor but refuses one
// beyond the stream's size in layout units, so the part past that is reached
// by a relative motion, which moves in layout units.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv_input_linux::portal {

// One monitor stream as Start answers it, in layout units.
struct StreamArea {
  std::uint32_t node_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const StreamArea&, const StreamArea&) = default;
};

// A motion for one position: absolute in the stream (unless `absolute` is
// false), then, where that range ends, relative by dx, dy layout units.
struct PointerMotion {
  std::uint32_t node_id = 0;
  bool absolute = true;
  double x = 0;
  double y = 0;
  double dx = 0;
  double dy = 0;
  // The position reached, in layout units of the desktop.
  double layout_x = 0;
  double layout_y = 0;
  friend bool operator==(const PointerMotion&, const PointerMotion&) = default;
};

// The pointer as one of the streams shows it (its cursor metadata).
struct PointerSample {
  std::size_t stream = 0;  // index among the streams
  double x = 0;            // in pixels of that stream's frames
  double y = 0;
  std::uint32_t frame_width = 0;  // 0: frames of the stream's own size
  std::uint32_t frame_height = 0;
  std::chrono::steady_clock::time_point at;
};

class StreamLayout {
 public:
  StreamLayout() = default;
  explicit StreamLayout(std::vector<StreamArea> streams) : streams_(std::move(streams)) {}

  // The captured screen's size: sets the scale of pixels to layout units.
  // A screen whose size is the streams' extent times one factor (within a
  // pixel) has that scale; any other keeps scale 1.
  void set_screen(std::uint32_t width, std::uint32_t height);
  double scale() const { return scale_; }
  std::uint32_t screen_width() const { return screen_w_; }
  std::uint32_t screen_height() const { return screen_h_; }
  // The streams' extent from the screen's origin, in pixels of the screen.
  std::pair<std::uint32_t, std::uint32_t> extent() const;
  const std::vector<StreamArea>& streams() const { return streams_; }

  // The motion that puts the pointer on pixel (x, y) of the captured screen,
  // or why none does. `from` is where the pointer is (layout units) while a
  // button is held: a drag then moves relatively from there instead of
  // jumping to an absolute position first.
  std::expected<PointerMotion, std::string> motion(std::int32_t x, std::int32_t y,
                                                   std::optional<std::pair<double, double>> from = {}) const;

  // Where a sample puts the pointer, in pixels of the captured screen;
  // none for a stream the layout does not have.
  std::optional<std::pair<double, double>> on_screen(const PointerSample& sample) const;
  // How far a pointer the desktop shows may lie from the pixel asked for and
  // still be on it: a pixel, and the rounding of layout units to pixels.
  double tolerance() const { return 1.0 + scale_; }

  // "Bildschirm 3200×1080; Monitor 1: 1920×1080 bei (0, 0); Monitor 2: …"
  // in pixels of the captured screen, with the scale when it is not 1.
  std::string describe() const;
  // Which part of the captured screen lies on no shared monitor (a band no
  // stream covers, across the whole screen), and what mends it; empty when
  // none or the screen's size is unknown.
  std::string unreachable() const;

 private:
  std::vector<StreamArea> streams_;
  std::uint32_t screen_w_ = 0;
  std::uint32_t screen_h_ = 0;
  double scale_ = 1.0;
};

}  // namespace qv_input_linux::portal
