#include "qv_app_lib/recorder/extract.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "do_zave/beneath.hpp"
#include "do_zave/files.hpp"
#include "do_zave/utf8.hpp"
#include "qv_app_lib/recorder/image_io.hpp"
#include "qv_log/log.hpp"
#include "place_check.hpp"

namespace qv_app_lib::recorder {

namespace {

// The anchor's folder below anchors/, made when missing, reached beneath the
// project folder with no link followed (a shared project may hold links).
std::expected<do_zave::UniqueFd, do_zave::IoError> anchor_dir_beneath(const std::filesystem::path& anchors_dir,
                                                                      const std::string& dir_name) {
  auto tree = do_zave::Beneath::open(anchors_dir.parent_path());
  if (!tree) return std::unexpected(tree.error());
  return tree->dir(anchors_dir.filename() / dir_name, true);
}

constexpr const char* kTarget = "qv_app_lib::recorder";
using do_zave::RgbaImage;
using qv_log::field;

// ---- pixel work on regions of images, without copying ------------------------------

struct Region {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};

std::pair<std::uint32_t, std::uint32_t> clip_axis(std::int64_t origin, std::int64_t size, std::uint32_t limit) {
  const std::int64_t lim = limit;
  const std::int64_t lo = std::clamp<std::int64_t>(origin, 0, lim);
  const std::int64_t hi = std::clamp<std::int64_t>(origin + size, 0, lim);
  const std::int64_t extent = std::max<std::int64_t>(hi - lo, 1);
  const std::int64_t take = std::min<std::int64_t>(extent, lim - lo);
  return {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(take)};
}

Region clip_rect(std::uint32_t width, std::uint32_t height, std::int64_t ox, std::int64_t oy, std::int64_t w,
                 std::int64_t h) {
  auto [x, cw] = clip_axis(ox, w, width);
  auto [y, ch] = clip_axis(oy, h, height);
  if (cw == 0 || ch == 0) cw = ch = 0;
  return Region{x, y, cw, ch};
}

Region square_region(const RgbaImage& img, std::int64_t x, std::int64_t y, std::uint32_t r) {
  return clip_rect(img.width, img.height, x - r, y - r, std::int64_t(r) * 2, std::int64_t(r) * 2);
}

struct View {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::uint32_t w = 0, h = 0;
  bool empty() const { return w == 0 || h == 0; }
};

View view_of(const RgbaImage& img) { return View{img.data.data(), std::size_t(img.width) * 4, img.width, img.height}; }
View view_of(const RgbaImage& img, const Region& r) {
  if (r.w == 0 || r.h == 0) return View{nullptr, 0, 0, 0};
  return View{img.data.data() + (std::size_t(r.y) * img.width + r.x) * 4, std::size_t(img.width) * 4, r.w, r.h};
}

RgbaImage materialize(const View& v) {
  RgbaImage out(v.w, v.h);
  for (std::uint32_t row = 0; row < v.h; ++row) {
    std::memcpy(out.data.data() + std::size_t(row) * v.w * 4, v.data + row * v.stride, std::size_t(v.w) * 4);
  }
  return out;
}

inline bool pixel_changed(const std::uint8_t* a, const std::uint8_t* b) {
  const int dr = std::abs(int(a[0]) - int(b[0]));
  const int dg = std::abs(int(a[1]) - int(b[1]));
  const int db = std::abs(int(a[2]) - int(b[2]));
  return std::max(dr, std::max(dg, db)) > 20;
}

DiffBox diff_views(const View& a, const View& b) {
  DiffBox box;
  std::uint32_t min_x = UINT32_MAX, min_y = UINT32_MAX, max_x = 0, max_y = 0;
  for (std::uint32_t y = 0; y < a.h; ++y) {
    const std::uint8_t* pa = a.data + y * a.stride;
    const std::uint8_t* pb = b.data + y * b.stride;
    std::uint64_t row_count = 0;
    std::uint32_t row_min = UINT32_MAX, row_max = 0;
    for (std::uint32_t x = 0; x < a.w; ++x) {
      if (pixel_changed(pa + x * 4, pb + x * 4)) {
        ++row_count;
        if (x < row_min) row_min = x;
        row_max = x;
      }
    }
    if (row_count) {
      box.count += row_count;
      min_x = std::min(min_x, row_min);
      max_x = std::max(max_x, row_max);
      if (min_y == UINT32_MAX) min_y = y;
      max_y = y;
    }
  }
  if (box.count) {
    box.min_x = min_x, box.min_y = min_y, box.max_x = max_x, box.max_y = max_y;
  }
  return box;
}

bool same_size(const View& a, const View& b) { return a.w == b.w && a.h == b.h; }

double ratio_views(const View& a, const View& b) {
  if (!same_size(a, b) || std::uint64_t(a.w) * a.h == 0) return 1.0;
  return double(diff_views(a, b).count) / double(std::uint64_t(a.w) * a.h);
}

// Whether the square `g` of another frame shows the spot of `own` without
// the pointer: identical, or differing in a small box covering at most 5 %.
std::optional<double> candidate_ratio(const View& own, const View& g) {
  if (own.empty() || !same_size(own, g)) return std::nullopt;
  const DiffBox box = diff_views(own, g);
  const double area = double(std::uint64_t(own.w) * own.h);
  const bool keep = box.count == 0 ||
                    (1.0 - double(box.count) / area >= 0.95 && box.width() <= 40 && box.height() <= 40);
  if (!keep) return std::nullopt;
  return double(box.count) / area;
}

// The greedy choice of alternatives, fed one crop at a time in frame order.
struct AlternativePicker {
  View reference;
  std::vector<RgbaImage> chosen;
  void offer(const View& crop) {
    if (chosen.size() >= 3) return;
    const double ratio = ratio_views(reference, crop);
    if (!(ratio >= 0.005 && ratio <= 0.05)) return;
    for (const auto& c : chosen) {
      const View cv = view_of(c);
      if (same_size(cv, crop) && ratio_views(cv, crop) < 0.005) return;
    }
    chosen.push_back(materialize(crop));
  }
};

// ---- frames ---------------------------------------------------------------------

// Whether two files of the session hold the same bytes (read as frames are:
// beneath the folder, regular files only).
bool same_file_bytes(const std::filesystem::path& dir, const std::string& a, const std::string& b) {
  auto x = do_zave::read_sample_file(dir, a);
  if (!x) return false;
  auto y = do_zave::read_sample_file(dir, b);
  return y && *x == *y;
}

struct FrameRef {
  std::size_t event_index = 0;
  std::int32_t x = 0, y = 0;
  bool late = false;
  std::filesystem::path path;
  std::uint32_t width = 0, height = 0;
  std::filesystem::path dir, shot;  // path is dir / shot; read beneath dir
};

// Decoded frames: all of them (HoldAll), or those loaded first up to
// kKeptBytes and the last one asked for (Bounded).
class FrameStore {
 public:
  FrameStore(const std::vector<FrameRef>& refs, FrameMemory memory) : refs_(refs), memory_(memory) {}

