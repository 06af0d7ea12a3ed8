#pragma once
// Whether an anchor's sample tells its place: where a replay would look for
// it on a screen it was not cut from, no look-alike elsewhere may win over
// its own place.

#include <opencv2/core.hpp>

#include <cstdint>

#include "do_zave/types.hpp"

namespace qv_app_lib::recorder::detail {

// A screen prepared for the checks: grey at full and at half size.
struct GreyFrame {
  cv::Mat full;
  cv::Mat half;
};
GreyFrame grey_frame(const do_zave::RgbaImage& image);
cv::Mat grey_of(const do_zave::RgbaImage& image);

// Whether `sample` (grey), cut with its top-left corner at `own`, would be
// found at another place of `frame`: a place away from its own that
// correlates at least min(threshold, 0.8) in grey (what every strategy of
// the matcher needs before it reports a hit) and better than its own place
// does there. An exact copy (0.99 and more) is the same thing moved, not a
// look-alike.
bool found_elsewhere(const GreyFrame& frame, const cv::Mat& sample, cv::Point own, float threshold);

// Whether the sample correlates at least min(threshold, 0.8) at its own
// place of `frame`: found there, whatever that place shows now.
bool found_at_own_place(const GreyFrame& frame, const cv::Mat& sample, cv::Point own, float threshold);

}  // namespace qv_app_lib::recorder::detail
