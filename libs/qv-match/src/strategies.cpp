#include "qv_match/strategies.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core/hal/intrin.hpp>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "guard.hpp"
#include "qv_log/log.hpp"

namespace qv_match::strategies {

using detail::guarded;
using do_zave::MatchStrategy;
using qv_runtime::MatchHit;

namespace {

constexpr std::string_view kTarget = "qv_match::strategies";
// Result rows per band of a banded correlation (see correlation_map), and
// per band where the direct kernel maps it.
constexpr int kBandRows = 96;
constexpr int kDirectBandRows = 32;
// The coarse search goes at most this deep and, below the first level, keeps
// the shrunk needle at least this many pixels a side.
constexpr int kMaxProposalLevels = 3;
constexpr int kMinCoarseSide = 10;
// Needles narrower or lower than this are searched at full size only.
constexpr int kMinPyramidSide = 16;
// Marks of a stage are gathered in squares of this many positions a side; the
// next finer stage searches each group of them with this margin around it.
constexpr int kMarkBlock = 4;
constexpr int kFinerMargin = 4;
// Windows that cover more than this share of a stage are searched as one map.
constexpr double kWholeShare = 0.45;
// A stage's slack from its needle's own loss there: this factor and margin on
// the loss, and never below kMinSlack (see needle_slack).
constexpr float kLossFactor = 1.5f;
constexpr float kLossMargin = 0.05f;
constexpr float kMinSlack = 0.1f;
// At the full-size stage, a needle with a side of at most kPointSide pixels
// and of at most kMaxPointArea pixels is scored at each candidate position on
// its own: the windows around the candidates of so thin a needle are mostly
// margin, each with transforms of its own. Beyond kPointBudget needle pixels
// per full-size position, scoring points costs more than one map of them all.
constexpr int kPointSide = 32;
constexpr int kMaxPointArea = 128 * 32;
constexpr double kPointBudget = 256;

// Costs of a map on one core, measured for needles of 14 x 14 to 200 x 150
// pixels: the direct kernel takes about kDirectPerPair per position and pair
// of needle pixels, and kDirectPerPosition for a position's sums and score;
// a map through transforms about kTransformPerUnit per pixel of the
// transform and doubling of its size (n log2 n).
constexpr double kDirectPerPair = 0.09;
constexpr double kDirectPerPosition = 8.0;
constexpr double kTransformPerUnit = 2.0;

// Whether the direct kernel (exact integer sums) maps `needle` in `image`
// for less than a transform of size `transform` would cost.
bool direct_is_cheaper(cv::Size image, cv::Size needle, cv::Size transform);
// The map by the direct kernel; 8-bit grey needles of up to
// PointCorrelation::kMaxArea pixels. Where `floor` is given, a position that
// cannot score it may be given -1 instead of its score.
StepResult<cv::Mat> direct_map(const cv::Mat& haystack, const cv::Mat& needle,
                               std::optional<float> floor = std::nullopt);

MatchHit make_hit(int x, int y, const cv::Mat& needle, float score, MatchStrategy strategy) {
  MatchHit hit;
  hit.x = x;
  hit.y = y;
  hit.w = static_cast<std::uint32_t>(needle.cols);
  hit.h = static_cast<std::uint32_t>(needle.rows);
  hit.matched_index = 0;
  hit.score = score;
  hit.strategy = strategy;
  return hit;
}

// pyrDown halves a side, rounding up: the side after `levels` halvings.
int shrunk_side(int side, int levels) {
  for (int i = 0; i < levels; ++i) side = (side + 1) / 2;
  return side;
}

// One stage of the search: the prepared images shrunk `level` times.
// A shrunk stage correlates only the core of its needle, an `inset` of one
// pixel in from each side: pyrDown fills a shrunk needle's rim from mirrored
// pixels, while the shrunk screenshot has the real surroundings there, which
// on a low-texture needle costs an exact copy up to twice the score.
struct Stage {
  cv::Mat hay;
  cv::Mat needle;
  int inset = 0;
  cv::Size result() const { return {hay.cols - needle.cols + 1, hay.rows - needle.rows + 1}; }
  cv::Mat core() const { return needle(cv::Rect(inset, inset, needle.cols - 2 * inset, needle.rows - 2 * inset)); }
  // The part of the screenshot that the positions of `window` compare with.
  cv::Mat view(const cv::Rect& window) const {
    return hay(cv::Rect(window.x + inset, window.y + inset, window.width + needle.cols - 2 * inset - 1,
                        window.height + needle.rows - 2 * inset - 1));
  }
};

// Scores of one stage, computed in some windows of its result positions.
struct Scored {
  cv::Rect at;
  cv::Mat map;
};

// The stage's scores in each window, side by side on OpenCV's thread pool.
// Windows of up to twice the needle's size a side share one spectrum of the
// needle (WindowCorrelation), sized to the largest of them; larger ones get a
// correlation map of their own.
// A `floor` that some position of the stage is known to score lets the
// direct kernel pass over positions that cannot reach it (see direct_map).
StepResult<std::vector<Scored>> score_windows(const Stage& stage, const std::vector<cv::Rect>& windows,
                                              std::optional<float> floor = std::nullopt) {
  const cv::Mat core = stage.core();
  const cv::Size limit(2 * core.cols, 2 * core.rows);
  cv::Size largest(std::min(stage.hay.cols, stage.needle.cols + 4 * kMarkBlock + 2 * kFinerMargin),
                   std::min(stage.hay.rows, stage.needle.rows + 4 * kMarkBlock + 2 * kFinerMargin));
  for (const cv::Rect& w : windows) {
    const cv::Size image = stage.view(w).size();
    if (image.width <= limit.width && image.height <= limit.height) {
      largest = {std::max(largest.width, image.width), std::max(largest.height, image.height)};
    }
  }
  // Each window is mapped the cheaper way: by the direct kernel, or through
  // transforms (the shared spectrum where the window fits it).
  const cv::Size shared_size(cv::getOptimalDFTSize(largest.width), cv::getOptimalDFTSize(largest.height));
  enum class Way { direct, shared, own };
  std::vector<Way> ways;
  bool any_shared = false;
  for (const cv::Rect& w : windows) {
    const cv::Size image = stage.view(w).size();
    const bool fits = image.width <= largest.width && image.height <= largest.height;
    if (core.type() == CV_8UC1 && direct_is_cheaper(image, core.size(), fits ? shared_size : image)) {
      ways.push_back(Way::direct);
    } else {
      ways.push_back(fits ? Way::shared : Way::own);
      any_shared = any_shared || fits;
    }
  }
  std::optional<WindowCorrelation> shared;
  if (any_shared) {
    auto made = WindowCorrelation::make(core, largest);
    if (!made) return std::unexpected(made.error());
    shared = std::move(*made);
  }
  std::vector<Scored> scored(windows.size());
  std::vector<std::optional<StrategyError>> errors(windows.size());
  const auto search = [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const std::size_t k = std::size_t(i);
      const cv::Rect& w = windows[k];
      const cv::Mat image = stage.view(w);
      auto map = ways[k] == Way::direct   ? direct_map(image, core, floor)
                 : ways[k] == Way::shared ? shared->map(image)
                                          : correlation_map(image, core, floor);
      if (!map) {
        errors[k] = map.error();
        continue;
      }
      scored[k] = {w, std::move(*map)};
    }
  };
  if (windows.size() > 1) {
    cv::parallel_for_(cv::Range(0, int(windows.size())), search);
  } else {
    search(cv::Range(0, int(windows.size())));
  }
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  return scored;
}

// The better of two scored positions; on a tie the one first in row order.
bool better(const BestLocation& a, const std::optional<BestLocation>& b) {
  return !b || a.score > b->score ||
         (a.score == b->score &&
          (a.location.y < b->location.y || (a.location.y == b->location.y && a.location.x < b->location.x)));
}

// The best score over all windows; on a tie the position first in row order.
std::optional<BestLocation> best_of(const std::vector<Scored>& scored) {
  std::optional<BestLocation> best;
  for (const Scored& s : scored) {
    if (s.map.empty()) continue;
    // Within one window the first maximum in row order, by plain compares.
    float top = -FLT_MAX;
    cv::Point at(0, 0);
    for (int y = 0; y < s.map.rows; ++y) {
      const float* row = s.map.ptr<float>(y);
      for (int x = 0; x < s.map.cols; ++x) {
        const float v = std::isfinite(row[x]) ? row[x] : -1.0f;
        if (v > top) {
          top = v;
          at = {x, y};
        }
      }
    }
    const BestLocation here{s.at.tl() + at, top};
    if (better(here, best)) best = here;
  }
  if (best) best->score = std::clamp(best->score, -1.0f, 1.0f);
  return best;
}

// Marks, per block of kMarkBlock positions, where a stage scored at least
// `cutoff`; the stage's best position is always marked, so that a miss still
// has a spot to report.
cv::Mat mark_blocks(const std::vector<Scored>& scored, cv::Size result, float cutoff, cv::Point best) {
  cv::Mat marks = cv::Mat::zeros((result.height + kMarkBlock - 1) / kMarkBlock,
                                 (result.width + kMarkBlock - 1) / kMarkBlock, CV_8UC1);
  for (const Scored& s : scored) {
    for (int y = 0; y < s.map.rows; ++y) {
      const float* row = s.map.ptr<float>(y);
      uchar* mark_row = marks.ptr<uchar>((s.at.y + y) / kMarkBlock);
      for (int x = 0; x < s.map.cols; ++x) {
        if (row[x] >= cutoff) mark_row[(s.at.x + x) / kMarkBlock] = 255;
      }
    }
  }
  marks.at<uchar>(best.y / kMarkBlock, best.x / kMarkBlock) = 255;
  return marks;
}

std::int64_t area_of(const std::vector<cv::Rect>& windows) {
  std::int64_t area = 0;
  for (const cv::Rect& w : windows) area += std::int64_t(w.width) * w.height;
  return area;
}

// What a stage shrunk `level` times does to an exact copy of `needle` when
// its position falls between the stage's pixels: the needle, set in a
// mirrored surrounding, is shrunk with its corner at every offset within a
// stage pixel on each axis, and the stage's needle core is scored against it
// around its place. Every offset counts: on a needle of fine texture the
// offsets between the middle and the corner of a stage pixel lose the most.
struct StageLoss {
  float loss = 2.0f;  // 1 - the copy's worst score there
  double norm = 0;    // the least norm of the copy's core there
};

StageLoss self_loss(const cv::Mat& needle, const Stage& stage, int level) {
  const int step = 1 << level;
  const int pad = 4 * step;
  cv::Mat context;
  cv::copyMakeBorder(needle, context, pad, pad, pad, pad, cv::BORDER_REFLECT_101);
  const cv::Mat core = stage.core();
  float worst = 1.0f;
  double norm = std::numeric_limits<double>::infinity();
  for (int dy = 0; dy < step; ++dy) {
    for (int dx = 0; dx < step; ++dx) {
      // Cut so that the needle's corner lies `d` pixels past a stage pixel's.
      cv::Mat shrunk = context(cv::Rect(step - dx, step - dy, context.cols - step + dx, context.rows - step + dy));
      for (int i = 0; i < level; ++i) {
        cv::Mat next;
        cv::pyrDown(shrunk, next);
        shrunk = next;
      }
      // The copy's stage position and its neighbours: only they are scored.
      const int cx = (pad - step + dx) / step + stage.inset;
      const int cy = (pad - step + dy) / step + stage.inset;
      const cv::Point first(std::max(cx - 1, 0), std::max(cy - 1, 0));
      const cv::Point last(std::min(cx + 1, shrunk.cols - core.cols), std::min(cy + 1, shrunk.rows - core.rows));
      float best = -1.0f;
      if (last.x >= first.x && last.y >= first.y) {
        // A map that fails leaves the loss at its most: the widest slack.
        const auto map = correlation_map(
            shrunk(cv::Rect(first, cv::Size(last.x - first.x + core.cols, last.y - first.y + core.rows))), core);
        for (int y = 0; map && y < map->rows; ++y) {
          for (int x = 0; x < map->cols; ++x) {
            const float v = map->at<float>(y, x);
            if (std::isfinite(v)) best = std::max(best, v);
          }
        }
      }
      worst = std::min(worst, best);
      const cv::Rect own(cv::Point(cx, cy), core.size());
      if ((own & cv::Rect(cv::Point(0, 0), shrunk.size())) == own) {
        cv::Scalar mean;
        cv::Scalar deviation;
        cv::meanStdDev(shrunk(own), mean, deviation);
        norm = std::min(norm, deviation[0] * std::sqrt(double(own.area())));
      } else {
        norm = 0;
      }
    }
  }
  return {std::clamp(1.0f - worst, 0.0f, 2.0f), std::isfinite(norm) ? norm : 0.0};
}

// The least score at a stage shrunk `level` times of a place whose full-size
// score is at least `bound`, from the needle's own norm and the stage's
// loss: the place is the needle plus a rest whose norm its full-size score
// bounds (tan of the angle between them times the needle's norm), and each
// pyrDown keeps at most a quarter of a rest's energy (the binomial taps of
// each parity sum to a half per axis), so at the stage the rest turns the
// copy's picture by at most asin(rest / norm of the copy's core) beyond what
// the offset between the stage's pixels costs an exact copy. Where the rest
// may be as large as the picture (a needle whose texture the shrinking
// wipes out), nothing can be passed over: -1.
float stage_floor(float bound, const StageLoss& stage, double needle_norm, int level) {
  if (!(bound > 0.0f) || stage.norm <= 0.0) return -1.0f;
  const double b = std::min(double(bound), 1.0);
  const double rest = needle_norm * std::sqrt(std::max(1.0 - b * b, 0.0)) / b / double(1 << level);
  const double ratio = rest / stage.norm;
  if (ratio >= 1.0) return -1.0f;
  const double angle = std::acos(std::clamp(1.0 - double(stage.loss), -1.0, 1.0)) + std::asin(ratio);
  return angle >= CV_PI ? -1.0f : float(std::cos(angle));
}

// A spot that reaches the threshold at full size is not an exact copy: it
// may lose more than the copy does, hence the factor and the margin. The
// fixed slack by size is only a guess of the loss: where the needle's own
// loss is measured higher, the measurement wins, or its own place, a little
// changed on the screen, is passed over for a look-alike that loses less.
float needle_slack(float fixed, float loss) {
  return std::max(kLossFactor * loss + kLossMargin, std::min(kMinSlack, fixed));
}

// The positions of a stage that the stage above passes on, marked at the
// stage above: every position it scored at least `cutoff` at, and its best,
// with their neighbours, since an exact copy that falls between two pixels
// there may peak one over.
StepResult<cv::Mat> passed_positions(const std::vector<Scored>& above, cv::Size above_result, float cutoff,
                                     cv::Point above_best) {
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat passed = cv::Mat::zeros(above_result, CV_8UC1);
    for (const Scored& s : above) {
      cv::Mat here;
      cv::compare(s.map, cutoff, here, cv::CMP_GE);
      passed(cv::Rect(s.at.tl(), s.map.size())) |= here;
    }
    passed.at<uchar>(above_best) = 255;
    cv::dilate(passed, passed, cv::Mat::ones(3, 3, CV_8UC1));
    return passed;
  });
}

