// The search for copies of a needle: pixel-identical ones, ones in other
// tones (the same picture up to a gain and an offset), and the identical copy
// of a needle without texture in colour.

#include "copy_search.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>


namespace qv_match::strategies {

namespace {

// What tells a copy of a needle (see is_copy): the needle's first pixel,
// the first pixel of another value, and a few pixels checked before all the
// others, since some of them differ at almost every spot that holds no copy.
struct CopyTest {
  cv::Point ref;
  std::vector<cv::Point> first_checks;
};

// Whether the part of `haystack` at `at` is `needle`, perhaps in other tones:
// the same picture up to a gain above zero and an offset, pixel for pixel,
// which scores 1.0 as exactly as the scores are computed.
bool is_copy(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at, const CopyTest& test) {
  const int n0 = needle.at<uchar>(0, 0);
  const int dn = needle.at<uchar>(test.ref) - n0;
  const int h0 = haystack.at<uchar>(at);
  const int dh = haystack.at<uchar>(at + test.ref) - h0;
  if (dh == 0 || (dh > 0) != (dn > 0)) return false;
  const auto same = [&](int h, int n) { return (h - h0) * dn == (n - n0) * dh; };
  for (const cv::Point& p : test.first_checks) {
    if (!same(haystack.at<uchar>(at + p), needle.at<uchar>(p))) return false;
  }
  // The same pixels exactly: whole rows compare at once.
  const bool same_tones = dh == dn && h0 == n0;
  for (int y = 0; y < needle.rows; ++y) {
    const uchar* h = haystack.ptr<uchar>(at.y + y) + at.x;
    const uchar* n = needle.ptr<uchar>(y);
    if (same_tones) {
      if (std::memcmp(h, n, std::size_t(needle.cols)) != 0) return false;
      continue;
    }
    for (int x = 0; x < needle.cols; ++x) {
      if (!same(h[x], n[x])) return false;
    }
  }
  return true;
}

// Whether the part of `haystack` at `at` holds the very pixels of `needle`.
bool is_identical(const cv::Mat& haystack, const cv::Mat& needle, cv::Point at) {
  for (int y = 0; y < needle.rows; ++y) {
    if (std::memcmp(haystack.ptr<uchar>(at.y + y) + at.x, needle.ptr<uchar>(y), std::size_t(needle.cols)) != 0) {
      return false;
    }
  }
  return true;
}


}  // namespace

std::optional<FoundCopy> first_copy(const cv::Mat& haystack, const cv::Mat& needle, const cv::Mat& coarse, int levels,
                                    float cutoff) {
  if (needle.type() != CV_8UC1 || haystack.type() != CV_8UC1) return std::nullopt;
  std::optional<cv::Point> ref;
  for (int y = 0; y < needle.rows && !ref; ++y) {
    for (int x = 0; x < needle.cols; ++x) {
      if (needle.at<uchar>(y, x) != needle.at<uchar>(0, 0)) {
        ref = cv::Point(x, y);
        break;
      }
    }
  }
  if (!ref) return std::nullopt;
  cv::Point darkest;
  cv::Point brightest;
  cv::minMaxLoc(needle, nullptr, nullptr, &darkest, &brightest);
  const CopyTest test{*ref,
                      {brightest, darkest, cv::Point(needle.cols / 2, needle.rows / 2),
                       cv::Point(needle.cols - 1, needle.rows - 1), cv::Point(needle.cols / 4, 3 * needle.rows / 4)}};
  cv::Mat near;
  cv::compare(coarse, cutoff, near, cv::CMP_GE);
  cv::dilate(near, near, cv::Mat::ones(3, 3, CV_8UC1));
  const int step = 1 << levels;
  const cv::Size result(haystack.cols - needle.cols + 1, haystack.rows - needle.rows + 1);
  // Per row of the coarsest stage, the full-size columns its marks stand for.
  std::vector<std::vector<cv::Range>> columns(std::size_t(near.rows));
  // A run of marks (255, from the comparison) is found by memchr, which
  // passes over the unmarked stretches far faster than a loop.
  for (int cy = 0; cy < near.rows; ++cy) {
    const uchar* marks = near.ptr<uchar>(cy);
    const uchar* const end = marks + near.cols;
    auto& row = columns[std::size_t(cy)];
    for (const uchar* p = marks; p < end;) {
      p = static_cast<const uchar*>(std::memchr(p, 255, std::size_t(end - p)));
      if (!p) break;
      const uchar* q = static_cast<const uchar*>(std::memchr(p, 0, std::size_t(end - p)));
      if (!q) q = end;
      const int first = int(p - marks) * step;
      const int stop = q == end ? result.width : std::min(result.width, int(q - marks) * step);
      if (first < stop) row.emplace_back(first, stop);
      p = q;
    }
  }
  // The first position in row order where `found` holds.
  const auto first = [&](const auto& found) -> std::optional<cv::Point> {
    for (int y = 0; y < result.height; ++y) {
      for (const cv::Range& range : columns[std::size_t(std::min(y / step, near.rows - 1))]) {
        for (int x = range.start; x < range.end; ++x) {
          if (found(x, y)) return cv::Point(x, y);
        }
      }
    }
    return std::nullopt;
  };
  // An identical copy first: the needle's first row's first eight pixels
  // (all of them, where it has fewer) tell most places from it in one
  // comparison.
  const std::size_t head_size = std::min<std::size_t>(8, std::size_t(needle.cols));
  std::uint64_t head = 0;
  std::memcpy(&head, needle.ptr<uchar>(0), head_size);
  const auto identical = [&](int x, int y) {
    std::uint64_t there = 0;
    const uchar* at = haystack.ptr<uchar>(y) + x;
    if (head_size == 8) {
      std::memcpy(&there, at, 8);
    } else {
      std::memcpy(&there, at, head_size);
    }
    return there == head && is_identical(haystack, needle, {x, y});
  };
  if (const auto at = first(identical)) return FoundCopy{*at, true};
  // Else the first in other tones (identical copies being none).
  if (const auto at = first([&](int x, int y) { return is_copy(haystack, needle, {x, y}, test); })) {
    return FoundCopy{*at, false};
  }
  return std::nullopt;
}

namespace {
constexpr float kCopyBand = 1e-3f;
}  // namespace

std::optional<BestLocation> identical_near_best(const std::vector<Scored>& scored, const cv::Mat& haystack,
                                                const cv::Mat& needle, const BestLocation& best) {
  if (best.score < 1.0f - kCopyBand || needle.type() != CV_8UC1 || haystack.type() != CV_8UC1) return std::nullopt;
  std::optional<BestLocation> found;
  for (const Scored& s : scored) {
    for (int y = 0; y < s.map.rows; ++y) {
      const float* row = s.map.ptr<float>(y);
      for (int x = 0; x < s.map.cols; ++x) {
        if (!(row[x] >= 1.0f - kCopyBand)) continue;
        const BestLocation here{{s.at.x + x, s.at.y + y}, row[x]};
        const bool earlier = !found || here.location.y < found->location.y ||
                             (here.location.y == found->location.y && here.location.x < found->location.x);
        if (earlier && is_identical(haystack, needle, here.location)) {
          found = here;
        }
      }
    }
  }
  if (found) found->score = exact_score_at(haystack, needle, found->location);
  return found;
}

std::optional<cv::Point> first_identical_copy(const do_zave::RgbaImage& haystack, const do_zave::RgbaImage& needle) {
  if (needle.width == 0 || needle.height == 0 || needle.width > haystack.width || needle.height > haystack.height ||
      haystack.data.size() != std::size_t(haystack.width) * haystack.height * 4 ||
      needle.data.size() != std::size_t(needle.width) * needle.height * 4) {
    return std::nullopt;
  }
  const auto rgb = [](const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
  };
  const std::uint32_t first = rgb(needle.pixel(0, 0));
  bool one_colour = true;
  for (std::size_t i = 0; i < needle.data.size() && one_colour; i += 4) one_colour = rgb(&needle.data[i]) == first;
  const std::uint32_t cols = haystack.width - needle.width + 1;
  const std::uint32_t rows = haystack.height - needle.height + 1;
  if (one_colour) {
    // Runs of the colour along each row, then runs of rows down each column
    // that hold a run as wide as the needle.
    std::vector<std::uint32_t> down(cols, 0);
    std::vector<std::uint32_t> run(haystack.width, 0);
    for (std::uint32_t y = 0; y < haystack.height; ++y) {
      std::uint32_t length = 0;
      for (std::uint32_t x = haystack.width; x-- > 0;) {
        length = rgb(haystack.pixel(x, y)) == first ? length + 1 : 0;
        run[x] = length;
      }
      for (std::uint32_t x = 0; x < cols; ++x) {
        down[x] = run[x] >= needle.width ? down[x] + 1 : 0;
        if (down[x] >= needle.height) return cv::Point(int(x), int(y + 1 - needle.height));
      }
    }
    return std::nullopt;
  }
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < cols; ++x) {
      bool same = true;
      for (std::uint32_t j = 0; j < needle.height && same; ++j) {
        const std::uint8_t* h = haystack.pixel(x, y + j);
        const std::uint8_t* n = needle.pixel(0, j);
        for (std::uint32_t i = 0; i < needle.width && same; ++i) same = rgb(h + 4 * i) == rgb(n + 4 * i);
      }
      if (same) return cv::Point(int(x), int(y));
    }
  }
  return std::nullopt;
}

}  // namespace qv_match::strategies
