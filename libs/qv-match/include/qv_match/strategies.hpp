#pragma once
// The steps of the matcher, public so that each one can be checked on its own.
// Nothing here throws: every OpenCV exception is caught where the call is made
// and turned into a StrategyError.

#include <cstdint>
#include <expected>
#include <optional>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "do_zave/error.hpp"
#include "do_zave/types.hpp"
#include "qv_runtime/backends.hpp"

namespace qv_match::strategies {

// A failed strategy: OpenCV's message and status code.
struct StrategyError {
  std::string message;
  int code = cv::Error::StsError;
  // "message (code)", the form the debug log shows.
  std::string text() const;
};

using StrategyResult = std::expected<qv_runtime::MatchHit, StrategyError>;
template <typename T>
using StepResult = std::expected<T, StrategyError>;

// Packed RGBA -> owning 8-bit BGR matrix (alpha dropped, not blended).
StepResult<cv::Mat> rgba_to_bgr_mat(const do_zave::RgbaImage& image);
// Packed RGBA -> owning 8-bit grey matrix, the same bytes as rgba_to_bgr_mat
// followed by COLOR_BGR2GRAY; every strategy starts from this grey image, so
// the matcher converts each image once per call.
StepResult<cv::Mat> rgba_to_grey_mat(const do_zave::RgbaImage& image);

// Whether a search runs through the pyramid, and with how many levels.
struct PyramidPlan {
  bool use = false;
  int levels = 0;
  friend bool operator==(const PyramidPlan&, const PyramidPlan&) = default;
};
PyramidPlan pyramid_plan(int haystack_cols, int haystack_rows, int needle_cols, int needle_rows);

// Levels of the coarse search: at least the plan's, deeper while the shrunk
// needle keeps at least 10 pixels on its shorter side (at most 3).
int proposal_levels(const PyramidPlan& plan, int needle_cols, int needle_rows);

// How far below its full-size score a spot may score at a coarser stage whose
// needle has `coarse_side` pixels on its shorter side. A stage passes on the
// positions that come within this of the threshold.
float stage_slack(int coarse_side);

// The result windows of the next finer stage (twice the resolution) that a
// coarse stage's marks ask for: `marks` holds one byte per square of `block`
// coarse positions, non-zero where the stage came close enough to the
// threshold. Each group of touching marked squares becomes one window with
// `margin` finer positions around it, clipped to `finer_result`.
std::vector<cv::Rect> finer_windows(const cv::Mat& marks, int block, cv::Size finer_result, int margin);

// The TM_CCOEFF_NORMED map of matchTemplate. Large searches run in bands of
// rows: OpenCV normalises the map over integral images of the whole haystack,
// a pass that is bound by memory on a screenshot; bands keep it in cache and
// run side by side. Where it costs less, a needle is slid directly over the
// haystack with exact integer sums instead of matchTemplate's transforms. The
// map equals a single call up to float rounding. With a `floor`, a position
// that cannot score it may be given -1 instead of its score, which saves
// work where the direct kernel runs.
StepResult<cv::Mat> correlation_map(const cv::Mat& haystack, const cv::Mat& needle,
                                    std::optional<float> floor = std::nullopt);

// The direct kernels of correlation_map and of the staged search use the
// CPU's widest vectors (AVX2) where it has them; false keeps them to the
// baseline's (SSE2), as on an older CPU, with the same scores. For tests.
void allow_wide_vectors(bool allowed);

// The TM_CCOEFF_NORMED map of one 8-bit grey needle in many small windows
// (8-bit grey, each at most `largest` in size): the needle's spectrum is made
// once and serves every window. The map equals cv::matchTemplate's up to
// float rounding, its rules for flat windows and flat needles included.
class WindowCorrelation {
 public:
  static StepResult<WindowCorrelation> make(const cv::Mat& needle, cv::Size largest);
  // May be called from several threads at once.
  StepResult<cv::Mat> map(const cv::Mat& window) const;

 private:
  cv::Size needle_size_;
  cv::Size dft_size_;
  cv::Mat spectrum_;  // of the needle minus its mean, zero-padded to dft_size_
  double norm_ = 0;   // sqrt of the needle's sum of squared deviations
  bool flat_ = false;
};

// TM_CCOEFF_NORMED scores of one 8-bit grey needle of at most
// kMaxArea pixels at single positions of an 8-bit grey haystack, from exact
// integer sums: for a small needle whose candidates lie scattered over a
// screenshot, scoring each candidate costs less than the transforms of the
// windows around them. Scores equal matchTemplate's up to float rounding,
// with its rules for flat windows and flat needles.
class PointCorrelation {
 public:
  // The integer sums of a needle this large stay within 32 bits.
  static constexpr int kMaxArea = 32768;
  static StepResult<PointCorrelation> make(const cv::Mat& needle);
  // The score with the needle's top-left corner at `at`, which must leave the
  // needle inside `haystack` (not checked). May be called from several
  // threads at once.
  float score(const cv::Mat& haystack, cv::Point at) const;

