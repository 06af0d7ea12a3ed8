// Built only into bench-match-ab, with qv_match renamed: the matcher of the
// other commit behind the interface both matchers share.
#include "qv_match/matcher.hpp"

std::shared_ptr<qv_runtime::AnchorMatcher> make_other_matcher() { return qv_match::make_matcher(); }