// The best full-size position of a small needle among the positions under
// those `passed` marks (each stands for the four full-size positions below
// it), each scored on its own.
StepResult<BestLocation> best_of_points(const Stage& stage, const cv::Mat& passed, const PointCorrelation& points) {
  return guarded([&]() -> StepResult<BestLocation> {
    const cv::Size result = stage.result();
    // The best of each row of marks, merged in row order below.
    std::vector<std::optional<BestLocation>> rows(std::size_t(passed.rows));
    cv::parallel_for_(cv::Range(0, passed.rows), [&](const cv::Range& range) {
      for (int cy = range.start; cy < range.end; ++cy) {
        const uchar* marks = passed.ptr<uchar>(cy);
        std::optional<BestLocation> best;
        for (int y = 2 * cy; y < std::min(2 * cy + 2, result.height); ++y) {
          for (int cx = 0; cx < passed.cols; ++cx) {
            if (!marks[cx]) continue;
            for (int x = 2 * cx; x < std::min(2 * cx + 2, result.width); ++x) {
              const BestLocation here{{x, y}, points.score(stage.hay, {x, y})};
              if (better(here, best)) best = here;
            }
          }
        }
        rows[std::size_t(cy)] = best;
      }
    });
    std::optional<BestLocation> best;
    for (const auto& row : rows) {
      if (row && better(*row, best)) best = row;
    }
    if (!best) return std::unexpected(StrategyError{"no position was scored", cv::Error::StsError});
    best->score = std::clamp(best->score, -1.0f, 1.0f);
    return *best;
  });
}

// What tells a copy of a needle (see is_copy): the needle's first pixel,
// the first pixel of another value, and a few pixels checked before all the
// others, since some of them differ at almost every spot that holds no copy.
struct CopyTest {
  cv::Point ref;
  std::vector<cv::Point> first_checks;
};

// Whether the part of `haystack` at `at` is `needle`, perhaps in other tones:
// the same picture up to a gain above zero and an offset, pixel for pixel,
// which scores 1.0 as exactly as the scores are computed.
bool is_copy(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at, const CopyTest& test) {
  const int n0 = needle.at<uchar>(0, 0);
  const int dn = needle.at<uchar>(test.ref) - n0;
  const int h0 = haystack.at<uchar>(at);
  const int dh = haystack.at<uchar>(at + test.ref) - h0;
  if (dh == 0 || (dh > 0) != (dn > 0)) return false;
  const auto same = [&](int h, int n) { return (h - h0) * dn == (n - n0) * dh; };
  for (const cv::Point& p : test.first_checks) {
    if (!same(haystack.at<uchar>(at + p), needle.at<uchar>(p))) return false;
  }
  // The same pixels exactly: whole rows compare at once.
  const bool same_tones = dh == dn && h0 == n0;
  for (int y = 0; y < needle.rows; ++y) {
    const uchar* h = haystack.ptr<uchar>(at.y + y) + at.x;
    const uchar* n = needle.ptr<uchar>(y);
    if (same_tones) {
      if (std::memcmp(h, n, std::size_t(needle.cols)) != 0) return false;
      continue;
    }
    for (int x = 0; x < needle.cols; ++x) {
      if (!same(h[x], n[x])) return false;
    }
  }
  return true;
}

// Whether the part of `haystack` at `at` holds the very pixels of `needle`.
bool is_identical(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at) {
  for (int y = 0; y < needle.rows; ++y) {
    if (std::memcmp(haystack.ptr<uchar>(at.y + y) + at.x, needle.ptr<uchar>(y), std::size_t(needle.cols)) != 0) {
      return false;
    }
  }
  return true;
}

// The score at one place from exact sums (defined below with the other scorers).
float exact_score_at(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at);

struct FoundCopy {
  cv::Point at;
  bool identical = false;
};