  // Bounded keeps frames decoded too, in the order they were loaded, up to
  // this much: a short recording's passes then decode no frame twice, a
  // long one's other frames are decoded when a pass reaches them.
  static constexpr std::size_t kKeptBytes = std::size_t(256) << 20;

  void keep(std::size_t index, RgbaImage image) {
    if (memory_ == FrameMemory::Bounded) {
      if (kept_bytes_ + image.data.size() > kKeptBytes) return;
      kept_bytes_ += image.data.size();
    }
    if (all_.size() <= index) all_.resize(index + 1);
    all_[index] = std::move(image);
  }

  // Null when a frame that decoded at first cannot be decoded again.
  const RgbaImage* get(std::size_t index) {
    if (memory_ == FrameMemory::HoldAll) return &all_[index];
    if (index < all_.size() && !all_[index].empty()) return &all_[index];
    if (cached_ == index) return &cache_;
    auto img = decode_image_file(refs_[index].dir, refs_[index].shot);
    cached_ = SIZE_MAX;
    if (!img || img->width != refs_[index].width || img->height != refs_[index].height) {
      qv_log::warn(kTarget, "frame erneut laden fehlgeschlagen — überspringe",
                   {field("path", refs_[index].path.string()),
                    field("error", img ? std::string("size changed") : img.error())});
      return nullptr;
    }
    cache_ = std::move(*img);
    cached_ = index;
    return &cache_;
  }

 private:
  const std::vector<FrameRef>& refs_;
  FrameMemory memory_;
  std::vector<RgbaImage> all_;
  RgbaImage cache_;
  std::size_t cached_ = SIZE_MAX;
  std::size_t kept_bytes_ = 0;
};

// One anchor to cut around a point of an early frame.
struct PointJob {
  std::size_t frame = 0;
  std::size_t event = 0;
  bool drag_end = false;
  std::int32_t orig_x = 0, orig_y = 0;
  std::int32_t cx = 0, cy = 0;
  RgbaImage own;
  // Choice.
  std::size_t candidates = 0;
  std::optional<std::size_t> best_frame;
  bool best_same_late = false;
  double best_ratio = 0;
  RgbaImage best;
  std::vector<RgbaImage> alternatives;
  // Where the sample was cut on its frame.
  Region cut;
  // No texture to tell one place from another: no anchor, replayed by position.
  bool flat = false;
  // Found at another place on the frame of the step before, and no cut told it apart.
  bool ambiguous = false;
  bool recut = false;

