// The staged search: the needle and the screenshot shrunk with pyrDown, the
// coarsest stage searched whole and each finer one only where the stage
// above came close enough to the best score known.

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "copy_search.hpp"
#include "correlation.hpp"
#include "direct_kernel.hpp"
#include "guard.hpp"
#include "qv_log/log.hpp"
#include "staged_search.hpp"

namespace qv_match::strategies {

using detail::guarded;
using do_zave::MatchStrategy;
using qv_runtime::MatchHit;

namespace {

constexpr std::string_view kTarget = "qv_match::strategies";

// The coarse search goes at most this deep and, below the first level, keeps
// the shrunk needle at least this many pixels a side.
constexpr int kMaxProposalLevels = 3;
constexpr int kMinCoarseSide = 10;
// Needles narrower or lower than this are searched at full size only.
constexpr int kMinPyramidSide = 16;
// A group of positions passed on is searched as one window where the
// rectangle around it holds at most this many times its positions; a group
// is made of squares of kGroupSquare positions a side that touch.
constexpr double kFilledBounds = 2.0;
constexpr int kGroupSquare = 4;
// Reached positions are few (found one by one) where at most one in this
// many positions of a stage is one.
constexpr int kFewMarks = 64;
// The spectrum of the needle that small windows share is made for windows of
// at least this many positions a side.
constexpr int kSharedPositions = 20;
// The coarsest best is followed down through a window of this many finer
// positions around it on each side.
constexpr int kPathMargin = 4;
// Windows that cover more than this share of a stage are searched as one map.
constexpr double kWholeShare = 0.45;
// A stage's slack from its needle's own loss there: this factor and margin on
// the loss, and never below kMinSlack (see needle_slack).
constexpr float kLossFactor = 1.5f;
constexpr float kLossMargin = 0.05f;
constexpr float kMinSlack = 0.1f;
// A stage whose needle core keeps less than this share of a smooth needle's
// norm there is judged by what it can prove (see stage_floor). Measured: the
// widgets of real programs and of the bench keep a share of 1/2.3 and more,
// near-flat cuts with a thin edge 1/33 to 1/37.
constexpr double kKeptTexture = 4.0;
// At the full-size stage, a needle with a side of at most kPointSide pixels
// and of at most kMaxPointArea pixels is scored at each candidate position on
// its own: the windows around the candidates of so thin a needle are mostly
// margin, each with transforms of its own. Beyond kPointBudget needle pixels
// per full-size position, scoring points costs more than one map of them all.
// Measured on a 1280 x 720 screenshot, one core: a point costs 0.11 to 0.28
// ns per needle pixel, a whole map with the floor 10 to 15 ns per position,
// so that the two cost the same at 39 (16 x 16) to 104 (128 x 32) needle
// pixels per position.
constexpr int kPointSide = 32;
constexpr int kMaxPointArea = 128 * 32;
constexpr double kPointBudget = 64;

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

// The stage's scores in each window, side by side on OpenCV's thread pool.
// Windows of up to twice the needle's size a side share one spectrum of the
// needle (WindowCorrelation), sized to the largest of them; larger ones get a
// correlation map of their own.
// A `floor` that some position of the stage is known to score lets the
// direct kernel pass over positions that cannot reach it (see direct_map).
// With `flip`, every score is negated: the scores of the inverted needle.
StepResult<std::vector<Scored>> score_windows(const Stage& stage, const std::vector<cv::Rect>& windows,
                                              std::optional<float> floor = std::nullopt, bool flip = false) {
  // The kernel's bound is one from above: it cannot pass over positions of
  // the inverted needle.
  if (flip) floor.reset();
  const cv::Mat core = stage.core();
  const cv::Size limit(2 * core.cols, 2 * core.rows);
  cv::Size largest(std::min(stage.hay.cols, stage.needle.cols + kSharedPositions),
                   std::min(stage.hay.rows, stage.needle.rows + kSharedPositions));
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
    if (core.type() == CV_8UC1 && direct_is_cheaper(image, core.size(), fits ? shared_size : image, fits)) {
      ways.push_back(Way::direct);
    } else {
      ways.push_back(fits ? Way::shared : Way::own);
      any_shared = any_shared || fits;
    }
  }
  // The needle's side of the direct kernel, made once for its windows.
  std::optional<DirectNeedle> direct;
  if (std::ranges::find(ways, Way::direct) != ways.end()) {
    auto made = direct_needle(core);
    if (!made) return std::unexpected(made.error());
    direct = std::move(*made);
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
      std::vector<float> rows;
      auto map = ways[k] == Way::direct   ? direct_map(image, *direct, floor)
                 : ways[k] == Way::shared ? shared->map(image)
                                          : correlation_map(image, core, floor, flip ? nullptr : &rows);
      if (!map) {
        errors[k] = map.error();
        continue;
      }
      if (flip) *map = -*map;
      scored[k] = {w, std::move(*map)};
      scored[k].row_max = std::move(rows);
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
  // The context cut from offset o and shrunk `level` times, for every o
  // below a stage pixel: a cut by 2b after a cut by a (a of 0 or 1) shrinks
  // to the shrunk cut by a, cut by b, so each level cuts by one bit of o and
  // the shrunk images share their larger steps (4 + 16 + 64 pyrDowns at the
  // third level, of ever smaller images, instead of 64 chains of three).
  std::vector<cv::Mat> shrunk_at{context};  // index: o_y * reach + o_x, o below reach
  for (int i = 0, reach = 1; i < level; ++i, reach *= 2) {
    std::vector<cv::Mat> next(std::size_t(4 * reach * reach));
    for (int oy = 0; oy < reach; ++oy) {
      for (int ox = 0; ox < reach; ++ox) {
        const cv::Mat& image = shrunk_at[std::size_t(oy * reach + ox)];
        for (int by = 0; by < 2; ++by) {
          for (int bx = 0; bx < 2; ++bx) {
            cv::Mat out;
            cv::pyrDown(image(cv::Rect(bx, by, image.cols - bx, image.rows - by)), out);
            next[std::size_t((oy + by * reach) * 2 * reach + ox + bx * reach)] = out;
          }
        }
      }
    }
    shrunk_at = std::move(next);
  }
  float worst = 1.0f;
  double norm = std::numeric_limits<double>::infinity();
  for (int dy = 0; dy < step; ++dy) {
    for (int dx = 0; dx < step; ++dx) {
      // Cut so that the needle's corner lies `d` pixels past a stage pixel's:
      // from offset step - d, whose whole stage pixels are cut at the stage.
      const int ox = step - dx;
      const int oy = step - dy;
      const cv::Mat& image = shrunk_at[std::size_t((oy % step) * step + ox % step)];
      const cv::Mat shrunk = image(cv::Rect(ox / step, oy / step, image.cols - ox / step, image.rows - oy / step));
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
//
// What the stage does not keep of the needle is exactly what a vanished
// part can score: a place that matches the needle's fine texture and nothing
// of what the stage keeps scores up to the square root of that share of the
// needle's energy at full size, and about 0 at the stage (a 1-px
// checkerboard over a shading that runs the other way). Where that reaches
// the bound, nothing can be passed over. Beyond that, the floor from the rest
// is taken only where the stage keeps little of the needle's texture: its
// core's norm less than a kKeptTexture-th of what a smooth needle keeps (half
// the needle's norm per level). Elsewhere a small change of the place cannot
// outweigh what the stage shows of the needle, and the measured slack holds
// (as the differential tests against a plain search check); the floor there,
// or one that lets the vanished part carry the score with a little of the
// kept part (the text of a label over its shading), would search nearly
// every position of a screen of look-alikes.
float stage_floor(float bound, const StageLoss& stage, double needle_norm, int level) {
  const double kept = needle_norm / double(1 << level);
  if (bound > 0.0f && stage.norm > 0.0) {
    const double b = std::min(double(bound), 1.0);
    const double share = std::min(stage.norm / kept, 1.0);
    if (1.0 - share * share >= b * b) return -1.0f;
  }
  if (stage.norm * kKeptTexture >= kept) return 1.0f;
  if (!(bound > 0.0f) || stage.norm <= 0.0) return -1.0f;
  const double b = std::min(double(bound), 1.0);
  const double rest = kept * std::sqrt(std::max(1.0 - b * b, 0.0)) / b;
  const double ratio = rest / stage.norm;
  if (ratio >= 1.0) return -1.0f;
  const double angle = std::acos(std::clamp(1.0 - double(stage.loss), -1.0, 1.0)) + std::asin(ratio);
  return angle >= CV_PI ? -1.0f : float(std::cos(angle));
}

// A spot that reaches the threshold at full size is not an exact copy: it
// may lose more than the copy does, hence the factor and the margin, and
// never less than kMinSlack. The needle's own loss decides, not a guess by
// its size: a needle whose own place, a little changed on the screen, loses
// more than such a guess would be passed over for a look-alike that loses
// less.
float needle_slack(float loss) { return std::max(kLossFactor * loss + kLossMargin, kMinSlack); }

// The share of a norm that a stage does not keep, from the norm it keeps
// there and the norm a smooth picture would keep (half per level).
double fine_share(double kept_norm, double smooth_norm) {
  if (!(smooth_norm > 0.0)) return 0.0;
  const double kept = std::min(kept_norm / smooth_norm, 1.0);
  return std::sqrt(1.0 - kept * kept);
}

// The stage score from which a place whose fine share is `fine` could reach
// `bound` at full size: its kept part scores at most the stage score (with
// the slack) times both kept shares, its fine part at most the product of
// the two fine shares.
float textured_cutoff(float bound, double needle_fine, double fine, float slack) {
  const double kept = std::sqrt(std::max(1.0 - needle_fine * needle_fine, 0.0)) *
                      std::sqrt(std::max(1.0 - fine * fine, 0.0));
  if (kept <= 0.0) return -1.0f;
  return float((double(bound) - needle_fine * fine) / kept) - slack;
}

// The least of textured_cutoff over every place (at the fine share
// needle_fine / bound): below it no place is passed on for its texture.
float least_textured_cutoff(float bound, double needle_fine, float slack) {
  const double b = std::min(double(bound), 1.0);
  const double kept2 = 1.0 - needle_fine * needle_fine;
  if (!(b > needle_fine) || kept2 <= 0.0) return -1.0f;
  return float(std::sqrt(b * b - needle_fine * needle_fine) / std::sqrt(kept2)) - slack;
}

// The positions of a stage that reach `cutoff`, and its best. Where every
// map bounds its rows (see Scored), `rows` receives the rows that can hold a
// mark, in order; else it is left without a value.
StepResult<cv::Mat> reached_positions(const std::vector<Scored>& above, cv::Size above_result, float cutoff,
                                      cv::Point above_best, std::optional<std::vector<int>>* rows = nullptr) {
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::Mat reached;
    const bool bounded = std::ranges::all_of(above, [](const Scored& s) { return !s.row_max.empty(); });
    if (rows) rows->reset();
    if (above.size() == 1 && above.front().at == cv::Rect(cv::Point(0, 0), above_result) && !bounded) {
      // The whole stage in one map: its marks are the comparison.
      cv::compare(above.front().map, cutoff, reached, cv::CMP_GE);
    } else {
      reached = cv::Mat::zeros(above_result, CV_8UC1);
      std::vector<int> compared;
      for (const Scored& s : above) {
        cv::Mat marks = reached(cv::Rect(s.at.tl(), s.map.size()));
        if (s.row_max.empty()) {
          cv::Mat here;
          cv::compare(s.map, cutoff, here, cv::CMP_GE);
          marks |= here;
          continue;
        }
        // Only rows whose highest reaches the cutoff are compared (NaN
        // reaches nothing).
        for (int y = 0; y < s.map.rows; ++y) {
          if (!(s.row_max[std::size_t(y)] >= cutoff)) continue;
          const float* __restrict in = s.map.ptr<float>(y);
          uchar* __restrict out = marks.ptr<uchar>(y);
          for (int x = 0; x < s.map.cols; ++x) out[x] |= in[x] >= cutoff ? uchar(255) : uchar(0);
          compared.push_back(s.at.y + y);
        }
      }
      if (rows && bounded) {
        compared.push_back(above_best.y);
        std::ranges::sort(compared);
        compared.erase(std::unique(compared.begin(), compared.end()), compared.end());
        *rows = std::move(compared);
      }
    }
    reached.at<uchar>(above_best) = 255;
    return reached;
  });
}

// The positions of a stage that the stage above passes on, marked at the
// stage above: those reached_positions gives, with their neighbours, since
// an exact copy that falls between two pixels there may peak one over.
StepResult<cv::Mat> passed_positions(const std::vector<Scored>& above, cv::Size above_result, float cutoff,
                                     cv::Point above_best) {
  auto passed = reached_positions(above, above_result, cutoff, above_best);
  if (!passed) return passed;
  return guarded([&]() -> StepResult<cv::Mat> {
    cv::dilate(*passed, *passed, cv::Mat::ones(3, 3, CV_8UC1));
    return std::move(*passed);
  });
}

bool left_out(const std::vector<cv::Rect>& excluded, cv::Point at) {
  return std::ranges::any_of(excluded, [&](const cv::Rect& zone) { return zone.contains(at); });
}

// The best full-size position of a small needle among the positions under
// those `passed` marks (each stands for the four full-size positions below
// it) but the excluded ones, each scored on its own.
StepResult<BestLocation> best_of_points(const Stage& stage, const cv::Mat& passed, const PointCorrelation& points,
                                        const std::vector<cv::Rect>& excluded, bool flip) {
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
              if (left_out(excluded, {x, y})) continue;
              const float score = points.score(stage.hay, {x, y});
              const BestLocation here{{x, y}, flip ? -score : score};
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

// Scores of the excluded positions set below every score, so that no best
// is taken there.
void leave_out(std::vector<Scored>& scored, const std::vector<cv::Rect>& excluded) {
  for (const cv::Rect& zone : excluded) {
    for (Scored& s : scored) {
      const cv::Rect both = s.at & zone;
      if (!both.empty()) s.map(both - s.at.tl()).setTo(-FLT_MAX);
    }
  }
}

// The norm (square root of the sum of squared deviations) of a window from
// its exact sums.
double norm_of_sums(double sum, double squares, double pixels) {
  return std::sqrt(std::max(squares - sum * sum / pixels, 0.0));
}

// The norms of the windows of size `window` of `image` along its rows: the
// running sums of the direct kernel, brought down row by row as they are
// asked for (rows in order), so that a map full of places costs one pass over
// the image, not a sum over each window.
class RunningNorms {
 public:
  RunningNorms(const cv::Mat& image, cv::Size window)
      : image_(image),
        pixels_(double(window.area())),
        sums_(image_, 0, window.height, window.width, image.cols - window.width + 1) {}
  // The sums keep a view of the image held here.
  RunningNorms(const RunningNorms&) = delete;
  RunningNorms& operator=(const RunningNorms&) = delete;
  double at(cv::Point p) {
    while (row_ < p.y) sums_.row(++row_);
    return norm_of_sums(double(sums_.sums()[p.x]), double(sums_.squares()[p.x]), pixels_);
  }

 private:
  cv::Mat image_;
  double pixels_;
  kernel::WindowSums sums_;
  int row_ = -1;
};

// Scores of `above` (the half-size stage) below `cutoff` raised to it
// where the place could reach `bound` at full size (`finer`) through the
// needle's fine texture, which the stage does not show: a label's text over
// a shading that runs the other way scores 0.2 there and 0.71 at full size.
// A place's fine share is what the stage's core keeps of its full-size norm
// (against a smooth picture's half), judged at the stage's local maxima from
// the least such score up (a neighbour of one is passed on with it) outside
// the positions passed on anyway: smooth places need what the slack asks.
// With `copy`, the maps are views of maps kept for other searches: each is
// raised in a copy of its own.
void pass_on_textured(std::vector<Scored>& above, const Stage& stage, const Stage& finer, float cutoff, float bound,
                      double needle_fine, float slack, bool copy) {
  const float least = least_textured_cutoff(bound, needle_fine, slack);
  if (!(least < cutoff)) return;
  const cv::Size core(stage.needle.cols - 2 * stage.inset, stage.needle.rows - 2 * stage.inset);
  const auto judged = [&](const Scored& s, int x, int y) {
    const float v = s.map.at<float>(y, x);
    const cv::Point at(s.at.x + x, s.at.y + y);
    // A maximum below the cutoff has no neighbour the stage passes on.
    if (!(v >= least) || v >= cutoff) return false;
    for (int dy = std::max(y - 1, 0); dy <= std::min(y + 1, s.map.rows - 1); ++dy) {
      const float* other = s.map.ptr<float>(dy);
      for (int dx = std::max(x - 1, 0); dx <= std::min(x + 1, s.map.cols - 1); ++dx) {
        if (other[dx] > v) return false;
      }
    }
    const cv::Rect window(2 * at, finer.needle.size());
    return window.br().x <= finer.hay.cols && window.br().y <= finer.hay.rows;
  };
  // Most scores lie outside [least, cutoff): a row is looked at only from
  // its first score inside.
  const auto first_inside = [&](const float* row, int x, int cols) {
#if CV_SIMD128
    const cv::v_float32x4 low = cv::v_setall_f32(least);
    const cv::v_float32x4 high = cv::v_setall_f32(cutoff);
    for (; x + 4 <= cols; x += 4) {
      const cv::v_float32x4 v = cv::v_load(row + x);
      if (cv::v_check_any((v >= low) & (v < high))) break;
    }
#endif
    while (x < cols && !(row[x] >= least && row[x] < cutoff)) ++x;
    return x;
  };
  // A row whose highest is below the least cutoff holds none.
  const auto below_least = [&](const Scored& s, int y) {
    return !s.row_max.empty() && !(s.row_max[std::size_t(y)] >= least);
  };
  std::size_t count = 0;
  for (const Scored& s : above) {
    for (int y = 0; y < s.map.rows; ++y) {
      if (below_least(s, y)) continue;
      const float* row = s.map.ptr<float>(y);
      for (int x = first_inside(row, 0, s.map.cols); x < s.map.cols; x = first_inside(row, x + 1, s.map.cols)) {
        count += judged(s, x, y) ? 1 : 0;
      }
    }
  }
  if (count == 0) return;
  // Each place's norm at the stage and at full size: from running sums where
  // the places are many (a needle whose fine texture lets nearly every place
  // through, on a screen of flat faces where each is a maximum), else from
  // each window's own sums. The running sums hold a window of up to
  // PointCorrelation::kMaxArea pixels in 32 bits.
  const double each = double(core.area()) + double(finer.needle.total());
  const bool many = double(count) * each > double(finer.hay.total() + stage.hay.total()) &&
                    finer.needle.total() <= std::size_t(PointCorrelation::kMaxArea) && stage.hay.type() == CV_8UC1 &&
                    finer.hay.type() == CV_8UC1;
  for (Scored& s : above) {
    std::optional<RunningNorms> kept_norms;
    std::optional<RunningNorms> full_norms;
    if (many) {
      // The parts of the stage and of the full size that the window's places
      // cover.
      const cv::Rect at_stage(s.at.tl() + cv::Point(stage.inset, stage.inset), s.map.size() + core - cv::Size(1, 1));
      const cv::Rect at_full = cv::Rect(2 * s.at.tl(), s.map.size() * 2 + finer.needle.size()) &
                               cv::Rect(cv::Point(0, 0), finer.hay.size());
      kept_norms.emplace(stage.hay(at_stage), core);
      full_norms.emplace(finer.hay(at_full), finer.needle.size());
    }
    // Raised once the window is judged, so that each is judged a peak of the
    // stage's own scores.
    std::vector<cv::Point> raised;
    for (int y = 0; y < s.map.rows; ++y) {
      if (below_least(s, y)) continue;
      const float* row = s.map.ptr<float>(y);
      for (int x = first_inside(row, 0, s.map.cols); x < s.map.cols; x = first_inside(row, x + 1, s.map.cols)) {
        if (!judged(s, x, y)) continue;
        const cv::Point at(s.at.x + x, s.at.y + y);
        const double kept =
            many ? kept_norms->at({x, y})
                 : needle_stats(stage.hay(cv::Rect(at + cv::Point(stage.inset, stage.inset), core))).norm;
        const double full = many ? full_norms->at({2 * x, 2 * y})
                                 : needle_stats(finer.hay(cv::Rect(2 * at, finer.needle.size()))).norm;
        const double fine = fine_share(kept, full / 2.0);
        if (s.map.at<float>(y, x) >= textured_cutoff(bound, needle_fine, fine, slack)) raised.push_back({x, y});
      }
    }
    if (copy && !raised.empty()) s.map = s.map.clone();
    for (const cv::Point& p : raised) {
      s.map.at<float>(p) = cutoff;
      if (!s.row_max.empty()) s.row_max[std::size_t(p.y)] = std::max(s.row_max[std::size_t(p.y)], cutoff);
    }
  }
}

}  // namespace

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

cv::Rect own_zone(cv::Size map, cv::Point at, cv::Size needle) {
  const int rx = std::max(2, needle.width / 4) + 2;
  const int ry = std::max(2, needle.height / 4) + 2;
  return cv::Rect(at.x - rx, at.y - ry, 2 * rx + 1, 2 * ry + 1) & cv::Rect(cv::Point(0, 0), map);
}

namespace {

// The finer bound of bound `c` of the positions of the stage above along an
// axis (`count` of them): position c stands for the finer positions 2c and
// 2c + 1, the last one for the rest of the finer result too.
int finer_bound(int c, int count, int finer_count) { return c == count ? finer_count : std::min(2 * c, finer_count); }

// The finer window of the positions of `r` (of a result `above`); empty
// where the finer result has none of them.
cv::Rect finer_rect(const cv::Rect& r, cv::Size above, cv::Size finer_result) {
  const cv::Point tl(finer_bound(r.x, above.width, finer_result.width),
                     finer_bound(r.y, above.height, finer_result.height));
  const cv::Point br(finer_bound(r.x + r.width, above.width, finer_result.width),
                     finer_bound(r.y + r.height, above.height, finer_result.height));
  return br.x > tl.x && br.y > tl.y ? cv::Rect(tl, br) : cv::Rect();
}

// The windows of the positions `mask` marks (a part at `offset` of the stage
// above, whose result is `above`): a run along a row is one window, merged
// with the same run in the rows below.
void run_windows(const cv::Mat& mask, cv::Point offset, cv::Size above, cv::Size finer_result,
                 std::vector<cv::Rect>& windows) {
  struct Run {
    int first;
    int end;
    int top;  // the row it began in
  };
  const auto close = [&](const Run& run, int bottom) {
    const cv::Rect at(offset.x + run.first, offset.y + run.top, run.end - run.first, bottom - run.top);
    if (const cv::Rect window = finer_rect(at, above, finer_result); !window.empty()) windows.push_back(window);
  };
  std::vector<Run> open;
  std::vector<Run> next;
  for (int y = 0; y < mask.rows; ++y) {
    const uchar* row = mask.ptr<uchar>(y);
    next.clear();
    std::size_t k = 0;  // the open runs, left to right as the row's
    for (int x = 0; x < mask.cols;) {
      if (!row[x]) {
        ++x;
        continue;
      }
      int end = x;
      while (end < mask.cols && row[end]) ++end;
      while (k < open.size() && open[k].first < x) close(open[k++], y);
      if (k < open.size() && open[k].first == x && open[k].end == end) {
        next.push_back(open[k++]);
      } else {
        next.push_back({x, end, y});
      }
      x = end;
    }
    while (k < open.size()) close(open[k++], y);
    open.swap(next);
  }
  for (const Run& run : open) close(run, mask.rows);
}

// By labelling the whole grid of squares, for many reached positions.
SquareGroups square_groups(const cv::Mat& reached, cv::Size grid) {
  const cv::Size above = reached.size();
  cv::Mat squares = cv::Mat::zeros(grid, CV_8UC1);
  std::vector<uchar> any(std::size_t(squares.cols) * kGroupSquare, 0);
  for (int sy = 0; sy < squares.rows; ++sy) {
    std::fill(any.begin(), any.end(), uchar(0));
    for (int y = sy * kGroupSquare; y < std::min((sy + 1) * kGroupSquare, above.height); ++y) {
      const uchar* __restrict row = reached.ptr<uchar>(y);
      uchar* __restrict out = any.data();
      for (int x = 0; x < above.width; ++x) out[x] |= row[x];
    }
    uchar* marks = squares.ptr<uchar>(sy);
    for (int sx = 0; sx < squares.cols; ++sx) {
      const uchar* square = any.data() + std::size_t(sx) * kGroupSquare;
      uchar mark = 0;
      for (int i = 0; i < kGroupSquare; ++i) mark |= square[i];
      marks[sx] = mark ? 255 : 0;
    }
  }
  SquareGroups groups;
  cv::Mat stats;
  cv::Mat centroids;
  const int count = cv::connectedComponentsWithStats(squares, groups.labels, stats, centroids, 8, CV_32S);
  groups.bounds.resize(std::size_t(std::max(count, 1)));
  for (int i = 1; i < count; ++i) {
    const int* st = stats.ptr<int>(i);
    groups.bounds[std::size_t(i)] = cv::Rect(st[cv::CC_STAT_LEFT], st[cv::CC_STAT_TOP], st[cv::CC_STAT_WIDTH],
                                             st[cv::CC_STAT_HEIGHT]);
  }
  return groups;
}

// The same for few reached positions (a miss's): they are found 32 bytes a
// step and their squares grouped one by one, where labelling the whole
// grid would cost more than the rest of the search of a stage.
SquareGroups few_square_groups(const cv::Mat& reached, cv::Size grid, const std::vector<int>* rows) {
  SquareGroups groups;
  groups.labels = cv::Mat::zeros(grid, CV_32S);
  groups.bounds.resize(1);
  // Each marked square once, labelled -1 until it is in a group.
  std::vector<cv::Point> squares;
  const auto mark = [&](int x, int y) {
    const cv::Point square(x / kGroupSquare, y / kGroupSquare);
    int& label = groups.labels.at<int>(square);
    if (label == 0) {
      label = -1;
      squares.push_back(square);
    }
  };
  const auto scan = [&](int y) {
    const uchar* row = reached.ptr<uchar>(y);
    int x = 0;
    for (; x + 32 <= reached.cols; x += 32) {
      std::uint64_t words[4];
      std::memcpy(words, row + x, sizeof words);
      if ((words[0] | words[1] | words[2] | words[3]) == 0) continue;
      for (int i = 0; i < 32; ++i) {
        if (row[x + i]) mark(x + i, y);
      }
    }
    for (; x < reached.cols; ++x) {
      if (row[x]) mark(x, y);
    }
  };
  if (rows) {
    for (const int y : *rows) scan(y);
  } else {
    for (int y = 0; y < reached.rows; ++y) scan(y);
  }
  std::vector<cv::Point> open;
  for (const cv::Point& seed : squares) {
    if (groups.labels.at<int>(seed) != -1) continue;
    const int label = int(groups.bounds.size());
    cv::Rect bounds(seed, cv::Size(1, 1));
    groups.labels.at<int>(seed) = label;
    open.assign(1, seed);
    while (!open.empty()) {
      const cv::Point q = open.back();
      open.pop_back();
      bounds |= cv::Rect(q, cv::Size(1, 1));
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const cv::Point n(q.x + dx, q.y + dy);
          if (n.x < 0 || n.y < 0 || n.x >= grid.width || n.y >= grid.height) continue;
          int& l = groups.labels.at<int>(n);
          if (l != -1) continue;
          l = label;
          open.push_back(n);
        }
      }
    }
    groups.bounds.push_back(bounds);
  }
  return groups;
}

}  // namespace

SquareGroups group_squares(const cv::Mat& reached, bool one_by_one, const std::vector<int>* rows) {
  const cv::Size grid((reached.cols + kGroupSquare - 1) / kGroupSquare,
                      (reached.rows + kGroupSquare - 1) / kGroupSquare);
  return one_by_one ? few_square_groups(reached, grid, rows) : square_groups(reached, grid);
}

std::vector<cv::Rect> passed_windows(const cv::Mat& reached, cv::Size finer_result, const std::vector<int>* rows) {
  std::vector<cv::Rect> windows;
  int marked = 0;
  if (rows) {
    for (const int y : *rows) marked += cv::countNonZero(reached.row(y));
  } else if (!reached.empty()) {
    marked = cv::countNonZero(reached);
  }
  if (marked == 0) return windows;
  const cv::Size above = reached.size();
  // The groups are found among squares of kGroupSquare positions, so that
  // labelling them costs little on a whole stage: a square is marked where
  // one of its positions is reached.
  const SquareGroups groups = group_squares(reached, std::int64_t(marked) * kFewMarks <= std::int64_t(above.area()),
                                            rows);
  const cv::Mat& labels = groups.labels;
  const int count = int(groups.bounds.size());
  const cv::Rect inside(cv::Point(0, 0), above);
  // One buffer for every group's mask: a miss passes on hundreds of small
  // groups, each of which OpenCV's calls would cost more than its marks.
  std::vector<uchar> buffer;
  for (int i = 1; i < count; ++i) {
    const cv::Rect& group = groups.bounds[std::size_t(i)];
    // The group's reached positions with their neighbours (the marks
    // dilated by a 3 x 3 square): in its squares and one position around
    // them.
    const cv::Rect at = cv::Rect(group.tl() * kGroupSquare, group.size() * kGroupSquare) & inside;
    const cv::Rect region = cv::Rect(at.x - 1, at.y - 1, at.width + 2, at.height + 2) & inside;
    buffer.assign(std::size_t(region.area()), 0);
    cv::Mat mask(region.size(), CV_8UC1, buffer.data());
    for (int y = at.y; y < at.br().y; ++y) {
      const uchar* row = reached.ptr<uchar>(y);
      const int* label = labels.ptr<int>(y / kGroupSquare);
      const int top = std::max(y - 1, region.y) - region.y;
      const int bottom = std::min(y + 2, region.br().y) - region.y;
      for (int x = at.x; x < at.br().x; ++x) {
        if (!row[x] || label[x / kGroupSquare] != i) continue;
        const int left = std::max(x - 1, region.x) - region.x;
        const int right = std::min(x + 2, region.br().x) - region.x;
        for (int my = top; my < bottom; ++my) std::fill(mask.ptr<uchar>(my) + left, mask.ptr<uchar>(my) + right, 255);
      }
    }
    int positions = 0;
    cv::Point low(region.width, region.height);
    cv::Point high(-1, -1);
    for (int y = 0; y < mask.rows; ++y) {
      const uchar* row = mask.ptr<uchar>(y);
      for (int x = 0; x < mask.cols; ++x) {
        if (!row[x]) continue;
        ++positions;
        low = {std::min(low.x, x), std::min(low.y, y)};
        high = {std::max(high.x, x), std::max(high.y, y)};
      }
    }
    if (positions == 0) continue;
    const cv::Rect tight(low, high + cv::Point(1, 1));
    if (double(tight.area()) <= kFilledBounds * double(positions)) {
      const cv::Rect window = finer_rect(tight + region.tl(), above, finer_result);
      if (!window.empty()) windows.push_back(window);
      continue;
    }
    run_windows(mask(tight), region.tl() + tight.tl(), above, finer_result, windows);
  }
  return windows;
}

StrategyResult pyramid_match(const cv::Mat& haystack, const cv::Mat& needle, MatchStrategy strategy, float threshold) {
  SearchBounds bounds;
  bounds.threshold = threshold;
  return StagedSearch(haystack, needle).search(strategy, bounds);
}

namespace {

// Views of a map kept for later searches in `windows`, negated for the
// inverted needle; the highest of each row of the map (`rows`, where known)
// bounds the rows of its views.
std::vector<Scored> kept_views(const cv::Mat& map, const std::vector<float>& rows, const std::vector<cv::Rect>& windows,
                               bool flip) {
  std::vector<Scored> scored;
  scored.reserve(windows.size());
  for (const cv::Rect& w : windows) {
    if (flip) {
      scored.push_back(bounded_scores(w, map(w), true));
      continue;
    }
    Scored view(w, map(w));
    if (rows.size() == std::size_t(map.rows)) view.row_max.assign(rows.begin() + w.y, rows.begin() + w.br().y);
    scored.push_back(std::move(view));
  }
  return scored;
}

}  // namespace

struct StagedSearch::Impl {
  cv::Mat haystack;
  cv::Mat needle;
  PyramidPlan plan;
  int levels = 0;
  // Made at the first search through the stages; `failed` once that failed.
  bool prepared = false;
  std::optional<StrategyError> failed;
  std::vector<Stage> stages;
  // How far below its full-size score a position may score at each stage
  // above the full size (slack[level] for stage level + 1), from the loss
  // measured there.
  std::vector<float> slack;
  std::vector<StageLoss> losses;
  double needle_norm = 0;
  cv::Mat coarse;  // the coarsest stage's map
  // Its scores with each row's highest, of the needle and of the inverted
  // one (a negated copy, made once a search asks for it).
  std::array<std::optional<Scored>, 2> coarse_scores;
  cv::Mat full;  // the full-size map, once a search needs it whole
  // The whole maps of the shrunk stages between them (index: the level),
  // each once a search has searched that stage whole.
  std::vector<cv::Mat> wholes;
  // The highest score of each row of `full` and of each of `wholes`, where
  // their maps gave them (see Scored).
  std::vector<float> full_rows;
  std::vector<std::vector<float>> whole_rows;
  // The coarsest stage's best, of the needle and of the inverted one, once
  // a search has asked for them.
  std::array<std::optional<BestLocation>, 2> coarse_bests;

