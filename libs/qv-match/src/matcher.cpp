// The matcher's chain, read from the top: match_template checks and converts
// the images once; select_hit tries the strategies in order and takes the
// first hit that reaches the threshold; confirmed_hit runs one strategy and
// lets the plain grey picture judge a fallback's hit; run_strategy_grey
// prepares the images as the strategy needs them and searches.
//
// The searches live beside it: staged_search.cpp (the pyramid),
// correlation.cpp with direct_kernel.cpp (the maps and scores),
// copy_search.cpp (copies of the needle), confirmation.cpp (the grey
// picture's predicates), preparation.cpp (conversions), orb.cpp.

#include "qv_match/matcher.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "confirmation.hpp"
#include "copy_search.hpp"
#include "correlation.hpp"
#include "guard.hpp"
#include "qv_log/log.hpp"
#include "qv_match/strategies.hpp"

namespace qv_match {

using do_zave::CoreError;
using do_zave::CoreResult;
using do_zave::MatchStrategy;
using qv_runtime::MatchHit;
using strategies::StrategyResult;

namespace {
constexpr std::string_view kTarget = "qv_match";
constexpr std::string_view kStrategiesTarget = "qv_match::strategies";

StrategyResult confirmed_hit(MatchStrategy strategy, const cv::Mat& haystack_grey, const cv::Mat& needle_grey,
                             float threshold);
}  // namespace

CoreResult<MatchHit> TemplateMatcher::match_template(const do_zave::CapturedFrame& haystack,
                                                     const do_zave::RgbaImage& templ,
                                                     std::span<const MatchStrategy> strategies, float threshold) {
  if (strategies.empty()) return std::unexpected(CoreError::match("no strategies given"));
  if (templ.width == 0 || templ.height == 0) return std::unexpected(CoreError::match("template is empty"));
  const do_zave::RgbaImage& image = haystack.image;
  if (templ.width > image.width || templ.height > image.height) {
    return std::unexpected(CoreError::match(fmt::format("template ({}×{}) bigger than haystack ({}×{})", templ.width,
                                                        templ.height, image.width, image.height)));
  }
  // Converted to grey once; every strategy prepares its own images from these.
  auto hay_grey = strategies::rgba_to_grey_mat(image);
  if (!hay_grey) {
    return std::unexpected(CoreError::match(fmt::format("haystack convert: {}", hay_grey.error().text())));
  }
  auto needle_grey = strategies::rgba_to_grey_mat(templ);
  if (!needle_grey) {
    return std::unexpected(CoreError::match(fmt::format("template convert: {}", needle_grey.error().text())));
  }
  if (strategies::without_texture(*needle_grey)) {
    // One plain tone scores alike everywhere: only an identical copy is a
    // place it can be told to be. Feature matching finds no points in it.
    const auto copy = strategies::first_identical_copy(image, templ);
    return strategies::select_hit(strategies, threshold, [&](MatchStrategy strategy) -> StrategyResult {
      if (strategy == MatchStrategy::OrbFeatures) {
        return strategies::run_strategy_grey(strategy, *hay_grey, *needle_grey);
      }
      MatchHit hit;
      hit.x = copy ? copy->x : 0;
      hit.y = copy ? copy->y : 0;
      hit.w = templ.width;
      hit.h = templ.height;
      hit.score = copy ? 1.0f : 0.0f;
      hit.strategy = strategy;
      return hit;
    });
  }
  return strategies::select_hit(strategies, threshold, [&](MatchStrategy strategy) {
    return confirmed_hit(strategy, *hay_grey, *needle_grey, threshold);
  });
}

namespace strategies {

CoreResult<MatchHit> select_hit(std::span<const MatchStrategy> strategies, float threshold, const StrategyRunner& run) {
  bool have_best = false;
  float best_score = 0;
  for (const MatchStrategy strategy : strategies) {
    const std::string_view name = do_zave::strategy_name(strategy);
    qv_log::debug(kTarget, "→ probiere", {qv_log::field("strategy", name)});
    auto hit = run(strategy);
    if (!hit) {
      qv_log::debug(kTarget, "strategie fehlgeschlagen",
                    {qv_log::field("strategy", name), qv_log::field("error", hit.error().text())});
      continue;
    }
    qv_log::debug(kTarget, "ergebnis", {qv_log::field("strategy", name), qv_log::field("score", hit->score)});
    if (hit->score >= threshold) return *hit;
    // Strictly greater: on a tie the earlier strategy's score stays.
    if (!have_best || hit->score > best_score) {
      have_best = true;
      best_score = hit->score;
    }
  }
  if (!have_best) return std::unexpected(CoreError::match("all strategies failed"));
  return std::unexpected(CoreError::below_threshold(best_score, threshold));
}

}  // namespace strategies

namespace {

// A fallback strategy's hit (EqualizedNcc, EdgeBased) at or above the
// threshold counts only where the plain grey picture confirms it at its spot
// and tells that spot from every other place; otherwise it counts with its
// grey score there, and the chain goes on.
StrategyResult confirmed_hit(MatchStrategy strategy, const cv::Mat& haystack_grey, const cv::Mat& needle_grey,
                             float threshold) {
  auto hit = strategies::run_strategy_grey(strategy, haystack_grey, needle_grey, threshold);
  const bool fallback = strategy == MatchStrategy::EqualizedNcc || strategy == MatchStrategy::EdgeBased;
  if (!hit || !fallback || !(hit->score >= threshold)) return hit;
  const cv::Point at(hit->x, hit->y);
  auto grey = strategies::grey_score_at(haystack_grey, needle_grey, at);
  if (!grey) return std::unexpected(grey.error());
  const bool inverted = strategies::inverted_copy(*grey);
  bool confirmed = strategies::grey_confirms(*grey, threshold);
  if (confirmed && !inverted) {
    // The same picture in other tones: what the grey score misses must be
    // the tones', not a part of the needle that the spot lacks.
    confirmed = strategies::retone_explains(needle_grey, haystack_grey(cv::Rect(at, needle_grey.size())));
  }
  if (confirmed) {
    // The grey picture must tell the hit from every other place, not only
    // resemble the needle: an absent icon's fallback hit on another icon
    // scores as high in grey as a neighbour does. Only fallback hits come
    // here; the whole grey map is worth it.
    auto map = strategies::correlation_map(haystack_grey, needle_grey);
    if (!map) return std::unexpected(map.error());
    confirmed = inverted ? strategies::inverted_stands_out(*map, at, needle_grey.size())
                         : strategies::stands_out(*map, at, needle_grey.size());
  }
  if (confirmed) return hit;
  qv_log::debug(kStrategiesTarget, "treffer ohne graubild-bestätigung verworfen",
                {qv_log::field("strategy", do_zave::strategy_name(strategy)), qv_log::field("score", hit->score),
                 qv_log::field("grey_score", *grey), qv_log::field("x", hit->x), qv_log::field("y", hit->y)});
  hit->score = *grey;
  return hit;
}

strategies::StepResult<cv::Mat> equalized(const cv::Mat& grey) {
  return strategies::detail::guarded([&]() -> strategies::StepResult<cv::Mat> {
    cv::Mat out;
    cv::equalizeHist(grey, out);
    return out;
  });
}

}  // namespace

namespace strategies {

StrategyResult run_strategy_grey(MatchStrategy strategy, const cv::Mat& haystack_grey, const cv::Mat& needle_grey,
                                 float threshold) {
  switch (strategy) {
    case MatchStrategy::GrayscaleNcc: return pyramid_match(haystack_grey, needle_grey, strategy, threshold);
    case MatchStrategy::EqualizedNcc: {
      auto hay = equalized(haystack_grey);
      if (!hay) return std::unexpected(hay.error());
      auto needle = equalized(needle_grey);
      if (!needle) return std::unexpected(needle.error());
      return pyramid_match(*hay, *needle, strategy, threshold);
    }
    case MatchStrategy::EdgeBased: {
      auto hay = edge_prepare_grey(haystack_grey);
      if (!hay) return std::unexpected(hay.error());
      auto needle = edge_prepare_grey(needle_grey);
      if (!needle) return std::unexpected(needle.error());
      return pyramid_match(*hay, *needle, strategy, threshold);
    }
    case MatchStrategy::OrbFeatures: return orb_strategy_grey(haystack_grey, needle_grey);
  }
  return std::unexpected(StrategyError{"unknown match strategy", cv::Error::StsBadArg});
}

}  // namespace strategies

bool TemplateMatcher::supports_strategy(MatchStrategy strategy) {
  switch (strategy) {
    case MatchStrategy::GrayscaleNcc:
    case MatchStrategy::EqualizedNcc:
    case MatchStrategy::EdgeBased:
    case MatchStrategy::OrbFeatures: return true;
  }
  return false;
}

std::shared_ptr<qv_runtime::AnchorMatcher> make_matcher() { return std::make_shared<TemplateMatcher>(); }

}  // namespace qv_match