  const RgbaImage& sample() const { return best_frame ? best : own; }
  float threshold() const { return best_frame ? 0.85f : 0.7f; }
  // The click point inside the cut (the middle unless the frame's edge or a
  // shifted cut put it elsewhere).
  do_zave::ClickOffset offset() const {
    auto frac = [](std::int64_t p, std::uint32_t lo, std::uint32_t extent) {
      if (extent == 0) return 0.5f;
      return std::clamp(static_cast<float>(double(p - lo) / double(extent)), 0.0f, 1.0f);
    };
    return do_zave::ClickOffset{frac(cx, cut.x, cut.w), frac(cy, cut.y, cut.h)};
  }
};

bool better_candidate(bool same_late, double ratio, const PointJob& job) {
  if (!job.best_frame) return true;
  if (same_late != job.best_same_late) return same_late;
  return ratio < job.best_ratio;  // equal keys keep the earlier frame
}

// The early/late correction: a compact change between the early and the late
// frame near the click is where the pointer's tip was.
std::pair<std::int32_t, std::int32_t> corrected_point(const RgbaImage& early, const RgbaImage& late, std::int32_t x,
                                                      std::int32_t y) {
  const Region ra = clip_rect(early.width, early.height, std::int64_t(x) - 60, std::int64_t(y) - 60, 120, 120);
  const Region rb = clip_rect(late.width, late.height, std::int64_t(x) - 60, std::int64_t(y) - 60, 120, 120);
  const View a = view_of(early, ra), b = view_of(late, rb);
  if (!same_size(a, b)) return {x, y};
  const DiffBox box = diff_views(a, b);
  if (box.count >= 30 && box.width() <= 40 && box.height() <= 40) {
    const std::int64_t ox = std::max<std::int64_t>(std::int64_t(x) - 60, 0);
    const std::int64_t oy = std::max<std::int64_t>(std::int64_t(y) - 60, 0);
    return {static_cast<std::int32_t>(ox + box.min_x), static_cast<std::int32_t>(oy + box.min_y)};
  }
  return {x, y};
}

// ---- choice of sample and alternatives ------------------------------------------

// Reports one more unit of a step done, of `total`.
using Tick = std::function<void(std::size_t done, std::size_t total)>;

// The point's own late frame, when it is a candidate, is the best whatever
// the other frames hold. Counting is left to the pass over all frames.
void settle_with_late(PointJob& job, const RgbaImage& late, std::size_t late_index, std::uint32_t r) {
  const View crop = view_of(late, square_region(late, job.cx, job.cy, r));
  if (auto ratio = candidate_ratio(view_of(job.own), crop)) {
    job.best_frame = late_index;
    job.best_ratio = *ratio;
    job.best_same_late = true;
    job.best = materialize(crop);
  }
}

void choose_hold_all(std::vector<PointJob>& jobs, const std::vector<FrameRef>& frames, FrameStore& store,
                     std::uint32_t r, const Tick& tick) {
  struct Candidate {
    std::size_t frame;
    double ratio;
    bool same_event_late;
    RgbaImage crop;
  };
  for (auto& job : jobs) {
    const View own = view_of(job.own);
    std::vector<Candidate> cands;
    std::vector<RgbaImage> all_crops;
    for (std::size_t g = 0; g < frames.size(); ++g) {
      const RgbaImage& img = *store.get(g);
      const View crop = view_of(img, square_region(img, job.cx, job.cy, r));
      all_crops.push_back(materialize(crop));
      if (g == job.frame) continue;
      if (auto ratio = candidate_ratio(own, crop)) {
        const bool same_late = frames[g].late && frames[g].event_index == job.event;
        cands.push_back(Candidate{g, *ratio, same_late, materialize(crop)});
      }
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
      if (a.same_event_late != b.same_event_late) return a.same_event_late;
      return a.ratio < b.ratio;
    });
    job.candidates = cands.size();
    if (!cands.empty()) {
      job.best_frame = cands.front().frame;
      job.best_ratio = cands.front().ratio;
      job.best_same_late = cands.front().same_event_late;
      job.best = std::move(cands.front().crop);
    }
    job.alternatives = pick_alternative_crops(job.sample(), all_crops);
    tick(std::size_t(&job - jobs.data()) + 1, jobs.size());
  }
}

// One pass over the frames, each decoded once, finds every point's best
// cursor-free candidate and feeds the alternative picker of every point whose
// best is already known (its own late frame qualified while loading: that
// candidate always ranks first). Only points still open need a second pass.
void choose_bounded(std::vector<PointJob>& jobs, const std::vector<FrameRef>& frames, FrameStore& store,
                    std::uint32_t r, const Tick& tick) {
  std::vector<AlternativePicker> pickers(jobs.size());
  std::vector<bool> settled(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    settled[j] = jobs[j].best_frame && jobs[j].best_same_late;
    if (settled[j]) pickers[j].reference = view_of(jobs[j].best);
  }
  bool open = false;
  for (std::size_t j = 0; j < jobs.size(); ++j) open = open || !settled[j];
  // A second pass over the frames follows while a point is still open.
  const std::size_t units = frames.size() * (open ? 2 : 1);
  for (std::size_t g = 0; g < frames.size(); ++g) {
    tick(g + 1, units);
    const RgbaImage* img = store.get(g);
    if (!img) continue;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      PointJob& job = jobs[j];
      const View crop = view_of(*img, square_region(*img, job.cx, job.cy, r));
      if (settled[j]) pickers[j].offer(crop);
      if (g == job.frame) continue;
      auto ratio = candidate_ratio(view_of(job.own), crop);
      if (!ratio) continue;
      ++job.candidates;
      if (settled[j]) continue;
      const bool same_late = frames[g].late && frames[g].event_index == job.event;
      if (better_candidate(same_late, *ratio, job)) {
        job.best_frame = g;
        job.best_ratio = *ratio;
        job.best_same_late = same_late;
        job.best = materialize(crop);
      }
    }
  }
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (!settled[j]) pickers[j].reference = view_of(jobs[j].sample());
  }
  for (std::size_t g = 0; open && g < frames.size(); ++g) {
    tick(frames.size() + g + 1, units);
    const RgbaImage* img = store.get(g);
    if (!img) continue;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (settled[j] || pickers[j].chosen.size() >= 3) continue;
      pickers[j].offer(view_of(*img, square_region(*img, jobs[j].cx, jobs[j].cy, r)));
    }
  }
  for (std::size_t j = 0; j < jobs.size(); ++j) jobs[j].alternatives = std::move(pickers[j].chosen);
}

// ---- anchors that tell their place -------------------------------------------------

// Below this luma spread a cut is one colour: the matcher finds it wherever
// the screen has that colour (the first such place), so it tells no place.
constexpr double kMinTexture = 2.5;
// Cuts smaller than this hold too little to be found reliably.
constexpr std::uint32_t kMinCutSide = 24;

// A frame a replay may show while it waits for an anchor: a click or drag
// frame (index into the frame list) or a scroll's frame (its file).
struct Source {
  std::size_t frame = SIZE_MAX;
  std::string scroll_shot;
  friend auto operator<=>(const Source&, const Source&) = default;
};

// The frames of the step before event `e` (its late frame, else its early
// one: the screen the replay sees once that step is done) and of the
// scrolls between the two.
std::vector<Source> sources_before(std::size_t e, const std::vector<TimelineEvent>& events,
                                   const std::vector<FrameRef>& frames) {
  std::optional<std::size_t> prev_event;
  for (const auto& f : frames) {
    if (f.event_index < e) prev_event = f.event_index;
  }
  std::vector<Source> out;
  if (prev_event) {
    std::optional<std::size_t> early, late;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].event_index != *prev_event) continue;
      (frames[i].late ? late : early) = i;
    }
    out.push_back(Source{late ? *late : *early, {}});
  }
  for (std::size_t i = prev_event ? *prev_event + 1 : 0; i < e && i < events.size(); ++i) {
    if (const auto* sc = std::get_if<ScrollEvent>(&events[i]); sc && sc->screenshot) {
      out.push_back(Source{SIZE_MAX, *sc->screenshot});
    }
  }
  return out;
}

// Decodes the frames of the checks, each once while it is the one in hand.
class SourceFrames {
 public:
  SourceFrames(FrameStore& store, const RecordingSession& session) : store_(store), session_(session) {}
  const RgbaImage* get(const Source& s) {
    if (s.frame != SIZE_MAX) return store_.get(s.frame);
    if (shot_ != s.scroll_shot) {
      shot_.clear();
      auto img = decode_image_file(session_.dir, s.scroll_shot);
      if (!img) return nullptr;
      scroll_ = std::move(*img);
      shot_ = s.scroll_shot;
    }
    return &scroll_;
  }

