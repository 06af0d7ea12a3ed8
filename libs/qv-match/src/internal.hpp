#pragma once
// What the matcher's source files share: the direct kernel's scorers, the
// copy search and the staged search's scored windows.

#include <optional>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "qv_match/strategies.hpp"

namespace qv_match::strategies {

inline constexpr std::string_view kTarget = "qv_match::strategies";

// Whether the direct kernel (exact integer sums) maps `needle` in `image`
// for less than a transform of size `transform` would cost.
bool direct_is_cheaper(cv::Size image, cv::Size needle, cv::Size transform);
// The map by the direct kernel; 8-bit grey needles of up to
// PointCorrelation::kMaxArea pixels. Where `floor` is given, a position that
// cannot score it may be given -1 instead of its score.
StepResult<cv::Mat> direct_map(const cv::Mat& haystack, const cv::Mat& needle,
                               std::optional<float> floor = std::nullopt);

struct NeedleStats {
  double sum = 0;   // exact: a sum of whole numbers
  double norm = 0;  // sqrt of the sum of squared deviations
  bool flat = false;
};
NeedleStats needle_stats(const cv::Mat& needle);

// The score at one place from exact sums of whole numbers, with
// matchTemplate's rules: an identical copy scores 1.0 to the last bit.
float exact_score_at(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at);

// Scores of one stage, computed in some windows of its result positions.
struct Scored {
  cv::Rect at;
  cv::Mat map;
};

struct FoundCopy {
  cv::Point at;
  bool identical = false;
};

// The first position in row order that holds the very pixels of `needle`,
// else the first that holds it in other tones (the same picture up to a gain
// and an offset), among those where a copy could be: it scores at least
// `cutoff` at the coarsest stage, shrunk `levels` times, at its place there
// or next to it (`coarse` holds that stage's scores). A two-tone widget has
// twins in other tones (its disabled or checked state), so a copy in other
// tones only stands in for an identical one that is not there. None for a
// needle of one tone, which scores the same everywhere.
std::optional<FoundCopy> first_copy(const cv::Mat& haystack, const cv::Mat& needle, const cv::Mat& coarse, int levels,
                                    float cutoff);

// Of the positions that score within 1e-3 of the best (the best among them),
// the first in row order that holds the very pixels of `needle`, with its
// exact score: the float rounding of a correlation map may set a twin in
// other tones a hair above the identical copy, or level with it and earlier.
std::optional<BestLocation> identical_near_best(const std::vector<Scored>& scored, const cv::Mat& haystack,
                                                const cv::Mat& needle, const BestLocation& best);

}  // namespace qv_match::strategies
