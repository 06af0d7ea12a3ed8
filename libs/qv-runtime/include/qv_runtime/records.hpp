#pragma once
// Result records of the engine: match telemetry, anchor test and move test.
// They are the shared records of do_zave, which also writes their JSON forms.

#include "do_zave/results.hpp"

namespace qv_runtime {

using do_zave::AnchorTestResult;
using do_zave::LocateEvent;
using do_zave::LocateStats;
using do_zave::MoveTestResult;
using do_zave::SampleScore;
using do_zave::StrategyScore;

}  // namespace qv_runtime