 private:
  FrameStore& store_;
  const RecordingSession& session_;
  RgbaImage scroll_;
  std::string shot_;
};

// The square's own place on `frame` still shows what the sample shows (as
// a cursor-free candidate would): the anchor is found there.
bool own_place_unchanged(const PointJob& job, const RgbaImage& frame) {
  const Region reg = clip_rect(frame.width, frame.height, job.cut.x, job.cut.y, job.cut.w, job.cut.h);
  return candidate_ratio(view_of(job.sample()), view_of(frame, reg)).has_value();
}

// Smaller and shifted cuts around the point, largest first: what is
// distinctive near the point, without the look-alike surroundings.
std::vector<Region> recut_regions(const PointJob& job, std::uint32_t r, std::uint32_t width, std::uint32_t height) {
  std::vector<Region> out;
  const std::int64_t full = std::int64_t(r) * 2;
  auto add = [&](std::int64_t side, double fx, double fy) {
    const std::int64_t x0 = job.cx - std::llround(double(side) * fx);
    const std::int64_t y0 = job.cy - std::llround(double(side) * fy);
    const Region reg = clip_rect(width, height, x0, y0, side, side);
    if (reg.w < kMinCutSide || reg.h < kMinCutSide) return;
    if (job.cx < std::int64_t(reg.x) || job.cx >= std::int64_t(reg.x) + reg.w || job.cy < std::int64_t(reg.y) ||
        job.cy >= std::int64_t(reg.y) + reg.h) {
      return;
    }
    for (const auto& o : out) {
      if (o.x == reg.x && o.y == reg.y && o.w == reg.w && o.h == reg.h) return;
    }
    out.push_back(reg);
  };
  add(full * 3 / 4, 0.5, 0.5);
  add(full / 2, 0.5, 0.5);
  for (const double fy : {0.25, 0.5, 0.75}) {
    for (const double fx : {0.25, 0.5, 0.75}) {
      if (fx != 0.5 || fy != 0.5) add(full / 2, fx, fy);
    }
  }
  add(full * 3 / 8, 0.5, 0.5);
  add(full / 4, 0.5, 0.5);
  return out;
}

// Whether a scroll lies between a step and the one before (its frames are
// among the sources): the replay then scrolls until the step's anchor is
// found (scroll_until), and any find on the screen before the scroll, at
// its own place too, stops the scrolling too early.
bool after_scroll(const std::vector<Source>& sources) {
  for (const auto& s : sources) {
    if (s.frame == SIZE_MAX) return true;
  }
  return false;
}

// Whether `sample`, cut at the job's place, would be found on a frame where
// the replay must not find it yet: at another place (a look-alike), or after
// a scroll at its own place as well (the place shows another thing before
// the scroll, as a list's other row).
bool found_too_early(const detail::GreyFrame& frame, const cv::Mat& sample, cv::Point at, float threshold,
                     bool strict) {
  return detail::found_elsewhere(frame, sample, at, threshold) ||
         (strict && detail::found_at_own_place(frame, sample, at, threshold));
}

// Every click and drag-start anchor is looked for on the frames a replay
// may show while it waits for it. Where it would be found too early (see
// found_too_early), a smaller or shifted cut that is not takes the sample's
// place (on its own frame it is an exact copy, which wins); where none is,
// the anchor stays as cut and is named in the result. An alternative sample
// found too early is dropped: the replay tries every sample.
void check_places(std::vector<PointJob>& jobs, std::size_t click_jobs, const std::vector<TimelineEvent>& events,
                  const std::vector<FrameRef>& frames, FrameStore& store, const RecordingSession& session,
                  std::uint32_t r, const Tick& tick) {
  std::map<Source, std::vector<std::size_t>> by_source;
  std::vector<bool> strict(jobs.size(), false);
  for (std::size_t j = 0; j < click_jobs; ++j) {
    if (jobs[j].flat || jobs[j].sample().empty()) continue;
    const auto sources = sources_before(jobs[j].event, events, frames);
    strict[j] = after_scroll(sources);
    for (const auto& src : sources) by_source[src].push_back(j);
  }
  // The sources where a job's own place shows something else: only there
  // can a look-alike win, and a new cut is tried on them all.
  std::map<std::size_t, std::vector<Source>> differing;
  SourceFrames source_frames(store, session);
  std::size_t checked = 0;
  for (const auto& [src, js] : by_source) {
    tick(++checked, by_source.size());
    const RgbaImage* img = source_frames.get(src);
    if (!img) continue;
    std::optional<detail::GreyFrame> grey;
    for (const std::size_t j : js) {
      PointJob& job = jobs[j];
      if (own_place_unchanged(job, *img)) continue;
      differing[j].push_back(src);
      if (!grey) grey = detail::grey_frame(*img);
      const cv::Point at(int(job.cut.x), int(job.cut.y));
      if (found_too_early(*grey, detail::grey_of(job.sample()), at, job.threshold(), strict[j])) job.ambiguous = true;
      std::erase_if(job.alternatives, [&](const RgbaImage& alt) {
        return found_too_early(*grey, detail::grey_of(alt), at, job.threshold(), strict[j]);
      });
    }
  }
  for (std::size_t j = 0; j < click_jobs; ++j) {
    PointJob& job = jobs[j];
    if (!job.ambiguous) continue;
    const RgbaImage* from = store.get(job.best_frame ? *job.best_frame : job.frame);
    if (!from) continue;
    const RgbaImage source = *from;  // the store holds one frame at a time
    std::vector<detail::GreyFrame> others;
    for (const auto& src : differing[j]) {
      if (const RgbaImage* img = source_frames.get(src)) others.push_back(detail::grey_frame(*img));
    }
    for (const Region& reg : recut_regions(job, r, source.width, source.height)) {
      RgbaImage cut = materialize(view_of(source, reg));
      if (luma_stddev(cut) < kMinTexture) continue;
      const cv::Mat grey = detail::grey_of(cut);
      const cv::Point at(int(reg.x), int(reg.y));
      bool tells = true;
      for (const auto& g : others) {
        if (found_too_early(g, grey, at, job.threshold(), strict[j])) {
          tells = false;
          break;
        }
      }
      if (!tells) continue;
      (job.best_frame ? job.best : job.own) = std::move(cut);
      job.cut = reg;
      // Cut elsewhere, they would no longer show the same spot.
      job.alternatives.clear();
      job.ambiguous = false;
      job.recut = true;
      break;
    }
  }
}

