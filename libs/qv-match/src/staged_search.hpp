#pragma once
// The steps of the staged search (pyramid_match) that its tests check on
// their own.

#include <vector>

#include <opencv2/core.hpp>

#include "qv_match/strategies.hpp"

namespace qv_match::strategies {

// Levels of the coarse search: at least the plan's, deeper while the shrunk
// needle keeps at least 10 pixels on its shorter side (at most 3).
int proposal_levels(const PyramidPlan& plan, int needle_cols, int needle_rows);

// How far below its full-size score a spot may score at a coarser stage whose
// needle has `coarse_side` pixels on its shorter side: the guess by size of
// the search's first look, before the needle's own loss is measured.
float stage_slack(int coarse_side);

// The result windows of the next finer stage (twice the resolution) that a
// coarse stage's marks ask for: `marks` holds one byte per square of `block`
// coarse positions, non-zero where the stage came close enough to the
// threshold. Each group of touching marked squares becomes one window with
// `margin` finer positions around it, clipped to `finer_result`.
std::vector<cv::Rect> finer_windows(const cv::Mat& marks, int block, cv::Size finer_result, int margin);

}  // namespace qv_match::strategies
