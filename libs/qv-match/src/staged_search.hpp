#pragma once
// The steps of the staged search (pyramid_match) that its tests check on
// their own.

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "qv_match/strategies.hpp"

namespace qv_match::strategies {

// How far a staged search may pass over positions.
struct SearchBounds {
  // A position that cannot reach it may be passed over: whenever the best
  // spot reaches it, the answer is that spot; below it, the best spot found.
  float threshold = -std::numeric_limits<float>::infinity();
  // Where given, places from `level` up (a level below the threshold) are
  // sought too, but only those that could stand out over the best place
  // known: one that scores `other` is stood out over from `stand_out(other)`
  // on (see score_to_stand_out). Around that place, whose score it is no
  // rival to, every place from `level` up is sought.
  float (*stand_out)(float other) = nullptr;
  float level = -std::numeric_limits<float>::infinity();
  // Result positions left out of the search (the zone of a hit whose rivals
  // are sought, the twins already passed over).
  std::vector<cv::Rect> excluded;
  // The inverted needle is sought: every score negated (a light cut on a
  // dark theme scores near 1 at its place).
  bool inverted = false;
};

// The search of pyramid_match, its stages made once for every search of one
// needle in one screenshot (the strategy's, and those of the grey picture
// that judge a fallback's hit). Used on one thread at a time; it keeps views
// of both images, which must outlive it.
class StagedSearch {
 public:
  StagedSearch(const cv::Mat& haystack, const cv::Mat& needle);
  StrategyResult search(do_zave::MatchStrategy strategy, const SearchBounds& bounds) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The result positions around `at` that belong to a place there, in a result
// map of size `map` of a needle of size `needle`: a changed rendering peaks a
// few pixels over, and a low-texture needle scores high next to its place.
cv::Rect own_zone(cv::Size map, cv::Point at, cv::Size needle);

// Levels of the coarse search: at least the plan's, deeper while the shrunk
// needle keeps at least 10 pixels on its shorter side (at most 3).
int proposal_levels(const PyramidPlan& plan, int needle_cols, int needle_rows);

// How far below its full-size score a spot may score at a coarser stage whose
// needle has `coarse_side` pixels on its shorter side: the guess by size of
// the search's first look, before the needle's own loss is measured.
float stage_slack(int coarse_side);

// The result windows of the next finer stage (twice the resolution) that
// cover the positions `reached` marks at the stage above and their
// neighbours, each of which stands for two finer positions a side: a group
// of them (squares of 4 positions that touch) is one window where the
// rectangle around it holds at most twice its positions, else each run of
// them along a row is one, merged with the same run in the rows below.
// Where `rows` is given, no other row of `reached` holds a mark.
std::vector<cv::Rect> passed_windows(const cv::Mat& reached, cv::Size finer_result,
                                     const std::vector<int>* rows = nullptr);

// The groups passed_windows finds: the squares of 4 x 4 positions that hold
// a reached position, 8-connected. Each square's group is in `labels` (0 for
// none, then 1, 2, ..., in an order of the way's own), the bounds of group i
// in squares at bounds[i] (bounds[0] unused). Found by
// labelling the whole grid of squares, or `one_by_one` from the reached
// positions (the cheaper way for a few; of `rows` alone, where given); both
// give the same groups.
struct SquareGroups {
  cv::Mat labels;
  std::vector<cv::Rect> bounds;
};
SquareGroups group_squares(const cv::Mat& reached, bool one_by_one, const std::vector<int>* rows = nullptr);

}  // namespace qv_match::strategies