// ---- anchors on disk --------------------------------------------------------------

// Names that are unique as names and as directories: a directory already in
// the anchors folder, or made earlier in this pass, is never written into.
class NameBook {
 public:
  NameBook(const std::vector<std::string>& taken, std::filesystem::path anchors_dir)
      : used_(taken.begin(), taken.end()), anchors_dir_(std::move(anchors_dir)) {}

  std::string unique(const std::string& base) const {
    if (free(base)) return base;
    for (std::uint32_t n = 2;; ++n) {
      std::string c = fmt::format("{}_{}", base, n);
      if (free(c) || n == UINT32_MAX) return c;
    }
  }
  void add(const std::string& name) {
    used_.insert(name);
    dirs_.insert(sanitize_anchor_dir_name(name));
  }

 private:
  bool free(const std::string& name) const {
    if (used_.count(name)) return false;
    const std::string dir = sanitize_anchor_dir_name(name);
    if (dirs_.count(dir)) return false;
    std::error_code ec;
    return !std::filesystem::exists(std::filesystem::symlink_status(anchors_dir_ / dir, ec));
  }

  std::set<std::string> used_;
  std::set<std::string> dirs_;
  std::filesystem::path anchors_dir_;
};

std::expected<do_zave::Anchor, ProcessError> create_anchor_from_crop(
    const std::string& name, const RgbaImage& sample, const std::vector<RgbaImage>& alternatives, float threshold,
    do_zave::ClickOffset offset, const RgbaImage* full_frame, const std::filesystem::path& anchors_dir,
    std::map<std::string, std::uint32_t>& counters, std::vector<std::string>& made_dirs) {
  const std::string dir_name = sanitize_anchor_dir_name(name);
  const std::filesystem::path dir = anchors_dir / dir_name;
  auto dirfd = anchor_dir_beneath(anchors_dir, dir_name);
  if (!dirfd) return std::unexpected(ProcessError{"anchor dir anlegen", dirfd.error().message()});
  made_dirs.push_back(dir_name);
  const std::filesystem::path sample_path = dir / "sample_0.png";
  if (auto r = write_png_rgba_at(dirfd->get(), "sample_0.png", sample); !r) {
    return std::unexpected(ProcessError{fmt::format("crop speichern → {}", sample_path.string()), r.error()});
  }
  const std::filesystem::path rel = std::filesystem::path(dir_name) / "sample_0.png";
  const std::filesystem::path ref_path = dir / "reference_full.png";
  auto ref = full_frame ? write_png_rgba_at(dirfd->get(), "reference_full.png", *full_frame)
                        : std::unexpected(std::string("frame not readable"));
  if (!ref) {
    qv_log::warn(kTarget, "reference_full speichern fehlgeschlagen — Nachcroppen aus Vollbild nicht möglich",
                 {field("error", ref.error()), field("path", ref_path.string())});
  }
  do_zave::Anchor anchor = do_zave::new_anchor(name, rel);
  anchor.threshold = threshold;
  anchor.samples[0].click_offset = offset;
  std::uint32_t& counter = counters[name];
  counter = 0;
  for (const auto& alt : alternatives) {
    ++counter;
    const std::string file = fmt::format("sample_{}.png", counter);
    if (auto w = write_png_rgba_at(dirfd->get(), file, alt); !w) {
      qv_log::warn(kTarget, "alternative-sample speichern fehlgeschlagen — überspringe",
                   {field("error", w.error()), field("path", (dir / file).string())});
      continue;
    }
    anchor.samples.push_back(do_zave::Sample{std::filesystem::path(dir_name) / file, offset});
    qv_log::info(kTarget, "alternative-sample als zusätzliche Variante angefügt",
                 {field("anchor", name), field("sample", counter)});
  }
  return anchor;
}

template <typename E>
const E* as(const TimelineEvent& e) {
  return std::get_if<E>(&e);
}

}  // namespace

// ---- public building blocks -------------------------------------------------------

std::string unique_anchor_name(const std::string& base, const std::set<std::string>& used) {
  if (!used.count(base)) return base;
  for (std::uint32_t n = 2;; ++n) {
    std::string c = fmt::format("{}_{}", base, n);
    if (!used.count(c) || n == UINT32_MAX) return c;
  }
}

std::string sanitize_anchor_dir_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto ch = do_zave::utf8_next(name, i);
    const std::size_t len = ch.len ? ch.len : 1;
    const char c = name[i];
    const bool keep = len == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                   c == '-' || c == '_');
    out += keep ? c : '_';
    i += len;
  }
  return out.empty() ? std::string("anchor") : out;
}

DiffBox diff_box(const RgbaImage& a, const RgbaImage& b) { return diff_views(view_of(a), view_of(b)); }

double changed_pixel_ratio(const RgbaImage& a, const RgbaImage& b) { return ratio_views(view_of(a), view_of(b)); }

RgbaImage crop_square(const RgbaImage& image, std::int64_t x, std::int64_t y, std::uint32_t r) {
  const Region reg = square_region(image, x, y, r);
  if (reg.w == 0 || reg.h == 0) return RgbaImage();
  return materialize(view_of(image, reg));
}

std::vector<RgbaImage> pick_alternative_crops(const RgbaImage& reference, const std::vector<RgbaImage>& crops) {
  AlternativePicker picker{view_of(reference), {}};
  for (const auto& c : crops) {
    if (picker.chosen.size() >= 3) break;
    picker.offer(view_of(c));
  }
  return std::move(picker.chosen);
}