// The first position in row order that holds the very pixels of `needle`,
// else the first that holds it in other tones (is_copy), among those where a
// copy could be: it scores at least `cutoff` at the coarsest stage, shrunk
// `levels` times, at its place there or next to it (`coarse` holds that
// stage's scores). A two-tone widget has twins in other tones (its disabled
// or checked state), so a copy in other tones only stands in for an
// identical one that is not there. None for a needle of one tone, which
// scores the same everywhere.
std::optional<FoundCopy> first_copy(const cv::Mat& haystack, const cv::Mat& needle, const cv::Mat& coarse, int levels,
                                    float cutoff) {
  if (needle.type() != CV_8UC1 || haystack.type() != CV_8UC1) return std::nullopt;
  std::optional<cv::Point> ref;
  for (int y = 0; y < needle.rows && !ref; ++y) {
    for (int x = 0; x < needle.cols; ++x) {
      if (needle.at<uchar>(y, x) != needle.at<uchar>(0, 0)) {
        ref = cv::Point(x, y);
        break;
      }
    }
  }
  if (!ref) return std::nullopt;
  cv::Point darkest;
  cv::Point brightest;
  cv::minMaxLoc(needle, nullptr, nullptr, &darkest, &brightest);
  const CopyTest test{*ref,
                      {brightest, darkest, cv::Point(needle.cols / 2, needle.rows / 2),
                       cv::Point(needle.cols - 1, needle.rows - 1), cv::Point(needle.cols / 4, 3 * needle.rows / 4)}};
  cv::Mat near;
  cv::compare(coarse, cutoff, near, cv::CMP_GE);
  cv::dilate(near, near, cv::Mat::ones(3, 3, CV_8UC1));
  const int step = 1 << levels;
  const cv::Size result(haystack.cols - needle.cols + 1, haystack.rows - needle.rows + 1);
  // Per row of the coarsest stage, the full-size columns its marks stand for.
  std::vector<std::vector<cv::Range>> columns(std::size_t(near.rows));
  for (int cy = 0; cy < near.rows; ++cy) {
    const uchar* marks = near.ptr<uchar>(cy);
    for (int cx = 0; cx < near.cols; ++cx) {
      if (!marks[cx]) continue;
      const int first = cx * step;
      const int end = cx == near.cols - 1 ? result.width : std::min(result.width, (cx + 1) * step);
      auto& row = columns[std::size_t(cy)];
      if (!row.empty() && row.back().end == first) {
        row.back().end = end;
      } else if (first < end) {
        row.emplace_back(first, end);
      }
    }
  }
  std::optional<FoundCopy> toned;
  for (int y = 0; y < result.height; ++y) {
    for (const cv::Range& range : columns[std::size_t(std::min(y / step, near.rows - 1))]) {
      for (int x = range.start; x < range.end; ++x) {
        if (!is_copy(haystack, needle, {x, y}, test)) continue;
        if (is_identical(haystack, needle, {x, y})) return FoundCopy{{x, y}, true};
        if (!toned) toned = FoundCopy{{x, y}, false};
      }
    }
  }
  return toned;
}

// Of the positions that score within kCopyBand of the best (the best among
// them), the first in row order that holds the very pixels of `needle`, with
// its exact score: the float rounding of a correlation map may set a twin in
// other tones a hair above the identical copy, or level with it and earlier.
constexpr float kCopyBand = 1e-3f;

std::optional<BestLocation> identical_near_best(const std::vector<Scored>& scored, const cv::Mat& haystack,
                                                const cv::Mat& needle, const BestLocation& best) {
  if (best.score < 1.0f - kCopyBand || needle.type() != CV_8UC1 || haystack.type() != CV_8UC1) return std::nullopt;
  std::optional<BestLocation> found;
  for (const Scored& s : scored) {
    for (int y = 0; y < s.map.rows; ++y) {
      const float* row = s.map.ptr<float>(y);
      for (int x = 0; x < s.map.cols; ++x) {
        if (!(row[x] >= 1.0f - kCopyBand)) continue;
        const BestLocation here{{s.at.x + x, s.at.y + y}, row[x]};
        const bool earlier = !found || here.location.y < found->location.y ||
                             (here.location.y == found->location.y && here.location.x < found->location.x);
        if (earlier && is_identical(haystack, needle, here.location)) {
          found = here;
        }
      }
    }
  }
  if (found) found->score = exact_score_at(haystack, needle, found->location);
  return found;
}

StrategyResult full_size_match(const cv::Mat& haystack, const cv::Mat& needle, MatchStrategy strategy) {
  return guarded([&]() -> StrategyResult {
    auto result = correlation_map(haystack, needle);
    if (!result) return std::unexpected(result.error());
    auto best = best_of_result(*result);
    if (!best) return std::unexpected(best.error());
    const std::vector<Scored> whole{{cv::Rect(cv::Point(0, 0), result->size()), *result}};
    if (const auto identical = identical_near_best(whole, haystack, needle, *best)) best = *identical;
    return make_hit(best->location.x, best->location.y, needle, best->score, strategy);
  });
}


StrategyResult pyramid_stages(const cv::Mat& haystack, const cv::Mat& needle, int levels, MatchStrategy strategy,
                              float threshold) {
  return guarded([&]() -> StrategyResult {
    std::vector<Stage> stages{{haystack, needle}};
    for (int i = 0; i < levels; ++i) {
      Stage next;
      cv::pyrDown(stages.back().hay, next.hay);
      cv::pyrDown(stages.back().needle, next.needle);
      next.inset = std::min(next.needle.cols, next.needle.rows) >= 8 ? 1 : 0;
      stages.push_back(next);
    }
    // How far below its full-size score a position may score at each stage
    // above the full size (slack[level] for stage level + 1).
    std::vector<float> slack;
    std::vector<StageLoss> losses;
    for (int level = 0; level < levels; ++level) {
      const Stage& above = stages[std::size_t(level) + 1];
      losses.push_back(self_loss(needle, above, level + 1));
      slack.push_back(needle_slack(stage_slack(std::min(above.needle.cols, above.needle.rows)), losses.back().loss));
    }
    cv::Scalar needle_mean;
    cv::Scalar needle_deviation;
    cv::meanStdDev(needle, needle_mean, needle_deviation);
    const double needle_norm = needle_deviation[0] * std::sqrt(double(needle.total()));
    // The coarsest stage is searched whole.
    const Stage& top = stages.back();
    auto coarse = correlation_map(top.view(cv::Rect(cv::Point(0, 0), top.result())), top.core());
    if (!coarse) return std::unexpected(coarse.error());
    // An identical copy of the needle scores 1.0, which nothing beats, and of
    // several copies the first in row order wins: the first copy is the
    // answer, with the score computed there. A copy in other tones stands in
    // only where that score is 1.0 too, the most any place can score.
    if (const auto copy = first_copy(haystack, needle, *coarse, levels, 1.0f - slack.back())) {
      const float score = exact_score_at(haystack, needle, copy->at);
      if (copy->identical || score >= 1.0f) return make_hit(copy->at.x, copy->at.y, needle, score, strategy);
    }
    // Every finer stage is searched only around the positions where the stage
    // above came close enough to the threshold.
    std::vector<Scored> scored{{cv::Rect(cv::Point(0, 0), stages.back().result()), std::move(*coarse)}};
    // The coarsest stage's best, followed down to the full size first: its
    // full-size score is one that the answer reaches at least, so a position
    // that cannot come near it is passed over like one that cannot come near
    // the threshold.
    std::optional<BestLocation> known;
    {
      auto at = best_of(scored);
      if (!at) return std::unexpected(StrategyError{"no position was scored", cv::Error::StsError});
      for (int level = levels - 1; level >= 0 && at; --level) {
        const Stage& stage = stages[std::size_t(level)];
        const cv::Rect window = cv::Rect(2 * at->location.x - kFinerMargin, 2 * at->location.y - kFinerMargin,
                                         2 * kFinerMargin + 2, 2 * kFinerMargin + 2) &
                                cv::Rect(cv::Point(0, 0), stage.result());
        auto path = score_windows(stage, {window});
        if (!path) return std::unexpected(path.error());
        at = best_of(*path);
      }
      known = at;
    }
    // The cutoff follows the known score, never the threshold: a miss then
    // reports the best place there is, whatever threshold it missed.
    const float bound = known ? known->score : threshold;
    for (int level = levels - 1; level >= 0; --level) {
      const Stage& above = stages[std::size_t(level) + 1];
      const Stage& stage = stages[std::size_t(level)];
      const auto best = best_of(scored);
      if (!best) return std::unexpected(StrategyError{"no position was scored", cv::Error::StsError});
      // The stage's slack is a measured guess; the floor from the needle's
      // norm is what the stage can prove, and the lower of the two decides.
      const float cutoff = std::min(bound - slack[std::size_t(level)],
                                    stage_floor(bound, losses[std::size_t(level)], needle_norm, level + 1));
      const cv::Size result = stage.result();
      std::vector<cv::Rect> windows;
      if (level == 0 && std::min(needle.cols, needle.rows) <= kPointSide &&
          needle.total() <= std::size_t(kMaxPointArea)) {
        auto passed = passed_positions(scored, above.result(), cutoff, best->location);
        if (!passed) return std::unexpected(passed.error());
        if (4.0 * cv::countNonZero(*passed) * double(needle.total()) <= kPointBudget * double(result.area())) {
          auto points = PointCorrelation::make(needle);
          if (!points) return std::unexpected(points.error());
          auto winner = best_of_points(stage, *passed, *points);
          if (!winner) return std::unexpected(winner.error());
          if (known && known->score > winner->score) winner = *known;
          return make_hit(winner->location.x, winner->location.y, needle, winner->score, strategy);
        }
        windows = {cv::Rect(cv::Point(0, 0), result)};
      } else {
        windows = finer_windows(mark_blocks(scored, above.result(), cutoff, best->location), kMarkBlock, result,
                                kFinerMargin);
      }
      if (double(area_of(windows)) > kWholeShare * double(result.area())) {
        windows = {cv::Rect(cv::Point(0, 0), result)};
      }
      // At full size the known place's score is one the answer reaches, so no
      // position below it can change the answer.
      auto next = score_windows(stage, windows, level == 0 && known ? std::optional(known->score) : std::nullopt);
      if (!next) return std::unexpected(next.error());
      scored = std::move(*next);
    }
    auto winner = best_of(scored);
    if (!winner) return std::unexpected(StrategyError{"no position was scored", cv::Error::StsError});
    // The known place counts only where the stages did not reach it.
    if (known && known->score > winner->score) winner = known;
    if (const auto identical = identical_near_best(scored, haystack, needle, *winner)) winner = identical;
    return make_hit(winner->location.x, winner->location.y, needle, winner->score, strategy);
  });
}

