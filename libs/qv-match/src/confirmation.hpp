#pragma once
// The grey picture's say on a fallback strategy's hit (EqualizedNcc,
// EdgeBased): whether it shows the needle at its spot and tells that spot
// from every other place. Equalised histograms and edge maps of unrelated
// text and widgets often score above the threshold.

#include <opencv2/core.hpp>

#include "qv_match/strategies.hpp"

namespace qv_match::strategies {

// The grey correlation of `needle` with the part of `haystack` at `at` (both
// 8-bit grey, the needle inside the haystack there).
StepResult<float> grey_score_at(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at);

// Whether the grey score at a hit may show the needle's structure: the same
// picture in other tones correlates at least 0.8 there, an inverted one (a
// dark theme) at most -0.5, whatever the threshold. Passing this is not
// enough: see stands_out.
bool grey_confirms(float grey_score, float threshold);

// The grey scores a fallback's hit needs at least (the same picture in other
// tones) or at most (an inverted one).
inline constexpr float kSamePicture = 0.8f;
inline constexpr float kInverted = -0.5f;

// Whether a grey score that confirms stands for an inverted copy.
bool inverted_copy(float grey_score);

// A hit stands out where every place away from it falls short of a perfect
// copy (1) at least 2.5 times more than the hit does, and by at least 0.02:
// the most any of them may score (rival_limit), the least the hit must score
// to stand out over one that scores `other` (score_to_stand_out), and
// whether `own` stands out over the best of the others.
float rival_limit(float own);
float score_to_stand_out(float other);
bool leads(float own, float best_rival);
// Whether an inverted hit lies at the best inverted place of its zone (both
// scores flipped): else the inverted picture lies a few pixels over.
bool at_zone_best(float own, float zone_best);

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

// Whether a same-tone hit's grey shortfall is a tone curve's doing: the
// needle, re-toned, explains its spot well enough (retoned_score), both at
// the detail a screen scaled a little keeps.
bool retone_explains(const cv::Mat& needle, const cv::Mat& spot);

// The contrast of `spot` against the needle's (both 8-bit grey, of one
// size): the ratio of their standard deviations; 0 for a flat spot, and
// infinity for a flat needle.
float contrast_ratio(const cv::Mat& needle, const cv::Mat& spot);
// Whether a place shows the needle at a contrast a change of theme or state
// gives (light and dark themes, hover, focus); a disabled twin, the same
// picture at about half the contrast, does not.
bool contrast_of_a_theme(float ratio);

// Whether a grey needle is one plain tone: it correlates alike with every
// place (matchTemplate scores each 1), so no score tells its place.
bool without_texture(const cv::Mat& needle_grey);

}  // namespace qv_match::strategies