  StepResult<bool> prepare();
  const Scored& coarse_of(bool flip);
  std::optional<BestLocation> coarse_best(bool flip);
  StepResult<std::vector<Scored>> stage_scores(int level, const std::vector<cv::Rect>& windows, bool flip, bool& kept);
  StepResult<std::vector<Scored>> full_scores(const std::vector<cv::Rect>& windows, float floor, bool flip, bool& kept);
  StrategyResult staged(MatchStrategy strategy, const SearchBounds& bounds);
  StrategyResult full_size(MatchStrategy strategy, const SearchBounds& bounds);
};

StagedSearch::StagedSearch(const cv::Mat& haystack, const cv::Mat& needle) : impl_(std::make_shared<Impl>()) {
  impl_->haystack = haystack;
  impl_->needle = needle;
  impl_->plan = pyramid_plan(haystack.cols, haystack.rows, needle.cols, needle.rows);
  impl_->levels = proposal_levels(impl_->plan, needle.cols, needle.rows);
}

StrategyResult StagedSearch::search(MatchStrategy strategy, const SearchBounds& bounds) const {
  Impl& d = *impl_;
  // Where even the coarsest stage would pass on every position, the stages
  // cannot save anything.
  const float coarse_slack = stage_slack(shrunk_side(std::min(d.needle.cols, d.needle.rows), d.levels));
  const float lowest = bounds.stand_out ? std::min(bounds.threshold, bounds.level) : bounds.threshold;
  if (d.plan.use && lowest - coarse_slack > -1.0f) {
    auto hit = d.staged(strategy, bounds);
    if (hit) return hit;
    // The full-size search below still gives an answer; the caller never sees this.
    qv_log::debug(kTarget, "pyramid match failed, falling back", {qv_log::field("error", hit.error().text())});
  }
  return d.full_size(strategy, bounds);
}

StepResult<bool> StagedSearch::Impl::prepare() {
  if (failed) return std::unexpected(*failed);
  if (prepared) return true;
  auto made = guarded([&]() -> StepResult<bool> {
    stages = {{haystack, needle}};
    for (int i = 0; i < levels; ++i) {
      Stage next;
      cv::pyrDown(stages.back().hay, next.hay);
      cv::pyrDown(stages.back().needle, next.needle);
      next.inset = std::min(next.needle.cols, next.needle.rows) >= 8 ? 1 : 0;
      stages.push_back(next);
    }
    for (int level = 0; level < levels; ++level) {
      const Stage& above = stages[std::size_t(level) + 1];
      losses.push_back(self_loss(needle, above, level + 1));
      slack.push_back(needle_slack(losses.back().loss));
    }
    cv::Scalar needle_mean;
    cv::Scalar needle_deviation;
    cv::meanStdDev(needle, needle_mean, needle_deviation);
    needle_norm = needle_deviation[0] * std::sqrt(double(needle.total()));
    // The coarsest stage is searched whole.
    const Stage& top = stages.back();
    auto map = correlation_map(top.view(cv::Rect(cv::Point(0, 0), top.result())), top.core());
    if (!map) return std::unexpected(map.error());
    coarse = std::move(*map);
    wholes.resize(std::size_t(levels));
    whole_rows.resize(std::size_t(levels));
    return true;
  });
  if (!made) {
    failed = made.error();
    return made;
  }
  prepared = true;
  return true;
}

const Scored& StagedSearch::Impl::coarse_of(bool flip) {
  std::optional<Scored>& scores = coarse_scores[flip ? 1 : 0];
  // The inverted needle's scores are the needle's negated.
  if (!scores) scores = bounded_scores(cv::Rect(cv::Point(0, 0), coarse.size()), coarse, flip);
  return *scores;
}

std::optional<BestLocation> StagedSearch::Impl::coarse_best(bool flip) {
  std::optional<BestLocation>& best = coarse_bests[flip ? 1 : 0];
  if (!best && !coarse.empty()) {
    std::vector<Scored> whole{coarse_of(flip)};
    best = best_of(whole);
  }
  return best;
}

// The scores of a shrunk stage below the coarsest in `windows`. A stage
// searched whole is mapped once for every search of it (the search of the
// needle and of the inverted one, the rivals of a hit): later searches take
// their windows from that map, `kept` telling that they are views of it.
StepResult<std::vector<Scored>> StagedSearch::Impl::stage_scores(int level, const std::vector<cv::Rect>& windows,
                                                                 bool flip, bool& kept) {
  const Stage& stage = stages[std::size_t(level)];
  cv::Mat& whole = wholes[std::size_t(level)];
  kept = false;
  if (whole.empty()) {
    if (windows.size() != 1 || windows.front() != cv::Rect(cv::Point(0, 0), stage.result())) {
      return score_windows(stage, windows, std::nullopt, flip);
    }
    auto made = score_windows(stage, windows);
    if (!made) return made;
    whole = std::move(made->front().map);
    whole_rows[std::size_t(level)] = std::move(made->front().row_max);
  }
  kept = !flip;
  return kept_views(whole, whole_rows[std::size_t(level)], windows, flip);
}

// The full-size scores in `windows`, where no position below `floor` can
// change the answer. The direct kernel passes over such positions; a whole
// map that it does not make (through transforms, or matchTemplate) has every
// score and is kept, like the shrunk stages' (see stage_scores), for the
// later searches of the needle: the inverted one's, the rivals of a hit.
StepResult<std::vector<Scored>> StagedSearch::Impl::full_scores(const std::vector<cv::Rect>& windows, float floor,
                                                                bool flip, bool& kept) {
  const Stage& stage = stages.front();
  kept = false;
  if (full.empty()) {
    const cv::Rect whole(cv::Point(0, 0), stage.result());
    const cv::Size image = stage.view(whole).size();
    const cv::Mat core = stage.core();
    const bool direct = core.type() == CV_8UC1 && direct_is_cheaper(image, core.size(), image);
    if (direct || windows.size() != 1 || windows.front() != whole) {
      return score_windows(stage, windows, std::optional(floor), flip);
    }
    auto made = score_windows(stage, windows);
    if (!made) return made;
    full = std::move(made->front().map);
    full_rows = std::move(made->front().row_max);
  }
  kept = !flip;
  return kept_views(full, full_rows, windows, flip);
}

StrategyResult StagedSearch::Impl::staged(MatchStrategy strategy, const SearchBounds& bounds) {
  if (auto ready = prepare(); !ready) return std::unexpected(ready.error());
  return guarded([&]() -> StrategyResult {
    const bool flip = bounds.inverted;
    const cv::Size full_result = stages.front().result();
    // An identical copy of the needle scores 1.0, which nothing beats, and of
    // several copies the first in row order wins: the first copy is the
    // answer, with the score computed there. A copy in other tones stands in
    // only where that score is 1.0 too, the most any place can score. (Where
    // positions are left out, a copy among them is no answer.)
    if (bounds.excluded.empty() && !flip) {
      if (const auto copy = first_copy(haystack, needle, coarse, levels, 1.0f - slack.back())) {
        const float score = exact_score_at(haystack, needle, copy->at);
        if (copy->identical || score >= 1.0f) return make_hit(copy->at.x, copy->at.y, needle, score, strategy);
      }
    }
    // Every finer stage is searched only around the positions where the stage
    // above came close enough to the bound below.
    std::vector<Scored> scored{coarse_of(flip)};
    // Whether `scored` are views of maps kept for later searches.
    bool kept = true;
    // The coarsest stage's best, followed down to the full size first: its
    // full-size score is one that the answer reaches at least, so a position
    // that cannot come near it is passed over like one that cannot come near
    // the threshold.
    std::optional<BestLocation> known;
    {
      auto at = coarse_best(flip);
      if (!at) return std::unexpected(StrategyError{"no position was scored", cv::Error::StsError});
      for (int level = levels - 1; level >= 0 && at; --level) {
        const Stage& stage = stages[std::size_t(level)];
        const cv::Rect window = cv::Rect(2 * at->location.x - kPathMargin, 2 * at->location.y - kPathMargin,
                                         2 * kPathMargin + 2, 2 * kPathMargin + 2) &
                                cv::Rect(cv::Point(0, 0), stage.result());
        auto path = score_windows(stage, {window}, std::nullopt, flip);
        if (!path) return std::unexpected(path.error());
        if (level == 0) leave_out(*path, bounds.excluded);
        at = best_of(*path);
      }
      if (at && !left_out(bounds.excluded, at->location)) known = at;
    }
    // A place the answer must beat scores the known score or the threshold,
    // whichever is higher: a position that cannot come near both is passed
    // over. A miss so costs about what a hit costs, and reports the best
    // full-size score it found (a real score, never above the plain best).
    float bound = bounds.threshold;
    if (bounds.stand_out && known) {
      bound = std::min(bound, std::max(bounds.level, bounds.stand_out(known->score)));
    }
    if (known) bound = std::max(bound, known->score);
    // What the stages can prove holds for the places the answer must reach
    // (the threshold, or the known score where that is higher); below them,
    // the places sought from `level` up are as far as the slack can tell.
    const float proven = known ? std::max(bounds.threshold, known->score) : bounds.threshold;
    // What a place next to the known one scores is no rival to it: they are
    // all searched, where the bound lies below the threshold for them.
    std::optional<BestLocation> beside_known;
    if (known && bounds.stand_out && known->score < bounds.threshold) {
      auto beside = score_windows(stages.front(), {own_zone(full_result, known->location, needle.size())},
                                  std::optional(bounds.level), flip);
      if (!beside) return std::unexpected(beside.error());
      leave_out(*beside, bounds.excluded);
      beside_known = best_of(*beside);
    }
    const auto with_known = [&](BestLocation winner) {
      // The known places count only where the stages did not reach them.
      for (const auto& other : {known, beside_known}) {
        if (other && other->score > winner.score) winner = *other;
      }
      return winner;
    };
    // What the half-size stage does not keep of the needle, for the texture
    // rule at the last shrunk stage (see pass_on_textured).
    const double needle_fine = levels > 0 ? fine_share(losses.front().norm, needle_norm / 2.0) : 0.0;
    for (int level = levels - 1; level >= 0; --level) {
      const Stage& above = stages[std::size_t(level) + 1];
      const Stage& stage = stages[std::size_t(level)];
      const auto best = level == levels - 1 ? coarse_best(flip) : best_of(scored);
      if (!best) return std::unexpected(StrategyError{"no position was scored", cv::Error::StsError});
      // The stage's slack is a measured guess; the floor from the needle's
      // norm is what the stage can prove where it keeps little of the
      // needle's texture, and the lower of the two decides.
      const float cutoff = std::min(bound - slack[std::size_t(level)],
                                    stage_floor(proven, losses[std::size_t(level)], needle_norm, level + 1));
      const cv::Size result = stage.result();
      if (level == 0 && least_textured_cutoff(proven, needle_fine, slack.front()) < cutoff) {
        pass_on_textured(scored, above, stage, cutoff, proven, needle_fine, slack.front(), kept);
      }
      std::vector<cv::Rect> windows;
      if (level == 0 && std::min(needle.cols, needle.rows) <= kPointSide &&
          needle.total() <= std::size_t(kMaxPointArea)) {
        auto passed = passed_positions(scored, above.result(), cutoff, best->location);
        if (!passed) return std::unexpected(passed.error());
        if (4.0 * cv::countNonZero(*passed) * double(needle.total()) <= kPointBudget * double(result.area())) {
          auto points = PointCorrelation::make(needle);
          if (!points) return std::unexpected(points.error());
          auto winner = best_of_points(stage, *passed, *points, bounds.excluded, flip);
          if (!winner) return std::unexpected(winner.error());
          const BestLocation answer = with_known(*winner);
          return make_hit(answer.location.x, answer.location.y, needle, answer.score, strategy);
        }
        windows = {cv::Rect(cv::Point(0, 0), result)};
      } else if (cutoff <= -1.0f) {
        // A cutoff of -1 passes every position the stage above scored (a
        // needle whose texture the stage wipes out): the whole stage, without
        // marking each position.
        windows = {cv::Rect(cv::Point(0, 0), result)};
      } else {
        std::optional<std::vector<int>> rows;
        auto reached = reached_positions(scored, above.result(), cutoff, best->location, &rows);
        if (!reached) return std::unexpected(reached.error());
        windows = passed_windows(*reached, result, rows ? &*rows : nullptr);
      }
      if (double(area_of(windows)) > kWholeShare * double(result.area())) {
        windows = {cv::Rect(cv::Point(0, 0), result)};
      }
      // At full size no position below the bound can change the answer.
      auto next = level == 0 ? full_scores(windows, bound, flip, kept) : stage_scores(level, windows, flip, kept);
      if (!next) return std::unexpected(next.error());
      scored = std::move(*next);
    }
    if (kept && !bounds.excluded.empty()) {
      for (Scored& s : scored) s.map = s.map.clone();
    }
    leave_out(scored, bounds.excluded);
    auto winner = best_of(scored);
    if (!winner) return std::unexpected(StrategyError{"no position was scored", cv::Error::StsError});
    winner = with_known(*winner);
    if (!flip) {
      if (const auto identical = identical_near_best(scored, haystack, needle, *winner)) winner = identical;
    }
    return make_hit(winner->location.x, winner->location.y, needle, winner->score, strategy);
  });
}

StrategyResult StagedSearch::Impl::full_size(MatchStrategy strategy, const SearchBounds& bounds) {
  return guarded([&]() -> StrategyResult {
    if (full.empty()) {
      auto map = correlation_map(haystack, needle);
      if (!map) return std::unexpected(map.error());
      full = std::move(*map);
    }
    cv::Mat map = bounds.inverted ? cv::Mat(-full) : full.clone();
    std::vector<Scored> whole{{cv::Rect(cv::Point(0, 0), map.size()), map}};
    leave_out(whole, bounds.excluded);
    auto best = best_of_result(map);
    if (!best) return std::unexpected(best.error());
    if (!bounds.inverted) {
      if (const auto identical = identical_near_best(whole, haystack, needle, *best)) best = *identical;
    }
    return make_hit(best->location.x, best->location.y, needle, best->score, strategy);
  });
}

}  // namespace qv_match::strategies