StepResult<cv::Mat> equalized(const cv::Mat& grey) {
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat out;
    cv::equalizeHist(grey, out);
    return out;
  });
}

StepResult<cv::Mat> to_grey(const cv::Mat& bgr, bool equalize) {
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY, 0);
    if (equalize) {
      cv::Mat equalized;
      cv::equalizeHist(grey, equalized);
      return equalized;
    }
    return grey;
  });
}

}  // namespace

std::string StrategyError::text() const { return fmt::format("{} ({})", message, code); }

namespace {

// A read-only view of an RGBA image's pixels, after checking that the buffer
// matches its size and that OpenCV's int sizes can hold it.
StepResult<cv::Mat> rgba_view(const do_zave::RgbaImage& image) {
  const std::size_t pixels = std::size_t(image.width) * image.height;
  if (image.data.size() != pixels * 4) {
    return std::unexpected(StrategyError{fmt::format("RGBA buffer holds {} bytes, expected {} for {}x{}",
                                                     image.data.size(), pixels * 4, image.width, image.height),
                                         cv::Error::StsBadArg});
  }
  if (pixels * 3 > std::size_t(INT_MAX) || image.width > std::uint32_t(INT_MAX / 3) ||
      image.height > std::uint32_t(INT_MAX)) {
    return std::unexpected(
        StrategyError{fmt::format("image of {}x{} pixels is too large for OpenCV", image.width, image.height),
                      cv::Error::StsOutOfRange});
  }
  return guarded([&]() -> StepResult<cv::Mat> {
    return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC4,
                   const_cast<std::uint8_t*>(image.data.data()));
  });
}

StepResult<cv::Mat> convert_rgba(const do_zave::RgbaImage& image, int code) {
  auto rgba = rgba_view(image);
  if (!rgba) return rgba;
  // cvtColor writes a new matrix that owns its data; alpha is dropped, nothing blended.
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat out;
    cv::cvtColor(*rgba, out, code);
    return out;
  });
}

}  // namespace

StepResult<cv::Mat> rgba_to_bgr_mat(const do_zave::RgbaImage& image) { return convert_rgba(image, cv::COLOR_RGBA2BGR); }

StepResult<cv::Mat> rgba_to_grey_mat(const do_zave::RgbaImage& image) {
  return convert_rgba(image, cv::COLOR_RGBA2GRAY);
}

