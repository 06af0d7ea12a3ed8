#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.hpp"
#include "qv_match/strategies.hpp"

namespace {

using do_zave::MatchStrategy;
using namespace qv_match::strategies;
using namespace qv_match::testing;

std::vector<cv::DMatch> good_matches(int count, int train_idx_mod) {
  std::vector<cv::DMatch> good;
  for (int i = 0; i < count; ++i) good.emplace_back(i, i % train_idx_mod, 10.0f);
  return good;
}

TEST(OrbLowe, RatioTestIsStrictAndNeedsTwoNeighbours) {
  const std::vector<std::vector<cv::DMatch>> knn = {
      {cv::DMatch(0, 5, 29.0f), cv::DMatch(0, 6, 40.0f)},  // 29 < 30: good
      {cv::DMatch(1, 7, 30.0f), cv::DMatch(1, 8, 40.0f)},  // equal to 0.75 x 40: not good
      {cv::DMatch(2, 9, 1.0f)},                            // one neighbour only: dropped
      {},
      {cv::DMatch(4, 3, 0.0f), cv::DMatch(4, 4, 1.0f)},
  };
  const auto good = lowe_filter(knn);
  ASSERT_EQ(good.size(), 2u);
  EXPECT_EQ(good[0].queryIdx, 0);
  EXPECT_EQ(good[0].trainIdx, 5);
  EXPECT_EQ(good[1].queryIdx, 4);
  EXPECT_EQ(good[1].trainIdx, 3);
}

TEST(OrbBox, SevenGoodMatchesAreTooFewEightAreEnough) {
  const std::vector<cv::KeyPoint> hay(8, cv::KeyPoint(cv::Point2f(3, 4), 31));
  auto seven = orb_hit_from_matches(good_matches(7, 8), hay, 40);
  ASSERT_FALSE(seven.has_value());
  EXPECT_EQ(seven.error().message,
            "ORB: nur 7 gute Matches nach Lowe-Filter (Mindestens 8 nötig). Template evtl. zu klein oder unverwandt "
            "zum Bild.");
  EXPECT_EQ(seven.error().code, -2);
  EXPECT_TRUE(orb_hit_from_matches(good_matches(8, 8), hay, 40).has_value());
}

TEST(OrbBox, AllMatchesOnOnePointGiveAOnePixelBox) {
  const std::vector<cv::KeyPoint> hay = {cv::KeyPoint(cv::Point2f(0, 0), 31),
                                         cv::KeyPoint(cv::Point2f(41.5f, 7.4f), 31)};
  std::vector<cv::DMatch> good(10, cv::DMatch(0, 1, 3.0f));
  auto hit = orb_hit_from_matches(good, hay, 10);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->x, 42);  // 41.5 rounds away from zero
  EXPECT_EQ(hit->y, 7);
  EXPECT_EQ(hit->w, 1u);
  EXPECT_EQ(hit->h, 1u);
  EXPECT_EQ(hit->score, 1.0f);
  EXPECT_EQ(hit->strategy, MatchStrategy::OrbFeatures);
}

TEST(OrbBox, BoxSpansTheMatchedPointsAndScoreIsTheirShare) {
  std::vector<cv::KeyPoint> hay;
  for (int i = 0; i < 20; ++i) hay.emplace_back(cv::Point2f(100.0f + i, 50.0f + 2 * i), 31);
  auto hit = orb_hit_from_matches(good_matches(20, 20), hay, 40);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->x, 100);
  EXPECT_EQ(hit->y, 50);
  EXPECT_EQ(hit->w, 19u);
  EXPECT_EQ(hit->h, 38u);
  EXPECT_EQ(hit->score, 0.5f);
  EXPECT_EQ(hit->matched_index, 0u);
}

TEST(OrbStrategy, UniformTemplateHasNoKeypoints) {
  const cv::Mat hay = rgba_to_bgr_mat(rectangles(640, 480, 3, 80)).value();
  const cv::Mat needle = rgba_to_bgr_mat(uniform(80, 80, 40, 90, 200)).value();
  auto r = orb_strategy(hay, needle);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("ORB: keine Keypoints (haystack=")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(", needle=0). Bild zu texturarm oder zu klein für ORB-Patch-Größe (31×31)."))
      << r.error().message;
  EXPECT_EQ(r.error().code, -2);
}

TEST(OrbStrategy, TexturedPatchIsBoxedInsideThePastedRectangle) {
  // Flat background: every haystack feature lies on the pasted patch.
  RgbaImage screen = uniform(800, 600, 90, 90, 90);
  const RgbaImage patch = rectangles(240, 180, 17, 40);
  const int px = 310, py = 205;
  paste(screen, patch, px, py);
  const cv::Mat hay = rgba_to_bgr_mat(screen).value();
  const cv::Mat needle = rgba_to_bgr_mat(patch).value();
  auto hit = orb_strategy(hay, needle);
  ASSERT_TRUE(hit.has_value()) << hit.error().text();
  EXPECT_EQ(hit->strategy, MatchStrategy::OrbFeatures);
  EXPECT_GE(hit->x, px);
  EXPECT_GE(hit->y, py);
  EXPECT_LE(hit->x + int(hit->w), px + 240);
  EXPECT_LE(hit->y + int(hit->h), py + 180);
  EXPECT_GT(hit->w, 20u);
  EXPECT_GT(hit->h, 20u);
  EXPECT_GT(hit->score, 0.0f);
  EXPECT_LE(hit->score, 1.0f);
}

}  // namespace