double luma_stddev(const RgbaImage& image) {
  const std::uint64_t n = std::uint64_t(image.width) * image.height;
  if (n == 0) return 0.0;
  double sum = 0, sum_sq = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* p = image.data.data() + i * 4;
    const double y = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    sum += y;
    sum_sq += y * y;
  }
  const double mean = sum / double(n);
  double var = sum_sq / double(n) - mean * mean;
  if (var < 0) var = 0;
  return std::sqrt(var);
}

// ---- the pass ---------------------------------------------------------------------

void remove_anchor_dirs(const std::filesystem::path& anchors_dir, const std::vector<std::string>& dir_names) {
  auto tree = do_zave::Beneath::open(anchors_dir.parent_path());
  if (!tree) return;
  for (const auto& dir : dir_names) {
    if (auto r = tree->remove_tree(anchors_dir.filename() / dir); !r) {
      qv_log::warn(kTarget, "recording: anchor-ordner nicht entfernt",
                   {field("error", r.error().message()), field("dir", dir)});
    }
  }
}

std::expected<ProcessResult, ProcessError> process_session(const RecordingSession& session,
                                                           const std::filesystem::path& anchors_dir,
                                                           const std::vector<std::string>& taken_names, std::uint32_t r,
                                                           FrameMemory memory) {
  return process_session(session, anchors_dir, taken_names, r, ProcessOptions{memory, {}});
}

