// A cut's own place against its look-alikes where the screen differs a
// little from the cut (one pixel, noise, a rescaled cut, other tones): the
// staged search may pass over a spot only where it cannot beat the answer,
// so wherever a plain full-size search finds the own place clearly above
// every look-alike, so does the matcher. A miss reports the best score it
// found, never above the plain best.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "desktop.hpp"
#include "frames.hpp"
#include "qv_match/matcher.hpp"
#include "qv_match/strategies.hpp"

namespace {

using do_zave::MatchStrategy;
using qv_match::TemplateMatcher;
using namespace qv_match::testing;
namespace st = qv_match::strategies;

const std::string kFixtures = std::string(KORVANE_SOURCE_DIR) + "/libs/qv-match/tests/fixtures/";

cv::Mat grey_of(const RgbaImage& image) { return st::rgba_to_grey_mat(image).value(); }

cv::Mat with_noise(const cv::Mat& grey, int amplitude, std::uint64_t seed) {
  cv::Mat noise(grey.size(), CV_16S);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, -amplitude, amplitude + 1);
  cv::Mat wide;
  grey.convertTo(wide, CV_16S);
  wide += noise;
  cv::Mat out;
  wide.convertTo(out, CV_8U);
  return out;
}

RgbaImage rgba_of_grey(const cv::Mat& grey) {
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  return rgba_of(bgr);
}

// The plain search's answer: its first maximum, and how far it stands above
// the best place outside the zone around it (a look-alike).
struct Plain {
  cv::Mat map;
  cv::Point at;
  float best = 0;
  float lead = 0;
  cv::Rect zone;
};

Plain plain_search(const cv::Mat& hay, const cv::Mat& needle) {
  Plain p;
  cv::matchTemplate(hay, needle, p.map, cv::TM_CCOEFF_NORMED);
  cv::patchNaNs(p.map, -1);
  double best = 0;
  cv::minMaxLoc(p.map, nullptr, &best, nullptr, &p.at);
  p.best = float(best);
  const int rx = std::max(2, needle.cols / 4) + 2;
  const int ry = std::max(2, needle.rows / 4) + 2;
  p.zone = cv::Rect(p.at.x - rx, p.at.y - ry, 2 * rx + 1, 2 * ry + 1) & cv::Rect(cv::Point(0, 0), p.map.size());
  cv::Mat outside = p.map.clone();
  outside(p.zone).setTo(-1);
  double other = 0;
  cv::minMaxLoc(outside, nullptr, &other);
  p.lead = float(best - other);
  return p;
}

// Whether `found` is the plain search's place: in its zone, scoring its best
// up to the float rounding of the two ways of computing the map.
bool at_plain_place(const Plain& plain, cv::Point found) {
  return plain.zone.contains(found) && plain.map.at<float>(found) >= plain.best - 1e-4f;
}

// What the staged search at `threshold` must answer where the plain search
// is clearly right: the own place where it reaches the threshold; below it
// (a miss), a real full-size score of the spot it gives, never above the
// plain best. On the faint panels of the button wall the float rounding of
// transformed maps (matchTemplate's and the search's windows) moves a low
// score by up to 0.006.
void expect_as_plain(const Plain& plain, const qv_runtime::MatchHit& hit, const cv::Mat& hay, const cv::Mat& needle,
                     float threshold) {
  if (plain.best >= threshold) {
    EXPECT_TRUE(at_plain_place(plain, {hit.x, hit.y}))
        << "found at (" << hit.x << "," << hit.y << ") with " << hit.score;
    return;
  }
  constexpr float kRounding = 0.01f;
  EXPECT_LT(hit.score, threshold);
  EXPECT_LE(hit.score, plain.best + kRounding);
  cv::Mat at_spot;
  cv::matchTemplate(hay(cv::Rect(hit.x, hit.y, needle.cols, needle.rows)), needle, at_spot, cv::TM_CCOEFF_NORMED);
  EXPECT_NEAR(hit.score, at_spot.at<float>(0, 0), kRounding);
}

struct Named {
  const char* name;
  cv::Mat hay;
  cv::Mat needle;
  cv::Point own;
};

// A widget's fine texture of +-60 (a 1-px checkerboard, 1-px diagonal
// hatching, or a stipple of one dot in four) over its shading, a ramp of
// +-`ramp` across it (down it where `turned`).
enum class Texture { Checker, Hatch, Stipple };

cv::Mat textured_widget(cv::Size size, Texture texture, int ramp, bool turned) {
  cv::Mat widget(size, CV_8UC1);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const bool on = texture == Texture::Checker ? (x + y) % 2 == 0
                      : texture == Texture::Hatch ? (x + y) % 3 == 0
                                                  : x % 2 == 0 && y % 2 == 0;
      const double along = turned ? double(y) / (size.height - 1) : double(x) / (size.width - 1);
      widget.at<uchar>(y, x) = cv::saturate_cast<uchar>(128 + (on ? 60 : -60) + ramp * (2 * along - 1));
    }
  }
  return widget;
}