namespace {

// Result rows are padded to a multiple of this many columns (a vector's).
constexpr int kProductBlock = 8;
// The direct kernel's sums stay within 32 bits up to this needle size.
constexpr int kMaxDirectArea = PointCorrelation::kMaxArea;

bool direct_is_cheaper(cv::Size image, cv::Size needle, cv::Size transform) {
  if (needle.area() > kMaxDirectArea || image.width < needle.width || image.height < needle.height) return false;
  const double positions = double(image.height - needle.height + 1);
  const double padded = std::ceil(double(image.width - needle.width + 1) / kProductBlock) * kProductBlock;
  const double pairs = double((needle.width + 1) / 2) * needle.height;
  const double direct = kDirectPerPair * positions * padded * pairs + kDirectPerPosition * positions * padded;
  const double area = std::max(2.0, double(transform.area()));
  return direct < kTransformPerUnit * area * std::log2(area);
}

// matchTemplate's TM_CCOEFF_NORMED score from the window correlated with the
// zero-mean needle (`num`), the window's sum and sum of squares, and the
// needle's norm: with its rules for flat windows and rounding.
float normed_score(double num, double wsum, double wsum2, double inv_area, double norm) {
  const double diff2 = std::max(wsum2 - wsum * wsum * inv_area, 0.0);
  const double t = diff2 <= std::min(0.5, 10 * FLT_EPSILON * wsum2) ? 0.0 : std::sqrt(diff2) * norm;
  if (std::fabs(num) < t) return static_cast<float>(num / t);
  if (std::fabs(num) < t * 1.125) return num > 0 ? 1.0f : -1.0f;
  return 0.0f;
}

struct NeedleStats {
  double sum = 0;   // exact: a sum of whole numbers
  double norm = 0;  // sqrt of the sum of squared deviations
  bool flat = false;
};

NeedleStats needle_stats(const cv::Mat& needle) {
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(needle, mean, deviation);
  const double variance = deviation[0] * deviation[0];
  // matchTemplate scores every spot 1 for a flat needle.
  return {cv::sum(needle)[0], std::sqrt(variance * double(needle.total())), variance < DBL_EPSILON};
}

// Products of a needle with an image: out(y, x) = sum of needle(j, i) *
// image(y + j, x + i), exact in 32 bits for needles of up to
// PointCorrelation::kMaxArea pixels. Each row of the image is laid out as
// pairs of neighbouring pixels, one 16-bit half each, so that one
// multiply-add of 16-bit pairs takes two needle pixels at several positions.
struct PairedImage {
  std::vector<std::int32_t> pairs;
  std::size_t stride = 0;
};


PairedImage paired(const cv::Mat& image, int padded_cols, int needle_cols) {
  PairedImage p;
  p.stride = std::size_t(padded_cols + needle_cols + 1);
  p.pairs.assign(p.stride * std::size_t(image.rows), 0);
  for (int y = 0; y < image.rows; ++y) {
    const uchar* __restrict row = image.ptr<uchar>(y);
    std::int32_t* __restrict out = p.pairs.data() + p.stride * std::size_t(y);
    for (int x = 0; x + 1 < image.cols; ++x) out[x] = std::int32_t(row[x]) | (std::int32_t(row[x + 1]) << 16);
    out[image.cols - 1] = row[image.cols - 1];
  }
  return p;
}

// The needle's pixels in pairs (i, i + 1) per row, an odd last one with zero.
std::vector<std::int32_t> paired_needle(const cv::Mat& needle) {
  const int per_row = (needle.cols + 1) / 2;
  std::vector<std::int32_t> coefs(std::size_t(per_row) * std::size_t(needle.rows), 0);
  for (int j = 0; j < needle.rows; ++j) {
    const uchar* row = needle.ptr<uchar>(j);
    for (int k = 0; k < per_row; ++k) {
      const std::int32_t high = 2 * k + 1 < needle.cols ? row[2 * k + 1] : 0;
      coefs[std::size_t(j * per_row + k)] = std::int32_t(row[2 * k]) | (high << 16);
    }
  }
  return coefs;
}

struct ProductJob {
  const PairedImage* image;
  const std::int32_t* coefs;
  int needle_rows;
  int pairs_per_row;
  int rows;
  int padded_cols;
  std::int32_t* out;  // rows x padded_cols
};

// Blocks of four vectors of LANES results, then single vectors for the rest
// of the padded row: the needle's pairs are loaded once per block.
#define KORVANE_PRODUCTS_BODY(VEC, LANES, ZERO, SET1, LOAD, MADD, ADD, STORE)                         \
  for (int y = 0; y < job.rows; ++y) {                                                                \
    std::int32_t* o = job.out + std::size_t(y) * std::size_t(job.padded_cols);                        \
    int x = 0;                                                                                        \
    for (; x + 4 * (LANES) <= job.padded_cols; x += 4 * (LANES)) {                                    \
      VEC a0 = ZERO, a1 = ZERO, a2 = ZERO, a3 = ZERO;                                                 \
      for (int j = 0; j < job.needle_rows; ++j) {                                                     \
        const std::int32_t* p = job.image->pairs.data() + job.image->stride * std::size_t(y + j) + x; \
        const std::int32_t* c = job.coefs + std::size_t(j) * std::size_t(job.pairs_per_row);          \
        for (int k = 0; k < job.pairs_per_row; ++k, p += 2) {                                         \
          const VEC coef = SET1(c[k]);                                                                \
          a0 = ADD(a0, MADD(LOAD(p), coef));                                                          \
          a1 = ADD(a1, MADD(LOAD(p + (LANES)), coef));                                                \
          a2 = ADD(a2, MADD(LOAD(p + 2 * (LANES)), coef));                                            \
          a3 = ADD(a3, MADD(LOAD(p + 3 * (LANES)), coef));                                            \
        }                                                                                             \
      }                                                                                               \
      STORE(o + x, a0);                                                                               \
      STORE(o + x + (LANES), a1);                                                                     \
      STORE(o + x + 2 * (LANES), a2);                                                                 \
      STORE(o + x + 3 * (LANES), a3);                                                                 \
    }                                                                                                 \
    for (; x < job.padded_cols; x += (LANES)) {                                                       \
      VEC a0 = ZERO;                                                                                  \
      for (int j = 0; j < job.needle_rows; ++j) {                                                     \
        const std::int32_t* p = job.image->pairs.data() + job.image->stride * std::size_t(y + j) + x; \
        const std::int32_t* c = job.coefs + std::size_t(j) * std::size_t(job.pairs_per_row);          \
        for (int k = 0; k < job.pairs_per_row; ++k, p += 2) a0 = ADD(a0, MADD(LOAD(p), SET1(c[k])));  \
      }                                                                                               \
      STORE(o + x, a0);                                                                               \
    }                                                                                                 \
  }

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVANE_AVX2 __attribute__((target("avx2")))
KORVANE_AVX2 inline __m256i load8(const std::int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KORVANE_AVX2 inline void store8(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
KORVANE_AVX2 void products_avx2(const ProductJob& job) {
  KORVANE_PRODUCTS_BODY(__m256i, 8, _mm256_setzero_si256(), _mm256_set1_epi32, load8, _mm256_madd_epi16,
                        _mm256_add_epi32, store8)
}
#undef KORVANE_AVX2

inline __m128i load4(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store4(std::int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
void products_sse2(const ProductJob& job) {
  KORVANE_PRODUCTS_BODY(__m128i, 4, _mm_setzero_si128(), _mm_set1_epi32, load4, _mm_madd_epi16, _mm_add_epi32, store4)
}
#else
void products_plain(const ProductJob& job) {
  for (int y = 0; y < job.rows; ++y) {
    for (int x = 0; x < job.padded_cols; ++x) {
      std::int32_t sum = 0;
      for (int j = 0; j < job.needle_rows; ++j) {
        const std::int32_t* p = job.image->pairs.data() + job.image->stride * std::size_t(y + j) + x;
        const std::int32_t* c = job.coefs + std::size_t(j) * std::size_t(job.pairs_per_row);
        for (int k = 0; k < job.pairs_per_row; ++k) {
          sum += (p[2 * k] & 0xffff) * (c[k] & 0xffff) + (p[2 * k] >> 16) * (c[k] >> 16);
        }
      }
      job.out[std::size_t(y) * std::size_t(job.padded_cols) + x] = sum;
    }
  }
}
#endif
#undef KORVANE_PRODUCTS_BODY

std::atomic<bool> wide_vectors{true};

bool use_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && wide_vectors.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void products(const ProductJob& job) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (use_avx2()) {
    products_avx2(job);
  } else {
    products_sse2(job);
  }
#else
  products_plain(job);
#endif
}

// One row of scores from the exact sums: normed_score at every position.
struct RowScores {
  const std::int32_t* products;
  const std::int32_t* sums;
  const std::int32_t* squares;
  int cols;
  double mean;
  double inv_area;
  double norm;
  float* out;
};

void score_row_plain(const RowScores& r, int from) {
  for (int x = from; x < r.cols; ++x) {
    r.out[x] = normed_score(double(r.products[x]) - r.mean * double(r.sums[x]), double(r.sums[x]), double(r.squares[x]),
                            r.inv_area, r.norm);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// normed_score four positions at a time, the same operations in the same
// order (no fused multiply-add), so the scores are the same to the bit.
__attribute__((target("avx2"))) void score_row_avx2(const RowScores& r) {
  const __m256d mean = _mm256_set1_pd(r.mean);
  const __m256d inv_area = _mm256_set1_pd(r.inv_area);
  const __m256d norm = _mm256_set1_pd(r.norm);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d epsilons = _mm256_set1_pd(double(10 * FLT_EPSILON));
  const __m256d wide = _mm256_set1_pd(1.125);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d minus_one = _mm256_set1_pd(-1.0);
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  int x = 0;
  for (; x + 4 <= r.cols; x += 4) {
    const auto load = [](const std::int32_t* p) __attribute__((always_inline)) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const __m256d products = _mm256_cvtepi32_pd(load(r.products + x));
    const __m256d sums = _mm256_cvtepi32_pd(load(r.sums + x));
    const __m256d squares = _mm256_cvtepi32_pd(load(r.squares + x));
    const __m256d num = _mm256_sub_pd(products, _mm256_mul_pd(mean, sums));
    const __m256d diff2 = _mm256_max_pd(_mm256_sub_pd(squares, _mm256_mul_pd(_mm256_mul_pd(sums, sums), inv_area)),
                                        zero);
    const __m256d flat = _mm256_cmp_pd(diff2, _mm256_min_pd(half, _mm256_mul_pd(epsilons, squares)), _CMP_LE_OQ);
    const __m256d t = _mm256_andnot_pd(flat, _mm256_mul_pd(_mm256_sqrt_pd(diff2), norm));
    const __m256d magnitude = _mm256_andnot_pd(sign_bit, num);
    const __m256d inside = _mm256_cmp_pd(magnitude, t, _CMP_LT_OQ);
    const __m256d rounded = _mm256_cmp_pd(magnitude, _mm256_mul_pd(t, wide), _CMP_LT_OQ);
    const __m256d sign = _mm256_blendv_pd(minus_one, one, _mm256_cmp_pd(num, zero, _CMP_GT_OQ));
    const __m256d ratio = _mm256_div_pd(num, _mm256_blendv_pd(one, t, inside));
    const __m256d score = _mm256_blendv_pd(_mm256_and_pd(rounded, sign), ratio, inside);
    _mm_storeu_ps(r.out + x, _mm256_cvtpd_ps(score));
  }
  score_row_plain(r, x);
}
#endif

void score_row(const RowScores& r) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (use_avx2()) {
    score_row_avx2(r);
    return;
  }
#endif
  score_row_plain(r, 0);
}

// Sums and sums of squares of the image's windows of `width` columns and the
// needle rows [first, last) below each output row, kept running down the
// columns. 32 bits hold them: 255 * 255 * PointCorrelation::kMaxArea < 2^31.
class WindowSums {
 public:
  WindowSums(const cv::Mat& image, int first, int last, int width, int cols)
      : image_(image),
        first_(first),
        last_(last),
        width_(width),
        cols_(cols),
        column_(std::size_t(image.cols), 0),
        column_squares_(std::size_t(image.cols), 0),
        run_(std::size_t(image.cols) + 1, 0),
        run_squares_(std::size_t(image.cols) + 1, 0),
        sums_(std::size_t(cols)),
        squares_(std::size_t(cols)) {}

  // Output rows come in order 0, 1, 2, ...
  void row(int y) {
    const std::size_t n = std::size_t(image_.cols);
    std::int32_t* __restrict column = column_.data();
    std::int32_t* __restrict column_squares = column_squares_.data();
    if (y == 0) {
      for (int r = first_; r < last_; ++r) {
        const uchar* __restrict row = image_.ptr<uchar>(r);
        for (std::size_t x = 0; x < n; ++x) {
          column[x] += row[x];
          column_squares[x] += row[x] * row[x];
        }
      }
    } else {
      const uchar* __restrict gone = image_.ptr<uchar>(y - 1 + first_);
      const uchar* __restrict come = image_.ptr<uchar>(y - 1 + last_);
      for (std::size_t x = 0; x < n; ++x) {
        column[x] += std::int32_t(come[x]) - std::int32_t(gone[x]);
        column_squares[x] += std::int32_t(come[x]) * come[x] - std::int32_t(gone[x]) * gone[x];
      }
    }
    // Running sums along the row may pass 2^32; they wrap, and the difference
    // of two is a window's sum all the same.
    std::uint32_t run = 0;
    std::uint32_t run_squares = 0;
    for (std::size_t x = 0; x < n; ++x) {
      run += std::uint32_t(column_[x]);
      run_squares += std::uint32_t(column_squares_[x]);
      run_[x + 1] = run;
      run_squares_[x + 1] = run_squares;
    }
    const std::size_t w = std::size_t(width_);
    for (std::size_t x = 0; x < std::size_t(cols_); ++x) {
      sums_[x] = std::int32_t(run_[x + w] - run_[x]);
      squares_[x] = std::int32_t(run_squares_[x + w] - run_squares_[x]);
    }
  }
  const std::int32_t* sums() const { return sums_.data(); }
  const std::int32_t* squares() const { return squares_.data(); }

 private:
  const cv::Mat& image_;
  int first_;
  int last_;
  int width_;
  int cols_;
  std::vector<std::int32_t> column_;
  std::vector<std::int32_t> column_squares_;
  std::vector<std::uint32_t> run_;
  std::vector<std::uint32_t> run_squares_;
  std::vector<std::int32_t> sums_;
  std::vector<std::int32_t> squares_;
};

// Products of the needle rows from `first` on with the image at one position.
std::int32_t products_at(const cv::Mat& image, const cv::Mat& needle16, int first, cv::Point at) {
  std::int32_t total = 0;
  const int width = needle16.cols;
#if CV_SIMD128
  const int vector_width = width - width % 8;
  cv::v_int32x4 sums = cv::v_setzero_s32();
#endif
  for (int j = first; j < needle16.rows; ++j) {
    const std::uint8_t* h = image.ptr<std::uint8_t>(at.y + j) + at.x;
    const std::int16_t* t = needle16.ptr<std::int16_t>(j);
    int x = 0;
#if CV_SIMD128
    for (; x < vector_width; x += 8) {
      sums = cv::v_dotprod(cv::v_reinterpret_as_s16(cv::v_load_expand(h + x)), cv::v_load(t + x), sums);
    }
#endif
    for (; x < width; ++x) total += std::int32_t(h[x]) * t[x];
  }
#if CV_SIMD128
  total += cv::v_reduce_sum(sums);
#endif
  return total;
}

// How far below `floor` a bound must fall before a position is passed over:
// far more than the rounding of the bound's and the score's arithmetic.
constexpr double kFloorMargin = 1e-4;

// The map of a small 8-bit needle by the direct kernel. Every sum is of
// whole numbers, so the scores are as exact as the final division.
//
// With a `floor`, a position that cannot score it is given -1 instead of its
// score: the kernel takes only the needle's upper half, and the lower half's
// share of the correlation is bounded from above by the Cauchy-Schwarz
// inequality on the window's own sums there; only where that bound still
// reaches the floor is the lower half added.
StepResult<cv::Mat> direct_map(const cv::Mat& haystack, const cv::Mat& needle, std::optional<float> floor) {
  return guarded([&]() -> StepResult<cv::Mat> {
    const int rows = haystack.rows - needle.rows + 1;
    const int cols = haystack.cols - needle.cols + 1;
    cv::Mat result(rows, cols, CV_32FC1);
    const NeedleStats stats = needle_stats(needle);
    if (stats.flat) {
      result.setTo(1.0f);
      return result;
    }
    const int w = needle.cols;
    const int h = needle.rows;
    const bool pruned = floor && *floor > kFloorMargin && h >= 8;
    const int upper = pruned ? h / 2 : h;
    const int padded = (cols + kProductBlock - 1) / kProductBlock * kProductBlock;
    const PairedImage image = paired(haystack, padded, needle.cols);
    const std::vector<std::int32_t> coefs = paired_needle(needle.rowRange(0, upper));
    std::vector<std::int32_t> product(std::size_t(rows) * std::size_t(padded));
    products({&image, coefs.data(), upper, (needle.cols + 1) / 2, rows, padded, product.data()});

    const double inv_area = 1.0 / double(needle.total());
    const double mean = stats.sum * inv_area;
    WindowSums whole(haystack, 0, h, w, cols);
    if (!pruned) {
      for (int y = 0; y < rows; ++y) {
        whole.row(y);
        score_row({product.data() + std::size_t(y) * std::size_t(padded), whole.sums(), whole.squares(), cols, mean,
                   inv_area, stats.norm, result.ptr<float>(y)});
      }
      return result;
    }
    // The lower half's needle: its mean and the norm of its deviations from it.
    const cv::Mat lower = needle.rowRange(upper, h);
    const NeedleStats lower_stats = needle_stats(lower);
    const double lower_pixels = double(lower.total());
    const double lower_mean = lower_stats.sum / lower_pixels;
    cv::Mat needle16;
    needle.convertTo(needle16, CV_16S);
    const double reach = double(*floor) - kFloorMargin;
    WindowSums bottom(haystack, upper, h, w, cols);
    for (int y = 0; y < rows; ++y) {
      whole.row(y);
      bottom.row(y);
      const std::int32_t* p = product.data() + std::size_t(y) * std::size_t(padded);
      float* out = result.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        const double sum = whole.sums()[x];
        const double squares = whole.squares()[x];
        const double diff2 = std::max(squares - sum * sum * inv_area, 0.0);
        const double t = diff2 <= std::min(0.5, 10 * FLT_EPSILON * squares) ? 0.0 : std::sqrt(diff2) * stats.norm;
        // Of the correlation, the upper half's share exactly and the lower
        // half's at most: sum (n - m)(v - mean v) <= |n - m| |v - mean v|
        // over the lower half, m its needle mean, plus (m - mean n) * sum v.
        const double lower_sum = bottom.sums()[x];
        const double lower_spread = std::max(double(bottom.squares()[x]) - lower_sum * lower_sum / lower_pixels, 0.0);
        const double upper_num = double(p[x]) - mean * (sum - lower_sum);
        const double most = upper_num + lower_stats.norm * std::sqrt(lower_spread) + (lower_mean - mean) * lower_sum;
        if (t == 0.0 || most < reach * t) {
          out[x] = -1.0f;
          continue;
        }
        const double products = double(p[x]) + double(products_at(haystack, needle16, upper, {x, y}));
        out[x] = normed_score(products - mean * sum, sum, squares, inv_area, stats.norm);
      }
    }
    return result;
  });
}

// One search of correlation_map, direct or through matchTemplate.
StepResult<cv::Mat> single_map(const cv::Mat& haystack, const cv::Mat& needle, std::optional<float> floor) {
  if (needle.type() == CV_8UC1 && haystack.type() == CV_8UC1 &&
      direct_is_cheaper(haystack.size(), needle.size(), haystack.size())) {
    return direct_map(haystack, needle, floor);
  }
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat result;
    cv::matchTemplate(haystack, needle, result, cv::TM_CCOEFF_NORMED);
    return result;
  });
}

}  // namespace

void allow_wide_vectors(bool allowed) { wide_vectors.store(allowed, std::memory_order_relaxed); }

StepResult<cv::Mat> correlation_map(const cv::Mat& haystack, const cv::Mat& needle, std::optional<float> floor) {
  const int result_rows = haystack.rows - needle.rows + 1;
  const int result_cols = haystack.cols - needle.cols + 1;
  // The direct kernel works row by row and needs no cache of sums: its bands
  // may be narrower, so that a coarse stage's map runs side by side too.
  const bool direct = haystack.type() == CV_8UC1 && needle.type() == CV_8UC1 &&
                      direct_is_cheaper(haystack.size(), needle.size(), haystack.size());
  const int band = direct ? std::max(kDirectBandRows, 2 * needle.rows) : std::max(kBandRows, 2 * needle.rows);
  const bool banded = haystack.type() == needle.type() && haystack.depth() == CV_8U && haystack.dims == 2 &&
                      needle.dims == 2 && result_cols > 0 && result_rows >= 2 * band;
  if (!banded) return single_map(haystack, needle, floor);
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat result(result_rows, result_cols, CV_32FC1);
    const int bands = (result_rows + band - 1) / band;
    std::vector<std::optional<StrategyError>> errors(static_cast<std::size_t>(bands));
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) {
        const int first = i * band;
        const int last = std::min(result_rows, first + band);
        auto part = single_map(haystack.rowRange(first, last + needle.rows - 1), needle, floor);
        if (part) {
          part->copyTo(result.rowRange(first, last));
        } else {
          errors[std::size_t(i)] = part.error();
        }
      }
    });
    for (auto& error : errors) {
      if (error) return std::unexpected(std::move(*error));
    }
    return result;
  });
}

