#pragma once
// Copies of a needle on the screen: pixel-identical ones, ones in other
// tones, and the identical copy of a needle without texture in colour.

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "correlation.hpp"
#include "do_zave/types.hpp"
#include "qv_match/strategies.hpp"

namespace qv_match::strategies {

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

// The first position in row order where `haystack` holds the very colours of
// `needle` (alpha plays no part), if any: the only place a needle without
// texture can be told to be.
std::optional<cv::Point> first_identical_copy(const do_zave::RgbaImage& haystack, const do_zave::RgbaImage& needle);

}  // namespace qv_match::strategies
