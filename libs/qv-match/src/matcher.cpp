#include "qv_match/matcher.hpp"

#include <fmt/format.h>

#include "qv_log/log.hpp"
#include "qv_match/strategies.hpp"

namespace qv_match {

using do_zave::CoreError;
using do_zave::CoreResult;
using do_zave::MatchStrategy;
using qv_runtime::MatchHit;

namespace {
constexpr std::string_view kTarget = "qv_match";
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
    return strategies::select_hit(strategies, threshold, [&](MatchStrategy strategy) -> strategies::StrategyResult {
      if (strategy == MatchStrategy::OrbFeatures)
        return strategies::run_strategy_grey(strategy, *hay_grey, *needle_grey);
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
    return strategies::confirmed_hit(strategy, *hay_grey, *needle_grey, threshold);
  });
}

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
