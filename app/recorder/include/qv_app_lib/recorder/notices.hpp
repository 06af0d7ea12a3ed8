#pragma once
// What the result of a recording tells of single steps (its clicks and
// drags): where a step will not replay as it was recorded, and why.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_app_lib/recorder/timeline.hpp"

namespace qv_app_lib::recorder {

enum class StepNoticeKind {
  KorvaneWindow,        // the click landed on Korvane's own window
  KorvaneNotification,  // the click landed on Korvane's own notification
  UncertainPoint,       // the stream's cursor sample was stale: the devices' point
  AmbiguousAnchor,      // found elsewhere on the step before's frame; no cut told it apart
  FlatAnchor,           // one colour where it landed: no anchor, replayed by position
};

struct StepNotice {
  StepNoticeKind kind = StepNoticeKind::KorvaneWindow;
  // Index into the timeline; none for what no recorded step can be told for.
  std::optional<std::size_t> event_index;
  std::optional<std::string> anchor;
  friend bool operator==(const StepNotice&, const StepNotice&) = default;
};

// 1-based number of the click or drag at `event_index` among the timeline's
// clicks and drags (0 when it is neither).
std::uint32_t step_number(const std::vector<TimelineEvent>& events, std::size_t event_index);

// The notices the session itself holds: clicks on Korvane's window and on
// its notification (each matched to the nearest click or drag within 1.5 s),
// points taken from the devices over a stale cursor sample.
std::vector<StepNotice> session_notices(const RecordingSession& session);

// [{"kind": "korvane_window", "step": 3, "event_index": 7, "anchor": "recorded_3"}, …]
// in timeline order; a notice without a step has step 0 and nulls.
nlohmann::json step_notices_to_json(std::vector<StepNotice> notices, const std::vector<TimelineEvent>& events,
                                    const std::map<std::size_t, std::string>& anchor_by_event);

}  // namespace qv_app_lib::recorder
