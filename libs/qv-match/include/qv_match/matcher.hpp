#pragma once
// The template matcher: finds one sample image in a screenshot with an
// anchor's list of strategies. It keeps no state, so one instance can be
// shared by every runtime copy and called from several threads at once.

#include <memory>
#include <span>

#include "do_zave/error.hpp"
#include "do_zave/types.hpp"
#include "qv_runtime/backends.hpp"

namespace qv_match {

class TemplateMatcher final : public qv_runtime::AnchorMatcher {
 public:
  do_zave::CoreResult<qv_runtime::MatchHit> match_template(const do_zave::CapturedFrame& haystack,
                                                           const do_zave::RgbaImage& templ,
                                                           std::span<const do_zave::MatchStrategy> strategies,
                                                           float threshold) override;
  bool supports_strategy(do_zave::MatchStrategy strategy) override;
};

// A fresh matcher behind the shared handle the runtime holds.
std::shared_ptr<qv_runtime::AnchorMatcher> make_matcher();

}  // namespace qv_match
