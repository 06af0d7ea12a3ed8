#pragma once
// The strategies of the matcher and the steps they are made of. Nothing here
// throws: every OpenCV exception is caught where the call is made and turned
// into a StrategyError.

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

// Runs the strategies in order, returning the first hit that reaches the
// threshold, else the best score below it; the matcher passes each
// strategy's confirmed hit on its converted images.
using StrategyRunner = std::function<StrategyResult(do_zave::MatchStrategy)>;
do_zave::CoreResult<qv_runtime::MatchHit> select_hit(std::span<const do_zave::MatchStrategy> strategies,
                                                     float threshold, const StrategyRunner& run);

// One strategy on images already converted to grey (rgba_to_grey_mat): the
// plain grey picture, its equalised histograms, its edges, or its feature
// points. A threshold lets the search pass over places that cannot reach
// it (see pyramid_match).
StrategyResult run_strategy_grey(do_zave::MatchStrategy strategy, const cv::Mat& haystack_grey,
                                 const cv::Mat& needle_grey, float threshold = -std::numeric_limits<float>::infinity());
// The same from colour matrices (rgba_to_bgr_mat).
StrategyResult run_strategy(do_zave::MatchStrategy strategy, const cv::Mat& haystack_bgr, const cv::Mat& needle_bgr);
StrategyResult ncc_strategy(const cv::Mat& haystack_bgr, const cv::Mat& needle_bgr, bool equalize,
                            do_zave::MatchStrategy strategy);
StrategyResult orb_strategy(const cv::Mat& haystack_bgr, const cv::Mat& needle_bgr);
StrategyResult orb_strategy_grey(const cv::Mat& haystack_grey, const cv::Mat& needle_grey);

// Packed RGBA -> owning 8-bit BGR matrix (alpha dropped, not blended).
StepResult<cv::Mat> rgba_to_bgr_mat(const do_zave::RgbaImage& image);
// Packed RGBA -> owning 8-bit grey matrix, the same bytes as rgba_to_bgr_mat
// followed by COLOR_BGR2GRAY; every strategy starts from this grey image, so
// the matcher converts each image once per call.
StepResult<cv::Mat> rgba_to_grey_mat(const do_zave::RgbaImage& image);

StepResult<cv::Mat> edge_prepare(const cv::Mat& bgr);
// The edge image from an already grey image.
StepResult<cv::Mat> edge_prepare_grey(const cv::Mat& grey);

// Whether a search runs through the pyramid, and with how many levels.
struct PyramidPlan {
  bool use = false;
  int levels = 0;
  friend bool operator==(const PyramidPlan&, const PyramidPlan&) = default;
};
PyramidPlan pyramid_plan(int haystack_cols, int haystack_rows, int needle_cols, int needle_rows);

// The search of one prepared needle in one prepared haystack. Whenever the
// full-size search's best spot scores at least `threshold`, the result is that
// spot (its score up to float rounding); below it (a miss), the result is the
// best full-size spot of the positions checked, a real score never above the
// plain best: the search passes over every position that cannot come near
// the threshold, so a miss costs about what a hit costs. The first copy of
// the needle in row order with the very same pixels is that best spot, with
// its exact score 1.0; a copy in other tones (the same picture up to a gain
// and an offset, like a widget's disabled twin) only where there is none. A
// threshold so low that every position would pass searches at full size at
// once.
StrategyResult pyramid_match(const cv::Mat& haystack, const cv::Mat& needle, do_zave::MatchStrategy strategy,
                             float threshold = -std::numeric_limits<float>::infinity());

struct BestLocation {
  cv::Point location;
  float score = 0;
};
// Maximum of a matchTemplate result map, the first in row order. Non-finite
// entries of a continuous float map are overwritten with -1 first; the score
// is clamped to -1..1, a non-finite maximum gives 0.
StepResult<BestLocation> best_of_result(cv::Mat& result);

// ORB's ratio test: the first neighbour of each list of at least two, when it
// is strictly closer than 0.75 times the second.
std::vector<cv::DMatch> lowe_filter(const std::vector<std::vector<cv::DMatch>>& knn);
// ORB's result from the good matches: the box spanned by the matched haystack
// points, scored good matches / needle key points.
StrategyResult orb_hit_from_matches(const std::vector<cv::DMatch>& good,
                                    const std::vector<cv::KeyPoint>& haystack_keypoints,
                                    std::size_t needle_keypoint_count);

}  // namespace qv_match::strategies
