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

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "confirmation.hpp"
#include "copy_search.hpp"
#include "correlation.hpp"
#include "guard.hpp"
#include "qv_log/log.hpp"
#include "qv_match/strategies.hpp"
#include "staged_search.hpp"

namespace qv_match {

using do_zave::CoreError;
using do_zave::CoreResult;
using do_zave::MatchStrategy;
using qv_runtime::MatchHit;
using strategies::StrategyResult;

namespace {
constexpr std::string_view kTarget = "qv_match";
constexpr std::string_view kStrategiesTarget = "qv_match::strategies";
// How many places beside a disabled twin are tried for one the contrast of
// which a theme gives.
constexpr int kTwinTries = 3;

bool is_fallback(MatchStrategy strategy) {
  return strategy == MatchStrategy::EqualizedNcc || strategy == MatchStrategy::EdgeBased;
}

// What the plain grey picture of one call shows, searched once and shared by
// the strategies of the chain: GrayscaleNcc's search, and whether any place
// could confirm a fallback's hit at all.
class GreyPicture {
 public:
  GreyPicture(const cv::Mat& haystack, const cv::Mat& needle, float threshold, bool fallbacks)
      : haystack_(haystack), needle_(needle), threshold_(threshold), fallbacks_(fallbacks), staged_(haystack, needle) {}
  const cv::Mat& haystack() const { return haystack_; }
  const cv::Mat& needle() const { return needle_; }
  // GrayscaleNcc's search at the threshold; where fallbacks follow, it
  // passes over no place that could confirm one of their hits.
  const StrategyResult& search();
  // Whether some place could be confirmed as the same picture in other tones,
  // or as an inverted one: where none is, no fallback's hit can count.
  bool same_tones_possible();
  bool inverted_possible();
  // Whether a hit at `at` with grey score `own` stands out from every other
  // place of the screen.
  strategies::StepResult<bool> stands_out(cv::Point at, float own);
  // GrayscaleNcc's hit: the search's, unless its place shows the needle at a
  // contrast no theme gives (a disabled twin) and another place reaches the
  // threshold (and kSamePicture) at one that does.
  StrategyResult not_a_twin();

