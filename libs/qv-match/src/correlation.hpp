#pragma once
// Correlation maps and scores of an 8-bit grey needle in an 8-bit grey
// image, and the one rule for the best of them.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "direct_kernel.hpp"
#include "qv_match/strategies.hpp"

namespace qv_match::strategies {

// The TM_CCOEFF_NORMED map of matchTemplate. Where it costs less, a needle is
// slid directly over the haystack with exact integer sums; else an 8-bit grey
// one goes through FFTW's transforms, in bands of rows that keep each
// transform in cache and run side by side (other images through matchTemplate
// in such bands). The map equals a single call of matchTemplate up to float
// rounding, and is at least as exact; a needle of one grey value scores 1
// everywhere, where matchTemplate's test of the variance may take it for
// texture and give rounding noise. With a `floor`, a position that cannot
// score it may be given -1 instead of its score, which saves work where the
// direct kernel runs.
// Where `row_max` is given, a map through FFTW's transforms leaves each
// row's highest score there (see Scored); other maps leave it empty.
StepResult<cv::Mat> correlation_map(const cv::Mat& haystack, const cv::Mat& needle,
                                    std::optional<float> floor = std::nullopt, std::vector<float>* row_max = nullptr);

// Whether the direct kernel (exact integer sums) maps `needle` in `image`
// for less than a transform of size `transform` would cost: FFTW's, or
// OpenCV's of the spectrum that small windows share (`shared`).
bool direct_is_cheaper(cv::Size image, cv::Size needle, cv::Size transform, bool shared = false);
// The map by the direct kernel; 8-bit grey needles of up to
// PointCorrelation::kMaxArea pixels. Where `floor` is given, a position that
// cannot score it may be given -1 instead of its score.
StepResult<cv::Mat> direct_map(const cv::Mat& haystack, const cv::Mat& needle,
                               std::optional<float> floor = std::nullopt);

// The direct kernels use the CPU's widest vectors (AVX-512 with VNNI, AVX2)
// where it has them; avx2 keeps them to AVX2 and baseline to SSE2, as on an
// older CPU, with the same scores. For tests.
using kernel::Vectors;
void allow_vectors(Vectors allowed);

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
  cv::Mat needle_;  // as 16-bit integers, each row padded with zeros
  int width_ = 0;   // of the needle
  // All ones for the needle's pixels past its last whole vector of eight.
  std::array<std::int16_t, 8> last_lanes_{};
  double sum_ = 0;   // of the needle's pixels
  double norm_ = 0;  // sqrt of the needle's sum of squared deviations
  bool flat_ = false;
};

struct NeedleStats {
  double sum = 0;   // exact: a sum of whole numbers
  double norm = 0;  // sqrt of the sum of squared deviations
  bool flat = false;
};
NeedleStats needle_stats(const cv::Mat& needle);

// What the direct kernel needs of a needle, made once for every image it is
// slid over (the windows of a stage).
struct DirectNeedle {
  cv::Mat needle;
  NeedleStats stats;
  kernel::NeedleCoefs coefs;
  // For the bound of a map with a floor: the stats of the lower half (from
  // row rows / 2 on) and the needle in 16 bits.
  NeedleStats lower;
  cv::Mat needle16;
};
StepResult<DirectNeedle> direct_needle(const cv::Mat& needle);
StepResult<cv::Mat> direct_map(const cv::Mat& haystack, const DirectNeedle& needle, std::optional<float> floor);

// The score at one place from exact sums of whole numbers, with
// matchTemplate's rules: an identical copy scores 1.0 to the last bit.
float exact_score_at(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at);

// Scores of a search, computed in some windows of its result positions.
struct Scored {
  Scored() = default;
  Scored(cv::Rect window, cv::Mat scores) : at(window), map(std::move(scores)) {}
  cv::Rect at;
  cv::Mat map;
  // Where not empty, a value per row of `map` that none of the row's scores
  // exceeds (each row's highest, once best_of has read it), so that a row
  // below a cutoff need not be read again. A score raised must raise it too.
  std::vector<float> row_max;
};

// The one rule for the best of several scores: the higher one, and of two
// alike the one first in row order. NaN never wins.
bool better(const BestLocation& a, const std::optional<BestLocation>& b);
// The best position of a float map by that rule, offset by `origin`, with
// the map's value there (none for an empty map; a map of NaN alone gives
// its first position and -infinity).
std::optional<BestLocation> arg_max(const cv::Mat& map, cv::Point origin = {0, 0});
// The best position over all windows, its score clamped to -1..1. Each
// window's row_max is filled or used.
std::optional<BestLocation> best_of(std::vector<Scored>& scored);
// The scores of `map` in `window` with each row's highest: the map itself,
// or a copy of it negated for the inverted needle.
Scored bounded_scores(cv::Rect window, const cv::Mat& map, bool negated);

}  // namespace qv_match::strategies
