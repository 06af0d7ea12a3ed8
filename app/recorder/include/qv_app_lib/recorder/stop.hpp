#pragma once
// The stop of a recording: the timeline is trimmed and saved, anchors and
// the replay script are made and stored, and the page hears "recording-done".

#include <atomic>
#include <expected>
#include <string>
#include <vector>

#include "qv_app_lib/recorder/host.hpp"
#include "qv_app_lib/recorder/timeline.hpp"

namespace qv_app_lib::recorder {

// Removes the trailing F8/F9 key events (codes 66, 67) of the last 700 ms
// that the stopping key press left in the timeline.
void trim_stop_keys(std::vector<TimelineEvent>& events);

// Runs on the listener thread that saw the stopping F8; sets `handled` on
// every path. The page hears "recording-progress" while it processes.
void stop_recording(RecorderHost& host, std::atomic<bool>& handled);

// Processes the recording kept in recordings/<session_id> again (after a
// pass that failed and kept nothing), on a thread of the host's; the page
// hears its progress and "recording-done" as after a stop. Refused at once
// when the recording is not there whole, is already processed (its script
// exists) or another reprocess runs.
std::expected<void, std::string> reprocess_recording(RecorderHost& host, const std::string& session_id);

}  // namespace qv_app_lib::recorder
