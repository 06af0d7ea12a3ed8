#include "do_zave/types.hpp"

namespace do_zave {

std::string_view strategy_name(MatchStrategy s) {
  switch (s) {
    case MatchStrategy::GrayscaleNcc: return "GrayscaleNcc";
    case MatchStrategy::EqualizedNcc: return "EqualizedNcc";
    case MatchStrategy::EdgeBased: return "EdgeBased";
    case MatchStrategy::OrbFeatures: return "OrbFeatures";
  }
  return "GrayscaleNcc";
}

std::optional<MatchStrategy> strategy_from_name(std::string_view name) {
  for (auto s : {MatchStrategy::GrayscaleNcc, MatchStrategy::EqualizedNcc, MatchStrategy::EdgeBased,
                 MatchStrategy::OrbFeatures}) {
    if (strategy_name(s) == name) return s;
  }
  return std::nullopt;
}

std::vector<MatchStrategy> default_strategies() {
  return {MatchStrategy::GrayscaleNcc, MatchStrategy::EqualizedNcc, MatchStrategy::EdgeBased};
}

Anchor new_anchor(std::string name, std::filesystem::path sample_path) {
  Anchor a;
  a.name = std::move(name);
  a.samples.push_back(Sample{std::move(sample_path), ClickOffset{0.5f, 0.5f}});
  a.search_region = std::nullopt;
  a.threshold = 0.85f;
  a.strategies = default_strategies();
  a.prefilter = false;
  return a;
}

CapturedFrame new_captured_frame(RgbaImage image, std::uint32_t screen_id, float dpi) {
  CapturedFrame f;
  f.size = Size{image.width, image.height};
  f.image = std::move(image);
  f.captured_at = std::chrono::system_clock::now();
  f.screen_id = screen_id;
  f.dpi = dpi;
  return f;
}

}  // namespace do_zave
