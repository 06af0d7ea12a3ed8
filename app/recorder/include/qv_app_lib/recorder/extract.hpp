#pragma once
// Post-processing of a finished recording: anchors cut around every click,
// drag start, drag end and scroll position, preferably from a frame that
// shows the spot without the mouse pointer, and the replay script.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "do_zave/types.hpp"
#include "qv_app_lib/recorder/generate.hpp"
#include "qv_app_lib/recorder/notices.hpp"
#include "qv_app_lib/recorder/timeline.hpp"

namespace qv_app_lib::recorder {

// An error of the post-processing: `message` is what the page is shown.
struct ProcessError {
  std::string message;
  std::string cause;
  std::string chain() const { return cause.empty() ? message : message + ": " + cause; }
};

struct ProcessResult {
  RecordingSummary summary;
  std::vector<do_zave::Anchor> anchors;
  ScriptInputs script_inputs;
  // Steps whose anchor does not tell its place (see StepNoticeKind).
  std::vector<StepNotice> notices;
};

// How frames are held during the pass. Bounded keeps the first 256 MiB of
// frames decoded and decodes the others when a pass over the frames reaches
// them, keeping only the cut squares; HoldAll keeps every frame decoded for
// the whole pass (the simple form, for comparison). Both give the same
// anchors, files and script.
enum class FrameMemory { Bounded, HoldAll };

// Where the pass is: its step (1 "frames" loading the frames, 2 "compare"
// looking for each point's cursor-free square, 3 "places" looking for
// look-alikes, 4 "anchors" writing them) and how many of its units are done.
struct ProcessProgress {
  std::uint32_t step = 0;
  std::string_view phase;
  std::size_t done = 0;
  std::size_t total = 0;
};
inline constexpr std::uint32_t kProcessSteps = 4;

struct ProcessOptions {
  FrameMemory memory = FrameMemory::Bounded;
  std::function<void(const ProcessProgress&)> progress;
};

// A failed pass takes the anchor folders it made away again: the recording
// can be processed anew once the cause is gone.
std::expected<ProcessResult, ProcessError> process_session(const RecordingSession& session,
                                                           const std::filesystem::path& anchors_dir,
                                                           const std::vector<std::string>& taken_names,
                                                           std::uint32_t crop_radius, const ProcessOptions& options);
std::expected<ProcessResult, ProcessError> process_session(
    const RecordingSession& session, const std::filesystem::path& anchors_dir,
    const std::vector<std::string>& taken_names, std::uint32_t crop_radius, FrameMemory memory = FrameMemory::Bounded);

// Removes these folders below `anchors_dir` (reached beneath the project
// folder, no link followed); a failure is logged.
void remove_anchor_dirs(const std::filesystem::path& anchors_dir, const std::vector<std::string>& dir_names);

// ---- building blocks -----------------------------------------------------------

// `base`, else base_2, base_3, … the first not in `used`.
std::string unique_anchor_name(const std::string& base, const std::set<std::string>& used);
// Every character outside A-Z a-z 0-9 - _ becomes one "_"; "anchor" when empty.
std::string sanitize_anchor_dir_name(std::string_view name);

struct DiffBox {
  std::uint64_t count = 0;
  std::uint32_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  std::uint32_t width() const { return count ? max_x - min_x + 1 : 0; }
  std::uint32_t height() const { return count ? max_y - min_y + 1 : 0; }
};
// Pixels whose largest R/G/B difference exceeds 20; both images the same size.
DiffBox diff_box(const do_zave::RgbaImage& a, const do_zave::RgbaImage& b);
double changed_pixel_ratio(const do_zave::RgbaImage& a, const do_zave::RgbaImage& b);

// The part of the square (x-r, y-r, 2r x 2r) inside the image, by the
// clipping rule of the recorder (a square wholly left of or above the image
// gives a one-pixel strip, one wholly right of or below it an empty image).
do_zave::RgbaImage crop_square(const do_zave::RgbaImage& image, std::int64_t x, std::int64_t y, std::uint32_t r);

std::vector<do_zave::RgbaImage> pick_alternative_crops(const do_zave::RgbaImage& reference,
                                                       const std::vector<do_zave::RgbaImage>& crops);

// Population standard deviation of 0.299R + 0.587G + 0.114B.
double luma_stddev(const do_zave::RgbaImage& image);

}  // namespace qv_app_lib::recorder