PyramidPlan pyramid_plan(int haystack_cols, int haystack_rows, int needle_cols, int needle_rows) {
  if (haystack_cols < 800 || haystack_rows < 400 || needle_cols < kMinPyramidSide || needle_rows < kMinPyramidSide) {
    return {false, 0};
  }
  return {true, (needle_cols >= 128 && needle_rows >= 128) ? 2 : 1};
}

int proposal_levels(const PyramidPlan& plan, int needle_cols, int needle_rows) {
  if (!plan.use) return 0;
  int levels = plan.levels;
  while (levels < kMaxProposalLevels && shrunk_side(std::min(needle_cols, needle_rows), levels + 1) >= kMinCoarseSide) {
    ++levels;
  }
  return levels;
}

float stage_slack(int coarse_side) {
  // Measured on desktops of near-identical widgets: an exact copy whose
  // position falls between two coarse pixels loses up to 0.32 on a needle
  // shrunk to 8 pixels, up to 0.2 on a low-texture one of 16, less on
  // larger ones.
  if (coarse_side < 10) return 0.4f;
  if (coarse_side < 24) return 0.3f;
  return coarse_side < 48 ? 0.2f : 0.15f;
}

std::vector<cv::Rect> finer_windows(const cv::Mat& marks, int block, cv::Size finer_result, int margin) {
  std::vector<cv::Rect> windows;
  if (marks.empty() || cv::countNonZero(marks) == 0) return windows;
  // Neighbouring marked blocks form one window, so that their margins are
  // searched once.
  cv::Mat labels;
  cv::Mat stats;
  cv::Mat centroids;
  const int count = cv::connectedComponentsWithStats(marks, labels, stats, centroids, 8, CV_32S);
  const cv::Rect inside(cv::Point(0, 0), finer_result);
  for (int i = 1; i < count; ++i) {
    const int* st = stats.ptr<int>(i);
    // Coarse position c stands for the finer positions 2c and 2c + 1.
    const int left = 2 * st[cv::CC_STAT_LEFT] * block - margin;
    const int top = 2 * st[cv::CC_STAT_TOP] * block - margin;
    const int right = 2 * (st[cv::CC_STAT_LEFT] + st[cv::CC_STAT_WIDTH]) * block + margin;
    const int bottom = 2 * (st[cv::CC_STAT_TOP] + st[cv::CC_STAT_HEIGHT]) * block + margin;
    const cv::Rect window = cv::Rect(left, top, right - left, bottom - top) & inside;
    if (!window.empty()) windows.push_back(window);
  }
  return windows;
}

