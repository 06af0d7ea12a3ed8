#include <optional>
#include <vector>

#include <fmt/format.h>

#include "image_io.hpp"
#include "qv_log/log.hpp"
#include "qv_runtime/runtime.hpp"

namespace qv_runtime {
namespace {

constexpr std::string_view kTarget = "qv_runtime";
// At this threshold every computed score comes back as a hit, so the true
// best score can be read.
constexpr float kNoThreshold = -1.0f;

struct LoadedSample {
  RgbaImage image;
  std::size_t index = 0;
};

// The score of one strategy for one sample; none when the match fails.
std::optional<float> score_of(AnchorMatcher& matcher, const CapturedFrame& frame, const RgbaImage& image,
                              MatchStrategy s) {
  const MatchStrategy one[] = {s};
  auto r = matcher.match_template(frame, image, one, kNoThreshold);
  if (!r) return std::nullopt;
  return r->score;
}

// `best` raised to `score` when larger; a NaN score never replaces a number.
float raised(float best, const std::optional<float>& score) { return score && *score > best ? *score : best; }

}  // namespace

CoreResult<AnchorTestResult> Runtime::test_anchor(std::string_view name) const {
  // A test never clears or reads the abort flag: it belongs to a run that may be going on.
  auto anchor = get_anchor(name);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  auto frame = capture_screen0_with(nullptr);
  if (!frame) return std::unexpected(std::move(frame.error()));
  forget_position(name);

  std::vector<LoadedSample> loaded;
  for (std::size_t i = 0; i < anchor->samples.size(); ++i) {
    const std::filesystem::path full = anchors_dir_ / anchor->samples[i].path;
    auto img = detail::load_sample_image(anchors_dir_, anchor->samples[i].path);
    if (!img) {
      qv_log::warn(kTarget, "asset load failed (test)",
                   {qv_log::field("path", full.string()), qv_log::field("error", img.error())});
      continue;
    }
    loaded.push_back(LoadedSample{std::move(*img), i});
  }

  // One single-strategy match per (strategy, sample) pair, read both per
  // strategy and per sample; none where the matcher lacks the strategy.
  const std::size_t count = anchor->strategies.size();
  std::vector<bool> supported(count);
  std::vector<std::vector<std::optional<float>>> scores(count);
  for (std::size_t k = 0; k < count; ++k) {
    const MatchStrategy s = anchor->strategies[k];
    supported[k] = matcher_->supports_strategy(s);
    if (!supported[k]) continue;
    for (const auto& l : loaded) scores[k].push_back(score_of(*matcher_, *frame, l.image, s));
  }

  AnchorTestResult result;
  result.threshold = anchor->threshold;
  for (std::size_t k = 0; k < count; ++k) {
    StrategyScore entry{std::string(do_zave::strategy_name(anchor->strategies[k])), 0.0f, false, false};
    if (supported[k]) {
      float best = 0.0f;
      for (const auto& score : scores[k]) best = raised(best, score);
      entry.score = best;
      entry.found = best >= anchor->threshold;
      entry.available = true;
    }
    result.per_strategy.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    float best = 0.0f;
    for (std::size_t k = 0; k < count; ++k) {
      if (supported[k]) best = raised(best, scores[k][i]);
    }
    result.per_sample.push_back(SampleScore{sample_path_text(anchor->samples[loaded[i].index].path), best,
                                            best >= anchor->threshold});
  }

  const auto fill = [&](const MatchHit& hit) {
    result.score = hit.score;
    result.x = hit.x;
    result.y = hit.y;
    result.w = hit.w;
    result.h = hit.h;
    result.strategy = std::string(do_zave::strategy_name(hit.strategy));
  };
  if (auto hit = locate_with(*anchor, *frame, nullptr)) {
    result.found = true;
    result.matched = true;
    fill(*hit);
    return result;
  }
  Anchor relaxed = *anchor;
  relaxed.threshold = kNoThreshold;
  if (auto hit = locate_with(relaxed, *frame, nullptr)) {
    result.matched = true;
    fill(*hit);
  }
  // No cached position may outlive a test in which the real locate missed.
  forget_position(name);
  return result;
}

CoreResult<MoveTestResult> Runtime::move_test(std::string_view name) const {
  // A test never clears or reads the abort flag: it belongs to a run that may be going on.
  auto anchor = get_anchor(name);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  const float threshold = anchor->threshold;
  auto frame = capture_screen0_with(nullptr);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto hit = locate_with(*anchor, *frame, nullptr);
  if (!hit) return MoveTestResult{false, 0, 0, 0.0f, threshold};
  const auto pt = click_point(*hit, *anchor);
  log_click_diagnosis(*this, name, *hit, pt, *frame, "move-test");
  if (auto r = input_->move_to(pt.first, pt.second); !r) return std::unexpected(std::move(r.error()));
  return MoveTestResult{true, pt.first, pt.second, hit->score, threshold};
}

}  // namespace qv_runtime
