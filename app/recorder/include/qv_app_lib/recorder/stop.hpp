#pragma once
// The stop of a recording: the timeline is trimmed and saved, anchors and
// the replay script are made and stored, and the page hears "recording-done".

#include <atomic>
#include <vector>

#include "qv_app_lib/recorder/host.hpp"
#include "qv_app_lib/recorder/timeline.hpp"

namespace qv_app_lib::recorder {

// Removes the trailing F8/F9 key events (codes 66, 67) of the last 700 ms
// that the stopping key press left in the timeline.
void trim_stop_keys(std::vector<TimelineEvent>& events);

// Runs on the listener thread that saw the stopping F8; sets `handled` on
// every path.
void stop_recording(RecorderHost& host, std::atomic<bool>& handled);

}  // namespace qv_app_lib::recorder