StepResult<WindowCorrelation> WindowCorrelation::make(const cv::Mat& needle, cv::Size largest) {
  return guarded([&]() -> StepResult<WindowCorrelation> {
    if (needle.type() != CV_8UC1 || needle.empty() || largest.width < needle.cols || largest.height < needle.rows) {
      return std::unexpected(StrategyError{"window correlation needs an 8-bit grey needle inside its windows",
                                           cv::Error::StsBadArg});
    }
    WindowCorrelation c;
    c.needle_size_ = needle.size();
    c.dft_size_ = cv::Size(cv::getOptimalDFTSize(largest.width), cv::getOptimalDFTSize(largest.height));
    const NeedleStats stats = needle_stats(needle);
    c.flat_ = stats.flat;
    c.norm_ = stats.norm;
    cv::Mat padded = cv::Mat::zeros(c.dft_size_, CV_32FC1);
    needle.convertTo(padded(cv::Rect(cv::Point(0, 0), needle.size())), CV_32F, 1.0,
                     -stats.sum / double(needle.total()));
    cv::dft(padded, c.spectrum_, 0, needle.rows);
    return c;
  });
}

StepResult<cv::Mat> WindowCorrelation::map(const cv::Mat& window) const {
  return guarded([&]() -> StepResult<cv::Mat> {
    if (window.type() != CV_8UC1 || window.cols < needle_size_.width || window.rows < needle_size_.height ||
        window.cols > dft_size_.width || window.rows > dft_size_.height) {
      return std::unexpected(StrategyError{"window does not fit the window correlation", cv::Error::StsBadArg});
    }
    const int rows = window.rows - needle_size_.height + 1;
    const int cols = window.cols - needle_size_.width + 1;
    cv::Mat result(rows, cols, CV_32FC1);
    if (flat_) {
      result.setTo(1.0f);
      return result;
    }
    // Numerator: the window correlated with the zero-mean needle, so the
    // window's own mean drops out; it is taken off before the transform all
    // the same, since on a bright, low-texture window the float rounding of
    // the large sums would otherwise show in the scores.
    cv::Mat padded = cv::Mat::zeros(dft_size_, CV_32FC1);
    window.convertTo(padded(cv::Rect(cv::Point(0, 0), window.size())), CV_32F, 1.0, -cv::mean(window)[0]);
    cv::Mat spectrum;
    cv::dft(padded, spectrum, 0, window.rows);
    cv::Mat product;
    cv::mulSpectrums(spectrum, spectrum_, product, 0, true);
    cv::Mat correlation;
    cv::idft(product, correlation, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT, rows);

    // Denominator from the window's sums, with matchTemplate's rules for
    // flat windows and rounding.
    cv::Mat sum;
    cv::Mat sqsum;
    cv::integral(window, sum, sqsum, CV_64F, CV_64F);
    const int w = needle_size_.width;
    const int h = needle_size_.height;
    const double inv_area = 1.0 / double(w * h);
    for (int y = 0; y < rows; ++y) {
      const double* s0 = sum.ptr<double>(y);
      const double* s1 = sum.ptr<double>(y + h);
      const double* q0 = sqsum.ptr<double>(y);
      const double* q1 = sqsum.ptr<double>(y + h);
      const float* num_row = correlation.ptr<float>(y);
      float* out = result.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        const double wsum = s0[x] - s0[x + w] - s1[x] + s1[x + w];
        const double wsum2 = q0[x] - q0[x + w] - q1[x] + q1[x + w];
        out[x] = normed_score(num_row[x], wsum, wsum2, inv_area, norm_);
      }
    }
    return result;
  });
}

StepResult<PointCorrelation> PointCorrelation::make(const cv::Mat& needle) {
  return guarded([&]() -> StepResult<PointCorrelation> {
    if (needle.type() != CV_8UC1 || needle.empty() || needle.total() > std::size_t(kMaxArea)) {
      return std::unexpected(
          StrategyError{fmt::format("point correlation needs an 8-bit grey needle of at most {} pixels", kMaxArea),
                        cv::Error::StsBadArg});
    }
    const NeedleStats stats = needle_stats(needle);
    PointCorrelation c;
    needle.convertTo(c.needle_, CV_16S);
    c.sum_ = stats.sum;
    c.norm_ = stats.norm;
    c.flat_ = stats.flat;
    return c;
  });
}

float PointCorrelation::score(const cv::Mat& haystack, cv::Point at) const {
  if (flat_) return 1.0f;
  // 255 * 255 * kMaxArea stays below 2^31.
  std::int32_t sum = 0;
  std::int32_t squares = 0;
  std::int32_t products = 0;
  const int width = needle_.cols;
#if CV_SIMD128
  const int vector_width = width - width % 8;
  const cv::v_int16x8 ones = cv::v_setall_s16(1);
  cv::v_int32x4 sums = cv::v_setzero_s32();
  cv::v_int32x4 square_sums = cv::v_setzero_s32();
  cv::v_int32x4 product_sums = cv::v_setzero_s32();
#endif
  for (int y = 0; y < needle_.rows; ++y) {
    const std::uint8_t* h = haystack.ptr<std::uint8_t>(at.y + y) + at.x;
    const std::int16_t* t = needle_.ptr<std::int16_t>(y);
    int x = 0;
#if CV_SIMD128
    for (; x < vector_width; x += 8) {
      const cv::v_int16x8 v = cv::v_reinterpret_as_s16(cv::v_load_expand(h + x));
      sums = cv::v_dotprod(v, ones, sums);
      square_sums = cv::v_dotprod(v, v, square_sums);
      product_sums = cv::v_dotprod(v, cv::v_load(t + x), product_sums);
    }
#endif
    for (; x < width; ++x) {
      const std::int32_t v = h[x];
      sum += v;
      squares += v * v;
      products += v * t[x];
    }
  }
#if CV_SIMD128
  sum += cv::v_reduce_sum(sums);
  squares += cv::v_reduce_sum(square_sums);
  products += cv::v_reduce_sum(product_sums);
#endif
  const double inv_area = 1.0 / double(needle_.total());
  return normed_score(double(products) - sum_ * double(sum) * inv_area, double(sum), double(squares), inv_area, norm_);
}

namespace {

// The score at one place from exact sums of whole numbers, with
// matchTemplate's rules: an identical copy scores 1.0 to the last bit.
float exact_score_at(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at) {
  const NeedleStats stats = needle_stats(needle);
  if (stats.flat) return 1.0f;
  std::int64_t sum = 0;
  std::int64_t squares = 0;
  std::int64_t products = 0;
  for (int y = 0; y < needle.rows; ++y) {
    const uchar* h = haystack.ptr<uchar>(at.y + y) + at.x;
    const uchar* n = needle.ptr<uchar>(y);
    std::int32_t row_sum = 0;
    std::int32_t row_squares = 0;
    std::int32_t row_products = 0;
    for (int x = 0; x < needle.cols; ++x) {
      row_sum += h[x];
      row_squares += h[x] * h[x];
      row_products += h[x] * n[x];
    }
    sum += row_sum;
    squares += row_squares;
    products += row_products;
  }
  const double inv_area = 1.0 / double(needle.total());
  const float score = normed_score(double(products) - stats.sum * double(sum) * inv_area, double(sum), double(squares),
                                   inv_area, stats.norm);
  return std::clamp(score, -1.0f, 1.0f);
}

}  // namespace

StepResult<BestLocation> best_of_result(cv::Mat& result) {
  return guarded([&]() -> StepResult<BestLocation> {
    if (result.type() == CV_32FC1 && result.isContinuous()) {
      float* values = result.ptr<float>();
      const std::size_t count = result.total();
      for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) values[i] = -1.0f;
      }
    }
    double max_value = 0;
    cv::Point max_location;
    cv::minMaxLoc(result, nullptr, &max_value, nullptr, &max_location);
    const float as_f32 = static_cast<float>(max_value);
    const float score = std::isfinite(as_f32) ? std::clamp(as_f32, -1.0f, 1.0f) : 0.0f;
    return BestLocation{max_location, score};
  });
}

StepResult<cv::Mat> edge_prepare(const cv::Mat& bgr) {
  auto grey = to_grey(bgr, false);
  if (!grey) return grey;
  return edge_prepare_grey(*grey);
}

StepResult<cv::Mat> edge_prepare_grey(const cv::Mat& grey) {
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT);
    cv::Mat edges;
    cv::Canny(blurred, edges, 50, 150, 3, false);
    return edges;
  });
}

StrategyResult pyramid_match(const cv::Mat& haystack, const cv::Mat& needle, MatchStrategy strategy, float threshold) {
  const PyramidPlan plan = pyramid_plan(haystack.cols, haystack.rows, needle.cols, needle.rows);
  const int levels = proposal_levels(plan, needle.cols, needle.rows);
  // Where even the coarsest stage would pass on every position, the stages
  // cannot save anything.
  if (plan.use && threshold - stage_slack(shrunk_side(std::min(needle.cols, needle.rows), levels)) > -1.0f) {
    auto hit = pyramid_stages(haystack, needle, levels, strategy, threshold);
    if (hit) return hit;
    // The full-size search below still gives an answer; the caller never sees this.
    qv_log::debug(kTarget, "pyramid match failed, falling back", {qv_log::field("error", hit.error().text())});
  }
  return full_size_match(haystack, needle, strategy);
}

StrategyResult ncc_strategy(const cv::Mat& haystack_bgr, const cv::Mat& needle_bgr, bool equalize,
                            MatchStrategy strategy) {
  auto hay = to_grey(haystack_bgr, equalize);
  if (!hay) return std::unexpected(hay.error());
  auto needle = to_grey(needle_bgr, equalize);
  if (!needle) return std::unexpected(needle.error());
  return pyramid_match(*hay, *needle, strategy);
}

StrategyResult run_strategy(MatchStrategy strategy, const cv::Mat& haystack_bgr, const cv::Mat& needle_bgr) {
  auto hay = to_grey(haystack_bgr, false);
  if (!hay) return std::unexpected(hay.error());
  auto needle = to_grey(needle_bgr, false);
  if (!needle) return std::unexpected(needle.error());
  return run_strategy_grey(strategy, *hay, *needle);
}

