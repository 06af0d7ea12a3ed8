// Cuts a user could choose from two real screenshots of the GNOME test
// desktop, searched as the runtime searches them (an anchor's default
// strategies at its default threshold): where the cut is not on the screen,
// nothing may be found, and on a changed copy of its own screenshot it is
// found at its own spot or not at all. A click on "some other spot" is the
// worst answer a locate can give.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frames.hpp"
#include "qv_match/matcher.hpp"

namespace {

using do_zave::RgbaImage;
using qv_match::TemplateMatcher;
using namespace qv_match::testing;

const std::string kFixtures = std::string(KORVANE_SOURCE_DIR) + "/libs/qv-match/tests/fixtures/";

cv::Mat load_bgr(const std::string& name) {
  cv::Mat bgr = cv::imread(kFixtures + name, cv::IMREAD_COLOR);
  EXPECT_FALSE(bgr.empty()) << name;
  return bgr;
}

// The screenshot as it looks after a change of theme or rendering.
struct Change {
  const char* name;
  cv::Mat (*apply)(const cv::Mat& bgr);
};

cv::Mat through_lut(const cv::Mat& bgr, double (*f)(double)) {
  cv::Mat lut(1, 256, CV_8U);
  for (int i = 0; i < 256; ++i) lut.at<uchar>(i) = cv::saturate_cast<uchar>(f(double(i)));
  cv::Mat out;
  cv::LUT(bgr, lut, out);
  return out;
}

const Change kChanges[] = {
    {"brighter by 40", [](const cv::Mat& m) { return through_lut(m, [](double v) { return v + 40; }); }},
    {"contrast 0.6", [](const cv::Mat& m) { return through_lut(m, [](double v) { return 128 + (v - 128) * 0.6; }); }},
    {"gamma 0.6",
     [](const cv::Mat& m) { return through_lut(m, [](double v) { return 255 * std::pow(v / 255, 0.6); }); }},
    {"blur 0.8 px",
     [](const cv::Mat& m) {
       cv::Mat out;
       cv::GaussianBlur(m, out, cv::Size(0, 0), 0.8);
       return out;
     }},
    {"inverted", [](const cv::Mat& m) { return through_lut(m, [](double v) { return 255 - v; }); }},
};

// The best |grey correlation| of `needle` in `grey` away from `own` (3 px
// around it), and the plain best score when `own` is outside the image.
double best_elsewhere(const cv::Mat& grey, const cv::Mat& needle, cv::Point own) {
  cv::Mat map;
  cv::matchTemplate(grey, needle, map, cv::TM_CCOEFF_NORMED);
  cv::patchNaNs(map, 0);
  const cv::Rect inside(cv::Point(0, 0), map.size());
  map(cv::Rect(own.x - 3, own.y - 3, 7, 7) & inside).setTo(0);
  double low = 0;
  double high = 0;
  cv::minMaxLoc(map, &low, &high);
  // An inverted look-alike is a look-alike of the inverted screen's cut.
  return std::max(high, -low);
}

struct Screens {
  const char* own;
  const char* other;
  // Changed copies found at their own spot when fallback hits were taken
  // unconfirmed: no fewer may be found now.
  int found_before;
  std::vector<cv::Rect> cuts;
};

// Each cut is textured (grey deviation at least 12), no other spot of its own
// screenshot comes within 0.8 of it in grey (nor inverted: an inverted
// look-alike is a look-alike on the inverted screen), and the other
// screenshot's grey best stays below 0.8: it is not there. The first 24 of
// each list are random cuts of 12 to 64 pixels a side that pass these rules;
// the rest are the cuts of a run of 150 such random cuts per screenshot that
// the default strategies found at a wrong spot before.
void expect_chosen_as_described(const cv::Mat& own, const cv::Mat& other, const cv::Rect& at) {
  cv::Mat own_grey;
  cv::Mat other_grey;
  cv::cvtColor(own, own_grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(other, other_grey, cv::COLOR_BGR2GRAY);
  const cv::Mat needle = own_grey(at);
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(needle, mean, deviation);
  EXPECT_GE(deviation[0], 12) << at;
  EXPECT_LT(best_elsewhere(own_grey, needle, at.tl()), 0.8) << at;
  EXPECT_LT(best_elsewhere(other_grey, needle, {-100, -100}), 0.8) << at;
}

class AbsentAndChanged : public ::testing::TestWithParam<Screens> {};

TEST_P(AbsentAndChanged, NoCutIsFoundAnywhereButAtItsOwnSpot) {
  const cv::Mat own = load_bgr(GetParam().own);
  const cv::Mat other = load_bgr(GetParam().other);
  ASSERT_FALSE(own.empty() || other.empty());
  struct Cut {
    cv::Rect at;
    RgbaImage image;
  };
  std::vector<Cut> cuts;
  const RgbaImage own_rgba = rgba_of(own);
  for (const cv::Rect& at : GetParam().cuts) {
    expect_chosen_as_described(own, other, at);
    cuts.push_back({at, cut(own_rgba, std::uint32_t(at.x), std::uint32_t(at.y), std::uint32_t(at.width),
                            std::uint32_t(at.height))});
  }
  const auto strategies = do_zave::default_strategies();
  const float threshold = 0.85f;
  TemplateMatcher matcher;

  const CapturedFrame elsewhere = frame_of(rgba_of(other));
  int absent_found = 0;
  for (const Cut& c : cuts) {
    auto hit = matcher.match_template(elsewhere, c.image, strategies, threshold);
    if (!hit) continue;
    ++absent_found;
    ADD_FAILURE() << "cut " << c.at << " is not in " << GetParam().other << " but was found at " << hit->x << ","
                  << hit->y << " by " << do_zave::strategy_name(hit->strategy) << ", score " << hit->score;
  }

  int found = 0;
  int wrong = 0;
  for (const Change& change : kChanges) {
    const CapturedFrame changed = frame_of(rgba_of(change.apply(own)));
    for (const Cut& c : cuts) {
      auto hit = matcher.match_template(changed, c.image, strategies, threshold);
      if (!hit) continue;
      // Edges of an inverted picture may sit one pixel over.
      if (std::abs(hit->x - c.at.x) <= 1 && std::abs(hit->y - c.at.y) <= 1) {
        ++found;
        continue;
      }
      ++wrong;
      ADD_FAILURE() << "cut " << c.at << " of " << GetParam().own << " (" << change.name << ") found at " << hit->x
                    << "," << hit->y << " by " << do_zave::strategy_name(hit->strategy) << ", score " << hit->score;
    }
  }
  EXPECT_GE(found, GetParam().found_before);
  std::printf("%s: %zu cuts, absent found %d; changed: %d at their own spot, %d elsewhere\n", GetParam().own,
              cuts.size(), absent_found, found, wrong);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(GnomeDesktop, AbsentAndChanged,
                         ::testing::Values(Screens{"gnome_korvane_page.png", "gnome_dialog.png", 151, {
      {214, 345, 36, 12}, {799, 224, 39, 31}, {410, 218, 55, 27}, {98, 125, 30, 47},  {675, 269, 34, 37},
      {758, 254, 24, 52}, {141, 346, 61, 27}, {665, 227, 31, 32}, {766, 304, 53, 14}, {657, 192, 51, 45},
      {506, 320, 64, 33}, {750, 256, 44, 64}, {155, 348, 64, 19}, {793, 278, 19, 49}, {183, 322, 24, 55},
      {395, 212, 63, 39}, {512, 323, 37, 43}, {750, 360, 53, 33}, {33, 140, 48, 36},  {753, 185, 20, 45},
      {40, 140, 49, 48},  {389, 206, 33, 28}, {91, 313, 48, 51},  {563, 102, 32, 31},
      // found elsewhere before
      {816, 210, 64, 17}, {333, 227, 56, 13}, {377, 176, 26, 60}, {396, 189, 62, 38}, {357, 224, 28, 14},
      {645, 238, 40, 48}, {901, 253, 39, 20}, {738, 187, 61, 24}, {293, 230, 37, 12},
                                           }},
                                           Screens{"gnome_dialog.png", "gnome_korvane_page.png", 148, {
      {369, 243, 57, 36}, {465, 191, 19, 25}, {440, 229, 59, 19}, {508, 233, 57, 19}, {624, 202, 64, 50},
      {544, 231, 57, 50}, {572, 216, 43, 49}, {510, 198, 22, 45}, {720, 233, 41, 28}, {284, 220, 45, 21},
      {634, 208, 64, 61}, {493, 235, 52, 39}, {419, 218, 50, 64}, {427, 205, 21, 50}, {567, 234, 36, 12},
      {390, 243, 60, 34}, {720, 304, 20, 25}, {450, 192, 40, 16}, {612, 234, 60, 31}, {478, 239, 31, 31},
      {498, 226, 40, 49}, {334, 238, 53, 49}, {684, 240, 54, 28}, {449, 221, 46, 56},
      // found elsewhere before
      {651, 244, 50, 21}, {300, 243, 36, 29}, {407, 197, 39, 14}, {440, 200, 29, 17}, {211, 261, 32, 12},
      {689, 240, 31, 45}, {472, 239, 29, 15}, {221, 265, 29, 17},
                                           }}));
// clang-format on

}  // namespace