 private:
  cv::Mat needle_;   // as 16-bit integers
  double sum_ = 0;   // of the needle's pixels
  double norm_ = 0;  // sqrt of the needle's sum of squared deviations
  bool flat_ = false;
};

struct BestLocation {
  cv::Point location;
  float score = 0;
};
// Maximum of a matchTemplate result map. Non-finite entries of a continuous
// float map are overwritten with -1 first; the score is clamped to -1..1.
StepResult<BestLocation> best_of_result(cv::Mat& result);

StepResult<cv::Mat> edge_prepare(const cv::Mat& bgr);
// The edge image from an already grey image.
StepResult<cv::Mat> edge_prepare_grey(const cv::Mat& grey);
// The search of one prepared needle in one prepared haystack. Whenever the
// full-size search's best spot scores at least `threshold`, the result is that
// spot (its score up to float rounding); below it, the result is the best
// full-size spot of the positions checked: every position that came close
// enough to the best score known there, so the same whatever the threshold. The first copy of
// the needle in row order with the very same pixels is that best spot, with
// its exact score 1.0; a copy in other tones (the same picture up to a gain
// and an offset, like a widget's disabled twin) only where there is none. A
// threshold so low that every position would pass searches at full size at
// once.
StrategyResult pyramid_match(const cv::Mat& haystack, const cv::Mat& needle, do_zave::MatchStrategy strategy,
                             float threshold = -std::numeric_limits<float>::infinity());
StrategyResult ncc_strategy(const cv::Mat& haystack_bgr, const cv::Mat& needle_bgr, bool equalize,
                            do_zave::MatchStrategy strategy);
StrategyResult orb_strategy(const cv::Mat& haystack_bgr, const cv::Mat& needle_bgr);
StrategyResult orb_strategy_grey(const cv::Mat& haystack_grey, const cv::Mat& needle_grey);
StrategyResult run_strategy(do_zave::MatchStrategy strategy, const cv::Mat& haystack_bgr, const cv::Mat& needle_bgr);
// run_strategy on images already converted to grey (rgba_to_grey_mat).
StrategyResult run_strategy_grey(do_zave::MatchStrategy strategy, const cv::Mat& haystack_grey,
                                 const cv::Mat& needle_grey, float threshold = -std::numeric_limits<float>::infinity());

// ORB's ratio test: the first neighbour of each list of at least two, when it
// is strictly closer than 0.75 times the second.
std::vector<cv::DMatch> lowe_filter(const std::vector<std::vector<cv::DMatch>>& knn);
// ORB's result from the good matches: the box spanned by the matched haystack
// points, scored good matches / needle key points.
StrategyResult orb_hit_from_matches(const std::vector<cv::DMatch>& good,
                                    const std::vector<cv::KeyPoint>& haystack_keypoints,
                                    std::size_t needle_keypoint_count);

// The grey correlation of `needle` with the part of `haystack` at `at` (both
// 8-bit grey, the needle inside the haystack there).
StepResult<float> grey_score_at(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at);

// Whether a hit of EqualizedNcc or EdgeBased that reached the threshold may
// show the needle's structure in the plain grey picture at its spot: the same
// picture in other tones correlates at least 0.8 there, an inverted one (a
// dark theme) at most -0.5, whatever the threshold. Equalised histograms and
// edge maps of unrelated text and widgets often score above the threshold;
// such a hit is not taken. Passing this is not enough: see stands_out.
bool grey_confirms(float grey_score, float threshold);

// Whether a hit at `at` of a needle of size `needle` is the grey picture's
// own place, given the grey map of the whole screen (or region): its own
// score is at least 0.8 and every place away from it falls short of 1 at
// least 2.5 times more. A fallback's hit on a look-alike (another icon of the
// same set) is confirmed by no fixed grey score; where no place away from it
// is on the map, nothing tells it from one, and it does not stand out.
bool stands_out(const cv::Mat& grey_map, cv::Point at, cv::Size needle);

// The same for an inverted hit (a dark theme): its own score reaches -0.5,
// is within 0.02 of the best inverted score near it (else the inverted
// picture lies a few pixels over), and every place away from it falls short
// of -1 at least 2.5 times more. In a dark theme a light cut of a widget
// correlates inverted with its neighbours almost as well (all below -0.77
// for a row of check buttons); where the map cannot tell them apart, no hit
// is taken.
bool inverted_stands_out(const cv::Mat& grey_map, cv::Point at, cv::Size needle);

// How much of `spot` (the part of the screen at a hit, the needle's size,
// both 8-bit grey) the needle explains under the best rising tone curve: the
// needle's tones mapped to the spot's by the rising map that fits best, and
// the square root of the share of the spot's variance that map accounts for
// (0 for a flat spot). A copy under any tone curve (brightness, contrast,
// gamma) scores 1; a spot that lacks part of the needle cannot be re-toned
// into it.
float retoned_score(const cv::Mat& needle, const cv::Mat& spot);

// Whether a grey needle is one plain tone: it correlates alike with every
// place (matchTemplate scores each 1), so no score tells its place.
bool without_texture(const cv::Mat& needle_grey);

// The first position in row order where `haystack` holds the very colours of
// `needle` (alpha plays no part), if any: the only place a needle without
// texture can be told to be.
std::optional<cv::Point> first_identical_copy(const do_zave::RgbaImage& haystack, const do_zave::RgbaImage& needle);

// The hit of one strategy as the matcher takes it: a fallback strategy's hit
// at or above the threshold that the grey picture does not confirm (an
// inverted one: that does not stand out) counts with its grey score there.
StrategyResult confirmed_hit(do_zave::MatchStrategy strategy, const cv::Mat& haystack_grey, const cv::Mat& needle_grey,
                             float threshold);

// Runs the strategies in order, returning the first hit that reaches the
// threshold; the matcher passes confirmed_hit on its converted images.
using StrategyRunner = std::function<StrategyResult(do_zave::MatchStrategy)>;
do_zave::CoreResult<qv_runtime::MatchHit> select_hit(std::span<const do_zave::MatchStrategy> strategies,
                                                     float threshold, const StrategyRunner& run);

}  // namespace qv_match::strategies