 private:
  const cv::Mat& haystack_;
  const cv::Mat& needle_;
  float threshold_;
  bool fallbacks_;
  // One pyramid of the grey images for every search of them.
  strategies::StagedSearch staged_;
  std::optional<StrategyResult> search_;
  std::optional<bool> inverted_possible_;
};

StrategyResult confirmed_hit(MatchStrategy strategy, GreyPicture& grey, float threshold);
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
  GreyPicture grey(*hay_grey, *needle_grey, threshold, std::ranges::any_of(strategies, is_fallback));
  return strategies::select_hit(strategies, threshold,
                                [&](MatchStrategy strategy) { return confirmed_hit(strategy, grey, threshold); });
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
// grey score there, and the chain goes on. Where no place of the grey
// picture could confirm a hit, the fallback is not searched at all and
// counts with the grey picture's best.
StrategyResult confirmed_hit(MatchStrategy strategy, GreyPicture& grey, float threshold) {
  if (strategy == MatchStrategy::GrayscaleNcc) return grey.not_a_twin();
  if (!is_fallback(strategy)) return strategies::run_strategy_grey(strategy, grey.haystack(), grey.needle(), threshold);
  // Equalising maps each image's tones through a rising curve, so an
  // inverted copy stays inverted and scores about -1: EqualizedNcc can only
  // find the same picture in other tones. Edges are alike either way.
  const bool could_count = grey.same_tones_possible() ||
                           (strategy == MatchStrategy::EdgeBased && grey.inverted_possible());
  if (!could_count) {
    MatchHit hit = *grey.search();
    hit.strategy = strategy;
    qv_log::debug(kStrategiesTarget, "ohne graubild-kandidaten nicht gesucht",
                  {qv_log::field("strategy", do_zave::strategy_name(strategy)),
                   qv_log::field("grey_score", hit.score)});
    return hit;
  }
  auto hit = strategies::run_strategy_grey(strategy, grey.haystack(), grey.needle(), threshold);
  if (!hit || !(hit->score >= threshold)) return hit;
  const cv::Point at(hit->x, hit->y);
  auto own = strategies::grey_score_at(grey.haystack(), grey.needle(), at);
  if (!own) return std::unexpected(own.error());
  bool confirmed = strategies::grey_confirms(*own, threshold);
  if (confirmed && !strategies::inverted_copy(*own)) {
    // The same picture in other tones: what the grey score misses must be
    // the tones', not a part of the needle that the spot lacks.
    confirmed = strategies::retone_explains(grey.needle(), grey.haystack()(cv::Rect(at, grey.needle().size())));
  }
  if (confirmed) {
    // The grey picture must tell the hit from every other place, not only
    // resemble the needle: an absent icon's fallback hit on another icon
    // scores as high in grey as a neighbour does.
    auto stands_out = grey.stands_out(at, *own);
    if (!stands_out) return std::unexpected(stands_out.error());
    confirmed = *stands_out;
  }
  if (confirmed) return hit;
  qv_log::debug(kStrategiesTarget, "treffer ohne graubild-bestätigung verworfen",
                {qv_log::field("strategy", do_zave::strategy_name(strategy)), qv_log::field("score", hit->score),
                 qv_log::field("grey_score", *own), qv_log::field("x", hit->x), qv_log::field("y", hit->y)});
  hit->score = *own;
  return hit;
}

StrategyResult GreyPicture::not_a_twin() {
  // Only the same picture has a twin: below kSamePicture (at a threshold as
  // low as the anchor test's) a place is no copy of the needle at all.
  const float level = std::max(threshold_, strategies::kSamePicture);
  const StrategyResult& found = search();
  if (!found || !(found->score >= level)) return found;
  const auto contrast_at = [&](const MatchHit& hit) {
    return strategies::contrast_ratio(needle_, haystack_(cv::Rect(hit.x, hit.y, needle_.cols, needle_.rows)));
  };
  const float contrast = contrast_at(*found);
  if (strategies::contrast_of_a_theme(contrast)) return found;
  // The same picture at another contrast is what a widget's disabled state
  // shows beside the enabled one: the places that reach the threshold too
  // are tried, best first, the twins found passed over.
  const cv::Size result(haystack_.cols - needle_.cols + 1, haystack_.rows - needle_.rows + 1);
  strategies::SearchBounds bounds;
  bounds.threshold = level;
  bounds.excluded = {strategies::own_zone(result, {found->x, found->y}, needle_.size())};
  for (int tries = 0; tries < kTwinTries; ++tries) {
    const auto other = staged_.search(MatchStrategy::GrayscaleNcc, bounds);
    if (!other || !(other->score >= level)) break;
    if (strategies::contrast_of_a_theme(contrast_at(*other))) {
      qv_log::debug(kStrategiesTarget, "ausgegrauter zwilling übergangen",
                    {qv_log::field("x", found->x), qv_log::field("y", found->y), qv_log::field("contrast", contrast),
                     qv_log::field("score", found->score)});
      return other;
    }
    bounds.excluded.push_back(strategies::own_zone(result, {other->x, other->y}, needle_.size()));
  }
  // Found, but not silently: the place may be the twin of a widget the
  // screen does not show as the cut does.
  qv_log::warn(kTarget, "treffer mit abweichendem kontrast (ausgegrauter zwilling?)",
               {qv_log::field("x", found->x), qv_log::field("y", found->y), qv_log::field("contrast", contrast),
                qv_log::field("score", found->score)});
  return found;
}

const StrategyResult& GreyPicture::search() {
  if (!search_) {
    // A fallback's hit needs a grey score of kSamePicture where it is the
    // same picture in other tones: the search passes over no such place.
    // Such a place counts only where it stands out from every other.
    strategies::SearchBounds bounds;
    bounds.threshold = threshold_;
    if (fallbacks_) {
      bounds.stand_out = strategies::score_to_stand_out;
      bounds.level = std::min(threshold_, strategies::kSamePicture);
    }
    search_ = staged_.search(MatchStrategy::GrayscaleNcc, bounds);
    // Its hit is judged at the threshold, as every strategy's is.
  }
  return *search_;
}

bool GreyPicture::same_tones_possible() {
  // A search that failed tells nothing: the fallbacks decide.
  const StrategyResult& same = search();
  return !same || same->score >= strategies::kSamePicture;
}

bool GreyPicture::inverted_possible() {
  if (!inverted_possible_) {
    // An inverted copy counts only where it stands out over every other
    // inverted place, so the search need not look below what would.
    strategies::SearchBounds bounds;
    bounds.threshold = 1.0f;
    bounds.stand_out = strategies::score_to_stand_out;
    bounds.level = -strategies::kInverted;
    bounds.inverted = true;
    const auto inverted = staged_.search(MatchStrategy::GrayscaleNcc, bounds);
    inverted_possible_ = !inverted || inverted->score >= -strategies::kInverted;
  }
  return *inverted_possible_;
}

strategies::StepResult<bool> GreyPicture::stands_out(cv::Point at, float own) {
  const cv::Size result(haystack_.cols - needle_.cols + 1, haystack_.rows - needle_.rows + 1);
  const cv::Rect zone = strategies::own_zone(result, at, needle_.size());
  // Where the zone covers every place, nothing tells the hit from another.
  if (zone.size() == result) return false;
  const bool inverted = strategies::inverted_copy(own);
  const float score = inverted ? -own : own;
  if (inverted) {
    // The best inverted place of the zone, from the zone's own map.
    const cv::Mat view = haystack_(cv::Rect(zone.tl(), zone.size() + needle_.size() - cv::Size(1, 1)));
    auto map = strategies::correlation_map(view, needle_);
    if (!map) return std::unexpected(map.error());
    const cv::Mat flipped = -*map;
    const auto zone_best = strategies::arg_max(flipped);
    if (zone_best && !strategies::at_zone_best(score, zone_best->score)) return false;
  }
  // The best rival away from the zone, sought no lower than where it would
  // refute the hit.
  strategies::SearchBounds bounds;
  bounds.threshold = strategies::rival_limit(score);
  bounds.excluded = {zone};
  bounds.inverted = inverted;
  const auto rival = staged_.search(MatchStrategy::GrayscaleNcc, bounds);
  if (!rival) return std::unexpected(rival.error());
  return strategies::leads(score, rival->score);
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