StrategyResult run_strategy_grey(MatchStrategy strategy, const cv::Mat& haystack_grey, const cv::Mat& needle_grey,
                                 float threshold) {
  switch (strategy) {
    case MatchStrategy::GrayscaleNcc: return pyramid_match(haystack_grey, needle_grey, strategy, threshold);
    case MatchStrategy::EqualizedNcc: {
      auto hay = equalized(haystack_grey);
      if (!hay) return std::unexpected(hay.error());
      auto needle = equalized(needle_grey);
      if (!needle) return std::unexpected(needle.error());
      return pyramid_match(*hay, *needle, strategy, threshold);
    }
    case MatchStrategy::EdgeBased: {
      auto hay = edge_prepare_grey(haystack_grey);
      if (!hay) return std::unexpected(hay.error());
      auto needle = edge_prepare_grey(needle_grey);
      if (!needle) return std::unexpected(needle.error());
      return pyramid_match(*hay, *needle, strategy, threshold);
    }
    case MatchStrategy::OrbFeatures: return orb_strategy_grey(haystack_grey, needle_grey);
  }
  return std::unexpected(StrategyError{"unknown match strategy", cv::Error::StsBadArg});
}

namespace {
constexpr float kSamePicture = 0.8f;
constexpr float kInverted = -0.5f;
// Measured on light-theme cuts of gtk3-widget-factory and gtk3-demo in their
// dark theme: an inverted hit on a neighbouring widget (the enabled twin of a
// disabled check button, the next toggle button) falls short of -1 at most
// 1.6 times less than the best place away from it; at a widget's own place the
// next best place falls short 2.5 times more and beyond, or the two are
// level with the inverted picture and cannot be told apart.
constexpr float kInvertedLead = 2.5f;
// A hit counts as the inverted copy's place where its own score is this
// close to the best of its zone.
constexpr float kInvertedNear = 0.02f;
// Two places this close are about as good a copy, whatever the ratio of what
// they fall short of a perfect one (two inverted copies of one word, -1.0 and
// -0.99995).
constexpr float kAboutAsGood = 0.02f;
}  // namespace

StepResult<float> grey_score_at(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at) {
  return guarded([&]() -> StepResult<float> {
    cv::Mat map;
    cv::matchTemplate(haystack(cv::Rect(at, needle.size())), needle, map, cv::TM_CCOEFF_NORMED);
    const float score = map.at<float>(0, 0);
    return std::isfinite(score) ? std::clamp(score, -1.0f, 1.0f) : 0.0f;
  });
}

namespace {

// The positions around a hit that belong to it: a changed rendering peaks a
// few pixels over, and a low-texture needle scores high next to its place.
cv::Rect own_zone(cv::Size map, cv::Point at, cv::Size needle) {
  const int rx = std::max(2, needle.width / 4) + 2;
  const int ry = std::max(2, needle.height / 4) + 2;
  return cv::Rect(at.x - rx, at.y - ry, 2 * rx + 1, 2 * ry + 1) & cv::Rect(cv::Point(0, 0), map);
}

// Whether `own` leads every place of `map` outside the zone around `at`:
// each place falls short of a perfect copy (1) at least kLead times more
// than `own` does. Where the zone covers the whole map there is no other
// place to tell the hit from, and so no lead.
bool leads_elsewhere(const cv::Mat& map, cv::Point at, cv::Size needle, float own) {
  const cv::Rect zone = own_zone(map.size(), at, needle);
  const float most = std::min(1.0f - kInvertedLead * (1.0f - own), own - kAboutAsGood);
  bool any = false;
  for (int y = 0; y < map.rows; ++y) {
    const float* row = map.ptr<float>(y);
    for (int x = 0; x < map.cols; ++x) {
      if (zone.contains({x, y}) || !std::isfinite(row[x])) continue;
      if (row[x] > most) return false;
      any = true;
    }
  }
  return any;
}

}  // namespace

bool grey_confirms(float grey_score, float /*threshold*/) {
  // Measured on cuts of real desktop screenshots: changed copies (brighter,
  // lower contrast, gamma, slightly blurred) keep 0.8 and more in grey, while
  // the fallbacks' hits on unrelated spots sit below it; inverted copies
  // score -0.65 to -1. The threshold plays no part: a low one lets through
  // more of the fallbacks' hits, not weaker pictures.
  return grey_score >= kSamePicture || grey_score <= kInverted;
}

bool stands_out(const cv::Mat& grey_map, cv::Point at, cv::Size needle) {
  if (grey_map.type() != CV_32FC1 || !cv::Rect(cv::Point(0, 0), grey_map.size()).contains(at)) return false;
  const float own = grey_map.at<float>(at);
  if (!std::isfinite(own) || !(own >= kSamePicture)) return false;
  return leads_elsewhere(grey_map, at, needle, own);
}

bool inverted_stands_out(const cv::Mat& grey_map, cv::Point at, cv::Size needle) {
  if (grey_map.type() != CV_32FC1 || !cv::Rect(cv::Point(0, 0), grey_map.size()).contains(at)) return false;
  // The hit's own score, not the best of its zone: a hit a few pixels off a
  // good inverted copy is not at the copy's place.
  const float own = grey_map.at<float>(at);
  if (!std::isfinite(own) || !(own <= kInverted)) return false;
  const cv::Rect zone = own_zone(grey_map.size(), at, needle);
  double lowest = 0;
  cv::minMaxLoc(grey_map(zone), &lowest, nullptr);
  if (double(own) > lowest + double(kInvertedNear)) return false;
  cv::Mat flipped = -grey_map;
  return leads_elsewhere(flipped, at, needle, -own);
}

std::optional<cv::Point> first_identical_copy(const do_zave::RgbaImage& haystack, const do_zave::RgbaImage& needle) {
  if (needle.width == 0 || needle.height == 0 || needle.width > haystack.width || needle.height > haystack.height ||
      haystack.data.size() != std::size_t(haystack.width) * haystack.height * 4 ||
      needle.data.size() != std::size_t(needle.width) * needle.height * 4) {
    return std::nullopt;
  }
  const auto rgb = [](const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
  };
  const std::uint32_t first = rgb(needle.pixel(0, 0));
  bool one_colour = true;
  for (std::size_t i = 0; i < needle.data.size() && one_colour; i += 4) one_colour = rgb(&needle.data[i]) == first;
  const std::uint32_t cols = haystack.width - needle.width + 1;
  const std::uint32_t rows = haystack.height - needle.height + 1;
  if (one_colour) {
    // Runs of the colour along each row, then runs of rows down each column
    // that hold a run as wide as the needle.
    std::vector<std::uint32_t> down(cols, 0);
    std::vector<std::uint32_t> run(haystack.width, 0);
    for (std::uint32_t y = 0; y < haystack.height; ++y) {
      std::uint32_t length = 0;
      for (std::uint32_t x = haystack.width; x-- > 0;) {
        length = rgb(haystack.pixel(x, y)) == first ? length + 1 : 0;
        run[x] = length;
      }
      for (std::uint32_t x = 0; x < cols; ++x) {
        down[x] = run[x] >= needle.width ? down[x] + 1 : 0;
        if (down[x] >= needle.height) return cv::Point(int(x), int(y + 1 - needle.height));
      }
    }
    return std::nullopt;
  }
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < cols; ++x) {
      bool same = true;
      for (std::uint32_t j = 0; j < needle.height && same; ++j) {
        const std::uint8_t* h = haystack.pixel(x, y + j);
        const std::uint8_t* n = needle.pixel(0, j);
        for (std::uint32_t i = 0; i < needle.width && same; ++i) same = rgb(h + 4 * i) == rgb(n + 4 * i);
      }
      if (same) return cv::Point(int(x), int(y));
    }
  }
  return std::nullopt;
}

bool without_texture(const cv::Mat& needle_grey) { return needle_stats(needle_grey).flat; }

StrategyResult confirmed_hit(MatchStrategy strategy, const cv::Mat& haystack_grey, const cv::Mat& needle_grey,
                             float threshold) {
  auto hit = run_strategy_grey(strategy, haystack_grey, needle_grey, threshold);
  const bool fallback = strategy == MatchStrategy::EqualizedNcc || strategy == MatchStrategy::EdgeBased;
  if (!hit || !fallback || !(hit->score >= threshold)) return hit;
  auto grey = grey_score_at(haystack_grey, needle_grey, cv::Point(hit->x, hit->y));
  if (!grey) return std::unexpected(grey.error());
  bool confirmed = grey_confirms(*grey, threshold);
  if (confirmed) {
    // The grey picture must tell the hit from every other place, not only
    // resemble the needle: an absent icon's fallback hit on another icon
    // scores as high in grey as a neighbour does. Only fallback hits come
    // here; the whole grey map is worth it.
    auto map = correlation_map(haystack_grey, needle_grey);
    if (!map) return std::unexpected(map.error());
    const cv::Point at(hit->x, hit->y);
    confirmed = *grey <= kInverted ? inverted_stands_out(*map, at, needle_grey.size())
                                   : stands_out(*map, at, needle_grey.size());
  }
  if (confirmed) return hit;
  qv_log::debug(kTarget, "treffer ohne graubild-bestätigung verworfen",
                {qv_log::field("strategy", do_zave::strategy_name(strategy)), qv_log::field("score", hit->score),
                 qv_log::field("grey_score", *grey), qv_log::field("x", hit->x), qv_log::field("y", hit->y)});
  hit->score = *grey;
  return hit;
}

}  // namespace qv_match::strategies
