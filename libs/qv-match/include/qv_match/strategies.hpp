#pragma once
// The steps of the matcher, public so that each one can be checked on its own.
// Nothing here throws: every OpenCV exception is caught where the call is made
// and turned into a StrategyError.

#include <cstdint>
#include <expected>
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

// Levels of the coarse search that proposes candidates: at least the plan's,
// deeper while the shrunk needle keeps at least 10 pixels on its shorter side
// (at most 3). Every candidate is verified at full size, so the coarse search
// only has to propose the right spot, not to rank it first.
int proposal_levels(const PyramidPlan& plan, int needle_cols, int needle_rows);

// A spot proposed by the coarse search, in coarse pixels.
struct Candidate {
  cv::Point location;
  float score = 0;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
// The candidates of a sanitised coarse map (see best_of_result): its local
// maxima that lie within 0.25 of the map's best score and reach `floor`, best
// first (ties in row order); the best one is kept whatever its score. A
// maximum within `radius` coarse pixels (both axes) of a better one is
// dropped, since that one's refine window already covers it. At most 256.
std::vector<Candidate> coarse_candidates(const cv::Mat& map, int radius,
                                         float floor = -std::numeric_limits<float>::infinity());

// The full-size window around a coarse location (x0, y0) that the refine step
// searches: the needle's box with a 16-pixel margin, clipped to the haystack.
cv::Rect refine_window(int x0, int y0, int haystack_cols, int haystack_rows, int needle_cols, int needle_rows);

// The TM_CCOEFF_NORMED map of matchTemplate. Large searches run in bands of
// rows: OpenCV normalises the map over integral images of the whole haystack,
// a pass that is bound by memory on a screenshot; bands keep it in cache and
// run side by side. The map equals a single call up to float rounding.
StepResult<cv::Mat> correlation_map(const cv::Mat& haystack, const cv::Mat& needle);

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
// spot; below it, the result is the best spot of the candidates verified.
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

// Runs the strategies in order, returning the first hit that reaches the
// threshold; the matcher passes run_strategy_grey on its converted images.
using StrategyRunner = std::function<StrategyResult(do_zave::MatchStrategy)>;
do_zave::CoreResult<qv_runtime::MatchHit> select_hit(std::span<const do_zave::MatchStrategy> strategies,
                                                     float threshold, const StrategyRunner& run);

}  // namespace qv_match::strategies