TEST(OwnPlace, TheOwnPlaceIsNotPassedOverForALookAlike) {
  const cv::Mat wall = grey_of(button_wall().image);
  std::vector<Named> cases;
  {
    cv::Mat scaled;
    cv::resize(wall(cv::Rect(17, 257, 128, 44)), scaled, cv::Size(125, 43), 0, 0, cv::INTER_AREA);
    cases.push_back({"128x44 cut scaled to 125x43", wall, scaled, {18, 258}});
  }
  {
    const cv::Mat noisy = with_noise(wall, 3, 11);
    cases.push_back(
        {"64x64 cut of a screen with noise of 3", wall, noisy(cv::Rect(731, 175, 64, 64)).clone(), {731, 175}});
  }
  for (const auto& [at, pixel] : {std::pair{cv::Point(164, 9), cv::Point(83, 27)}, {{505, 177}, {46, 22}}}) {
    cv::Mat needle = wall(cv::Rect(at, cv::Size(96, 32))).clone();
    needle.at<uchar>(pixel) += 60;
    cases.push_back({"96x32 cut with one pixel changed", wall, needle, at});
  }
  TemplateMatcher matcher;
  for (const Named& c : cases) {
    SCOPED_TRACE(c.name);
    const Plain plain = plain_search(c.hay, c.needle);
    ASSERT_TRUE(plain.zone.contains(c.own)) << plain.at;
    ASSERT_GT(plain.lead, 1e-3f);
    for (const float threshold : {0.85f, 0.97f}) {
      auto hit = st::pyramid_match(c.hay, c.needle, MatchStrategy::GrayscaleNcc, threshold);
      ASSERT_TRUE(hit.has_value()) << hit.error().text();
      EXPECT_TRUE(at_plain_place(plain, {hit->x, hit->y}))
          << "found at (" << hit->x << "," << hit->y << ") with " << hit->score << ", the own place scores "
          << plain.best << " at " << plain.at;
    }
    auto hit = matcher.match_template(frame_of(rgba_of_grey(c.hay)), rgba_of_grey(c.needle),
                                      do_zave::default_strategies(), 0.85f);
    ASSERT_TRUE(hit.has_value()) << hit.error().message();
    EXPECT_TRUE(at_plain_place(plain, {hit->x, hit->y})) << "(" << hit->x << "," << hit->y << ")";
  }
}

// The screen as the cut's own place shows it a little changed.
enum class Change { OnePixel, Noise, Scaled, Brighter };