std::expected<ProcessResult, ProcessError> process_session(const RecordingSession& session,
                                                           const std::filesystem::path& anchors_dir,
                                                           const std::vector<std::string>& taken_names, std::uint32_t r,
                                                           const ProcessOptions& options) {
  const FrameMemory memory = options.memory;
  auto ticker = [&](std::uint32_t step, std::string_view phase) -> Tick {
    return [&options, step, phase](std::size_t done, std::size_t total) {
      if (options.progress) options.progress(ProcessProgress{step, phase, done, total});
    };
  };
  const auto& events = session.events;
  std::size_t gestures = 0;
  for (const auto& e : events) gestures += as<ClickEvent>(e) || as<DragEvent>(e);
  const Tick loading = ticker(1, "frames");
  std::size_t loaded = 0;
  std::vector<FrameRef> frames;
  FrameStore store(frames, memory);
  std::vector<PointJob> jobs;  // click and drag-start points, one per early frame
  std::vector<PointJob> end_jobs;

  // Load the frames. Corrections and the own squares are taken while a
  // click's frames are at hand, so later passes need only the squares.
  for (std::size_t e = 0; e < events.size(); ++e) {
    std::int32_t x = 0, y = 0;
    const std::string* shot = nullptr;
    const std::optional<std::string>* late = nullptr;
    if (const auto* c = as<ClickEvent>(events[e])) {
      x = c->x, y = c->y, shot = &c->screenshot, late = &c->late_screenshot;
    } else if (const auto* d = as<DragEvent>(events[e])) {
      x = d->from_x, y = d->from_y, shot = &d->screenshot, late = &d->late_screenshot;
    } else {
      continue;
    }
    loading(++loaded, gestures);
    qv_log::info(kTarget, "process_session: click/drag frame discovered",
                 {field("event_idx", e), field("click_x", x), field("click_y", y), field("screenshot", *shot),
                  field("late_screenshot", late->has_value() ? **late : std::string("None"))});
    std::optional<std::size_t> early_index;
    std::optional<RgbaImage> early_img, late_img;
    {
      const auto path = session.dir / *shot;
      auto img = decode_image_file(session.dir, *shot);
      if (!img) {
        qv_log::warn(kTarget, "early screenshot laden fehlgeschlagen — überspringe",
                     {field("error", img.error()), field("path", path.string())});
      } else {
        early_index = frames.size();
        frames.push_back(FrameRef{e, x, y, false, path, img->width, img->height, session.dir, *shot});
        early_img = std::move(*img);
      }
    }
    if (late->has_value()) {
      const auto path = session.dir / **late;
      // A ScreenCast click's late frame is a copy of its early one: the same
      // bytes need no second decoding.
      auto img = early_img && same_file_bytes(session.dir, *shot, **late)
                     ? std::expected<RgbaImage, std::string>(*early_img)
                     : decode_image_file(session.dir, **late);
      if (!img) {
        qv_log::warn(kTarget, "late screenshot laden fehlgeschlagen — überspringe",
                     {field("error", img.error()), field("path", path.string())});
      } else {
        frames.push_back(FrameRef{e, x, y, true, path, img->width, img->height, session.dir, **late});
        late_img = std::move(*img);
      }
    }
    if (early_index) {
      PointJob job;
      job.frame = *early_index;
      job.event = e;
      job.orig_x = job.cx = x;
      job.orig_y = job.cy = y;
      if (x >= 0 && y >= 0 && late_img) std::tie(job.cx, job.cy) = corrected_point(*early_img, *late_img, x, y);
      job.own = crop_square(*early_img, job.cx, job.cy, r);
      job.cut = square_region(*early_img, job.cx, job.cy, r);
      if (late_img && memory == FrameMemory::Bounded) settle_with_late(job, *late_img, frames.size() - 1, r);
      jobs.push_back(std::move(job));
      if (const auto* d = as<DragEvent>(events[e]); d && d->to_x >= 0 && d->to_y >= 0) {
        PointJob end;
        end.frame = *early_index;
        end.event = e;
        end.drag_end = true;
        end.orig_x = end.cx = d->to_x;
        end.orig_y = end.cy = d->to_y;
        end.own = crop_square(*early_img, end.cx, end.cy, r);
        end.cut = square_region(*early_img, end.cx, end.cy, r);
        if (late_img && memory == FrameMemory::Bounded) settle_with_late(end, *late_img, frames.size() - 1, r);
        end_jobs.push_back(std::move(end));
      }
    }
    if (early_index) store.keep(*early_index, std::move(*early_img));
    if (late_img) store.keep(frames.size() - 1, std::move(*late_img));
  }

  const std::size_t click_jobs = jobs.size();
  for (auto& j : end_jobs) jobs.push_back(std::move(j));
  end_jobs.clear();
  if (memory == FrameMemory::HoldAll) {
    choose_hold_all(jobs, frames, store, r, ticker(2, "compare"));
  } else {
    choose_bounded(jobs, frames, store, r, ticker(2, "compare"));
  }
  for (std::size_t j = 0; j < click_jobs; ++j) {
    jobs[j].flat = !jobs[j].sample().empty() && luma_stddev(jobs[j].sample()) < kMinTexture;
  }
  check_places(jobs, click_jobs, events, frames, store, session, r, ticker(3, "places"));
  // Every click and drag start but those without texture, and every drag end.
  std::size_t anchors_due = jobs.size();
  for (std::size_t j = 0; j < click_jobs; ++j) anchors_due -= jobs[j].flat;
  const Tick writing = ticker(4, "anchors");
  std::vector<std::string> made_dirs;
  auto fail = [&](ProcessError error) -> std::expected<ProcessResult, ProcessError> {
    remove_anchor_dirs(anchors_dir, made_dirs);
    return std::unexpected(std::move(error));
  };

  NameBook names(taken_names, anchors_dir);
  std::map<std::string, std::uint32_t> sample_counters;
  ScriptInputs script;
  script.session_id = session.session_id;
  struct Placed {
    std::string name;
    std::int32_t x, y;
    // What its first sample shows and where it was cut (none for a scroll anchor).
    const RgbaImage* sample = nullptr;
    Region cut{};
    float threshold = 0.85f;
  };
  std::vector<Placed> placed;
  std::vector<do_zave::Anchor> anchors;
  std::vector<std::string> anchor_names;
  std::uint64_t cursor_free = 0, cursor_in_crop = 0;
  std::uint32_t n = 0, k = 0;
  std::vector<StepNotice> notices;

  // Click and drag-start anchors.
  for (std::size_t j = 0; j < click_jobs; ++j) {
    const PointJob& job = jobs[j];
    if (job.cx != job.orig_x || job.cy != job.orig_y) {
      qv_log::info(kTarget, "click crop: Klick-Koordinate via Early/Late-Diff korrigiert",
                   {field("event_idx", job.event), field("from_x", job.orig_x), field("from_y", job.orig_y),
                    field("to_x", job.cx), field("to_y", job.cy)});
    }
    if (job.cx < 0 || job.cy < 0) {
      qv_log::warn(kTarget,
                   "click hat ungültige Mauskoordinaten — Crop landet in der Bildecke. Vermutlich liefert "
                   "cursor_position auf diesem System nichts.",
                   {field("event_idx", job.event), field("cx", job.cx), field("cy", job.cy)});
    }
    qv_log::info(kTarget, "click crop bbox",
                 {field("event_idx", job.event), field("click_x", job.cx), field("click_y", job.cy),
                  field("bbox_x0", std::int64_t(job.cx) - r), field("bbox_y0", std::int64_t(job.cy) - r)});
    float threshold = 0.85f;
    if (!job.best_frame) {
      ++cursor_in_crop;
      threshold = 0.7f;
      qv_log::info(kTarget, "click crop: CURSOR-IN-CROP (no cursor-free alternative) — threshold reduced",
                   {field("event_idx", job.event)});
      if (!job.alternatives.empty()) {
        qv_log::info(kTarget, "click crop (cursor-in-crop): zusätzliche alternative Samples ausgewählt",
                     {field("event_idx", job.event), field("alt_samples", job.alternatives.size())});
      }
    } else {
      ++cursor_free;
      qv_log::info(kTarget, "click crop: CURSOR-FREE via pixel-diff cross-reference (best of all frames)",
                   {field("event_idx", job.event), field("source_frame", *job.best_frame),
                    field("cursor_free_candidates", job.candidates)});
      if (!job.alternatives.empty()) {
        qv_log::info(kTarget, "click crop: zusätzliche alternative Samples ausgewählt",
                     {field("event_idx", job.event), field("alt_samples", job.alternatives.size())});
      }
    }
    if (job.flat) {
      qv_log::warn(kTarget, "click crop: einfarbig — kein Anchor, der Schritt klickt an der aufgenommenen Position",
                   {field("event_idx", job.event), field("x", job.cx), field("y", job.cy)});
      script.position_by_event[job.event] = {job.cx, job.cy};
      notices.push_back(StepNotice{StepNoticeKind::FlatAnchor, job.event, std::nullopt});
      continue;
    }
    ++n;
    const std::string name = names.unique(fmt::format("{}_{}", session.anchor_prefix, n));
    names.add(name);
    if (job.recut) {
      qv_log::info(kTarget,
                   "click crop: Ausschnitt verkleinert — der volle war auf dem Bild davor auch anderswo zu finden",
                   {field("event_idx", job.event), field("anchor", name), field("x", job.cut.x), field("y", job.cut.y),
                    field("w", job.cut.w), field("h", job.cut.h)});
    } else if (job.ambiguous) {
      qv_log::warn(kTarget, "click crop: auf dem Bild davor auch anderswo zu finden — kein eindeutiger Ausschnitt",
                   {field("event_idx", job.event), field("anchor", name)});
      notices.push_back(StepNotice{StepNoticeKind::AmbiguousAnchor, job.event, name});
    }
    auto anchor = create_anchor_from_crop(name, job.sample(), job.alternatives, threshold, job.offset(),
                                          store.get(job.frame), anchors_dir, sample_counters, made_dirs);
    if (!anchor) return fail(anchor.error());
    writing(anchors.size() + 1, anchors_due);
    anchors.push_back(std::move(*anchor));
    anchor_names.push_back(name);
    placed.push_back(Placed{name, job.cx, job.cy, &job.sample(), job.cut, threshold});
    script.anchor_by_event[job.event] = name;
  }

  // Drag-end anchors, in frame order after all starts.
  for (std::size_t j = 0; j < click_jobs; ++j) {
    const PointJob& start = jobs[j];
    const auto* d = as<DragEvent>(events[start.event]);
    if (!d) continue;
    if (d->to_x < 0 || d->to_y < 0) {
      qv_log::warn(kTarget, "drag-end hat ungültige Loslass-Koordinaten — End-Anchor übersprungen",
                   {field("event_idx", start.event), field("ex", d->to_x), field("ey", d->to_y)});
      continue;
    }
    const PointJob* end = nullptr;
    for (std::size_t m = click_jobs; m < jobs.size(); ++m) {
      if (jobs[m].event == start.event) end = &jobs[m];
    }
    // A drag from a place without an anchor is replayed by position, start and end.
    if (!end || !script.anchor_by_event.count(start.event)) continue;
    const float threshold = end->best_frame ? 0.85f : 0.7f;
    const double stddev = luma_stddev(end->sample());
    const bool distinctive = stddev >= 18.0;
    const std::string name = names.unique(script.anchor_by_event[start.event] + "_ziel");
    names.add(name);
    auto anchor = create_anchor_from_crop(name, end->sample(), end->alternatives, threshold, end->offset(),
                                          store.get(end->frame), anchors_dir, sample_counters, made_dirs);
    if (!anchor) return fail(anchor.error());
    writing(anchors.size() + 1, anchors_due);
    qv_log::info(kTarget, "drag-end anchor angelegt (drag_to wenn distinctive, sonst drag_rel)",
                 {field("event_idx", start.event), field("end_anchor", name), field("stddev", stddev),
                  field("distinctive", distinctive)});
    anchors.push_back(std::move(*anchor));
    anchor_names.push_back(name);
    placed.push_back(Placed{name, d->to_x, d->to_y, &end->sample(), end->cut, threshold});
    script.drag_end_by_event[start.event] = DragEnd{name, distinctive};
  }

  // Scroll runs.
  for (std::size_t i = 0; i < events.size();) {
    const auto* first = as<ScrollEvent>(events[i]);
    if (!first) {
      ++i;
      continue;
    }
    const std::int32_t x = first->x, y = first->y;
    std::uint32_t sum_dx = static_cast<std::uint32_t>(first->dx), sum_dy = static_cast<std::uint32_t>(first->dy);
    std::size_t j = i + 1;
    while (j < events.size()) {
      const auto* s = as<ScrollEvent>(events[j]);
      if (!s) break;
      const std::int64_t dist = std::llabs(std::int64_t(s->x) - x) + std::llabs(std::int64_t(s->y) - y);
      if (dist > 8) break;
      sum_dx += static_cast<std::uint32_t>(s->dx);
      sum_dy += static_cast<std::uint32_t>(s->dy);
      ++j;
    }
    const auto dx = static_cast<std::int32_t>(sum_dx), dy = static_cast<std::int32_t>(sum_dy);
    std::optional<std::string> target;
    // The scroll's own frame: the replay waits for the target on that screen.
    std::optional<RgbaImage> at_scroll;
    if (first->screenshot) {
      if (auto f = decode_image_file(session.dir, *first->screenshot)) at_scroll = std::move(*f);
    }
    std::optional<detail::GreyFrame> scroll_grey;
    for (const auto& p : placed) {
      if (std::llabs(std::int64_t(x) - p.x) > r || std::llabs(std::int64_t(y) - p.y) > r) continue;
      // An anchor whose place the step before changed (a row selected by its
      // click) is no longer found there at the scroll: not its target.
      if (at_scroll && p.sample && !p.sample->empty()) {
        if (!scroll_grey) scroll_grey = detail::grey_frame(*at_scroll);
        if (!detail::found_at_own_place(*scroll_grey, detail::grey_of(*p.sample), cv::Point(int(p.cut.x), int(p.cut.y)),
                                        p.threshold)) {
          continue;
        }
      }
      target = p.name;
      break;
    }
    if (!target && at_scroll) {
      // Every failure here is silent: the run is then replayed by position.
      const RgbaImage crop = crop_square(*at_scroll, x, y, r);
      ++k;
      const std::string name = names.unique(fmt::format("{}_scroll_{}", session.anchor_prefix, k));
      const std::string dir_name = sanitize_anchor_dir_name(name);
      // One colour tells no place: the run is replayed by position.
      auto dirfd = luma_stddev(crop) < kMinTexture ? std::expected<do_zave::UniqueFd, do_zave::IoError>(
                                                         std::unexpected(do_zave::IoError::custom("one colour")))
                                                   : anchor_dir_beneath(anchors_dir, dir_name);
      if (dirfd) made_dirs.push_back(dir_name);
      if (dirfd && write_png_rgba_at(dirfd->get(), "sample_0.png", crop)) {
        do_zave::Anchor a = do_zave::new_anchor(name, std::filesystem::path(dir_name) / "sample_0.png");
        a.threshold = 0.7f;
        names.add(name);
        anchors.push_back(std::move(a));
        anchor_names.push_back(name);
        placed.push_back(Placed{name, x, y});
        target = name;
      }
    }
    std::optional<std::string> next;
    if (j < events.size() && as<ClickEvent>(events[j])) {
      if (auto it = script.anchor_by_event.find(j); it != script.anchor_by_event.end()) next = it->second;
    }
    if (target && next && dx == 0 && dy != 0) {
      script.scroll_plans[i] = UntilScroll{*target, *next, dy > 0 ? 3 : -3, 30, x, y, dy};
    } else {
      script.scroll_plans[i] = PlainScroll{target, dx, dy, x, y};
    }
    i = j;
  }

  if (!frames.empty()) {
    script.ref_width = frames.front().width;
    script.ref_height = frames.front().height;
  }

  ProcessResult out;
  out.summary.event_count = events.size();
  out.summary.anchor_names = anchor_names;
  out.summary.script = generate_script(events, script);
  out.summary.session_id = session.session_id;
  out.summary.dedup_groups = 0;
  out.summary.clicks_with_cursor_free_crop = cursor_free;
  out.summary.clicks_with_cursor_in_crop = cursor_in_crop;
  out.anchors = std::move(anchors);
  out.script_inputs = std::move(script);
  out.notices = std::move(notices);
  qv_log::info(kTarget, "click-crop path distribution",
               {field("cursor_free", cursor_free), field("cursor_in_crop", cursor_in_crop),
                field("anchors", out.anchors.size())});
  return out;
}

}  // namespace qv_app_lib::recorder