TEST(OwnPlace, WhereAPlainSearchFindsTheOwnPlaceClearlySoDoesTheStagedSearch) {
  std::vector<std::pair<std::string, cv::Mat>> screens;
  screens.emplace_back("button wall", grey_of(button_wall().image));
  screens.emplace_back("desktop", grey_of(synthetic_desktop(1.0).image));
  for (const char* name : {"gtk/factory-light", "gtk/demo-light", "gtk/factory-dark", "gnome_dialog"}) {
    const cv::Mat grey = cv::imread(kFixtures + name + ".png", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(grey.empty()) << name;
    screens.emplace_back(name, grey);
  }
  const cv::Size sizes[] = {{64, 64}, {128, 44}, {96, 32},  {125, 43}, {200, 150},
                            {48, 20}, {32, 32},  {128, 32}, {40, 40},  {160, 90}};
  std::mt19937 rng(1234);
  int compared = 0;
  for (const auto& [name, screen] : screens) {
    for (int i = 0; i < 24; ++i) {
      const cv::Size size = sizes[rng() % std::size(sizes)];
      const cv::Point at(int(rng() % unsigned(screen.cols - size.width)),
                         int(rng() % unsigned(screen.rows - size.height)));
      const auto change = Change(rng() % 4);
      cv::Mat hay = screen;
      cv::Mat needle = screen(cv::Rect(at, size)).clone();
      switch (change) {
        case Change::OnePixel:
          needle.at<uchar>(int(rng() % unsigned(size.height)), int(rng() % unsigned(size.width))) += 60;
          break;
        case Change::Noise: hay = with_noise(screen, 3, rng()); break;
        case Change::Scaled: {
          cv::Mat scaled;
          cv::resize(needle, scaled, cv::Size(), 0.98, 0.98, cv::INTER_AREA);
          needle = scaled;
          break;
        }
        case Change::Brighter: needle.convertTo(needle, CV_8U, 0.9, 20); break;
      }
      const Plain plain = plain_search(hay, needle);
      // Only where the plain search is right, and clearly so.
      if (std::abs(plain.at.x - at.x) > 2 || std::abs(plain.at.y - at.y) > 2 || plain.lead <= 1e-3f) continue;
      ++compared;
      SCOPED_TRACE(::testing::Message() << name << ": " << size << " cut at " << at << ", change " << int(change)
                                        << ", own place " << plain.best << ", lead " << plain.lead);
      auto hit = st::pyramid_match(hay, needle, MatchStrategy::GrayscaleNcc, 0.85f);
      ASSERT_TRUE(hit.has_value()) << hit.error().text();
      expect_as_plain(plain, *hit, hay, needle, 0.85f);
    }
  }
  // Most cuts are clearly at their own place; the table must not go empty.
  EXPECT_GT(compared, 60);

  // Widgets whose fine texture the shrinking wipes out but not their shading
  // (dithered, hatched, stippled), on a screen where the widget's shading
  // runs the other way (another state of it): at full size the texture
  // carries the score, at half size only the shading is left, and there the
  // own place looks like no copy at all.
  const cv::Mat factory = cv::imread(kFixtures + "gtk/factory-light.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(factory.empty());
  const cv::Point widget(301, 203);
  int textured = 0;
  for (const Texture texture : {Texture::Checker, Texture::Hatch, Texture::Stipple}) {
    for (const cv::Size size : {cv::Size(64, 64), cv::Size(96, 48), cv::Size(128, 128)}) {
      for (const int ramp : {20, 34, 38, 40}) {
        cv::Mat hay = factory.clone();
        textured_widget(size, texture, ramp, true).copyTo(hay(cv::Rect(widget, size)));
        const cv::Mat needle = textured_widget(size, texture, ramp, false);
        const Plain plain = plain_search(hay, needle);
        if (!plain.zone.contains(widget) || plain.lead <= 1e-3f) continue;
        ++textured;
        SCOPED_TRACE(::testing::Message() << "texture " << int(texture) << ", " << size << ", ramp " << ramp
                                          << ", own place " << plain.best);
        auto hit = st::pyramid_match(hay, needle, MatchStrategy::GrayscaleNcc, 0.85f);
        ASSERT_TRUE(hit.has_value()) << hit.error().text();
        expect_as_plain(plain, *hit, hay, needle, 0.85f);
      }
    }
  }
  EXPECT_GT(textured, 20);
}

// A button face shaded from `top` to `bottom` with a 1-px frame.
void shaded_button(cv::Mat& screen, const cv::Rect& r, int top, int bottom) {
  for (int y = 0; y < r.height; ++y)
    screen.row(r.y + y).colRange(r.x, r.x + r.width).setTo(top + (bottom - top) * y / (r.height - 1));
  cv::rectangle(screen, r, cv::Scalar(150), 1);
}

TEST(OwnPlace, ALabelOverAShadingThatRunsTheOtherWayIsFoundAtItsPlace) {
  // A labelled button among empty ones shaded as the cut is, while the
  // labelled one is shaded the other way (another state of it): at full
  // size the label carries its score above every empty face, at half size
  // only the shading is left and the own place there scores about 0.2. Cut
  // at 0.7 it was found on an empty face (0.709 where its own place scores
  // 0.714), at 0.8 missed (0.801). The taller button is searched through
  // two shrunk stages.
  int compared = 0;
  for (const cv::Size size : {cv::Size(140, 36), cv::Size(140, 40)}) {
    for (const auto& [face_top, face_bottom] : {std::pair{250, 170}, std::pair{235, 200}}) {
      for (const auto& [own_top, own_bottom] : {std::pair{220, 236}, std::pair{200, 236}}) {
        for (const int ink : {70, 100}) {
          cv::Mat screen(1080, 1920, CV_8UC1, cv::Scalar(236));
          for (int y = 100; y < 1000; y += 100) {
            for (int x = 100; x < 1800; x += 180) shaded_button(screen, {{x, y}, size}, face_top, face_bottom);
          }
          const cv::Point own(640, 300);
          shaded_button(screen, {own, size}, own_top, own_bottom);
          cv::putText(screen, "Speichern", own + cv::Point(14, 25), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(ink), 1,
                      cv::LINE_AA);
          cv::Mat cut(size.height + 20, size.width + 20, CV_8UC1, cv::Scalar(236));
          shaded_button(cut, {{10, 10}, size}, face_top, face_bottom);
          cv::putText(cut, "Speichern", {24, 35}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(60), 1, cv::LINE_AA);
          const cv::Mat needle = cut(cv::Rect({10, 10}, size)).clone();
          const Plain plain = plain_search(screen, needle);
          if (!plain.zone.contains(own) || plain.lead <= 1e-3f) continue;
          for (const float threshold : {0.6f, 0.7f, 0.8f}) {
            ++compared;
            SCOPED_TRACE(::testing::Message() << size << ", faces " << face_top << "-" << face_bottom << ", own "
                                              << own_top << "-" << own_bottom << ", ink " << ink << ", own place "
                                              << plain.best << " at threshold " << threshold);
            auto hit = st::pyramid_match(screen, needle, MatchStrategy::GrayscaleNcc, threshold);
            ASSERT_TRUE(hit.has_value()) << hit.error().text();
            expect_as_plain(plain, *hit, screen, needle, threshold);
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 24);
}

// The widgets of the other programs' fixture (GTK 4, libadwaita, Qt, Tk,
// xterm, a browser page) on their screens scaled to 0.98, the cuts at full
// size: where the plain search puts one at its own place, clearly above every
// look-alike, so does the staged search. Elsewhere the plain search is wrong
// too (a look-alike at full size scores above the scaled own place).
TEST(OwnPlace, OnAScreenScaledTo098TheWidgetsClearlyAtTheirPlaceAreFoundThere) {
  const std::string folder = kFixtures + "programs/";
  std::ifstream table(folder + "cuts.txt");
  ASSERT_TRUE(table.good());
  std::map<std::string, cv::Mat> scaled;
  int compared = 0;
  int light = 0;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string kind, name, shot;
    cv::Rect at;
    if (!(words >> kind) || kind != "cut") continue;
    words >> name >> shot >> at.x >> at.y >> at.width >> at.height;
    ASSERT_FALSE(words.fail()) << line;
    if (!shot.ends_with("-light")) continue;
    ++light;
    const cv::Mat grey = cv::imread(folder + shot + ".png", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(grey.empty()) << shot;
    auto& screen = scaled[shot];
    if (screen.empty()) cv::resize(grey, screen, cv::Size(), 0.98, 0.98, cv::INTER_AREA);
    const cv::Mat needle = grey(at).clone();
    // The scaled widget lies centred where its middle went.
    const cv::Point own(int(std::lround((at.x + at.width / 2.0) * 0.98 - at.width / 2.0)),
                        int(std::lround((at.y + at.height / 2.0) * 0.98 - at.height / 2.0)));
    const Plain plain = plain_search(screen, needle);
    if (plain.best < 0.85f || std::abs(plain.at.x - own.x) > 3 || std::abs(plain.at.y - own.y) > 3 ||
        plain.lead <= 1e-3f) {
      continue;
    }
    ++compared;
    SCOPED_TRACE(::testing::Message() << name << " of " << shot << ", own place " << plain.best << " at " << plain.at
                                      << ", lead " << plain.lead);
    auto hit = st::pyramid_match(screen, needle, MatchStrategy::GrayscaleNcc, 0.85f);
    ASSERT_TRUE(hit.has_value()) << hit.error().text();
    EXPECT_TRUE(at_plain_place(plain, {hit->x, hit->y}))
        << "found at (" << hit->x << "," << hit->y << ") with " << hit->score;
  }
  std::printf("%d of %d cuts clearly at their own place on the scaled screens\n", compared, light);
  EXPECT_GT(compared, 20);
}

TEST(MissScore, BelowThresholdHoldsTheBestScoreFoundNeverAboveThePlainBest) {
  // Inverted cuts of a real screenshot searched in grey: the best place is
  // far below every threshold. The search passes over what cannot reach the
  // threshold, so a miss costs about what a hit costs; the score it reports
  // is that of a real place, never above the plain search's best.
  const cv::Mat bgr = cv::imread(kFixtures + "gnome_korvane_page.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty());
  const CapturedFrame frame = frame_of(rgba_of(bgr));
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  TemplateMatcher matcher;
  const MatchStrategy strategies[] = {MatchStrategy::GrayscaleNcc};
  for (const cv::Rect& r : {cv::Rect(667, 277, 76, 49), cv::Rect(216, 199, 105, 49)}) {
    const cv::Mat inverted = 255 - bgr(r);
    cv::Mat needle;
    cv::cvtColor(inverted, needle, cv::COLOR_BGR2GRAY);
    const Plain plain = plain_search(grey, needle);
    for (const float threshold : {0.5f, 0.7f, 0.9f, 0.97f}) {
      SCOPED_TRACE(::testing::Message() << r << " at " << threshold);
      auto hit = matcher.match_template(frame, rgba_of(inverted), strategies, threshold);
      ASSERT_FALSE(hit.has_value());
      ASSERT_EQ(hit.error().kind(), do_zave::CoreError::Kind::BelowThreshold);
      EXPECT_LE(hit.error().score(), plain.best + 1e-4f);
      auto spot = st::pyramid_match(grey, needle, MatchStrategy::GrayscaleNcc, threshold);
      ASSERT_TRUE(spot.has_value()) << spot.error().text();
      EXPECT_EQ(spot->score, hit.error().score());
      expect_as_plain(plain, *spot, grey, needle, threshold);
    }
  }
}

}  // namespace
